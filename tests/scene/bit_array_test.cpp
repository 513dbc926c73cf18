/*
 * Tests a growable bit set stored as 32-bit words: resizing, merging, filling, and copying or
 * moving sets held in an array. Sizes are rounded up to whole words, and the expected counts
 * follow from that. A counting allocator declared outside an inner scope shows, once the sets are
 * destroyed, whether their blocks were returned.
 */
#include "scene/bit_array.h"

#include "foundation/array.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace {

TEST(BitArray, ResizeKeepsWordsAndZeroesNewOnes)
{
    test::TestAllocator allocator("bit_array_test");
    {
        BitArray bits(allocator);
        bits.resize(40);
        EXPECT_EQ(bits.bit_count(), 64u) << "whole words";
        bits.set(0);
        bits.set(33);
        // 200 bits need 7 words, giving 224 bits. The first two words keep their bits, and words 2
        // to 6, bits 64 to 223, must read as zero.
        bits.resize(200);
        EXPECT_EQ(bits.bit_count(), 224u);
        EXPECT_TRUE(bits.test(0));
        EXPECT_TRUE(bits.test(33));
        for (u32 b = 64; b < 224; ++b)
            ASSERT_FALSE(bits.test(b)) << b;
        bits.resize(32);
        EXPECT_TRUE(bits.test(0));
        EXPECT_EQ(bits.word_count(), 1u);
        // Size zero gives the block back at once instead of waiting for the destructor, and the
        // resize after it must allocate afresh.
        bits.resize(0);
        EXPECT_EQ(bits.words(), nullptr);
        EXPECT_EQ(allocator.live_blocks(), 0u);
        bits.resize(64);
        EXPECT_EQ(allocator.last_alignment(), 4u);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(BitArray, MergeOrsTheWordsOfTheCountAndGrowsASmallerSet)
{
    test::TestAllocator allocator("bit_array_test");
    BitArray dirty(allocator);
    dirty.resize(96);
    dirty.set(0);
    dirty.set(40);
    dirty.set(95);
    BitArray changed(allocator);
    changed.resize(32);
    changed.set(3);
    changed.merge(dirty, 41); // bits 0..40: the first two words
    EXPECT_EQ(changed.bit_count(), 64u);
    EXPECT_TRUE(changed.test(0));
    EXPECT_TRUE(changed.test(3));
    EXPECT_TRUE(changed.test(40));
    // Bit 95 lies in the third word, which the merge of 41 bits did not reach.
    changed.merge(dirty, 96);
    EXPECT_TRUE(changed.test(95));
    changed.clear_all();
    EXPECT_FALSE(changed.any());
    changed.set_all();
    EXPECT_TRUE(changed.test(95));
}

TEST(BitArray, ArraysOfSetsCopyAndMoveTheirWords)
{
    test::TestAllocator allocator("bit_array_test");
    {
        Array<BitArray> sets(allocator);
        sets.resize(3);
        sets[1].resize(64);
        sets[1].set(63);
        Array<BitArray> copy(allocator);
        copy.assign(sets);
        ASSERT_EQ(copy.size(), 3u);
        EXPECT_TRUE(copy[1].test(63));
        // Different pointers show that the copy owns its words, so both arrays can free theirs.
        EXPECT_NE(copy[1].words(), sets[1].words());
        sets.resize(40); // the elements move to a new block
        EXPECT_TRUE(sets[1].test(63));
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

} // namespace
} // namespace ironfern
