#include "foundation/array.h"
#include "foundation/page_allocator.h"
#include "foundation/system_allocator.h"
#include "support/manual_clock.h"
#include "support/test_allocator.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ironfern {
namespace {

TEST(PageAllocator, RoundsToThePageUnitAndReturnsEveryByte)
{
    PageAllocator pages("pages", 1);
    ASSERT_EQ(pages.page_unit(), 65536u);
    struct Case {
        u64 size;
        u32 alignment;
        u64 expected_size;
    };
    const Case cases[] = {
        {1, 4, 65536},           // the smallest block is one unit
        {65536, 16, 65536},      // an exact unit is not rounded further
        {65537, 8, 131072},      // one byte over takes a second unit
        {100, 4096, 65536},      // alignments up to the unit are met by every block
        {100, 0x200000, 65536},  // a stronger alignment is honoured, the size stays one unit
        {(u64(17) << 20) + 1, 16, (u64(17) << 20) + 65536}, // past the largest span: a mapping of its own
    };
    std::vector<MemoryBlock> blocks;
    u64 expected_total = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " alignment " << c.alignment);
        MemoryBlock block = pages.allocate(c.size, c.alignment);
        ASSERT_NE(block.pointer, nullptr);
        EXPECT_EQ(block.size, c.expected_size);
        EXPECT_EQ(reinterpret_cast<u64>(block.pointer) % std::max<u64>(c.alignment, 65536), 0u);
        EXPECT_EQ(pages.allocated_size(block.pointer), c.expected_size);
        static_cast<char *>(block.pointer)[block.size - 1] = 1; // the whole usable size is committed
        expected_total += c.expected_size;
        EXPECT_EQ(pages.total_allocated(), expected_total);
        blocks.push_back(block);
    }
    for (const MemoryBlock &block : blocks)
        EXPECT_EQ(pages.deallocate(block.pointer), block.size);
    EXPECT_EQ(pages.total_allocated(), 0u);
}

TEST(PageAllocator, RefusalsAndForeignAddressesChangeNothing)
{
    PageAllocator pages("pages", 0);
    MemoryBlock live = pages.allocate(1, 4);
    ASSERT_NE(live.pointer, nullptr);
    for (u64 size : {u64(0), ~u64(0), u64(1) << 62}) {
        MemoryBlock refused = pages.allocate(size, 4);
        EXPECT_EQ(refused.pointer, nullptr) << size;
        EXPECT_EQ(refused.size, 0u) << size;
    }
    EXPECT_EQ(pages.total_allocated(), 65536u);
    EXPECT_EQ(pages.deallocate(nullptr), 0u);
    EXPECT_EQ(pages.allocated_size(nullptr), 0u);
    int local = 0;
    EXPECT_EQ(pages.deallocate(&local), 0u);
    EXPECT_EQ(pages.deallocate(static_cast<char *>(live.pointer) + 4096), 0u); // inside a block, not its start
    EXPECT_EQ(pages.total_allocated(), 65536u);
    static_cast<char *>(live.pointer)[65535] = 1; // still mapped
    EXPECT_EQ(pages.deallocate(live.pointer), 65536u);
    EXPECT_EQ(pages.total_allocated(), 0u);

    test::TestAllocator scratch;
    Array<Allocator *> backing(scratch);
    pages.collect_backing(backing);
    EXPECT_EQ(backing.size(), 0u);
    EXPECT_FALSE(pages.frees_in_bulk());
}

