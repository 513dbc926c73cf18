#include "foundation/log.h"
#include "foundation/tagged_heap.h"
#include "foundation/thread_context.h"
#include "support/test_allocator.h"

#include <algorithm>
#include <barrier>
#include <cstring>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ironfern {
namespace tagged_heap_test {

constexpr u32 UNIT = 0x20000;
// Large enough for every thread a test program starts; the limit itself is tested with a heap sized to fit.
constexpr u32 MANY_THREADS = 4096;

i32 ensure_thread_index()
{
    if (thread_index() < 0)
        assign_thread_index();
    return thread_index();
}

class TaggedHeapTest : public ::testing::Test {
protected:
    test::TestAllocator backing{"render"};
    TaggedHeap heap{backing, MANY_THREADS, UNIT};
};

TEST_F(TaggedHeapTest, RequestsTakeTheSmallestPowerOfTwoOfUnits)
{
    struct Case {
        u64 size;
        u64 block_size;
    };
    const Case cases[] = {
        {1, 0x20000},       // one unit, order 0
        {0x20000, 0x20000}, // exactly one unit
        {0x20001, 0x40000}, // just over: order 1
        {0x30000, 0x40000}, // 1.5 units: order 1
        {0x50000, 0x80000}, // 2.5 units: order 2
    };
    u64 chunks = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        // No free blocks: each request takes a chunk of exactly the block's size.
        TaggedHeapBlock block = heap.allocate_block(7, c.size);
        ASSERT_NE(block.chunk, nullptr);
        EXPECT_EQ(block.offset, 0u);
        EXPECT_EQ(block.block_size, c.block_size);
        EXPECT_EQ(heap.chunk_count(), ++chunks);
        EXPECT_EQ(backing.allocated_size(block.chunk), c.block_size);
    }
    EXPECT_EQ(heap.bytes_in_use(), 0x20000u * 2 + 0x40000 * 2 + 0x80000);
    EXPECT_EQ(heap.proxy().bytes_in_use(), heap.bytes_in_use());
}

TEST_F(TaggedHeapTest, FreedBlockIsSplitAndTheUpperQuarterHandedOut)
{
    u64 a = heap.new_tag();
    TaggedHeapBlock big = heap.allocate_block(a, 0x80000);
    ASSERT_EQ(big.block_size, 0x80000u);
    heap.free_tag(a);
    EXPECT_EQ(heap.bytes_in_use(), 0u);
    EXPECT_EQ(heap.free_block_count(2), 1u);

    u64 b = heap.new_tag();
    TaggedHeapBlock first = heap.allocate_block(b, 1);
    EXPECT_EQ(first.chunk, big.chunk);
    EXPECT_EQ(first.offset, 0x60000u);
    EXPECT_EQ(first.block_size, 0x20000u);
    EXPECT_EQ(heap.block_count(), 3u);
    EXPECT_EQ(heap.free_block_count(2), 0u);
    EXPECT_EQ(heap.free_block_count(1), 1u);
    EXPECT_EQ(heap.free_block_count(0), 1u);

    // The lower halves serve the next requests of their orders; no new chunk is taken.
    EXPECT_EQ(heap.allocate_block(b, 100).offset, 0x40000u);
    EXPECT_EQ(heap.allocate_block(b, 0x40000).offset, 0u);
    EXPECT_EQ(heap.chunk_count(), 1u);
    EXPECT_EQ(heap.bytes_in_use(), 0x80000u);

    // Split blocks stay split: a whole order-2 request now needs a new chunk.
    heap.free_tag(b);
    TaggedHeapBlock again = heap.allocate_block(b, 0x80000);
    EXPECT_NE(again.chunk, big.chunk);
    EXPECT_EQ(heap.chunk_count(), 2u);
}

