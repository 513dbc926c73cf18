// A unit's physics on the real simulation: resource actors are made at their nodes with the kinds their templates
// give; at rest a dynamic actor leaves its node alone, falling it moves its node keeping the scale, while kinematic
// and static actors never move theirs; a rescale queues one rebuild that remakes the actors; releasing the physics
// twice is harmless; a replaced mover keeps the first one's position; a car's chassis and wheel nodes follow its
// simulation, and two vehicle descriptions give none; joints join the named actors or the world, skip names the
// unit lacks with a warning, and a broken one is made again when asked for.
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/temp_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/actor.h"
#include "physics/actor_description.h"
#include "physics/joint.h"
#include "physics/physics_properties.h"
#include "physics/shape_info.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "physics/vehicle_description_view.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "scene/unit_manager.h"
#include "support/log_lines.h"
#include "support/unit_resource_fixture.h"
#include "world/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace unit_simulated_physics_test {

using namespace test;

// Names are plain 32-bit ids matched by value. An actor's kind comes from its template, not from
// its name: the joint test gives KINEMATIC_ACTOR the dynamic template to get a second falling
// body.
const u32 STATIC_ACTOR = 0x3001, KINEMATIC_ACTOR = 0x3002, DYNAMIC_ACTOR = 0x3003;
const u32 KINEMATIC_TEMPLATE = 0xc1, DYNAMIC_TEMPLATE = 0xd1;
// Shapes of a car's own collision type, which its suspension rays pass through; its wheels are not simulated.
const u32 BODY_SHAPES = 0xb0d, WHEEL_SHAPES = 0x1ee1;

// The resource descriptions hold their numbers as 32-bit words, so a float goes in as its bit
// pattern: 1.0f becomes 0x3f800000, not the integer 1.
u32 bits(f32 v)
{
    return std::bit_cast<u32>(v);
}

// Gives an actor with one box shape on the node with index `node`. The three geometry words are
// half extents, so 0.5 each makes a cube one metre wide. A template id of 0 matches nothing the
// fixture registers, and the tests expect such an actor to be static.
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
    // The translation sits in elements 12 to 14 of the matrix, so index 14 is the height. The
    // checks below read x from 12 and z from 14 in the same way.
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

