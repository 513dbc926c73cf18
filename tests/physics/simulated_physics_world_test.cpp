// The simulated physics world against the real simulation: the write-back of a falling body, contact and trigger
// records in the event buffer, stale handles and the counters of released actors, the kinematic switch, filter
// changes, the mass rules of descriptions, substeps per update and the end of an asynchronous step.
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/temp_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/actor.h"
#include "physics/actor_description.h"
#include "physics/engine_filter.h"
#include "physics/entity_poses.h"
#include "physics/shape_info.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "physics/simulation_event_recorder.h"
#include "platform/physx/physx.h"
#include "simulation_scope.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {

namespace {

// Entities as an actor bound to one sees them: a world matrix each, written back whole by the simulation.
struct EntityPoseTable final : EntityPoses {
    // Keyed by entity alone: the second u32 of the interface is ignored. A map keeps its elements
    // in place when others are added, so pointers and references into it stay good while a test
    // places more entities.
    std::map<u32, Matrix4x4> world;

    // Hands out the stored matrix itself, so a test that edits the table changes what the next
    // reader sees. An entity that was never placed gives null.
    const Matrix4x4 *entity_world(u32 entity, u32) const override
    {
        const auto found = world.find(entity);
        return found == world.end() ? nullptr : &found->second;
    }
    // Makes the entry if the entity has none. The matrix is rebuilt from identity, so whatever it
    // held before, scale included, is gone afterwards.
    void set_entity_world_pose(u32 entity, u32, const Quaternion &rotation, const Vector3 &position) override
    {
        const Matrix3x3 r = Matrix3x3::from_quaternion(rotation);
        Matrix4x4 &m = world[entity];
        m = Matrix4x4::identity();
        // The source packs its rows 3 apart, the target 4 apart: row 1, column 2 goes from r.m[5]
        // to m.m[6]. Elements 3, 7 and 11 keep identity's zeros, and the translation goes to 12 to
        // 14.
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 3; ++column)
                m.m[4 * row + column] = r.m[3 * row + column];
        m.m[12] = position.x;
        m.m[13] = position.y;
        m.m[14] = position.z;
    }
    void place(u32 entity, const Vector3 &at) { set_entity_world_pose(entity, 0, Quaternion::identity(), at); }
};

} // namespace
namespace simulated_physics_world_test {

using namespace test;

// All different, so that a slot filled with the wrong event shows when a test reads the ids back.
constexpr u32 BEGIN = 0x10001, PERSIST = 0x10002, END = 0x10003, ENTER = 0x20001, LEAVE = 0x20002;

using Record = PhysicsEventRecord;

// The helpers work on the one current world. A test that wants a second one destroys the first
// itself, then either makes the next or sets the pointer to null.
class SimulatedPhysicsWorldTest : public ::testing::Test, protected test::SimulationScope {
protected:
    ~SimulatedPhysicsWorldTest() override
    {
        // This runs before the base that holds the SDK is destroyed, so the world goes first. The
        // pointer is null for a test that made no world or has already destroyed its own.
        if (world)
            sdk->destroy_world(world);
    }

    // A world with these settings (the defaults: 60 steps a second, 4 substeps).
    SimulatedPhysicsWorld &make_world(const PhysicsWorldSettings &settings = {})
    {
        // Overwrites the pointer without destroying an earlier world, so the caller must have done
        // that.
        world = static_cast<SimulatedPhysicsWorld *>(sdk->create_world(lines, &settings));
        return *world;
    }

    // One single-shape actor in short form. As the tests use the flags, 0 is a static actor, 0x01
    // a dynamic one, 0x02 makes it kinematic, 0x04 turns collision off, 0x08 contact response off
    // and 0x10 gravity off.
    struct Box {
        u32 flags = 0; // actor template flags
        // Copied raw into the shape's geometry values, so the meaning follows `kind`: half extents
        // for a box, the normal for a plane.
        Vector3 half = {0.5f, 0.5f, 0.5f};
        Vector3 at = {0, 0, 0};
        u32 shape_flags = 0;
        // Indexed by the Actor constants CONTACT_BEGIN to TRIGGER_LEAVE; a slot left alone asks
        // for no event.
        u32 events[5] = {ActorDescription::NO_EVENT, ActorDescription::NO_EVENT, ActorDescription::NO_EVENT,
                         ActorDescription::NO_EVENT, ActorDescription::NO_EVENT};
        f32 density = 1000.0f;
        u32 kind = SHAPE_BOX;
        // Zero leaves the mass to density and volume: the default box is 1 m wide, so 1,000 kg.
        f32 mass = 0.0f; // template mass
        Vector3 inertia = {0, 0, 0};
    };
    // Returns null when the world refuses the description, which some tests expect. Needs a
    // current world.
    Actor *create(const Box &box)
    {
        // Declared before the description that allocates from it, so it is also destroyed after
        // it.
        TempAllocator scratch;
        ActorDescription description(scratch);
        ShapeDescription shape;
        shape.kind = box.kind;
        shape.geometry.values[0] = box.half.x;
        shape.geometry.values[1] = box.half.y;
        shape.geometry.values[2] = box.half.z;
        shape.shape_template.flags = box.shape_flags;
        shape.material.density = box.density;
        description.shapes.push_back(shape);
        description.actor_template.flags = box.flags;
        description.actor_template.mass = box.mass;
        description.actor_template.inertia = box.inertia;
        // Copies 20 bytes, so the slot order here and in the description must be the same.
        std::memcpy(description.event_ids, box.events, sizeof(box.events));
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[12] = box.at.x;
        pose.m[13] = box.at.y;
        pose.m[14] = box.at.z;
        // Comes from the world's own allocator because a created actor takes it over.
        ShapeInfo *info = world->allocator().make_new<FixedShapeInfo>(box.shape_flags);
        // The last two arguments are the ids that messages about this actor print, as
        // #ID[00000077] and #ID[0000000000001234]; tests compare those texts.
        Actor *actor = world->create_actor(description, info, pose, nullptr, nullptr, 0x77, 0x1234);
        // A refused actor has not taken the info, so it is freed here. The test that compares
        // allocated bytes before and after a refusal relies on this.
        if (!actor)
            world->allocator().make_delete(info);
        return actor;
    }
    // A static box ground whose top face is at z = 0 (a box ground keeps bodies at rest, a plane lets them drift).
    Actor *ground(u32 events_begin = ActorDescription::NO_EVENT)
    {
        // The flags stay 0, which makes it static. Centre -0.5 plus half height 0.5 puts the top
        // at 0.
        Box box;
        box.half = {20.0f, 20.0f, 0.5f};
        box.at = {0.0f, 0.0f, -0.5f};
        box.events[0] = events_begin;
        return create(box);
    }

