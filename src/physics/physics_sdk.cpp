#include "physics/physics_sdk.h"

namespace ironfern {
namespace physics_sdk_detail {

// Set at boot and cleared at shutdown, on the main thread.
const void *g_global_properties = nullptr;

} // namespace physics_sdk_detail

void set_global_physics_properties(const void *properties) { physics_sdk_detail::g_global_properties = properties; }

const void *global_physics_properties() { return physics_sdk_detail::g_global_properties; }

void *PhysicsSdk::create_triangle_mesh(const u8 *, u32) { return nullptr; }
void *PhysicsSdk::create_convex_mesh(const u8 *, u32) { return nullptr; }
void *PhysicsSdk::create_height_field(const u8 *, u32) { return nullptr; }
void PhysicsSdk::release_triangle_mesh(void *) {}
void PhysicsSdk::release_convex_mesh(void *) {}
void PhysicsSdk::release_height_field(void *) {}

} // namespace ironfern
