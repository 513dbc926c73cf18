// Vehicles against the real simulation: the reading of a description's words (and its refusal of hostile counts),
// creation and its refusals, a car settling on its suspensions and driving forward, the input routing of the three
// kinds, gears, node bindings, the shared suspension-ray batch and the skipping of kinematic vehicles.
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/temp_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/actor.h"
#include "physics/actor_description.h"
#include "physics/actor_template.h"
#include "physics/physics_debug_drawing.h"
#include "physics/physics_properties.h"
#include "physics/physics_sdk.h"
#include "physics/shape_info.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "physics/vehicle.h"
#include "physics/vehicle_description.h"
#include "physics/vehicle_description_view.h"
#include "platform/physx/physx.h"
#include "scene/line_object.h"
#include "scene/scene_graph.h"
#include "simulation_scope.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace ironfern {
namespace vehicle_test {

using namespace test;

// Descriptions store floats as raw 32-bit words. Copying the bytes keeps the exact pattern,
// including infinities and not-a-number, which some tests plant on purpose.
u32 bits(f32 v)
{
    u32 w;
    std::memcpy(&w, &v, 4);
    return w;
}

// Writes consecutive words starting at the pointer and checks no bounds, so a list must not be
// longer than the space left in the array it fills.
void put(u32 *words, std::initializer_list<f32> values)
{
    for (f32 v : values)
        *words++ = bits(v);
}

// Node names of the test unit: chassis, four or more wheels, and followers.
constexpr u32 CHASSIS = 0xc0000001u, FOLLOWER = 0xc0000002u, WHEEL_FOLLOWER = 0xc0000003u;
// Consecutive ids from one base, so the message for wheel 3 can be expected to name node d0000003.
constexpr u32 wheel_node(u32 i)
{
    return 0xd0000000u + i;
}

// A 1000 kg car, 2 × 4 × 0.6 m, wheels of radius 0.4 at (±1, y, -0.3) in the actor frame, the axles evenly from
// y = 1.5 to -1.5.
struct CarDescription {
    // Fills a complete description that the reader accepts. Tests change single words afterwards,
    // by the same indices as used here, so moving a value here means finding those places too.
    explicit CarDescription(Allocator &allocator, u32 wheels = 4, u32 kind = VEHICLE_WHEELED) : d(allocator)
    {
        d.flag = 1;
        // The first two words are the names of the vehicle and its actor, which the creation
        // errors print. Then come the kind and the tank model; the model is checked for tanks.
        d.header[0] = 0x5eed0001u;
        d.header[1] = 0xac7002u;
        d.header[2] = kind;
        d.header[3] = TANK_STANDARD;
        d.a_word = CHASSIS;
        // Bindings are stored as pairs of node name and mode: here one binding, to FOLLOWER with
        // mode 1.
        for (u32 w : {FOLLOWER, 1u})
            d.a_pairs.push_back(w);
        // Index 3 is the chassis mass. Shared over four wheels it gives the sprung mass of 250
        // that the creation test expects.
        put(d.a_block, {0, 0, 0, 1000.0f, 0, 0, 0});
        put(d.a_tail_words, {1.0f / 12.0f, 1.0f});
        put(d.a_tail, {0, 0, 0, 1, 1, 1});
        // Index 1, the 600, is the engine's maximum rotation speed. The airborne test measures
        // against it and the set-up test spoils it.
        put(d.b, {500.0f, 600.0f, 0.15f, 2.0f, 0.35f});
        // Selects the differential; 0 is the limited-slip four-wheel drive. The ice test writes 3
        // here for the open one.
        d.c[0] = 0;
        put(d.c + 1, {0.45f, 0.5f, 0.5f, 1.3f, 1.3f, 1.3f});
        // Automatic gears are off, so the vehicle stays in the gear a test put it in unless the
        // test sets this to 1.
        d.second_flag = 0;
        put(d.words_1, {4.0f, 0.5f});
        // Ratios in the order reverse, neutral, then four forward gears. Gear g is thus at index g
        // + 1: first gear is list[2] with 4.0, and the top gear is list[5].
        for (f32 r : {-4.0f, 0.0f, 4.0f, 2.0f, 1.5f, 1.1f})
            d.list.push_back(bits(r));
        // Clutch strength, then the accuracy of the Ackermann steering. Both are replaced together
        // by tests that vary one of them.
        put(d.words_2, {10.0f, 1.0f});
        // Rise rates per second of the smoothed inputs: five for wheeled inputs, then four for
        // tank ones, so the tank's begin with the first 7. The fall rates below have the same
        // layout.
        put(d.d, {6, 6, 6, 2.5f, 2.5f, 7, 7, 8, 8});
        put(d.e, {10, 10, 10, 5, 5, 9, 9, 11, 11});
        // Pairs of speed and steer factor: 0.75 up to 5 m/s, falling to 0.125 at 30.
        for (f32 v : {0.0f, 0.75f, 5.0f, 0.75f, 30.0f, 0.125f})
            d.pairs.push_back(bits(v));
        d.parts.resize(wheels);
        for (u32 i = 0; i < wheels; ++i) {
            VehiclePart &part = d.parts[i];
            part.first = wheel_node(i);
            // Even wheels are on the left at x = -1, odd ones on the right, so 0 and 1 form the
            // front axle. Tests depend on this numbering when they name a wheel.
            const f32 x = (i & 1u) ? 1.0f : -1.0f;
            // Rounded up, so three wheels make two axles with a single wheel on the last.
            const u32 axles = (wheels + 1) / 2;
            // Six wheels come out at y = 1.5, 0 and -1.5. A single axle is put at 0, since the
            // division by axles - 1 would otherwise be by zero.
            const f32 y = axles > 1 ? 1.5f - 3.0f * f32(i / 2) / f32(axles - 1) : 0.0f;
            // The centre, the mass of 20 kg and an inertia of 0, which asks for the inertia to be
            // derived from mass and radius. The last value is the maximum brake torque.
            put(part.words + 1, {x, y, -0.3f, 20.0f, 0.0f, 1.0f, 0, 0, 0, 1500.0f});
            part.flag = 1;
            // Handbrake torque and steering limit. The limit is 0 behind the front axle, so the
            // rear wheels stay straight whatever the steer input is.
            put(part.after_flag, {4000.0f, i < 2 ? 0.6f : 0.0f, 0.25f});
            put(part.block + 1, {2.0f, 17.9f, 1000.0f, 0.0f, 0.0f, -0.3f});
            // The spring and its damping come third and fourth. The fifth value, 0, leaves the
            // sprung mass to be shared out from the chassis. The later triples are the travel
            // direction, straight down, and the point where the suspension force acts.
            put(part.tail, {0.3f, 0.1f, 35000.0f, 4500.0f, 0.0f, 0, 0, 0, 0, 0, -1, 0, 0, -0.3f});
        }
        // Only wheel 0 gets a binding, so a binding that showed up at another wheel would be
        // noticed.
        d.parts[0].pairs.push_back(WHEEL_FOLLOWER);
        d.parts[0].pairs.push_back(3);
    }
    VehicleDescription d;
};

// Gives each test a world with flat ground. A test usually makes a description and a Unit, calls
// car() and then steps the world with frames(); the Unit has to outlive that stepping because the
// vehicle is created on its graph.
class VehicleTest : public ::testing::Test, protected test::SimulationScope {
protected:
    ~VehicleTest() override
    {
        if (world)
            sdk->destroy_world(world);
    }

