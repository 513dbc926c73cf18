/*
 * Exercises an arena that serves blocks of many sizes from a backing allocator whose live blocks
 * can be counted. One test fills the blocks with patterns, looks for overlaps once all exist, then
 * frees a few to see where they go; the other makes the backing allocator refuse and expects null
 * answers. Both destroy the arena before the backing allocator goes, and destroy() must return
 * even blocks never freed singly.
 */
#include "foundation/config_tree_arena.h"
#include "support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace ironfern {
namespace config_tree_arena_test {

TEST(ConfigTreeArena, BlocksAreAlignedDisjointAndReused)
{
    test::TestAllocator backing;
    ConfigTreeArena *arena = ConfigTreeArena::create(backing);
    ASSERT_NE(arena, nullptr);
    struct Case {
        u64 size;
        u32 alignment;
    };
    const Case cases[] = {{1, 4},    {8, 8},     {16, 8},   {24, 8},    {100, 4},  {1400, 8},
                          {4096, 8}, {4097, 8},  {32, 16},  {64, 64},   {3, 4},    {200000, 8}};
    std::vector<MemoryBlock> blocks;
    for (int round = 0; round < 40; ++round)
        for (const Case &c : cases) {
            MemoryBlock b = arena->allocate(c.size, c.alignment);
            ASSERT_NE(b.pointer, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(b.pointer) % c.alignment, 0u) << c.size;
            EXPECT_GE(arena->allocated_size(b.pointer), c.size);
            std::memset(b.pointer, int(blocks.size() & 0xff), c.size);
            blocks.push_back({b.pointer, c.size});
        }
    // Checked only after all 480 allocations, so that a later block overlapping an earlier one is
    // caught too.
    for (u64 i = 0; i < blocks.size(); ++i) {
        const unsigned char *p = static_cast<const unsigned char *>(blocks[i].pointer);
        for (u64 j = 0; j < blocks[i].size; ++j)
            ASSERT_EQ(p[j], i & 0xff) << "block " << i << " was overwritten";
    }

    // A freed small block is the next one of its size; a large one goes straight back to the backing allocator.
    void *small = blocks[3].pointer;
    u64 live = backing.live_blocks();
    EXPECT_GT(arena->deallocate(small), 0u);
    // A request for 20 bytes is served from the same size as the 24-byte block just freed.
    EXPECT_EQ(arena->allocate(20, 8).pointer, small);
    EXPECT_GT(arena->deallocate(blocks[7].pointer), 4097u);
    // Only the large block left the backing allocator; the small one stayed within the arena.
    EXPECT_EQ(backing.live_blocks(), live - 1);
    EXPECT_EQ(arena->deallocate(nullptr), 0u);

    ConfigTreeArena::destroy(arena);
    EXPECT_EQ(backing.live_blocks(), 0u);
}

TEST(ConfigTreeArena, RefusedMemoryAnswersNothing)
{
    test::TestAllocator backing;
    backing.fail_nth(1);
    EXPECT_EQ(ConfigTreeArena::create(backing), nullptr);
    ConfigTreeArena *arena = ConfigTreeArena::create(backing);
    ASSERT_NE(arena, nullptr);
    EXPECT_EQ(ConfigTreeArena::from(arena), arena);
    EXPECT_EQ(ConfigTreeArena::from(&backing), nullptr);
    backing.fail_all();
    EXPECT_EQ(arena->allocate(100000, 8).pointer, nullptr);
    MemoryBlock b{};
    // Stops at the first refusal, or after 1000 blocks (64000 bytes) if none comes.
    for (int i = 0; i < 1000 && (b = arena->allocate(64, 8)).pointer; ++i) {
    }
    EXPECT_EQ(b.pointer, nullptr) << "the first chunk runs out and no other is given";
    backing.fail_nth(0);
    ConfigTreeArena::destroy(arena);
    EXPECT_EQ(backing.live_blocks(), 0u);
}

} // namespace config_tree_arena_test
} // namespace ironfern