TEST_F(TaggedHeapTest, FreeTagReturnsOnlyItsBlocksAndInIndexOrder)
{
    // One order-2 chunk split into four units: records 0 (offset 0), 1 (0x40000), 2 (0x60000), 3 (0x20000). Tag a
    // takes records 2, 3 and 0 in that order, tag b takes record 1 between them. Freeing a puts 0, 2, 3 on the list
    // (3 on top) and leaves b's block in use.
    u64 x = heap.new_tag();
    heap.allocate_block(x, 0x80000);
    heap.free_tag(x);
    u64 a = heap.new_tag(), b = heap.new_tag();
    EXPECT_EQ(heap.allocate_block(a, UNIT).offset, 0x60000u);
    EXPECT_EQ(heap.allocate_block(b, UNIT).offset, 0x40000u);
    EXPECT_EQ(heap.allocate_block(a, UNIT).offset, 0x20000u);
    EXPECT_EQ(heap.allocate_block(a, UNIT).offset, 0u);
    heap.free_tag(a);
    EXPECT_EQ(heap.bytes_in_use(), u64(UNIT));
    EXPECT_EQ(heap.free_block_count(0), 3u);
    heap.free_tag(a); // nothing left under a
    EXPECT_EQ(heap.free_block_count(0), 3u);
    u64 c = heap.new_tag();
    for (u64 offset : {0x20000u, 0x60000u, 0u})
        EXPECT_EQ(heap.allocate_block(c, UNIT).offset, offset);
    EXPECT_EQ(heap.chunk_count(), 1u);
    heap.free_tag(b);
    EXPECT_EQ(heap.allocate_block(c, UNIT).offset, 0x40000u);
    EXPECT_EQ(heap.bytes_in_use(), 4u * UNIT);
}