    // The world is made here and not in the constructor, so that a derived fixture can put global
    // state in place before it calls this.
    void SetUp() override
    {
        world = static_cast<SimulatedPhysicsWorld *>(sdk->create_world(lines, nullptr));
        // A static box ground, top face at z = 0, of collision type 1.
        TempAllocator scratch;
        ActorDescription ground(scratch);
        ground.add_box_shape({50.0f, 50.0f, 0.5f}, PhysicsMaterial{}, ShapeTemplate{});
        Matrix4x4 pose = Matrix4x4::identity();
        // The box is 0.5 in half height, so its centre lies half a metre down for the top face to
        // be at 0.
        pose.m[14] = -0.5f;
        ground_actor = world->create_actor(ground, world->allocator().make_new<FixedShapeInfo>(0u), pose, nullptr,
                                           nullptr, 0x6001, 0);
        ASSERT_NE(ground_actor, nullptr);
    }

    // The unit's graph: chassis, wheels 0..n-1, followers; every node at the origin.
    struct Unit {
        Unit(Allocator &allocator, u32 wheels) : graph(3 + wheels, allocator), actor(allocator)
        {
            // The order in the graph is chassis 0, FOLLOWER 1, WHEEL_FOLLOWER 2 and then wheel i
            // at 3 + i. Tests that check node indices rely on it: wheel 2 is node 5.
            const u32 names[3] = {CHASSIS, FOLLOWER, WHEEL_FOLLOWER};
            for (u32 i = 0; i < graph.node_count; ++i) {
                graph.names[i] = IdString32::from_id(i < 3 ? names[i] : wheel_node(i - 3));
                graph.world[i] = Matrix4x4::identity();
            }
        }
        SceneGraph graph;
        UnitActorTemplate actor;
    };

    // The chassis actor: a box on the chassis node and a sphere on each wheel node, all of collision type 2 so
    // that their own suspension rays pass through them; the wheels take no part in contacts.
    Actor *chassis_actor(Unit &unit, u32 wheels, bool dynamic = true, bool kinematic = false)
    {
        TempAllocator scratch;
        ActorDescription description(scratch);
        ShapeTemplate body;
        // The ground keeps the default type. Without a type of its own, a wheel's ray would start
        // inside the car's shapes and hit those before the ground.
        body.filter.is = 2;
        ShapeTemplate wheel = body;
        wheel.flags = SHAPE_NOT_SIMULATED;
        description.add_box_shape({1.0f, 2.0f, 0.3f}, PhysicsMaterial{}, body);
        // The template lists one entry per shape in the order in which they are added to the
        // description: the chassis box first, then a sphere for each wheel. A mismatch would give
        // a wheel the wrong shape, as shapes are found by the node name in shape_value.
        unit.actor.shapes.resize(1 + wheels);
        unit.actor.shapes[0].shape_value = CHASSIS;
        for (u32 i = 0; i < wheels; ++i) {
            description.add_sphere_shape(0.4f, PhysicsMaterial{}, wheel);
            unit.actor.shapes[1 + i].shape_value = wheel_node(i);
        }
        // Bit 0x01 makes the body dynamic, 0x02 kinematic. Clearing both gives the static actor
        // that creation has to refuse.
        description.actor_template.flags = (dynamic ? 0x01u : 0u) | (kinematic ? 0x02u : 0u);
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[14] = 1.0f;
        return world->create_actor(description, world->allocator().make_new<FixedShapeInfo>(0u), pose, nullptr, nullptr,
                                   0xac7002u, 0x1234);
    }

    Vehicle *create(CarDescription &car, Unit &unit, Actor *actor, const Matrix4x4 &pose)
    {
        return world->create_vehicle(actor, &unit.actor, car.d, pose, nullptr, nullptr, unit.graph, 0x1234);
    }

    // A car whose chassis node starts 0.8 m above the ground at x.
    Vehicle *car(CarDescription &description, Unit &unit, f32 x = 0.0f)
    {
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[12] = x;
        pose.m[14] = 0.8f;
        return create(description, unit, chassis_actor(unit, description.d.parts.size()), pose);
    }

    // Steps of 1/60 s, so a count of 60 is one second of simulated time.
    void frames(u32 count)
    {
        for (u32 i = 0; i < count; ++i)
            world->update(1.0f / 60.0f);
    }

