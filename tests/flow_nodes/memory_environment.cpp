// The node-type table and the flows the tests build draw on the global allocators.
#include "support/memory_environment.h"

namespace ironfern::flow_nodes_test {

const ::testing::Environment *const g_memory_environment =
    ::testing::AddGlobalTestEnvironment(new test::MemoryEnvironment);

} // namespace ironfern::flow_nodes_test
