// The physics actor nodes on units of a simulated world: the actor lists by kind and their warnings, the pushes,
// setters, teleports and queries, gravity, and actor slots whose actor is gone.
#include "physics_nodes_fixture.h"

#include "platform/physx/px_scene.h"
#include "support/log_lines.h"

namespace ironfern::test {
namespace {

using PhysicsActorNodesTest = PhysicsNodesTest;

TEST_F(PhysicsActorNodesTest, ActionsTakeTheActorOfTheirKindFromSlotOneWithAWarningOrFromTheUnitSilently)
{
    Unit *unit = spawn(MIXED);
    ASSERT_EQ(unit->actors.size(), 3u);
    Actor *kinematic = unit->actors[KINEMATIC], *dynamic = unit->actors[DYNAMIC];
    const f32 mass = body(dynamic).getMass();
    ASSERT_GT(mass, 0.0f);
    {
        // A kinematic actor in slot 1: warned about, nothing applied, output 0 all the same.
        LogLines log;
        FlowNodeRig::Flow &flow = single(physics_types::ADD_ACTOR_IMPULSE, {AT_UNIT, AT_OBJECT, AT_VALUE}, unit);
        write_at(flow, AT_OBJECT, kinematic);
        write_at(flow, AT_VALUE, Vector3{0, 0, 100});
        run(flow);
        EXPECT_EQ(log.warnings, (std::vector<std::string>{"Flow: Invalid (not physical) actor connected"}));
        EXPECT_TRUE(fired_once());
        EXPECT_TRUE(near(velocity(kinematic), {0, 0, 0}));
    }
    {
        // The unit's actors: only the dynamic one is pushed, and nothing is logged for the others.
        LogLines log;
        FlowNodeRig::Flow &flow =
            single(physics_types::ADD_ACTOR_IMPULSE, {AT_UNIT, FLOW_WRITER_UNCONNECTED, AT_VALUE}, unit);
        write_at(flow, AT_VALUE, Vector3{0, 0, 100});
        run(flow);
        EXPECT_TRUE(log.warnings.empty());
        EXPECT_TRUE(fired_once());
        EXPECT_TRUE(near(velocity(dynamic), {0, 0, 100 / mass}));
        EXPECT_TRUE(near(velocity(kinematic), {0, 0, 0}));
    }
    {
        // No impulse connected: nothing applied, output 0 fired.
        FlowNodeRig::Flow &flow = single(physics_types::ADD_ACTOR_IMPULSE, {AT_UNIT}, unit);
        run(flow);
        EXPECT_TRUE(fired_once());
        EXPECT_TRUE(near(velocity(dynamic), {0, 0, 100 / mass}));
    }
    {
        // Damping setters take kinematic actors, velocity setters skip them silently, AddActorVelocity warns.
        LogLines log;
        FlowNodeRig::Flow &damp = single(physics_types::SET_ACTOR_LINEAR_DAMPING, {AT_UNIT, AT_OBJECT, AT_VALUE});
        write_at(damp, AT_OBJECT, kinematic);
        write_at(damp, AT_VALUE, 0.75f);
        run(damp);
        EXPECT_FLOAT_EQ(body(kinematic).getLinearDamping(), 0.75f);
        FlowNodeRig::Flow &set = single(physics_types::SET_ACTOR_VELOCITY, {AT_UNIT, AT_OBJECT, AT_VALUE});
        write_at(set, AT_OBJECT, kinematic);
        write_at(set, AT_VALUE, Vector3{3, 0, 0});
        run(set);
        EXPECT_TRUE(log.warnings.empty());
        EXPECT_TRUE(near(velocity(kinematic), {0, 0, 0}));
        FlowNodeRig::Flow &add = single(physics_types::ADD_ACTOR_VELOCITY, {AT_UNIT, AT_OBJECT, AT_VALUE});
        write_at(add, AT_OBJECT, kinematic);
        write_at(add, AT_VALUE, Vector3{3, 0, 0});
        run(add);
        EXPECT_EQ(log.warnings, (std::vector<std::string>{"Flow: Invalid (not physical) actor connected"}));
        EXPECT_TRUE(near(velocity(kinematic), {0, 0, 0}));
        rig.calls.clear();
    }
    {
        // A static actor for a dynamic-only setter: the other warning.
        LogLines log;
        FlowNodeRig::Flow &flow = single(physics_types::SET_ACTOR_ANGULAR_DAMPING, {AT_UNIT, AT_OBJECT, AT_VALUE});
        write_at(flow, AT_OBJECT, unit->actors[STATIC]);
        run(flow);
        EXPECT_EQ(log.warnings, (std::vector<std::string>{"Flow: Invalid (not dynamic) actor connected"}));
        EXPECT_TRUE(fired_once());
    }
}

TEST_F(PhysicsActorNodesTest, EachRunTakesTheUnitsActorsAsTheyAreThen)
{
    // The mixed unit's actors by kind are kept between runs, the crowd's are walked each time: either way a run sees
    // every actor made, freed or turned kinematic or back since the last, and a unit that is gone gives nothing.
    for (const IdString64 &name : {MIXED, CROWD}) {
        LogLines log;
        Unit *unit = spawn(name);
        const u32 count = unit->actors.size();
        FlowNodeRig::Flow &flow =
            single(physics_types::ADD_ACTOR_IMPULSE, {AT_UNIT, FLOW_WRITER_UNCONNECTED, AT_VALUE}, unit);
        write_at(flow, AT_VALUE, Vector3{0, 0, 1});
        // Which of the unit's actors moved up; their velocities are cleared for the next run.
        auto pushed = [](const Unit &of) {
            std::vector<bool> moved;
            for (Actor *actor : of.actors) {
                PxRigidDynamic *dynamic = actor ? actor_dynamic_body(*actor) : nullptr;
                moved.push_back(dynamic && dynamic->getLinearVelocity().z > 0.0f);
                if (dynamic && !actor_is_kinematic(*actor))
                    dynamic->setLinearVelocity(PxVec3(0, 0, 0), false);
            }
            return moved;
        };
        auto only = [&](auto physical) {
            std::vector<bool> moved;
            for (u32 i = 0; i < count; ++i)
                moved.push_back(physical(i));
            return moved;
        };
        auto as_made = [](u32 i) { return i % 3 == DYNAMIC; };
        for (u32 round = 0; round < 2; ++round) {
            run(flow);
            EXPECT_TRUE(fired_once());
            EXPECT_EQ(pushed(*unit), only(as_made)) << name.id;
        }
        unit->destroy_actor(DYNAMIC);
        run(flow);
        EXPECT_EQ(pushed(*unit), only([](u32 i) { return i % 3 == DYNAMIC && i != DYNAMIC; })) << name.id;
        ASSERT_TRUE(unit->create_actor(DYNAMIC, 0.0f));
        run(flow);
        EXPECT_EQ(pushed(*unit), only(as_made)) << name.id;
        // Kinds swapped: the kinematic actor is pushed, the one turned kinematic is left alone (the body would
        // report a push).
        unit->actors[KINEMATIC]->set_kinematic(false);
        unit->actors[DYNAMIC]->set_kinematic(true);
        run(flow);
        EXPECT_EQ(pushed(*unit), only([](u32 i) { return i == KINEMATIC || (i % 3 == DYNAMIC && i != DYNAMIC); }))
            << name.id;
        // Gone, then its records taken by the next unit, which the old handle does not name.
        world->destroy_unit(unit);
        run(flow);
        EXPECT_TRUE(fired_once());
        Unit *next = spawn(name);
        run(flow);
        EXPECT_EQ(pushed(*next), only([](u32) { return false; })) << name.id;
        write_at(flow, AT_UNIT, next->handle);
        run(flow);
        EXPECT_EQ(pushed(*next), only(as_made)) << name.id;
        EXPECT_TRUE(log.warnings.empty()) << name.id;
        EXPECT_TRUE(log.errors.empty()) << name.id;
        world->destroy_unit(next);
    }
}

TEST_F(PhysicsActorNodesTest, VelocitiesDampingSleepAndCollisionReachTheirActors)
{
    Unit *unit = spawn(MIXED);
    Actor *dynamic = unit->actors[DYNAMIC];
    auto with_value = [&](u32 type, auto value) {
        FlowNodeRig::Flow &flow = single(type, {AT_UNIT, AT_OBJECT, AT_VALUE});
        write_at(flow, AT_OBJECT, dynamic);
        write_at(flow, AT_VALUE, value);
        run(flow);
        EXPECT_TRUE(fired_once()) << std::hex << type;
    };
    with_value(physics_types::SET_ACTOR_VELOCITY, Vector3{1, 2, 3});
    EXPECT_TRUE(near(velocity(dynamic), {1, 2, 3}));
    with_value(physics_types::ADD_ACTOR_VELOCITY, Vector3{1, 0, 0});
    EXPECT_TRUE(near(velocity(dynamic), {2, 2, 3}));
    with_value(physics_types::SET_ACTOR_ANGULAR_VELOCITY, Vector3{0, 0, 2});
    EXPECT_TRUE(near(flow_vector(body(dynamic).getAngularVelocity()), {0, 0, 2}));
    with_value(physics_types::SET_ACTOR_ANGULAR_DAMPING, 0.25f);
    EXPECT_FLOAT_EQ(body(dynamic).getAngularDamping(), 0.25f);
    with_value(physics_types::SET_ACTOR_COLLISION_ENABLED, 0u);
    EXPECT_FALSE(dynamic->is_collision_enabled());
    with_value(physics_types::SET_ACTOR_COLLISION_ENABLED, 1u);
    EXPECT_TRUE(dynamic->is_collision_enabled());
    with_value(physics_types::PUT_ACTOR_TO_SLEEP, 0u);
    EXPECT_TRUE(body(dynamic).isSleeping());
    with_value(physics_types::WAKE_ACTOR_UP, 0u);
    EXPECT_FALSE(body(dynamic).isSleeping());
    // A torque impulse turns the body; an impulse at a point off its centre both moves and turns it.
    with_value(physics_types::SET_ACTOR_VELOCITY, Vector3{0, 0, 0});
    with_value(physics_types::SET_ACTOR_ANGULAR_VELOCITY, Vector3{0, 0, 0});
    with_value(physics_types::ADD_ACTOR_TORQUE_IMPULSE, Vector3{0, 0, 50});
    EXPECT_GT(body(dynamic).getAngularVelocity().z, 0.0f);
    with_value(physics_types::SET_ACTOR_ANGULAR_VELOCITY, Vector3{0, 0, 0});
    const f32 mass = body(dynamic).getMass();
    const Vector3 centre = flow_vector(body(dynamic).getGlobalPose().p);
    FlowNodeRig::Flow &at = single(physics_types::ADD_ACTOR_IMPULSE, {AT_UNIT, AT_OBJECT, AT_VALUE, AT_SECOND});
    write_at(at, AT_OBJECT, dynamic);
    write_at(at, AT_VALUE, Vector3{0, 0, mass});
    write_at(at, AT_SECOND, Vector3{centre.x + 0.5f, centre.y, centre.z});
    run(at);
    EXPECT_TRUE(near(velocity(dynamic), {0, 0, 1}, 1e-4f));
    EXPECT_LT(body(dynamic).getAngularVelocity().y, 0.0f);
}

TEST_F(PhysicsActorNodesTest, PushActorGivesEachPhysicalActorItsShareOfTheStrikingBody)
{
    Unit *unit = spawn(MIXED, {0, 0, 5});
    Actor *dynamic = unit->actors[DYNAMIC];
    const f32 mass = body(dynamic).getMass();
    // Only the unit connected: the defaults (0, 0, 10) and 1.
    FlowNodeRig::Flow &defaults = single(physics_types::PUSH_ACTOR, {AT_UNIT}, unit);
    run(defaults);
    EXPECT_TRUE(fired_once());
    EXPECT_TRUE(near(velocity(dynamic), {0, 0, 10 * 1 / (mass + 1)}));
    EXPECT_TRUE(near(velocity(unit->actors[KINEMATIC]), {0, 0, 0}));
    // A local position: the impulse v x r x M acts at the root-transformed point, so the linear change is v x r and
    // the body turns.
    body(dynamic).setLinearVelocity(PxVec3(0, 0, 0));
    const Vector3 centre = flow_vector(body(dynamic).getGlobalPose().p);
    FlowNodeRig::Flow &at =
        single(physics_types::PUSH_ACTOR, {AT_UNIT, FLOW_WRITER_UNCONNECTED, AT_VALUE, AT_SECOND, AT_THIRD}, unit);
    write_at(at, AT_VALUE, Vector3{0, 0, 4});
    write_at(at, AT_SECOND, 3.0f);
    // The point 0.5 beyond the body's centre on x, given in the root's frame (the root sits at (0, 0, 5)).
    write_at(at, AT_THIRD, Vector3{centre.x + 0.5f, centre.y, centre.z - 5});
    run(at);
    EXPECT_TRUE(near(velocity(dynamic), {0, 0, 4 * 3 / (mass + 3)}, 1e-5f));
    EXPECT_LT(body(dynamic).getAngularVelocity().y, 0.0f);
    // A static actor in slot 1 only fires output 0.
    body(dynamic).setLinearVelocity(PxVec3(0, 0, 0));
    body(dynamic).setAngularVelocity(PxVec3(0, 0, 0));
    LogLines log;
    FlowNodeRig::Flow &still = single(physics_types::PUSH_ACTOR, {AT_UNIT, AT_OBJECT}, unit);
    write_at(still, AT_OBJECT, unit->actors[STATIC]);
    run(still);
    EXPECT_TRUE(fired_once());
    EXPECT_TRUE(log.warnings.empty());
    EXPECT_TRUE(near(velocity(dynamic), {0, 0, 0}));
    // A striking mass that cancels the body's own changes nothing rather than sending it off at infinite speed.
    FlowNodeRig::Flow &cancel = single(physics_types::PUSH_ACTOR, {AT_UNIT, AT_OBJECT, AT_VALUE, AT_SECOND}, unit);
    write_at(cancel, AT_OBJECT, dynamic);
    write_at(cancel, AT_VALUE, Vector3{0, 0, 4});
    write_at(cancel, AT_SECOND, -mass);
    run(cancel);
    EXPECT_TRUE(near(velocity(dynamic), {0, 0, 0}));
}

TEST_F(PhysicsActorNodesTest, TeleportsKeepTheOtherHalfOfThePoseAndUnconnectedValuesAreTheirDefaults)
{
    Unit *unit = spawn(MIXED);
    Actor *dynamic = unit->actors[DYNAMIC];
    body(dynamic).setGlobalPose(PxTransform(PxVec3(1, 2, 3), PxQuat(0.6f, PxVec3(0, 0, 1))));
    FlowNodeRig::Flow &rotation = single(physics_types::TELEPORT_ACTOR_ROTATION, {AT_UNIT, AT_OBJECT});
    write_at(rotation, AT_OBJECT, dynamic);
    run(rotation);
    EXPECT_TRUE(fired_once());
    PxTransform pose = body(dynamic).getGlobalPose();
    EXPECT_TRUE(near(flow_vector(pose.p), {1, 2, 3}));
    EXPECT_EQ(pose.q, PxQuat());
    FlowNodeRig::Flow &position = single(physics_types::TELEPORT_ACTOR_POSITION, {AT_UNIT, AT_OBJECT, AT_VALUE});
    write_at(position, AT_OBJECT, dynamic);
    write_at(position, AT_VALUE, Vector3{4, 5, 6});
    body(dynamic).setGlobalPose(PxTransform(PxVec3(1, 2, 3), PxQuat(0.6f, PxVec3(0, 0, 1))));
    run(position);
    pose = body(dynamic).getGlobalPose();
    EXPECT_TRUE(near(flow_vector(pose.p), {4, 5, 6}));
    const PxQuat turned(0.6f, PxVec3(0, 0, 1));
    EXPECT_TRUE(near({pose.q.x, pose.q.y, pose.q.z}, {turned.x, turned.y, turned.z}));
    // Gravity unconnected is zero.
    auto &simulated_world = static_cast<SimulatedPhysicsWorld &>(physics());
    FlowNodeRig::Flow &gravity = single(physics_types::SET_PHYSICS_GRAVITY, {FLOW_WRITER_UNCONNECTED});
    run(gravity);
    EXPECT_TRUE(fired_once());
    EXPECT_TRUE(near(flow_vector(simulated_world.scene()->getGravity()), {0, 0, 0}));
    FlowNodeRig::Flow &down = single(physics_types::SET_PHYSICS_GRAVITY, {AT_VALUE});
    write_at(down, AT_VALUE, Vector3{0, 0, -3});
    run(down);
    EXPECT_TRUE(near(flow_vector(simulated_world.scene()->getGravity()), {0, 0, -3}));
}

TEST_F(PhysicsActorNodesTest, QueriesAnswerByKindAndWarnOnlyForAnActorOfTheWrongKind)
{
    Unit *unit = spawn(MIXED);
    Actor *actors[3] = {unit->actors[STATIC], unit->actors[KINEMATIC], unit->actors[DYNAMIC]};
    body(actors[DYNAMIC]).setLinearVelocity(PxVec3(1, 2, 3));
    body(actors[DYNAMIC]).setLinearDamping(0.5f);
    // Static, kinematic, dynamic.
    const struct {
        u32 type;
        u32 expected[3];
    } tests[] = {
        {physics_types::IS_ACTOR_STATIC, {1, 0, 0}},    {physics_types::IS_ACTOR_DYNAMIC, {0, 1, 1}},
        {physics_types::IS_ACTOR_KINEMATIC, {0, 1, 0}}, {physics_types::IS_ACTOR_PHYSICAL, {0, 0, 1}},
        {physics_types::IS_ACTOR_SLEEPING, {0, 0, 0}},  {physics_types::IS_ACTOR_COLLISION_ENABLED, {1, 1, 1}}};
    for (const auto &t : tests)
        for (u32 kind = 0; kind < 3; ++kind) {
            FlowNodeRig::Flow &flow = single(t.type, {AT_OBJECT, AT_OUT});
            write_at(flow, AT_OBJECT, actors[kind]);
            write_at(flow, AT_OUT, 7u);
            pull(flow);
            EXPECT_EQ(read_at<u32>(flow, AT_OUT), t.expected[kind]) << std::hex << t.type << " kind " << kind;
        }
    LogLines log;
    FlowNodeRig::Flow &still = single(physics_types::GET_ACTOR_VELOCITY, {AT_OBJECT, AT_OUT});
    write_at(still, AT_OBJECT, actors[STATIC]);
    write_at(still, AT_OUT, Vector3{9, 9, 9});
    pull(still);
    EXPECT_TRUE(near(read_at<Vector3>(still, AT_OUT), {0, 0, 0}));
    EXPECT_EQ(log.warnings, (std::vector<std::string>{"Flow: Invalid (not dynamic) actor connected"}));
    FlowNodeRig::Flow &moving = single(physics_types::GET_ACTOR_VELOCITY, {AT_OBJECT, AT_OUT});
    write_at(moving, AT_OBJECT, actors[DYNAMIC]);
    pull(moving);
    EXPECT_TRUE(near(read_at<Vector3>(moving, AT_OUT), {1, 2, 3}));
    FlowNodeRig::Flow &damping = single(physics_types::GET_ACTOR_LINEAR_DAMPING, {AT_OBJECT, AT_OUT});
    write_at(damping, AT_OBJECT, actors[DYNAMIC]);
    pull(damping);
    EXPECT_FLOAT_EQ(read_at<f32>(damping, AT_OUT), 0.5f);
    FlowNodeRig::Flow &owner = single(physics_types::GET_ACTOR_UNIT, {AT_OBJECT, AT_OUT});
    write_at(owner, AT_OBJECT, actors[KINEMATIC]);
    pull(owner);
    EXPECT_EQ(read_at<u32>(owner, AT_OUT), unit->handle);
    EXPECT_EQ(log.warnings.size(), 1u);
    // The centre of mass of a turned body: its local offset turned with the body.
    PxRigidDynamic &dynamic = body(actors[DYNAMIC]);
    dynamic.setCMassLocalPose(PxTransform(PxVec3(1, 0, 0)));
    dynamic.setGlobalPose(PxTransform(PxVec3(0, 0, 2), PxQuat(0, 0, 0.70710678f, 0.70710678f)));
    FlowNodeRig::Flow &centre = single(physics_types::GET_ACTOR_CENTER_OF_MASS, {AT_OBJECT, AT_OUT});
    write_at(centre, AT_OBJECT, actors[DYNAMIC]);
    pull(centre);
    EXPECT_TRUE(near(read_at<Vector3>(centre, AT_OUT), {0, 1, 2}, 1e-5f));
    // An actor made without a unit belongs to none.
    actors[KINEMATIC]->unit = nullptr;
    pull(owner);
    EXPECT_EQ(read_at<u32>(owner, AT_OUT), 0u);
    actors[KINEMATIC]->unit = unit;
}

// Every actor node with slot 1 (actions) or slot 0 (queries) holding the actor of a destroyed unit, or a pointer
// that never was an actor: each acts as if it held null, which the address sanitizer sees.
TEST_F(PhysicsActorNodesTest, AnActorWhoseUnitIsGoneActsAsNullInEveryNode)
{
    // The other unit first: the records of the one destroyed stay free.
    Unit *other = spawn(MIXED);
    Unit *unit = spawn(MIXED);
    Actor *gone = unit->actors[DYNAMIC];
    world->destroy_unit(unit);
    const f32 stray_bytes[16] = {};
    const u32 actions[] = {physics_types::ADD_ACTOR_IMPULSE,
                           physics_types::ADD_ACTOR_TORQUE_IMPULSE,
                           physics_types::ADD_ACTOR_VELOCITY,
                           physics_types::PUSH_ACTOR,
                           physics_types::SET_ACTOR_VELOCITY,
                           physics_types::SET_ACTOR_ANGULAR_VELOCITY,
                           physics_types::SET_ACTOR_LINEAR_DAMPING,
                           physics_types::SET_ACTOR_ANGULAR_DAMPING,
                           physics_types::TELEPORT_ACTOR_POSITION,
                           physics_types::TELEPORT_ACTOR_ROTATION,
                           physics_types::SET_ACTOR_COLLISION_ENABLED,
                           physics_types::PUT_ACTOR_TO_SLEEP,
                           physics_types::WAKE_ACTOR_UP};
    const u32 queries[] = {physics_types::GET_ACTOR_POSITION,
                           physics_types::GET_ACTOR_ROTATION,
                           physics_types::GET_ACTOR_VELOCITY,
                           physics_types::GET_ACTOR_ANGULAR_VELOCITY,
                           physics_types::GET_ACTOR_CENTER_OF_MASS,
                           physics_types::GET_ACTOR_LINEAR_DAMPING,
                           physics_types::GET_ACTOR_ANGULAR_DAMPING,
                           physics_types::GET_ACTOR_UNIT,
                           physics_types::IS_ACTOR_COLLISION_ENABLED,
                           physics_types::IS_ACTOR_DYNAMIC,
                           physics_types::IS_ACTOR_STATIC,
                           physics_types::IS_ACTOR_KINEMATIC,
                           physics_types::IS_ACTOR_PHYSICAL,
                           physics_types::IS_ACTOR_SLEEPING};
    LogLines log;
    for (const void *dead : {static_cast<const void *>(gone), static_cast<const void *>(stray_bytes)}) {
        for (u32 type : actions) {
            // The other unit in slot 0 is not used: slot 1 is connected.
            FlowNodeRig::Flow &flow = single(type, {AT_UNIT, AT_OBJECT, AT_VALUE, AT_SECOND, AT_THIRD}, other);
            write_at(flow, AT_OBJECT, dead);
            write_at(flow, AT_VALUE, Vector3{0, 0, 5});
            write_at(flow, AT_SECOND, 1.0f);
            run(flow);
            EXPECT_TRUE(fired_once()) << std::hex << type;
        }
        for (u32 type : queries) {
            FlowNodeRig::Flow &flow = single(type, {AT_OBJECT, AT_OUT});
            write_at(flow, AT_OBJECT, dead);
            write_at(flow, AT_OUT, Vector3{9, 9, 9});
            pull(flow);
            const f32 first = read_at<f32>(flow, AT_OUT);
            EXPECT_EQ(first, 0.0f) << std::hex << type;
        }
        // The level trigger volume's own actor.
        FlowNodeRig::Flow &volume = single(physics_types::LEVEL_TRIGGER_VOLUME, {AT_VALUE, AT_SECOND, AT_OBJECT});
        write_at(volume, AT_OBJECT, dead);
        volume.instance.evaluate_node(flow_reference(0, 1));
        EXPECT_TRUE(rig.calls.empty());
    }
    EXPECT_TRUE(log.warnings.empty());
    EXPECT_TRUE(near(velocity(other->actors[DYNAMIC]), {0, 0, 0}));
    for (Actor *actor : other->actors)
        EXPECT_TRUE(actor->is_collision_enabled());
}

} // namespace
} // namespace ironfern::test
