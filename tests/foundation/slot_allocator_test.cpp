#include "foundation/array.h"
#include "foundation/assert.h"
#include "foundation/page_allocator.h"
#include "foundation/slot_allocator.h"
#include "support/test_allocator.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cstring>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ironfern {
namespace {

u64 slot_page_start(void *p) { return reinterpret_cast<u64>(p) & ~u64(SlotAllocator::PAGE_SIZE - 1); }

// The slot allocator over the malloc-backed test allocator: its leak check proves that every region went back,
// and AddressSanitizer sees every access outside a region.
class SlotAllocatorTest : public ::testing::Test {
protected:
    test::TestAllocator backing{"regions"};
    SlotAllocator slots{"slots", backing, 0};
};

TEST_F(SlotAllocatorTest, PicksTheFirstClassThatFitsSizeAndAlignment)
{
    struct Case {
        u64 size;
        u32 alignment;
        u64 slot_size; // 0: refused
    };
    const Case cases[] = {
        {1, 4, 8},         // the smallest class
        {13, 4, 16},       // next class up
        {12, 4, 12},       // 12-byte slots for 4-aligned data
        {12, 8, 16},       // 12 is not a multiple of 8
        {1000, 16, 1024},  // the largest class
        {1025, 4, 0},      // larger than every class
        {24, 16, 32},      // 24 fits but is not 16-aligned
        {8, 64, 64},       // the first multiple of 64
        {8, 2048, 0},      // no class is a multiple of 2048
        {1024, 1024, 1024},// the largest alignment a class can meet
        {0, 0, 8},         // alignment 0 is taken as 1
    };
    std::vector<MemoryBlock> blocks;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " alignment " << c.alignment);
        MemoryBlock block = slots.allocate(c.size, c.alignment);
        EXPECT_EQ(block.size, c.slot_size);
        if (c.slot_size == 0) {
            EXPECT_EQ(block.pointer, nullptr);
            continue;
        }
        ASSERT_NE(block.pointer, nullptr);
        if (c.alignment) {
            EXPECT_EQ(reinterpret_cast<u64>(block.pointer) % c.alignment, 0u);
        }
        EXPECT_EQ(slots.allocated_size(block.pointer), c.slot_size);
        blocks.push_back(block);
    }
    for (const MemoryBlock &block : blocks)
        EXPECT_EQ(slots.deallocate(block.pointer), block.size);
    EXPECT_EQ(slots.total_allocated(), 0u);
    EXPECT_EQ(backing.live_blocks(), 0u);
}

TEST_F(SlotAllocatorTest, FullPageOpensAnotherAndAFreedSlotMakesItTheNextPageUsed)
{
    const u32 per_page = (SlotAllocator::PAGE_SIZE - SlotAllocator::PAGE_HEADER_SIZE) / 8;
    ASSERT_EQ(per_page, 2038u);
    std::vector<void *> first_page;
    for (u32 i = 0; i < per_page; ++i) {
        MemoryBlock block = slots.allocate(8, 4);
        ASSERT_NE(block.pointer, nullptr);
        first_page.push_back(block.pointer);
    }
    // The slots tile the page from its first byte up to its header, without overlap, handed out from the top down:
    // the first ones share the header's piece of memory.
    for (u32 i = 0; i < per_page; ++i)
        ASSERT_EQ(static_cast<char *>(first_page[i]), static_cast<char *>(first_page[0]) - 8 * i);
    EXPECT_EQ(slot_page_start(first_page[0]), reinterpret_cast<u64>(first_page[per_page - 1]));
    EXPECT_EQ(reinterpret_cast<u64>(first_page[0]) + 8 + SlotAllocator::PAGE_HEADER_SIZE,
              slot_page_start(first_page[0]) + SlotAllocator::PAGE_SIZE);
    EXPECT_EQ(slots.class_capacity(0), per_page);

    void *next = slots.allocate(8, 4).pointer;
    ASSERT_NE(next, nullptr);
    EXPECT_NE(slot_page_start(next), slot_page_start(first_page[0]));
    EXPECT_EQ(slots.class_capacity(0), 2 * per_page);
    EXPECT_EQ(slots.class_live_slots(0), per_page + 1);

    EXPECT_EQ(slots.deallocate(first_page[100]), 8u);
    EXPECT_EQ(slots.allocate(8, 4).pointer, first_page[100]);
    EXPECT_EQ(slots.allocate(8, 4).pointer, static_cast<char *>(next) - 8); // the first page is full again

    for (void *p : first_page)
        slots.deallocate(p);
    slots.deallocate(next);
    slots.deallocate(static_cast<char *>(next) - 8);
    EXPECT_EQ(slots.class_live_slots(0), 0u);
    EXPECT_EQ(slots.class_capacity(0), 0u);
    EXPECT_EQ(slots.region_count(), 0u);
}