// Owns everything a spawned unit leans on. The world is a raw pointer deleted in the destructor
// body, which runs before any member is destroyed, so the sdk, job manager, proxy and resource
// manager outlive it.
class UnitSimulatedPhysicsTest : public ::testing::Test {
protected:
    UnitSimulatedPhysicsTest()
    {
        create_unit_manager();
        ActorTemplate kinematic;
        // The two templates differ in one bit: 0x01 gives an actor that reports dynamic, and 0x03
        // one that reports both dynamic and kinematic.
        kinematic.flags = 0x03;
        ActorTemplate dynamic;
        dynamic.flags = 0x01;
        properties.actor_templates.push_back({KINEMATIC_TEMPLATE, kinematic});
        properties.actor_templates.push_back({DYNAMIC_TEMPLATE, dynamic});
        ShapeTemplate body;
        body.filter.is = 2;
        // Copied after the filter is set, so wheel shapes share the body's collision type and
        // differ just in not being simulated.
        ShapeTemplate wheel = body;
        wheel.flags = SHAPE_NOT_SIMULATED;
        properties.shape_templates.push_back({BODY_SHAPES, body});
        properties.shape_templates.push_back({WHEEL_SHAPES, wheel});
        // The pointer is global and refers to a member of this fixture. It is set before the world
        // exists, so actors made by any spawn can find their templates, and the destructor clears
        // it again.
        set_global_physics_properties(&properties);
        WorldConfig config;
        // The tests update with 1/60 s, which matches this rate, so each update brings about one
        // step's worth of time and stays well below the limit of four substeps.
        config.step_frequency = 60;
        config.max_substeps = 4;
        world = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, &sdk, nullptr, nullptr,
                                                     nullptr, config, nullptr, nullptr, nullptr);
    }
    ~UnitSimulatedPhysicsTest() override
    {
        // Teardown mirrors the constructor. The world goes first because its units were spawned
        // from the resources freed next; freeing those earlier would leave live units with
        // dangling resources.
        default_allocator()->make_delete(world);
        for (UnitResource *r : resources)
            resource_allocator.make_delete(r);
        set_global_physics_properties(nullptr);
        destroy_unit_manager();
    }
    // Sends the description through the real binary format: it is written to bytes, read back into
    // a UnitResource and then spawned. A failed read is recorded as a test failure without
    // stopping the function, so callers still check the returned unit for null.
    Unit *spawn(const UnitResourceDesc &desc, const Matrix4x4 &pose = Matrix4x4::identity())
    {
        // Declared before the stream and the reader, so the bytes are still alive when both of
        // those are destroyed.
        const std::vector<u8> bytes = write_unit_resource(desc).bytes;
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            resource_allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), resource_allocator);
        StreamReader reader(resource_allocator, stream);
        UnitResource *resource = resource_allocator.make_new<UnitResource>(resource_allocator);
        const char *error = nullptr;
        EXPECT_TRUE(resource->read(reader, error)) << (error ? error : "");
        resource->name = 0x11;
        // The fixture keeps the resource until teardown, since the unit may use it for as long as
        // the world lives.
        resources.push_back(resource);
        return world->spawn_unit_from_resource(resource, IdString64(), pose, 0, nullptr, false, IdString64());
    }
    // The cast is unchecked. It holds because the world is constructed with the simulated sdk; a
    // world made with another sdk, or with none, must not be used through this.
    SimulatedPhysicsWorld &physics() { return *static_cast<SimulatedPhysicsWorld *>(world->physics_world()); }

    // Declaration order matters from here on: the registry, pool and job manager are each built
    // from members above them, and destruction runs in the opposite order.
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
    // The table is in the order of the description's actors, so one index serves for the table,
    // the unit's actor slots and the result of find_actor_index.
    for (u32 i = 0; i < 3; ++i) {
        ASSERT_NE(unit->actors[i], nullptr) << i;
        EXPECT_EQ(unit->find_actor_index(IdString32::from_id(expected[i].name)), i);
        const ActorState state = physics().actor_state(unit->actors[i]);
        EXPECT_EQ(state.dynamic, expected[i].dynamic) << i;
        EXPECT_EQ(state.kinematic, expected[i].kinematic) << i;
        EXPECT_EQ(state.node, expected[i].node) << i;
        const RigidPose pose = physics().actor_pose(unit->actors[i]);
        // Expected positions are read from the unit's own world matrices, not written as
        // constants, so the check holds for whatever offsets the nodes have below the root at z =
        // 10.
        const Matrix4x4 &node = unit->scene_graph.world[expected[i].node];
        EXPECT_FLOAT_EQ(pose.position.x, node.m[12]) << i;
        EXPECT_FLOAT_EQ(pose.position.z, node.m[14]) << i;
    }
    EXPECT_EQ(unit->find_actor_index(IdString32::from_id(0x3fff)), Unit::NOT_FOUND);
    EXPECT_TRUE(unit->has_dynamic_actor());
    // Masked so that just this bit is required; other reasons to update may be set as well.
    EXPECT_EQ(unit->needs_update() & 2u, 2u);
}

