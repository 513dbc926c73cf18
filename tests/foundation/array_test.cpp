#include "foundation/array.h"
#include "foundation/dynamic_string.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace {

TEST(Array, NewArrayIsEmpty)
{
    test::TestAllocator a;
    Array<int> array(a);
    EXPECT_EQ(array.size(), 0u);
    EXPECT_EQ(array.capacity(), 0u);
    EXPECT_EQ(array.data(), nullptr);
}

} // namespace
} // namespace ironfern
