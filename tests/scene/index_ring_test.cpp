#include "scene/index_ring.h"

#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <deque>

namespace ironfern {
namespace {

// A std::deque is the oracle: the ring must hand values back in the order they went in, whatever the growth.
TEST(IndexRing, KeepsFirstInFirstOutAcrossGrowthWithTheHeadInTheMiddle)
{
    test::TestAllocator allocator("index_ring_test");
    IndexRing ring(allocator);
    std::deque<u32> oracle;
    u32 next = 0;
    // Rounds of pushes and pops that leave the head mid-storage each time the ring grows (16, 32, 64, 128).
    for (u32 round = 0; round < 40; ++round) {
        for (u32 i = 0; i < 7 + round; ++i) {
            ring.push(next);
            oracle.push_back(next++);
        }
        for (u32 i = 0; i < 5 + round / 2 && !oracle.empty(); ++i) {
            ASSERT_EQ(ring.pop(), oracle.front()) << "round " << round;
            oracle.pop_front();
        }
        ASSERT_EQ(ring.count(), oracle.size());
    }
    EXPECT_GE(ring.capacity(), 128u);
    while (!oracle.empty()) {
        ASSERT_EQ(ring.pop(), oracle.front());
        oracle.pop_front();
    }
    EXPECT_TRUE(ring.empty());
}

TEST(IndexRing, ReservedStorageIsNotUsableCapacity)
{
    test::TestAllocator allocator("index_ring_test");
    IndexRing ring(allocator);
    ring.reserve_storage(2048);
    EXPECT_EQ(ring.capacity(), 0u);
    ring.push(7);
    EXPECT_EQ(ring.capacity(), 16u);
    EXPECT_EQ(ring.pop(), 7u);
}

} // namespace
} // namespace ironfern
