// A level on the real simulation: its trigger volumes become trigger actors of the world's physics world that
// report a unit falling through them to the level's flow routing in the frames it crosses their faces, are filtered
// by object sets, and go with the level; the level unit and the volume units show only the meshes of the selected
// object sets, and their actors follow.
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/actor.h"
#include "physics/physics_properties.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "render/mesh_object.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "scene/unit_manager.h"
#include "support/unit_resource_fixture.h"
#include "world/level.h"
#include "world/level_resource.h"
#include "world/unit.h"
#include "world/world.h"
#include "writers/level_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace level_physics_test {

using namespace test;

// Both template names are nonzero, so the constructor can append them after entry 0 and the tables
// stay ascending.
const u32 TRIGGER_SHAPES = 0x7a11, DYNAMIC_TEMPLATE = 0xd1, BODY = 0x3003;
const u32 SET_A = IdString32("A").id, SET_B = IdString32("B").id;
const u32 FLOW_NODE = 7;

// A cube, since one half extent serves the three axes. The geometry words are u32, so the float
// goes in as its bit pattern; a plain conversion would turn 0.5 into 0.
UnitActorDesc box_actor(u32 name, u32 actor_template, u32 node, f32 half)
{
    UnitShapeDesc box;
    box.type = 1;
    box.geometry = {std::bit_cast<u32>(half), std::bit_cast<u32>(half), std::bit_cast<u32>(half)};
    UnitActorDesc a;
    a.name = name;
    a.actor_template = actor_template;
    a.node = node;
    a.shapes = {box};
    return a;
}

// Element 14 holds the z translation, the same element step() reads back from the unit's world
// matrix.
Matrix4x4 translation_z(f32 z)
{
    Matrix4x4 m = Matrix4x4::identity();
    m.m[14] = z;
    return m;
}

// A level trigger of TRIGGER_SHAPES: a slab 4 x 4 x 1 centred at height z.
LevelTriggerDesc slab(f32 z, std::vector<u32> sets = {})
{
    LevelTriggerDesc trigger;
    trigger.pose[14] = z;
    trigger.half_extents = {2, 2, 0.5f};
    trigger.flow_node = FLOW_NODE;
    trigger.shape_template = TRIGGER_SHAPES;
    // An empty list puts the trigger in no object set, and such a trigger is made whatever the
    // selection.
    trigger.object_sets = std::move(sets);
    return trigger;
}

// Three meshes and three static actors, one of each on each node: node 0's in set A, node 1's in set B, node 2's in
// no set (no visibility group lists its mesh).
UnitResourceDesc set_unit()
{
    UnitResourceDesc unit = scene_graph_only_unit();
    unit.geometries.push_back(make_triangle_geometry(3, {0, 1, 2}));
    unit.meshes = {{0x2001, 0, 1, 0, 1, {}}, {0x2002, 1, 1, 0, 1, {}}, {0x2003, 2, 1, 0, 1, {}}};
    // Actor i sits on the same node as mesh i. The groups below list mesh indices alone, so the
    // shared node is what ties an actor to a set.
    unit.actors = {box_actor(0x3001, 0, 0, 0.5f), box_actor(0x3002, 0, 1, 0.5f), box_actor(0x3003, 0, 2, 0.5f)};
    unit.visibility_groups = {{SET_A, {0}}, {SET_B, {1}}};
    // The names are hashes, so their order can't be read off "A" and "B". The swap puts the
    // smaller one first, and each mesh list moves with its name.
    if (unit.visibility_groups[0].name > unit.visibility_groups[1].name)
        std::swap(unit.visibility_groups[0], unit.visibility_groups[1]);
    return unit;
}

// One call of the routed physics event. The level is kept as an address to compare with, and must
// not be followed once that level is destroyed.
struct TriggerEvent {
    Level *level;
    u32 slot;
    u32 frame;
};