    SimulatedPhysicsWorld *world = nullptr;
    Actor *ground_actor = nullptr;
};

// ---------------------------------------------------------------------------------------------------------------
// The description
// ---------------------------------------------------------------------------------------------------------------

TEST(VehicleDescriptionView, WordsTakeTheirMeaningsWhereTheStreamOrderDiffersFromTheRecords)
{
    ProxyAllocator allocator{"vehicle_view_test", *default_allocator(), 1};
    // The tank kind is chosen so that the tank rates and the tire load filter can be checked
    // together with the fields all kinds share.
    CarDescription car(allocator, 4, VEHICLE_TANK);
    car.d.f_flag = 1;
    put(car.d.f, {0.1f, 0.2f, 3.0f, 4.0f});
    // One extra word on wheel 1 gives that wheel a friction count of 1 to read back.
    car.d.parts[1].list.push_back(bits(0.5f));
    VehicleDescriptionView view;
    ASSERT_TRUE(read_vehicle_description(car.d, 0x1234, view));
    EXPECT_EQ(view.kind, VEHICLE_TANK);
    EXPECT_EQ(view.chassis_node, CHASSIS);
    // Two words make one binding; the view counts pairs, not words.
    EXPECT_EQ(view.chassis_binding_count, 1u);
    EXPECT_FLOAT_EQ(view.chassis_mass, 1000.0f);
    EXPECT_FLOAT_EQ(view.up_inertia_scale, 1.0f);
    EXPECT_FLOAT_EQ(view.max_rotation_speed, 600.0f);
    EXPECT_FLOAT_EQ(view.differential_values[0], 0.45f);
    EXPECT_EQ(view.gear_ratio_count, 6u);
    EXPECT_FLOAT_EQ(view.gear_ratios[2], 4.0f);
    EXPECT_FLOAT_EQ(view.clutch_strength, 10.0f);
    // Word 5 of the rise rates is the first tank rate. The last tank fall rate, 11, is word 8 of
    // its block.
    EXPECT_FLOAT_EQ(view.tank_rise_rates[0], 7.0f);
    EXPECT_FLOAT_EQ(view.tank_fall_rates[3], 11.0f);
    EXPECT_EQ(view.steer_pair_count, 3u);
    // The third pair is (30, 0.125), so its factor is entry 5 of the flat table.
    EXPECT_FLOAT_EQ(view.steer_table[5], 0.125f);
    EXPECT_TRUE(view.tire_load_filter_given);
    EXPECT_FLOAT_EQ(view.tire_load_filter[3], 4.0f);
    const WheelDescription &w = view.wheels[1];
    EXPECT_EQ(w.node, wheel_node(1));
    EXPECT_FLOAT_EQ(w.centre.x, 1.0f);
    EXPECT_FLOAT_EQ(w.max_brake_torque, 1500.0f);
    // The driven byte comes before the handbrake torque in the stream, after it in the record.
    EXPECT_TRUE(w.driven);
    EXPECT_FLOAT_EQ(w.max_handbrake_torque, 4000.0f);
    EXPECT_FLOAT_EQ(w.max_steer, 0.6f);
    EXPECT_FLOAT_EQ(w.lateral_stiffness_y, 17.9f);
    EXPECT_FLOAT_EQ(w.tire_force_point.z, -0.3f);
    EXPECT_EQ(w.friction_vs_slip_count, 1u);
    EXPECT_FLOAT_EQ(w.spring_strength, 35000.0f);
    EXPECT_FLOAT_EQ(w.travel_direction.z, -1.0f);
    EXPECT_FLOAT_EQ(w.suspension_force_point.z, -0.3f);
}

TEST(VehicleDescriptionView, HostileCountsAndUnknownNamesAreRefusedWithAnError)
{
    ProxyAllocator allocator{"vehicle_view_test", *default_allocator(), 1};
    // Each function breaks one thing in an otherwise good description. Steer pairs and bindings
    // are stored as two words each, so 18 words are nine pairs and 130 words are 65 bindings.
    const std::pair<const char *, std::function<void(VehicleDescription &)>> cases[] = {
        {"unknown type", [](VehicleDescription &d) { d.header[2] = 0x1234u; }},
        {"tank model", [](VehicleDescription &d) { d.header[2] = VEHICLE_TANK, d.header[3] = 7; }},
        {"no wheels", [](VehicleDescription &d) { d.parts.clear(); }},
        {"21 wheels", [](VehicleDescription &d) { d.parts.resize(21); }},
        {"3 wheeled", [](VehicleDescription &d) { d.parts.pop_back(); }},
        {"2 gear ratios", [](VehicleDescription &d) { d.list.resize(2); }},
        {"33 gear ratios", [](VehicleDescription &d) { d.list.resize(33); }},
        {"no steer pairs", [](VehicleDescription &d) { d.pairs.clear(); }},
        {"9 steer pairs", [](VehicleDescription &d) { d.pairs.resize(18); }},
        {"7 friction values", [](VehicleDescription &d) { d.parts[2].list.resize(7); }},
        {"65 bindings", [](VehicleDescription &d) { d.parts[3].pairs.resize(130); }},
    };
    for (const auto &[name, change] : cases) {
        CarDescription car(allocator);
        change(car.d);
        LogLines log;
        VehicleDescriptionView view;
        EXPECT_FALSE(read_vehicle_description(car.d, 0x1234, view)) << name;
        // Exactly one error: reading ends at the first problem and does not go on with counts it
        // cannot trust.
        ASSERT_EQ(log.errors.size(), 1u) << name;
        EXPECT_NE(log.errors[0].find("Physics: Vehicle `"), std::string::npos) << log.errors[0];
    }
    // A tank needs no steer table and a three-wheeled vehicle of the N-wheeled kind is fine.
    CarDescription tank(allocator, 4, VEHICLE_TANK);
    // The same empty steer table that was refused above for a wheeled vehicle, so the check must
    // depend on the kind.
    tank.d.pairs.clear();
    CarDescription three(allocator, 3, VEHICLE_NWHEELED);
    VehicleDescriptionView view;
    EXPECT_TRUE(read_vehicle_description(tank.d, 0, view));
    EXPECT_TRUE(read_vehicle_description(three.d, 0, view));
}

// ---------------------------------------------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------------------------------------------

TEST_F(VehicleTest, CreationIsRefusedWithItsMessageAndTakesNoRecord)
{
    struct Case {
        const char *name;
        // Builds the actor inside the loop, because it needs the Unit of its own case, and may
        // return null for the missing actor.
        std::function<Actor *(Unit &)> actor;
        Vector3 scale;
        const char *message;
    };
    // A missing and a static actor share one message, as neither is a dynamic body. The last case
    // makes shapes for three wheels while the description has four, so wheel 3 finds none on its
    // node.
    const Case cases[] = {
        {"missing actor",
         [](Unit &) -> Actor * { return nullptr; },
         {1, 1, 1},
         "Physics: Vehicle `#ID[5eed0001]` actor `#ID[00ac7002]` is not rigid_dynamic in `#ID[0000000000001234]`. "
         "This vehicle can't be created!"},
        {"static actor",
         [this](Unit &u) { return chassis_actor(u, 4, false); },
         {1, 1, 1},
         "Physics: Vehicle `#ID[5eed0001]` actor `#ID[00ac7002]` is not rigid_dynamic in `#ID[0000000000001234]`. "
         "This vehicle can't be created!"},
        {"flat node",
         [this](Unit &u) { return chassis_actor(u, 4); },
         {1, 1, 0},
         "Physics: Vehicle `#ID[5eed0001]` can't be created because scale [1.000000 1.000000 0.000000] is too small "
         "(all 3 components should be greater than 0.000001)."},
        {"wheel without shape",
         [this](Unit &u) { return chassis_actor(u, 3); },
         {1, 1, 1},
         "Physics: Vehicle `#ID[5eed0001]` in `#ID[0000000000001234]` can't be created: wheel 3 has no shape on "
         "node `#ID[d0000003]`."},
    };
    for (const Case &c : cases) {
        CarDescription car(allocator);
        Unit unit(allocator, 4);
        Actor *actor = c.actor(unit);
        Matrix4x4 pose = Matrix4x4::identity();
        // Sets the scale on the diagonal of an unrotated matrix, which makes the lengths of the
        // axes exactly the numbers the message prints.
        pose.m[0] = c.scale.x, pose.m[5] = c.scale.y, pose.m[10] = c.scale.z;
        LogLines log;
        EXPECT_EQ(create(car, unit, actor, pose), nullptr) << c.name;
        ASSERT_EQ(log.errors.size(), 1u) << c.name;
        EXPECT_EQ(log.errors[0], c.message);
        EXPECT_EQ(world->vehicle_count(), 0u);
        // After a refusal the actor still belongs to the caller, and the next case builds its own.
        if (actor)
            world->destroy_actor(actor);
    }
}

TEST_F(VehicleTest, CreationDerivesWheelSetUpSteerTableBindingsAndStartState)
{
    CarDescription description(allocator);
    Unit unit(allocator, 4);
    Vehicle *vehicle = car(description, unit);
    ASSERT_NE(vehicle, nullptr);
    const PxVehicleDrive &drive = *vehicle->physx.drive;
    ASSERT_EQ(drive.getNbWheels(), 4u);
    // Radius from the sphere, inertia 0.5 m r² when not given, sprung mass shared from the chassis mass.
    EXPECT_FLOAT_EQ(drive.wheel(0).wheel.mRadius, 0.4f);
    // 0.5 · 20 kg · 0.4² = 1.6, filled in because the description gives an inertia of 0.
    EXPECT_FLOAT_EQ(drive.wheel(0).wheel.mMOI, 0.5f * 20.0f * 0.16f);
    // The wheels sit symmetrically about the centre, so each carries a quarter of the 1000 kg.
    EXPECT_FLOAT_EQ(drive.wheel(3).suspension.mSprungMass, 250.0f);
    // The suspension rays skip the vehicle's own type 2.
    EXPECT_EQ(drive.wheel(0).queryFilterData.word2, ~2u);
    EXPECT_EQ(drive.wheel(0).queryFilterData.word3, 0x3fffffffu);
    // Three pairs padded to eight with the third.
    const PxFixedSizeLookupTable8 &table = vehicle->physx.steer_table;
    ASSERT_EQ(table.mNbDataPairs, 8u);
    // From index 2 on each key must be the last given speed, 30. Keys sit at the even places of
    // the flat array.
    for (u32 p = 2; p < 8; ++p)
        EXPECT_EQ(table.mDataPairs[2 * p], 30.0f) << p;
    // First gear, manual gears as described, in the air until the first update.
    EXPECT_EQ(vehicle->current_gear(), 1);
    // Six ratios less reverse and neutral.
    EXPECT_EQ(vehicle->num_forward_gears(), 4u);
    EXPECT_FALSE(vehicle->is_auto_gears_enabled());
    EXPECT_TRUE(vehicle->is_in_air());
    EXPECT_TRUE(vehicle->has_wheeled_physics());
    EXPECT_FALSE(vehicle->has_tank_physics());

    // Bindings name nodes of the graph by index with their modes; the wheel's go to that wheel only.
    const NodeBinding *bindings = nullptr;
    ASSERT_EQ(world->vehicle_chassis_bindings(vehicle, bindings), 1u);
    EXPECT_EQ(bindings[0].node, 1u);
    EXPECT_EQ(bindings[0].mode, 1u);
    EXPECT_EQ(world->vehicle_chassis_node(vehicle), 0);
    ASSERT_EQ(world->vehicle_wheel_bindings(vehicle, 0, bindings), 1u);
    EXPECT_EQ(bindings[0].node, 2u);
    EXPECT_EQ(bindings[0].mode, 3u);
    EXPECT_EQ(world->vehicle_wheel_bindings(vehicle, 1, bindings), 0u);
    EXPECT_EQ(world->vehicle_wheel_node(vehicle, 2), 5);
    // Four wheels end at index 3, so 4 is out of range and answers -1 instead of a node.
    EXPECT_EQ(world->vehicle_wheel_node(vehicle, 4), -1);
    RigidPose pose;
    EXPECT_FALSE(world->vehicle_wheel_pose(vehicle, 4, pose));
}

// ---------------------------------------------------------------------------------------------------------------
// Simulation
// ---------------------------------------------------------------------------------------------------------------

TEST_F(VehicleTest, ACarSettlesOnItsSuspensionsAndThrottleDrivesItForward)
{
    CarDescription description(allocator);
    Unit unit(allocator, 4);
    Vehicle *vehicle = car(description, unit);
    ASSERT_NE(vehicle, nullptr);
    // Three seconds, enough for the fall from the starting height and the bouncing on the springs
    // to die down.
    frames(180);
    EXPECT_FALSE(vehicle->is_in_air());
    const RigidPose chassis = world->vehicle_pose(vehicle);
    // At rest the springs carry the car with the wheel centres 0.4 m up: the chassis 0.3 m above them.
    EXPECT_NEAR(chassis.position.z, 0.7f, 0.05f);
    EXPECT_NEAR(chassis.position.y, 0.0f, 0.05f);
    EXPECT_NEAR(vehicle->forward_speed(), 0.0f, 0.05f);
    f32 carried = 0.0f;
    for (u32 i = 0; i < 4; ++i) {
        RigidPose wheel;
        ASSERT_TRUE(world->vehicle_wheel_pose(vehicle, i, wheel));
        EXPECT_NEAR(wheel.position.z, 0.4f, 0.05f) << i;
        EXPECT_LT(wheel.position.z, chassis.position.z) << i;
        const PxWheelQueryResult &result = *vehicle->wheel_result(i);
        // Summed over the wheels, the spring forces must balance the weight of 1000 kg · 9.82,
        // which is 9820 N, once nothing accelerates vertically any more.
        carried += result.suspSpringForce;
        // The hit must be the ground. Hitting a shape of the car itself would mean the ray's
        // filter does not work.
        EXPECT_EQ(result.tireContactActor, ground_actor->rigid) << i;
    }
    EXPECT_NEAR(carried, 1000.0f * 9.82f, 1000.0f);

    vehicle->set_accelerator(1.0f);
    frames(90);
    const RigidPose moved = world->vehicle_pose(vehicle);
    // Forward is +y. The small bound on x in the next line shows that the car does so without
    // drifting.
    EXPECT_GT(moved.position.y, 2.0f);
    EXPECT_NEAR(moved.position.x, 0.0f, 0.1f);
    EXPECT_GT(vehicle->forward_speed(), 3.0f);
    EXPECT_GT(vehicle->engine_rotation_speed(), 0.0f);
    EXPECT_GT(vehicle->wheel_rotation_speed(2), 0.0f);
    const Vector3 forward = vehicle->forward();
    EXPECT_NEAR(forward.y, 1.0f, 0.01f);

    // Steering right turns the car toward +x; the brake then stops it.
    vehicle->set_wheeled_steer(1.0f);
    frames(60);
    // Measured against the position before steering, so the distance driven earlier does not
    // count.
    EXPECT_GT(world->vehicle_pose(vehicle).position.x, moved.position.x + 0.3f);
    vehicle->set_accelerator(0.0f);
    vehicle->set_wheeled_steer(0.0f);
    // The throttle and steering are released first, as the engine would otherwise work against the
    // brake.
    vehicle->set_wheeled_brake(1.0f);
    frames(240);
    EXPECT_NEAR(vehicle->forward_speed(), 0.0f, 0.05f);
}

TEST_F(VehicleTest, NonFiniteWordsNeverReachTheBody)
{
    CarDescription description(allocator);
    const f32 nan = std::numeric_limits<f32>::quiet_NaN(), inf = std::numeric_limits<f32>::infinity();
    // The words are spoiled at their places in the stream, one on the chassis and one on each
    // wheel, so several different fields are covered by one car.
    description.d.a_block[3] = bits(nan);        // chassis mass
    description.d.parts[0].words[1] = bits(nan); // a wheel centre
    description.d.parts[1].tail[2] = bits(inf);  // spring strength
    description.d.parts[2].tail[8] = bits(nan);  // travel direction
    description.d.parts[3].block[4] = bits(inf); // tire force point
    Unit unit(allocator, 4);
    Vehicle *vehicle = car(description, unit);
    // These values do not lead to a refusal, unlike a bad engine speed or gear ratio, so the
    // creation itself has to keep them out of the simulation.
    ASSERT_NE(vehicle, nullptr);
    // With the throttle open the drive and tire forces are computed from the replaced values too,
    // not just the suspension.
    vehicle->set_accelerator(1.0f);
    frames(60);
    const RigidPose pose = world->vehicle_pose(vehicle);
    for (f32 v : {pose.position.x, pose.position.y, pose.position.z, pose.rotation.w})
        EXPECT_TRUE(std::isfinite(v));
}

TEST_F(VehicleTest, InputsReachTheDriveAtOnceOrAtTheRiseRateAndOnlyForTheirKind)
{
    CarDescription wheeled(allocator);
    Unit car_unit(allocator, 4);
    Vehicle *car_vehicle = car(wheeled, car_unit);
    CarDescription tank_description(allocator, 4, VEHICLE_TANK);
    Unit tank_unit(allocator, 4);
    // Ten metres to the side, so that the two vehicles cannot touch.
    Vehicle *tank = car(tank_description, tank_unit, 10.0f);
    ASSERT_TRUE(car_vehicle && tank);
    EXPECT_TRUE(tank->has_tank_physics());

    car_vehicle->set_accelerator(1.0f);
    // With smoothing on, the setter stores a target; the drive's input moves toward it during the
    // next update.
    EXPECT_EQ(car_vehicle->drive_input(PxVehicleDriveInput::eACCEL), 0.0f);
    frames(1);
    // One substep of 1/60 s at rise rate 6.
    EXPECT_NEAR(car_vehicle->drive_input(PxVehicleDriveInput::eACCEL), 0.1f, 1e-5f);

    // From here on the setters write straight to the drive, so the checks below need no step of
    // the world.
    car_vehicle->set_input_smoothing_enabled(false);
    tank->set_input_smoothing_enabled(false);
    car_vehicle->set_wheeled_brake(1.0f);
    // Each vehicle also gets an input of the other kind, which must be dropped: tank thrust on the
    // car here, and wheeled steering on the tank two lines on.
    car_vehicle->set_tank_left_thrust(1.0f);
    tank->set_tank_left_thrust(0.5f);
    tank->set_wheeled_steer(1.0f);
    tank->set_tank_right_brake(0.25f);
    EXPECT_EQ(car_vehicle->drive_input(PxVehicleDriveInput::eBRAKE), 1.0f);
    // Channel 3 is the tank's left thrust: untouched on the car.
    EXPECT_EQ(car_vehicle->drive_input(PxVehicleDriveInput::eTANK_THRUST_LEFT), 0.0f);
    EXPECT_EQ(tank->drive_input(PxVehicleDriveInput::eTANK_THRUST_LEFT), 0.5f);
    EXPECT_EQ(tank->drive_input(PxVehicleDriveInput::eSTEER), 0.0f);
    EXPECT_EQ(tank->drive_input(PxVehicleDriveInput::eTANK_BRAKE_RIGHT), 0.25f);
}

// Gears run from -1 for reverse through 0 for neutral up to 30. The upper end is not tied to the
// four forward ratios of the description, so 29 is accepted.
TEST_F(VehicleTest, GearsAreSetWithinTheirRangeOnly)
{
    CarDescription description(allocator);
    Unit unit(allocator, 4);
    Vehicle *vehicle = car(description, unit);
    ASSERT_NE(vehicle, nullptr);
    EXPECT_FALSE(vehicle->set_gear(31));
    // A refused gear returns false and leaves the current one as it was, here first gear.
    EXPECT_FALSE(vehicle->set_gear(-2));
    EXPECT_EQ(vehicle->current_gear(), 1);
    EXPECT_TRUE(vehicle->set_gear(-1));
    EXPECT_EQ(vehicle->current_gear(), -1);
    // At either end a shift is ignored and does not wrap around; the same is checked at 30 below.
    vehicle->set_gear_down();
    EXPECT_EQ(vehicle->current_gear(), -1);
    // Two steps up from reverse: the first lands in neutral, the second in first gear.
    vehicle->set_gear_up();
    vehicle->set_gear_up();
    EXPECT_EQ(vehicle->current_gear(), 1);
    EXPECT_TRUE(vehicle->set_gear(29));
    vehicle->set_gear_up();
    EXPECT_EQ(vehicle->current_gear(), 30);
    vehicle->set_gear_up();
    EXPECT_EQ(vehicle->current_gear(), 30);
    vehicle->set_auto_gears_enabled(true);
    EXPECT_TRUE(vehicle->is_auto_gears_enabled());
}

TEST_F(VehicleTest, TheRayBatchGrowsWithCreationsOnlyAndVehiclesWithoutASimulatedBodyAreNotUpdated)
{
    CarDescription four(allocator);
    Unit four_unit(allocator, 4);
    Vehicle *first = car(four, four_unit);
    CarDescription six(allocator, 6, VEHICLE_NWHEELED);
    Unit six_unit(allocator, 6);
    Vehicle *second = car(six, six_unit, 10.0f);
    ASSERT_TRUE(first && second);
    // One entry per wheel, 4 + 6.
    EXPECT_EQ(world->vehicle_query_entries(), 10u);
    const PhysicsHandle handle = world->vehicle_handle(first);
    EXPECT_EQ(world->resolve_vehicle_handle(handle), first);

    world->destroy_vehicle(first);
    EXPECT_EQ(world->vehicle_count(), 1u);
    // Destroying a vehicle does not shrink the batch. The kinematic vehicle made later fits into
    // it: 6 + 4 is again 10.
    EXPECT_EQ(world->vehicle_query_entries(), 10u);
    // A handle kept past the vehicle's end must resolve to null and not to the freed vehicle.
    EXPECT_EQ(world->resolve_vehicle_handle(handle), nullptr);
    frames(30);
    // The remaining vehicle still gets its rays answered after the first one has left the shared
    // batch.
    EXPECT_FALSE(second->is_in_air());

    // A kinematic vehicle keeps its fresh results: still in the air.
    CarDescription kinematic_description(allocator);
    Unit kinematic_unit(allocator, 4);
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[12] = -10.0f;
    // The wheels would be close enough to the ground to find it, so still being in the air means
    // that no update took place.
    pose.m[14] = 0.7f;
    Vehicle *kinematic =
        create(kinematic_description, kinematic_unit, chassis_actor(kinematic_unit, 4, true, true), pose);
    ASSERT_NE(kinematic, nullptr);
    EXPECT_EQ(world->vehicle_query_entries(), 10u);
    frames(10);
    EXPECT_TRUE(kinematic->is_in_air());

    // A chassis actor released before its vehicle: the vehicle no longer touches the body.
    world->destroy_actor(static_cast<Actor *>(second->chassis.object));
    frames(2);
    RigidPose pose_after;
    EXPECT_FALSE(world->vehicle_wheel_pose(second, 0, pose_after));
    EXPECT_EQ(second->forward_speed(), 0.0f);
    world->destroy_vehicle(second);
    // The one left is the kinematic vehicle, which the fixture's destructor releases with the
    // world.
    EXPECT_EQ(world->vehicle_count(), 1u);
}

// ---------------------------------------------------------------------------------------------------------------
// The drive line, tires and steering
// ---------------------------------------------------------------------------------------------------------------

// Global physics properties with a road (the default material, so the fixture's ground is road), a half-grip and
// an ice surface, and one tire type whose friction on them is 1, 0.5 and 0.
class VehicleSurfaceTest : public VehicleTest {
protected:
    static constexpr u32 ROAD = 0x100, HALF = 0x200, ICE = 0x300, TIRE = 0;