    // Taking empties the buffer, so each call gives only what came since the last one. Tests also
    // call it just to drop earlier records.
    std::vector<Record> take_events() { return take_physics_events(*world); }
    // Reads a handle out of the payload. Handles take 16 bytes, so a pair record has them at 0 and
    // 16. The result is null if the actor has been released since.
    Actor *resolved(const Record &record, u32 offset)
    {
        return world->resolve_actor_handle(PhysicsHandle::load(record.payload.data() + offset));
    }

    // One whole frame per round, in a fixed order: poses are written back only after the step has
    // moved the bodies, and kinematic actors that are teleported rather than moved by target
    // follow after it.
    void frames(u32 count, f32 dt = 1.0f / 60.0f)
    {
        for (u32 i = 0; i < count; ++i) {
            world->update(dt);
            world->write_actor_poses();
            world->update_kinematic_actors();
            world->render_debug();
        }
    }

    SimulatedPhysicsWorld *world = nullptr;
};

TEST_F(SimulatedPhysicsWorldTest, ADroppedBoxComesToRestOnTheGroundAndItsEntityFollowsThroughTheWriteBack)
{
    EntityPoseTable transforms;
    make_world();
    ground();
    Box box;
    box.flags = 0x01;
    box.at = {1.0f, 2.0f, 3.0f};
    Actor *actor = create(box);
    ASSERT_NE(actor, nullptr);
    const u32 e = 7;
    transforms.place(e, {1.0f, 2.0f, 3.0f});
    // Component and entity together bind the actor: the write-back needs both to find the matrix
    // it should fill.
    actor->transform_component = &transforms;
    actor->entity = e;

    // 3 seconds. The fall from 3 to 0.5 takes about 0.7 s at 9.81 m/s², which leaves the rest for
    // settling.
    frames(180);
    // At rest the centre is half a box height above the ground's top: 0 + 0.5.
    EXPECT_NEAR(transforms.world[e].m[14], 0.5f, 0.02f);
    EXPECT_NEAR(transforms.world[e].m[12], 1.0f, 0.02f);
    // The same height asked of the world directly, which tells a failed write-back from a failed
    // simulation.
    EXPECT_NEAR(world->actor_pose(actor).position.z, 0.5f, 0.02f);
    const ActorState state = world->actor_state(actor);
    EXPECT_TRUE(state.dynamic);
    EXPECT_FALSE(state.kinematic);
    world->destroy_actor(actor);
}

TEST_F(SimulatedPhysicsWorldTest, ContactsBeginPersistAndEndWithTheirKindsAndHandlesThatResolve)
{
    make_world();
    Actor *floor = ground();
    Box box;
    box.flags = 0x01;
    // The underside starts 0.1 above the ground, so there is no touch at first and the begin falls
    // within the 30 frames.
    box.at = {0.0f, 0.0f, 0.6f};
    // Only the box asks for events; the ground has none. One side asking is enough for a record
    // that names both.
    box.events[Actor::CONTACT_BEGIN] = BEGIN;
    box.events[Actor::CONTACT_PERSIST] = PERSIST;
    box.events[Actor::CONTACT_END] = END;
    Actor *actor = create(box);
    ASSERT_NE(actor, nullptr);

    // Holds changes of kind, not every record: a begin followed by many persists becomes {0, 1}.
    std::vector<u32> kinds;
    bool wake_seen = false;
    for (u32 frame = 0; frame < 30; ++frame) {
        frames(1);
        for (const Record &r : take_events()) {
            // Wake records share the buffer and carry one handle at offset 0. They have to be
            // passed over before the contact checks, which would fail on their tag.
            if (r.tag == PhysicsWorld::WAKE_TAG) {
                wake_seen = wake_seen || resolved(r, 0) == actor;
                continue;
            }
            ASSERT_EQ(r.tag, PhysicsWorld::CONTACT_TAG);
            ASSERT_EQ(r.payload.size(), SimulationEventRecorder::CONTACT_SIZE);
            const Actor *a = resolved(r, 0);
            const Actor *b = resolved(r, 16);
            // The order within a contact pair is not fixed, so both are accepted.
            EXPECT_TRUE((a == actor && b == floor) || (a == floor && b == actor));
            // Offset 72 holds the kind: 0 for begin, 1 for persist, 2 for end.
            if (kinds.empty() || kinds.back() != r.u32_at(72))
                kinds.push_back(r.u32_at(72));
        }
    }
    EXPECT_TRUE(wake_seen) << "a body added awake reports waking";
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], 0u);
    EXPECT_EQ(kinds[1], 1u);

    // Lifted away: the touch ends with zero contact data.
    world->set_actor_kinematic(actor, true);
    // Set on the PhysX body directly, past the world. Being kinematic by now, the box stays at 5
    // instead of falling back onto the ground.
    actor->rigid->setGlobalPose(PxTransform(PxVec3(0, 0, 5)), true);
    take_events();
    frames(2);
    // Needed because the checks in the loop would pass unseen if no end record came at all.
    bool ended = false;
    for (const Record &r : take_events()) {
        if (r.tag != PhysicsWorld::CONTACT_TAG || r.u32_at(72) != 2)
            continue;
        ended = true;
        EXPECT_EQ(r.f32_at(32), 0.0f);
        EXPECT_EQ(r.f32_at(52), 1.0f); // normal (0, 0, 1)
        EXPECT_EQ(r.f32_at(56), 0.0f);
        EXPECT_EQ(r.f32_at(68), 0.0f);
    }
    EXPECT_TRUE(ended);
}