// Runs a whole World over the simulated physics SDK and records what it routes to levels. The
// helpers turn descriptions into bytes and read them back through the resource readers, so a test
// exercises the loading as well. Blocks and resources stay alive until the destructor, which lets
// a test destroy and remake levels and units freely.
class LevelPhysicsTest : public ::testing::Test {
protected:
    LevelPhysicsTest()
    {
        create_unit_manager();
        // Names ascending, as the lookups search them; 0 and "default" are what the content here names.
        ActorTemplate dynamic;
        // The flags are all that set this template apart from entry 0, which the static actors of
        // set_unit() use.
        dynamic.flags = 0x01;
        properties.actor_templates.push_back({0, ActorTemplate{}});
        properties.actor_templates.push_back({DYNAMIC_TEMPLATE, dynamic});
        ShapeTemplate trigger;
        trigger.flags = SHAPE_TRIGGER;
        properties.shape_templates.push_back({0, ShapeTemplate{}});
        properties.shape_templates.push_back({TRIGGER_SHAPES, trigger});
        properties.materials.push_back({0, PhysicsMaterial{}});
        properties.materials.push_back({IdString32("default").id, PhysicsMaterial{}});
        // The global takes the address of a member, so it is set before the world exists and
        // cleared in the destructor while the member is still alive.
        set_global_physics_properties(&properties);
        WorldConfig config;
        // Matches the 1/60 s that step() passes to update, so a test frame is as long as a
        // simulation step and events can be checked to the frame.
        config.step_frequency = 60;
        config.max_substeps = 4;
        // No resource manager: levels here place only what their blocks embed.
        world = default_allocator()->make_new<World>(nullptr, job_manager, proxy, nullptr, &sdk, nullptr, nullptr,
                                                     nullptr, config, nullptr, nullptr, nullptr);
        // Starts from the defaults so that just the physics event and its user pointer are
        // replaced.
        WorldFlowActions actions = default_world_flow_actions();
        actions.user = this;
        // The lambda captures nothing and finds the fixture through user. step() raises the frame
        // number before it updates the world, so the event gets the number of the frame in
        // progress.
        actions.level_physics_event = [](void *user, Level &level, u32 slot, const PhysicsFlowCallbackRecord &) {
            auto &self = *static_cast<LevelPhysicsTest *>(user);
            self.events.push_back({&level, slot, self.frame});
        };
        world->set_flow_actions(actions);
    }
    ~LevelPhysicsTest() override
    {
        // The world goes first, as its units and levels were made from the resources and blocks
        // freed below and from the unit manager destroyed last.
        default_allocator()->make_delete(world);
        for (UnitResource *r : resources)
            resource_allocator.make_delete(r);
        // Blocks go back through the allocator they were loaded with.
        for (void *block : blocks)
            LevelResource::unload(block, resource_allocator, nullptr);
        set_global_physics_properties(nullptr);
        destroy_unit_manager();
    }
    // Writes the description, loads it back and keeps the block for the destructor to unload. The
    // stream is given the address of bytes, which is declared before it and therefore destroyed
    // after it.
    const void *level_block(const LevelDesc &desc)
    {
        const std::vector<u8> bytes = write_level(desc).bytes;
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            resource_allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), resource_allocator);
        StreamReader reader(resource_allocator, stream);
        void *block = LevelResource::load(0x1e7e1, reader, resource_allocator, nullptr);
        EXPECT_NE(block, nullptr);
        blocks.push_back(block);
        return block;
    }
    // An empty selection means two things: with filtered false there is no filtering and
    // everything is made, with filtered true no set is selected and just the content outside the
    // sets remains. The hash sets live only for the call.
    Level *load(const LevelDesc &desc, std::vector<u32> selected, bool filtered)
    {
        HashSet<u32> sets(*default_allocator()), ignored(*default_allocator());
        for (u32 s : selected)
            sets.insert(s);
        return filtered ? world->load_level_with_object_sets(level_block(desc), Matrix4x4::identity(), 0, &sets, &ignored)
                        : world->load_level(level_block(desc), Matrix4x4::identity(), 0);
    }
    // Each call reads a resource of its own, even for the same description, and keeps it until the
    // destructor because the unit is spawned straight from that pointer.
    Unit *spawn(const UnitResourceDesc &desc, const Matrix4x4 &pose)
    {
        const std::vector<u8> bytes = write_unit_resource(desc).bytes;
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            resource_allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), resource_allocator);
        StreamReader reader(resource_allocator, stream);
        UnitResource *resource = resource_allocator.make_new<UnitResource>(resource_allocator);
        const char *error = nullptr;
        EXPECT_TRUE(resource->read(reader, error)) << (error ? error : "");
        resource->name = 0x11;
        resources.push_back(resource);
        return world->spawn_unit_from_resource(resource, IdString64(), pose, 0, nullptr, false, IdString64());
    }
    // The cast holds for the fixture's world alone, which was built on the simulated SDK.
    SimulatedPhysicsWorld &physics() { return *static_cast<SimulatedPhysicsWorld *>(world->physics_world()); }
    // One frame; the events it routes are stamped with its number. Answers the lowest point of the body after it.
    f32 step(const Unit &unit, f32 half)
    {
        ++frame;
        world->update(1.0f / 60, 1.0f / 60);
        // Centre minus half extent is the lowest point only while the box stays unrotated, as it
        // does in a free fall that touches nothing solid.
        return unit.scene_graph.world[0].m[14] - half;
    }

    // Declaration order matters from here to the SDK: each object is built on earlier ones
    // (allocator, registry, pool, job manager, SDK), and destruction runs in reverse.
    ProxyAllocator thread_allocator{"level_physics_test_threads", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    SimulatedPhysicsSdk sdk{job_manager, PhysicsSdkConfig{}};
    RenderWorldProxy proxy;
    ProxyAllocator resource_allocator{"level_physics_test_resources", *default_allocator(), 1};
    PhysicsProperties properties{*default_allocator()};
    std::vector<UnitResource *> resources;
    std::vector<void *> blocks;
    World *world = nullptr;
    std::vector<TriggerEvent> events;
    // Raised before each update, so the first frame is 1 and 0 can stand for "not seen yet".
    u32 frame = 0;
};

