// Animation code draws on the global allocators and the threads' scratch pools, which exist only between memory
// start-up and shutdown.
#include "support/memory_environment.h"

namespace ironfern::animation_test {

const ::testing::Environment *const g_memory_environment =
    ::testing::AddGlobalTestEnvironment(new test::MemoryEnvironment);

} // namespace ironfern::animation_test
