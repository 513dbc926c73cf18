// A unit's resource actors on the real simulation: they are made at their nodes with the kinds their templates
// give; at rest a dynamic actor leaves its node alone, falling it moves its node keeping the scale, while kinematic
// and static actors never move theirs; a rescale queues one rebuild that remakes the actors; releasing the physics
// twice is harmless.
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/actor.h"
#include "physics/physics_properties.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "support/unit_resource_fixture.h"
#include "world/unit.h"
#include "world/unit_manager.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

namespace ironfern {
namespace unit_simulated_physics_test {

using namespace test;

const u32 STATIC_ACTOR = 0x3001, KINEMATIC_ACTOR = 0x3002, DYNAMIC_ACTOR = 0x3003;
const u32 KINEMATIC_TEMPLATE = 0xc1, DYNAMIC_TEMPLATE = 0xd1;

UnitActorDesc box_actor(u32 name, u32 actor_template, u32 node)
{
    UnitShapeDesc box;
    box.type = 1;
    box.geometry = {std::bit_cast<u32>(0.5f), std::bit_cast<u32>(0.5f), std::bit_cast<u32>(0.5f)};
    UnitActorDesc a;
    a.name = name;
    a.actor_template = actor_template;
    a.node = node;
    a.shapes = {box};
    return a;
}

Matrix4x4 translation_z(f32 z)
{
    Matrix4x4 m = Matrix4x4::identity();
    m.m[14] = z;
    return m;
}

// Nodes root -> 1 -> 2: a static actor on the root, a kinematic one on node 1, a dynamic one on node 2.
UnitResourceDesc three_bodies()
{
    UnitResourceDesc unit = scene_graph_only_unit();
    unit.actors = {box_actor(STATIC_ACTOR, 0, 0), box_actor(KINEMATIC_ACTOR, KINEMATIC_TEMPLATE, 1),
                   box_actor(DYNAMIC_ACTOR, DYNAMIC_TEMPLATE, 2)};
    return unit;
}

class UnitSimulatedPhysicsTest : public ::testing::Test {
protected:
    UnitSimulatedPhysicsTest()
    {
        create_unit_manager();
        ActorTemplate kinematic;
        kinematic.flags = 0x03;
        ActorTemplate dynamic;
        dynamic.flags = 0x01;
        properties.actor_templates.push_back({KINEMATIC_TEMPLATE, kinematic});
        properties.actor_templates.push_back({DYNAMIC_TEMPLATE, dynamic});
        set_global_physics_properties(&properties);
        WorldConfig config;
        config.step_frequency = 60;
        config.max_substeps = 4;
        world = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, &sdk, nullptr,
                                                     nullptr, nullptr, config, nullptr, nullptr, nullptr);
    }
    ~UnitSimulatedPhysicsTest() override
    {
        default_allocator()->make_delete(world);
        for (UnitResource *r : resources)
            resource_allocator.make_delete(r);
        set_global_physics_properties(nullptr);
        destroy_unit_manager();
    }
    Unit *spawn(const UnitResourceDesc &desc, const Matrix4x4 &pose = Matrix4x4::identity())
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
    SimulatedPhysicsWorld &physics() { return *static_cast<SimulatedPhysicsWorld *>(world->physics_world()); }