TEST_F(UnitSimulatedPhysicsTest, OnlyTheSimulatedActorMovesItsNodeAndNotBeforeItMoves)
{
    Matrix4x4 pose = translation_z(10);
    Unit *unit = spawn(three_bodies(), pose);
    ASSERT_NE(unit, nullptr);
    SceneGraph &g = unit->scene_graph;
    // Spawning may leave nodes marked dirty. Clearing the marks first means that any mark found
    // after update_from_actors was made by that call.
    g.dirty.clear_all();
    const Matrix4x4 before[3] = {g.world[0], g.world[1], g.world[2]};
    const LocalTransform local_before = g.local[2];

    // At rest where its node is: nothing is touched.
    unit->update_from_actors(nullptr);
    // Compared byte by byte, not with a tolerance: writing back a pose that is merely very close,
    // as after a round trip through a quaternion, would be caught here. The size covers all three
    // matrices.
    EXPECT_EQ(std::memcmp(g.world, before, sizeof(before)), 0);
    EXPECT_EQ(std::memcmp(&g.local[2], &local_before, sizeof(LocalTransform)), 0);
    EXPECT_FALSE(g.dirty.any());

    // Falling under gravity for half a second: the dynamic actor's node drops; the others stay.
    for (int frame = 0; frame < 30; ++frame)
        world->update(1.0f / 60, 1.0f / 60);
    // Under a gravity of about 9.8, half a second of free fall is roughly 1.2 m, so asking for
    // more than 0.5 m leaves room for damping and the stepping scheme.
    EXPECT_LT(g.world[2].m[14], before[2].m[14] - 0.5f);
    EXPECT_EQ(std::memcmp(&g.world[0], &before[0], sizeof(Matrix4x4)), 0);
    EXPECT_EQ(std::memcmp(&g.world[1], &before[1], sizeof(Matrix4x4)), 0);
    // Exact equality is intended: the actor's pose has no scale, so the node's scale has to be
    // carried over untouched and not worked out again from a matrix.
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
    // Two calls with the same scale before any update must leave a single entry in the rescaled
    // list; two entries would mean rebuilding the actors twice.
    unit->set_local(0, scaled);
    unit->set_local(0, scaled);
    EXPECT_EQ(world->update_list_size(Unit::RESCALED_LIST), 1u);
    // Handling the list happens in the scene update, which is why its size goes from 1 to 0 across
    // this call and the actors are looked up afresh afterwards.
    world->update_scene(1.0f / 60, 1.0f / 60);
    EXPECT_EQ(world->update_list_size(Unit::RESCALED_LIST), 0u);
    ASSERT_EQ(unit->actors.size(), 3u);
    ASSERT_NE(unit->actors[2], nullptr);
    // The rebuilt body may reuse the record; it is alive and simulated either way.
    EXPECT_TRUE(physics().actor_state(unit->actors[2]).dynamic);

    unit->destroy_physics();
    // The second call finds nothing left to release and must neither crash nor free anything
    // again.
    unit->destroy_physics();
    EXPECT_EQ(unit->actors.size(), 0u);
    // This unit is the sole source of actors here, so zero live ones also shows that the rebuild
    // released the three it replaced.
    EXPECT_EQ(physics().actor_pool().live(), 0u);
}

TEST_F(UnitSimulatedPhysicsTest, AReplacedMoverKeepsTheFirstOnesPosition)
{
    UnitResourceDesc desc = scene_graph_only_unit();
    // Both movers share the same settings, so the switch further down differs in nothing but which
    // mover is current.
    const std::array<u32, 6> settings = {bits(1.8f), bits(0.3f), 0, bits(0.7f), 0xffffffffu, 0xffffffffu};
    desc.movers = {{0x9001, settings}, {0x9002, settings}};
    Unit *unit = spawn(desc, translation_z(4));
    ASSERT_NE(unit, nullptr);
    ASSERT_EQ(unit->movers.size(), 2u);
    ASSERT_TRUE(unit->movers[0] && unit->movers[1]);
    EXPECT_EQ(unit->current_mover, unit->movers[0]);
    const Vector3 first = physics().mover_position(unit->movers[0]);
    EXPECT_EQ(first.z, 4.0f) << "the first mover starts at the root";
    // Three different coordinates, so a swapped or dropped axis would show. The test places just
    // the first mover; the second can get this position only through set_mover.
    physics().place_mover(unit->movers[0], {1, 2, 3});
    unit->set_mover(unit->movers[1]);
    const Vector3 second = physics().mover_position(unit->movers[1]);
    EXPECT_EQ(second.x, 1.0f);
    EXPECT_EQ(second.y, 2.0f);
    EXPECT_EQ(second.z, 3.0f);
    unit->destroy_physics();
    unit->destroy_physics();
}

