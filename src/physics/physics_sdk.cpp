#include "physics/physics_sdk.h"

namespace ironfern {
namespace physics_sdk_detail {

// Set at boot and cleared at shutdown, on the main thread.
const void *g_global_properties = nullptr;

} // namespace physics_sdk_detail

void set_global_physics_properties(const void *properties) { physics_sdk_detail::g_global_properties = properties; }

const void *global_physics_properties() { return physics_sdk_detail::g_global_properties; }

} // namespace ironfern
