// A GoogleTest environment that runs memory start-up once before a test program's tests and memory shutdown after
// them, for programs whose code draws on the global allocators (default allocator, page allocator, thread scratch
// pools). Register it from one source file of the program:
//
//     const ::testing::Environment *const g_memory = ::testing::AddGlobalTestEnvironment(new test::MemoryEnvironment);
#pragma once

#include "foundation/memory.h"

#include <gtest/gtest.h>

namespace ironfern::test {

class MemoryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { memory_startup(); }
    void TearDown() override { memory_shutdown(); }
};

} // namespace ironfern::test