TEST_F(TaggedHeapTest, FreeBlockTheThreadHadLastIsPreferred)
{
    // Threads 0, 1 and 2 each take a block; the tag is freed (free_tag pushes them in index order, so thread 2's
    // block is on top). A thread gets its own block back, one without a block of its own (or without an index) the
    // top one, and a block handed out is gone from the free list.
    struct Case {
        const char *name;
        std::vector<i32> takers;   // thread index of each allocate_block after the free
        std::vector<i32> expected; // the thread whose block each one gets
    };
    const Case cases[] = {
        {"each its own", {0, 1, 2}, {0, 1, 2}},
        {"own, then the top", {1, 7, 7}, {1, 2, 0}},
        {"no index takes the top", {-1, 0, -1}, {2, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TaggedHeap heap{backing, MANY_THREADS, UNIT};
        u64 tag = heap.new_tag();
        std::vector<char *> blocks;
        for (i32 t = 0; t < 3; ++t) {
            TaggedHeapBlock b = heap.allocate_block(tag, UNIT, t);
            blocks.push_back(b.chunk + b.offset);
        }
        heap.free_tag(tag);
        for (u32 i = 0; i < c.takers.size(); ++i) {
            TaggedHeapBlock b = heap.allocate_block(tag, UNIT, c.takers[i]);
            EXPECT_EQ(b.chunk + b.offset, blocks[u32(c.expected[i])]) << "request " << i;
        }
        EXPECT_EQ(heap.free_block_count(0), 0u);
        EXPECT_EQ(heap.chunk_count(), 3u);
    }
}

TEST_F(TaggedHeapTest, TagsAndAllocatorObjectsAreReused)
{
    EXPECT_EQ(heap.new_tag(), 0u);
    EXPECT_EQ(heap.new_tag(), 1u);
    EXPECT_EQ(heap.new_tag(), 2u);
    heap.release_tag(1);
    EXPECT_EQ(heap.new_tag(), 1u);
    EXPECT_EQ(heap.new_tag(), 3u);

    // A frame: allocate under a tag, then end it in the usual order.
    TaggedHeapAllocator *frame = heap.acquire_allocator(1);
    ASSERT_NE(frame, nullptr);
    EXPECT_STREQ(frame->name(), "TaggedHeapAllocator");
    EXPECT_EQ(frame->tag(), 1u);
    MemoryBlock m = frame->allocate(1000, 16);
    ASSERT_NE(m.pointer, nullptr);
    EXPECT_EQ(m.size, 1000u);
    EXPECT_EQ(frame->total_allocated(), 0x20000u);
    EXPECT_EQ(frame->deallocate(m.pointer), 0u);
    EXPECT_EQ(heap.bytes_in_use(), 0x20000u);
    Array<Allocator *> backing_list(backing);
    frame->collect_backing(backing_list);
    ASSERT_EQ(backing_list.size(), 1u);
    EXPECT_EQ(backing_list[0], &heap.proxy());

    heap.free_tag(1);
    heap.release_tag(1);
    heap.release_allocator(frame);
    EXPECT_EQ(frame->tag(), TaggedHeap::FREE);
    EXPECT_EQ(frame->total_allocated(), 0u);
    EXPECT_EQ(heap.bytes_in_use(), 0u);

    // The next frame gets the same object, starting with no block, and the freed block.
    u64 tag = heap.new_tag();
    EXPECT_EQ(tag, 1u);
    TaggedHeapAllocator *next = heap.acquire_allocator(tag);
    EXPECT_EQ(next, frame);
    MemoryBlock n = next->allocate(16, 16);
    EXPECT_EQ(n.pointer, m.pointer);
    EXPECT_EQ(next->total_allocated(), 0x20000u);
    EXPECT_EQ(heap.chunk_count(), 1u);
}

TEST_F(TaggedHeapTest, BumpAllocationAlignsAddressesAndMovesOnWhenFull)
{
    ensure_thread_index();
    TaggedHeapAllocator *frame = heap.acquire_allocator(heap.new_tag());
    char *a = static_cast<char *>(frame->allocate(3, 4).pointer);
    char *b = static_cast<char *>(frame->allocate(8, 8).pointer);
    EXPECT_EQ(b, a + 8) << "3 bytes, then padding to the next multiple of 8";
    // Alignments above the chunks' own 16 bytes are honoured on the address, and the block is sized for it.
    struct Case {
        u64 size;
        u32 alignment;
    };
    const Case cases[] = {
        {100, 64},       // inside the current block
        {0x20000, 64},   // a whole unit at 64: needs more than one unit once padded
        {0x1ff00, 4096}, // nearly a unit at 4096
        {5000, 0x10000}, // alignment larger than the request
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        MemoryBlock block = frame->allocate(c.size, c.alignment);
        ASSERT_NE(block.pointer, nullptr);
        EXPECT_EQ(reinterpret_cast<u64>(block.pointer) % c.alignment, 0u);
        // Writing every byte must stay inside the chunk: the backing's guard bytes and ASan catch overruns.
        std::memset(block.pointer, 0x5a, block.size);
    }
    // A request that does not fit the rest of the block takes a new one; the old tail is abandoned.
    u64 before = frame->total_allocated();
    frame->allocate(0x1f000, 16);
    frame->allocate(0x1f000, 16);
    EXPECT_EQ(frame->total_allocated(), before + 2 * 0x20000);
}

TEST_F(TaggedHeapTest, InlineBumpAnswersAsAllocateOrLeavesItToAllocate)
{
    ensure_thread_index();
    TaggedHeapAllocator *frame = heap.acquire_allocator(heap.new_tag());
    EXPECT_EQ(frame->try_allocate_in_block(8, 7), nullptr) << "no block yet";
    char *a = static_cast<char *>(frame->allocate(3, 4).pointer);
    ASSERT_NE(a, nullptr);
    // Inside the block: the addresses allocate gives, aligned, one after another.
    char *b = frame->try_allocate_in_block(8, 7);
    EXPECT_EQ(b, a + 8);
    char *c = frame->try_allocate_in_block(1, 0);
    EXPECT_EQ(c, b + 8);
    char *d = frame->try_allocate_in_block(32, 63);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(reinterpret_cast<u64>(d) % 64, 0u);
    EXPECT_EQ(static_cast<char *>(frame->allocate(1, 1).pointer), d + 32);
    // What the block cannot hold is left to allocate, and the cursor stays where it was.
    u64 total = frame->total_allocated();
    EXPECT_EQ(frame->try_allocate_in_block(UNIT, 0), nullptr);
    EXPECT_EQ(frame->try_allocate_in_block(~u64(0) - 8, 0), nullptr);
    EXPECT_EQ(frame->try_allocate_in_block(1, 0), d + 33);
    EXPECT_EQ(frame->total_allocated(), total);
    // A released allocator answers nothing inline, even with its threads' blocks still set.
    u64 tag = frame->tag();
    heap.free_tag(tag);
    heap.release_tag(tag);
    heap.release_allocator(frame);
    EXPECT_EQ(frame->try_allocate_in_block(8, 7), nullptr);
}

TEST_F(TaggedHeapTest, TwoThreadsAllocateFromTwoBlocks)
{
    TaggedHeapAllocator *frame = heap.acquire_allocator(heap.new_tag());
    std::latch ready(2);
    char *first[2] = {};
    char *second[2] = {};
    auto worker = [&](int i) {
        ready.arrive_and_wait();
        first[i] = static_cast<char *>(frame->allocate(64, 16).pointer);
        second[i] = static_cast<char *>(frame->allocate(64, 16).pointer);
    };
    std::thread t0(worker, 0);
    std::thread t1(worker, 1);
    t0.join();
    t1.join();
    ASSERT_TRUE(first[0] && first[1]);
    // Each thread bumps through its own block.
    EXPECT_EQ(second[0], first[0] + 64);
    EXPECT_EQ(second[1], first[1] + 64);
    EXPECT_EQ(heap.block_count(), 2u);
    EXPECT_EQ(frame->total_allocated(), 2u * UNIT);
    u64 distance = first[0] > first[1] ? u64(first[0] - first[1]) : u64(first[1] - first[0]);
    EXPECT_GE(distance, u64(UNIT));
}

TEST_F(TaggedHeapTest, ReusedAllocatorStartsWithNoBlockOnAnyThread)
{
    // Three threads take blocks through one allocator object; after the tag ends, the object comes back for the next
    // tag, and none of them may still bump through its old block.
    constexpr int THREADS = 3;
    TaggedHeapAllocator *frame = heap.acquire_allocator(heap.new_tag());
    std::barrier step(THREADS + 1);
    char *inline_after_reuse[THREADS] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&, i] {
            ensure_thread_index();
            EXPECT_NE(frame->allocate(64, 16).pointer, nullptr);
            step.arrive_and_wait(); // the tag ends and the object is taken again
            step.arrive_and_wait();
            inline_after_reuse[i] = frame->try_allocate_in_block(8, 7);
        });
    step.arrive_and_wait();
    u64 tag = frame->tag();
    heap.free_tag(tag);
    heap.release_tag(tag);
    heap.release_allocator(frame);
    ASSERT_EQ(heap.acquire_allocator(heap.new_tag()), frame);
    step.arrive_and_wait();
    for (std::thread &t : threads)
        t.join();
    for (char *p : inline_after_reuse)
        EXPECT_EQ(p, nullptr);
}

