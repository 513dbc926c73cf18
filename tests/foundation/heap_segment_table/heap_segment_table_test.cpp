// The heap's segment table filled to its last entry: in a program of its own (see asan_options.cpp).
#include "foundation/heap_allocator.h"
#include "support/slice_backing.h"

#include <gtest/gtest.h>

#include <vector>

namespace ironfern {
namespace {

using test::SliceBacking;

constexpr u64 HEAP_TEST_KIB = 1024;

TEST(HeapAllocator, FullSegmentTableRefusesFurtherSegments)
{
    SliceBacking slices(HeapAllocator::GROWING_SEGMENT_CAPACITY + 8);
    if (!slices.ready())
        GTEST_SKIP() << "the address space for 0x8000 segments could not be reserved here";
    HeapAllocator heap("heap", {.backing = &slices, .first_region_size = 0x10000});
    // 300 KiB never fits the small first region, so each request takes a block of its own (one segment each).
    std::vector<void *> blocks;
    for (;;) {
        void *p = heap.allocate(300 * HEAP_TEST_KIB, 16).pointer;
        if (!p)
            break;
        blocks.push_back(p);
        ASSERT_LT(blocks.size(), u64(HeapAllocator::GROWING_SEGMENT_CAPACITY));
    }
    EXPECT_EQ(heap.segment_count(), HeapAllocator::GROWING_SEGMENT_CAPACITY);
    EXPECT_EQ(blocks.size(), u64(HeapAllocator::GROWING_SEGMENT_CAPACITY) - 1) << "the first region is one entry";
    EXPECT_TRUE(heap.owns(blocks.front()));
    EXPECT_TRUE(heap.owns(blocks.back()));
    heap.deallocate(blocks.back());
    blocks.pop_back();
    EXPECT_NE(heap.allocate(300 * HEAP_TEST_KIB, 16).pointer, nullptr) << "a freed entry can be used again";
}

} // namespace
} // namespace ironfern
