/*
 * Checks lists of entity-value pairs kept per key in chunks of 128: how chunks and pages grow,
 * what gathering returns, how removal and refilling work, and the sweep of dead entities. The
 * fixture builds new lists for each test on one test allocator, which the output arrays and the
 * entity manager share. Chunks are read by index, and a chunk gets its index when a key first
 * needs it, so the expected sizes depend on the order of the add calls.
 */
#include "entity/keyed_entity_lists.h"

#include "entity/entity_manager.h"
#include "foundation/global_random_state.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace {

class KeyedEntityListsTest : public ::testing::Test {
protected:
    test::TestAllocator backing{"keyed_lists"};
    KeyedEntityLists lists{backing};
};

TEST_F(KeyedEntityListsTest, A129thPairStartsASecondChunkAndGatherKeepsChunkOrder)
{
    const u32 key = 42;
    for (u32 i = 0; i < 129; ++i)
        lists.add(i + 1, i, &key, 1);
    EXPECT_EQ(lists.chunk_count(), 2u);
    EXPECT_EQ(lists.chunk_size(0), 128u);
    EXPECT_EQ(lists.chunk_size(1), 1u);
    Array<EntityValuePair> out(backing);
    // A pair already in the array shows that gather appends without clearing: 1 + 129 gives 130.
    out.push_back({99, 99});
    lists.gather(key, out);
    ASSERT_EQ(out.size(), 130u);
    EXPECT_EQ(out[0].entity, 99u);
    for (u32 i = 0; i < 129; ++i)
        EXPECT_EQ(out[i + 1].value, i);
    lists.gather(7, out);
    EXPECT_EQ(out.size(), 130u);
}

TEST_F(KeyedEntityListsTest, SixtyFiveKeysTakeTwoPages)
{
    for (u32 k = 0; k < 65; ++k)
        lists.add(1, 0, &k, 1);
    EXPECT_EQ(lists.chunk_count(), 65u);
    EXPECT_EQ(lists.page_count(), 2u);
    EXPECT_EQ(backing.live_blocks(), 2u + 3u);
}

TEST_F(KeyedEntityListsTest, RemoveTakesThePairOutOfEveryChunkAndAddRefillsTheLastChunkWithRoom)
{
    const u32 keys[2] = {1, 2};
    lists.add(5, 50, keys, 2);
    lists.add(6, 60, keys, 2);
    lists.remove(5, 50);
    EXPECT_EQ(lists.chunk_size(0), 1u);
    EXPECT_EQ(lists.chunk_size(1), 1u);
    Array<EntityValuePair> out(backing);
    lists.gather(2, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (EntityValuePair{6, 60}));
    lists.remove(5, 50);
    EXPECT_EQ(lists.chunk_size(0), 1u);

    // Fill key 1 to a second chunk, empty part of the first: new pairs still go to the later chunk.
    for (u32 i = 0; i < 128; ++i)
        lists.add(100 + i, i, keys, 1);
    // Key 1 still held (6, 60), so 127 of the 128 adds fill chunk 0 and the last one opens chunk
    // 2; chunk 1 belongs to key 2.
    ASSERT_EQ(lists.chunk_count(), 3u);
    lists.remove(6, 60);
    lists.add(7, 70, keys, 1);
    EXPECT_EQ(lists.chunk_size(0), 127u);
    EXPECT_EQ(lists.chunk_size(2), 2u);
}

TEST_F(KeyedEntityListsTest, TheDeadSweepRemovesPairsOfDeadEntitiesAndLeavesTheSharedStateAlone)
{
    EntityManager entities(backing);
    EXPECT_EQ(lists.collect_dead(entities), 0u);
    const u32 key = 3;
    Entity dead = entities.create(nullptr);
    for (u32 i = 0; i < 20; ++i)
        lists.add(dead, i, &key, 1);
    entities.destroy(dead);
    // The sweep must not draw from or reseed the shared random state, so a known seed has to read
    // back unchanged.
    seed_global_random_state(777);
    u32 removed = 0;
    for (u32 round = 0; round < 3; ++round)
        removed += lists.collect_dead(entities);
    EXPECT_EQ(global_random_state()->load(), 777u);
    // Every pair is dead, so the first round takes them all; later rounds meet the empty chunk.
    EXPECT_EQ(removed, 20u);
    EXPECT_EQ(lists.chunk_size(0), 0u);
    // An empty chunk stops the sweep at once.
    EXPECT_EQ(lists.collect_dead(entities), 0u);
}

} // namespace
} // namespace ironfern