TEST_F(SimulatedPhysicsWorldTest, ABodyFallingThroughATriggerGivesEnterThenLeaveWithTheTriggerFirst)
{
    make_world();
    Box trigger;
    trigger.half = {2.0f, 2.0f, 0.5f};
    // The zone spans z 4.5 to 5.5. The body's underside starts at 6.8 and its top clears the zone
    // once its centre is below 4.3, a fall of 2.7 m or about 0.74 s, well within the 90 frames.
    // There is no ground to stop it.
    trigger.at = {0.0f, 0.0f, 5.0f};
    trigger.shape_flags = SHAPE_TRIGGER;
    trigger.events[Actor::TRIGGER_ENTER] = ENTER;
    trigger.events[Actor::TRIGGER_LEAVE] = LEAVE;
    Actor *zone = create(trigger);
    Box box;
    box.flags = 0x01;
    box.half = {0.2f, 0.2f, 0.2f};
    box.at = {0.0f, 0.0f, 7.0f};
    Actor *falling = create(box);
    ASSERT_NE(zone, nullptr);
    ASSERT_NE(falling, nullptr);

    std::vector<u32> kinds;
    for (u32 frame = 0; frame < 90; ++frame) {
        frames(1);
        for (const Record &r : take_events()) {
            if (r.tag != PhysicsWorld::TRIGGER_TAG)
                continue;
            ASSERT_EQ(r.payload.size(), SimulationEventRecorder::TRIGGER_SIZE);
            // Unlike a contact pair, the order is fixed here: the trigger at 0, the other actor at
            // 16.
            EXPECT_EQ(resolved(r, 0), zone);
            EXPECT_EQ(resolved(r, 16), falling);
            // The kind follows the two handles: 0 for enter, 1 for leave.
            kinds.push_back(r.u32_at(32));
        }
    }
    // Compared whole, so a repeated enter or a record while the body is merely inside would fail
    // too.
    EXPECT_EQ(kinds, (std::vector<u32>{0, 1}));
    PhysicsEventActor seen;
    u8 reference[16] = {};
    // The handle goes through its 16-byte stored form, the same form the event records carry.
    world->actor_handle(zone).store(reference);
    ASSERT_TRUE(world->resolve_actor(reference, seen));
    EXPECT_EQ(seen.trigger_slots[0], i32(ENTER));
    EXPECT_EQ(seen.trigger_slots[1], i32(LEAVE));
    // The zone set no contact events, and an empty slot comes back as -1.
    EXPECT_EQ(seen.contact_slots[0], -1);
}

TEST_F(SimulatedPhysicsWorldTest, ADestroyedActorsHandleResolvesNullAndTheCountsGrow)
{
    make_world();
    Actor *floor = ground();
    Box box;
    box.flags = 0x01;
    Actor *body = create(box);
    // Taken while the actors are alive, to be tried again after their release.
    const PhysicsHandle floor_handle = world->actor_handle(floor);
    const PhysicsHandle body_handle = world->actor_handle(body);
    u8 reference[16] = {};
    body_handle.store(reference);
    world->add_world_actor(body);
    world->destroy_actor(body);
    EXPECT_EQ(world->resolve_actor_handle(body_handle), nullptr);
    PhysicsEventActor out;
    EXPECT_FALSE(world->resolve_actor(reference, out));
    // Every released actor raises the removed count, but only a static one raises the static
    // count: 1 and 0 after the body, 2 and 1 after the floor.
    EXPECT_EQ(world->removed_actor_count(), 1u);
    EXPECT_EQ(world->static_change_count(), 0u);
    EXPECT_EQ(world->awake_count(), 0u);

    Actor *again = create(box);
    EXPECT_EQ(again, body) << "the record is reused";
    // The new actor sits at the same address, so a bare pointer could not tell the two apart. The
    // handle can, since each use of a record gets a higher id.
    EXPECT_EQ(world->resolve_actor_handle(body_handle), nullptr);
    EXPECT_GT(world->actor_handle(again).id, body_handle.id);

    world->destroy_actor(floor);
    EXPECT_EQ(world->resolve_actor_handle(floor_handle), nullptr);
    EXPECT_EQ(world->static_change_count(), 1u);
    EXPECT_EQ(world->removed_actor_count(), 2u);
}