TEST(PageAllocator, ThreadsShareALockedInstance)
{
    PageAllocator pages("pages", 1);
    // Memory goes back while the other threads take and release spans around it: a cap this low, and a trim every
    // few rounds (a churn's own memory is held at any cap).
    pages.set_cache_limit(pages.page_unit());
    const int thread_count = 4;
    std::latch start(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < 100; ++i) {
                MemoryBlock a = pages.allocate(u64(1 + (i % 3)) * 65536, 16);
                ASSERT_NE(a.pointer, nullptr);
                static_cast<char *>(a.pointer)[a.size - 1] = char(t + 1);
                MemoryBlock b = pages.allocate(100, 16);
                ASSERT_NE(b.pointer, nullptr);
                static_cast<char *>(a.pointer)[0] = char(t);
                EXPECT_EQ(static_cast<char *>(a.pointer)[a.size - 1], char(t + 1)) << "a live block was given back";
                EXPECT_EQ(pages.deallocate(a.pointer), a.size);
                EXPECT_EQ(pages.deallocate(b.pointer), b.size);
                if (i % 4 == t)
                    pages.trim();
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(pages.total_allocated(), 0u);
}

// Released blocks come back without the system: a freed span joins its free neighbours, and the joined span serves
// a later request of any size that fits, at the same address.
TEST(PageAllocator, ReleasedSpansJoinAndAreReusedWithoutSystemCalls)
{
    PageAllocator pages("pages", 1);
    const u64 unit = pages.page_unit();
    MemoryBlock a = pages.allocate(unit, 16);
    MemoryBlock b = pages.allocate(2 * unit, 16);
    MemoryBlock c = pages.allocate(unit, 16);
    ASSERT_NE(a.pointer, nullptr);
    ASSERT_NE(b.pointer, nullptr);
    ASSERT_NE(c.pointer, nullptr);
    const u64 calls = pages.system_calls();
    EXPECT_GT(calls, 0u) << "the first block needs address space from the system";
    EXPECT_EQ(pages.deallocate(a.pointer), unit);
    EXPECT_EQ(pages.deallocate(b.pointer), 2 * unit);
    EXPECT_EQ(pages.cached_bytes(), 3 * unit);
    // a and b were neighbours (b right after a, or the other way round): three units in one span now.
    void *low = std::min(a.pointer, b.pointer);
    MemoryBlock joined = pages.allocate(3 * unit, 16);
    EXPECT_EQ(joined.pointer, low);
    EXPECT_EQ(joined.size, 3 * unit);
    EXPECT_EQ(pages.allocated_size(joined.pointer), 3 * unit);
    EXPECT_EQ(pages.allocated_size(static_cast<char *>(joined.pointer) + unit), 0u) << "inside a block, not its start";
    EXPECT_EQ(pages.deallocate(static_cast<char *>(joined.pointer) + unit), 0u);
    EXPECT_EQ(pages.cached_bytes(), 0u);
    for (int round = 0; round < 100; ++round) {
        MemoryBlock again = pages.allocate(unit + 1, 16);
        ASSERT_NE(again.pointer, nullptr);
        static_cast<char *>(again.pointer)[again.size - 1] = 1;
        EXPECT_EQ(pages.deallocate(again.pointer), 2 * unit);
    }
    EXPECT_EQ(pages.system_calls(), calls) << "released spans came back through the system";
    pages.deallocate(joined.pointer);
    pages.deallocate(c.pointer);
    EXPECT_EQ(pages.total_allocated(), 0u);
}

// Memory of released spans is kept up to the byte cap once the program no longer uses that much, and trim gives all
// of it back; memory given back reads as zeros when it is handed out again.
TEST(PageAllocator, CapAndTrimGiveReleasedMemoryBack)
{
    test::ScopedManualClock clock;
    PageAllocator pages("pages", 1);
    const u64 unit = pages.page_unit();
    pages.set_cache_limit(4 * unit);
    std::vector<void *> blocks;
    for (int i = 0; i < 8; ++i) {
        MemoryBlock block = pages.allocate(2 * unit, 16);
        ASSERT_NE(block.pointer, nullptr);
        std::memset(block.pointer, 0x5a, block.size);
        blocks.push_back(block.pointer);
    }
    const u64 calls = pages.system_calls();
    for (void *p : blocks)
        pages.deallocate(p);
    EXPECT_EQ(pages.cached_bytes(), 16 * unit) << "memory the program used just now stays held";
    // A small block taken and released once an interval: the peak of use falls, and the held memory past the cap
    // goes back.
    for (int interval = 0; interval < 8; ++interval) {
        clock.advance_microseconds(u64(PageAllocator::STEADY_PURGE_INTERVAL_MS) * 1000);
        pages.deallocate(pages.allocate(unit, 16).pointer);
    }
    EXPECT_LE(pages.cached_bytes(), 5 * unit) << "past the cap and the unit still in use each interval, it goes back";
    EXPECT_GT(pages.system_calls(), calls);

    pages.set_cache_limit(PageAllocator::DEFAULT_CACHE_LIMIT);
    MemoryBlock kept = pages.allocate(2 * unit, 16);
    std::memset(kept.pointer, 0x5a, kept.size);
    pages.deallocate(kept.pointer);
    EXPECT_GT(pages.cached_bytes(), 0u);
    pages.trim();
    EXPECT_EQ(pages.cached_bytes(), 0u);
    MemoryBlock fresh = pages.allocate(2 * unit, 16);
    ASSERT_NE(fresh.pointer, nullptr);
    const auto *bytes = static_cast<const unsigned char *>(fresh.pointer);
    EXPECT_TRUE(std::all_of(bytes, bytes + fresh.size, [](unsigned char b) { return b == 0; }));
    pages.deallocate(fresh.pointer);
    EXPECT_EQ(pages.total_allocated(), 0u);
}

// Released memory past the cap but within three times the bytes in use is a churn's working room: no release gives it
// back until the interval since the last such purge has passed, and then only what the recent peak of use and the
// cap do not keep; past three times the bytes in use, that excess goes at once.
TEST(PageAllocator, HeldMemoryWithinTheChurnsRoomGoesBackOncePerInterval)
{
    test::ScopedManualClock clock;
    PageAllocator pages("pages", 1);
    const u64 unit = pages.page_unit();
    pages.set_cache_limit(4 * unit);
    std::vector<void *> live, churn;
    for (int i = 0; i < 16; ++i) {
        MemoryBlock block = pages.allocate(2 * unit, 16);
        ASSERT_NE(block.pointer, nullptr);
        std::memset(block.pointer, 0x5a, block.size);
        (i < 8 ? live : churn).push_back(block.pointer);
    }
    const u64 calls = pages.system_calls();
    for (void *p : churn)
        pages.deallocate(p);
    EXPECT_EQ(pages.cached_bytes(), 16 * unit) << "memory within the room stays held";
    EXPECT_EQ(pages.system_calls(), calls);

    // A unit taken and released once an interval, 16 units in use meanwhile. The peak of 32 units stays for two
    // intervals, then falls half the way to the 17 of the interval before: 24.5 units and the cap keep 12.5 held.
    auto next_interval = [&] {
        clock.advance_microseconds(u64(PageAllocator::STEADY_PURGE_INTERVAL_MS) * 1000);
        pages.deallocate(pages.allocate(unit, 16).pointer);
    };
    next_interval();
    next_interval();
    EXPECT_EQ(pages.cached_bytes(), 16 * unit);
    EXPECT_EQ(pages.system_calls(), calls);
    next_interval();
    EXPECT_EQ(pages.cached_bytes(), 12 * unit) << "once the peak fell, the excess goes back";
    EXPECT_GT(pages.system_calls(), calls);

    // A lower cap within the same interval: 24.5 + 1 - 12 units may stay held after two more releases, 16 are, and
    // they wait for the interval.
    const u64 purged_calls = pages.system_calls();
    pages.set_cache_limit(unit);
    for (int i = 0; i < 2; ++i) {
        pages.deallocate(live.back());
        live.pop_back();
    }
    EXPECT_EQ(pages.cached_bytes(), 16 * unit);
    EXPECT_EQ(pages.system_calls(), purged_calls);
    // The peak falls to 20.75: 9.75 units may stay at 12 in use.
    next_interval();
    EXPECT_EQ(pages.cached_bytes(), 9 * unit);
    EXPECT_GT(pages.system_calls(), purged_calls);

    // Down to one live block, the room follows the bytes in use; with no cap, 20.75 - 2 units may stay, and past three
    // times the bytes in use the excess goes at once, with a quarter of 3/4 of the bytes in use more.
    while (live.size() > 1) {
        pages.deallocate(live.back());
        live.pop_back();
    }
    EXPECT_EQ(pages.cached_bytes(), 19 * unit);
    const u64 steady_calls = pages.system_calls();
    pages.set_cache_limit(0);
    pages.deallocate(pages.allocate(unit, 16).pointer);
    EXPECT_EQ(pages.cached_bytes(), 18 * unit);
    EXPECT_GT(pages.system_calls(), steady_calls);
    pages.deallocate(live.back());
    EXPECT_EQ(pages.total_allocated(), 0u);
}

// What stays held as a program's use of memory rises and falls: the memory of the most it used over the last interval
// or two (a world tearing down units it builds again keeps their memory, and such a churn makes no system call); once
// its use stays lower, the room above it halves each interval until the cap is left.
TEST(PageAllocator, HeldMemoryFollowsTheRecentPeakOfUse)
{
    struct Case {
        const char *name;
        std::vector<u32> levels; // per interval, the units taken one by one, then all released
        u64 held;                // units held at the end
        bool calls_after_first;  // whether any system call follows the first interval
    };
    const Case cases[] = {
        {"a churn keeps its memory", {32, 32, 32, 32, 32, 32}, 32, false},
        {"the interval after a drop keeps it", {32, 32, 2}, 32, false},
        {"then the room halves", {32, 32, 2, 2}, 28, true},
        {"and again", {32, 32, 2, 2, 2}, 16, true},
        {"until the cap and the level in use are left", {32, 32, 2, 2, 2, 2, 2, 2, 2, 2}, 5, true},
        {"a rise keeps the higher peak at once", {8, 8, 32, 32}, 32, false},
        {"within the cap nothing goes back", {4, 4, 1, 1, 1, 1}, 4, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedManualClock clock;
        PageAllocator pages("pages", 1);
        const u64 unit = pages.page_unit();
        pages.set_cache_limit(4 * unit);
        u64 calls = 0;
        for (size_t interval = 0; interval < c.levels.size(); ++interval) {
            clock.advance_microseconds(u64(PageAllocator::STEADY_PURGE_INTERVAL_MS) * 1000);
            std::vector<void *> blocks;
            for (u32 i = 0; i < c.levels[interval]; ++i) {
                blocks.push_back(pages.allocate(unit, 16).pointer);
                ASSERT_NE(blocks.back(), nullptr);
                static_cast<char *>(blocks.back())[0] = 1;
            }
            for (void *block : blocks)
                pages.deallocate(block);
            if (interval == 0)
                calls = pages.system_calls();
        }
        EXPECT_EQ(pages.cached_bytes(), c.held * unit);
        EXPECT_EQ(pages.system_calls() > calls, c.calls_after_first);
        EXPECT_EQ(pages.total_allocated(), 0u);
    }
}

// Spans given back at different times join once both read as zeros, and serve a request as large as both together
// from the same place; a block's address stays refused once it was freed and given back.
TEST(PageAllocator, SpansGivenBackApartJoinAgain)
{
    PageAllocator pages("pages", 1);
    const u64 unit = pages.page_unit();
    MemoryBlock a = pages.allocate(2 * unit, 16);
    MemoryBlock b = pages.allocate(2 * unit, 16);
    MemoryBlock keep = pages.allocate(unit, 16);
    ASSERT_NE(a.pointer, nullptr);
    ASSERT_NE(b.pointer, nullptr);
    ASSERT_NE(keep.pointer, nullptr);
    std::memset(a.pointer, 0x11, a.size);
    std::memset(b.pointer, 0x22, b.size);
    pages.deallocate(a.pointer);
    pages.trim();
    pages.deallocate(b.pointer);
    EXPECT_EQ(pages.cached_bytes(), 2 * unit) << "a clean span and a dirty one stay apart";
    pages.trim();
    EXPECT_EQ(pages.cached_bytes(), 0u);
    EXPECT_EQ(pages.deallocate(a.pointer), 0u);
    EXPECT_EQ(pages.allocated_size(b.pointer), 0u);
    const u64 calls = pages.system_calls();
    MemoryBlock both = pages.allocate(4 * unit, 16);
    ASSERT_NE(both.pointer, nullptr);
    EXPECT_EQ(both.pointer, std::min(a.pointer, b.pointer));
    EXPECT_EQ(pages.system_calls(), calls);
    const auto *bytes = static_cast<const unsigned char *>(both.pointer);
    EXPECT_TRUE(std::all_of(bytes, bytes + both.size, [](unsigned char x) { return x == 0; }));
    pages.deallocate(both.pointer);
    pages.deallocate(keep.pointer);
    EXPECT_EQ(pages.total_allocated(), 0u);
}

// A heap's wholly free segment is held apart: other requests take other held or fresh memory first and carve it only
// when nothing else serves them (a block carved from it goes back to it), the heap's next segment gets it back, a
// chunk keeps only the segment given back last, and kept memory counts as held and goes back on trim like any other.
TEST(PageAllocator, KeptSegmentServesTheNextSegmentAndIsCarvedLast)
{
    PageAllocator pages("pages", 1);
    const u64 unit = pages.page_unit();
    const u64 segment_units = (u64(2) << 20) / unit;
    const u64 segment = segment_units * unit;
    const u64 chunk_units = PageAllocator::CHUNK_UNITS - 1;
    auto inside = [](const void *p, const MemoryBlock &span) {
        return p >= span.pointer && p < static_cast<const char *>(span.pointer) + span.size;
    };

    // The chunk full: one block of two units, segments, and the rest (less than a segment) in one tail block.
    MemoryBlock pair = pages.allocate(2 * unit, 16);
    ASSERT_NE(pair.pointer, nullptr);
    std::vector<MemoryBlock> segments;
    u64 used = 2;
    while (used + segment_units <= chunk_units) {
        segments.push_back(pages.allocate_segment(segment));
        ASSERT_NE(segments.back().pointer, nullptr);
        std::memset(segments.back().pointer, 0x5a, 4096);
        used += segment_units;
    }
    ASSERT_GE(segments.size(), 3u);
    MemoryBlock tail{};
    if (used < chunk_units) {
        tail = pages.allocate((chunk_units - used) * unit, 16);
        ASSERT_NE(tail.pointer, nullptr);
    }
    const u64 calls = pages.system_calls();
    const u64 in_use = pages.total_allocated();

    const MemoryBlock older = segments[0];
    const MemoryBlock kept = segments[segments.size() / 2];
    EXPECT_EQ(pages.deallocate_segment(older.pointer), segment);
    EXPECT_EQ(pages.deallocate_segment(kept.pointer), segment);
    EXPECT_EQ(pages.deallocate_segment(kept.pointer), 0u) << "a second free takes nothing";
    EXPECT_EQ(pages.allocated_size(kept.pointer), 0u);
    EXPECT_EQ(pages.total_allocated(), in_use - 2 * segment);
    EXPECT_EQ(pages.cached_bytes(), 2 * segment);
    EXPECT_EQ(pages.deallocate(pair.pointer), 2 * unit);

    // Two units come from the released pair; then the segment given back first, which the chunk no longer keeps.
    MemoryBlock first = pages.allocate(unit, 16);
    MemoryBlock second = pages.allocate(unit, 16);
    MemoryBlock third = pages.allocate(segment, 16);
    ASSERT_NE(first.pointer, nullptr);
    ASSERT_NE(second.pointer, nullptr);
    ASSERT_NE(third.pointer, nullptr);
    EXPECT_TRUE(inside(first.pointer, pair));
    EXPECT_TRUE(inside(second.pointer, pair));
    EXPECT_EQ(third.pointer, older.pointer);
    // Nothing else is left in the chunk: a unit is carved from the kept segment rather than from a new chunk, and
    // joins the rest of it again when freed.
    MemoryBlock carved = pages.allocate(unit, 16);
    ASSERT_NE(carved.pointer, nullptr);
    EXPECT_TRUE(inside(carved.pointer, kept));
    EXPECT_EQ(pages.system_calls(), calls);
    EXPECT_EQ(pages.deallocate(carved.pointer), unit);
    EXPECT_EQ(pages.cached_bytes(), segment);

    // The next segment is the kept one, without a system call.
    MemoryBlock again = pages.allocate_segment(segment);
    EXPECT_EQ(again.pointer, kept.pointer);
    EXPECT_EQ(again.size, segment);
    EXPECT_EQ(pages.system_calls(), calls);
    EXPECT_EQ(pages.cached_bytes(), 0u);

    // Kept memory goes back on trim, and what was given back reads as zeros.
    EXPECT_EQ(pages.deallocate_segment(again.pointer), segment);
    pages.trim();
    EXPECT_EQ(pages.cached_bytes(), 0u);
    EXPECT_GT(pages.system_calls(), calls);
    MemoryBlock fresh = pages.allocate_segment(segment);
    ASSERT_EQ(fresh.pointer, kept.pointer);
    const auto *bytes = static_cast<const unsigned char *>(fresh.pointer);
    EXPECT_TRUE(std::all_of(bytes, bytes + fresh.size, [](unsigned char b) { return b == 0; }));

    EXPECT_EQ(pages.deallocate(fresh.pointer), segment);
    pages.deallocate(first.pointer);
    pages.deallocate(second.pointer);
    pages.deallocate(third.pointer);
    for (const MemoryBlock &block : segments)
        if (block.pointer != kept.pointer && block.pointer != older.pointer)
            pages.deallocate(block.pointer);
    pages.deallocate(tail.pointer);
    EXPECT_EQ(pages.total_allocated(), 0u);
}

// The default cap is judged on figures each chunk reports once it drifts a few MiB; the exact figures are summed
// from the chunks, whichever threads worked in them.
TEST(PageAllocator, DefaultCapHoldsAcrossChunksAndThreadsWithExactFigures)
{
    test::ScopedManualClock clock;
    PageAllocator pages("pages", 1);
    const u64 mib = u64(1) << 20;
    const int thread_count = 4;
    const int blocks_per_thread = 30; // 120 MiB: two chunks, and past the cap once released
    std::vector<std::vector<MemoryBlock>> blocks(thread_count);
    for (int t = 0; t < thread_count; ++t)
        for (int i = 0; i < blocks_per_thread; ++i) {
            MemoryBlock block = pages.allocate(mib, 16);
            ASSERT_NE(block.pointer, nullptr);
            std::memset(block.pointer, t + 1, block.size);
            blocks[t].push_back(block);
        }
    EXPECT_EQ(pages.total_allocated(), u64(thread_count * blocks_per_thread) * mib);
    EXPECT_EQ(pages.cached_bytes(), 0u);
    std::atomic<u64> freed{0};
    {
        std::latch start(thread_count);
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (const MemoryBlock &block : blocks[t]) {
                    EXPECT_EQ(static_cast<const char *>(block.pointer)[block.size - 1], char(t + 1));
                    freed += pages.deallocate(block.pointer);
                }
            });
        for (std::thread &thread : threads)
            thread.join();
    }
    EXPECT_EQ(freed.load(), u64(thread_count * blocks_per_thread) * mib);
    EXPECT_EQ(pages.total_allocated(), 0u);
    // What the threads used just now stays held until the peak of use falls: a block taken and released once an
    // interval lets it fall.
    EXPECT_GT(pages.cached_bytes(), PageAllocator::DEFAULT_CACHE_LIMIT);
    for (int interval = 0; interval < 10; ++interval) {
        clock.advance_microseconds(u64(PageAllocator::STEADY_PURGE_INTERVAL_MS) * 1000);
        pages.deallocate(pages.allocate(mib, 16).pointer);
    }
    // Each of the two chunks may lag by a few MiB. How much stays held depends on how the threads' frees met: a
    // purge gives back whole chunks, so the last one may leave nothing at all.
    const u64 held = pages.cached_bytes();
    EXPECT_LE(held, PageAllocator::DEFAULT_CACHE_LIMIT + 2 * 4 * mib);
    pages.trim();
    EXPECT_EQ(pages.cached_bytes(), 0u);
}