// Node names of the car: the chassis (root) and four wheels below it.
const u32 CHASSIS_NODE = 0xc0000001u, CAR_ACTOR = 0xac7002u;
// Gives a node's name, not its index. Wheel i is node 1 + i, because the chassis takes index 0:
// wheel 2 is named 0xd0000002 and sits at index 3.
constexpr u32 wheel_node(u32 i)
{
    return 0xd0000000u + i;
}

// A 1000 kg car, 2 x 4 x 0.6 m, wheels of radius 0.4 at (+-1, +-1.5, -0.3), on one dynamic actor whose box is on
// the chassis node and whose spheres are on the wheel nodes.
UnitResourceDesc car_unit()
{
    UnitResourceDesc unit;
    unit.leading_word = 0xdeadbeef;
    unit.nodes.resize(5);
    unit.nodes[0].name = CHASSIS_NODE;
    for (u32 i = 0; i < 4; ++i) {
        unit.nodes[1 + i].name = wheel_node(i);
        unit.nodes[1 + i].link_kind = 1;
        unit.nodes[1 + i].parent = 0;
    }
    UnitActorDesc actor;
    actor.name = CAR_ACTOR;
    actor.actor_template = DYNAMIC_TEMPLATE;
    UnitShapeDesc box;
    box.type = 1;
    box.shape_template = BODY_SHAPES;
    box.geometry = {bits(1.0f), bits(2.0f), bits(0.3f)};
    // Here the shape is tied to its node by name. That is how one actor can have its box on the
    // chassis node and each sphere on a wheel node.
    box.shape_value = CHASSIS_NODE;
    actor.shapes.push_back(box);
    for (u32 i = 0; i < 4; ++i) {
        UnitShapeDesc sphere;
        sphere.type = 0;
        sphere.shape_template = WHEEL_SHAPES;
        sphere.geometry = {bits(0.4f)};
        sphere.shape_value = wheel_node(i);
        actor.shapes.push_back(sphere);
    }
    unit.actors = {actor};

    UnitVehicleDesc d;
    d.flag = 1;
    // The second word names the actor that carries the vehicle and must equal the name given to
    // the actor above; the word set next names the chassis node.
    d.header = {0x5eed0001u, CAR_ACTOR, VEHICLE_WHEELED, TANK_STANDARD};
    d.a_word = CHASSIS_NODE;
    // Writes the values as float bits into consecutive words from the given pointer. Nothing
    // checks the length, so each list must fit in the array it is aimed at. Calls that pass data()
    // + 1 leave word 0 as it was.
    auto put = [](u32 *words, std::initializer_list<f32> values) {
        for (f32 v : values)
            *words++ = bits(v);
    };
    put(d.a_block.data(), {0, 0, 0, 1000.0f, 0, 0, 0});
    put(d.a_tail_words.data(), {1.0f / 12.0f, 1.0f});
    put(d.a_tail.data(), {0, 0, 0, 1, 1, 1});
    put(d.b.data(), {500.0f, 600.0f, 0.15f, 2.0f, 0.35f});
    put(d.c.data() + 1, {0.45f, 0.5f, 0.5f, 1.3f, 1.3f, 1.3f});
    put(d.words_1.data(), {4.0f, 0.5f});
    for (f32 r : {-4.0f, 0.0f, 4.0f, 2.0f, 1.5f, 1.1f})
        d.list.push_back(bits(r));
    put(d.words_2.data(), {10.0f, 1.0f});
    put(d.d.data(), {6, 6, 6, 2.5f, 2.5f, 7, 7, 8, 8});
    put(d.e.data(), {10, 10, 10, 5, 5, 9, 9, 11, 11});
    d.pairs = {{bits(0.0f), bits(0.75f)}, {bits(5.0f), bits(0.75f)}, {bits(30.0f), bits(0.125f)}};
    d.parts.resize(4);
    for (u32 i = 0; i < 4; ++i) {
        UnitVehiclePartDesc &part = d.parts[i];
        part.first = wheel_node(i);
        // Odd wheels are on the +x side and the first two are at +y: wheel 0 is at (-1, 1.5), 1 at
        // (1, 1.5), 2 at (-1, -1.5) and 3 at (1, -1.5).
        const f32 x = (i & 1u) ? 1.0f : -1.0f;
        const f32 y = i < 2 ? 1.5f : -1.5f;
        put(part.words.data() + 1, {x, y, -0.3f, 20.0f, 0.0f, 1.0f, 0, 0, 0, 1500.0f});
        part.flag = 1;
        put(part.after_flag.data(), {4000.0f, i < 2 ? 0.6f : 0.0f, 0.25f});
        put(part.block.data() + 1, {2.0f, 17.9f, 1000.0f, 0.0f, 0.0f, -0.3f});
        put(part.tail.data(), {0.3f, 0.1f, 35000.0f, 4500.0f, 0.0f, 0, 0, 0, 0, 0, -1, 0, 0, -0.3f});
    }
    unit.vehicles = {d};
    return unit;
}

