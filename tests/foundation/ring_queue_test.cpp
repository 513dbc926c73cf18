/*
 * Checks a growable ring queue: its capacity steps, the order of its values when growth meets a
 * wrapped ring, and its agreement with std::deque under mixed pushes and pops at both ends. Here
 * size() is the number of slots and count() the number of values held. The tests also rely on
 * head() being the slot index of the front value.
 */
#include "foundation/ring_queue.h"

#include "support/test_allocator.h"

#include <deque>
#include <gtest/gtest.h>
#include <random>

namespace ironfern {
namespace {

TEST(RingQueue, SizesGrowFromSixteenByDoublingWhenFull)
{
    test::TestAllocator allocator;
    RingQueue<u32> ring(allocator);
    EXPECT_EQ(ring.size(), 0u);
    ring.push_back(0);
    EXPECT_EQ(ring.size(), 16u);
    for (u32 i = 1; i < 16; ++i)
        ring.push_back(i);
    EXPECT_EQ(ring.size(), 16u);
    ring.push_back(16);
    EXPECT_EQ(ring.size(), 32u);
    // Values 17 to 32 bring the count to 33, one more than 32 slots hold, so the last push doubles
    // the ring again.
    for (u32 i = 17; i < 33; ++i)
        ring.push_back(i);
    EXPECT_EQ(ring.size(), 64u);
}

TEST(RingQueue, SeventeenthValueGrowsTheRingAndKeepsTheOrderWhateverTheHead)
{
    // Each case fills the 16 slots so that the front sits at `head`, then pushes the 17th value.
    for (u32 head = 0; head < 16; ++head) {
        test::TestAllocator allocator;
        RingQueue<u32> ring(allocator);
        u32 dropped;
        // Pushing and popping `head` values leaves the ring empty with its front moved on to slot
        // `head`. With head 15, the 16 values that follow occupy slot 15 and then slots 0 to 14,
        // so growth has to unwrap them.
        for (u32 i = 0; i < head; ++i)
            ring.push_back(1000 + i);
        for (u32 i = 0; i < head; ++i)
            ASSERT_TRUE(ring.pop_front(dropped));
        for (u32 i = 0; i < 16; ++i)
            ring.push_back(i);
        ASSERT_EQ(ring.size(), 16u);
        ASSERT_EQ(ring.head(), i32(head % 16));
        ring.push_back(16);
        EXPECT_EQ(ring.size(), 32u);
        for (u32 expected = 0; expected <= 16; ++expected) {
            u32 value = ~0u;
            ASSERT_TRUE(ring.pop_front(value));
            EXPECT_EQ(value, expected) << "head " << head;
        }
        EXPECT_FALSE(ring.pop_front(dropped));
    }
}

TEST(RingQueue, FrontPushesPrecedeAndMatchADequeUnderRandomOperations)
{
    test::TestAllocator allocator;
    RingQueue<u32> ring(allocator);
    std::deque<u32> oracle;
    std::mt19937 random(12345);
    u32 next = 0;
    for (int step = 0; step < 20000; ++step) {
        // Five of eight outcomes push and three pop, so the queue gains about one value every four
        // steps and passes through several growths, while pops on an empty queue remain possible
        // early on.
        const u32 op = random() % 8;
        if (op < 3) {
            ring.push_back(next);
            oracle.push_back(next++);
        } else if (op < 5) {
            ring.push_front(next);
            oracle.push_front(next++);
        } else {
            u32 value = ~0u;
            const bool popped = ring.pop_front(value);
            ASSERT_EQ(popped, !oracle.empty());
            if (popped) {
                ASSERT_EQ(value, oracle.front()) << "step " << step;
                oracle.pop_front();
            }
        }
        ASSERT_EQ(ring.count(), u32(oracle.size()));
        // A front push at slot 0 has to wrap to the last slot; head is signed, so a missed wrap
        // would show here as -1.
        ASSERT_GE(ring.head(), 0);
        ASSERT_LT(u32(ring.head()), ring.size());
    }
}

} // namespace
} // namespace ironfern