// Threads working at once take their blocks from chunks of their own, so that a thread's frees go back to a lock
// and lists no other thread writes; a block freed by another thread goes back all the same.
TEST(PageAllocator, ThreadsAtWorkTogetherTakeBlocksFromChunksOfTheirOwn)
{
    PageAllocator pages("pages", 1);
    const u64 unit = pages.page_unit();
    const u64 chunk_bytes = u64(PageAllocator::CHUNK_UNITS) * unit;
    const int thread_count = 4;
    std::vector<std::vector<MemoryBlock>> blocks(thread_count);
    {
        std::latch start(thread_count);
        std::latch done(thread_count);
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (u64 units : {2, 5, 3, 40}) {
                    MemoryBlock block = pages.allocate(units * unit, 16);
                    EXPECT_NE(block.pointer, nullptr);
                    if (!block.pointer)
                        continue;
                    static_cast<char *>(block.pointer)[block.size - 1] = char(t);
                    blocks[t].push_back(block);
                }
                // Every thread holds its blocks until all have taken theirs.
                done.arrive_and_wait();
            });
        for (std::thread &thread : threads)
            thread.join();
    }
    std::vector<u64> chunks;
    for (int t = 0; t < thread_count; ++t) {
        ASSERT_FALSE(blocks[t].empty());
        const u64 chunk = reinterpret_cast<u64>(blocks[t][0].pointer) / chunk_bytes;
        for (const MemoryBlock &block : blocks[t])
            EXPECT_EQ(reinterpret_cast<u64>(block.pointer) / chunk_bytes, chunk) << "thread " << t;
        chunks.push_back(chunk);
    }
    std::sort(chunks.begin(), chunks.end());
    EXPECT_EQ(std::unique(chunks.begin(), chunks.end()), chunks.end()) << "two threads shared a chunk";
    // This thread frees them all, into chunks that are not its own.
    for (int t = 0; t < thread_count; ++t)
        for (const MemoryBlock &block : blocks[t]) {
            EXPECT_EQ(static_cast<const char *>(block.pointer)[block.size - 1], char(t));
            EXPECT_EQ(pages.deallocate(block.pointer), block.size);
        }
    EXPECT_EQ(pages.total_allocated(), 0u);
}