TEST_F(UnitSimulatedPhysicsTest, ACarsNodesFollowItsSimulationAndTwoDescriptionsGiveNoVehicle)
{
    // A static ground whose top is at z = 0.
    TempAllocator scratch;
    ActorDescription ground(scratch);
    // The half height of 0.5 together with the pose at z = -0.5 puts the top face at 0. The ground
    // belongs to no unit, so releasing the car's physics leaves it in place.
    ground.add_box_shape({50.0f, 50.0f, 0.5f}, PhysicsMaterial{}, ShapeTemplate{});
    ASSERT_NE(physics().create_actor(ground, physics().allocator().make_new<FixedShapeInfo>(0u), translation_z(-0.5f),
                                     nullptr, nullptr, 0x6001, 0),
              nullptr);

    // At a chassis height of 0.8 the wheel centres start at 0.8 - 0.3 = 0.5, and with a radius of
    // 0.4 their undersides are 0.1 above the ground. The car drops a little and has 90 frames, or
    // 1.5 s, to settle.
    Unit *car = spawn(car_unit(), translation_z(0.8f));
    ASSERT_NE(car, nullptr);
    ASSERT_NE(car->vehicle, nullptr);
    EXPECT_EQ(physics().vehicle_wheel_count(car->vehicle), 4u);
    SceneGraph &g = car->scene_graph;
    for (int frame = 0; frame < 90; ++frame)
        world->update(1.0f / 60, 1.0f / 60);
    // Resting on its suspensions: the chassis node is where the chassis is, each wheel node below it and at its
    // wheel's pose, all above the ground.
    const RigidPose chassis = physics().vehicle_pose(car->vehicle);
    EXPECT_NEAR(g.world[0].m[14], chassis.position.z, 1e-4f);
    EXPECT_GT(chassis.position.z, 0.0f);
    for (u32 w = 0; w < 4; ++w) {
        const i32 node = physics().vehicle_wheel_node(car->vehicle, w);
        // Index 0 is the chassis, so a wheel's node must be 1 or higher; the check also keeps a
        // negative index away from the matrix lookup below.
        ASSERT_GE(node, 1) << w;
        RigidPose wheel;
        ASSERT_TRUE(physics().vehicle_wheel_pose(car->vehicle, w, wheel)) << w;
        EXPECT_NEAR(g.world[node].m[14], wheel.position.z, 1e-3f) << w;
        EXPECT_LT(g.world[node].m[14], g.world[0].m[14]) << w;
        EXPECT_GT(g.world[node].m[14], 0.0f) << w;
    }
    car->destroy_physics();
    car->destroy_physics();
    EXPECT_EQ(car->vehicle, nullptr);

    UnitResourceDesc twice = car_unit();
    // The same description twice, each valid alone, so it is the number of descriptions that makes
    // the unit go without a vehicle.
    twice.vehicles.push_back(twice.vehicles[0]);
    Unit *other = spawn(twice, translation_z(5));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->vehicle, nullptr);
    // Asking directly has to refuse as well, not just the spawn. The first car's vehicle is
    // already released, so the count of zero covers the whole world.
    EXPECT_EQ(other->create_vehicle(), nullptr);
    EXPECT_EQ(physics().vehicle_count(), 0u);
}

