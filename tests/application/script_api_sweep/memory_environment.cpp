// This program's code lives on the global allocators, which exist only between memory start-up and shutdown.
#include "support/memory_environment.h"

namespace ironfern::script_api_sweep_test {

const ::testing::Environment *const g_memory_environment =
    ::testing::AddGlobalTestEnvironment(new test::MemoryEnvironment);

} // namespace ironfern::script_api_sweep_test