TEST_F(SimulatedPhysicsWorldTest, TheKinematicSwitchMovesTheActorBetweenListsRestoresContinuousDetectionAndWakesOnce)
{
    make_world();
    Box box;
    box.flags = 0x01;
    // PhysX does not allow continuous detection on a kinematic body, so the switch has to take the
    // flag off and later put it back from the shape's wish.
    box.shape_flags = SHAPE_CCD;
    Actor *actor = create(box);
    auto *body = actor->rigid->is<PxRigidDynamic>();
    ASSERT_TRUE(body->getRigidBodyFlags().isSet(PxRigidBodyFlag::eENABLE_CCD));
    EXPECT_EQ(world->awake_count(), 1u);
    // Drops the wake record of the creation, so that the count at the end covers the switches
    // alone.
    take_events();

    world->set_actor_kinematic(actor, true);
    world->set_actor_kinematic(actor, true); // the current state: nothing
    EXPECT_EQ(world->awake_count(), 0u);
    EXPECT_EQ(world->kinematic_count(), 1u);
    EXPECT_FALSE(body->getRigidBodyFlags().isSet(PxRigidBodyFlag::eENABLE_CCD));
    EXPECT_TRUE(world->actor_state(actor).kinematic);

    // Goes through the actor this time; the world's lists must follow just as when the world is
    // asked.
    actor->set_kinematic(false);
    EXPECT_EQ(world->kinematic_count(), 0u);
    EXPECT_EQ(world->awake_count(), 1u);
    EXPECT_TRUE(body->getRigidBodyFlags().isSet(PxRigidBodyFlag::eENABLE_CCD));
    const std::vector<Record> events = take_events();
    // Nothing was taken since before the first switch, so this also shows that becoming kinematic,
    // or asking for it twice, records nothing.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].tag, PhysicsWorld::WAKE_TAG);
    EXPECT_EQ(resolved(events[0], 0), actor);
}

TEST_F(SimulatedPhysicsWorldTest, FilterChangesAndSwitchesKeepTheEngineBitsOfEveryShape)
{
    make_world();
    Box box;
    box.flags = 0x01 | 0x08; // contact response off
    box.shape_flags = SHAPE_CCD;
    Actor *actor = create(box);
    PxShape *shape = nullptr;
    // The buffer has room for one shape, and the return value is the number written.
    ASSERT_EQ(actor->rigid->getShapes(&shape, 1), 1u);
    EXPECT_EQ(filter_is(shape->getSimulationFilterData()), 1ull | FILTER_CCD_BIT) << "response switched off";
    // The query filter has the plain group bits only; the engine bits belong to the simulation
    // filter.
    EXPECT_EQ(filter_is(shape->getQueryFilterData()), 1ull);

    // The pair is what the actor is and what it collides with. The new value 8 replaces 1, while
    // the continuous detection bit stays and the response stays off.
    world->set_actor_collision_filter(actor, {8, 16});
    EXPECT_EQ(filter_is(shape->getSimulationFilterData()), 8ull | FILTER_CCD_BIT);
    EXPECT_EQ(filter_collides_with(shape->getSimulationFilterData()), 16ull);
    // Adds its own bit and leaves the filter set just before untouched.
    actor->set_contact_response_enabled(true);
    EXPECT_EQ(filter_is(shape->getSimulationFilterData()), 8ull | FILTER_CCD_BIT | FILTER_RESPONSE_BIT);

    // Collision and scene queries are separate shape flags, each switched without the other.
    actor->set_collision_enabled(false);
    EXPECT_FALSE(shape->getFlags().isSet(PxShapeFlag::eSIMULATION_SHAPE));
    EXPECT_FALSE(actor->is_collision_enabled());
    actor->set_collision_enabled(true);
    EXPECT_TRUE(shape->getFlags().isSet(PxShapeFlag::eSIMULATION_SHAPE));
    actor->set_scene_query_enabled(false);
    EXPECT_FALSE(shape->getFlags().isSet(PxShapeFlag::eSCENE_QUERY_SHAPE));
    EXPECT_EQ(world->static_change_count(), 0u) << "only static actors count";
}