TEST_F(UnitSimulatedPhysicsTest, JointsJoinTheirActorsSkipMissingNamesAndABrokenOneIsMadeAgain)
{
    UnitResourceDesc desc = scene_graph_only_unit();
    desc.actors = {box_actor(DYNAMIC_ACTOR, DYNAMIC_TEMPLATE, 1), box_actor(KINEMATIC_ACTOR, DYNAMIC_TEMPLATE, 2)};
    // Gives both ends of a fixed joint the same frame, with x axis (1, 0, 0) and y axis (0, 1, 0).
    // The index tables point at the first word of each axis, so the y axis sets its word + 1. An
    // actor name of 0 stands for the world.
    auto joint = [](u32 name, u32 first, u32 second) {
        UnitJointDesc j;
        j.name = name;
        j.first_actor = first;
        j.second_actor = second;
        j.kind = JOINT_FIXED;
        for (int end = 0; end < 2; ++end) {
            j.values[JOINT_X_AXIS[end]] = bits(1.0f);
            j.values[JOINT_Y_AXIS[end] + 1] = bits(1.0f);
        }
        return j;
    };
    desc.joints = {joint(0x8001, DYNAMIC_ACTOR, 0), joint(0x8002, DYNAMIC_ACTOR, KINEMATIC_ACTOR),
                   joint(0x8003, 0x3fff, DYNAMIC_ACTOR)};
    // Must exist before the spawn, because the warning about the missing actor is logged while the
    // unit is being created.
    LogLines log;
    Unit *unit = spawn(desc, translation_z(10));
    ASSERT_NE(unit, nullptr);
    ASSERT_EQ(unit->joints.size(), 3u);
    EXPECT_NE(unit->joints[0], nullptr);
    EXPECT_NE(unit->joints[1], nullptr);
    // The skipped joint keeps an empty slot, so indices into the unit's joints still match the
    // order of the description.
    EXPECT_EQ(unit->joints[2], nullptr);
    std::vector<std::string> unit_warnings;
    // Other systems may warn during the spawn too, so only lines starting with the unit's own
    // prefix are counted.
    for (const std::string &line : log.warnings)
        if (line.rfind("Unit: ", 0) == 0)
            unit_warnings.push_back(line);
    ASSERT_EQ(unit_warnings.size(), 1u);
    EXPECT_NE(unit_warnings[0].find("Joint `#ID[00008003]`"), std::string::npos) << unit_warnings[0];
    EXPECT_EQ(unit->find_joint_index(IdString32::from_id(0x8002)), 1);

    // Held by the world: the body stays where it was while gravity pulls.
    for (int frame = 0; frame < 30; ++frame)
        world->update(1.0f / 60, 1.0f / 60);
    EXPECT_NEAR(physics().actor_pose(unit->actors[0]).position.z, unit->scene_graph.world[1].m[14], 1e-3f);
    // Without the joint, half a second of falling would take the body more than a metre down, far
    // outside this tolerance. Comparing with the node alone would not show that, since the node
    // follows a falling body.
    EXPECT_NEAR(physics().actor_pose(unit->actors[0]).position.z, 10.0f, 0.05f);

    Joint *between = unit->joints[1];
    EXPECT_EQ(unit->create_joint(1), between) << "a whole joint is kept";
    physics().break_joints_between(unit->actors[0], unit->actors[1]);
    world->update(1.0f / 60, 1.0f / 60);
    // The old joint is queried before create_joint is called again, and its pointer is not used
    // afterwards, since the slot may then hold a replacement.
    EXPECT_TRUE(physics().joint_broken(between));
    Joint *again = unit->create_joint(1);
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(physics().joint_broken(again));
    EXPECT_FALSE(physics().joint_broken(unit->joints[0])) << "the joint to the world is not between the two";
    unit->destroy_physics();
    unit->destroy_physics();
    // The list is emptied entirely, including the slot that was null from the start.
    EXPECT_EQ(unit->joints.size(), 0u);
}

} // namespace unit_simulated_physics_test
} // namespace ironfern