TEST_F(TaggedHeapTest, ManyThreadsNeverShareBytes)
{
    TaggedHeapAllocator *frame = heap.acquire_allocator(heap.new_tag());
    constexpr int THREADS = 8;
    constexpr int BLOCKS = 2000;
    std::latch ready(THREADS);
    std::vector<std::vector<MemoryBlock>> got(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            ready.arrive_and_wait();
            for (int k = 0; k < BLOCKS; ++k) {
                MemoryBlock b = frame->allocate(16 + (k * 37 + i) % 700, 16);
                std::memset(b.pointer, i, b.size);
                got[i].push_back(b);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    std::vector<std::pair<char *, u64>> all;
    for (int i = 0; i < THREADS; ++i) {
        for (const MemoryBlock &b : got[i]) {
            // Each thread's bytes are still its own: nobody wrote over them.
            ASSERT_EQ(static_cast<unsigned char *>(b.pointer)[0], i);
            ASSERT_EQ(static_cast<unsigned char *>(b.pointer)[b.size - 1], i);
            all.push_back({static_cast<char *>(b.pointer), b.size});
        }
    }
    std::sort(all.begin(), all.end());
    for (size_t k = 1; k < all.size(); ++k)
        ASSERT_LE(all[k - 1].first + all[k - 1].second, all[k].first);
    EXPECT_EQ(frame->total_allocated(), heap.bytes_in_use());
}

TEST_F(TaggedHeapTest, FramesEndWhileTheNextOnesAllocate)
{
    // As a device runs them: the threads fill frame k while another thread checks frame k - 1, ends it and opens
    // frame k + 1, so blocks are fetched, freed and tags and allocator objects swapped at once. No frame's bytes may
    // be written by another frame, and the freed blocks serve the later frames.
    constexpr int THREADS = 4;
    constexpr int FRAMES = 40;
    constexpr int PIECES = 3;
    constexpr u64 PIECE = 50000; // three pieces take two blocks
    TaggedHeapAllocator *slots[3] = {};
    std::vector<MemoryBlock> written[3][THREADS];
    std::barrier step(THREADS + 1);
    auto fill = [](int frame, int thread) { return char(frame * THREADS + thread + 1); };
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < FRAMES; ++k) {
                step.arrive_and_wait();
                std::vector<MemoryBlock> &mine = written[k % 3][i];
                mine.clear();
                for (int p = 0; p < PIECES; ++p) {
                    MemoryBlock b = slots[k % 3]->allocate(PIECE, 16);
                    ASSERT_NE(b.pointer, nullptr);
                    std::memset(b.pointer, fill(k, i), b.size);
                    mine.push_back(b);
                }
            }
        });
    slots[0] = heap.acquire_allocator(heap.new_tag());
    for (int k = 0; k < FRAMES; ++k) {
        step.arrive_and_wait();
        if (k > 0) {
            for (int i = 0; i < THREADS; ++i)
                for (const MemoryBlock &b : written[(k - 1) % 3][i]) {
                    const char *bytes = static_cast<const char *>(b.pointer);
                    ASSERT_EQ(bytes[0], fill(k - 1, i)) << "frame " << k - 1;
                    ASSERT_EQ(bytes[b.size - 1], fill(k - 1, i)) << "frame " << k - 1;
                }
            TaggedHeapAllocator *ended = slots[(k - 1) % 3];
            u64 tag = ended->tag();
            heap.free_tag(tag);
            heap.release_tag(tag);
            heap.release_allocator(ended);
        }
        slots[(k + 1) % 3] = heap.acquire_allocator(heap.new_tag());
    }
    for (std::thread &t : threads)
        t.join();
    // Frames FRAMES - 1 (filled) and FRAMES (opened) are live. No more blocks were made than two frames hold: a
    // chunk is taken only when every block is in use.
    EXPECT_EQ(heap.bytes_in_use(), slots[(FRAMES - 1) % 3]->total_allocated() + slots[FRAMES % 3]->total_allocated());
    EXPECT_EQ(slots[(FRAMES - 1) % 3]->total_allocated(), u64(THREADS) * 2 * UNIT);
    EXPECT_LE(heap.block_count(), u32(2 * THREADS * 2));
}

