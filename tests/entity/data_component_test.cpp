/*
 * Tests the component that keeps a block of properties and a set of tags for each instance.
 * Properties are set one by one, growing the block by doubling, or arrive through spawn as
 * ready-made blocks in consecutive records. Tags come from those records or from
 * add_instance_to_tags, and queries return entity and id pairs. Several tests count live blocks in
 * the backing allocator to see that replaced or destroyed instances give their memory back. The
 * last one lets update clear away instances whose entities have died.
 */
#include "entity/data_component.h"

#include "entity/entity_manager.h"
#include "entity/property_block.h"
#include "foundation/global_random_state.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "support/test_allocator.h"
#include "writers/entity_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ironfern {
namespace {

class DataComponentTest : public ::testing::Test {
protected:
    void SetUp() override { create_entity_manager(); }
    void TearDown() override { destroy_entity_manager(); }
    Entity entity() { return entity_manager()->create(nullptr); }

    // Two allocators, so that block counts taken on backing leave out whatever is allocated from
    // tag_pages. Both are declared before data and outlive it.
    test::TestAllocator backing{"data_test"};
    test::TestAllocator tag_pages{"data_tags"};
    DataComponent data{backing, tag_pages};
    TempAllocator temp;
};

TEST_F(DataComponentTest, TenFloatsGrowTheBlockTo256Bytes)
{
    // The same number as the IdString32 of "data".
    EXPECT_EQ(data.component_type(), 0x8FD0D44Du);
    EXPECT_STREQ(data.allocator().name(), "data");
    const u32 i = data.create(entity(), 1);
    EXPECT_EQ(data.get_property(i, 1, temp).type, PropertyType::None);
    // A new instance has no block until its first property is set, and reading from it gives None.
    EXPECT_EQ(data.block(i), nullptr);
    for (u32 k = 1; k <= 9; ++k)
        data.set_property(i, k, PropertyValue::from_float(f32(k)));
    // Nine floats still fit in 128 bytes; the tenth forces the doubling to 256, and the earlier
    // values must survive it.
    EXPECT_EQ(property_block_size(data.block(i)), 128u);
    data.set_property(i, 10, PropertyValue::from_float(10.0f));
    EXPECT_EQ(property_block_size(data.block(i)), 256u);
    for (u32 k = 1; k <= 10; ++k)
        EXPECT_EQ(data.get_property(i, k, temp).number, f32(k));
    // Setting a property to none removes it.
    data.set_property(i, 4, PropertyValue::none());
    EXPECT_EQ(data.get_property(i, 4, temp).type, PropertyType::None);
}

TEST_F(DataComponentTest, AValueTooLargeForAnyBlockIsLoggedAndDropped)
{
    std::vector<std::string> lines;
    // The sink stores one category per log line, so the number of entries is the number of dropped
    // values.
    set_log_sink([](LogLevel, const char *category, const char *,
                    void *user) { static_cast<std::vector<std::string> *>(user)->push_back(category); },
                 &lines);
    const u32 i = data.create(entity(), 1);
    data.set_property(i, 1, PropertyValue::from_float(1.0f));
    const std::string huge(70000, 'h');
    data.set_property(i, 2, PropertyValue::string(huge.c_str()));
    // Fits only in the largest block: the block grows to it and no further.
    const std::string big(60000, 'b');
    // The first 60000-character string fits; a second would bring the text alone to 120000 bytes
    // and is dropped. With the 70000-character one that makes two log lines.
    data.set_property(i, 3, PropertyValue::string(big.c_str()));
    data.set_property(i, 4, PropertyValue::string(big.c_str()));
    // The sink holds a pointer to the local vector, so it is removed before the ASSERT below can
    // leave the test early.
    set_log_sink(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "DataComponent");
    EXPECT_EQ(property_block_size(data.block(i)), MAX_PROPERTY_BLOCK_SIZE);
    EXPECT_EQ(data.get_property(i, 2, temp).type, PropertyType::None);
    EXPECT_EQ(std::strlen(data.get_property(i, 3, temp).text), big.size());
    EXPECT_EQ(data.get_property(i, 1, temp).number, 1.0f);
}

TEST_F(DataComponentTest, SpawnedInstancesStartWithExactCopiesOfTheirBlocks)
{
    const Entity entities[2] = {entity(), entity()};
    // Record k goes to entities[indices[k]] with ids[k]: the first record to entities[1] under id
    // 7, the second to entities[0] under id 8.
    const u32 indices[2] = {1, 0};
    const u32 ids[2] = {7, 8};
    const std::vector<u8> first = test::PropertyBlockWriter().number(1, 3.0f).text(2, "door").bytes(64);
    const std::vector<u8> second = test::PropertyBlockWriter().boolean(5, true).bytes();
    std::vector<u8> records = test::data_instance({100, 200}, first);
    const std::vector<u8> more = test::data_instance({}, second);
    records.insert(records.end(), more.begin(), more.end());
    data.spawn(entities, 2, indices, ids, records.data(), u32(records.size()));

    const u32 a = data.lookup(entities[1], 7);
    const u32 b = data.lookup(entities[0], 8);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(std::memcmp(data.block(a), first.data(), first.size()), 0);
    EXPECT_EQ(std::memcmp(data.block(b), second.data(), second.size()), 0);
    EXPECT_STREQ(data.get_property(a, 2, temp).text, "door");
    // The first set that needs room doubles the resource block's own size.
    const u32 own = property_block_size(data.block(b));
    data.set_property(b, 6, PropertyValue::string("needs room"));
    EXPECT_EQ(property_block_size(data.block(b)), 2 * own);

    Array<EntityValuePair> tagged(backing);
    data.instances_with_tag(200, tagged);
    ASSERT_EQ(tagged.size(), 1u);
    EXPECT_EQ(tagged[0], (EntityValuePair{entities[1], 7}));

    // Spawning the same (entity, id) again replaces block and tags instead of piling them up.
    const u64 blocks_before = backing.live_blocks();
    // Only the first record is spawned this time, although the size covers both; the bytes after
    // it are left unread.
    data.spawn(entities, 1, indices, ids, records.data(), u32(records.size()));
    // An equal count means the old block was released when its copy was replaced.
    EXPECT_EQ(backing.live_blocks(), blocks_before);
    data.instances_with_tag(200, tagged);
    EXPECT_EQ(tagged.size(), 1u);
}

TEST_F(DataComponentTest, DamagedSpawnDataIsRefusedFromTheBadInstanceOn)
{
    set_log_silenced(true);
    const Entity entities[2] = {entity(), entity()};
    const u32 indices[2] = {0, 1};
    const u32 ids[2] = {1, 1};
    std::vector<u8> records = test::data_instance({}, test::PropertyBlockWriter().number(1, 1).bytes());
    std::vector<u8> second = test::data_instance({5}, test::PropertyBlockWriter().number(1, 2).bytes());
    // The record starts with a 4-byte tag count and one 4-byte tag, so byte 8 is the first byte of
    // the block.
    second[8] = 0xff; // the block's size runs past the data
    records.insert(records.end(), second.begin(), second.end());
    data.spawn(entities, 2, indices, ids, records.data(), u32(records.size()));
    // Too few bytes for the claimed tag count.
    const u32 many_tags[1] = {0x40000000};
    data.spawn(entities + 1, 1, indices, ids, many_tags, 4);
    set_log_silenced(false);
    // The instance before the damaged one is kept, while neither bad record leaves an instance
    // behind.
    EXPECT_NE(data.lookup(entities[0], 1), 0u);
    EXPECT_EQ(data.lookup(entities[1], 1), 0u);
}

TEST_F(DataComponentTest, TaggedQueriesNeverListDeadEntitiesAndDestroyUntags)
{
    const u32 tag = 77;
    Entity e[3] = {entity(), entity(), entity()};
    for (Entity x : e) {
        const u32 i = data.create(x, 1);
        data.add_instance_to_tags(i, &tag, 1);
    }
    // The instance of e[1] itself is not destroyed, so its tag entry remains and the query has to
    // filter it out.
    entity_manager()->destroy(e[1]);
    Array<EntityValuePair> out(backing);
    data.instances_with_tag(tag, out);
    ASSERT_EQ(out.size(), 2u);
    for (const EntityValuePair &p : out)
        EXPECT_NE(p.entity, e[1]);
    data.destroy(data.lookup(e[2], 1));
    data.instances_with_tag(tag, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].entity, e[0]);
    // Of three entries, destroying the instance of e[2] removed one. The entry of the dead e[1] is
    // still stored beside that of e[0], as queries skip such entries without erasing them.
    EXPECT_EQ(data.tags().chunk_size(0), 2u);
}