TEST_F(LevelPhysicsTest, ATriggerReportsABodyCrossingItsFacesToTheLevelUntilTheLevelGoes)
{
    ASSERT_NE(world->physics_world(), nullptr);
    // Taken before the level loads, so the later counts are differences and don't depend on what
    // the world makes for itself.
    const u32 actors_before = physics().actor_pool().live();
    LevelDesc desc;
    desc.triggers = {slab(5)};
    Level *level = load(desc, {}, false);
    ASSERT_NE(level, nullptr);
    ASSERT_EQ(level->trigger_actor_count(), 1u);
    Actor *zone = level->trigger_actor(0);
    ASSERT_NE(zone, nullptr);
    EXPECT_EQ(zone->level, level);
    EXPECT_EQ(zone->unit, nullptr);
    EXPECT_EQ(zone->level_owned, 1u);
    // The slot carries the flow node in its upper 16 bits and the event below: node 7 gives 458752
    // for enter and 458753 for leave.
    EXPECT_EQ(zone->event_ids[Actor::TRIGGER_ENTER], FLOW_NODE << 16);
    EXPECT_EQ(zone->event_ids[Actor::TRIGGER_LEAVE], (FLOW_NODE << 16) + 1);
    EXPECT_EQ(physics().actor_pool().live(), actors_before + 1);

    // A 0.4 m box dropped from 8 m falls through the slab between 4.5 and 5.5 m.
    const f32 half = 0.2f;
    UnitResourceDesc body = scene_graph_only_unit();
    body.actors = {box_actor(BODY, DYNAMIC_TEMPLATE, 0, half)};
    Unit *unit = spawn(body, translation_z(8));
    ASSERT_NE(unit, nullptr);
    u32 entered_top = 0, left_bottom = 0;
    f32 bottom = 8 - half;
    // The box has left once its bottom is under 4.1, where its top passes 4.5. Falling on to 3
    // leaves room for a report that comes a frame late; 120 frames bound the loop if the body
    // never falls.
    for (u32 i = 0; i < 120 && bottom > 3; ++i) {
        const f32 before = bottom, top_before = before + 2 * half;
        bottom = step(*unit, half);
        // Compares the heights before and after the frame, so a face that jumps past 5.5 within
        // one frame is still caught, and in that frame alone.
        if (before > 5.5f && bottom <= 5.5f)
            entered_top = frame;
        if (top_before >= 4.5f && bottom + 2 * half < 4.5f)
            left_bottom = frame;
    }
    ASSERT_NE(entered_top, 0u);
    ASSERT_NE(left_bottom, 0u);
    // Exactly two: the frames spent inside the slab must add no events.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, level);
    EXPECT_EQ(events[0].slot, FLOW_NODE << 16);
    EXPECT_EQ(events[1].slot, (FLOW_NODE << 16) + 1);
    // The simulation reports a crossing in the frame that made it, or at the latest in the next one.
    EXPECT_GE(events[0].frame, entered_top);
    EXPECT_LE(events[0].frame, entered_top + 1);
    EXPECT_GE(events[1].frame, left_bottom);
    EXPECT_LE(events[1].frame, left_bottom + 1);

    // With the level gone its actor goes too, and a second fall through the same place reports nothing.
    world->destroy_level(level);
    EXPECT_EQ(physics().actor_pool().live(), actors_before + 1); // the body alone
    // Drops the first fall's events, which also hold the destroyed level's address, so the check
    // below sees the second fall alone.
    events.clear();
    world->destroy_unit(unit);
    unit = spawn(body, translation_z(8));
    for (u32 i = 0; i < 90; ++i)
        step(*unit, half);
    // Without this, an empty event list could mean that the body never got there. A centre below
    // 4.0 puts its top below 4.2, clear of the slab's old lower face at 4.5.
    EXPECT_LT(unit->scene_graph.world[0].m[14], 4.0f);
    EXPECT_TRUE(events.empty());
    world->destroy_unit(unit);
    EXPECT_EQ(physics().actor_pool().live(), actors_before);
}

