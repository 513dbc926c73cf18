// The suballocator's bookkeeping: first fit with alignment, and freed ranges merged with free neighbours so a block
// that empties is one range again.
#include "platform/vulkan/first_fit_ranges.h"

#include "support/test_allocator.h"

#include <gtest/gtest.h>

namespace ironfern::test {
namespace {

// Runs allocations and frees against a small range and checks the offsets, the used total and the
// refusals. The first test fixes where blocks land, the second frees four blocks in several orders
// and expects the starting state back.
TEST(FirstFitRanges, aligns_fits_first_and_refuses_what_no_range_holds)
{
    TestAllocator allocator;
    FirstFitRanges ranges(allocator, 1024);
    std::uint64_t a = 0, b = 0, c = 0;
    ASSERT_TRUE(ranges.allocate(10, 1, &a));
    ASSERT_TRUE(ranges.allocate(100, 64, &b));
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 64u); // the padding [10, 64) stays free
    ASSERT_TRUE(ranges.allocate(40, 8, &c));
    EXPECT_EQ(c, 16u); // first fit: inside the padding
    // 10 + 100 + 40: only the requested sizes count, not the padding skipped for alignment.
    EXPECT_EQ(ranges.used(), 150u);
    std::uint64_t d = 0;
    // 874 bytes are free in all, and the largest single range, [164, 1024), holds 860.
    EXPECT_FALSE(ranges.allocate(1000, 1, &d));
    EXPECT_FALSE(ranges.allocate(0, 1, &d));
    EXPECT_FALSE(ranges.allocate(8, 3, &d)) << "alignment must be a power of two";
}

TEST(FirstFitRanges, frees_in_any_order_coalesce_back_to_one_range)
{
    struct Case {
        const char *what;
        int order[4];
    };
    const Case cases[] = {
        {"in order", {0, 1, 2, 3}},
        {"reversed", {3, 2, 1, 0}},
        {"middle first", {1, 2, 0, 3}},
        {"ends first", {0, 3, 1, 2}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        TestAllocator allocator;
        FirstFitRanges ranges(allocator, 4096);
        std::uint64_t at[4];
        const std::uint64_t sizes[4] = {256, 512, 1024, 256};
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(ranges.allocate(sizes[i], 256, &at[i]));
        // The caller passes the size back with the offset. With "ends first", block 2 goes last
        // and has to join [0, 768) with [1792, 4096).
        for (int i : k.order)
            ranges.free(at[i], sizes[i]);
        EXPECT_TRUE(ranges.empty());
        EXPECT_EQ(ranges.free_range_count(), 1u);
        std::uint64_t whole = 1;
        EXPECT_TRUE(ranges.allocate(4096, 1, &whole));
        EXPECT_EQ(whole, 0u);
    }
}

} // namespace
} // namespace ironfern::test