TEST_F(TaggedHeapTest, FramesOfAThreadReuseItsBlocksAndTheCountsFollow)
{
    // One thread fills frame after frame with the same number of unit blocks through an allocator. From the second
    // frame on it gets back exactly the blocks it had, however many, with no new chunk, and the heap's counts see
    // the blocks handed out and freed, whichever order the frame ends in.
    struct Case {
        const char *name;
        u32 blocks;                          // per frame
        bool allocator_released_before_free; // as a device ends a frame whose packets the GPU still reads
    };
    const Case cases[] = {
        {"one block", 1, false},
        {"a few", 5, true},
        {"more than a thread keeps", 150, false},
        {"more than a thread keeps, released first", 150, true},
    };
    ensure_thread_index();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TaggedHeap heap{backing, MANY_THREADS, UNIT};
        std::vector<char *> first;
        for (int frame = 0; frame < 3; ++frame) {
            SCOPED_TRACE(frame);
            u64 tag = heap.new_tag();
            TaggedHeapAllocator *packets = heap.acquire_allocator(tag);
            std::vector<char *> got;
            for (u32 b = 0; b < c.blocks; ++b) {
                char *p = static_cast<char *>(packets->allocate(UNIT, 16).pointer);
                ASSERT_NE(p, nullptr);
                got.push_back(p);
            }
            EXPECT_EQ(heap.bytes_in_use(), u64(c.blocks) * UNIT);
            EXPECT_EQ(packets->total_allocated(), u64(c.blocks) * UNIT);
            EXPECT_EQ(heap.free_block_count(0), 0u);
            std::sort(got.begin(), got.end());
            if (frame == 0)
                first = got;
            EXPECT_EQ(got, first);
            EXPECT_EQ(heap.chunk_count(), c.blocks);
            if (c.allocator_released_before_free) {
                heap.release_allocator(packets);
                EXPECT_EQ(heap.bytes_in_use(), u64(c.blocks) * UNIT);
            }
            heap.free_tag(tag);
            heap.release_tag(tag);
            if (!c.allocator_released_before_free)
                heap.release_allocator(packets);
            EXPECT_EQ(heap.bytes_in_use(), 0u);
            EXPECT_EQ(heap.free_block_count(0), c.blocks);
        }
    }
}

