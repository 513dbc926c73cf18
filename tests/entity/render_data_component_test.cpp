// The render data component while no render configuration declares renderable types: tags and blocks from spawn
// records (damaged ones refused), properties growing the block, tag queries that never answer dead entities,
// destroy callbacks, re-spawns that replace, the frame's sweep, and the proxy's render-data ids.
#include "entity/entity_manager.h"
#include "entity/entity_spawner.h"
#include "entity/mesh_component.h"
#include "entity/property_block.h"
#include "entity/property_key.h"
#include "entity/render_data_component.h"
#include "entity/scene_graph_component.h"
#include "entity/transform_component.h"
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "render/render_world_proxy.h"
#include "support/entity_manager_scope.h"
#include "support/log_lines.h"
#include "writers/entity_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ironfern {
namespace render_data_component_test {

using namespace test;

// No renderable type is declared for these tags, so they do no more than file instances. TAG_OTHER
// is left out of all spawn records, and also serves as a property key that no block holds.
const u32 TAG_SKY = 0x51, TAG_FOG = 0x52, TAG_OTHER = 0x53;

// The process's entity manager for one test; a member made before the components, which register with it.
class RenderDataComponentTest : public ::testing::Test {
protected:
    Entity entity() { return entity_manager()->create(nullptr); }
    // Returns the pairs filed under a tag, ordered by entity so that tests don't depend on the
    // component's own order. Pairs of the same entity are not ordered among themselves, so a list
    // compared whole should name each entity once.
    std::vector<EntityValuePair> with_tag(u32 tag) const
    {
        Array<EntityValuePair> out(*default_allocator());
        component->instances_with_tag(tag, out);
        std::vector<EntityValuePair> pairs(out.begin(), out.end());
        std::sort(pairs.begin(), pairs.end(),
                  [](const EntityValuePair &a, const EntityValuePair &b) { return a.entity < b.entity; });
        return pairs;
    }
    // Feeds the component spawn records directly, without a spawner. Record k belongs to
    // entities[k] and ids[k] through the identity index list, so an entity that gets two instances
    // is listed twice. The records lie back to back in data, in the same order.
    void spawn(const std::vector<Entity> &entities, const std::vector<u32> &ids, const std::vector<u8> &data)
    {
        std::vector<u32> indices(entities.size());
        for (u32 k = 0; k < indices.size(); ++k)
            indices[k] = k;
        component->spawn(entities.data(), u32(entities.size()), indices.data(), ids.data(), data.data(),
                         u32(data.size()));
        component->on_spawn_complete(entities.data(), u32(entities.size()));
    }