    VehicleSurfaceTest() : properties(allocator) {}
    // The properties are a member of this class and would be gone before the base destructor runs.
    // The world is therefore destroyed here, then the pointer is nulled so the base does not do it
    // again, and last the global pointer is reset.
    ~VehicleSurfaceTest() override
    {
        if (world)
            sdk->destroy_world(world);
        world = nullptr;
        set_global_physics_properties(nullptr);
    }

    void SetUp() override
    {
        half.dynamic_friction = 0.5f;
        ice.dynamic_friction = 0.0f;
        properties.materials.push_back({ROAD, PhysicsMaterial{}});
        properties.materials.push_back({HALF, half});
        properties.materials.push_back({ICE, ice});
        // The order fixes the surface indices that tires report: 0 for road, 1 for half grip and 2
        // for ice. The friction values further down must follow the same order.
        for (u32 m : {ROAD, HALF, ICE})
            properties.surface_materials.push_back(m);
        properties.tire_types.push_back(TIRE);
        // The single tire type owns three values starting at 0, one for each surface.
        properties.tire_friction_tables.push_back({TIRE, 0, 3});
        for (f32 f : {1.0f, 0.5f, 0.0f})
            properties.tire_friction_values.push_back(f);
        // Set before the base SetUp, since that creates the world and the ground whose material
        // these properties describe.
        set_global_physics_properties(&properties);
        VehicleTest::SetUp();
    }