TEST_F(SimulatedPhysicsWorldTest, MassComesFromTheAverageDensityAndAPlaneOnABodyIsQueryOnlyWithUnitInertia)
{
    make_world();
    LogLines log;
    TempAllocator scratch;
    ActorDescription description(scratch);
    ShapeDescription heavy;
    heavy.kind = SHAPE_BOX;
    // Half extents of 0.5 give each box a volume of 1 m³, so the mass is the average density 750
    // times 2 m³, 1,500 kg.
    heavy.geometry.values[0] = heavy.geometry.values[1] = heavy.geometry.values[2] = 0.5f;
    heavy.material.density = 1000.0f;
    ShapeDescription light = heavy;
    light.material.density = 500.0f;
    light.local_pose.m[12] = 2.0f;
    description.shapes.push_back(heavy);
    description.shapes.push_back(light);
    description.actor_template.flags = 0x01;
    // No shape info is passed here, so there is none to free.
    Actor *averaged = world->create_actor(description, nullptr, Matrix4x4::identity(), nullptr, nullptr, 0x77, 0x1234);
    ASSERT_NE(averaged, nullptr);
    EXPECT_NEAR(averaged->rigid->is<PxRigidDynamic>()->getMass(), 750.0f * 2.0f, 0.5f);
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_EQ(log.warnings[0], "Physics: Create Actor: Shape density varies. Using average.");
    // The two shapes differ in density, and that alone makes two materials.
    EXPECT_EQ(world->material_count(), 2u);

    description.shapes[1].kind = SHAPE_PLANE;
    description.shapes[1].geometry.values[0] = 0.0f;
    description.shapes[1].geometry.values[2] = 1.0f;
    // Equal densities again, so the density warning stays away and the one warning expected is
    // about the plane.
    description.shapes[1].material = heavy.material;
    log.clear();
    Actor *with_plane =
        world->create_actor(description, nullptr, Matrix4x4::identity(), nullptr, nullptr, 0x77, 0x1234);
    // The plane does not cause a refusal: the actor is made, and only that shape leaves the
    // simulation.
    ASSERT_NE(with_plane, nullptr);
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_NE(log.warnings[0].find("Actors with mesh shapes must be static or kinematic. Simulation disabled."),
              std::string::npos);
    PxShape *shapes[2] = {};
    ASSERT_EQ(with_plane->rigid->getShapes(shapes, 2), 2u);
    EXPECT_FALSE(shapes[1]->getFlags().isSet(PxShapeFlag::eSIMULATION_SHAPE));
    EXPECT_TRUE(shapes[1]->getFlags().isSet(PxShapeFlag::eSCENE_QUERY_SHAPE));
    // PhysX has no volume to compute an inertia from for a plane, so the body gets a unit tensor
    // instead.
    const PxVec3 inertia = with_plane->rigid->is<PxRigidDynamic>()->getMassSpaceInertiaTensor();
    EXPECT_EQ(inertia, PxVec3(1.0f, 1.0f, 1.0f));
    EXPECT_EQ(world->material_count(), 2u) << "equal materials are shared";
}

TEST_F(SimulatedPhysicsWorldTest, UpdatesTakeTheirFixedSubstepsAndAnAsynchronousStepEndsWithTheWorld)
{
    make_world();
    PxScene *scene = world->scene();
    // The timestamp goes up by one with each simulated step, so differences count substeps.
    const PxU32 start = scene->getTimestamp();
    world->update(1.0f / 30.0f);
    EXPECT_EQ(scene->getTimestamp() - start, 2u);
    // 0.1 s would be 6 steps of 1/60 s, but the limit cuts it to 4: 2 + 4 = 6 in total.
    world->update(0.1f);
    EXPECT_EQ(scene->getTimestamp() - start, 6u) << "at most 4 substeps";
    // The pointer is not cleared because make_world below replaces it at once.
    sdk->destroy_world(world);

    PhysicsWorldSettings settings;
    settings.async_timestep = 1;
    make_world(settings);
    ground();
    Box box;
    box.flags = 0x01;
    box.at = {0, 0, 0.45f}; // sunk into the ground: touching at once
    box.events[Actor::CONTACT_BEGIN] = BEGIN;
    create(box);
    Box other;
    // Static, 10 m aside and without events: its release can trigger the fetch but adds no contact
    // of its own.
    other.at = {10.0f, 0.0f, 5.0f};
    Actor *bystander = create(other);
    // Empties the buffer as it counts, so each call covers only the time since the one before.
    auto contacts = [this] {
        u32 count = 0;
        for (const Record &r : take_events())
            count += r.tag == PhysicsWorld::CONTACT_TAG;
        return count;
    };
    world->update(1.0f / 60.0f);
    EXPECT_EQ(contacts(), 0u) << "the last substep is still in flight: its events come with its fetch";
    world->destroy_actor(bystander); // releasing an actor fetches first
    EXPECT_EQ(contacts(), 1u);
    world->update(1.0f / 60.0f);
    sdk->destroy_world(world); // in flight again: destruction fetches first
    // Keeps the fixture's destructor from destroying it a second time.
    world = nullptr;
}

TEST_F(SimulatedPhysicsWorldTest, TheSdkMakesNoMeshOfForeignBytesAndSaysOnceThatThereIsNoClothing)
{
    LogLines log;
    const u8 foreign[32] = {'N', 'X', 'S', 1};
    // The three calls try a full buffer, one cut to 3 bytes and an empty one; each must give null.
    EXPECT_EQ(sdk->create_triangle_mesh(foreign, sizeof(foreign)), nullptr);
    EXPECT_EQ(sdk->create_convex_mesh(foreign, 3), nullptr);
    EXPECT_EQ(sdk->create_height_field(foreign, 0), nullptr);
    EXPECT_EQ(sdk->apex_render_interface(), nullptr);
    ASSERT_NE(sdk->sdk_settings(), nullptr);
    EXPECT_EQ(sdk->sdk_settings()->cpu_dispatcher_threads, 2);
    // The library files foreign bytes as invalid parameters, which the report filter keeps quiet: naming the
    // refused mesh is its owner's job.
    EXPECT_TRUE(log.errors.empty()) << log.errors.front();
    EXPECT_TRUE(log.warnings.empty()) << log.warnings.front();
    log.clear();
    sdk->start_apex(nullptr, nullptr);
    // The second call must add no further warning.
    sdk->start_apex(nullptr, nullptr);
    EXPECT_EQ(log.warnings.size(), 1u);
}