// However often an instance is given one tag, it is listed once, and its destroy takes it off the tag for good.
TEST_F(DataComponentTest, AnInstanceTaggedTwiceWithOneTagIsListedOnceAndUntaggedByItsDestroy)
{
    const u32 tag = 77, other = 78;
    struct Case {
        const char *what;
        std::vector<u32> spawned;              // the spawn record's tags
        std::vector<std::vector<u32>> added;   // then add_instance_to_tags calls
    };
    // The first and last of 130 entries carry the tag, and the 128 between them repeat the other
    // one, so a duplicate check that looks only at nearby tags would fail.
    std::vector<u32> far_apart(130, other); // a repeat 129 tags after the first
    far_apart[0] = tag;
    far_apart[129] = tag;
    const Case cases[] = {
        {"two calls", {}, {{tag}, {tag}}},
        {"one call naming it twice", {}, {{tag, other, tag}}},
        {"a spawn record repeating it", {tag, tag}, {}},
        {"a repeat far apart in the record", far_apart, {}},
        {"spawned, then added again", {other, tag}, {{tag}}},
    };
    const std::vector<u8> block = test::PropertyBlockWriter().number(1, 1).bytes();
    for (const Case &c : cases) {
        // Each case takes a new entity but reuses the same two tags, so an entry left over from an
        // earlier case would make the count exceed 1.
        const Entity e = entity();
        const u32 indices[1] = {0}, ids[1] = {3};
        const std::vector<u8> record = test::data_instance(c.spawned, block);
        data.spawn(&e, 1, indices, ids, record.data(), u32(record.size()));
        const u32 instance = data.lookup(e, 3);
        ASSERT_NE(instance, 0u) << c.what;
        for (const std::vector<u32> &tags : c.added)
            data.add_instance_to_tags(instance, tags.data(), u32(tags.size()));
        Array<EntityValuePair> out(backing);
        data.instances_with_tag(tag, out);
        ASSERT_EQ(out.size(), 1u) << c.what;
        EXPECT_EQ(out[0], (EntityValuePair{e, 3})) << c.what;
        // The entity stays alive, so an empty result cannot come from the filter for dead
        // entities; the entry itself must be gone.
        data.destroy(instance);
        data.instances_with_tag(tag, out);
        EXPECT_EQ(out.size(), 0u) << c.what << ": the entity lives on, its instance is gone";
        data.instances_with_tag(other, out);
        EXPECT_EQ(out.size(), 0u) << c.what;
    }
}