    ProxyAllocator thread_allocator{"unit_simulated_physics_test_threads", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    ResourceLoader loader{threads, nullptr};
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(loader);
    SimulatedPhysicsSdk sdk{job_manager, PhysicsSdkConfig{}};
    RenderWorldProxy proxy;
    ProxyAllocator resource_allocator{"unit_simulated_physics_test_resources", *default_allocator(), 1};
    PhysicsProperties properties{*default_allocator()};
    std::vector<UnitResource *> resources;
    World *world = nullptr;
};

TEST_F(UnitSimulatedPhysicsTest, ResourceActorsAreMadeAtTheirNodesWithTheirTemplatesKinds)
{
    ASSERT_NE(world->physics_world(), nullptr);
    Unit *unit = spawn(three_bodies(), translation_z(10));
    ASSERT_NE(unit, nullptr);
    ASSERT_EQ(unit->actors.size(), 3u);
    const struct {
        u32 name;
        bool dynamic, kinematic;
        i32 node;
    } expected[] = {{STATIC_ACTOR, false, false, 0}, {KINEMATIC_ACTOR, true, true, 1}, {DYNAMIC_ACTOR, true, false, 2}};
    for (u32 i = 0; i < 3; ++i) {
        ASSERT_NE(unit->actors[i], nullptr) << i;
        EXPECT_EQ(unit->find_actor_index(IdString32::from_id(expected[i].name)), i);
        const ActorState state = physics().actor_state(unit->actors[i]);
        EXPECT_EQ(state.dynamic, expected[i].dynamic) << i;
        EXPECT_EQ(state.kinematic, expected[i].kinematic) << i;
        EXPECT_EQ(state.node, expected[i].node) << i;
        const RigidPose pose = physics().actor_pose(unit->actors[i]);
        const Matrix4x4 &node = unit->scene_graph.world[expected[i].node];
        EXPECT_FLOAT_EQ(pose.position.x, node.m[12]) << i;
        EXPECT_FLOAT_EQ(pose.position.z, node.m[14]) << i;
    }
    EXPECT_EQ(unit->find_actor_index(IdString32::from_id(0x3fff)), Unit::NOT_FOUND);
    EXPECT_TRUE(unit->has_dynamic_actor());
    EXPECT_EQ(unit->needs_update() & 2u, 2u);
}

TEST_F(UnitSimulatedPhysicsTest, OnlyTheSimulatedActorMovesItsNodeAndNotBeforeItMoves)
{
    Matrix4x4 pose = translation_z(10);
    Unit *unit = spawn(three_bodies(), pose);
    ASSERT_NE(unit, nullptr);
    SceneGraph &g = unit->scene_graph;
    g.dirty.clear_all();
    const Matrix4x4 before[3] = {g.world[0], g.world[1], g.world[2]};
    const LocalTransform local_before = g.local[2];

    // At rest where its node is: nothing is touched.
    unit->update_from_actors(nullptr);
    EXPECT_EQ(std::memcmp(g.world, before, sizeof(before)), 0);
    EXPECT_EQ(std::memcmp(&g.local[2], &local_before, sizeof(LocalTransform)), 0);
    EXPECT_FALSE(g.dirty.any());

    // Falling under gravity for half a second: the dynamic actor's node drops; the others stay.
    for (int frame = 0; frame < 30; ++frame)
        world->update(1.0f / 60, 1.0f / 60);
    EXPECT_LT(g.world[2].m[14], before[2].m[14] - 0.5f);
    EXPECT_EQ(std::memcmp(&g.world[0], &before[0], sizeof(Matrix4x4)), 0);
    EXPECT_EQ(std::memcmp(&g.world[1], &before[1], sizeof(Matrix4x4)), 0);
    EXPECT_EQ(g.local[2].scale.x, local_before.scale.x);
    EXPECT_EQ(g.local[2].scale.z, local_before.scale.z);
    const RigidPose falling = physics().actor_pose(unit->actors[2]);
    EXPECT_NEAR(falling.position.z, g.world[2].m[14], 1e-4f);

    // The kinematic actor follows its node when the unit is moved.
    LocalTransform moved = g.local[0];
    moved.position = {3, 0, 10};
    unit->set_local(0, moved);
    for (int frame = 0; frame < 2; ++frame)
        world->update(1.0f / 60, 1.0f / 60);
    EXPECT_NEAR(physics().actor_pose(unit->actors[1]).position.x, g.world[1].m[12], 1e-4f);
}

TEST_F(UnitSimulatedPhysicsTest, ARescaleRebuildsTheActorsOnceAndDestroyingThePhysicsTwiceIsHarmless)
{
    Unit *unit = spawn(three_bodies());
    ASSERT_NE(unit, nullptr);
    LocalTransform scaled = unit->scene_graph.local[0];
    scaled.scale = {2, 2, 2};
    unit->set_local(0, scaled);
    unit->set_local(0, scaled);
    EXPECT_EQ(world->update_list_size(Unit::RESCALED_LIST), 1u);
    world->update_scene(1.0f / 60, 1.0f / 60);
    EXPECT_EQ(world->update_list_size(Unit::RESCALED_LIST), 0u);
    ASSERT_EQ(unit->actors.size(), 3u);
    ASSERT_NE(unit->actors[2], nullptr);
    // The rebuilt body may reuse the record; it is alive and simulated either way.
    EXPECT_TRUE(physics().actor_state(unit->actors[2]).dynamic);

    unit->destroy_physics();
    unit->destroy_physics();
    EXPECT_EQ(unit->actors.size(), 0u);
    EXPECT_EQ(physics().actor_pool().live(), 0u);
}

} // namespace unit_simulated_physics_test
} // namespace ironfern
