#include "foundation/generic_allocator.h"

#include "foundation/array.h"
#include "foundation/assert.h"
#include "foundation/heap_allocator.h"
#include "foundation/page_allocator.h"
#include "foundation/slot_allocator.h"
#include "os/thread.h"
#include "support/malloc_calls.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace ironfern {
namespace {

// The three sources as memory start-up builds them, and the default allocator over them.
struct GenericAllocatorSources : ::testing::Test {
    PageAllocator pages{"generic_test_pages", 1};
    SlotAllocator slots{"generic_test_slots", pages, 1};
    HeapAllocator heap{"generic_test_heap", {.backing = &pages, .first_region_size = 0x200000}};
    GenericAllocator generic{"generic_test", pages, heap, slots, 1};

    void SetUp() override
    {
        if (pages.page_unit() != 65536)
            GTEST_SKIP() << "the routing figures assume a 64 KiB page unit, this machine has " << pages.page_unit();
    }

    void expect_everything_returned()
    {
        EXPECT_EQ(generic.total_allocated(), 0u);
        for (ProxyAllocator *proxy : {&generic.slot_proxy(), &generic.heap_proxy(), &generic.page_proxy()}) {
            EXPECT_EQ(proxy->bytes_in_use(), 0u) << proxy->name();
            EXPECT_EQ(proxy->live_blocks(), 0u) << proxy->name();
        }
    }
};

enum class GenericTestSource { Slot, Heap, Page };

TEST_F(GenericAllocatorSources, RoutesEachSizeToItsSourceAndGetsItBack)
{
    struct Case {
        u64 size;
        u32 alignment;
        GenericTestSource source;
    };
    const Case cases[] = {
        {1, 4, GenericTestSource::Slot},                     // smallest request
        {1023, 4, GenericTestSource::Slot},                  // largest slot request
        {1000, 1024, GenericTestSource::Slot},               // an alignment a slot class still meets
        {1024, 4, GenericTestSource::Heap},                  // 64512 bytes of page waste is not under 102
        {65536, 4, GenericTestSource::Page},                 // exactly one page unit, no waste
        {60000, 16, GenericTestSource::Page},                // 5536 bytes of waste, under 6000
        {100000, 4, GenericTestSource::Heap},                // 31072 bytes of waste, not under 10000
        {131072 + 1, 4, GenericTestSource::Heap},            // one byte over two units wastes nearly a unit
        {3 * 1024 * 1024 - 100, 8, GenericTestSource::Page}, // large and nearly whole units
    };
    std::vector<MemoryBlock> blocks;
    for (const Case &c : cases) {
        ProxyAllocator &expected = c.source == GenericTestSource::Slot   ? generic.slot_proxy()
                                   : c.source == GenericTestSource::Heap ? generic.heap_proxy()
                                                                         : generic.page_proxy();
        EXPECT_EQ(&generic.source_for(c.size), &expected) << c.size;
        u64 before = expected.bytes_in_use();
        u64 total_before = generic.total_allocated();
        MemoryBlock block = generic.allocate(c.size, c.alignment);
        ASSERT_NE(block.pointer, nullptr) << c.size;
        EXPECT_GE(block.size, c.size);
        EXPECT_EQ(reinterpret_cast<u64>(block.pointer) % c.alignment, 0u) << c.size;
        EXPECT_EQ(expected.bytes_in_use(), before + block.size) << c.size << " went to another source";
        EXPECT_EQ(generic.total_allocated(), total_before + block.size);
        EXPECT_EQ(generic.allocated_size(block.pointer), block.size) << c.size;
        EXPECT_EQ(heap.owns(block.pointer), c.source == GenericTestSource::Heap) << c.size;
        std::memset(block.pointer, 0x5a, block.size);
        blocks.push_back(block);
    }
    // Each block goes back to the source it came from, found from its address alone.
    for (u64 i = 0; i < blocks.size(); ++i) {
        const Case &c = cases[i];
        ProxyAllocator &expected = c.source == GenericTestSource::Slot   ? generic.slot_proxy()
                                   : c.source == GenericTestSource::Heap ? generic.heap_proxy()
                                                                         : generic.page_proxy();
        u64 before = expected.bytes_in_use();
        EXPECT_EQ(generic.deallocate(blocks[i].pointer), blocks[i].size) << c.size;
        EXPECT_EQ(expected.bytes_in_use(), before - blocks[i].size) << c.size;
    }
    expect_everything_returned();
    EXPECT_EQ(generic.deallocate(nullptr), 0u);
    EXPECT_EQ(generic.allocated_size(nullptr), 0u);
}

TEST_F(GenericAllocatorSources, FreedPageBlockIsForgottenByTheOwnerLookup)
{
    MemoryBlock page = generic.allocate(65536, 4);
    ASSERT_NE(page.pointer, nullptr);
    generic.deallocate(page.pointer);
    EXPECT_EQ(generic.page_proxy().live_blocks(), 0u);
    // Slot regions come from the same page source and may be mapped where the page block was.
    std::vector<void *> small;
    for (int i = 0; i < 64; ++i)
        small.push_back(generic.allocate(512, 8).pointer);
    for (void *p : small)
        EXPECT_EQ(generic.deallocate(p), 512u);
    EXPECT_EQ(generic.page_proxy().live_blocks(), 0u) << "a slot block was taken for the freed page block";
    expect_everything_returned();
}

TEST_F(GenericAllocatorSources, UnservableRequestsAnswerNoBlockAndCountNothing)
{
    struct Case {
        u64 size;
        u32 alignment;
    };
    const Case cases[] = {
        {0, 4},       // nothing asked
        {100, 2048},  // under 1024 bytes with an alignment no slot class meets; not retried elsewhere
        {~u64(0), 4}, // more than any source can hold
    };
    for (const Case &c : cases) {
        MemoryBlock block = generic.allocate(c.size, c.alignment);
        EXPECT_EQ(block.pointer, nullptr) << c.size;
        EXPECT_EQ(block.size, 0u) << c.size;
    }
    expect_everything_returned();
}

TEST_F(GenericAllocatorSources, CollectsItsThreeProxiesInOrder)
{
    test::TestAllocator storage;
    Array<Allocator *> backing(storage);
    generic.collect_backing(backing);
    ASSERT_EQ(backing.size(), 3u);
    EXPECT_EQ(backing[0], &generic.slot_proxy());
    EXPECT_EQ(backing[1], &generic.heap_proxy());
    EXPECT_EQ(backing[2], &generic.page_proxy());
    EXPECT_STREQ(backing[0]->name(), "generic_slot");
    EXPECT_STREQ(backing[1]->name(), "generic_heap");
    EXPECT_STREQ(backing[2]->name(), "generic_page");
}

// Several threads allocate and free random sizes from every source at once; a shadow model of live blocks catches
// overlaps and a block handed back to the wrong source, and every count returns to zero.
TEST_F(GenericAllocatorSources, ThreadsSharingItKeepBlocksApartAndCountsExact)
{
#if defined(IRONFERN_SANITIZED)
    constexpr u64 OPERATIONS_PER_THREAD = 10000;
#else
    constexpr u64 OPERATIONS_PER_THREAD = 50000;
#endif
    constexpr int THREADS = 4;
    std::mutex shadow_lock;
    std::map<u64, u64> shadow;
    std::atomic<u64> failures{0};
    auto fail = [&](const char *what) {
        if (failures.fetch_add(1) < 10)
            ADD_FAILURE() << what;
    };
    std::latch start(THREADS);
    auto worker = [&](int index) {
        std::vector<std::pair<MemoryBlock, u8>> live(128);
        std::mt19937_64 random(99 + index);
        start.arrive_and_wait();
        for (u64 op = 0; op < OPERATIONS_PER_THREAD; ++op) {
            auto &[block, mark] = live[random() % live.size()];
            if (block.pointer) {
                auto *bytes = static_cast<u8 *>(block.pointer);
                if (bytes[0] != mark || bytes[block.size - 1] != mark)
                    fail("a live block's contents changed");
                {
                    std::lock_guard<std::mutex> guard(shadow_lock);
                    shadow.erase(reinterpret_cast<u64>(block.pointer));
                }
                if (generic.deallocate(block.pointer) != block.size)
                    fail("deallocate answered another size than allocate");
                block = {};
                continue;
            }
            u64 pick = random() % 100;
            u64 size = pick < 85   ? 1 + random() % 1023
                       : pick < 97 ? 1024 + random() % 200000
                                   : 65536 * (1 + random() % 8);
            block = generic.allocate(size, 8);
            if (!block.pointer) {
                fail("allocation failed");
                continue;
            }
            // Asked for its size first: the whole usable block is then the caller's (until then, ASan builds keep the
            // bytes past the request as a red zone).
            if (generic.allocated_size(block.pointer) != block.size)
                fail("allocated_size answered another size than allocate");
            mark = u8(op);
            auto *bytes = static_cast<u8 *>(block.pointer);
            bytes[0] = bytes[block.size - 1] = mark;
            std::lock_guard<std::mutex> guard(shadow_lock);
            u64 at = reinterpret_cast<u64>(block.pointer);
            auto next = shadow.lower_bound(at);
            if ((next != shadow.end() && next->first < at + block.size) ||
                (next != shadow.begin() && std::prev(next)->first + std::prev(next)->second > at))
                fail("two live blocks overlap");
            shadow[at] = block.size;
        }
        for (auto &[block, mark] : live)
            if (block.pointer) {
                {
                    std::lock_guard<std::mutex> guard(shadow_lock);
                    shadow.erase(reinterpret_cast<u64>(block.pointer));
                }
                generic.deallocate(block.pointer);
            }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back(worker, i);
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0u);
    expect_everything_returned();
    EXPECT_TRUE(heap.check());
}

// Eight threads fold their caches' counts into the slot proxy at once, without a shared lock: each takes small blocks
// of a few classes (its cache refills) and frees the blocks the thread before it took (its cache drains), while some
// requests of an alignment the caches do not serve read the figures with every cache's counts added in. When the
// threads are quiet the figures are exact; no peak passes what was ever held (a fold counted twice while a reader
// adds up would); and once the threads have ended, one thread alone sets an exact peak on the folded figures.
TEST_F(GenericAllocatorSources, CountsFoldedByManyThreadsAtOnceStayExact)
{
#if defined(IRONFERN_SANITIZED)
    constexpr int ROUNDS = 6;
#else
    constexpr int ROUNDS = 30;
#endif
    constexpr int THREADS = 8;
    constexpr size_t PER_ROUND = 900;
    const u64 sizes[] = {24, 100, 1000};
    std::vector<std::vector<MemoryBlock>> held(THREADS);
    std::atomic<u64> failures{0};
    auto fail = [&](const char *what) {
        if (failures.fetch_add(1) < 10)
            ADD_FAILURE() << what;
    };
    std::barrier sync(THREADS + 1);
    auto worker = [&](int t) {
        std::mt19937 random(500 + t);
        for (int round = 0; round < ROUNDS; ++round) {
            sync.arrive_and_wait(); // the main thread has read the figures of the last round
            std::vector<MemoryBlock> &mine = held[size_t(t)];
            mine.clear();
            for (size_t i = 0; i < PER_ROUND; ++i) {
                const u64 size = sizes[random() % std::size(sizes)];
                MemoryBlock block = generic.allocate(size, i % 50 == 0 ? 32 : 8);
                if (!block.pointer) {
                    fail("allocation failed");
                    continue;
                }
                mine.push_back(block);
            }
            sync.arrive_and_wait(); // all hold their blocks: the main thread reads the figures
            sync.arrive_and_wait();
            for (const MemoryBlock &block : held[size_t((t + THREADS - 1) % THREADS)])
                if (generic.deallocate(block.pointer) != block.size)
                    fail("deallocate answered another size");
            sync.arrive_and_wait(); // all freed
        }
        sync.arrive_and_wait(); // the main thread has read the last figures
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(worker, t);
    u64 most_blocks = 0, most_bytes = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        u64 blocks = 0, bytes = 0;
        for (const auto &blocks_of_thread : held)
            for (const MemoryBlock &block : blocks_of_thread) {
                blocks += 1;
                bytes += block.size;
            }
        most_blocks = std::max(most_blocks, blocks);
        most_bytes = std::max(most_bytes, bytes);
        EXPECT_EQ(generic.slot_proxy().live_blocks(), blocks) << "round " << round;
        EXPECT_EQ(generic.slot_proxy().bytes_in_use(), bytes) << "round " << round;
        EXPECT_EQ(generic.total_allocated(), bytes) << "round " << round;
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        EXPECT_EQ(generic.slot_proxy().live_blocks(), 0u) << "round " << round;
        EXPECT_EQ(generic.total_allocated(), 0u) << "round " << round;
    }
    sync.arrive_and_wait();
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_LE(generic.slot_proxy().peak_blocks(), most_blocks);
    EXPECT_LE(generic.slot_proxy().peak_bytes(), most_bytes);
    // Alone, past every earlier peak: exact.
    std::vector<MemoryBlock> mine;
    u64 bytes = 0;
    for (u64 i = 0; i <= most_blocks; ++i) {
        mine.push_back(generic.allocate(sizes[i % std::size(sizes)], 8));
        bytes += mine.back().size;
    }
    EXPECT_EQ(generic.slot_proxy().peak_blocks(), most_blocks + 1);
    EXPECT_EQ(generic.slot_proxy().peak_bytes(), std::max(bytes, generic.slot_proxy().peak_bytes()));
    EXPECT_EQ(generic.slot_proxy().bytes_in_use(), bytes);
    for (const MemoryBlock &block : mine)
        generic.deallocate(block.pointer);
    expect_everything_returned();
}

// A large block freed and asked for again comes back from the page source's released spans: steady churn of large
// blocks makes no system call, whether the block is a page block or a heap block of its own.
TEST_F(GenericAllocatorSources, ReleasedLargeBlocksAreReusedWithoutSystemCalls)
{
    struct Case {
        u64 size;
        GenericTestSource source;
        const char *what;
    };
    const Case cases[] = {
        {65536, GenericTestSource::Page, "one page unit"},
        {1024 * 1024, GenericTestSource::Page, "a page block of 1 MiB"},
        {3 * 1024 * 1024 + 1, GenericTestSource::Page, "3 MiB and a byte: page units waste under a tenth"},
        {256 * 1024 + 1, GenericTestSource::Heap, "a heap block: 256 KiB and a byte waste a page unit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ProxyAllocator &expected =
            c.source == GenericTestSource::Heap ? generic.heap_proxy() : generic.page_proxy();
        MemoryBlock first = generic.allocate(c.size, 16);
        ASSERT_NE(first.pointer, nullptr);
        EXPECT_EQ(expected.live_blocks(), 1u);
        std::memset(first.pointer, 0x3c, c.size);
        generic.deallocate(first.pointer);
        const u64 calls = pages.system_calls();
        for (int round = 0; round < 50; ++round) {
            MemoryBlock again = generic.allocate(c.size, 16);
            ASSERT_NE(again.pointer, nullptr);
            EXPECT_EQ(again.size, first.size);
            EXPECT_EQ(expected.live_blocks(), 1u);
            std::memset(again.pointer, 0x3c, c.size);
            EXPECT_EQ(generic.deallocate(again.pointer), first.size);
        }
        EXPECT_EQ(pages.system_calls(), calls);
        expect_everything_returned();
    }
}

// A page block freed on a thread with a cache waits there for that thread's next request of as many page units: the
// page source is not called, the figures count it as freed, and the block goes back to the page source when the
// cache cannot keep it (too large, or past the thread's byte cap) or when the thread ends.
TEST_F(GenericAllocatorSources, PageBlocksFreedByAThreadServeItsNextRequestsOfTheirUnits)
{
    constexpr u64 UNIT = 65536;
    const u64 pages_before = pages.total_allocated();
    std::thread([&] {
        struct Case {
            u64 size;
            u64 block_size;
            bool kept;
            const char *what;
        };
        const Case cases[] = {
            {UNIT, UNIT, true, "one page unit"},
            {3 * UNIT - 100, 3 * UNIT, true, "three units, not quite full"},
            {4 * UNIT, 4 * UNIT, true, "four units, the largest kept"},
            {5 * UNIT, 5 * UNIT, false, "five units go straight back"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            MemoryBlock first = generic.allocate(c.size, 16);
            ASSERT_NE(first.pointer, nullptr);
            ASSERT_EQ(first.size, c.block_size);
            std::memset(first.pointer, 0x5a, c.size);
            const u64 pages_in_use = pages.total_allocated();
            EXPECT_EQ(generic.deallocate(first.pointer), c.block_size);
            EXPECT_EQ(generic.page_proxy().live_blocks(), 0u);
            EXPECT_EQ(generic.allocated_size(first.pointer), 0u) << "a kept block is no live block";
            EXPECT_EQ(pages.total_allocated(), c.kept ? pages_in_use : pages_in_use - c.block_size);
            const u64 calls = pages.system_calls();
            MemoryBlock again = generic.allocate(c.size - 8, 16);
            ASSERT_NE(again.pointer, nullptr);
            EXPECT_EQ(again.size, c.block_size);
            if (c.kept) {
                EXPECT_EQ(again.pointer, first.pointer);
            }
            EXPECT_EQ(pages.system_calls(), calls);
            EXPECT_EQ(generic.page_proxy().live_blocks(), 1u);
            EXPECT_EQ(generic.allocated_size(again.pointer), c.block_size);
            std::memset(again.pointer, 0x6b, c.size - 8);
            EXPECT_EQ(generic.deallocate(again.pointer), c.block_size);
        }
        // The cache holds a block of one, three and four units (512 KiB): the first of five four-unit blocks comes
        // from it, and of the five freed, three fit under the thread's 1 MiB cap and two go back to the page source.
        MemoryBlock blocks[5];
        for (MemoryBlock &block : blocks)
            block = generic.allocate(4 * UNIT, 16);
        const u64 pages_in_use = pages.total_allocated();
        for (const MemoryBlock &block : blocks)
            EXPECT_EQ(generic.deallocate(block.pointer), 4 * UNIT);
        EXPECT_EQ(pages.total_allocated(), pages_in_use - 2 * 4 * UNIT) << "three kept, two given back";
        expect_everything_returned();
    }).join();
    EXPECT_EQ(pages.total_allocated(), pages_before) << "the ended thread's kept blocks went back";
    EXPECT_EQ(generic.page_proxy().peak_blocks(), 5u);
}

// The default allocator's random stress: eight threads, sizes from 1 byte to 4 MiB (most small, some up to 256 KiB,
// a few larger), alignments 4 to 64, blocks freed on other threads too; a shadow model of live blocks catches
// overlaps, every block keeps its contents until freed, and every figure returns to zero.
TEST_F(GenericAllocatorSources, EightThreadsOfRandomSizesAndAlignmentsAgainstAShadowModel)
{
#if defined(IRONFERN_SANITIZED)
    constexpr u64 OPERATIONS_PER_THREAD = 12000;
#else
    constexpr u64 OPERATIONS_PER_THREAD = 60000;
#endif
    constexpr int THREADS = 8;
    constexpr u64 SLOTS = 96;
    std::mutex shadow_lock;
    std::map<u64, u64> shadow;
    std::atomic<u64> failures{0};
    auto fail = [&](const char *what) {
        if (failures.fetch_add(1) < 10)
            ADD_FAILURE() << what;
    };
    // Blocks handed between threads: one thread's block may be freed by another.
    struct Shared {
        std::mutex lock;
        std::vector<std::pair<MemoryBlock, u8>> blocks;
    } shared;
    auto check_and_free = [&](MemoryBlock block, u8 mark) {
        auto *bytes = static_cast<u8 *>(block.pointer);
        if (bytes[0] != mark || bytes[block.size - 1] != mark || bytes[block.size / 2] != mark)
            fail("a live block's contents changed");
        {
            std::lock_guard<std::mutex> guard(shadow_lock);
            shadow.erase(reinterpret_cast<u64>(block.pointer));
        }
        if (generic.deallocate(block.pointer) != block.size)
            fail("deallocate answered another size than allocate");
    };
    std::latch start(THREADS);
    auto worker = [&](int index) {
        std::vector<std::pair<MemoryBlock, u8>> live(SLOTS);
        std::mt19937_64 random(4242 + index);
        start.arrive_and_wait();
        for (u64 op = 0; op < OPERATIONS_PER_THREAD; ++op) {
            auto &[block, mark] = live[random() % SLOTS];
            if (block.pointer) {
                if (random() % 8 == 0) {
                    std::lock_guard<std::mutex> guard(shared.lock);
                    shared.blocks.emplace_back(block, mark);
                } else {
                    check_and_free(block, mark);
                }
                block = {};
                if (random() % 8 == 0) {
                    std::pair<MemoryBlock, u8> other{};
                    {
                        std::lock_guard<std::mutex> guard(shared.lock);
                        if (!shared.blocks.empty()) {
                            other = shared.blocks.back();
                            shared.blocks.pop_back();
                        }
                    }
                    if (other.first.pointer)
                        check_and_free(other.first, other.second);
                }
                continue;
            }
            u64 pick = random() % 1000;
            u64 size = pick < 900   ? 1 + random() % 1023
                       : pick < 990 ? 1024 + random() % (256 * 1024)
                                    : 256 * 1024 + random() % (4 * 1024 * 1024 - 256 * 1024 + 1);
            u32 alignment = 4u << (random() % 5);
            block = generic.allocate(size, alignment);
            if (!block.pointer || block.size < size || reinterpret_cast<u64>(block.pointer) % alignment) {
                fail("allocation failed, too small or misaligned");
                block = {};
                continue;
            }
            // Asked for its size first: the whole usable block is then the caller's (until then, ASan builds keep the
            // bytes past the request as a red zone).
            if (generic.allocated_size(block.pointer) != block.size)
                fail("allocated_size answered another size than allocate");
            mark = u8(op * 8 + u64(index));
            auto *bytes = static_cast<u8 *>(block.pointer);
            bytes[0] = bytes[block.size - 1] = bytes[block.size / 2] = mark;
            std::lock_guard<std::mutex> guard(shadow_lock);
            u64 at = reinterpret_cast<u64>(block.pointer);
            auto next = shadow.lower_bound(at);
            if ((next != shadow.end() && next->first < at + block.size) ||
                (next != shadow.begin() && std::prev(next)->first + std::prev(next)->second > at))
                fail("two live blocks overlap");
            shadow[at] = block.size;
        }
        for (auto &[block, mark] : live)
            if (block.pointer)
                check_and_free(block, mark);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back(worker, i);
    for (std::thread &t : threads)
        t.join();
    for (auto &[block, mark] : shared.blocks)
        check_and_free(block, mark);
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_TRUE(shadow.empty());
    expect_everything_returned();
    EXPECT_TRUE(heap.check());
}

// Small blocks on a thread of their own come from that thread's cache: the figures count only what the caller
// holds, and when the thread ends its cache goes back to the slot allocator, whose regions then all go back too.
TEST_F(GenericAllocatorSources, ThreadCacheIsEmptiedWhenItsThreadEnds)
{
    std::thread([&] {
        std::vector<MemoryBlock> blocks;
        for (u64 size = 1; size < GenericAllocator::SLOT_LIMIT; size += 7)
            blocks.push_back(generic.allocate(size, 8));
        EXPECT_EQ(generic.thread_cache_count(), 1u);
        u64 held = 0;
        for (const MemoryBlock &block : blocks)
            held += block.size;
        EXPECT_EQ(generic.slot_proxy().bytes_in_use(), held);
        EXPECT_EQ(generic.slot_proxy().live_blocks(), blocks.size());
        EXPECT_EQ(generic.total_allocated(), held);
        for (const MemoryBlock &block : blocks)
            EXPECT_EQ(generic.deallocate(block.pointer), block.size);
        expect_everything_returned();
    }).join();
    EXPECT_EQ(generic.thread_cache_count(), 0u);
    expect_everything_returned();
    EXPECT_EQ(slots.total_allocated(), 0u) << "cached slots kept a region";
    for (u32 c = 0; c < slots.class_count(); ++c)
        EXPECT_EQ(slots.class_live_slots(c), 0u) << slots.class_slot_size(c);
}

// A thread of the engine's (start_thread) that uses every source binds a cache, settles in a heap arena and keeps a
// page block without calling malloc, not even to arm its clean-up; its end gives everything back before a waiter
// sees it ended.
TEST_F(GenericAllocatorSources, ThreadEndEmptiesTheCacheBeforeWaitersWakeAndCallsNoMalloc)
{
    const bool counting = test::malloc_counting_available();
    const u64 malloc_calls_before = test::counted_malloc_calls();
    StartedThread started = start_thread(
        [](void *argument) {
            GenericAllocator &allocator = *static_cast<GenericAllocator *>(argument);
            std::vector<MemoryBlock> blocks;
            blocks.reserve(200);
            // From here on, until the thread's very end.
            test::count_malloc_calls_on_this_thread();
            for (u64 size : {u64(24), u64(200), u64(1000), u64(4000), u64(65536)})
                for (int i = 0; i < 40; ++i)
                    blocks.push_back(allocator.allocate(size, 8));
            EXPECT_EQ(allocator.thread_cache_count(), 1u);
            for (const MemoryBlock &block : blocks)
                EXPECT_EQ(allocator.deallocate(block.pointer), block.size);
        },
        nullptr, &generic, THREAD_PRIORITY_NORMAL, 0);
    ASSERT_NE(started.thread_id, 0u);
    wait_thread(started.handle);
    EXPECT_EQ(generic.thread_cache_count(), 0u);
    expect_everything_returned();
    EXPECT_EQ(slots.total_allocated(), 0u) << "cached slots kept a region";
    if (counting) {
        EXPECT_EQ(test::counted_malloc_calls(), malloc_calls_before);
    }
}

// Blocks allocated on one thread and freed on another join the freeing thread's cache; counts stay exact and
// every slot is back with the slot allocator once both threads have ended.
TEST_F(GenericAllocatorSources, BlocksFreedOnAnotherThreadAreCountedAndReturned)
{
    constexpr int BLOCKS = 3000;
    std::vector<MemoryBlock> handed(BLOCKS);
    std::latch allocated(1);
    std::thread producer([&] {
        std::mt19937_64 random(7);
        for (MemoryBlock &block : handed) {
            block = generic.allocate(1 + random() % 1023, 8);
            // Asked for its size first: the whole usable block is then the caller's.
            if (block.pointer) {
                EXPECT_EQ(generic.allocated_size(block.pointer), block.size);
                std::memset(block.pointer, 0x33, block.size);
            }
        }
        allocated.count_down();
    });
    std::thread consumer([&] {
        allocated.wait();
        for (const MemoryBlock &block : handed) {
            ASSERT_NE(block.pointer, nullptr);
            EXPECT_EQ(generic.deallocate(block.pointer), block.size);
        }
    });
    producer.join();
    consumer.join();
    expect_everything_returned();
    EXPECT_EQ(slots.total_allocated(), 0u);
    EXPECT_EQ(generic.thread_cache_count(), 0u);
}

// Heap and page blocks are counted by the thread that hands them out or takes them back: the proxies' figures still
// add up every live thread's blocks while those threads wait, and the peaks take in blocks other threads hold.
TEST_F(GenericAllocatorSources, LargeBlocksOfWaitingThreadsAreInTheFiguresAndPeaks)
{
    struct Case {
        u64 size;
        GenericTestSource source;
    };
    for (const Case &c : {Case{4000, GenericTestSource::Heap}, Case{65536, GenericTestSource::Page}}) {
        SCOPED_TRACE(c.size);
        ProxyAllocator &proxy = c.source == GenericTestSource::Heap ? generic.heap_proxy() : generic.page_proxy();
        const u64 peak_before = proxy.peak_blocks();
        std::latch first_holds(1), second_holds(1), first_may_free(1), first_freed(1), second_may_free(1);
        u64 block_size = 0;
        std::thread first([&] {
            MemoryBlock held[3];
            for (MemoryBlock &block : held)
                block = generic.allocate(c.size, 8);
            block_size = held[0].size;
            first_holds.count_down();
            first_may_free.wait();
            for (MemoryBlock &block : held)
                generic.deallocate(block.pointer);
            first_freed.count_down();
            second_may_free.wait(); // stays alive, its counts not folded in yet
        });
        first_holds.wait();
        EXPECT_EQ(proxy.live_blocks(), 3u);
        EXPECT_EQ(proxy.bytes_in_use(), 3 * block_size);
        std::thread second([&] {
            MemoryBlock held[2];
            for (MemoryBlock &block : held)
                block = generic.allocate(c.size, 8);
            second_holds.count_down();
            second_may_free.wait();
            for (MemoryBlock &block : held)
                generic.deallocate(block.pointer);
        });
        second_holds.wait();
        EXPECT_EQ(proxy.live_blocks(), 5u);
        EXPECT_EQ(proxy.peak_blocks(), std::max<u64>(peak_before, 5));
        first_may_free.count_down();
        first_freed.wait();
        EXPECT_EQ(proxy.live_blocks(), 2u);
        EXPECT_EQ(proxy.bytes_in_use(), 2 * block_size);
        EXPECT_EQ(proxy.peak_blocks(), std::max<u64>(peak_before, 5)) << "the peak stays";
        second_may_free.count_down();
        first.join();
        second.join();
        expect_everything_returned();
    }
}

// Destroying the allocator empties the caches of threads that are still alive; their end must not touch it.
TEST(GenericAllocatorCaches, DestructionEmptiesCachesOfThreadsThatStillRun)
{
    PageAllocator pages{"generic_test_pages", 1};
    SlotAllocator slots{"generic_test_slots", pages, 1};
    HeapAllocator heap{"generic_test_heap", {.backing = &pages, .first_region_size = 0x200000}};
    auto *generic = new GenericAllocator("generic_test", pages, heap, slots, 1);
    std::latch used(1);
    std::latch destroyed(1);
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i)
            generic->deallocate(generic->allocate(24 + u64(i), 8).pointer);
        used.count_down();
        destroyed.wait();
        // A later allocator at the same address must find no cache of this thread's bound to it.
    });
    used.wait();
    EXPECT_EQ(generic->thread_cache_count(), 1u);
    EXPECT_GT(slots.total_allocated(), 0u) << "the worker's cache holds slots";
    delete generic;
    EXPECT_EQ(slots.total_allocated(), 0u);
    destroyed.count_down();
    worker.join();
    EXPECT_EQ(slots.total_allocated(), 0u);
}

// The cached path picks the class the slot allocator would; alignments the caches do not serve take the locked
// path and get the same answer. The block sizes are the slot class table's.
TEST_F(GenericAllocatorSources, CachedAndLockedPathsServeTheSameClasses)
{
    struct Case {
        u64 size;
        u32 alignment;
        u64 slot_size;
    };
    const Case cases[] = {
        {1, 0, 8},        // alignment 0 is taken as 1
        {1, 4, 8},        // the smallest class
        {12, 4, 12},      // 12-byte slots for 4-aligned data
        {12, 8, 16},      // 12 is not a multiple of 8
        {13, 2, 16},      // the next class up
        {24, 16, 32},     // 24 fits but is not 16-aligned
        {100, 32, 128},   // an alignment the caches do not serve
        {8, 64, 64},      // the first multiple of 64
        {1000, 16, 1024}, // the largest class
        {1023, 8, 1024},  // the largest slot request
    };
    std::vector<MemoryBlock> blocks;
    u64 held = 0;
    for (const Case &c : cases) {
        MemoryBlock block = generic.allocate(c.size, c.alignment);
        ASSERT_NE(block.pointer, nullptr) << c.size;
        EXPECT_EQ(block.size, c.slot_size) << c.size << " aligned " << c.alignment;
        if (c.alignment) {
            EXPECT_EQ(reinterpret_cast<u64>(block.pointer) % c.alignment, 0u) << c.size;
        }
        EXPECT_EQ(generic.allocated_size(block.pointer), c.slot_size) << c.size;
        held += block.size;
        EXPECT_EQ(generic.slot_proxy().bytes_in_use(), held);
        blocks.push_back(block);
    }
    EXPECT_EQ(generic.slot_proxy().peak_blocks(), u64(std::size(cases)));
    EXPECT_EQ(generic.slot_proxy().peak_bytes(), held);
    for (const MemoryBlock &block : blocks)
        EXPECT_EQ(generic.deallocate(block.pointer), block.size);
    expect_everything_returned();
    EXPECT_EQ(generic.slot_proxy().peak_blocks(), u64(std::size(cases))) << "peaks stay";
    EXPECT_EQ(generic.slot_proxy().peak_bytes(), held);
}

// On one thread the slot proxy's figures and peaks are exact at every step, whichever path a block took: the cached
// path skips reading the proxy while its counts stay below the last peaks it saw, so the locked path (alignment 32)
// moving the proxy's own figures in between, and batches moving slots in and out of the cache, must not let a new
// peak slip by. A shadow model gives the expected figures.
TEST_F(GenericAllocatorSources, SlotPeaksStayExactAcrossCachedAndLockedPaths)
{
    std::mt19937 random(7);
    std::vector<MemoryBlock> live;
    u64 blocks = 0, bytes = 0, peak_blocks = 0, peak_bytes = 0;
    for (int step = 0; step < 20000; ++step) {
        // A random walk that drifts up and down in long stretches, so peaks are reached again and again.
        const bool grow = live.empty() || (random() % 100) < ((step / 2500) % 2 ? 40u : 60u);
        if (grow) {
            const u32 alignment = random() % 4 == 0 ? 32 : 8;
            MemoryBlock block = generic.allocate(1 + random() % 1023, alignment);
            ASSERT_NE(block.pointer, nullptr);
            live.push_back(block);
            blocks += 1;
            bytes += block.size;
        } else {
            const size_t index = random() % live.size();
            EXPECT_EQ(generic.deallocate(live[index].pointer), live[index].size);
            blocks -= 1;
            bytes -= live[index].size;
            live[index] = live.back();
            live.pop_back();
        }
        peak_blocks = std::max(peak_blocks, blocks);
        peak_bytes = std::max(peak_bytes, bytes);
        ASSERT_EQ(generic.slot_proxy().live_blocks(), blocks) << "step " << step;
        ASSERT_EQ(generic.slot_proxy().bytes_in_use(), bytes) << "step " << step;
        ASSERT_EQ(generic.slot_proxy().peak_blocks(), peak_blocks) << "step " << step;
        ASSERT_EQ(generic.slot_proxy().peak_bytes(), peak_bytes) << "step " << step;
    }
    for (const MemoryBlock &block : live)
        generic.deallocate(block.pointer);
    expect_everything_returned();
    EXPECT_EQ(generic.slot_proxy().peak_blocks(), peak_blocks);
    EXPECT_EQ(generic.slot_proxy().peak_bytes(), peak_bytes);
}

// A thread that frees far more of one class than its cache keeps hands the surplus back in batches: the cache
// stays bounded, and the slot allocator holds little more than the blocks still live.
TEST_F(GenericAllocatorSources, CacheGivesBackWhatItCannotKeep)
{
    std::vector<void *> blocks;
    for (int i = 0; i < 2000; ++i)
        blocks.push_back(generic.allocate(512, 8).pointer);
    u64 regions_full = slots.total_allocated();
    for (void *p : blocks)
        generic.deallocate(p);
    expect_everything_returned();
    // 2000 blocks of 512 bytes span about 32 pages; the cache keeps at most 64 of them (2 pages' worth).
    EXPECT_LT(slots.total_allocated(), regions_full / 4);
}

// Counts failed checks instead of aborting, for the cases that free a block twice on purpose.
struct GenericAssertCounter {
    GenericAssertCounter()
    {
        set_assert_handler([](const AssertFailure &, void *user) { ++*static_cast<int *>(user); }, &failures);
    }
    ~GenericAssertCounter() { set_assert_handler(nullptr, nullptr); }
    int failures = 0;
};

// A second free of a small block is refused wherever the first one put it: in the thread's cache, or back in the
// slot allocator once the cache gave it up. Either way the next two requests get two blocks.
TEST_F(GenericAllocatorSources, SecondFreeOfASmallBlockIsRefused)
{
    struct Case {
        u64 size;
        bool elsewhere; // first freed on a thread that has ended since
        const char *what;
    };
    const Case cases[] = {
        {8, false, "smallest class, in the cache"},
        {200, false, "in the cache"},
        {200, true, "back in the slot allocator"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GenericAssertCounter asserts;
        void *p = generic.allocate(c.size, 4).pointer;
        const u64 slot_size = generic.allocated_size(p);
        if (c.elsewhere) {
            // The thread's cache goes back to the slot allocator when the thread ends.
            std::thread([&] { EXPECT_EQ(generic.deallocate(p), slot_size); }).join();
            EXPECT_TRUE(slots.is_free_slot(p));
        } else {
            EXPECT_EQ(generic.deallocate(p), slot_size);
        }
        EXPECT_EQ(generic.deallocate(p), 0u) << "double free";
        EXPECT_EQ(asserts.failures, 1);
        void *a = generic.allocate(c.size, 4).pointer;
        void *b = generic.allocate(c.size, 4).pointer;
        EXPECT_NE(a, b);
        generic.deallocate(a);
        generic.deallocate(b);
        expect_everything_returned();
    }
}

// A page block freed twice is given back once, wherever the first free put it.
TEST_F(GenericAllocatorSources, SecondFreeOfAPageBlockTakesNothing)
{
    struct Case {
        u64 size;
        bool elsewhere; // first freed on a thread that has ended since
        const char *what;
    };
    const Case cases[] = {
        {2 * 65536, false, "kept in the thread's cache"},
        {8 * 65536, false, "back in the page source"},
        {2 * 65536, true, "back in the page source with its thread's cache"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GenericAssertCounter asserts;
        void *p = generic.allocate(c.size, 16).pointer;
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(generic.allocated_size(p), c.size);
        if (c.elsewhere)
            std::thread([&] { EXPECT_EQ(generic.deallocate(p), c.size); }).join();
        else
            EXPECT_EQ(generic.deallocate(p), c.size);
        EXPECT_EQ(generic.allocated_size(p), 0u);
        EXPECT_EQ(generic.deallocate(p), 0u) << "double free";
        EXPECT_EQ(generic.page_proxy().live_blocks(), 0u);
        void *a = generic.allocate(c.size, 16).pointer;
        void *b = generic.allocate(c.size, 16).pointer;
        EXPECT_NE(a, b) << "one block handed out twice";
        EXPECT_EQ(generic.deallocate(a), c.size);
        EXPECT_EQ(generic.deallocate(b), c.size);
        EXPECT_EQ(generic.page_proxy().live_blocks(), 0u);
        EXPECT_EQ(generic.page_proxy().bytes_in_use(), 0u);
    }
}

// Page blocks are filed by the thread that takes them: blocks that more threads than the set has parts took, each
// thread ended since, are all found from another thread by the owner test, the size query and the free.
TEST_F(GenericAllocatorSources, PageBlocksTakenOnManyThreadsAreFoundAndFreedFromAnother)
{
    constexpr u32 THREADS = 20;
    const u64 sizes[] = {65536, 3 * 65536, 8 * 65536, 40 * 65536};
    std::vector<MemoryBlock> taken;
    for (u32 t = 0; t < THREADS; ++t)
        std::thread([&] {
            for (u64 size : sizes)
                taken.push_back(generic.allocate(size, 16));
        }).join();
    EXPECT_EQ(generic.page_proxy().live_blocks(), u64(THREADS) * std::size(sizes));
    for (const MemoryBlock &block : taken) {
        ASSERT_NE(block.pointer, nullptr);
        EXPECT_EQ(&generic.source_for(block.size), &generic.page_proxy());
        EXPECT_EQ(generic.allocated_size(block.pointer), block.size);
    }
    std::thread([&] {
        for (const MemoryBlock &block : taken)
            EXPECT_EQ(generic.deallocate(block.pointer), block.size);
    }).join();
    for (const MemoryBlock &block : taken)
        EXPECT_EQ(generic.allocated_size(block.pointer), 0u);
    expect_everything_returned();
}

TEST_F(GenericAllocatorSources, LiveBlockWhoseDataLooksFreeIsStillFreed)
{
    void *other = generic.allocate(64, 8).pointer;
    void *p = generic.allocate(64, 8).pointer;
    generic.deallocate(other); // p's data now looks like a link to a slot in the cache
    slot_allocator_detail::write_free_link(p, other);
    EXPECT_EQ(generic.deallocate(p), 64u);
    void *a = generic.allocate(64, 8).pointer;
    void *b = generic.allocate(64, 8).pointer;
    EXPECT_NE(a, b);
    generic.deallocate(a);
    generic.deallocate(b);
    expect_everything_returned();
}

// Freed slots join the thread's cache whether the slot allocator's side table lists their region (regions of the
// page allocator) or not (larger regions): either way they stay live in the slot allocator until the cache goes.
TEST(GenericAllocatorCaches, SlotsOfListedAndUnlistedRegionsJoinTheCache)
{
    PageAllocator pages{"generic_test_pages", 1};
    HeapAllocator heap{"generic_test_heap", {.backing = &pages, .first_region_size = 0x200000}};
    test::TestAllocator large_regions("large_regions", 0x18000);
    SlotAllocator listed{"generic_test_slots", pages, 1};
    SlotAllocator unlisted{"generic_test_large_slots", large_regions, 1};
    ASSERT_EQ(unlisted.region_size(), 0x20000u);
    for (SlotAllocator *slots : {&listed, &unlisted}) {
        SCOPED_TRACE(slots->name());
        const u32 class_index = u32(slots->class_for(200, 8));
        {
            GenericAllocator generic{"generic_test", pages, heap, *slots, 1};
            std::vector<void *> blocks;
            for (int i = 0; i < 10; ++i)
                blocks.push_back(generic.allocate(200, 8).pointer);
            EXPECT_EQ(slots == &listed, listed.listed_class_of(blocks[0]) == i32(class_index));
            for (void *p : blocks)
                EXPECT_EQ(generic.deallocate(p), slots->class_slot_size(class_index));
            EXPECT_EQ(generic.slot_proxy().live_blocks(), 0u);
            EXPECT_EQ(generic.slot_proxy().bytes_in_use(), 0u);
            EXPECT_EQ(generic.total_allocated(), 0u);
            EXPECT_EQ(generic.thread_cache_count(), 1u);
            EXPECT_GE(slots->class_live_slots(class_index), 10u) << "the freed slots wait in the cache";
        }
        EXPECT_EQ(slots->class_live_slots(class_index), 0u);
        EXPECT_EQ(slots->region_count(), 0u);
    }
    EXPECT_EQ(large_regions.live_blocks(), 0u);
}

} // namespace
} // namespace ironfern