TEST_F(TaggedHeapTest, BlocksFreedOnAnotherThreadComeBackToTheirThreadNewestFirst)
{
    // One thread fetches its blocks without the heap's lock while its frames end on another thread, with up to two
    // frames open: each freed block comes back to that thread, those of the last frame ended on top of those it
    // still had (in block order within a frame), no chunk is taken while it has one, and the counts see every block
    // taken or freed at once, though the thread's fetches and the frames' ends meet only in the heap.
    std::barrier step(2);
    std::function<void()> job;
    bool stop = false;
    std::thread worker([&] {
        for (;;) {
            step.arrive_and_wait();
            if (stop)
                return;
            job();
            step.arrive_and_wait();
        }
    });
    auto on_worker = [&](std::function<void()> f) {
        job = std::move(f);
        step.arrive_and_wait();
        step.arrive_and_wait();
    };
    struct Step {
        char frame; // 'A'..'D': a unit block for that frame, on the worker; lower case: the frame ends here
        int block;  // for a block: which of the blocks seen so far it must be (-1: one never seen)
        u32 in_use; // units, after the step
        u32 free;   // free unit blocks, after the step
    };
    const Step steps[] = {
        {'A', -1, 1, 0}, {'A', -1, 2, 0}, {'A', -1, 3, 0}, // blocks 0, 1, 2 from new chunks
        {'a', 0, 0, 3},  {'B', 2, 1, 2},  {'C', 1, 2, 1},  // two frames open, both fed from the thread's own blocks
        {'b', 0, 1, 2},                                    // block 2 back on top of block 0
        {'C', 2, 2, 1},  {'C', 0, 3, 0},  {'C', -1, 4, 0}, {'c', 0, 0, 4}, // all four in block order: the highest on
                                                                           // top
        {'D', 3, 1, 3},  {'D', 2, 2, 2},  {'D', 1, 3, 1},  {'D', 0, 4, 0}, {'d', 0, 0, 4},
    };
    std::map<char, TaggedHeapAllocator *> frames;
    std::vector<char *> seen;
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << "step " << (&s - steps));
        if (s.frame >= 'A' && s.frame <= 'Z') {
            TaggedHeapAllocator *&frame = frames[s.frame];
            if (!frame)
                frame = heap.acquire_allocator(heap.new_tag());
            char *got = nullptr;
            on_worker([&] { got = static_cast<char *>(frame->allocate(UNIT, 16).pointer); });
            ASSERT_NE(got, nullptr);
            auto at = std::find(seen.begin(), seen.end(), got);
            if (s.block < 0) {
                EXPECT_EQ(at, seen.end());
                seen.push_back(got);
            } else {
                ASSERT_LT(s.block, int(seen.size()));
                EXPECT_EQ(got, seen[size_t(s.block)]);
            }
        } else {
            TaggedHeapAllocator *&frame = frames[char(s.frame - 'a' + 'A')];
            u64 tag = frame->tag();
            heap.free_tag(tag);
            heap.release_tag(tag);
            heap.release_allocator(frame);
            frame = nullptr;
        }
        EXPECT_EQ(heap.bytes_in_use(), u64(s.in_use) * UNIT);
        EXPECT_EQ(heap.free_block_count(0), s.free);
        EXPECT_EQ(heap.chunk_count(), u32(seen.size()));
    }
    stop = true;
    step.arrive_and_wait();
    worker.join();
}

