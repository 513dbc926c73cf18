#include "foundation/heap_allocator.h"

#include "foundation/page_allocator.h"
#include "foundation/slot_allocator.h"
#include "support/slice_backing.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <latch>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

namespace ironfern {
namespace {

using test::SliceBacking;

constexpr u64 HEAP_TEST_KIB = 1024;
constexpr u64 HEAP_TEST_MIB = 1024 * 1024;

// A heap over a malloc-backed test allocator that checks every block it handed out comes back.
struct HeapOverTestBacking : ::testing::Test {
    test::TestAllocator backing{"heap_test_backing"};
};

// Fills a block sparsely (both ends and one byte per 64 KiB, so that large blocks are not paged in whole) with a
// pattern derived from its address and a tag, and checks it later; a block that another block overlaps, or that the
// heap's own bookkeeping touched, fails.
void heap_test_fill(void *pointer, u64 size, u64 tag)
{
    auto *bytes = static_cast<unsigned char *>(pointer);
    u64 seed = reinterpret_cast<u64>(pointer) * 0x9e3779b97f4a7c15ull ^ tag;
    auto put = [&](u64 at) { bytes[at] = static_cast<unsigned char>(seed >> ((at & 7) * 8)) ^ u8(at); };
    for (u64 i = 0; i < std::min<u64>(size, 64); ++i)
        put(i);
    for (u64 i = size > 64 ? size - 64 : 0; i < size; ++i)
        put(i);
    for (u64 i = 4096; i < size; i += 65536)
        put(i);
}

bool heap_test_intact(const void *pointer, u64 size, u64 tag)
{
    const auto *bytes = static_cast<const unsigned char *>(pointer);
    u64 seed = reinterpret_cast<u64>(pointer) * 0x9e3779b97f4a7c15ull ^ tag;
    auto ok = [&](u64 at) { return bytes[at] == (static_cast<unsigned char>(seed >> ((at & 7) * 8)) ^ u8(at)); };
    for (u64 i = 0; i < std::min<u64>(size, 64); ++i)
        if (!ok(i))
            return false;
    for (u64 i = size > 64 ? size - 64 : 0; i < size; ++i)
        if (!ok(i))
            return false;
    for (u64 i = 4096; i < size; i += 65536)
        if (!ok(i))
            return false;
    return true;
}

TEST_F(HeapOverTestBacking, SmallestBlockIsRealAndReportsItsSize)
{
    HeapAllocator heap("heap", {.backing = &backing});
    MemoryBlock block = heap.allocate(0, 4);
    ASSERT_NE(block.pointer, nullptr);
    EXPECT_GE(block.size, 24u);
    EXPECT_EQ(heap.allocated_size(block.pointer), block.size);
    EXPECT_EQ(heap.deallocate(block.pointer), block.size);
    EXPECT_EQ(heap.deallocate(nullptr), 0u);
    EXPECT_EQ(heap.allocated_size(nullptr), 0u);
}

TEST_F(HeapOverTestBacking, BlocksAreAlignedLargeEnoughAndDisjoint)
{
    struct Case {
        u64 size;
        u32 alignment;
    };
    const Case cases[] = {
        {1, 4},                                 // smallest request, plain alignment
        {24, 8},                                // exactly the smallest block's usable size
        {25, 16},                               // one byte more: the next chunk size
        {1000, 4},                              // a typical small object
        {4096, 4096},                           // page-aligned page
        {100000, 64},                           // a mid-size block with cache-line alignment
        {0x3fff0, 16},                          // just under the size that may get a block of its own
        {0x40000, 16},                          // the first size that gets a block of its own when nothing fits
        {3 * HEAP_TEST_MIB, 4},                 // larger than the first region's free space
        {3 * HEAP_TEST_MIB, 65536},             // the same, aligned inside its own block
        {5000, 100},                            // an alignment that is not a power of two is rounded up (to 128)
        {1 * HEAP_TEST_MIB, 2 * HEAP_TEST_MIB}, // an alignment larger than the first region
    };
    HeapAllocator heap("heap", {.backing = &backing});
    std::vector<MemoryBlock> blocks;
    for (const Case &c : cases) {
        MemoryBlock block = heap.allocate(c.size, c.alignment);
        ASSERT_NE(block.pointer, nullptr) << c.size << " bytes at " << c.alignment;
        u64 effective = std::max<u64>(16, std::bit_ceil(u64(c.alignment)));
        EXPECT_EQ(reinterpret_cast<u64>(block.pointer) % effective, 0u) << c.size << " bytes at " << c.alignment;
        EXPECT_GE(block.size, c.size);
        EXPECT_EQ(heap.allocated_size(block.pointer), block.size);
        EXPECT_TRUE(heap.owns(block.pointer));
        EXPECT_TRUE(heap.owns(static_cast<char *>(block.pointer) + block.size - 1));
        heap_test_fill(block.pointer, block.size, c.size);
        blocks.push_back(block);
        ASSERT_TRUE(heap.check());
    }
    for (u64 i = 0; i < blocks.size(); ++i)
        EXPECT_TRUE(heap_test_intact(blocks[i].pointer, blocks[i].size, cases[i].size)) << "case " << i;
    for (const MemoryBlock &block : blocks)
        EXPECT_EQ(heap.deallocate(block.pointer), block.size);
    EXPECT_TRUE(heap.check());
    EXPECT_EQ(heap.segment_count(), 1u);
}

TEST_F(HeapOverTestBacking, UnmeetableRequestsAnswerNoBlock)
{
    HeapAllocator heap("heap", {.backing = &backing});
    EXPECT_EQ(heap.allocate(~u64(0), 4).pointer, nullptr);
    EXPECT_EQ(heap.allocate(~u64(0) - 100, 4096).pointer, nullptr);
    EXPECT_TRUE(heap.check());
}

// The figures of a fresh "heap_allocator" over the page allocator.
TEST(HeapAllocator, FreshHeapServesMiBInsideAndThreeMiBInABlockOfItsOwn)
{
    PageAllocator pages("heap_test_pages", 1);
    u64 pages_before = pages.total_allocated();
    {
        HeapAllocator heap("heap_allocator", {.backing = &pages, .first_region_size = 0x200000});
        EXPECT_GE(heap.total_allocated(), 0x200000u);
        EXPECT_EQ(heap.total_allocated(), heap.first_region().size);
        EXPECT_EQ(heap.segment_count(), 1u);
        u64 pages_fresh = pages.total_allocated();

        MemoryBlock mib = heap.allocate(1 * HEAP_TEST_MIB, 4);
        ASSERT_NE(mib.pointer, nullptr);
        EXPECT_EQ(heap.segment_count(), 1u);
        EXPECT_EQ(pages.total_allocated(), pages_fresh);
        auto *region = static_cast<char *>(heap.first_region().base);
        EXPECT_GE(static_cast<char *>(mib.pointer), region);
        EXPECT_LE(static_cast<char *>(mib.pointer) + mib.size, region + heap.first_region().size);

        MemoryBlock three = heap.allocate(3 * HEAP_TEST_MIB, 4);
        ASSERT_NE(three.pointer, nullptr);
        EXPECT_EQ(heap.segment_count(), 2u);
        EXPECT_EQ(pages.total_allocated(), pages_fresh + 4 * HEAP_TEST_MIB);
        EXPECT_EQ(heap.total_allocated(), heap.first_region().size + 4 * HEAP_TEST_MIB);
        EXPECT_TRUE(heap.owns(three.pointer));

        EXPECT_EQ(heap.deallocate(three.pointer), three.size);
        EXPECT_EQ(heap.segment_count(), 1u);
        EXPECT_EQ(pages.total_allocated(), pages_fresh);
        EXPECT_FALSE(heap.owns(three.pointer)) << "the block went back to the page source";
        heap.deallocate(mib.pointer);
        EXPECT_TRUE(heap.check());
    }
    EXPECT_EQ(pages.total_allocated(), pages_before) << "the first region and segment table went back";
}

TEST(HeapAllocator, OwnsExactlyTheAddressesOfItsSegments)
{
    PageAllocator pages("heap_test_pages", 1);
    SlotAllocator slots("heap_test_slots", pages, 1);
    HeapAllocator heap("heap", {.backing = &pages, .first_region_size = 0x200000});
    MemoryBlock big = heap.allocate(3 * HEAP_TEST_MIB, 16);
    ASSERT_NE(big.pointer, nullptr);
    MemoryBlock slot = slots.allocate(64, 8);
    ASSERT_NE(slot.pointer, nullptr);

    // Independent oracle: the first region as reported, and the 4 MiB page block holding the large block (page
    // blocks start on 64 KiB boundaries, and the large block sits at the start of its own).
    auto *region = static_cast<char *>(heap.first_region().base);
    u64 region_size = heap.first_region().size;
    auto *own_base = reinterpret_cast<char *>(reinterpret_cast<u64>(big.pointer) & ~u64(0xffff));
    u64 own_size = 4 * HEAP_TEST_MIB;
    auto inside = [&](const char *a) {
        return (a >= region && a < region + region_size) || (a >= own_base && a < own_base + own_size);
    };
    const char *cases[] = {
        region,                                  // first byte of the first region
        region + region_size - 1,                // its last byte
        region + region_size,                    // one past its end
        region - 1,                              // one before it
        own_base,                                // first byte of the block of its own
        own_base + own_size - 1,                 // its last byte
        own_base + own_size,                     // one past it
        own_base - 1,                            // one before it
        static_cast<const char *>(slot.pointer), // a block of another allocator
        nullptr,                                 // null
    };
    for (const char *address : cases)
        EXPECT_EQ(heap.owns(address), inside(address)) << static_cast<const void *>(address);
    EXPECT_FALSE(heap.owns(slot.pointer));
    heap.deallocate(big.pointer);
    slots.deallocate(slot.pointer);
}

// The free that asks for ownership on its own: a heap with arenas, one without (unlocked), and one over a buffer.
// Blocks of their own give each large block a segment, so the owner search runs over a table of many entries.
TEST(HeapAllocator, DeallocateOwnedFreesItsOwnBlocksOnlyAndAnswersWhetherItOwnedThem)
{
    PageAllocator pages("heap_test_pages", 1);
    SlotAllocator slots("heap_test_slots", pages, 1);
    alignas(16) static unsigned char buffer[256 * 1024];
    struct Case {
        const char *name;
        HeapAllocatorSettings settings;
        u32 large_blocks;
    };
    const Case cases[] = {
        {"arenas", {.backing = &pages, .first_region_size = 0x200000}, 24},
        {"unlocked", {.backing = &pages, .first_region_size = 0x200000, .locked = 0}, 24},
        {"buffer", {.can_grow = false, .buffer = {buffer, sizeof buffer}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HeapAllocator heap("heap", c.settings);
        std::vector<void *> blocks;
        for (u32 i = 0; i < 8; ++i)
            blocks.push_back(heap.allocate(100 + i * 1000, 8).pointer);
        for (u32 i = 0; i < c.large_blocks; ++i)
            blocks.push_back(heap.allocate(300 * HEAP_TEST_KIB + i * 4096, 16).pointer);
        for (void *block : blocks)
            ASSERT_NE(block, nullptr);
        // Some large blocks fit in the first region; the others each take a segment.
        EXPECT_GE(heap.segment_count(), 1u + c.large_blocks / 2);
        MemoryBlock foreign = slots.allocate(64, 8);
        ASSERT_NE(foreign.pointer, nullptr);
        std::memset(foreign.pointer, 0x5a, 64);
        u64 freed = 1;
        EXPECT_FALSE(heap.deallocate_owned(foreign.pointer, freed));
        EXPECT_EQ(freed, 0u);
        EXPECT_FALSE(heap.deallocate_owned(nullptr, freed));
        EXPECT_EQ(static_cast<unsigned char *>(foreign.pointer)[0], 0x5a);
        EXPECT_EQ(static_cast<unsigned char *>(foreign.pointer)[63], 0x5a);
        // Every other block first (the search meets holes in the table as blocks of their own go back).
        for (u32 round = 0; round < 2; ++round)
            for (u32 i = round; i < blocks.size(); i += 2) {
                const u64 size = heap.allocated_size(blocks[i]);
                EXPECT_TRUE(heap.deallocate_owned(blocks[i], freed)) << i;
                EXPECT_EQ(freed, size) << i;
                EXPECT_GT(freed, 0u) << i;
            }
        EXPECT_EQ(heap.segment_count(), 1u);
        // A block already freed inside the first region is still the heap's: owned, nothing freed.
        EXPECT_TRUE(heap.deallocate_owned(blocks[0], freed));
        EXPECT_EQ(freed, 0u);
        EXPECT_TRUE(heap.check());
        slots.deallocate(foreign.pointer);
    }
}

TEST(HeapAllocator, BootstrapHeapFillsItsBufferThenRefuses)
{
    alignas(16) static unsigned char storage[130936];
    HeapAllocator heap(nullptr, {.can_grow = false, .buffer = {storage, sizeof storage}});
    EXPECT_EQ(heap.total_allocated(), sizeof storage);
    std::vector<void *> blocks;
    std::mt19937_64 random(7);
    u64 handed_out = 0;
    for (;;) {
        u64 size = 8 + random() % 2000;
        MemoryBlock block = heap.allocate(size, 8);
        if (!block.pointer) {
            EXPECT_EQ(block.size, 0u);
            break;
        }
        EXPECT_GE(reinterpret_cast<unsigned char *>(block.pointer), storage);
        EXPECT_LE(reinterpret_cast<unsigned char *>(block.pointer) + block.size, storage + sizeof storage);
        handed_out += block.size;
        blocks.push_back(block.pointer);
    }
    // Requests of up to 2000 bytes stop fitting only within the last couple of KiB.
    EXPECT_GT(handed_out, sizeof storage - 8 * HEAP_TEST_KIB);
    EXPECT_EQ(heap.allocate(64 * HEAP_TEST_KIB, 4).pointer, nullptr);
    EXPECT_EQ(heap.segment_count(), 1u);

    // Freed in random order, the blocks merge back into one chunk that holds nearly the whole buffer.
    std::shuffle(blocks.begin(), blocks.end(), random);
    for (void *p : blocks)
        heap.deallocate(p);
    ASSERT_TRUE(heap.check());
    MemoryBlock whole = heap.allocate(sizeof storage - 128, 16);
    EXPECT_NE(whole.pointer, nullptr);
    heap.deallocate(whole.pointer);
}

TEST_F(HeapOverTestBacking, SegmentsComeAndGoInGranularitySteps)
{
    HeapAllocator heap("heap", {.backing = &backing, .first_region_size = 0x200000});
    u64 fresh = backing.bytes();
    std::vector<void *> blocks;
    // 100 KiB blocks: 20 fit the first region, the rest need 2 MiB segments.
    for (int i = 0; i < 60; ++i) {
        MemoryBlock block = heap.allocate(100 * HEAP_TEST_KIB, 16);
        ASSERT_NE(block.pointer, nullptr);
        blocks.push_back(block.pointer);
    }
    EXPECT_GE(heap.segment_count(), 3u);
    EXPECT_EQ((backing.bytes() - fresh) % MallocSpace::GRANULARITY, 0u);
    EXPECT_EQ(heap.total_allocated(), heap.first_region().size + (backing.bytes() - fresh));
    ASSERT_TRUE(heap.check());
    for (void *p : blocks)
        heap.deallocate(p);
    EXPECT_TRUE(heap.check());
    EXPECT_EQ(heap.segment_count(), 1u) << "every wholly free segment goes back";
    EXPECT_EQ(backing.bytes(), fresh);
}

TEST_F(HeapOverTestBacking, OneWhollyFreeSegmentStaysAsASpareWhileBlocksAreLive)
{
    HeapAllocator heap("heap", {.backing = &backing, .first_region_size = 0x10000});
    void *inside = heap.allocate(1000, 8).pointer; // in the first region: keeps the heap in use throughout
    ASSERT_NE(inside, nullptr);
    void *outside = heap.allocate(200 * HEAP_TEST_KIB, 8).pointer;
    ASSERT_NE(outside, nullptr);
    EXPECT_EQ(heap.segment_count(), 2u);
    heap.deallocate(outside);
    EXPECT_EQ(heap.segment_count(), 2u) << "the wholly free segment is kept as the spare";

    // Working at the boundary reuses the spare instead of getting and releasing a segment each time.
    u64 gets = backing.allocations();
    for (int i = 0; i < 10; ++i)
        heap.deallocate(heap.allocate(200 * HEAP_TEST_KIB, 8).pointer);
    EXPECT_EQ(backing.allocations(), gets);

    // Two segments' worth of blocks, then all freed: only one wholly free segment stays.
    std::vector<void *> blocks;
    for (int i = 0; i < 15; ++i)
        blocks.push_back(heap.allocate(200 * HEAP_TEST_KIB, 8).pointer);
    EXPECT_EQ(heap.segment_count(), 3u);
    for (void *p : blocks)
        heap.deallocate(p);
    EXPECT_EQ(heap.segment_count(), 2u);
    EXPECT_TRUE(heap.check());

    // With the last live block gone, the spare goes back too.
    heap.deallocate(inside);
    EXPECT_EQ(heap.segment_count(), 1u);
    EXPECT_TRUE(heap.check());
}

// Over a page source, a segment that goes wholly free goes back at once (no spare beside it), kept for the heap: the
// page source hands other memory to blocks of a unit meanwhile, and the heap's next segment is the one given back
// last, without a system call.
TEST(HeapAllocator, AWhollyFreeSegmentIsTheNextSegmentAgain)
{
    PageAllocator pages("heap_test_pages", 1);
    {
        HeapAllocator heap("heap_allocator", {.backing = &pages, .first_region_size = 0x200000});
        // 200 KiB blocks: ten fill the first region and each 2 MiB segment.
        constexpr int PER_SEGMENT = 10;
        std::vector<void *> blocks;
        for (int i = 0; i < 3 * PER_SEGMENT; ++i) {
            blocks.push_back(heap.allocate(200 * HEAP_TEST_KIB, 16).pointer);
            ASSERT_NE(blocks.back(), nullptr);
            heap_test_fill(blocks.back(), 200 * HEAP_TEST_KIB, u64(i));
        }
        ASSERT_EQ(heap.segment_count(), 3u);
        const u64 unit = pages.page_unit();
        char *first_in_second = static_cast<char *>(blocks[PER_SEGMENT]);
        char *second_base = reinterpret_cast<char *>(reinterpret_cast<u64>(first_in_second) & ~(unit - 1));
        const u64 calls = pages.system_calls();

        // The third segment goes wholly free and back, then the second: the one kept for the heap now.
        for (int i = 2 * PER_SEGMENT; i < 3 * PER_SEGMENT; ++i)
            heap.deallocate(blocks[size_t(i)]);
        EXPECT_EQ(heap.segment_count(), 2u);
        for (int i = PER_SEGMENT; i < 2 * PER_SEGMENT; ++i)
            heap.deallocate(blocks[size_t(i)]);
        EXPECT_EQ(heap.segment_count(), 1u);
        EXPECT_FALSE(heap.owns(first_in_second));
        EXPECT_EQ(pages.cached_bytes(), 2 * MallocSpace::GRANULARITY);

        MemoryBlock page_block = pages.allocate(unit, 16);
        ASSERT_NE(page_block.pointer, nullptr);
        EXPECT_TRUE(page_block.pointer < second_base || page_block.pointer >= second_base + MallocSpace::GRANULARITY)
            << "a unit carved from the heap's kept segment";

        // The first of ten blocks needs a segment, and it is the one given back last.
        for (int i = PER_SEGMENT; i < 2 * PER_SEGMENT; ++i)
            blocks[size_t(i)] = heap.allocate(200 * HEAP_TEST_KIB, 16).pointer;
        EXPECT_EQ(heap.segment_count(), 2u);
        EXPECT_EQ(blocks[PER_SEGMENT], first_in_second);
        EXPECT_EQ(pages.cached_bytes(), MallocSpace::GRANULARITY) << "the third segment's memory, still held";
        EXPECT_EQ(pages.system_calls(), calls);
        for (int i = 0; i < PER_SEGMENT; ++i)
        EXPECT_TRUE(heap_test_intact(blocks[size_t(i)], 200 * HEAP_TEST_KIB, u64(i))) << i;
        EXPECT_TRUE(heap.check());

        pages.deallocate(page_block.pointer);
        for (int i = 0; i < 2 * PER_SEGMENT; ++i)
            heap.deallocate(blocks[size_t(i)]);
        EXPECT_EQ(heap.segment_count(), 1u);
        EXPECT_TRUE(heap.check());
    }
    pages.trim();
    EXPECT_EQ(pages.total_allocated(), 0u);
}

TEST_F(HeapOverTestBacking, BackingOutOfMemoryGivesNoBlockAndLeavesTheHeapSound)
{
    HeapAllocator heap("heap", {.backing = &backing, .first_region_size = 0x10000});
    MemoryBlock inside = heap.allocate(1000, 8);
    ASSERT_NE(inside.pointer, nullptr);
    backing.fail_all();
    EXPECT_EQ(heap.allocate(200 * HEAP_TEST_KIB, 8).pointer, nullptr) << "a new segment was needed";
    EXPECT_EQ(heap.allocate(3 * HEAP_TEST_MIB, 8).pointer, nullptr) << "a block of its own was needed";
    EXPECT_NE(heap.allocate(1000, 8).pointer, nullptr) << "the first region still serves";
    backing.fail_nth(0);
    EXPECT_TRUE(heap.check());
}

TEST_F(HeapOverTestBacking, MissingFirstRegionOrTableStillGivesAWorkingHeap)
{
    struct Case {
        u64 fail_nth;
        bool can_grow;
        bool serves;
    };
    const Case cases[] = {
        {1, true, true},   // no segment table: the heap keeps its first region only
        {2, true, true},   // no first region: the first request takes a segment
        {1, false, false}, // cannot grow and no first region: nothing to serve from
    };
    for (const Case &c : cases) {
        backing.fail_nth(c.fail_nth);
        HeapAllocator heap("heap", {.backing = &backing, .first_region_size = 0x10000, .can_grow = c.can_grow});
        backing.fail_nth(0);
        MemoryBlock block = heap.allocate(500, 8);
        EXPECT_EQ(block.pointer != nullptr, c.serves) << "case fail_nth=" << c.fail_nth;
        heap.deallocate(block.pointer);
        EXPECT_TRUE(heap.check());
    }
}

TEST_F(HeapOverTestBacking, DestroyingTheHeapReturnsEverySegmentToTheBacking)
{
    {
        HeapAllocator heap("heap", {.backing = &backing, .first_region_size = 0x10000});
        for (int i = 0; i < 10; ++i)
            ASSERT_NE(heap.allocate(150 * HEAP_TEST_KIB, 8).pointer, nullptr);
        ASSERT_NE(heap.allocate(3 * HEAP_TEST_MIB, 4096).pointer, nullptr);
        EXPECT_GT(backing.live_blocks(), 3u);
    }
    EXPECT_EQ(backing.live_blocks(), 0u);
}

TEST_F(HeapOverTestBacking, SecondFreeOfABlockChangesNothing)
{
    HeapAllocator heap("heap", {.backing = &backing});
    void *a = heap.allocate(100, 8).pointer;
    void *b = heap.allocate(100, 8).pointer;
    u64 size = heap.deallocate(b);
    EXPECT_GT(size, 0u);
    EXPECT_EQ(heap.deallocate(b), 0u);
    EXPECT_TRUE(heap.check());
    heap.deallocate(a);
    EXPECT_TRUE(heap.check());
}

// A backing whose deallocate misreports what it freed. The heap must step through its segments by the sizes it
// recorded, not by these answers (an answer of 0 used to mean an endless loop).
class MisreportingBacking : public Allocator {
public:
    MisreportingBacking(test::TestAllocator &inner, u64 answer) : Allocator(nullptr), m_inner(inner), m_answer(answer)
    {}
    MemoryBlock allocate(u64 size, u32 alignment) override { return m_inner.allocate(size, alignment); }
    u64 deallocate(void *pointer) override
    {
        m_inner.deallocate(pointer);
        return m_answer;
    }
    u64 allocated_size(void *pointer) override { return m_inner.allocated_size(pointer); }

private:
    test::TestAllocator &m_inner;
    u64 m_answer;
};

TEST_F(HeapOverTestBacking, SegmentsGoBackWhateverTheBackingAnswers)
{
    const u64 answers[] = {0, 1, 64 * HEAP_TEST_MIB};
    for (u64 answer : answers) {
        MisreportingBacking liar(backing, answer);
        {
            HeapAllocator heap("heap", {.backing = &liar, .first_region_size = 0x10000});
            void *big = heap.allocate(3 * HEAP_TEST_MIB, 8).pointer;
            void *mid = heap.allocate(200 * HEAP_TEST_KIB, 8).pointer;
            ASSERT_NE(big, nullptr);
            ASSERT_NE(mid, nullptr);
            EXPECT_EQ(heap.segment_count(), 3u);
            heap.deallocate(big);
            heap.deallocate(mid);
            EXPECT_EQ(heap.segment_count(), 1u) << "answer " << answer;
            EXPECT_TRUE(heap.check());
        }
        EXPECT_EQ(backing.live_blocks(), 0u) << "answer " << answer;
    }
}

// Segments spread over more of the address space than the heap maps unit by unit (70 regions of 32 MiB here): the
// owner test and the free still find every block, before and after other segments go.
TEST(HeapAllocator, OwnerTestHoldsForSegmentsSpreadFarApart)
{
    constexpr u64 BLOCKS = 70 * 16;
    SliceBacking slices(BLOCKS + 8);
    if (!slices.ready())
        GTEST_SKIP() << "the address space for the slices could not be reserved here";
    HeapAllocator heap("heap", {.backing = &slices, .first_region_size = 0x10000});
    // 300 KiB never fits the small first region: each block is a segment of its own, one 2 MiB slice apart.
    std::vector<char *> blocks;
    for (u64 i = 0; i < BLOCKS; ++i) {
        blocks.push_back(static_cast<char *>(heap.allocate(300 * HEAP_TEST_KIB, 16).pointer));
        ASSERT_NE(blocks.back(), nullptr);
    }
    for (u64 i = 0; i < BLOCKS; i += 2)
        heap.deallocate(blocks[i]);
    for (u64 i = 0; i < BLOCKS; ++i) {
        const bool live = i % 2 == 1;
        EXPECT_EQ(heap.owns(blocks[i]), live) << i;
        EXPECT_EQ(heap.owns(blocks[i] + 300 * HEAP_TEST_KIB - 1), live) << i;
        EXPECT_EQ(heap.allocated_size(blocks[i]) >= 300 * HEAP_TEST_KIB, live) << i;
    }
    for (u64 i = 1; i < BLOCKS; i += 2)
        EXPECT_GE(heap.deallocate(blocks[i]), 300 * HEAP_TEST_KIB) << i;
    EXPECT_EQ(heap.segment_count(), 1u);
    EXPECT_TRUE(heap.check());
}

// Random operations from four threads through one locked heap, checked against a shadow model of the live blocks:
// no two live blocks overlap, every block keeps its contents until freed, and once everything is freed every
// segment but the first region has gone back.
TEST(HeapAllocator, RandomStressFromFourThreadsAgainstAShadowModel)
{
#if defined(IRONFERN_SANITIZED)
    constexpr u64 OPERATIONS = 250000;
#else
    constexpr u64 OPERATIONS = 1000000;
#endif
    constexpr int THREADS = 4;
    constexpr u64 SLOTS_PER_THREAD = 192;

    PageAllocator pages("heap_stress_pages", 1);
    HeapAllocator heap("heap_stress", {.backing = &pages, .first_region_size = 0x200000});
    u64 pages_fresh = pages.total_allocated();

    std::mutex shadow_lock;
    std::map<u64, u64> shadow; // live blocks: start address -> usable size
    std::atomic<u64> failures{0};
    auto record_failure = [&](const char *what) {
        if (failures.fetch_add(1) < 10)
            ADD_FAILURE() << what;
    };
    auto shadow_insert = [&](void *pointer, u64 size) {
        u64 start = reinterpret_cast<u64>(pointer);
        std::lock_guard<std::mutex> guard(shadow_lock);
        auto next = shadow.lower_bound(start);
        if (next != shadow.end() && next->first < start + size)
            record_failure("a new block overlaps the live block after it");
        if (next != shadow.begin() && std::prev(next)->first + std::prev(next)->second > start)
            record_failure("a new block overlaps the live block before it");
        shadow[start] = size;
    };
    auto shadow_erase = [&](void *pointer, u64 size) {
        std::lock_guard<std::mutex> guard(shadow_lock);
        auto it = shadow.find(reinterpret_cast<u64>(pointer));
        if (it == shadow.end() || it->second != size)
            record_failure("freed block unknown to the shadow model or with another size");
        else
            shadow.erase(it);
    };

    std::latch start(THREADS);
    auto worker = [&](int index) {
        struct Live {
            void *pointer = nullptr;
            u64 size = 0;
            u64 tag = 0;
        };
        std::vector<Live> live(SLOTS_PER_THREAD);
        std::mt19937_64 random(1234 + index);
        start.arrive_and_wait();
        for (u64 op = 0; op < OPERATIONS / THREADS; ++op) {
            Live &slot = live[random() % SLOTS_PER_THREAD];
            if (slot.pointer) {
                if (!heap_test_intact(slot.pointer, slot.size, slot.tag))
                    record_failure("a live block's contents changed");
                shadow_erase(slot.pointer, slot.size);
                if (heap.deallocate(slot.pointer) != slot.size)
                    record_failure("deallocate answered another size than allocate");
                slot = {};
                continue;
            }
            // Mostly small blocks, some medium, a few up to 4 MiB (rare: each costs the backing a mapping and
            // page faults); alignments 4 to 64.
            u64 pick = random() % 1000;
            u64 size = pick < 940   ? 1 + random() % 1024
                       : pick < 995 ? 1024 + random() % (256 * HEAP_TEST_KIB)
                                    : 256 * HEAP_TEST_KIB + random() % (4 * HEAP_TEST_MIB - 256 * HEAP_TEST_KIB + 1);
            u32 alignment = 4u << (random() % 5);
            MemoryBlock block = heap.allocate(size, alignment);
            if (!block.pointer || block.size < size || reinterpret_cast<u64>(block.pointer) % alignment) {
                record_failure("allocation failed, too small or misaligned");
                continue;
            }
            // Asked for its size first: the whole usable block is then the caller's (until then, ASan builds keep the
            // bytes past the request as a red zone).
            if (heap.allocated_size(block.pointer) != block.size)
                record_failure("allocated_size answered another size than allocate");
            shadow_insert(block.pointer, block.size);
            slot = {block.pointer, block.size, op * 8 + u64(index)};
            heap_test_fill(block.pointer, block.size, slot.tag);
            if (op % 20000 == 0 && !heap.check())
                record_failure("heap structures inconsistent");
        }
        for (Live &slot : live)
            if (slot.pointer) {
                if (!heap_test_intact(slot.pointer, slot.size, slot.tag))
                    record_failure("a live block's contents changed");
                shadow_erase(slot.pointer, slot.size);
                heap.deallocate(slot.pointer);
            }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back(worker, i);
    for (std::thread &t : threads)
        t.join();

    EXPECT_EQ(failures.load(), 0u);
    EXPECT_TRUE(shadow.empty());
    EXPECT_TRUE(heap.check());
    EXPECT_EQ(heap.segment_count(), 1u);
    EXPECT_EQ(pages.total_allocated(), pages_fresh) << "every segment went back to the page source";
}

} // namespace
} // namespace ironfern

namespace ironfern {
namespace {

// owns() reads the segment table without the heap's lock: while one thread makes blocks of their own come and go
// (segments listed and removed), others ask about a block of the first region, an address past every segment and
// each live block of their own, and must never get a wrong answer.
TEST(HeapAllocator, OwnerTestHoldsWhileSegmentsComeAndGo)
{
    PageAllocator pages("heap_test_pages", 1);
    HeapAllocator heap("heap", {.backing = &pages, .first_region_size = 0x200000});
    MemoryBlock resident = heap.allocate(256, 16);
    ASSERT_NE(resident.pointer, nullptr);
    int outside = 0;
#if defined(IRONFERN_SANITIZED)
    constexpr int ROUNDS = 200;
#else
    constexpr int ROUNDS = 2000;
#endif
    std::atomic<bool> done{false};
    std::atomic<u64> wrong{0};
    std::latch start(3);
    std::thread grower([&] {
        start.arrive_and_wait();
        for (int i = 0; i < ROUNDS; ++i) {
            // Over 256 KiB: a block of its own, listed as a segment while it lives.
            MemoryBlock own = heap.allocate(300 * HEAP_TEST_KIB + u64(i % 7) * 4096, 16);
            if (!own.pointer || !heap.owns(own.pointer))
                wrong.fetch_add(1);
            heap.deallocate(own.pointer);
        }
        done.store(true);
    });
    auto asker = [&] {
        start.arrive_and_wait();
        while (!done.load()) {
            if (!heap.owns(resident.pointer) || heap.owns(&outside))
                wrong.fetch_add(1);
        }
    };
    std::thread first(asker), second(asker);
    grower.join();
    first.join();
    second.join();
    EXPECT_EQ(wrong.load(), 0u);
    heap.deallocate(resident.pointer);
    EXPECT_TRUE(heap.check());
}

// Threads that live at once are at home in different arenas, however many threads came and went before them: each of
// seven threads working beside the main thread (at home in the first arena) takes a segment of its own arena.
TEST(HeapAllocator, ThreadsLivingAtOnceSettleInArenasOfTheirOwn)
{
    PageAllocator pages("heap_test_pages", 1);
    HeapAllocator heap("heap", {.backing = &pages, .first_region_size = 0x200000});
    MemoryBlock resident = heap.allocate(256, 16);
    ASSERT_NE(resident.pointer, nullptr);
    ASSERT_EQ(heap.segment_count(), 1u);
    constexpr u32 WORKERS = HeapAllocator::ARENAS - 1;
    for (int round = 0; round < 4; ++round) {
        std::latch holding(WORKERS + 1), release(1);
        std::vector<std::thread> threads;
        for (u32 i = 0; i < WORKERS; ++i)
            threads.emplace_back([&] {
                void *block = heap.allocate(4 * HEAP_TEST_KIB, 16).pointer;
                holding.arrive_and_wait();
                release.wait();
                heap.deallocate(block);
            });
        holding.arrive_and_wait();
        EXPECT_EQ(heap.segment_count(), 1u + WORKERS) << "round " << round;
        release.count_down();
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(heap.segment_count(), 1u) << "round " << round;
    }
    heap.deallocate(resident.pointer);
    EXPECT_TRUE(heap.check());

    // A thread outliving a heap it worked in settles in a new heap built at the same address, and ends cleanly.
    alignas(HeapAllocator) unsigned char storage[sizeof(HeapAllocator)];
    auto *first = new (storage) HeapAllocator("first", {.backing = &pages, .first_region_size = 0x200000});
    std::latch first_used(1), rebuilt(1);
    std::thread outliving([&] {
        first->deallocate(first->allocate(64, 16).pointer);
        first_used.count_down();
        rebuilt.wait();
        auto *again = std::launder(reinterpret_cast<HeapAllocator *>(storage));
        void *block = again->allocate(64, 16).pointer;
        EXPECT_TRUE(again->owns(block));
        again->deallocate(block);
    });
    first_used.wait();
    first->~HeapAllocator();
    auto *second = new (storage) HeapAllocator("second", {.backing = &pages, .first_region_size = 0x200000});
    rebuilt.count_down();
    outliving.join();
    EXPECT_TRUE(second->check());
    second->~HeapAllocator();
}

} // namespace
} // namespace ironfern
