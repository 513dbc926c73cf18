// The device's allocators sit on the global allocators, which exist only between memory start-up and shutdown.
#include "support/memory_environment.h"

namespace ironfern::render_d3d11_test {

const ::testing::Environment *const g_memory_environment =
    ::testing::AddGlobalTestEnvironment(new test::MemoryEnvironment);

} // namespace ironfern::render_d3d11_test
