// The mover nodes on a unit's mover and the ray node against units' actors in a simulated world.
#include "physics_nodes_fixture.h"

#include "support/log_lines.h"

#include <cmath>

namespace ironfern::test {
namespace {

using PhysicsMoverRayNodesTest = PhysicsNodesTest;

// Action nodes are driven with run, which clears the probe's calls and triggers input 0, and query
// nodes with pull, which only evaluates the outputs. Both work on one walker whose state carries
// over from step to step, so the order of the blocks matters.
TEST_F(PhysicsMoverRayNodesTest, MoverNodesReadAndDriveTheUnitsMoverOrTheConnectedOne)
{
    Unit *walker = spawn(WALKER);
    ASSERT_NE(walker->current_mover, nullptr);
    Mover *mover = walker->current_mover;
    // The object slot is unconnected here, so the node has to find the mover through the unit. The
    // walker's mover is described with 1.8 and 0.4: its centre lies at half of 1.8 above the
    // unit's origin, z 0.9, and 0.4 comes back as the radius.
    FlowNodeRig::Flow &centre =
        single(physics_types::GET_MOVER_CENTER, {AT_UNIT, FLOW_WRITER_UNCONNECTED, AT_OUT}, walker);
    pull(centre);
    EXPECT_TRUE(near(read_at<Vector3>(centre, AT_OUT), {0, 0, 0.9f}));
    FlowNodeRig::Flow &radius =
        single(physics_types::GET_MOVER_RADIUS, {AT_UNIT, FLOW_WRITER_UNCONNECTED, AT_OUT}, walker);
    pull(radius);
    EXPECT_FLOAT_EQ(read_at<f32>(radius, AT_OUT), 0.4f);

    // Moving with the displacement unconnected does not move, but fires.
    FlowNodeRig::Flow &still = single(physics_types::MOVE_MOVER, {AT_UNIT, FLOW_WRITER_UNCONNECTED}, walker);
    run(still);
    EXPECT_TRUE(fired_once());
    EXPECT_TRUE(near(mover->position(), {0, 0, 0}));
    // Through the mover slot.
    FlowNodeRig::Flow &place = single(physics_types::SET_MOVER_POSITION, {AT_UNIT, AT_OBJECT, AT_VALUE});
    // No unit is passed to this flow, so the mover pointer in the object slot is all the node has
    // to go by.
    write_at(place, AT_OBJECT, mover);
    write_at(place, AT_VALUE, Vector3{1, 2, 3});
    run(place);
    EXPECT_TRUE(fired_once());
    EXPECT_TRUE(near(mover->position(), {1, 2, 3}));
    FlowNodeRig::Flow &position = single(physics_types::GET_MOVER_POSITION, {AT_UNIT, AT_OBJECT, AT_OUT});
    write_at(position, AT_OBJECT, mover);
    pull(position);
    EXPECT_TRUE(near(read_at<Vector3>(position, AT_OUT), {1, 2, 3}));
    FlowNodeRig::Flow &slope =
        single(physics_types::SET_MOVER_MAX_SLOPE_ANGLE, {AT_UNIT, FLOW_WRITER_UNCONNECTED, AT_VALUE}, walker);
    // Differs from the 0.7 in the walker's mover description, so reading 0.5 back shows that the
    // setter took effect.
    write_at(slope, AT_VALUE, 0.5f);
    run(slope);
    FlowNodeRig::Flow &angle =
        single(physics_types::GET_MOVER_MAX_SLOPE_ANGLE, {AT_UNIT, FLOW_WRITER_UNCONNECTED, AT_OUT}, walker);
    pull(angle);
    EXPECT_NEAR(read_at<f32>(angle, AT_OUT), 0.5f, 1e-5f);
    // This node takes no unit slot: the mover comes first and the unit's handle second.
    FlowNodeRig::Flow &owner = single(physics_types::GET_MOVER_UNIT, {AT_OBJECT, AT_OUT});
    write_at(owner, AT_OBJECT, mover);
    pull(owner);
    EXPECT_EQ(read_at<u32>(owner, AT_OUT), walker->handle);

    // A move that lands on the floor counts standing frames and no flying frames, and finds the floor's actor.
    Unit *floor = spawn(FLOOR, {0, 0, -0.5f});
    // One step at the fixture's step_frequency of 60.
    world->advance_time(1.0f / 60.0f);
    // The slab's centre is at z -0.5 and its half height 0.5, so its top is at z 0. The mover
    // starts 0.2 above it, and the displacement of -1 would end at -0.8 if nothing stopped it.
    write_at(place, AT_VALUE, Vector3{0, 0, 0.2f});
    run(place);
    FlowNodeRig::Flow &move = single(physics_types::MOVE_MOVER, {AT_UNIT, FLOW_WRITER_UNCONNECTED, AT_VALUE}, walker);
    write_at(move, AT_VALUE, Vector3{0, 0, -1});
    run(move);
    EXPECT_TRUE(fired_once());
    EXPECT_LT(mover->position().z, 0.2f);
    FlowNodeRig::Flow &flying =
        single(physics_types::GET_MOVER_FLYING_FRAMES, {AT_UNIT, FLOW_WRITER_UNCONNECTED, AT_OUT}, walker);
    // A stale 9 makes the expected 0 prove that the node wrote its output. The frame counts are
    // read as floats.
    write_at(flying, AT_OUT, 9.0f);
    pull(flying);
    EXPECT_EQ(read_at<f32>(flying, AT_OUT), 0.0f);
    FlowNodeRig::Flow &standing =
        single(physics_types::GET_MOVER_STANDING_FRAMES, {AT_UNIT, FLOW_WRITER_UNCONNECTED, AT_OUT}, walker);
    pull(standing);
    EXPECT_EQ(read_at<f32>(standing, AT_OUT), 1.0f);
    // Three u32 outputs, 4 bytes apart; the middle one is the flag for a collision below.
    FlowNodeRig::Flow &flags = single(physics_types::GET_MOVER_COLLISIONS,
                                      {AT_UNIT, FLOW_WRITER_UNCONNECTED, AT_OUT, AT_OUT + 4, AT_OUT + 8}, walker);
    pull(flags);
    EXPECT_EQ(read_at<u32>(flags, AT_OUT + 4), 1u) << "collides down";
    FlowNodeRig::Flow &ground =
        single(physics_types::GET_MOVER_COLLIDING_ACTOR, {AT_UNIT, FLOW_WRITER_UNCONNECTED, AT_OUT}, walker);
    pull(ground);
    EXPECT_EQ(read_at<Actor *>(ground, AT_OUT), floor->actors[0]);
}

// Runs every mover node on a unit without a mover, first with a null object and then with the
// pointer of a destroyed mover. Outputs are filled with non-zero values beforehand, so a zero
// afterwards must have been written by the node.
TEST_F(PhysicsMoverRayNodesTest, WithoutAMoverOrWithADeadOneQueriesGiveDefaultsAndActionsOnlyFire)
{
    Unit *plain = spawn(MIXED);
    Unit *walker = spawn(WALKER);
    // Kept only as an address: once the unit is destroyed, the test hands it to the nodes but
    // never dereferences it.
    Mover *gone = walker->current_mover;
    world->destroy_unit(walker);
    // The casts give both elements one type, which the deduction of the braced list requires.
    for (const void *object : {static_cast<const void *>(nullptr), static_cast<const void *>(gone)}) {
        // In the null pass this slot is unconnected, while the queries below connect it and let it
        // hold null, so both forms of a missing mover are covered.
        FlowNodeRig::Flow &flags =
            single(physics_types::GET_MOVER_COLLISIONS,
                   {AT_UNIT, object ? AT_OBJECT : FLOW_WRITER_UNCONNECTED, AT_OUT, AT_OUT + 4, AT_OUT + 8}, plain);
        write_at(flags, AT_OBJECT, object);
        for (u32 i = 0; i < 3; ++i)
            write_at(flags, AT_OUT + 4 * i, 1u);
        pull(flags);
        for (u32 i = 0; i < 3; ++i)
            EXPECT_EQ(read_at<u32>(flags, AT_OUT + 4 * i), 0u) << i;
        const u32 queries[] = {physics_types::GET_MOVER_POSITION,        physics_types::GET_MOVER_CENTER,
                               physics_types::GET_MOVER_RADIUS,          physics_types::GET_MOVER_MAX_SLOPE_ANGLE,
                               physics_types::GET_MOVER_STANDING_FRAMES, physics_types::GET_MOVER_FLYING_FRAMES,
                               physics_types::GET_MOVER_COLLIDING_ACTOR};
        for (u32 type : queries) {
            FlowNodeRig::Flow &flow = single(type, {AT_UNIT, AT_OBJECT, AT_OUT}, plain);
            write_at(flow, AT_OBJECT, object);
            write_at(flow, AT_OUT, Vector3{9, 9, 9});
            pull(flow);
            // Only the first four bytes are compared, whatever the output's type: the x of a
            // vector, a float, or the low part of a pointer, whose zero bits read as 0.0f.
            EXPECT_EQ(read_at<f32>(flow, AT_OUT), 0.0f) << std::hex << type;
        }
        for (u32 type :
             {physics_types::MOVE_MOVER, physics_types::SET_MOVER_POSITION, physics_types::SET_MOVER_MAX_SLOPE_ANGLE}) {
            FlowNodeRig::Flow &flow = single(type, {AT_UNIT, AT_OBJECT, AT_VALUE}, plain);
            write_at(flow, AT_OBJECT, object);
            // The slope angle node reads just the first float of this vector, 1; the other two
            // actions use all three.
            write_at(flow, AT_VALUE, Vector3{1, 1, 1});
            run(flow);
            EXPECT_TRUE(fired_once()) << std::hex << type;
        }
        FlowNodeRig::Flow &owner = single(physics_types::GET_MOVER_UNIT, {AT_OBJECT, AT_OUT});
        write_at(owner, AT_OBJECT, object);
        write_at(owner, AT_OUT, 5u);
        pull(owner);
        EXPECT_EQ(read_at<u32>(owner, AT_OUT), 0u);
    }
}

// Slots of the ray node: mode, filter, origin, direction, length, then hit, position, distance, normal, unit, actor.
constexpr u32 AT_MODE = 40, AT_FILTER = 44, AT_ORIGIN = 180, AT_DIRECTION = 192, AT_LENGTH = 204, AT_HIT = 208,
              AT_POSITION = 212, AT_DISTANCE = 224, AT_NORMAL = 228, AT_HIT_UNIT = 240, AT_HIT_ACTOR = 248;

// Builds ray flows with optional mode, filter and length slots, and casts them from z 20. The slot
// offsets end at 256, within the 400 bytes that single reserves.
class PhysicsRayNodeTest : public PhysicsNodesTest {
protected:
    FlowNodeRig::Flow &ray(bool mode, bool filter, bool length)
    {
        const u32 none = FLOW_WRITER_UNCONNECTED;
        FlowNodeRig::Flow &flow =
            single(physics_types::PHYSICS_RAYCAST,
                   {mode ? AT_MODE : none, filter ? AT_FILTER : none, AT_ORIGIN, AT_DIRECTION,
                    length ? AT_LENGTH : none, AT_HIT, AT_POSITION, AT_DISTANCE, AT_NORMAL, AT_HIT_UNIT, AT_HIT_ACTOR});
        // Deliberately not of unit length: the distance must still come out in world units, 15.5
        // and not 7.75 for the crate in the first test.
        write_at(flow, AT_DIRECTION, Vector3{0, 0, -2});
        // Written even when the length slot is unconnected, in which case the node must ignore it.
        write_at(flow, AT_LENGTH, 100.0f);
        return flow;
    }
    // Casts from above the point, straight down.
    void cast(FlowNodeRig::Flow &flow, f32 x, f32 y, u32 mode = 3)
    {
        write_at(flow, AT_ORIGIN, Vector3{x, y, 20});
        write_at(flow, AT_MODE, mode);
        // Neither 0 nor 1, so either result shows that the node wrote it. The node has to fire on
        // a miss as well as on a hit.
        write_at(flow, AT_HIT, 7u);
        run(flow);
        EXPECT_TRUE(fired_once());
    }
    static void text(FlowNodeRig::Flow &flow, const char *name)
    {
        FlowString string{};
        // Copies at most one byte less than the buffer, so the zeroed last byte ends the string; a
        // longer name is cut off.
        std::strncpy(string.text, name, sizeof string.text - 1);
        write_at(flow, AT_FILTER, string);
    }
};

TEST_F(PhysicsRayNodeTest, ARayDownReportsTheClosestActorItsUnitAndTheHit)
{
    Unit *floor = spawn(FLOOR, {0, 0, 1});
    Unit *crate = spawn(CRATE, {3, 0, 4});
    FlowNodeRig::Flow &flow = ray(false, false, false);
    // The crate covers x 2.5 to 3.5 with its top at z 4.5, above the slab's top at 1.5. At x 3 the
    // ray therefore meets the crate first, after 20 - 4.5 = 15.5; at x 0 only the floor lies
    // below.
    cast(flow, 3, 0);
    EXPECT_EQ(read_at<u32>(flow, AT_HIT), 1u);
    EXPECT_EQ(read_at<Actor *>(flow, AT_HIT_ACTOR), crate->actors[0]);
    EXPECT_EQ(read_at<u32>(flow, AT_HIT_UNIT), crate->handle);
    EXPECT_NEAR(read_at<f32>(flow, AT_DISTANCE), 15.5f, 1e-3f);
    EXPECT_TRUE(near(read_at<Vector3>(flow, AT_POSITION), {3, 0, 4.5f}, 1e-3f));
    EXPECT_TRUE(near(read_at<Vector3>(flow, AT_NORMAL), {0, 0, 1}, 1e-3f));
    // Modes: 1 static only passes the crate and meets the floor; 2 dynamic only misses the floor; 7 meets either.
    FlowNodeRig::Flow &mode = ray(true, false, false);
    cast(mode, 3, 0, 1);
    EXPECT_EQ(read_at<Actor *>(mode, AT_HIT_ACTOR), floor->actors[0]);
    cast(mode, 0, 0, 2);
    EXPECT_EQ(read_at<u32>(mode, AT_HIT), 0u);
    cast(mode, 0, 0, 7);
    EXPECT_EQ(read_at<Actor *>(mode, AT_HIT_ACTOR), floor->actors[0]);
    cast(mode, 3, 0, 7);
    EXPECT_EQ(read_at<Actor *>(mode, AT_HIT_ACTOR), crate->actors[0]);
    // A hit actor that belongs to no unit: the actor and unit 0.
    crate->actors[0]->unit = nullptr;
    cast(flow, 3, 0);
    EXPECT_EQ(read_at<Actor *>(flow, AT_HIT_ACTOR), crate->actors[0]);
    EXPECT_EQ(read_at<u32>(flow, AT_HIT_UNIT), 0u);
    // Restores the link, as the crate is still spawned when the fixture destroys the world.
    crate->actors[0]->unit = crate;
}

TEST_F(PhysicsRayNodeTest, RaysThatCannotHitCastNothingAndFiltersAreLookedUpByName)
{
    spawn(FLOOR, {0, 0, 1});
    struct Case {
        const char *what;
        Vector3 direction;
        f32 length;
    };
    const Case misses[] = {{"zero length", {0, 0, -1}, 0.0f},
                           {"negative length", {0, 0, -1}, -5.0f},
                           {"zero direction", {0, 0, 0}, 100.0f},
                           {"direction too short", {0, 0, -0.00005f}, 100.0f},
                           {"too short to reach", {0, 0, -1}, 10.0f}};
    // The floor's top is 18.5 below the origin, so the default ray would hit it and each miss is
    // due to the case's own values. A length of 10, for example, ends at z 10.
    for (const Case &c : misses) {
        FlowNodeRig::Flow &flow = ray(false, false, true);
        write_at(flow, AT_DIRECTION, c.direction);
        write_at(flow, AT_LENGTH, c.length);
        // Any non-null address will do as a stale value; a miss must reset it to null and the
        // distance to 0.
        write_at(flow, AT_HIT_ACTOR, &flow);
        write_at(flow, AT_DISTANCE, 9.0f);
        cast(flow, 0, 0);
        EXPECT_EQ(read_at<u32>(flow, AT_HIT), 0u) << c.what;
        EXPECT_EQ(read_at<f32>(flow, AT_DISTANCE), 0.0f) << c.what;
        EXPECT_EQ(read_at<Actor *>(flow, AT_HIT_ACTOR), nullptr) << c.what;
    }
    // Unconnected, the length is the largest float: the floor far below is met.
    FlowNodeRig::Flow &endless = ray(false, false, false);
    // Set directly because cast always starts at z 20. From this height the 100 that ray stored
    // would fall far short.
    write_at(endless, AT_ORIGIN, Vector3{0, 0, 1e6f});
    run(endless);
    EXPECT_EQ(read_at<u32>(endless, AT_HIT), 1u);
    // A named filter that meets nothing; an unknown name falls back to the default, which meets the floor.
    FlowNodeRig::Flow &filtered = ray(false, true, false);
    text(filtered, "nothing");
    cast(filtered, 0, 0);
    EXPECT_EQ(read_at<u32>(filtered, AT_HIT), 0u);
    // The same flow is used again, so the hit also shows that the name is looked up on each run
    // and not kept from the first.
    text(filtered, "no such filter");
    cast(filtered, 0, 0);
    EXPECT_EQ(read_at<u32>(filtered, AT_HIT), 1u);
}

} // namespace
} // namespace ironfern::test
