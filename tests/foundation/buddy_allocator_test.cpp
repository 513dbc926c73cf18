#include "foundation/assert.h"
#include "foundation/buddy_allocator.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace ironfern {
namespace buddy_allocator_test {

// A caller-owned region, 16-aligned as the tag store's proxy blocks are.
struct Region {
    explicit Region(u64 size) : bytes(size + 16) {}
    char *start() { return reinterpret_cast<char *>((reinterpret_cast<u64>(bytes.data()) + 15) / 16 * 16); }
    std::vector<char> bytes;
};

// Counts failed checks instead of aborting, for the cases that feed the allocator a bad address on purpose.
struct AssertCounter {
    AssertCounter()
    {
        set_assert_handler([](const AssertFailure &, void *user) { ++*static_cast<int *>(user); }, &failures);
    }
    ~AssertCounter() { set_assert_handler(nullptr, nullptr); }
    int failures = 0;
};

TEST(BuddyAllocator, HeadIsReservedForTheTreeAndTheStateTable)
{
    struct Case {
        u64 region_size;
        u32 unit_count; // c
        i32 levels;
        u32 handed_out_units; // units left after the reservation: the count of 128-byte blocks one can take
    };
    const Case cases[] = {
        {8192, 64, 7, 63}, // whole power of two: only the 32-byte state table's unit is reserved
        {5000, 64, 7, 38}, // 39 units: 25 lie before the region, 25 x 128 + 32 bytes reserved = 26 units
        {256, 2, 2, 1},    // the smallest region: two units, the first holds the 1-byte table
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.region_size);
        Region region(c.region_size);
        BuddyAllocator buddy(128, region.start(), c.region_size);
        EXPECT_EQ(buddy.unit_count(), c.unit_count);
        EXPECT_EQ(buddy.level_count(), c.levels);
        EXPECT_EQ(buddy.lowest_real_address(), region.start() + c.unit_count / 2);
        EXPECT_EQ(buddy.total_allocated(), 0u);

        MemoryBlock first = buddy.allocate(100, 4);
        EXPECT_EQ(first.pointer, region.start() + 128);
        EXPECT_EQ(first.size, 128u);

        std::vector<char *> blocks{static_cast<char *>(first.pointer)};
        for (MemoryBlock b = buddy.allocate(1, 4); b.pointer; b = buddy.allocate(1, 4))
            blocks.push_back(static_cast<char *>(b.pointer));
        EXPECT_EQ(blocks.size(), c.handed_out_units);
        std::sort(blocks.begin(), blocks.end());
        // Every unit of the region after the first, each once, all inside the region.
        for (u32 i = 0; i < blocks.size(); ++i)
            EXPECT_EQ(blocks[i], region.start() + 128 * (i + 1));
        EXPECT_LE(blocks.back() + 128, region.start() + c.region_size);
        EXPECT_EQ(buddy.total_allocated(), 128u * c.handed_out_units);
    }
}

TEST(BuddyAllocator, FreedBlockMergesWithItsFreeBuddy)
{
    Region region(8192);
    BuddyAllocator buddy(128, region.start(), 8192);
    char *base = region.start();

    // After the reservation the free 256-byte block is [256, 512); the second request splits [512, 1024).
    MemoryBlock a = buddy.allocate(129, 4);
    MemoryBlock b = buddy.allocate(129, 4);
    ASSERT_EQ(a.pointer, base + 256);
    ASSERT_EQ(b.pointer, base + 512);
    EXPECT_EQ(a.size, 256u);
    EXPECT_EQ(buddy.allocated_size(b.pointer), 256u);
    EXPECT_EQ(buddy.total_allocated(), 512u);

    EXPECT_EQ(buddy.deallocate(b.pointer), 256u);
    EXPECT_EQ(buddy.total_allocated(), 256u);
    // Merged back with [768, 1024): a 512-byte request finds [512, 1024) whole instead of splitting [1024, 2048).
    MemoryBlock merged = buddy.allocate(512, 4);
    EXPECT_EQ(merged.pointer, base + 512);
    EXPECT_EQ(merged.size, 512u);
    EXPECT_EQ(buddy.allocated_size(merged.pointer), 512u);
}

TEST(BuddyAllocator, RequestsBeyondTheTreeOrItsFreeBlocksFail)
{
    Region region(8192);
    BuddyAllocator buddy(128, region.start(), 8192);
    struct Case {
        u64 size;
        bool served;
    };
    const Case cases[] = {
        {8193, false}, // more than the whole tree
        {8192, false}, // the root is split by the reservation
        {4097, false}, // needs the root as well
        {4096, true},  // the upper half is free
        {4096, false}, // and now taken
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        u64 before = buddy.total_allocated();
        MemoryBlock block = buddy.allocate(c.size, 16);
        EXPECT_EQ(block.pointer != nullptr, c.served);
        if (!c.served) {
            EXPECT_EQ(block.size, 0u);
            EXPECT_EQ(buddy.total_allocated(), before);
        }
    }
}