TEST_F(SlotAllocatorTest, EmptiedRegionGoesBackToTheBacking)
{
    ASSERT_EQ(slots.region_size(), 0x10000u);
    const u32 per_region = 4 * 15; // four pages of fifteen 1024-byte slots
    std::vector<void *> blocks;
    for (u32 i = 0; i < per_region + 1; ++i)
        blocks.push_back(slots.allocate(1000, 8).pointer);
    // Pages are taken from the top of the newest region down.
    EXPECT_EQ(slot_page_start(blocks[0]) % 0x10000, 3u * SlotAllocator::PAGE_SIZE);
    EXPECT_EQ(slot_page_start(blocks[15]) % 0x10000, 2u * SlotAllocator::PAGE_SIZE);
    EXPECT_EQ(slots.region_count(), 2u);
    EXPECT_EQ(slots.total_allocated(), 2u * 0x10000);
    EXPECT_EQ(backing.live_blocks(), 2u);

    slots.deallocate(blocks.back()); // the only slot of the second region
    EXPECT_EQ(slots.total_allocated(), 0x10000u);
    EXPECT_EQ(backing.live_blocks(), 1u);
    blocks.pop_back();

    // Releasing a page of a region that still has others in use keeps the region.
    for (int i = 0; i < 15; ++i)
        slots.deallocate(blocks[i]);
    EXPECT_EQ(slots.total_allocated(), 0x10000u);
    for (size_t i = 15; i < blocks.size(); ++i)
        slots.deallocate(blocks[i]);
    EXPECT_EQ(slots.total_allocated(), 0u);
    EXPECT_EQ(backing.live_blocks(), 0u);
}

// A region's pages are written only when a class takes them, from the top down: the pages below stay as the backing
// gave them, even when their bytes look like a page header of this allocator, and a free into them is refused.
TEST_F(SlotAllocatorTest, PagesOfANewRegionAreWrittenOnlyWhenTaken)
{
    ASSERT_EQ(slots.region_size(), 0x10000u);
    constexpr u32 PAGE = SlotAllocator::PAGE_SIZE;
    void *first = slots.allocate(1000, 8).pointer;
    ASSERT_NE(first, nullptr);
    char *base = reinterpret_cast<char *>(slot_page_start(first) & ~u64(0xffff));
    ASSERT_EQ(slot_page_start(first), reinterpret_cast<u64>(base + 3 * PAGE));
    // What the backing left in the three pages not taken yet, with a copy of the taken page's header in page 2.
    std::memset(base, 0x5c, 3 * PAGE);
    std::memcpy(base + 3 * PAGE - SlotAllocator::PAGE_HEADER_SIZE, base + 4 * PAGE - SlotAllocator::PAGE_HEADER_SIZE,
                SlotAllocator::PAGE_HEADER_SIZE);
    void *inside_page_2 = base + 2 * PAGE + 1024;
    EXPECT_EQ(slots.deallocate(inside_page_2), 0u);
    EXPECT_EQ(slots.allocated_size(inside_page_2), 0u);
    EXPECT_FALSE(slots.is_free_slot(inside_page_2));
    EXPECT_EQ(slots.class_live_slots(31), 1u);
    EXPECT_EQ(slots.class_capacity(31), 15u);

    std::vector<void *> blocks{first};
    for (int i = 1; i < 16; ++i) // fills page 3, then takes page 2
        blocks.push_back(slots.allocate(1000, 8).pointer);
    EXPECT_EQ(slot_page_start(blocks.back()), reinterpret_cast<u64>(base + 2 * PAGE));
    EXPECT_EQ(slots.class_capacity(31), 30u);
    EXPECT_EQ(slots.region_count(), 1u);
    const std::vector<char> untouched(2 * PAGE, 0x5c);
    EXPECT_EQ(std::memcmp(base, untouched.data(), untouched.size()), 0) << "pages 0 and 1 were written";
    for (void *p : blocks)
        EXPECT_EQ(slots.deallocate(p), 1024u);
    EXPECT_EQ(slots.region_count(), 0u);
    EXPECT_EQ(backing.live_blocks(), 0u);
}