    // A static slab of a material whose top is 1 cm above the ground.
    void slab(const PhysicsMaterial &material, Vector3 centre, Vector3 half_extents)
    {
        TempAllocator scratch;
        ActorDescription d(scratch);
        // The thickness is fixed at 0.5 to each side, so the z of both arguments has no effect.
        // With the centre at -0.49 the top is at 0.01, just above the ground, and the wheel rays
        // meet the slab first.
        d.add_box_shape({half_extents.x, half_extents.y, 0.5f}, material, ShapeTemplate{});
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[12] = centre.x, pose.m[13] = centre.y, pose.m[14] = -0.49f;
        (void)half_extents.z;
        ASSERT_NE(world->create_actor(d, world->allocator().make_new<FixedShapeInfo>(0u), pose, nullptr, nullptr, 0x6002,
                                      0),
                  nullptr);
    }

    // Straight-line braking from 12 m/s with the wheels locked: the mean deceleration over half a second.
    f32 braking(Vehicle *vehicle)
    {
        vehicle->set_input_smoothing_enabled(false);
        // Lets the car settle on its springs for 1.5 s, so that the tires carry their normal load
        // when the braking starts.
        frames(90);
        vehicle->body()->setLinearVelocity({0.0f, 12.0f, 0.0f});
        // A wheel of radius 0.4 rolls at 12 / 0.4 = 30 rad/s. Without this the wheels would start
        // at rest and skid before the brake is applied.
        for (u32 i = 0; i < 4; ++i)
            vehicle->set_wheel_rotation_speed(i, 12.0f / 0.4f);
        const f32 before = vehicle->forward_speed();
        vehicle->set_wheeled_brake(1.0f);
        frames(30);
        // 30 frames are half a second, so dividing the loss of speed by 0.5 gives m/s².
        return (before - vehicle->forward_speed()) / 0.5f;
    }

