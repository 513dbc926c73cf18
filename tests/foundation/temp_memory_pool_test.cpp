#include "foundation/proxy_allocator.h"
#include "foundation/scratch_allocator.h"
#include "foundation/temp_memory_pool.h"
#include "support/test_allocator.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

namespace ironfern {
namespace {

// A pool over test allocators with 4096-byte blocks and one spare, as every thread's pool has.
class TempMemoryPoolTest : public ::testing::Test {
protected:
    test::TestAllocator m_pages{"test_pages"};
    test::TestAllocator m_arrays{"test_arrays"};
    std::optional<TempMemoryPool> m_pool{std::in_place, m_pages, 4096, 1, m_arrays};

    void *fill(u32 key, u64 size, unsigned char value)
    {
        void *p = m_pool->allocate(key, size, 4);
        EXPECT_NE(p, nullptr);
        if (p)
            std::memset(p, value, size);
        return p;
    }
};

TEST_F(TempMemoryPoolTest, KeysCountUpAndWrapPastTheLastOne)
{
    m_pool->set_next_key(0xfffffffdu);
    EXPECT_EQ(m_pool->open_scope(), 0xfffffffdu);
    EXPECT_EQ(m_pool->open_scope(), 0xfffffffeu);
    EXPECT_EQ(m_pool->open_scope(), 0u); // 0xffffffff never names a scope
    EXPECT_EQ(m_pool->next_key(), 1u);

    struct Case {
        u32 x, y;
        bool newer;
    };
    const Case cases[] = {
        {6, 5, true},                 // plainly later
        {5, 6, false},                // plainly earlier
        {5, 5, false},                // a key is not newer than itself
        {0, 0xfffffffeu, true},       // across the wrap
        {0xfffffffeu, 0, false},      // the same pair the other way
        {0x40000000u, 0, true},       // the edge of the window
        {0x40000001u, 0, false},      // beyond the window: taken as older
    };
    for (const Case &c : cases)
        EXPECT_EQ(TempMemoryPool::key_is_newer(c.x, c.y), c.newer) << c.x << " vs " << c.y;
}

TEST_F(TempMemoryPoolTest, InnerScopeReleasesOnlyItsOwnBlocks)
{
    m_pool->set_next_key(5);
    u32 outer = m_pool->open_scope();
    u32 inner = m_pool->open_scope();
    ASSERT_EQ(outer, 5u);
    ASSERT_EQ(inner, 6u);
    void *a = fill(outer, 3000, 1); // block 0: key 5
    fill(inner, 3000, 2);           // block 1: key 6
    fill(inner, 3000, 3);           // block 2: key 6
    ASSERT_EQ(m_pool->blocks().size(), 3u);
    void *newest = m_pool->blocks()[2].base;

    m_pool->release_scope(inner);
    ASSERT_EQ(m_pool->blocks().size(), 1u);
    EXPECT_EQ(m_pool->blocks()[0].base, a);
    // The first block released (the newest) stays as the spare; the other goes back to the backing.
    ASSERT_EQ(m_pool->spares().size(), 1u);
    EXPECT_EQ(m_pool->spares()[0].base, newest);
    EXPECT_EQ(m_pages.live_blocks(), 2u);
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(static_cast<unsigned char *>(a)[i], 1);

    m_pool->release_scope(outer);
    EXPECT_TRUE(m_pool->blocks().empty());
    EXPECT_EQ(m_pages.live_blocks(), 1u); // only the spare
}

TEST_F(TempMemoryPoolTest, ScopeClosedOutOfOrderWaitsForTheOneAbove)
{
    m_pool->set_next_key(5);
    u32 outer = m_pool->open_scope();
    u32 inner = m_pool->open_scope();
    fill(outer, 3000, 1); // block 0: key 5
    fill(outer, 500, 1);  // still block 0
    fill(inner, 500, 2);  // block 0 now spans keys 5 and 6
    fill(inner, 3000, 2); // block 1: key 6

    m_pool->release_scope(outer);
    ASSERT_EQ(m_pool->open_keys().size(), 1u);
    EXPECT_EQ(m_pool->open_keys()[0], inner);
    // The top block belongs to 6, which is open: nothing is released, and block 0 under it is not looked at.
    EXPECT_EQ(m_pool->blocks().size(), 2u);

    m_pool->release_scope(inner);
    EXPECT_TRUE(m_pool->open_keys().empty());
    EXPECT_TRUE(m_pool->blocks().empty());
    EXPECT_EQ(m_pool->spares().size(), 1u);
}

TEST_F(TempMemoryPoolTest, UnknownKeyChangesNothing)
{
    u32 key = m_pool->open_scope();
    fill(key, 100, 1);
    m_pool->release_scope(key + 7);
    EXPECT_EQ(m_pool->open_keys().size(), 1u);
    EXPECT_EQ(m_pool->blocks().size(), 1u);
    m_pool->release_scope(key);
}

TEST_F(TempMemoryPoolTest, BlockSizesAndSpareReuse)
{
    struct Case {
        u64 size;
        u64 granule;   // the backing rounds usable sizes up to this
        u64 expected;  // the block's size
    };
    const Case cases[] = {
        {10, 1, 4096},         // small requests get the pool's block size
        {10000, 1, 10000},     // a large request gets a block of exactly its size
        {10000, 4096, 12288},  // ... or the larger usable size the backing reports
    };
    for (const Case &c : cases) {
        test::TestAllocator pages("granular_pages", c.granule);
        {
            TempMemoryPool pool(pages, 4096, 1, m_arrays);
            u32 key = pool.open_scope();
            ASSERT_NE(pool.allocate(key, c.size, 4), nullptr);
            EXPECT_EQ(pool.blocks()[0].size, c.expected) << c.size;
            pool.release_scope(key);
        }
        EXPECT_EQ(pages.live_blocks(), 0u);
    }

    // A spare that is large enough is reused; one that is too small stays and a fresh block is taken.
    u32 key = m_pool->open_scope();
    void *first = m_pool->allocate(key, 100, 4);
    m_pool->release_scope(key);
    u64 allocations = m_pages.allocations();
    key = m_pool->open_scope();
    EXPECT_EQ(m_pool->allocate(key, 200, 4), first);
    EXPECT_EQ(m_pages.allocations(), allocations);
    m_pool->release_scope(key);
    key = m_pool->open_scope();
    EXPECT_NE(m_pool->allocate(key, 8000, 4), nullptr);
    EXPECT_EQ(m_pages.allocations(), allocations + 1);
    EXPECT_EQ(m_pool->spares().size(), 1u);
    m_pool->release_scope(key);
}

TEST_F(TempMemoryPoolTest, AlignmentAndRefusal)
{
    u32 key = m_pool->open_scope();
    fill(key, 3, 1);
    struct Case {
        u32 alignment;
    };
    const Case cases[] = {{1}, {4}, {16}, {64}, {256}, {3} /* not a power of two: the next one up */};
    for (const Case &c : cases) {
        void *p = m_pool->allocate(key, 8, c.alignment);
        ASSERT_NE(p, nullptr);
        u32 a = c.alignment == 3 ? 4 : c.alignment;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % a, 0u) << c.alignment;
    }
    m_pages.fail_nth(1);
    EXPECT_EQ(m_pool->allocate(key, 10000, 4), nullptr);
    // A size that cannot exist is refused, not wrapped around.
    m_pages.fail_nth(1);
    EXPECT_EQ(m_pool->allocate(key, ~u64(0) - 2, 16), nullptr);
    EXPECT_NE(m_pool->allocate(key, 10, 4), nullptr);
    m_pool->release_scope(key);
}

// Blocks from a backing that aligns them to 4 bytes only: a request larger than the block size still gets its
// alignment from a block of its own.
TEST(TempMemoryPoolBacking, ALargeRequestIsAlignedInABlockThatStartsOffAlignment)
{
    struct OffsetAllocator : Allocator {
        OffsetAllocator() : Allocator(nullptr) {}
        MemoryBlock allocate(u64 size, u32) override
        {
            MemoryBlock b = inner.allocate(size + 4, 16);
            return {b.pointer ? static_cast<char *>(b.pointer) + 4 : nullptr, b.pointer ? size : 0};
        }
        u64 deallocate(void *p) override { return p ? inner.deallocate(static_cast<char *>(p) - 4) : 0; }
        u64 allocated_size(void *p) override { return p ? inner.allocated_size(static_cast<char *>(p) - 4) - 4 : 0; }
        test::TestAllocator inner{"offset_pages"};
    } pages;
    test::TestAllocator arrays{"test_arrays"};
    TempMemoryPool pool(pages, 4096, 1, arrays);
    const u32 key = pool.open_scope();
    for (u64 size : {u64(4096), u64(16384), u64(100000)}) {
        void *p = pool.allocate(key, size, 16);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
        std::memset(p, 0, size);
    }
    pool.release_scope(key);
}

TEST_F(TempMemoryPoolTest, DestroyedPoolReturnsEveryBlock)
{
    u32 key = m_pool->open_scope();
    fill(key, 3000, 1);
    fill(key, 3000, 2);
    m_pool.reset(); // a scope is still open: its blocks go back all the same
    EXPECT_EQ(m_pages.live_blocks(), 0u);
    EXPECT_EQ(m_arrays.live_blocks(), 0u);
}

TEST_F(TempMemoryPoolTest, ScratchAllocatorOpensOneScopeAndClosesIt)
{
    {
        ScratchAllocator scratch(&*m_pool);
        EXPECT_EQ(scratch.key(), -1);
        EXPECT_NE(scratch.allocate(5000, 4).pointer, nullptr);
        EXPECT_NE(scratch.allocate(10, 4).pointer, nullptr);
        EXPECT_EQ(scratch.key(), 0);
        EXPECT_EQ(m_pool->open_keys().size(), 1u);
        EXPECT_EQ(scratch.deallocate(nullptr), 0u);
    }
    EXPECT_TRUE(m_pool->open_keys().empty());
    EXPECT_TRUE(m_pool->blocks().empty());
}

// ---- The pools of threads ---------------------------------------------------------------------------------------

// Pools of several threads draw on the same sources at once, so the test allocators sit behind locked proxies, as
// the engine's page and default allocators are locked.
class ThreadTempMemoryPoolTest : public ::testing::Test {
protected:
    void SetUp() override { set_thread_temp_memory_sources(&m_locked_pages, 4096, &m_locked_arrays); }
    void TearDown() override
    {
        destroy_thread_temp_memory_pools();
        EXPECT_EQ(thread_temp_memory_pool_count(), 0u);
    }