TEST_F(DataComponentTest, AfterTheirEntitiesDieUpdatesTakeTheInstancesAway)
{
    seed_global_random_state(4242);
    const u32 tag = 5;
    std::vector<Entity> entities;
    for (u32 n = 0; n < 40; ++n) {
        entities.push_back(entity());
        const u32 i = data.create(entities.back(), n % 3);
        data.set_property(i, 1, PropertyValue::from_float(f32(n)));
        data.add_instance_to_tags(i, &tag, 1);
    }
    // Each of the 40 instances owns one property block. Subtracting them gives the count that
    // should remain once they are gone.
    const u64 base_blocks = backing.live_blocks() - 40;
    for (Entity e : entities)
        entity_manager()->destroy(e);
    // Each update does a small, randomly placed share of the cleanup, so many rounds are needed.
    // The loop ends once only the reserved instance is left, and the limit stops it if that never
    // happens.
    for (u32 round = 0; round < 20000 && data.size() > 1; ++round)
        data.update();
    EXPECT_EQ(data.size(), 1u);
    EXPECT_EQ(backing.live_blocks(), base_blocks);
    // A reborn handle (same index, generation come round) finds nothing left behind: the map is empty too.
    for (Entity e : entities)
        EXPECT_EQ(data.first_instance(e), 0u);
    // The cleanup also has to take the instances off their tag, which leaves the chunk empty.
    EXPECT_EQ(data.tags().chunk_size(0), 0u);
}

} // namespace
} // namespace ironfern