TEST_F(SimulatedPhysicsWorldTest, KinematicActorsFollowTheirNodesByTargetOrByTeleportAndRefuseBadMatrices)
{
    EntityPoseTable transforms;
    make_world();
    u32 next_entity = 1;
    // Makes an actor and an entity at the same place and binds them, so nothing moves until a test
    // moves the entity. Entities are numbered from 1.
    auto bound = [&](u32 flags, const Vector3 &at) {
        Box box;
        box.flags = flags;
        box.at = at;
        Actor *actor = create(box);
        const u32 e = next_entity++;
        transforms.place(e, at);
        actor->transform_component = &transforms;
        actor->entity = e;
        return std::pair<Actor *, u32>{actor, e};
    };
    const auto [pusher, pusher_node] = bound(0x01 | 0x02, {0.0f, 0.0f, 10.0f});
    const auto [ghost, ghost_node] = bound(0x01 | 0x02 | 0x04, {5.0f, 0.0f, 10.0f}); // collision off
    EXPECT_EQ(world->kinematic_count(), 2u);

    // Only the entities move here; the actors are still at z = 10 until the update reads the new
    // matrices.
    transforms.place(pusher_node, {0.0f, 0.0f, 11.0f});
    transforms.place(ghost_node, {5.0f, 0.0f, 12.0f});
    world->update(1.0f / 60.0f);
    EXPECT_NEAR(world->actor_pose(pusher).position.z, 11.0f, 1e-4f) << "the target is reached by the step";
    EXPECT_EQ(world->actor_pose(ghost).position.z, 10.0f) << "teleported after the step, not by it";
    world->update_kinematic_actors();
    EXPECT_EQ(world->actor_pose(ghost).position.z, 12.0f);

    // A one-time request: the next update sets the pose outright, which is why exactly 20 is
    // expected, and clears the flag again.
    pusher->teleport = 1;
    transforms.place(pusher_node, {0.0f, 0.0f, 20.0f});
    world->update(1.0f / 60.0f);
    EXPECT_EQ(world->actor_pose(pusher).position.z, 20.0f);
    EXPECT_EQ(pusher->teleport, 0u);

    LogLines log;
    // A reference into the table, so the value written through it is what the next update reads.
    Matrix4x4 &bad = transforms.world[pusher_node];
    bad.m[13] = std::numeric_limits<f32>::quiet_NaN();
    world->update(1.0f / 60.0f);
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_EQ(log.warnings[0], "Physics: Bad Matrix4x4 input to physics for #ID[0000000000001234] #ID[00000077]");
    EXPECT_EQ(world->actor_pose(pusher).position.z, 20.0f) << "the actor keeps its pose";
}

TEST_F(SimulatedPhysicsWorldTest, QueuedForcesActOnEverySubstepOfTheNextUpdateOnlyAndSkipStaleHandles)
{
    make_world();
    Box box;
    box.flags = 0x01 | 0x10; // no gravity
    Actor *pushed = create(box);
    Actor *gone = create(box);
    const PhysicsHandle stale = world->actor_handle(gone);
    // Both boxes were made at the same spot. Releasing this one before any step also keeps them
    // from pushing each other apart.
    world->destroy_actor(gone);
    // Applied at the box's centre, so it gives speed without spin.
    world->queue_force(world->actor_handle(pushed), {100.0f, 0.0f, 0.0f}, world->actor_pose(pushed).position);
    world->queue_force(stale, {100.0f, 0.0f, 0.0f}, {0, 0, 0});
    world->update(1.0f / 30.0f);
    auto *body = pushed->rigid->is<PxRigidDynamic>();
    const f32 speed = body->getLinearVelocity().x;
    // The mass is 1,000 kg, so 100 N over 1/30 s give 0.00333 m/s. A push on one substep only
    // would give 0.00167, which is outside the tolerance.
    EXPECT_NEAR(speed, 100.0f / body->getMass() / 30.0f, 1e-3f) << "both substeps pushed";
    world->update(1.0f / 30.0f);
    EXPECT_NEAR(body->getLinearVelocity().x, speed, 1e-4f) << "the queue was emptied";
}