// A chain takes freed slots up to its count but carves no more never-used ones than asked (at least one, when there
// is nothing else), counted as single calls would count them.
TEST_F(SlotAllocatorTest, ChainCarvesNoMoreFreshSlotsThanAsked)
{
    struct Case {
        u32 freed_before; // slots freed back to the page (of 40 handed out) before the chain is taken
        u32 count;
        u32 max_fresh;
        u32 taken;
    };
    const Case cases[] = {
        {0, 10, 1, 1},    // nothing freed: one fresh slot
        {5, 10, 1, 6},    // the freed five, then one fresh
        {5, 10, 3, 8},    // the freed five, then three fresh
        {12, 10, 1, 10},  // freed slots alone fill the count
        {5, 10, ~0u, 10}, // no bound: fresh slots up to the count
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.freed_before << " freed, " << c.max_fresh << " fresh at most");
        std::vector<void *> held;
        for (int i = 0; i < 40; ++i)
            held.push_back(slots.allocate(16, 4).pointer);
        for (u32 i = 0; i < c.freed_before; ++i) {
            slots.deallocate(held.back());
            held.pop_back();
        }
        const u32 capacity = slots.class_capacity(2);
        void *chain = nullptr;
        const u32 taken = slots.allocate_chain(2, c.count, chain, c.max_fresh);
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(slots.class_live_slots(2), held.size() + taken);
        EXPECT_EQ(slots.class_capacity(2), capacity);
        slots.deallocate_chain(chain, taken);
        for (void *p : held)
            slots.deallocate(p);
        EXPECT_EQ(slots.class_live_slots(2), 0u);
        EXPECT_EQ(slots.region_count(), 0u);
    }
}

TEST_F(SlotAllocatorTest, RefusedRegionChangesNoCounter)
{
    backing.fail_nth(1);
    MemoryBlock refused = slots.allocate(16, 4);
    EXPECT_EQ(refused.pointer, nullptr);
    EXPECT_EQ(refused.size, 0u);
    EXPECT_EQ(slots.region_count(), 0u);
    EXPECT_EQ(slots.total_allocated(), 0u);
    EXPECT_EQ(slots.class_live_slots(2), 0u);
    EXPECT_EQ(slots.class_capacity(2), 0u);

    void *p = slots.allocate(16, 4).pointer; // the backing serves again
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(slots.class_live_slots(2), 1u);
    EXPECT_EQ(slots.region_count(), 1u);
    slots.deallocate(p);
}

TEST_F(SlotAllocatorTest, RepeatedFreeOfAReleasedPageIsIgnored)
{
    void *kept = slots.allocate(1024, 4).pointer; // keeps the region alive
    void *p = slots.allocate(8, 4).pointer;
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(slots.deallocate(p), 8u); // its page goes back to the free pages
    EXPECT_EQ(slots.deallocate(p), 0u);
    EXPECT_EQ(slots.allocated_size(p), 0u);
    EXPECT_EQ(slots.class_live_slots(0), 0u);
    EXPECT_EQ(slots.deallocate(nullptr), 0u);
    slots.deallocate(kept);
    EXPECT_EQ(backing.live_blocks(), 0u);
}

