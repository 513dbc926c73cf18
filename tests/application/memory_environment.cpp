// The crash report and the system report live on the global allocators, which exist only after memory start-up;
// this environment runs it once for the program.
#include "foundation/memory.h"

#include <gtest/gtest.h>

namespace ironfern::application_test {

class MemoryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { memory_startup(); }
    void TearDown() override { memory_shutdown(); }
};

const ::testing::Environment *const g_memory_environment = ::testing::AddGlobalTestEnvironment(new MemoryEnvironment);

} // namespace ironfern::application_test