TEST(SystemAllocator, CountsUsableSizesAndHonoursAlignment)
{
    SystemAllocator system("system");
    struct Case {
        u64 size;
        u32 alignment;
    };
    const Case cases[] = {
        {1, 4},       // tiny blocks still report a usable size of at least what was asked
        {100, 16},    // the runtime heap's own alignment
        {1000, 64},   // stronger than the runtime heap gives by itself
        {5000, 4096}, // page-aligned
    };
    std::vector<MemoryBlock> blocks;
    u64 expected_total = 0;
    for (const Case &c : cases) {
        MemoryBlock block = system.allocate(c.size, c.alignment);
        ASSERT_NE(block.pointer, nullptr);
        EXPECT_GE(block.size, c.size);
        EXPECT_EQ(reinterpret_cast<u64>(block.pointer) % c.alignment, 0u) << c.size;
        EXPECT_EQ(system.allocated_size(block.pointer), block.size);
        expected_total += block.size;
        blocks.push_back(block);
    }
    EXPECT_EQ(system.total_allocated(), expected_total);
    for (const MemoryBlock &block : blocks)
        EXPECT_EQ(system.deallocate(block.pointer), block.size);
    EXPECT_EQ(system.total_allocated(), 0u);
    EXPECT_EQ(system.deallocate(nullptr), 0u);
    EXPECT_EQ(system.allocated_size(nullptr), 0u);
}

} // namespace
} // namespace ironfern