// A backing that places blocks anywhere: page headers would be looked for in the wrong place.
class MisplacingAllocator : public Allocator {
public:
    explicit MisplacingAllocator(Allocator &inner) : Allocator(nullptr), m_inner(inner) {}
    MemoryBlock allocate(u64 size, u32) override
    {
        MemoryBlock block = m_inner.allocate(size + 16, 16);
        if (!block.pointer)
            return block;
        return {static_cast<char *>(block.pointer) + 16, size};
    }
    u64 deallocate(void *pointer) override
    {
        return pointer ? m_inner.deallocate(static_cast<char *>(pointer) - 16) - 16 : 0;
    }
    u64 allocated_size(void *pointer) override
    {
        return pointer ? m_inner.allocated_size(static_cast<char *>(pointer) - 16) - 16 : 0;
    }

private:
    Allocator &m_inner;
};

TEST(SlotAllocatorBacking, MisplacedRegionIsRefused)
{
    test::TestAllocator memory;
    MisplacingAllocator misplacing(memory);
    SlotAllocator slots("slots", misplacing, 1);
    MemoryBlock block = slots.allocate(8, 4);
    EXPECT_EQ(block.pointer, nullptr);
    EXPECT_EQ(slots.region_count(), 0u);
    EXPECT_EQ(memory.live_blocks(), 0u);
}

TEST(SlotAllocatorBacking, LargerBackingBlocksMakeLargerRegions)
{
    test::TestAllocator backing("regions", 0x18000); // hands out 96 KiB for a 64 KiB request
    SlotAllocator slots("slots", backing, 0);
    ASSERT_EQ(slots.region_size(), 0x20000u); // raised to a power of two, so regions sit on multiples of it
    std::vector<void *> blocks;
    for (int i = 0; i < 8 * 15 + 1; ++i) { // one slot more than eight pages hold
        MemoryBlock block = slots.allocate(1024, 4);
        ASSERT_NE(block.pointer, nullptr);
        std::memset(block.pointer, i, block.size);
        blocks.push_back(block.pointer);
    }
    EXPECT_EQ(slots.region_count(), 2u);
    EXPECT_EQ(slots.total_allocated(), 2u * 0x20000);
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(static_cast<unsigned char *>(blocks[i])[1023], static_cast<unsigned char>(i));
        slots.deallocate(blocks[i]);
    }
    EXPECT_EQ(slots.total_allocated(), 0u);
    EXPECT_EQ(backing.live_blocks(), 0u);
}

TEST_F(SlotAllocatorTest, SideTableGivesEachSlotsClassUntilItsRegionGoesBack)
{
    std::vector<void *> blocks;
    for (u32 c = 0; c < slots.class_count(); ++c) {
        void *p = slots.allocate(slots.class_slot_size(c), 4).pointer;
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(slots.listed_class_of(p), i32(c));
        EXPECT_EQ(slots.class_of(p), i32(c));
        blocks.push_back(p);
    }
    // Addresses of no region of this allocator: its own object, and a slot of another allocator.
    EXPECT_EQ(slots.listed_class_of(&slots), -1);
    test::TestAllocator other_backing{"other_regions"};
    SlotAllocator other{"other_slots", other_backing, 0};
    void *foreign = other.allocate(8, 4).pointer;
    ASSERT_NE(foreign, nullptr);
    EXPECT_EQ(slots.listed_class_of(foreign), -1);
    EXPECT_EQ(other.listed_class_of(foreign), 0);
    other.deallocate(foreign);
    EXPECT_EQ(other.listed_class_of(foreign), -1) << "its region went back";

    for (void *p : blocks)
        slots.deallocate(p);
    EXPECT_EQ(slots.region_count(), 0u);
    for (void *p : blocks)
        EXPECT_EQ(slots.listed_class_of(p), -1);
}