TEST_F(TaggedHeapTest, BlocksAThreadKeepsServeOtherThreadsBeforeANewChunk)
{
    // A thread's freed blocks wait for it, but a thread without free blocks of its own takes them (through an
    // allocator or allocate_block) rather than a new chunk.
    u64 tag = heap.new_tag();
    TaggedHeapAllocator *packets = heap.acquire_allocator(tag);
    std::thread keeper([&] {
        for (int b = 0; b < 3; ++b)
            ASSERT_NE(packets->allocate(UNIT, 16).pointer, nullptr);
    });
    keeper.join();
    heap.free_tag(tag);
    heap.release_tag(tag);
    heap.release_allocator(packets);
    EXPECT_EQ(heap.free_block_count(0), 3u);

    u64 next = heap.new_tag();
    packets = heap.acquire_allocator(next);
    std::thread other([&] {
        for (int b = 0; b < 2; ++b)
            ASSERT_NE(packets->allocate(UNIT, 16).pointer, nullptr);
    });
    other.join();
    EXPECT_NE(heap.allocate_block(next, UNIT).chunk, nullptr);
    EXPECT_EQ(heap.chunk_count(), 3u);
    EXPECT_EQ(heap.free_block_count(0), 0u);
    EXPECT_EQ(heap.bytes_in_use(), 3u * UNIT);
    heap.free_tag(next);
    EXPECT_EQ(heap.free_block_count(0), 3u);
    EXPECT_EQ(heap.bytes_in_use(), 0u);
}

TEST_F(TaggedHeapTest, ThreadWithoutAnIndexTakesOneOnFirstUse)
{
    TaggedHeapAllocator *frame = heap.acquire_allocator(heap.new_tag());
    i32 before = 0;
    i32 after = -1;
    MemoryBlock block;
    std::thread file_queue([&] {
        before = thread_index();
        block = frame->allocate(32, 16);
        after = thread_index();
    });
    file_queue.join();
    EXPECT_EQ(before, -1);
    EXPECT_GE(after, 0);
    EXPECT_NE(block.pointer, nullptr);
}

TEST(TaggedHeap, ThreadPastTheCapacityFailsCleanly)
{
    test::TestAllocator backing("render");
    std::optional<TaggedHeap> heap;
    TaggedHeapAllocator *frame = nullptr;
    MemoryBlock refused[2] = {{&refused, 1}, {&refused, 1}};

    // A thread whose index is exactly the capacity (the first index past the per-thread table), and one started
    // after it, with a larger index still.
    i32 late_index = -1;
    std::latch indexed(1);
    std::latch heap_ready(1);
    std::thread late([&] {
        late_index = ensure_thread_index();
        indexed.count_down();
        heap_ready.wait();
        refused[0] = frame->allocate(32, 16);
    });
    indexed.wait();
    heap.emplace(backing, u32(late_index), UNIT);
    frame = heap->acquire_allocator(heap->new_tag());

    int errors = 0;
    set_log_sink(
        [](LogLevel, const char *category, const char *, void *user) {
            if (std::strcmp(category, "TaggedHeap") == 0)
                ++*static_cast<int *>(user);
        },
        &errors);
    heap_ready.count_down();
    late.join();
    std::thread later([&] { refused[1] = frame->allocate(32, 16); });
    later.join();
    set_log_sink(nullptr, nullptr);

    for (const MemoryBlock &m : refused) {
        EXPECT_EQ(m.pointer, nullptr);
        EXPECT_EQ(m.size, 0u);
    }
    EXPECT_EQ(errors, 1) << "reported once per heap";
    EXPECT_EQ(heap->bytes_in_use(), 0u);
    EXPECT_EQ(heap->block_count(), 0u);
    heap.reset();
}

TEST(TaggedHeap, RefusedChunkFailsTheRequestAndNothingElse)
{
    test::TestAllocator backing("render");
    TaggedHeap heap(backing, MANY_THREADS, UNIT);
    TaggedHeapAllocator *frame = heap.acquire_allocator(heap.new_tag());
    backing.fail_nth(1);
    MemoryBlock refused = frame->allocate(100, 16);
    EXPECT_EQ(refused.pointer, nullptr);
    EXPECT_EQ(refused.size, 0u);
    EXPECT_EQ(frame->total_allocated(), 0u);
    EXPECT_EQ(heap.chunk_count(), 0u);
    EXPECT_EQ(heap.block_count(), 0u);
    EXPECT_NE(frame->allocate(100, 16).pointer, nullptr);
    // The heap's destructor returns chunks, allocator objects and tables: the backing's leak check runs at its end.
}

} // namespace tagged_heap_test
} // namespace ironfern