// Random requests and frees against a brute-force model: blocks never overlap, stay inside the region, are
// aligned to their size relative to the tree's base, report their size, and freeing everything restores the tree.
TEST(BuddyAllocator, RandomUseMatchesAnOverlapOracle)
{
    const u64 region_size = 64 * 1024 - 96; // not a power of two: the tree starts before the region
    Region region(region_size);
    BuddyAllocator buddy(64, region.start(), region_size);
    char *tree_end = region.start() + region_size / 64 * 64;
    char *base = tree_end - u64(64) * buddy.unit_count();

    std::mt19937 rng(1234);
    std::vector<MemoryBlock> live;
    u64 expected_total = 0;
    for (int step = 0; step < 20000; ++step) {
        if (live.empty() || rng() % 3 != 0) {
            u64 size = 1 + rng() % (rng() % 8 == 0 ? 8192 : 300);
            MemoryBlock block = buddy.allocate(size, 8);
            if (!block.pointer)
                continue;
            char *p = static_cast<char *>(block.pointer);
            ASSERT_GE(block.size, size);
            ASSERT_EQ(block.size & (block.size - 1), 0u);
            ASSERT_EQ(u64(p - base) % block.size, 0u);
            ASSERT_GE(p, buddy.lowest_real_address());
            ASSERT_LE(p + block.size, tree_end);
            for (const MemoryBlock &other : live) {
                char *q = static_cast<char *>(other.pointer);
                ASSERT_TRUE(p + block.size <= q || q + other.size <= p) << "overlap at step " << step;
            }
            ASSERT_EQ(buddy.allocated_size(p), block.size);
            // Writing the whole block must not disturb the allocator's own bookkeeping.
            std::memset(p, 0xab, block.size);
            live.push_back(block);
            expected_total += block.size;
        } else {
            u64 i = rng() % live.size();
            ASSERT_EQ(buddy.deallocate(live[i].pointer), live[i].size);
            expected_total -= live[i].size;
            live[i] = live.back();
            live.pop_back();
        }
        ASSERT_EQ(buddy.total_allocated(), expected_total);
    }
    for (const MemoryBlock &block : live)
        buddy.deallocate(block.pointer);
    EXPECT_EQ(buddy.total_allocated(), 0u);

    // Fully merged again: the same sequence of requests as a fresh allocator gives the same blocks.
    Region fresh_region(region_size);
    BuddyAllocator fresh(64, fresh_region.start(), region_size);
    for (u64 size : {u64(16384), u64(8192), u64(64), u64(4096), u64(128)}) {
        MemoryBlock x = buddy.allocate(size, 8);
        MemoryBlock y = fresh.allocate(size, 8);
        ASSERT_EQ(x.pointer != nullptr, y.pointer != nullptr);
        if (x.pointer) {
            EXPECT_EQ(static_cast<char *>(x.pointer) - region.start(),
                      static_cast<char *>(y.pointer) - fresh_region.start());
        }
    }
}

TEST(BuddyAllocator, TakeOverMovesTheWholeStateAndEmptiesTheSource)
{
    Region small_region(2048);
    Region large_region(8192);
    BuddyAllocator lists(128, small_region.start(), 2048);
    MemoryBlock kept = lists.allocate(100, 4);
    ASSERT_NE(kept.pointer, nullptr);

    // The owner grows: a larger allocator, then the old one takes it over.
    BuddyAllocator larger(128, large_region.start(), 8192);
    MemoryBlock moved = larger.allocate(300, 4);
    lists.take_over(larger);
    EXPECT_EQ(lists.total_allocated(), 512u);
    EXPECT_EQ(lists.allocated_size(moved.pointer), 512u);
    EXPECT_EQ(lists.deallocate(moved.pointer), 512u);
    MemoryBlock next = lists.allocate(4096, 4);
    EXPECT_GE(static_cast<char *>(next.pointer), large_region.start());
    EXPECT_LT(static_cast<char *>(next.pointer), large_region.start() + 8192);

    EXPECT_EQ(larger.allocate(1, 4).pointer, nullptr);
    EXPECT_EQ(larger.total_allocated(), 0u);
    BuddyAllocator empty;
    EXPECT_EQ(empty.allocate(1, 4).pointer, nullptr);
    EXPECT_EQ(empty.allocated_size(kept.pointer), 0u);
}

TEST(BuddyAllocator, AddressesThatAreNotLiveBlocksAreRefused)
{
    Region region(8192);
    BuddyAllocator buddy(128, region.start(), 8192);
    MemoryBlock block = buddy.allocate(512, 4);
    ASSERT_NE(block.pointer, nullptr);
    char *p = static_cast<char *>(block.pointer);

    AssertCounter asserts;
    char outside[32];
    struct Case {
        void *pointer;
        const char *what;
    };
    const Case cases[] = {
        {p + 128, "inside a block"},
        {outside, "not in the region"},
        {region.start(), "the state table"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(buddy.deallocate(c.pointer), 0u);
    }
    EXPECT_EQ(buddy.deallocate(p), 512u);
    EXPECT_EQ(buddy.deallocate(p), 0u) << "double free";
    EXPECT_EQ(asserts.failures, 4);
    EXPECT_EQ(buddy.total_allocated(), 0u);
    EXPECT_EQ(buddy.deallocate(nullptr), 0u);
}

} // namespace buddy_allocator_test
} // namespace ironfern
