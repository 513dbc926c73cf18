#include "foundation/temp_allocator.h"
#include "foundation/temp_memory_pool.h"
#include "support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>

namespace ironfern {
namespace {

// The thread's pool draws its blocks and its bookkeeping from test allocators; every pool is gone before they are.
class TempAllocatorTest : public ::testing::Test {
protected:
    void SetUp() override { set_thread_temp_memory_sources(&m_pages, 4096, &m_arrays); }
    void TearDown() override { destroy_thread_temp_memory_pools(); }

    test::TestAllocator m_pages{"test_pages"};
    test::TestAllocator m_arrays{"test_arrays"};
};

constexpr i64 FROM_POOL = -1;

struct Request {
    u64 size;
    u32 alignment;
    i64 buffer_offset; // where in the inline buffer the block must start, or FROM_POOL
};

struct SequenceCase {
    const char *what;
    bool big_buffer; // TempAllocator2048 instead of TempAllocator
    Request requests[4];
    u32 request_count;
    u64 final_cursor;
};

const SequenceCase sequence_cases[] = {
    // The first two fit the 256-byte buffer; the third spills to the pool.
    {"three 100-byte blocks", false, {{100, 4, 0}, {100, 4, 100}, {100, 4, FROM_POOL}}, 3, 200},
    // A 0-byte request answers the aligned cursor and moves it no further.
    {"size 0", false, {{1, 4, 0}, {0, 4, 4}, {0, 4, 4}}, 3, 4},
    // A large request goes to the pool at once; a small one after it still fits the buffer.
    {"300 then 8", false, {{300, 4, FROM_POOL}, {8, 4, 0}}, 2, 8},
    // Alignments below 4 are taken as 4.
    {"alignment 1 and 2", false, {{1, 1, 0}, {1, 2, 4}, {1, 1, 8}}, 3, 9},
    // Alignment 16 moves the cursor even though the request itself then goes to the pool.
    {"alignment 16", false, {{4, 4, 0}, {300, 16, FROM_POOL}, {8, 4, 16}}, 3, 24},
    // A block that ends exactly at the buffer's end still fits.
    {"exact fit", false, {{256, 4, 0}, {0, 4, 256}, {1, 4, FROM_POOL}}, 3, 256},
    // The 2048-byte variant keeps what the small one would spill.
    {"2048 variant", true, {{300, 4, 0}, {1700, 16, 304}, {44, 4, 2004}, {1, 4, FROM_POOL}}, 4, 2048},
};

template <class Temp> void run_sequence(const SequenceCase &c, TempMemoryPool *&out_pool_seen)
{
    Temp temp;
    const char *buffer = temp.buffer();
    ASSERT_EQ(reinterpret_cast<uintptr_t>(buffer) % 16, 0u);
    u32 pool_blocks = 0;
    for (u32 i = 0; i < c.request_count; ++i) {
        const Request &r = c.requests[i];
        MemoryBlock block = temp.allocate(r.size, r.alignment);
        ASSERT_NE(block.pointer, nullptr) << c.what << " request " << i;
        EXPECT_EQ(block.size, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block.pointer) % (r.alignment < 4 ? 4 : r.alignment), 0u);
        std::memset(block.pointer, 0x5a, r.size); // the sanitizer catches a block that overruns its memory
        if (r.buffer_offset == FROM_POOL) {
            EXPECT_TRUE(block.pointer < buffer || block.pointer >= buffer + temp.buffer_size()) << c.what << " " << i;
            ++pool_blocks;
        } else {
            EXPECT_EQ(static_cast<const char *>(block.pointer) - buffer, r.buffer_offset) << c.what << " " << i;
        }
    }
    EXPECT_EQ(temp.buffer_used(), c.final_cursor) << c.what;
    // Spilling opens exactly one scope in the thread's pool, however many blocks spill.
    out_pool_seen = pool_blocks ? temp.scratch().memory_pool() : nullptr;
    if (out_pool_seen) {
        EXPECT_EQ(out_pool_seen->open_keys().size(), 1u) << c.what;
        EXPECT_EQ(u32(temp.scratch().key()), out_pool_seen->open_keys()[0]);
    } else {
        EXPECT_EQ(temp.scratch().key(), -1) << c.what;
    }
}

TEST_F(TempAllocatorTest, RequestSequences)
{
    for (const SequenceCase &c : sequence_cases) {
        TempMemoryPool *pool = nullptr;
        if (c.big_buffer)
            run_sequence<TempAllocator2048>(c, pool);
        else
            run_sequence<TempAllocator>(c, pool);
        // Destruction closed the scope and released its block to the pool's single spare.
        if (pool) {
            EXPECT_TRUE(pool->open_keys().empty()) << c.what;
            EXPECT_TRUE(pool->blocks().empty()) << c.what;
            EXPECT_EQ(pool->spares().size(), 1u) << c.what;
        }
    }
}

TEST_F(TempAllocatorTest, FreesNothingAndReportsSizeZero)
{
    TempAllocator temp;
    MemoryBlock small = temp.allocate(16, 4);
    MemoryBlock large = temp.allocate(1000, 4);
    EXPECT_EQ(temp.deallocate(small.pointer), 0u);
    EXPECT_EQ(temp.deallocate(large.pointer), 0u);
    EXPECT_EQ(temp.allocated_size(large.pointer), 0u);
    EXPECT_EQ(temp.total_allocated(), 0u);
    EXPECT_TRUE(temp.frees_in_bulk());
    // Nothing came back: the next small block follows the first.
    EXPECT_EQ(temp.allocate(4, 4).pointer, static_cast<char *>(small.pointer) + 16);
}

TEST_F(TempAllocatorTest, NestedTempAllocatorsUseNestedScopes)
{
    TempAllocator outer;
    void *outer_block = outer.allocate(1000, 4).pointer;
    std::memset(outer_block, 1, 1000);
    {
        TempAllocator inner;
        void *inner_block = inner.allocate(1000, 4).pointer;
        std::memset(inner_block, 2, 1000);
        EXPECT_NE(outer.scratch().key(), inner.scratch().key());
        EXPECT_EQ(inner.scratch().memory_pool()->open_keys().size(), 2u);
    }
    // The inner scope shared the outer's block, which stays; the outer's bytes are untouched.
    TempMemoryPool *pool = outer.scratch().memory_pool();
    EXPECT_EQ(pool->open_keys().size(), 1u);
    EXPECT_EQ(pool->blocks().size(), 1u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(static_cast<unsigned char *>(outer_block)[i], 1);
}

TEST_F(TempAllocatorTest, ArrayGrowsThroughBufferIntoPool)
{
    TempAllocator temp;
    Array<char> text(temp);
    for (int i = 0; i < 5000; ++i)
        text.push_back(char('a' + i % 26));
    ASSERT_EQ(text.size(), 5000u);
    for (u32 i = 0; i < text.size(); ++i)
        ASSERT_EQ(text[i], char('a' + i % 26)) << i;
    Array<Allocator *> backing(m_arrays);
    temp.collect_backing(backing);
    ASSERT_EQ(backing.size(), 1u);
    EXPECT_EQ(backing[0], &m_pages);
}

TEST_F(TempAllocatorTest, BackingFailureAnswersNoBlock)
{
    TempAllocator temp;
    m_pages.fail_nth(1);
    MemoryBlock refused = temp.allocate(1000, 4);
    EXPECT_EQ(refused.pointer, nullptr);
    EXPECT_EQ(refused.size, 0u);
    // The buffer is unaffected, and the pool serves again once the backing recovers.
    EXPECT_NE(temp.allocate(8, 4).pointer, nullptr);
    void *later = temp.allocate(1000, 4).pointer;
    ASSERT_NE(later, nullptr);
    std::memset(later, 0, 1000);
}

TEST(TempAllocatorWithoutPool, SpillFailsBeforeSourcesAreSet)
{
    TempAllocator temp;
    EXPECT_NE(temp.allocate(100, 4).pointer, nullptr);
    EXPECT_EQ(temp.allocate(1000, 4).pointer, nullptr);
    EXPECT_EQ(temp.scratch().key(), -1);
}

TEST(TempAllocatorWithPool, GivenPoolIsUsedInsteadOfTheThreadsOwn)
{
    test::TestAllocator pages;
    test::TestAllocator arrays;
    {
        TempMemoryPool pool(pages, 4096, 1, arrays);
        {
            TempAllocator temp(&pool);
            EXPECT_NE(temp.allocate(1000, 4).pointer, nullptr);
            EXPECT_EQ(temp.scratch().memory_pool(), &pool);
            EXPECT_EQ(pool.open_keys().size(), 1u);
        }
        EXPECT_TRUE(pool.open_keys().empty());
        EXPECT_EQ(thread_temp_memory_pool_count(), 0u);
    }
    EXPECT_EQ(pages.live_blocks(), 0u);
}

} // namespace
} // namespace ironfern
