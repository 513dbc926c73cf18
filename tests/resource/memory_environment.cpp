// The disk file system draws its proxy from the default allocator and content hashing takes scratch memory from
// the thread's pool: both exist only after memory start-up, which this environment runs once for the program.
#include "foundation/memory.h"

#include <gtest/gtest.h>

namespace ironfern::resource_test {

class MemoryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { memory_startup(); }
    void TearDown() override { memory_shutdown(); }
};

const ::testing::Environment *const g_memory_environment = ::testing::AddGlobalTestEnvironment(new MemoryEnvironment);

} // namespace ironfern::resource_test