    EntityManagerScope entity_manager_scope;
    ProxyAllocator backing{"render_data_component_test", *default_allocator(), 1};
    RenderWorldProxy proxy;
    TransformComponent transforms{proxy, backing};
    // Declared last and so destroyed first, while the proxy, the transforms and the backing
    // allocator it was given still exist.
    std::unique_ptr<RenderDataComponent> component =
        std::make_unique<RenderDataComponent>(&proxy, &transforms, backing);
};

// Joins spawn records into one run of bytes. There is no separator: where a record ends follows
// from its own tag count and block size.
std::vector<u8> operator+(std::vector<u8> a, const std::vector<u8> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(RenderDataComponentTest, SpawnedInstancesAreFiledUnderTheirTagsWithACopyOfTheirBlockAndNoRenderData)
{
    const u32 colour = property_key_from_path("colour"), name = property_key_from_path("name");
    // Three records for (a, 1), (a, 2) and (b, 1): one with two tags, one with neither tags nor
    // properties, and one whose colour is an array instead of a number.
    const std::vector<u8> data =
        data_instance({TAG_SKY, TAG_FOG}, PropertyBlockWriter().number(colour, 0.5f).text(name, "dusk").bytes()) +
        data_instance({}, PropertyBlockWriter().bytes()) +
        data_instance({TAG_FOG}, PropertyBlockWriter().floats(colour, {1, 2, 3}).bytes());
    const Entity a = entity(), b = entity();
    spawn({a, a, b}, {1, 2, 1}, data);

    const u32 sky = component->lookup(a, 1);
    // Index 0 means that there is no such instance.
    ASSERT_NE(sky, 0u);
    EXPECT_EQ(with_tag(TAG_SKY), (std::vector<EntityValuePair>{{a, 1}}));
    EXPECT_EQ(with_tag(TAG_FOG), (std::vector<EntityValuePair>{{a, 1}, {b, 1}}));
    EXPECT_TRUE(with_tag(TAG_OTHER).empty());
    for (u32 i : {sky, component->lookup(a, 2), component->lookup(b, 1)})
        EXPECT_EQ(component->render_data_id(i), 0u) << "no tag names a renderable type";
    Allocator &unused = *default_allocator();
    const PropertyValue text = component->get_property(sky, name, unused);
    ASSERT_EQ(text.type, PropertyType::String);
    EXPECT_STREQ(text.text, "dusk");
    EXPECT_EQ(component->get_property(sky, colour, unused).number, 0.5f);
    EXPECT_EQ(component->get_property(component->lookup(b, 1), colour, unused).count, 3u);
    EXPECT_EQ(component->get_property(sky, TAG_OTHER, unused).type, PropertyType::None);
    EXPECT_EQ(component->get_property(component->create(b, 9), colour, unused).type, PropertyType::None)
        << "an instance without a block";

    // The same (entity, id) again replaces its block and tags instead of adding to them.
    const u64 bytes_before = component->allocator().total_allocated();
    spawn({a}, {1}, data_instance({TAG_SKY}, PropertyBlockWriter().number(colour, 2.0f).bytes()));
    EXPECT_EQ(with_tag(TAG_SKY).size(), 1u);
    // The new record names just TAG_SKY, so a must have left TAG_FOG while b stays.
    EXPECT_TRUE(with_tag(TAG_FOG).size() == 1u && with_tag(TAG_FOG)[0].entity == b);
    EXPECT_EQ(component->get_property(component->lookup(a, 1), colour, unused).number, 2.0f);
    EXPECT_LE(component->allocator().total_allocated(), bytes_before) << "the first block is freed";
}

TEST_F(RenderDataComponentTest, DamagedSpawnDataIsRefusedFromTheFirstBadInstanceOn)
{
    const u32 key = property_key_from_path("text");
    // With one tag the record is laid out as the tag count at byte 0, the tag at 4 and the block
    // from 8, whose first word is its size. The damage below is written at those offsets.
    const std::vector<u8> good = data_instance({TAG_SKY}, PropertyBlockWriter().text(key, "abc").bytes());
    struct Damage {
        const char *what;
        std::vector<u8> second;
    };
    std::vector<u8> unterminated = good;
    // The string's bytes sit at the end of the block: overwrite its NUL and padding.
    std::fill(unterminated.end() - 4, unterminated.end(), u8('x'));
    std::vector<u8> oversized = good;
    const u32 huge_size = 0x1000;
    std::memcpy(oversized.data() + 8, &huge_size, 4);
    std::vector<u8> many_tags = good;
    // At 4 bytes per tag this is 2^32 bytes, which becomes 0 in 32 bit arithmetic. A bounds check
    // has to hold up against that and not just against counts that are plainly too big.
    const u32 huge_count = 0x40000000u;
    std::memcpy(many_tags.data(), &huge_count, 4);
    const Damage damages[] = {
        {"string without its terminator", unterminated},
        {"block larger than the data", oversized},
        {"tag count past the data", many_tags},
        {"cut inside the tag count", {1, 0}},
        {"block cut short", std::vector<u8>(good.begin(), good.end() - 4)},
    };
    for (const Damage &d : damages) {
        LogLines log;
        const Entity a = entity(), b = entity();
        // A good record goes first in each case: the instance before the damage must survive, the
        // damaged one must not exist, and exactly one error must name index 1. Records vary in
        // length, so nothing after a bad one can be located reliably.
        spawn({a, b}, {1, 1}, good + d.second);
        EXPECT_NE(component->lookup(a, 1), 0u) << d.what;
        EXPECT_EQ(component->lookup(b, 1), 0u) << d.what;
        ASSERT_EQ(log.errors.size(), 1u) << d.what;
        EXPECT_EQ(log.errors[0], "RenderDataComponent: Spawn data of \"render_data\" is damaged at instance 1 of 2")
            << d.what;
    }
}

// Follows one instance from no block at all through three growths. Growing replaces the block, so
// a pointer from block() or a text or array read earlier must not be kept across set_property.
TEST_F(RenderDataComponentTest, SetPropertyStartsA128ByteBlockDoublesItAsNeededAndDeletesWithNone)
{
    const u32 i = component->create(entity(), 1);
    const u32 small = property_key_from_path("small"), big = property_key_from_path("big");
    component->set_property(i, small, PropertyValue::from_float(3));
    ASSERT_NE(component->block(i), nullptr);
    EXPECT_EQ(property_block_size(component->block(i)), RenderDataComponent::FIRST_BLOCK_SIZE);

    // Each array under its own key: 16 header bytes, 12 per key, the payloads; the block doubles until all fit.
    struct Step {
        u32 key;
        u32 floats;
        u32 block_size;
    };
    // The totals include the key "small" and the arrays set before. 16 + 2 * 12 + 96 = 136 passes
    // 128 and gives 256; 16 + 3 * 12 + 96 + 400 = 548 passes 512 and gives 1024; 16 + 4 * 12 + 96
    // + 400 + 4000 = 4560 passes 4096 and gives 8192.
    const Step steps[] = {{big, 24, 256}, {big + 1, 100, 1024}, {big + 2, 1000, 8192}};
    for (const Step &s : steps) {
        std::vector<f32> values(s.floats);
        for (u32 k = 0; k < s.floats; ++k)
            values[k] = f32(k);
        component->set_property(i, s.key, PropertyValue::float_array(values.data(), s.floats));
        EXPECT_EQ(property_block_size(component->block(i)), s.block_size) << s.floats;
        const PropertyValue back = component->get_property(i, s.key, *default_allocator());
        ASSERT_EQ(back.count, s.floats);
        // The last element shows that the whole array was copied, not just its start.
        EXPECT_EQ(back.floats[s.floats - 1], f32(s.floats - 1));
        EXPECT_EQ(component->get_property(i, small, *default_allocator()).number, 3.0f) << "kept through growth";
    }
    component->set_property(i, small, PropertyValue::none());
    EXPECT_EQ(component->get_property(i, small, *default_allocator()).type, PropertyType::None);

    // Capturing starts here, so the single expected error belongs to the call below. set_property
    // returns nothing, which makes the log the one place where this failure shows.
    LogLines log;
    std::vector<f32> too_many(20000, 1.0f);
    component->set_property(i, big, PropertyValue::float_array(too_many.data(), u32(too_many.size())));
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_NE(log.errors[0].find("does not fit"), std::string::npos);
}

// Destroying an entity must remove its instances, tags and blocks inside the destroy call itself;
// the checks that follow it run before any update. The update loop afterwards only closes the gaps
// left in the instance array.
TEST_F(RenderDataComponentTest, ADeadEntityIsNeverAnsweredAndItsInstancesGoAtOnce)
{
    const Entity a = entity(), b = entity();
    spawn({a, a, b}, {1, 2, 1},
          data_instance({TAG_SKY}, PropertyBlockWriter().number(1, 1).bytes()) +
              data_instance({TAG_SKY}, PropertyBlockWriter().bytes()) +
              data_instance({TAG_SKY, TAG_FOG}, PropertyBlockWriter().bytes()));
    // Measured with all three blocks alive. It must drop right after the destroy, which shows that
    // the blocks are freed then and not at a later sweep.
    const u64 live_bytes = component->allocator().total_allocated();
    entity_manager()->destroy(a);
    EXPECT_EQ(with_tag(TAG_SKY), (std::vector<EntityValuePair>{{b, 1}}));
    EXPECT_EQ(component->first_instance(a), 0u) << "the destroy callback took both instances";
    EXPECT_LT(component->allocator().total_allocated(), live_bytes);

    // Tags added later go with the entity too.
    {
        const Entity c = entity();
        const u32 i = component->create(c, 3);
        const u32 tags[1] = {TAG_OTHER};
        // These tags come from a direct call instead of a spawn record, and must be cleaned up in
        // the same way.
        component->add_instance_to_tags(i, tags, 1);
        EXPECT_EQ(with_tag(TAG_OTHER).size(), 1u);
        entity_manager()->destroy(c);
        EXPECT_TRUE(with_tag(TAG_OTHER).empty());
    }

    // The frame's step compacts the freed slots; the survivor keeps its block.
    for (u32 step = 0; step < 64 && component->size() > 2; ++step)
        component->update();
    // One instance is left, and slot 0, which stands for no instance, is counted too. The loop
    // above is capped at 64 steps, so a sweep that never finishes fails here instead of hanging.
    EXPECT_EQ(component->size(), 2u);
    // Compaction can move an instance to another slot, so the index has to be looked up again. The
    // block and the tag entry must have followed it.
    const u32 moved = component->lookup(b, 1);
    ASSERT_NE(moved, 0u);
    EXPECT_NE(component->block(moved), nullptr);
    EXPECT_EQ(with_tag(TAG_FOG), (std::vector<EntityValuePair>{{b, 1}}));
}

// Runs a written entity resource through a real spawner with two component managers, to check that
// each gets its own data and that destroying the entities clears both.
TEST_F(RenderDataComponentTest, AnEntityResourceReachesTheMeshAndRenderDataComponentsThroughTheSpawner)
{
    // Declared first, so it also captures what the managers and the spawner log while they are
    // built.
    LogLines log;
    SceneGraphComponent graphs(proxy, nullptr, transforms, backing);
    MeshComponent meshes(proxy, nullptr, transforms, &graphs, backing);
    EntitySpawner spawner(backing, nullptr);
    spawner.add_component_manager(component.get());
    spawner.add_component_manager(&meshes);
    EntityWriter writer;
    // The first entity written gets index 0 and the second, placed under it, index 1. The instance
    // calls below refer to these indices, and the spawned entities come back in the same order.
    const u32 root = writer.entity();
    writer.entity(root);
    writer.component(IdString32("render_data").id)
        .instance(1, 0x77, 4)
        .data(data_instance({TAG_SKY}, PropertyBlockWriter().number(1, 2).bytes()));
    writer.component(IdString32("mesh").id).instance(0, 0x78, 6).data(mesh_instance(0x1234, 0x55, 0x2, {}, 0, {}));
    const std::vector<u8> bytes = writer.bytes();
    Array<u32> entities(backing);
    spawner.spawn(bytes.data(), bytes.size(), nullptr, nullptr, nullptr, entities, nullptr, nullptr);
    ASSERT_EQ(entities.size(), 2u);
    // The record was written for entity index 1 with id 4, so it must be filed under the second
    // spawned entity.
    EXPECT_EQ(with_tag(TAG_SKY), (std::vector<EntityValuePair>{{entities[1], 4}}));
    EXPECT_NE(meshes.lookup(entities[0], 6), 0u);
    // The streamed message is evaluated only when the check fails, so errors[0] is not touched
    // while the list is empty.
    EXPECT_TRUE(log.errors.empty()) << log.errors[0];
    ASSERT_EQ(log.warnings.size(), 1u) << "a mesh without materials";
    for (u32 e : entities)
        entity_manager()->destroy(e);
    // The old entity values are used just as lookup keys here; both managers must answer 0 for
    // them.
    EXPECT_EQ(meshes.lookup(entities[0], 6), 0u);
    EXPECT_EQ(component->lookup(entities[1], 4), 0u);
    entities.set_capacity(0);
}

// Ids start at 1, since 0 marks an instance without render data. After 1 and 2 are handed out and
// 1 is freed, the next request gets 1 back, and with the free list empty again the one after gets
// 3.
TEST_F(RenderDataComponentTest, TheProxyHandsOutRenderDataIdsFromItsFreeListBeforeNewOnes)
{
    const int type = 0;
    const u32 first = proxy.create_render_data(&type, -1);
    const u32 second = proxy.create_render_data(&type, 7);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    proxy.free_render_data_id(first);
    EXPECT_EQ(proxy.free_render_data_id_count(), 1u);
    EXPECT_EQ(proxy.create_render_data(&type, -1), first);
    EXPECT_EQ(proxy.create_render_data(&type, -1), 3u);
    // With no render configuration there are no types to find, and the answer is null.
    EXPECT_EQ(proxy.find_renderable_type(IdString32("shading_environment").id), nullptr);
}

} // namespace render_data_component_test
} // namespace ironfern