TEST(SlotAllocatorBacking, DestroyedAllocatorLeavesNoListedRegion)
{
    test::TestAllocator backing{"regions"};
    void *p = nullptr;
    {
        SlotAllocator first{"first_slots", backing, 0};
        p = first.allocate(64, 8).pointer;
        ASSERT_NE(p, nullptr);
        EXPECT_GE(first.listed_class_of(p), 0);
    }
    // The region stays with the backing; a later allocator (which may get the same tag) must not take it for its own.
    SlotAllocator second{"second_slots", backing, 0};
    EXPECT_EQ(second.listed_class_of(p), -1);
    backing.deallocate(reinterpret_cast<void *>(reinterpret_cast<u64>(p) & ~u64(0xffff)));
}

TEST(SlotAllocatorBacking, LargerRegionsGoUnlistedAndAreFoundByTheirPages)
{
    test::TestAllocator backing("regions", 0x18000);
    SlotAllocator slots("slots", backing, 0);
    ASSERT_EQ(slots.region_size(), 0x20000u);
    void *p = slots.allocate(100, 4).pointer;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(slots.listed_class_of(p), -1);
    EXPECT_EQ(slots.class_of(p), slots.class_for(100, 4));
    slots.deallocate(p);
    EXPECT_EQ(backing.live_blocks(), 0u);
}

// Random allocations and frees against a shadow list of live blocks: every block is filled with its own byte and
// checked when it is freed, so an overlap or a reused live slot shows up as a changed byte.
struct SlotShadowBlock {
    unsigned char *pointer;
    u64 size;
    unsigned char fill;
};

void slot_check_and_free(SlotAllocator &slots, const SlotShadowBlock &b)
{
    for (u64 i = 0; i < b.size; ++i)
        ASSERT_EQ(b.pointer[i], b.fill) << "byte " << i << " of a " << b.size << "-byte block";
    EXPECT_GE(slots.deallocate(b.pointer), b.size);
}

void run_slot_shadow_stress(SlotAllocator &slots, u32 seed, int operations)
{
    std::mt19937 random(seed);
    const u32 alignments[] = {1, 2, 4, 8, 16, 32, 64};
    std::vector<SlotShadowBlock> live;
    for (int op = 0; op < operations; ++op) {
        bool grow = live.empty() || random() % 100 < (op < operations / 2 ? 60u : 40u);
        if (grow) {
            u64 size = 1 + random() % 1024;
            u32 alignment = alignments[random() % 7];
            MemoryBlock block = slots.allocate(size, alignment);
            ASSERT_NE(block.pointer, nullptr);
            ASSERT_GE(block.size, size);
            ASSERT_EQ(reinterpret_cast<u64>(block.pointer) % alignment, 0u);
            ASSERT_EQ(slots.allocated_size(block.pointer), block.size);
            auto fill = static_cast<unsigned char>(random());
            std::memset(block.pointer, fill, size);
            live.push_back({static_cast<unsigned char *>(block.pointer), size, fill});
        } else {
            size_t i = random() % live.size();
            slot_check_and_free(slots, live[i]);
            live[i] = live.back();
            live.pop_back();
        }
    }
    for (const SlotShadowBlock &b : live)
        slot_check_and_free(slots, b);
}

TEST_F(SlotAllocatorTest, RandomTrafficKeepsBlocksApartAndReturnsEveryRegion)
{
    run_slot_shadow_stress(slots, 42, 60000);
    for (u32 c = 0; c < slots.class_count(); ++c) {
        EXPECT_EQ(slots.class_live_slots(c), 0u) << "class " << slots.class_slot_size(c);
        EXPECT_EQ(slots.class_capacity(c), 0u) << "class " << slots.class_slot_size(c);
    }
    EXPECT_EQ(slots.total_allocated(), 0u);
    EXPECT_EQ(backing.live_blocks(), 0u);
}

