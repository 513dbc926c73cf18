/*
 * Exercises a store that records tags per entity and entities per tag, and checks after adds,
 * removals, arena growth, queries and sweeps that the two directions agree. Lists are read back
 * through `tags_of` and `entities_of`, which sort them, and are compared with expectations written
 * in tables, computed from loop indices or kept in a standard-library model. Block and arena sizes
 * are asserted as exact byte counts, so a change to list layout or growth policy shows up here.
 * Liveness comes from the global entity manager, so it must exist before a test makes entities or
 * asks for live ones.
 */
#include "world/tag_component.h"

#include "entity/entity_manager.h"
#include "foundation/global_random_state.h"
#include "foundation/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace ironfern {
namespace {

// Each test gets a fresh global entity manager. A store local to a test body is destroyed before
// `TearDown` runs, so the manager is still there while the store is torn down.
class TagComponentTest : public ::testing::Test {
protected:
    void SetUp() override { create_entity_manager(); }
    void TearDown() override { destroy_entity_manager(); }

    Entity make_entity() { return entity_manager()->create(nullptr); }
    std::vector<Entity> make_entities(u32 n)
    {
        std::vector<Entity> out;
        for (u32 i = 0; i < n; ++i)
            out.push_back(make_entity());
        return out;
    }
};

// Sorting makes the comparisons independent of the order inside a list. Duplicates are kept on
// purpose, so a value stored twice still fails an equality check.
std::vector<u32> sorted(const Array<u32> &values)
{
    std::vector<u32> out(values.data(), values.data() + values.size());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<u32> tags_of(const TagComponent &store, Entity entity)
{
    Array<u32> out(*default_allocator());
    store.tags_of_entity(entity, out);
    return sorted(out);
}

// The store is not const because `get_entities` also removes dead entities from the tag's list.
// Calling this helper can therefore change what later checks see.
std::vector<u32> entities_of(TagComponent &store, u32 tag)
{
    Array<u32> out(*default_allocator());
    store.get_entities(tag, out);
    return sorted(out);
}

TEST_F(TagComponentTest, OperationsKeepBothSidesInStep)
{
    TagComponent store;
    const Entity a = make_entity(), b = make_entity();
    enum Op { ADD, REMOVE, REMOVE_ALL };
    // One operation and the state expected after it. Only `a` and tag 7 are watched, so `b` shows
    // up solely through `entities_of_7`; `tag` is not used by REMOVE_ALL.
    struct Step {
        Op op;
        Entity entity;
        u32 tag;
        std::vector<u32> tags_of_a, entities_of_7;
        bool a_has_tags;
    };
    // The steps run in order on one store, so each expectation builds on the rows before it. For
    // example, after `a` holds {7, 9} and `b` holds {7}, removing 7 from `a` must leave {9} on one
    // side and {b} on the other. `std::min` and `std::max` put the pair in the sorted order that
    // `entities_of` returns.
    const Step steps[] = {
        {ADD, a, 7, {7}, {a}, true},
        {ADD, a, 7, {7}, {a}, true}, // twice: still one entry on each side
        {ADD, b, 7, {7}, {std::min(a, b), std::max(a, b)}, true},
        {ADD, a, 9, {7, 9}, {std::min(a, b), std::max(a, b)}, true},
        {REMOVE, a, 42, {7, 9}, {std::min(a, b), std::max(a, b)}, true}, // absent: nothing changes
        {REMOVE, b, 9, {7, 9}, {std::min(a, b), std::max(a, b)}, true},
        {REMOVE, a, 7, {9}, {b}, true},
        {REMOVE, a, 9, {}, {b}, false}, // one by one: no tags, the empty list stays
        {ADD, a, 7, {7}, {std::min(a, b), std::max(a, b)}, true},
        {REMOVE_ALL, a, 0, {}, {b}, false},
        {REMOVE_ALL, a, 0, {}, {b}, false},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step &s = steps[i];
        if (s.op == ADD)
            store.add_tag(s.entity, s.tag);
        else if (s.op == REMOVE)
            store.remove_tag(s.entity, s.tag);
        else
            store.remove_all_tags(s.entity);
        EXPECT_EQ(tags_of(store, a), s.tags_of_a) << "step " << i;
        EXPECT_EQ(entities_of(store, 7), s.entities_of_7) << "step " << i;
        EXPECT_EQ(store.has_tags(a), s.a_has_tags) << "step " << i;
        // The expected answer is derived from the row's own tag list, so `has_tag` cannot disagree
        // with what `tags_of` reports.
        EXPECT_EQ(store.has_tag(a, 7), std::count(s.tags_of_a.begin(), s.tags_of_a.end(), 7u) == 1) << "step " << i;
    }
    // The table ends with REMOVE_ALL, so `a` owns no block here. A single tag then brings back a
    // 64-byte block, which `remove_tag` leaves allocated even though `has_tags` turns false.
    EXPECT_EQ(store.entity_list_block_size(a), 0u) << "remove_all_tags frees the list";
    store.add_tag(a, 1);
    store.remove_tag(a, 1);
    EXPECT_FALSE(store.has_tags(a));
    EXPECT_EQ(store.entity_list_block_size(a), 64u) << "removed one by one, the list stays";
}

TEST_F(TagComponentTest, ListsMoveToDoubledBlocksWhenFull)
{
    TagComponent store;
    const Entity e = make_entity();
    // A 64-byte block has room for 16 u32 words but takes only 15 tags, so the sixteenth tag
    // forces the move to 128 bytes.
    for (u32 t = 1; t <= 15; ++t)
        store.add_tag(e, t);
    EXPECT_EQ(store.entity_list_block_size(e), 64u);
    store.add_tag(e, 16);
    EXPECT_EQ(store.entity_list_block_size(e), 128u);

    // The same rule on the tag side: 128 bytes are 32 words and hold 31 entities, so the
    // thirty-second moves the list to 256. The two size checks after the moves confirm that no
    // entry was lost.
    const std::vector<Entity> entities = make_entities(32);
    for (u32 i = 0; i < 31; ++i)
        store.add_tag(entities[i], 500);
    EXPECT_EQ(store.tag_list_block_size(500), 128u);
    store.add_tag(entities[31], 500);
    EXPECT_EQ(store.tag_list_block_size(500), 256u);
    EXPECT_EQ(entities_of(store, 500).size(), 32u);
    EXPECT_EQ(tags_of(store, e).size(), 16u);
}

TEST_F(TagComponentTest, EntityArenaGrowsAtTheHundredAndTwentyEighthListKeepingEveryList)
{
    TagComponent store;
    const std::vector<Entity> entities = make_entities(128);
    // Two tags still fit one 64-byte block, so each entity costs one block. 127 of them take 8128
    // of the 8192 bytes and the arena must not have grown yet.
    for (u32 i = 0; i < 127; ++i) {
        store.add_tag(entities[i], 1);
        // A tag unique to the entity makes lists distinguishable, so one copied to the wrong owner
        // during growth would be noticed.
        store.add_tag(entities[i], 100 + i);
        ASSERT_EQ(store.entity_arena_size(), 8192u) << "entity " << i;
    }
    store.add_tag(entities[127], 1);
    EXPECT_EQ(store.entity_arena_size(), 16384u);
    for (u32 i = 0; i < 127; ++i)
        EXPECT_EQ(tags_of(store, entities[i]), (std::vector<u32>{1, 100 + i})) << "entity " << i;
    EXPECT_EQ(tags_of(store, entities[127]), std::vector<u32>{1});
    EXPECT_EQ(entities_of(store, 1).size(), 128u);
}

// A model of both directions checked after random changes in arenas far too small, so that both grow many times
// from sizes whose buddy trees leave little room.
TEST_F(TagComponentTest, TinyArenasGrowWithoutLosingAList)
{
    // A new store and new entities for each starting size keep the runs independent of each other.
    for (u32 arena : {256u, 384u, 640u, 1024u}) {
        TagComponent store(arena);
        const std::vector<Entity> entities = make_entities(60);
        std::map<Entity, std::set<u32>> model;
        // The seed depends only on the arena size, so a failure repeats with the same sequence of
        // operations.
        u32 state = 12345 + arena;
        for (u32 step = 0; step < 4000; ++step) {
            state = random_step(state);
            const Entity e = entities[random_index(state, 60)];
            state = random_step(state);
            const u32 tag = 1 + random_index(state, 40);
            state = random_step(state);
            const u32 what = random_index(state, 10);
            // Seven in ten steps add, two remove one tag and one clears the entity. The bias
            // towards adding keeps lists filling up, while removals hand blocks back in between.
            if (what < 7) {
                store.add_tag(e, tag);
                model[e].insert(tag);
            } else if (what < 9) {
                store.remove_tag(e, tag);
                model[e].erase(tag);
            } else {
                store.remove_all_tags(e);
                model[e].clear();
            }
        }
        // The expected reverse direction is rebuilt from the model rather than tracked separately.
        // Sets iterate in ascending order, which matches the sorted vectors.
        std::map<u32, std::set<Entity>> by_tag;
        for (Entity e : entities) {
            const std::set<u32> &tags = model[e];
            EXPECT_EQ(tags_of(store, e), std::vector<u32>(tags.begin(), tags.end())) << "arena " << arena;
            for (u32 t : tags)
                by_tag[t].insert(e);
            // Tags 0 and 41 lie just outside the drawn range 1 to 40, so both must be reported
            // absent for every entity.
            for (u32 t = 0; t <= 41; ++t)
                EXPECT_EQ(store.has_tag(e, t), tags.count(t) == 1) << "arena " << arena << " tag " << t;
        }
        for (u32 t = 1; t <= 40; ++t)
            EXPECT_EQ(entities_of(store, t), std::vector<u32>(by_tag[t].begin(), by_tag[t].end()))
                << "arena " << arena << " tag " << t;
    }
}

TEST_F(TagComponentTest, QueriesReportOnlyLiveEntitiesAndPruneTheDead)
{
    TagComponent store;
    const std::vector<Entity> entities = make_entities(7);
    for (Entity e : entities)
        store.add_tag(e, 3);
    entity_manager()->destroy(entities[1]);
    entity_manager()->destroy(entities[4]);

    u32 buffer[2] = {};
    // The result is the full live count, 7 minus 2 destroyed, even though the buffer has room for
    // only two handles.
    EXPECT_EQ(store.entities_with_tag(3, buffer, 2), 5u);
    for (u32 e : buffer)
        EXPECT_TRUE(entity_manager()->alive(e));
    EXPECT_EQ(store.entities_with_tag(99, buffer, 2), 0u);

    store.add_tag(entities[2], 8);
    store.add_tag(entities[3], 8);
    entity_manager()->destroy(entities[3]);
    EXPECT_EQ(entities_of(store, 8), std::vector<u32>{entities[2]});
    // get_entities removed the dead one: the list now holds one value.
    EXPECT_EQ(store.entities_with_tag(8, nullptr, 0), 1u);
}

// A query remembers that a tag's list held only live entities; whatever can make one of them dead afterwards must
// not let the next query report it.
TEST_F(TagComponentTest, AListCheckedByAQueryIsCheckedAgainOnceAnEntityMayHaveDied)
{
    enum Change { NOTHING, DESTROY_ONE, ADD_A_DEAD_HANDLE, NEW_ENTITY_MANAGER };
    struct Case {
        Change change;
        u32 live_after;
    };
    // Four live entities are tagged in each case. Destroying one leaves 3, adding the dead handle
    // leaves 4 because it must not be counted, and a new manager leaves 0.
    const Case cases[] = {{NOTHING, 4}, {DESTROY_ONE, 3}, {ADD_A_DEAD_HANDLE, 4}, {NEW_ENTITY_MANAGER, 0}};
    for (const Case &c : cases) {
        TagComponent store;
        const std::vector<Entity> entities = make_entities(4);
        const Entity dead = make_entity();
        entity_manager()->destroy(dead);
        for (Entity e : entities)
            store.add_tag(e, 6);
        u32 buffer[8] = {};
        // This first query has to come before the change, since it is what marks the list as
        // checked.
        ASSERT_EQ(store.entities_with_tag(6, buffer, 8), 4u) << "case " << c.change;
        if (c.change == DESTROY_ONE)
            entity_manager()->destroy(entities[2]);
        if (c.change == ADD_A_DEAD_HANDLE)
            store.add_tag(dead, 6);
        // The replacement manager has created nothing, so none of the old handles may count as
        // alive. `TearDown` later destroys this replacement.
        if (c.change == NEW_ENTITY_MANAGER) {
            destroy_entity_manager();
            create_entity_manager();
        }
        const u32 reported = store.entities_with_tag(6, buffer, 8);
        EXPECT_EQ(reported, c.live_after) << "case " << c.change;
        for (u32 i = 0; i < reported && i < 8; ++i)
            EXPECT_TRUE(entity_manager()->alive(buffer[i])) << "case " << c.change;
        EXPECT_EQ(entities_of(store, 6).size(), c.live_after) << "case " << c.change;
        // The `entities_of` call just before may have pruned the list, so the count is asked for
        // once more to see that it stays the same.
        EXPECT_EQ(store.entities_with_tag(6, buffer, 8), c.live_after) << "case " << c.change << ", asked again";
    }
}

// Past the doubling limit an arena grows by an eighth of its size, and every list comes along.
TEST_F(TagComponentTest, ALargeArenaGrowsByAnEighthKeepingEveryList)
{
    TagComponent store(TagComponent::ARENA_DOUBLING_LIMIT);
    std::vector<Entity> entities;
    // Entities are added until the arena first changes size, so the test needs no fixed count of
    // how many lists fit.
    while (store.entity_arena_size() == TagComponent::ARENA_DOUBLING_LIMIT) {
        entities.push_back(make_entity());
        // The size is read after the push, so index i gets tag 1 + (i + 1) % 3: the first entity
        // gets 2, the second 3, the third 1. The check below uses the same formula.
        store.add_tag(entities.back(), 1 + u32(entities.size()) % 3);
    }
    EXPECT_EQ(store.entity_arena_size(), TagComponent::ARENA_DOUBLING_LIMIT / 8 * 9);
    // Growth must not come early: more than nine tenths of the list units the arena could hold
    // have to be in use first.
    EXPECT_GT(entities.size(), TagComponent::ARENA_DOUBLING_LIMIT / TagComponent::ENTITY_LIST_UNIT * 9 / 10);
    for (u32 i = 0; i < entities.size(); ++i)
        ASSERT_EQ(tags_of(store, entities[i]), std::vector<u32>{1 + (i + 1) % 3}) << "entity " << i;
    // Each entity has exactly one of the three tags, so the live counts must add up to the number
    // of entities.
    u64 listed = 0;
    for (u32 tag = 1; tag <= 3; ++tag)
        listed += store.entities_with_tag(tag, nullptr, 0);
    EXPECT_EQ(listed, entities.size());
}

TEST_F(TagComponentTest, PropertiesAndSpawnDataAddTags)
{
    TagComponent store;
    const Entity e = make_entity();
    Allocator &temp = *default_allocator();
    store.set_property(e, 77, PropertyValue::from_float(1.0f));
    EXPECT_FALSE(store.has_tag(e, 77)) << "a number is ignored";
    // Entity 0 is refused as a target, and reading a property from it below gives the type None.
    store.set_property(0, 77, PropertyValue::boolean(true));
    EXPECT_FALSE(store.has_tags(0));
    store.set_property(e, 77, PropertyValue::boolean(true));
    EXPECT_TRUE(store.has_tag(e, 77));
    EXPECT_EQ(store.get_property(e, 77, temp).type, PropertyType::Bool);
    EXPECT_EQ(store.get_property(e, 77, temp).bits, 1u);
    EXPECT_EQ(store.get_property(0, 77, temp).type, PropertyType::None);
    store.set_property(e, 77, PropertyValue::boolean(false));
    EXPECT_FALSE(store.has_tag(e, 77));
    // An entity serves as its own single instance, so the walk from `first_instance` ends at once
    // with 0.
    EXPECT_EQ(store.instance_owner(e).entity, e);
    EXPECT_EQ(store.first_instance(e), e);
    EXPECT_EQ(store.next_instance(e), 0u);

    const Entity spawned[2] = {make_entity(), make_entity()};
    const u32 indices[2] = {1, 0};
    const u32 ids[2] = {};
    // Each record is a count followed by that many tags, and `indices` picks the entity it belongs
    // to. The first record, 2 then 0xa and 0xb, goes to `spawned[1]`; the second, 1 then 0xa, goes
    // to `spawned[0]`.
    const i32 records[] = {2, 0xa, 0xb, 1, 0xa};
    store.spawn(spawned, 2, indices, ids, records, sizeof(records));
    EXPECT_EQ(tags_of(store, spawned[1]), (std::vector<u32>{0xa, 0xb}));
    EXPECT_EQ(tags_of(store, spawned[0]), std::vector<u32>{0xa});

    // Records that claim more than the data holds are refused whole.
    const Entity other = make_entity();
    // The first record is complete, but the second claims 5 tags with one value left. Even 0xc
    // from the valid record must not reach `other`.
    const i32 short_records[] = {1, 0xc, 5, 0xd};
    store.spawn(&other, 2, indices + 1, ids, short_records, sizeof(short_records));
    // A negative count is refused, and so is a size of 2 bytes, which is too short for one count.
    const i32 negative[] = {-1};
    store.spawn(&other, 1, indices + 1, ids, negative, sizeof(negative));
    store.spawn(&other, 1, indices + 1, ids, negative, 2);
    EXPECT_FALSE(store.has_tags(other));
}

TEST_F(TagComponentTest, GcStepEmptiesBothMapsOfDeadEntitiesOverFrames)
{
    TagComponent store;
    const std::vector<Entity> entities = make_entities(10000);
    // This gives 10000 entity lists but only 19 tag lists, tags 0 to 15 and 1000 to 1002, so the
    // sweep meets both many short lists and a few very long ones.
    for (u32 i = 0; i < entities.size(); ++i) {
        store.add_tag(entities[i], i % 16);
        store.add_tag(entities[i], 1000 + i % 3);
    }
    for (Entity e : entities)
        entity_manager()->destroy(e);
    const u32 before = global_random_state()->load();
    u32 frames = 0;
    // The cap turns a sweep that stops making progress into a failed check instead of an endless
    // loop.
    while ((store.entity_count() || store.tag_count()) && frames < 100)
        store.gc_step(), ++frames;
    EXPECT_EQ(store.entity_count(), 0u);
    EXPECT_EQ(store.tag_count(), 0u);
    EXPECT_NE(global_random_state()->load(), before) << "the sweeps advance the shared state";

    // With a live entity in every list, a step ends at the first live entity it draws.
    const Entity live = make_entity();
    const std::vector<Entity> dead = make_entities(50);
    store.add_tag(live, 5);
    for (Entity e : dead)
        store.add_tag(e, 5);
    for (Entity e : dead)
        entity_manager()->destroy(e);
    // One step may stop early on the live entity, so many are run to let random draws reach all 50
    // dead ones.
    for (u32 i = 0; i < 200; ++i)
        store.gc_step();
    // The count is checked before `entities_of`, which prunes dead handles itself and could hide
    // what the sweep left behind.
    EXPECT_EQ(store.entity_count(), 1u);
    EXPECT_EQ(entities_of(store, 5), std::vector<u32>{live});
    EXPECT_EQ(tags_of(store, live), std::vector<u32>{5});
}

} // namespace
} // namespace ironfern