    PhysicsProperties properties;
    PhysicsMaterial half, ice;
};

// A car whose wheels never reach the ground while it is watched: it starts 300 m up.
TEST_F(VehicleTest, InTheAirTheEngineRevsToItsMaximumAndTheClutchBringsTheWheelsAlong)
{
    // Two cars that differ in clutch strength alone, each dropped from the same height.
    const f32 strengths[2] = {10.0f, 100.0f};
    f32 gap_after_a_moment[2] = {};
    for (u32 k = 0; k < 2; ++k) {
        CarDescription description(allocator);
        put(description.d.words_2, {strengths[k], 1.0f});
        Unit unit(allocator, 4);
        Matrix4x4 pose = Matrix4x4::identity();
        // The first car is still in the world when the second is made, so the second starts 20 m
        // to the side.
        pose.m[12] = 20.0f * f32(k);
        pose.m[14] = 300.0f;
        Vehicle *vehicle = create(description, unit, chassis_actor(unit, 4), pose);
        ASSERT_NE(vehicle, nullptr);
        vehicle->set_input_smoothing_enabled(false);
        vehicle->set_accelerator(1.0f);
        // The difference between the engine's speed and the speed the wheels would give it through
        // the gears. The mean wheel speed is multiplied by 4 for first gear and 4 for the final
        // drive, so wheels at 37.5 rad/s match an engine at 600.
        auto gap = [&] {
            f32 wheels = 0.0f;
            for (u32 i = 0; i < 4; ++i)
                wheels += vehicle->wheel_rotation_speed(i) / 4.0f;
            return std::fabs(wheels * 4.0f * 4.0f - vehicle->engine_rotation_speed());
        };
        // A tenth of a second: long enough for the clutch to act, short enough that the weak one
        // has not yet closed the gap.
        frames(6);
        gap_after_a_moment[k] = gap();
        f32 highest = 0.0f;
        // Together with the six frames above the fall lasts 4.1 s, some 83 m of the 300, so the
        // ground stays out of reach.
        for (u32 f = 0; f < 240; ++f) {
            frames(1);
            highest = std::max(highest, vehicle->engine_rotation_speed());
        }
        EXPECT_TRUE(vehicle->is_in_air());
        EXPECT_EQ(vehicle->current_gear(), 1);
        // The highest value over all frames is checked, as an overshoot in between would not show
        // at the end.
        EXPECT_LE(highest, 600.0f * 1.01f) << k;
        EXPECT_GE(vehicle->engine_rotation_speed(), 600.0f * 0.99f) << k;
        EXPECT_LT(gap() / vehicle->engine_rotation_speed(), 0.02f) << k;
    }
    // The stronger clutch must have pulled the two speeds together faster.
    EXPECT_LT(gap_after_a_moment[1], gap_after_a_moment[0]);
}

TEST_F(VehicleTest, TheAutomaticBoxChangesUpAndNoTorqueReachesTheWheelsDuringASwitch)
{
    CarDescription description(allocator);
    // Turns automatic gears on from the start, in place of calling set_auto_gears_enabled.
    description.d.second_flag = 1;
    Unit unit(allocator, 4);
    Vehicle *vehicle = car(description, unit);
    ASSERT_NE(vehicle, nullptr);
    EXPECT_TRUE(vehicle->is_auto_gears_enabled());
    vehicle->set_input_smoothing_enabled(false);
    frames(60);
    vehicle->set_accelerator(1.0f);
    u32 switching_frames = 0;
    bool torque_before = false;
    // Ends as soon as second gear is reached, or after ten seconds if the box does not change up,
    // in which case the check below fails instead of the loop running on.
    for (u32 f = 0; f < 600 && vehicle->current_gear() < 2; ++f) {
        frames(1);
        const PxVehicleDrive &drive = *vehicle->physx.drive;
        if (drive.getGearSwitchTimeLeft() > 0.0f) {
            ++switching_frames;
            for (u32 i = 0; i < 4; ++i)
                EXPECT_EQ(drive.getWheelDriveTorque(i), 0.0f) << f;
        } else if (vehicle->current_gear() == 1) {
            // Remembers that torque did reach a rear wheel before the switch. Otherwise a drive
            // line that delivers none at all would pass the zero checks.
            torque_before = torque_before || drive.getWheelDriveTorque(2) > 0.0f;
        }
    }
    EXPECT_EQ(vehicle->current_gear(), 2);
    EXPECT_TRUE(torque_before);
    // The switch time is half a second: about thirty frames.
    EXPECT_NEAR(f32(switching_frames), 30.0f, 2.0f);
    EXPECT_GT(vehicle->forward_speed(), 5.0f);
}

TEST_F(VehicleSurfaceTest, OnIceTheLimitedSlipDifferentialStillDrivesWhereTheOpenOneSpinsTheWheel)
{
    // Ice along the front left wheel's track (x = -1); the rear wheels run wider, at x = ±1.4, beside it. The two
    // cars start 40 m apart.
    slab(ice, {-1.0f, 20.0f, 0}, {0.15f, 25.0f, 0});
    slab(ice, {39.0f, 20.0f, 0}, {0.15f, 25.0f, 0});
    f32 travelled[2] = {};
    f32 spin[2] = {};
    const u32 types[2] = {0, 3}; // limited-slip and open four-wheel drive
    for (u32 k = 0; k < 2; ++k) {
        CarDescription description(allocator);
        description.d.c[0] = types[k];
        description.d.parts[2].words[1] = bits(-1.4f);
        description.d.parts[3].words[1] = bits(1.4f);
        Unit unit(allocator, 4);
        Vehicle *vehicle = car(description, unit, 40.0f * f32(k));
        ASSERT_NE(vehicle, nullptr);
        vehicle->set_input_smoothing_enabled(false);
        frames(60);
        // Confirms the set-up before measuring: the left front wheel stands on ice with no
        // friction and the right one on road.
        EXPECT_EQ(vehicle->tire_drivable_surface_index(0), 2u);
        EXPECT_EQ(vehicle->tire_friction(0), 0.0f);
        EXPECT_EQ(vehicle->tire_drivable_surface_index(1), 0u);
        const f32 start = vehicle->position().y;
        vehicle->set_accelerator(1.0f);
        frames(120);
        travelled[k] = vehicle->position().y - start;
        // Compares the wheel on ice with its partner on road. The floor of 0.001 avoids dividing
        // by zero when the right wheel hardly turns.
        spin[k] = vehicle->wheel_rotation_speed(0) / std::max(1e-3f, std::fabs(vehicle->wheel_rotation_speed(1)));
        vehicle->set_accelerator(0.0f);
        world->destroy_vehicle(vehicle);
    }
    EXPECT_GT(travelled[0], 4.0f);
    // An open differential sends the torque to the wheel that resists least, so the spinning wheel
    // on ice costs the car most of its drive.
    EXPECT_LT(travelled[1], 0.25f * travelled[0]);
    EXPECT_GT(spin[1], 3.0f);
}

TEST_F(VehicleTest, AnNWheelDriveTurnsOnlyItsDrivenWheels)
{
    CarDescription description(allocator, 6, VEHICLE_NWHEELED);
    // Wheels 2 and 3 are the middle axle, so neither the first nor the last wheels are driven; a
    // drive that ignored the flags would show on the other four.
    for (u32 i = 0; i < 6; ++i)
        description.d.parts[i].flag = i == 2 || i == 3 ? 1 : 0;
    Unit unit(allocator, 6);
    Vehicle *vehicle = car(description, unit);
    ASSERT_NE(vehicle, nullptr);
    vehicle->set_input_smoothing_enabled(false);
    frames(60);
    vehicle->set_accelerator(1.0f);
    frames(30);
    for (u32 i = 0; i < 6; ++i) {
        const f32 torque = vehicle->physx.drive->getWheelDriveTorque(i);
        if (i == 2 || i == 3)
            EXPECT_GT(torque, 0.0f) << i;
        else
            EXPECT_EQ(torque, 0.0f) << i;
    }
    EXPECT_GT(vehicle->forward_speed(), 1.0f);
}

TEST_F(VehicleTest, AckermannSteeringTurnsTheFrontWheelsAboutOnePointOrBothAlike)
{
    // Accuracy 1 is full Ackermann geometry and 0 turns both front wheels by the same angle. Both
    // directions are tried, since the inner wheel changes sides.
    for (f32 accuracy : {1.0f, 0.0f})
        for (f32 steer : {-1.0f, 0.5f}) {
            CarDescription description(allocator);
            put(description.d.words_2, {10.0f, accuracy});
            Unit unit(allocator, 4);
            Vehicle *vehicle = car(description, unit);
            ASSERT_NE(vehicle, nullptr);
            vehicle->set_input_smoothing_enabled(false);
            vehicle->set_wheeled_steer(steer);
            // The angles are worked out during an update, so one step is needed before reading
            // them.
            frames(1);
            // The steer input is positive to the right while wheel angles are positive to the
            // left, hence the sign. Full left gives 0.6 rad, half right gives -0.3.
            const f32 input = -steer * 0.6f;
            const f32 left = vehicle->steer_angle(0), right = vehicle->steer_angle(1);
            EXPECT_EQ(vehicle->steer_angle(2), 0.0f);
            if (accuracy == 0.0f) {
                EXPECT_FLOAT_EQ(left, input);
                EXPECT_FLOAT_EQ(right, input);
                continue;
            }
            // Positive turns left, where the left wheel is the inner one; front width 2, axle separation 3.
            const f32 inner = input > 0.0f ? left : right, outer = input > 0.0f ? right : left;
            EXPECT_FLOAT_EQ(inner, input);
            EXPECT_LT(std::fabs(outer), std::fabs(inner));
            // Both wheels aim at one turning centre when the cotangents differ by front width over
            // axle separation, 2/3. For an inner angle of 0.6 the cotangent is 1.46, so the outer
            // one is 2.13, an angle of about 0.44.
            EXPECT_NEAR(1.0f / std::tan(std::fabs(outer)) - 1.0f / std::tan(std::fabs(inner)), 2.0f / 3.0f, 1e-3f);
        }
}

TEST_F(VehicleSurfaceTest, SuspensionsCarryTheSprungMassAndTiresNameTheGroundAndGripByTheTable)
{
    // The slab spans x from 160 to 240, well away from the first car, which stays on plain road.
    slab(half, {200.0f, 0.0f, 0}, {40.0f, 40.0f, 0});
    CarDescription description(allocator);
    Unit unit(allocator, 4);
    Vehicle *vehicle = car(description, unit);
    ASSERT_NE(vehicle, nullptr);
    frames(180);
    f32 jounce[4];
    // Recorded after three seconds and compared half a second later: a car at rest must not creep
    // on its springs.
    for (u32 i = 0; i < 4; ++i)
        jounce[i] = vehicle->suspension_jounce(i);
    frames(30);
    for (u32 i = 0; i < 4; ++i) {
        // Each spring bears 250 kg · 9.82 = 2455 N, within two percent.
        EXPECT_NEAR(vehicle->suspension_force(i), 250.0f * 9.82f, 0.02f * 250.0f * 9.82f) << i;
        EXPECT_NEAR(vehicle->suspension_jounce(i), jounce[i], 1e-3f) << i;
        EXPECT_EQ(vehicle->tire_drivable_surface_index(i), 0u) << i;
        EXPECT_NEAR(vehicle->tire_drivable_surface_contact_point(i).z, 0.0f, 1e-3f) << i;
        EXPECT_NEAR(vehicle->tire_drivable_surface_contact_normal(i).z, 1.0f, 1e-4f) << i;
        EXPECT_NEAR(vehicle->suspension_line_dir(i).z, -1.0f, 1e-3f) << i;
        EXPECT_NEAR(vehicle->tire_longitudinal_dir(i).y, 1.0f, 1e-3f) << i;
    }
    EXPECT_NEAR(vehicle->tire_drivable_surface_contact_point(0).x, -1.0f, 0.02f);
    EXPECT_FALSE(vehicle->is_in_air());

    // The first car is braked on road before the second exists; each run settles its own car
    // first, so the two results can be compared.
    const f32 road = braking(vehicle);
    CarDescription other_description(allocator);
    Unit other_unit(allocator, 4);
    Vehicle *other = car(other_description, other_unit, 200.0f);
    ASSERT_NE(other, nullptr);
    const f32 half_grip = braking(other);
    EXPECT_EQ(other->tire_drivable_surface_index(0), 1u);
    EXPECT_GT(road, 5.0f);
    // With locked wheels the deceleration is friction times gravity, so half the friction gives
    // half the deceleration.
    EXPECT_NEAR(half_grip / road, 0.5f, 0.025f);

    // Lifted, the car is in the air and its wheels stand on nothing.
    vehicle->body()->setGlobalPose(PxTransform(PxVec3(0.0f, 0.0f, 30.0f)));
    frames(1);
    EXPECT_TRUE(vehicle->is_in_air());
    EXPECT_EQ(vehicle->tire_drivable_surface_index(0), 0xffffffffu);
    EXPECT_EQ(vehicle->suspension_force(0), 0.0f);
}

TEST_F(VehicleTest, AStandardTankTurnsAwayFromItsDrivenTrackAndRunsStraightOnBoth)
{
    // Left and right thrust: the first tank drives one track, the second both.
    const f32 thrusts[2][2] = {{1.0f, 0.0f}, {1.0f, 1.0f}};
    for (u32 k = 0; k < 2; ++k) {
        CarDescription description(allocator, 4, VEHICLE_TANK);
        Unit unit(allocator, 4);
        Vehicle *tank = car(description, unit, 20.0f * f32(k));
        ASSERT_NE(tank, nullptr);
        ASSERT_TRUE(tank->has_tank_physics());
        tank->set_input_smoothing_enabled(false);
        frames(60);
        const Vector3 start = tank->position();
        // Thrust only divides what the engine delivers, so the accelerator has to be open as well.
        tank->set_accelerator(1.0f);
        tank->set_tank_left_thrust(thrusts[k][0]);
        tank->set_tank_right_thrust(thrusts[k][1]);
        frames(90);
        const Vector3 forward = tank->forward();
        if (k == 0) {
            // Right is +x: the heading swings toward it.
            EXPECT_GT(forward.x, 0.1f);
        } else {
            // Equal thrust must leave the heading alone, while the tank still covers more than a
            // metre.
            EXPECT_NEAR(forward.x, 0.0f, 0.01f);
            EXPECT_GT(tank->position().y - start.y, 1.0f);
        }
    }
}

TEST_F(VehicleTest, ShapesDrawGreenAndWheelsOutOfRangeAnswerTheDefaults)
{
    CarDescription description(allocator);
    Unit unit(allocator, 4);
    Vehicle *vehicle = car(description, unit);
    ASSERT_NE(vehicle, nullptr);
    frames(10);
    // This local hides the fixture's member of the same name, so the drawn lines are collected
    // here alone.
    LineObject lines{allocator, 0};
    const Vehicle *list[1] = {vehicle};
    draw_vehicle_shapes(list, 1, lines, Matrix4x4::identity());
    // Without lines the colour loop would pass without checking anything.
    ASSERT_GT(lines.lines.size(), 0u);
    for (const Line &line : lines.lines)
        ASSERT_EQ(line.colour, 0xff00ff00u);

    // The first index past four wheels, a larger one and the highest u32, for which adding to or
    // multiplying the index in 32 bits would wrap.
    for (u32 wheel : {4u, 99u, 0xffffffffu}) {
        EXPECT_EQ(vehicle->steer_angle(wheel), 0.0f);
        EXPECT_EQ(vehicle->suspension_force(wheel), 0.0f);
        EXPECT_EQ(vehicle->tire_drivable_surface_index(wheel), 0xffffffffu);
        EXPECT_EQ(vehicle->tire_drivable_surface_contact_normal(wheel).z, 0.0f);
        EXPECT_EQ(vehicle->suspension_line_start(wheel).x, 0.0f);
        EXPECT_TRUE(vehicle->wheel_query(wheel).isInAir);
        // Writing to a wheel that does not exist must do nothing; reading the speed back gives 0,
        // not 5.
        vehicle->set_wheel_rotation_speed(wheel, 5.0f);
        vehicle->set_wheel_rotation_angle(wheel, 5.0f);
        EXPECT_EQ(vehicle->wheel_rotation_speed(wheel), 0.0f);
        // Both start at 7, a value no binding here has, so a getter that fails but still writes
        // its output would be caught.
        i32 node = 7;
        u32 mode = 7;
        EXPECT_FALSE(vehicle->wheel_node(wheel, node));
        EXPECT_FALSE(vehicle->wheel_binding_node(wheel, 0, node));
        EXPECT_FALSE(vehicle->wheel_binding_mode(wheel, 0, mode));
        EXPECT_EQ(vehicle->wheel_binding_count(wheel), 0u);
        EXPECT_EQ(node, 7);
    }
    i32 node = -1;
    u32 mode = 0;
    EXPECT_TRUE(vehicle->wheel_node(0, node));
    EXPECT_EQ(node, 3);
    EXPECT_TRUE(vehicle->wheel_binding_node(0, 0, node));
    EXPECT_EQ(node, 2);
    EXPECT_TRUE(vehicle->wheel_binding_mode(0, 0, mode));
    EXPECT_EQ(mode, 3u);
    EXPECT_EQ(vehicle->binding_node(0), 1);
    EXPECT_EQ(vehicle->binding_mode(0), 1u);
    // The chassis has one binding, so index 1 answers -1.
    EXPECT_EQ(vehicle->binding_node(1), -1);
    EXPECT_EQ(vehicle->num_wheels(), 4u);
}

// These descriptions pass the checks on counts and names but hold numbers the drive would divide
// by or look up. Creation has to refuse them before a vehicle record is taken.
TEST_F(VehicleTest, SetUpsTheDriveCannotUseAreRefusedNamingTheVehicleAndUnit)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    struct Case {
        const char *name;
        std::function<void(CarDescription &)> spoil;
        const char *reason;
    };
    // The places follow the car's description: b[1] is the engine's maximum speed, and list[0],
    // list[2] and list[5] are the reverse, first and top gear ratios. In the friction case the
    // fourth of four values is the bad one, so a check of the first few would miss it.
    const Case cases[] = {
        {"no engine speed", [](CarDescription &c) { c.d.b[1] = bits(0.0f); },
         "its engine's maximum rotation speed must be a positive number"},
        {"unbounded engine speed", [nan](CarDescription &c) { c.d.b[1] = bits(nan); },
         "its engine's maximum rotation speed must be a positive number"},
        {"backward first gear", [](CarDescription &c) { c.d.list[2] = bits(-1.0f); },
         "its forward gear ratios must be positive numbers"},
        {"zero top gear", [](CarDescription &c) { c.d.list[5] = bits(0.0f); },
         "its forward gear ratios must be positive numbers"},
        {"reverse not a number", [nan](CarDescription &c) { c.d.list[0] = bits(nan); },
         "its reverse gear ratio is not a number"},
        {"friction graph", [nan](CarDescription &c) {
             for (f32 v : {0.0f, 1.0f, 0.1f, nan})
                 c.d.parts[2].list.push_back(bits(v));
         },
         "a wheel's friction-vs-slip graph holds a value that is not a number"},
    };
    for (const Case &c : cases) {
        CarDescription description(allocator);
        c.spoil(description);
        Unit unit(allocator, 4);
        // Created anew for each case, so that the count of one error belongs to this creation.
        LogLines log;
        EXPECT_EQ(car(description, unit), nullptr) << c.name;
        ASSERT_EQ(log.errors.size(), 1u) << c.name;
        EXPECT_EQ(log.errors[0], std::string("Physics: Vehicle `#ID[5eed0001]` in `#ID[0000000000001234]` can't be "
                                             "created: ") +
                                     c.reason + ".")
            << c.name;
        EXPECT_EQ(world->vehicle_count(), 0u);
    }
    // Reverse may be any number; a backward reverse ratio is the usual one.
    CarDescription fine(allocator);
    // The rule for forward gears does not extend to reverse: a positive ratio is accepted there as
    // long as it is a number.
    fine.d.list[0] = bits(3.0f);
    Unit unit(allocator, 4);
    EXPECT_NE(car(fine, unit), nullptr);
}

} // namespace vehicle_test
} // namespace ironfern