TEST(SlotAllocatorThreads, LockedInstanceServesEightThreads)
{
    PageAllocator pages("pages", 1);
    SlotAllocator slots("slots", pages, 1);
    const int thread_count = 8;
    std::latch start(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            run_slot_shadow_stress(slots, 100 + t, 20000);
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(slots.total_allocated(), 0u);
    EXPECT_EQ(pages.total_allocated(), 0u);
}

// Eight threads take slots of every class, in chains and one at a time, and hand them to the next thread, which
// frees them in chains that mix classes and one at a time, asking each slot's size first. Whenever the threads are
// quiet every class's live count is exact (a count lost between two threads working on one class shows here, as a
// list damaged by two of them shows in the contents or the end), and at the end every region is back.
TEST(SlotAllocatorThreads, SlotsChangingThreadsKeepEveryClassCountExact)
{
#if defined(IRONFERN_SANITIZED)
    constexpr int ROUNDS = 8;
#else
    constexpr int ROUNDS = 40;
#endif
    constexpr int THREADS = 8;
    constexpr size_t PER_ROUND = 400;
    PageAllocator pages("pages", 1);
    SlotAllocator slots("slots", pages, 1);
    struct Held {
        void *slot;
        u32 class_index;
        unsigned char fill;
    };
    std::vector<std::vector<Held>> held(THREADS);
    std::vector<std::array<u32, SlotAllocator::MAX_CLASSES>> taken(THREADS);
    std::atomic<u32> failures{0};
    auto fail = [&](const char *what) {
        if (failures.fetch_add(1) < 10)
            ADD_FAILURE() << what;
    };
    std::barrier sync(THREADS + 1);
    auto worker = [&](int t) {
        std::mt19937 random(300 + t);
        for (int round = 0; round < ROUNDS; ++round) {
            sync.arrive_and_wait(); // the main thread has read the figures of the last round
            std::vector<Held> &mine = held[size_t(t)];
            mine.clear();
            taken[size_t(t)].fill(0);
            while (mine.size() < PER_ROUND) {
                const u32 c = random() % slots.class_count();
                const u32 size = slots.class_slot_size(c);
                const auto fill = static_cast<unsigned char>(t * 31 + round);
                if (random() % 2) {
                    void *chain = nullptr;
                    const u32 n = slots.allocate_chain(c, 1 + random() % 16, chain);
                    for (u32 i = 0; i < n; ++i) {
                        void *slot = chain;
                        chain = slot_allocator_detail::read_free_link(slot);
                        std::memset(slot, fill, size);
                        mine.push_back({slot, c, fill});
                    }
                    taken[size_t(t)][c] += n;
                } else {
                    MemoryBlock block = slots.allocate(size, 4);
                    if (block.size != size) {
                        fail("a single slot of another class");
                        continue;
                    }
                    std::memset(block.pointer, fill, size);
                    mine.push_back({block.pointer, c, fill});
                    taken[size_t(t)][c] += 1;
                }
            }
            sync.arrive_and_wait(); // all hold their slots: the main thread counts
            sync.arrive_and_wait();
            std::vector<Held> &theirs = held[size_t((t + THREADS - 1) % THREADS)];
            std::shuffle(theirs.begin(), theirs.end(), random);
            for (size_t i = 0; i < theirs.size();) {
                const size_t n = std::min<size_t>(1 + random() % 24, theirs.size() - i);
                void *chain = nullptr;
                for (size_t k = i; k < i + n; ++k) {
                    const Held &h = theirs[k];
                    const u32 size = slots.class_slot_size(h.class_index);
                    const auto *bytes = static_cast<const unsigned char *>(h.slot);
                    if (bytes[0] != h.fill || bytes[size - 1] != h.fill)
                        fail("a held slot's contents changed");
                    if (slots.allocated_size(h.slot) != size)
                        fail("a held slot's size changed");
                }
                if (n % 2) {
                    for (size_t k = i; k < i + n; ++k) {
                        slot_allocator_detail::write_free_link(theirs[k].slot, chain);
                        chain = theirs[k].slot;
                    }
                    slots.deallocate_chain(chain, u32(n));
                } else {
                    for (size_t k = i; k < i + n; ++k)
                        if (slots.deallocate(theirs[k].slot) != slots.class_slot_size(theirs[k].class_index))
                            fail("deallocate answered another size");
                }
                i += n;
            }
            sync.arrive_and_wait(); // all freed
        }
        sync.arrive_and_wait(); // the main thread has read the last figures
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(worker, t);
    for (int round = 0; round < ROUNDS; ++round) {
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        for (u32 c = 0; c < slots.class_count(); ++c) {
            u32 expected = 0;
            for (const auto &counts : taken)
                expected += counts[c];
            EXPECT_EQ(slots.class_live_slots(c), expected) << "round " << round << " class " << c;
            EXPECT_GE(slots.class_capacity(c), expected) << "round " << round << " class " << c;
        }
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        for (u32 c = 0; c < slots.class_count(); ++c)
            EXPECT_EQ(slots.class_live_slots(c), 0u) << "round " << round << " class " << c;
    }
    sync.arrive_and_wait();
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0u);
    for (u32 c = 0; c < slots.class_count(); ++c)
        EXPECT_EQ(slots.class_capacity(c), 0u) << "class " << c;
    EXPECT_EQ(slots.total_allocated(), 0u);
    EXPECT_EQ(pages.total_allocated(), 0u);
}

// Counts failed checks instead of aborting, for the cases that free a slot twice on purpose.
struct SlotAssertCounter {
    SlotAssertCounter()
    {
        set_assert_handler([](const AssertFailure &, void *user) { ++*static_cast<int *>(user); }, &failures);
    }
    ~SlotAssertCounter() { set_assert_handler(nullptr, nullptr); }
    int failures = 0;
};

TEST_F(SlotAllocatorTest, SecondFreeOfASlotIsRefused)
{
    for (u64 size : {8u, 12u, 64u, 1024u}) {
        SCOPED_TRACE(size);
        SlotAssertCounter asserts;
        void *keep = slots.allocate(size, 4).pointer; // keeps the page, so the slot stays in its free list
        void *p = slots.allocate(size, 4).pointer;
        const u64 slot_size = slots.allocated_size(p);
        EXPECT_EQ(slots.deallocate(p), slot_size);
        EXPECT_EQ(slots.deallocate(p), 0u) << "double free";
        EXPECT_EQ(asserts.failures, 1);
        void *a = slots.allocate(size, 4).pointer;
        void *b = slots.allocate(size, 4).pointer;
        EXPECT_NE(a, b);
        for (void *q : {a, b, keep})
            EXPECT_EQ(slots.deallocate(q), slot_size);
        EXPECT_EQ(slots.total_allocated(), 0u);
    }
}

TEST_F(SlotAllocatorTest, LiveSlotWhoseDataLooksFreeIsStillFreed)
{
    // Data that carries the free mark, as a list link would: the search finds it in no list, so it is freed.
    void *keep = slots.allocate(8, 4).pointer;
    void *p = slots.allocate(8, 4).pointer;
    slot_allocator_detail::write_free_link(p, keep);
    EXPECT_FALSE(slots.is_free_slot(p));
    EXPECT_EQ(slots.deallocate(p), 8u);
    EXPECT_TRUE(slots.is_free_slot(p));
    EXPECT_EQ(slots.deallocate(keep), 8u);
    EXPECT_EQ(slots.total_allocated(), 0u);
}

TEST(SlotAllocatorBacking, ReportsItsBacking)
{
    test::TestAllocator backing;
    SlotAllocator slots("slots", backing, 0);
    Array<Allocator *> found(backing);
    slots.collect_backing(found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], &backing);
    EXPECT_FALSE(slots.frees_in_bulk());
    EXPECT_EQ(slots.class_count(), 32u);
    EXPECT_EQ(slots.class_slot_size(31), 1024u);
}

} // namespace
} // namespace ironfern