TEST_F(SimulatedPhysicsWorldTest, QueuedForcesGiveTheSameMotionWhetherTheStepIsInFlightOrNot)
{
    // A push off the centre of mass queued before each update (with the asynchronous step, while the last substep of
    // the update before is still in flight): the body ends with the same velocities bit for bit.
    PxVec3 linear[2], angular[2];
    // The value serves both as the setting and as the index of the result.
    for (u32 async : {0u, 1u}) {
        PhysicsWorldSettings settings;
        settings.async_timestep = async;
        make_world(settings);
        Box box;
        box.flags = 0x01 | 0x10; // no gravity
        Actor *pushed = create(box);
        for (int frame = 0; frame < 3; ++frame) {
            // In the first frame the arm (0, 0.25, 0.25) and this force give a torque of (12.5,
            // 25, -25), so the push both moves and turns the box.
            world->queue_force(world->actor_handle(pushed), {100.0f, 0.0f, 50.0f}, {0.0f, 0.25f, 0.25f});
            world->update(1.0f / 30.0f);
        }
        world->update(0.0f); // fetches a step in flight: no time, no substep
        auto *body = pushed->rigid->is<PxRigidDynamic>();
        linear[async] = body->getLinearVelocity();
        angular[async] = body->getAngularVelocity();
        sdk->destroy_world(world);
        world = nullptr;
    }
    EXPECT_GT(angular[0].magnitude(), 0.0f) << "the push off the centre turned the box";
    // Bytes are compared rather than values, so even a difference in the last bit fails.
    EXPECT_EQ(std::memcmp(&linear[0], &linear[1], sizeof(PxVec3)), 0);
    EXPECT_EQ(std::memcmp(&angular[0], &angular[1], sizeof(PxVec3)), 0);
}

TEST_F(SimulatedPhysicsWorldTest, MaterialsAreSharedByValueAndUnknownCombineModesMeanMaximum)
{
    make_world();
    // 0 to 3 are the known stored modes; 7 and the largest u32 stand for anything beyond them.
    const struct {
        u32 stored;
        PxCombineMode::Enum expected;
    } cases[] = {{0, PxCombineMode::eAVERAGE}, {1, PxCombineMode::eMIN}, {2, PxCombineMode::eMULTIPLY},
                 {3, PxCombineMode::eMAX},     {7, PxCombineMode::eMAX}, {0xffffffffu, PxCombineMode::eMAX}};
    for (const auto &c : cases) {
        PhysicsMaterial values;
        values.friction_combine_mode = c.stored;
        values.restitution_combine_mode = c.stored;
        PxMaterial *material = world->get_material(values);
        ASSERT_NE(material, nullptr) << c.stored;
        EXPECT_EQ(material->getFrictionCombineMode(), c.expected) << c.stored;
        EXPECT_EQ(material->getRestitutionCombineMode(), c.expected) << c.stored;
        // Asking again with equal values must return the same material, not a new one.
        EXPECT_EQ(world->get_material(values), material) << c.stored;
    }
    // Three of the rows end up as maximum but still count separately: sharing goes by the stored
    // values, not by the mode they turn into.
    EXPECT_EQ(world->material_count(), 6u);
}

} // namespace simulated_physics_world_test
} // namespace ironfern

namespace ironfern::simulated_physics_world_test {

// Tests each of the seven numbers, so one NaN or infinity anywhere in position or rotation is
// enough for false.
bool pose_is_finite(const RigidPose &pose)
{
    const f32 values[7] = {pose.position.x, pose.position.y, pose.position.z, pose.rotation.x,
                           pose.rotation.y, pose.rotation.z, pose.rotation.w};
    for (f32 v : values)
        if (!std::isfinite(v))
            return false;
    return true;
}

TEST_F(SimulatedPhysicsWorldTest, TemplateMassesWithinTheLimitsRestAndOthersAreRefusedWithOneErrorAndNothingMade)
{
    make_world();
    ground();
    // A solid cube has the inertia m·a²/6, here 1000 · 1² / 6, about 166.7 kg m².
    const f32 box_inertia = 1000.0f / 6.0f; // a 1 m box of 1,000 kg
    struct Row {
        const char *what;
        f32 mass;
        Vector3 inertia;
        const char *value; // in the error; null: the actor is made and rests
        const char *range = "[1e-06, 1e+07] kg";
    };
    const f32 inf = std::numeric_limits<f32>::infinity();
    // The row just above the limit is 10,000,001 kg, as floats are 1 apart there; the message
    // rounds it to 1e+07. The last row leaves the mass at 0, so only its inertia can be the cause
    // of the refusal.
    const Row rows[] = {
        {"1 kg", 1.0f, {0, 0, 0}, nullptr},
        {"1,000 kg", 1000.0f, {0, 0, 0}, nullptr},
        {"the limit", PhysicsWorld::MAX_ACTOR_MASS, {0, 0, 0}, nullptr},
        // The inertia wins over the mass: the body rests as the light box whose inertia it has.
        {"1e6 kg with a 1,000 kg box's inertia", 1e6f, {box_inertia, box_inertia, box_inertia}, nullptr},
        {"1e-30 kg", 1e-30f, {0, 0, 0}, "mass 1e-30"},
        {"1e38 kg", 1e38f, {0, 0, 0}, "mass 1e+38"},
        {"-1 kg", -1.0f, {0, 0, 0}, "mass -1"},
        {"+inf", inf, {0, 0, 0}, "mass inf"},
        {"NaN", std::numeric_limits<f32>::quiet_NaN(), {0, 0, 0}, "mass nan"},
        {"just above the limit", std::nextafter(PhysicsWorld::MAX_ACTOR_MASS, inf), {0, 0, 0}, "mass 1e+07"},
        {"an inertia above its limit", 0.0f, {1e13f, 1e13f, 1e13f}, "inertia component 1e+13",
         "[1e-09, 1e+12] kg m^2"},
    };
    std::vector<Actor *> resting;
    // Moves on by 3 only for actors that are made, so the four that rest stand at -15, -12, -9 and
    // -6, with 2 m between neighbours.
    f32 x = -15.0f;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Box box;
        box.flags = 0x01;
        // Placed exactly at rest height, so any later movement comes from the solver and not from
        // a fall.
        box.at = {x, 0.0f, 0.5f};
        box.mass = row.mass;
        box.inertia = row.inertia;
        LogLines log;
        // Taken before the attempt: a refused actor must leave allocated bytes and awake count as
        // they were.
        const u64 bytes = world->allocator().total_allocated();
        const u32 awake = world->awake_count();
        Actor *actor = create(box);
        if (!row.value) {
            ASSERT_NE(actor, nullptr);
            EXPECT_TRUE(log.errors.empty());
            resting.push_back(actor);
            x += 3.0f;
            continue;
        }
        EXPECT_EQ(actor, nullptr);
        EXPECT_EQ(world->allocator().total_allocated(), bytes);
        EXPECT_EQ(world->awake_count(), awake);
        ASSERT_EQ(log.errors.size(), 1u);
        const std::string &error = log.errors[0];
        // rfind from position 0 returns 0 only if the text starts with this prefix.
        EXPECT_EQ(error.rfind("Physics: ", 0), 0u) << error;
        // Both ids, the offending value and the allowed range must all be in the one message.
        for (const char *part : {"#ID[00000077]", "#ID[0000000000001234]", row.value, row.range})
            EXPECT_NE(error.find(part), std::string::npos) << error << " lacks " << part;
    }