    test::TestAllocator m_pages{"test_pages"};
    test::TestAllocator m_arrays{"test_arrays"};
    ProxyAllocator m_locked_pages{"locked_pages", m_pages, 1};
    ProxyAllocator m_locked_arrays{"locked_arrays", m_arrays, 1};
};

TEST_F(ThreadTempMemoryPoolTest, EachThreadGetsItsOwnPool)
{
    TempMemoryPool *mine = get_thread_temp_memory_pool();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(get_thread_temp_memory_pool(), mine);
    EXPECT_EQ(mine->block_size(), 4096u);
    TempMemoryPool *theirs = nullptr;
    std::thread([&] { theirs = get_thread_temp_memory_pool(); }).join();
    EXPECT_NE(theirs, nullptr);
    EXPECT_NE(theirs, mine);
}

TEST_F(ThreadTempMemoryPoolTest, PoolOfAnEndedThreadIsReclaimed)
{
    // Threads that come and go (scans, one-off workers) must not leave pools behind.
    for (int i = 0; i < 20; ++i) {
        std::thread([] {
            ScratchAllocator scratch;
            ASSERT_NE(scratch.allocate(10000, 4).pointer, nullptr);
            EXPECT_EQ(thread_temp_memory_pool_count(), 1u);
        }).join();
        EXPECT_EQ(thread_temp_memory_pool_count(), 0u);
        EXPECT_EQ(m_pages.live_blocks(), 0u);
        EXPECT_LE(m_arrays.live_blocks(), 1u); // only the storage of the pool list itself
    }
}

TEST_F(ThreadTempMemoryPoolTest, ShutdownFreesPoolsOfRunningThreads)
{
    std::latch pools_made(4);
    std::latch shutdown_done(1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            {
                ScratchAllocator scratch;
                scratch.allocate(100, 4);
            }
            pools_made.count_down();
            shutdown_done.wait();
            // The thread ends after its pool was destroyed by shutdown; ending must not free it again.
        });
    pools_made.wait();
    get_thread_temp_memory_pool();
    EXPECT_EQ(thread_temp_memory_pool_count(), 5u);
    destroy_thread_temp_memory_pools();
    EXPECT_EQ(thread_temp_memory_pool_count(), 0u);
    EXPECT_EQ(m_pages.live_blocks(), 0u);
    EXPECT_EQ(m_arrays.live_blocks(), 0u);
    shutdown_done.count_down();
    for (std::thread &t : threads)
        t.join();
    // With the sources gone, no new pool comes up.
    EXPECT_EQ(get_thread_temp_memory_pool(), nullptr);
}

TEST_F(ThreadTempMemoryPoolTest, ManyThreadsCreatePoolsAtOnce)
{
    constexpr int THREADS = 8;
    std::latch start(THREADS);
    std::latch all_have_pools(THREADS);
    std::latch may_end(1);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            ScratchAllocator scratch;
            for (int n = 0; n < 50; ++n) {
                auto *p = static_cast<unsigned char *>(scratch.allocate(1000, 4).pointer);
                if (!p) {
                    ++failures;
                    break;
                }
                std::memset(p, i, 1000);
            }
            all_have_pools.count_down();
            may_end.wait();
        });
    all_have_pools.wait();
    EXPECT_EQ(thread_temp_memory_pool_count(), u32(THREADS));
    may_end.count_down();
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(thread_temp_memory_pool_count(), 0u);
}

TEST_F(ThreadTempMemoryPoolTest, BookkeepingFailureLeavesNoPool)
{
    m_arrays.fail_nth(1);
    EXPECT_EQ(get_thread_temp_memory_pool(), nullptr);
    EXPECT_EQ(thread_temp_memory_pool_count(), 0u);
    EXPECT_NE(get_thread_temp_memory_pool(), nullptr);
}

} // namespace
} // namespace ironfern