TEST_F(LevelPhysicsTest, TriggersFollowTheObjectSetsAndAWorldWithoutPhysicsMakesNone)
{
    LevelDesc desc;
    desc.object_sets = {"A", "B"};
    desc.triggers = {slab(5, {SET_A}), slab(10, {SET_B}), slab(15)};
    // Heights follow the order of desc.triggers with no gaps for the ones left out: with set A
    // selected, actor 1 is the slab at 15, not the one at 10.
    struct Case {
        const char *what;
        bool filtered;
        std::vector<u32> selected;
        std::vector<f32> heights;
    } cases[] = {
        {"no selection", false, {}, {5, 10, 15}},
        {"set A", true, {SET_A}, {5, 15}},
        {"nothing selected", true, {}, {15}},
    };
    for (const Case &c : cases) {
        const u32 actors_before = physics().actor_pool().live();
        Level *level = load(desc, c.selected, c.filtered);
        ASSERT_NE(level, nullptr) << c.what;
        ASSERT_EQ(level->trigger_actor_count(), c.heights.size()) << c.what;
        for (u32 i = 0; i < c.heights.size(); ++i)
            EXPECT_FLOAT_EQ(physics().actor_pose(level->trigger_actor(i)).position.z, c.heights[i]) << c.what;
        world->destroy_level(level);
        EXPECT_EQ(physics().actor_pool().live(), actors_before) << c.what;
    }

    // The base SDK class stands in for a world without physics. The level loads unfiltered, which
    // gave three triggers in the first case, so the count of 0 comes from the SDK and not from the
    // sets.
    PhysicsSdk off{job_manager, PhysicsSdkConfig{}};
    World *bare = default_allocator()->make_new<World>(nullptr, job_manager, proxy, nullptr, &off, nullptr,
                                                       nullptr, nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
    Level *level = bare->load_level(level_block(desc), Matrix4x4::identity(), 0);
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->trigger_actor_count(), 0u);
    // Deleted here with its level still loaded, because the SDK it uses is a local and the level's
    // block is unloaded by the fixture's destructor.
    default_allocator()->make_delete(bare);
}

TEST_F(LevelPhysicsTest, LevelAndVolumeUnitsShowOnlyTheSelectedSetsMeshesAndTheirActorsFollow)
{
    LevelDesc desc;
    desc.object_sets = {"A", "B"};
    // Both units are embedded in the level's block as written bytes, since the world has no
    // resource manager to find them by name.
    desc.level_unit = write_unit_resource(set_unit()).bytes;
    desc.volume_units = {write_unit_resource(set_unit()).bytes};
    struct Case {
        const char *what;
        bool filtered;
        std::vector<u32> selected;
        bool kept[3]; // node 0 (set A), node 1 (set B), node 2 (no set)
    } cases[] = {
        {"no selection", false, {}, {true, true, true}},
        {"set A", true, {SET_A}, {true, false, true}},
        {"set B", true, {SET_B}, {false, true, true}},
        {"both", true, {SET_A, SET_B}, {true, true, true}},
        {"nothing selected", true, {}, {false, false, true}},
    };
    for (const Case &c : cases) {
        Level *level = load(desc, c.selected, c.filtered);
        ASSERT_NE(level, nullptr) << c.what;
        ASSERT_EQ(level->volume_unit_count(), 1u) << c.what;
        UnitManager &units = *unit_manager();
        // The level hands out its own unit as a pointer but the volume unit as a handle, which the
        // unit manager resolves.
        for (Unit *unit : {level->level_unit(), units.lookup(level->volume_unit_handle(0))}) {
            ASSERT_NE(unit, nullptr) << c.what;
            ASSERT_EQ(unit->meshes.size(), 3u) << c.what;
            ASSERT_EQ(unit->actors.size(), 3u) << c.what;
            for (u32 i = 0; i < 3; ++i) {
                // Filtering keeps the arrays at three entries, so index i still means node i: a
                // deselected mesh stays with visibility 0, while a deselected actor leaves a null
                // in its place.
                EXPECT_EQ(unit->meshes[i].mesh->visibility, c.kept[i] ? 255 : 0) << c.what << " mesh " << i;
                EXPECT_EQ(unit->actors[i] != nullptr, c.kept[i]) << c.what << " actor " << i;
            }
        }
        world->destroy_level(level);
    }
}

} // namespace level_physics_test
} // namespace ironfern