    // 10,000 steps: 2,500 frames of 4 substeps; each body stays where it was put.
    for (u32 frame = 1; frame <= 2500; ++frame) {
        frames(1);
        // Checked in every frame, so a failure names the first frame in which a pose broke. The
        // height is compared once, after 10 s.
        for (Actor *actor : resting)
            ASSERT_TRUE(pose_is_finite(world->actor_pose(actor))) << "frame " << frame;
        if (frame == 600)
            for (Actor *actor : resting)
                EXPECT_NEAR(world->actor_pose(actor).position.z, 0.5f, 1e-3f);
    }
}

TEST_F(SimulatedPhysicsWorldTest, AMeshShapeWithoutItsMeshRefusesTheActorWithoutAWord)
{
    make_world();
    for (const u32 kind : {u32(SHAPE_CONVEX_MESH), u32(SHAPE_TRIANGLE_MESH), u32(SHAPE_HEIGHT_FIELD)}) {
        SCOPED_TRACE(kind);
        LogLines log;
        Box box;
        // A convex mesh may belong to a moving body; the other two kinds may not, so they are
        // tried on a static actor to keep that rule out of this test.
        box.flags = kind == SHAPE_CONVEX_MESH ? 0x01 : 0x00;
        box.kind = kind;
        const u32 awake = world->awake_count();
        EXPECT_EQ(create(box), nullptr);
        EXPECT_EQ(world->awake_count(), awake);
        EXPECT_TRUE(log.errors.empty());
    }
}

TEST_F(SimulatedPhysicsWorldTest, ABoxOnAPlaneRestsAndLandsWhereItDoesOnABoxGround)
{
    struct Row {
        const char *what;
        f32 height; // of the box's centre; 0.5 is placed at rest
    };
    const Row rows[] = {{"placed at rest", 0.5f}, {"dropped from 5 m", 5.0f}, {"from 2 m", 2.0f}, {"from 0.6 m", 0.6f}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Index 0 is the box ground, index 1 the plane.
        Vector3 landed[2];
        for (int plane = 0; plane < 2; ++plane) {
            make_world();
            if (plane) {
                Box ground_plane;
                ground_plane.kind = SHAPE_PLANE;
                ground_plane.half = {0.0f, 0.0f, 1.0f}; // the normal
                ASSERT_NE(create(ground_plane), nullptr);
            } else {
                ground();
            }
            Box box;
            box.flags = 0x01;
            box.at = {0.0f, 0.0f, row.height};
            Actor *actor = create(box);
            ASSERT_NE(actor, nullptr);
            frames(600); // 10 s
            landed[plane] = world->actor_pose(actor).position;
            // Each ground gets a fresh world, so nothing carries over from one run to the next.
            sdk->destroy_world(world);
            world = nullptr;
        }
        const f32 dx = landed[1].x - landed[0].x, dy = landed[1].y - landed[0].y;
        EXPECT_LT(std::sqrt(dx * dx + dy * dy), 1e-3f) << "plane " << landed[1].x << ", " << landed[1].y << "; box ground " << landed[0].x << ", " << landed[0].y;
        EXPECT_NEAR(landed[1].z, landed[0].z, 1e-3f);
        // Only the box placed at rest has a known end position. The dropped ones are compared with
        // each other alone.
        if (row.height == 0.5f)
            for (const Vector3 &p : landed) {
                EXPECT_LT(std::sqrt(p.x * p.x + p.y * p.y), 1e-3f);
                EXPECT_NEAR(p.z, 0.5f, 1e-3f);
            }
    }
}

} // namespace ironfern::simulated_physics_world_test
