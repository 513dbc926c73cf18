#include "foundation/array.h"
#include "foundation/static_allocator.h"
#include "support/test_allocator.h"

#include <cstring>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ironfern {
namespace {

// Records the chunks the static allocator takes, and refuses after a cap so that a sizing fault that would start
// chunks for ever ends as a refused request instead of a hang.
class ChunkRecorder : public Allocator {
public:
    explicit ChunkRecorder(u64 cap = 1000) : Allocator(nullptr), m_cap(cap) {}
    MemoryBlock allocate(u64 size, u32 alignment) override
    {
        if (requests.size() >= m_cap)
            return {};
        requests.push_back(size);
        MemoryBlock block = memory.allocate(size, alignment);
        if (block.pointer)
            chunks.push_back(static_cast<char *>(block.pointer));
        return block;
    }
    u64 deallocate(void *pointer) override { return memory.deallocate(pointer); }
    u64 allocated_size(void *pointer) override { return memory.allocated_size(pointer); }

    test::TestAllocator memory{"chunks"};
    std::vector<u64> requests;
    std::vector<char *> chunks;

private:
    u64 m_cap;
};

TEST(StaticAllocator, FirstBlockSitsAfterTheLinkAndSizeWords)
{
    ChunkRecorder backing;
    StaticAllocator statics("statics", backing, 0x20000, 1);
    MemoryBlock block = statics.allocate(100, 8);
    ASSERT_EQ(backing.chunks.size(), 1u);
    EXPECT_EQ(backing.requests[0], 0x20000u);
    EXPECT_EQ(static_cast<char *>(block.pointer), backing.chunks[0] + 16);
    EXPECT_EQ(block.size, 100u);
    EXPECT_EQ(statics.total_allocated(), 0x20000u);
    EXPECT_EQ(statics.bytes_requested(), 100u);

    MemoryBlock second = statics.allocate(10, 16);
    // After the first block (ending 116 bytes in) and the next size word, rounded up to an address multiple of 16.
    u64 after_size_word = reinterpret_cast<u64>(backing.chunks[0]) + 116 + 8;
    EXPECT_EQ(reinterpret_cast<u64>(second.pointer), (after_size_word + 15) / 16 * 16);
    EXPECT_EQ(statics.allocated_size(second.pointer), 10u);
    // Blocks report the size asked for, and freeing one returns nothing to the backing.
    EXPECT_EQ(statics.deallocate(block.pointer), 100u);
    EXPECT_EQ(statics.allocated_size(block.pointer), 100u);
    EXPECT_EQ(statics.deallocate(nullptr), 0u);
    EXPECT_EQ(backing.memory.live_blocks(), 1u);
    EXPECT_TRUE(statics.frees_in_bulk());
}

// A backing whose blocks report more than was asked for (a size class): only the asked bytes are carved, since under
// the address sanitizer the rest stays poisoned.
TEST(StaticAllocator, OnlyTheBytesAskedOfTheBackingAreCarved)
{
    class Generous : public ChunkRecorder {
    public:
        MemoryBlock allocate(u64 size, u32 alignment) override
        {
            MemoryBlock block = ChunkRecorder::allocate(2 * size, alignment);
            return block;
        }
    } backing;
    StaticAllocator statics("statics", backing, 256, 1);
    for (int i = 0; i < 4; ++i)
        ASSERT_NE(statics.allocate(64, 8).pointer, nullptr);
    // Four blocks of 64 and their size words pass the 256 bytes asked: the fourth takes a second chunk, though the
    // first reported 512.
    EXPECT_EQ(backing.chunks.size(), 2u);
}

TEST(StaticAllocator, OversizedBlockGetsAChunkOfItsOwn)
{
    ChunkRecorder backing;
    StaticAllocator statics("statics", backing, 0x20000, 0);
    statics.allocate(100, 8);
    MemoryBlock big = statics.allocate(0x30000, 16);
    ASSERT_NE(big.pointer, nullptr);
    ASSERT_EQ(backing.requests.size(), 2u);
    EXPECT_EQ(backing.requests[1], 0x30000u + 2 * 16 + 8);
    EXPECT_EQ(reinterpret_cast<u64>(big.pointer) % 16, 0u);
    EXPECT_EQ(statics.total_allocated(), 0x20000u + 0x30000 + 40);
    std::memset(big.pointer, 1, big.size);
    // The first chunk's tail is abandoned: the next block follows the big one in the newest chunk.
    MemoryBlock small = statics.allocate(8, 8);
    EXPECT_EQ(backing.requests.size(), 2u);
    EXPECT_EQ(static_cast<char *>(small.pointer), static_cast<char *>(big.pointer) + 0x30000 + 8);
}

// Every size around the chunk size, at every alignment, is served with at most one new chunk and lies inside it.
// With a retry chunk of size + 2 x alignment, alignments 1 and 2 never fit (2041 bytes in 2048-byte chunks).
TEST(StaticAllocator, EveryRequestNearTheChunkSizeIsServedWithOneNewChunk)
{
    const u32 alignments[] = {1, 2, 4, 8, 16, 64, 256};
    for (u32 alignment : alignments) {
        for (u64 size = 2000; size <= 2070; ++size) {
            SCOPED_TRACE(testing::Message() << "size " << size << " alignment " << alignment);
            ChunkRecorder backing(10);
            StaticAllocator statics("statics", backing, 2048, 0);
            statics.allocate(1500, 4); // a partly used chunk first
            MemoryBlock block = statics.allocate(size, alignment);
            ASSERT_NE(block.pointer, nullptr);
            EXPECT_LE(backing.chunks.size(), 2u);
            EXPECT_EQ(reinterpret_cast<u64>(block.pointer) % alignment, 0u);
            char *chunk = backing.chunks.back();
            EXPECT_GE(static_cast<char *>(block.pointer), chunk + 16);
            EXPECT_LE(static_cast<char *>(block.pointer) + size,
                      chunk + backing.memory.allocated_size(chunk));
            std::memset(block.pointer, 7, size); // AddressSanitizer checks the block lies inside the chunk
            EXPECT_EQ(statics.allocated_size(block.pointer), size);
        }
    }
}

TEST(StaticAllocator, BlocksNeverOverlap)
{
    test::TestAllocator backing;
    StaticAllocator statics("statics", backing, 4096, 1);
    std::mt19937 random(7);
    struct Block {
        unsigned char *pointer;
        u64 size;
        unsigned char fill;
    };
    std::vector<Block> blocks;
    const u32 alignments[] = {1, 2, 4, 8, 16, 32};
    for (int i = 0; i < 3000; ++i) {
        u64 size = 1 + random() % (i % 50 == 0 ? 9000 : 300);
        MemoryBlock block = statics.allocate(size, alignments[random() % 6]);
        ASSERT_NE(block.pointer, nullptr);
        auto fill = static_cast<unsigned char>(i);
        std::memset(block.pointer, fill, size);
        blocks.push_back({static_cast<unsigned char *>(block.pointer), size, fill});
    }
    for (const Block &b : blocks) {
        EXPECT_EQ(statics.allocated_size(b.pointer), b.size);
        for (u64 i = 0; i < b.size; ++i)
            ASSERT_EQ(b.pointer[i], b.fill);
    }
}

TEST(StaticAllocator, ReleaseAllStartsOver)
{
    ChunkRecorder backing;
    StaticAllocator statics("statics", backing, 0x1000, 1);
    for (int i = 0; i < 100; ++i)
        statics.allocate(200, 8);
    EXPECT_GT(backing.memory.live_blocks(), 1u);
    statics.release_all();
    EXPECT_EQ(statics.total_allocated(), 0u);
    EXPECT_EQ(statics.bytes_requested(), 0u);
    EXPECT_EQ(backing.memory.live_blocks(), 0u);

    size_t before = backing.chunks.size();
    MemoryBlock block = statics.allocate(100, 8);
    ASSERT_EQ(backing.chunks.size(), before + 1);
    EXPECT_EQ(static_cast<char *>(block.pointer), backing.chunks.back() + 16);
    EXPECT_EQ(statics.total_allocated(), 0x1000u);
}

TEST(StaticAllocator, RefusedChunkChangesNothing)
{
    test::TestAllocator backing;
    StaticAllocator statics("statics", backing, 1024, 1);
    backing.fail_nth(1);
    MemoryBlock refused = statics.allocate(100, 8);
    EXPECT_EQ(refused.pointer, nullptr);
    EXPECT_EQ(refused.size, 0u);
    EXPECT_EQ(statics.total_allocated(), 0u);
    EXPECT_EQ(statics.bytes_requested(), 0u);

    MemoryBlock first = statics.allocate(900, 8);
    ASSERT_NE(first.pointer, nullptr);
    std::memset(first.pointer, 3, 900);
    backing.fail_nth(1);
    EXPECT_EQ(statics.allocate(900, 8).pointer, nullptr); // needs a second chunk, which is refused
    EXPECT_EQ(statics.bytes_requested(), 900u);
    EXPECT_EQ(statics.total_allocated(), 1024u);
    MemoryBlock small = statics.allocate(50, 4); // the first chunk's tail is still in use
    EXPECT_EQ(static_cast<char *>(small.pointer), static_cast<char *>(first.pointer) + 908);
    EXPECT_EQ(static_cast<unsigned char *>(first.pointer)[899], 3);

    EXPECT_EQ(statics.allocate(~u64(0), 8).pointer, nullptr); // no chunk could hold it
    EXPECT_EQ(statics.allocate(u64(1) << 62, 8).pointer, nullptr);
    EXPECT_EQ(backing.live_blocks(), 1u);

    Array<Allocator *> found(backing);
    statics.collect_backing(found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], &backing);
}

TEST(StaticAllocator, LockedInstanceServesSeveralThreads)
{
    test::TestAllocator backing;
    StaticAllocator statics("statics", backing, 0x4000, 1);
    const int thread_count = 4;
    std::latch start(thread_count);
    std::vector<std::thread> threads;
    std::vector<std::vector<MemoryBlock>> per_thread(thread_count);
    for (int t = 0; t < thread_count; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < 2000; ++i) {
                MemoryBlock block = statics.allocate(1 + (i * 37) % 200, 8);
                ASSERT_NE(block.pointer, nullptr);
                std::memset(block.pointer, t, block.size);
                per_thread[t].push_back(block);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < thread_count; ++t)
        for (const MemoryBlock &block : per_thread[t]) {
            ASSERT_EQ(statics.allocated_size(block.pointer), block.size);
            ASSERT_EQ(static_cast<unsigned char *>(block.pointer)[block.size - 1], t);
        }
    statics.release_all();
    EXPECT_EQ(backing.live_blocks(), 0u);
}

} // namespace
} // namespace ironfern
