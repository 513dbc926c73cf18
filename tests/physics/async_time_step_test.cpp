// The asynchronous time step: the last substep of update runs on the dispatcher's worker while the frame goes on
// and is fetched by the next update or by whatever writes the scene first. It must simulate exactly what the
// synchronous step simulates, deliver the same contacts at most one frame later, and leave no step running when
// actors, joints or the world go.
#include "foundation/temp_allocator.h"
#include "physics/actor.h"
#include "physics/actor_description.h"
#include "physics/actor_pool.h"
#include "physics/physics_world_settings.h"
#include "physics/shape_info.h"
#include "physics/simulated_physics_world.h"
#include "physics/simulation_scope.h"
#include "platform/physx/px_scene.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <tuple>
#include <vector>

namespace ironfern {
namespace async_time_step_test {

// Drops the same pile of boxes in a synchronous and an asynchronous world and compares final poses
// and contact events, then checks which calls end a step that is still running. make_world and box
// build the worlds and actors, run_pile steps one world and records it in a PileRun, and the first
// test matches the two records. Boxes are identified by creation order, since their pointers
// differ between worlds, so both runs must create them in the same order.
constexpr u32 BEGIN_ID = 0x10001, END_ID = 0x10003;

class AsyncTimeStepTest : public ::testing::Test, protected test::SimulationScope {
protected:
    SimulatedPhysicsWorld *make_world(bool async)
    {
        PhysicsWorldSettings settings;
        // The tests update by 1/60 s, so an update is worth one substep; as the last of its
        // update, it is the one that goes to the worker when async_timestep is 1.
        settings.step_frequency = 60;
        settings.max_substeps = 4;
        settings.async_timestep = async ? 1 : 0;
        settings.swept_integration = 0;
        return static_cast<SimulatedPhysicsWorld *>(sdk->create_world(lines, &settings));
    }

    // Static, so that its address is a plain function pointer that run_pile can take. The position
    // is the box's centre and half its half extents.
    static Actor *box(SimulatedPhysicsWorld &world, const Vector3 &at, const Vector3 &half, bool dynamic)
    {
        TempAllocator scratch;
        ActorDescription description(scratch);
        PhysicsMaterial material;
        material.static_friction = material.dynamic_friction = 0.5f;
        description.add_box_shape(half, material, ShapeTemplate{});
        description.actor_template.flags = dynamic ? 0x01 : 0x00;
        description.event_ids[Actor::CONTACT_BEGIN] = BEGIN_ID;
        description.event_ids[Actor::CONTACT_END] = END_ID;
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[12] = at.x;
        pose.m[13] = at.y;
        pose.m[14] = at.z;
        ShapeInfo *info = world.allocator().make_new<FixedShapeInfo>(0u);
        Actor *actor = world.create_actor(description, info, pose, nullptr, nullptr, 0, 0);
        // A failed creation leaves the shape information with the caller, so it is released here;
        // otherwise it goes with the actor.
        if (!actor)
            world.allocator().make_delete(info);
        return actor;
    }
};

// A contact event as both runs can compare it: the two boxes by creation order, and the kind.
using ContactKey = std::tuple<u32, u32, u32>;

// Poses stand in creation order, ground first. The contact lists number one more than the frames
// run, because the closing update gets its own.
struct PileRun {
    std::vector<RigidPose> poses;
    std::vector<std::vector<ContactKey>> contacts_by_frame;
};

// Receives box as a parameter because the fixture's member is protected and cannot be named from a
// free function.
PileRun run_pile(AsyncTimeStepTest &test, SimulatedPhysicsWorld &world, u32 frames,
             Actor *(*box)(SimulatedPhysicsWorld &, const Vector3 &, const Vector3 &, bool))
{
    std::vector<Actor *> actors;
    // The ground's top lies at z = -0.5 + 0.5 = 0. The lowest boxes have their centres at 1.0 and
    // undersides at 0.5, so the pile starts apart and has to fall into contact.
    actors.push_back(box(world, {0, 0, -0.5f}, {20, 20, 0.5f}, false));
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k)
                actors.push_back(box(world, {-2.25f + 1.5f * f32(i), -2.25f + 1.5f * f32(j), 1.0f + 1.5f * f32(k)},
                                     {0.5f, 0.5f, 0.5f}, true));
    std::map<const void *, u32> index;
    for (u32 i = 0; i < actors.size(); ++i)
        index[actors[i]] = i;
    PileRun run;
    auto collect = [&] {
        std::vector<ContactKey> frame;
        for (const test::PhysicsEventRecord &r : test::take_physics_events(world)) {
            if (r.tag != PhysicsWorld::CONTACT_TAG)
                continue;
            // The payload holds the two actor pointers at bytes 0 and 16 and the contact kind at
            // 72; memcpy reads them whatever the alignment of the bytes.
            const void *a, *b;
            std::memcpy(&a, r.payload.data(), sizeof a);
            std::memcpy(&b, r.payload.data() + 16, sizeof b);
            const u32 ia = index.at(a), ib = index.at(b);
            // Ordering the pair makes the key independent of which actor is reported first: (5, 0)
            // and (0, 5) both become (0, 5).
            frame.emplace_back(std::min(ia, ib), std::max(ia, ib), r.u32_at(72));
        }
        run.contacts_by_frame.push_back(frame);
    };
    for (u32 f = 0; f < frames; ++f) {
        world.update(1.0f / 60.0f);
        world.write_actor_poses();
        world.update_kinematic_actors();
        world.render_debug();
        collect();
    }
    // Fetches the step in flight (an update of no time takes no substep).
    world.update(0.0f);
    // With 300 frames this fills list 300, where contacts of the last asynchronous step arrive;
    // the synchronous run has them in list 299.
    collect();
    for (Actor *a : actors)
        run.poses.push_back(world.actor_pose(a));
    (void)test;
    return run;
}

TEST_F(AsyncTimeStepTest, TheAsynchronousStepSimulatesWhatTheSynchronousOneDoesAndDeliversItsContactsAFrameLater)
{
    SimulatedPhysicsWorld *sync_world = make_world(false);
    const PileRun sync = run_pile(*this, *sync_world, 300, &box);
    sdk->destroy_world(sync_world);
    SimulatedPhysicsWorld *async_world = make_world(true);
    const PileRun async = run_pile(*this, *async_world, 300, &box);
    sdk->destroy_world(async_world);

    ASSERT_EQ(sync.poses.size(), async.poses.size());
    // Compares bit for bit, without a tolerance, so the smallest drift between the two runs fails.
    for (u32 i = 0; i < sync.poses.size(); ++i)
        EXPECT_EQ(std::memcmp(&sync.poses[i], &async.poses[i], sizeof(RigidPose)), 0) << "actor " << i;

    // Every contact begin and end of the synchronous run arrives in the same frame or the next.
    std::vector<std::vector<ContactKey>> unmatched = async.contacts_by_frame;
    u32 begins = 0, ends = 0;
    for (u32 f = 0; f < sync.contacts_by_frame.size(); ++f) {
        for (const ContactKey &key : sync.contacts_by_frame[f]) {
            begins += std::get<2>(key) == 0;
            ends += std::get<2>(key) == 2;
            bool found = false;
            for (u32 g = f; g <= f + 1 && g < unmatched.size() && !found; ++g) {
                auto at = std::find(unmatched[g].begin(), unmatched[g].end(), key);
                if (at != unmatched[g].end()) {
                    // Erasing the match means two equal contacts need two deliveries, and leaves
                    // only unexplained ones for the count at the end.
                    unmatched[g].erase(at);
                    found = true;
                }
            }
            EXPECT_TRUE(found) << "frame " << f << ": contact " << std::get<0>(key) << "-" << std::get<1>(key)
                               << " kind " << std::get<2>(key);
        }
    }
    // There are 64 falling boxes; the bound also keeps the matching from passing on empty lists.
    EXPECT_GT(begins, 64u) << "every box lands";
    EXPECT_GT(ends, 0u);
    u32 extra = 0;
    for (const auto &frame : unmatched)
        extra += u32(frame.size());
    EXPECT_EQ(extra, 0u) << "the asynchronous run reports nothing the synchronous one does not";
}

TEST_F(AsyncTimeStepTest, RemovingAnActorDestroyingAJointMakingAnActorAndDestroyingTheWorldEndTheStepInFlightFirst)
{
    SimulatedPhysicsWorld *world = make_world(true);
    box(*world, {0, 0, -0.5f}, {20, 20, 0.5f}, false);
    Actor *a = box(*world, {0, 0, 2}, {0.5f, 0.5f, 0.5f}, true);
    Actor *b = box(*world, {0, 0, 4}, {0.5f, 0.5f, 0.5f}, true);
    Actor *c = box(*world, {3, 0, 2}, {0.5f, 0.5f, 0.5f}, true);
    Joint *joint = world->create_joint(0, a, Matrix4x4::identity(), b, Matrix4x4::identity());
    ASSERT_NE(joint, nullptr);

    world->update(1.0f / 60.0f);
    // Asserted before each call under test, since the later check would prove nothing if no step
    // were running.
    ASSERT_TRUE(world->simulation_in_flight());
    world->destroy_actor(c);
    EXPECT_FALSE(world->simulation_in_flight());
    // PhysX's checkResults(false) does not block and returns true while finished results still
    // await fetching.
    EXPECT_FALSE(world->scene()->checkResults(false)) << "fetched, not only waited for";

    world->update(1.0f / 60.0f);
    ASSERT_TRUE(world->simulation_in_flight());
    world->destroy_joint(joint);
    EXPECT_FALSE(world->simulation_in_flight());
    EXPECT_EQ(world->joint_count(), 0u);

    // An actor made while the step runs joins the scene (the scene takes no actor while it simulates).
    world->update(1.0f / 60.0f);
    ASSERT_TRUE(world->simulation_in_flight());
    Actor *late = box(*world, {6, 0, 2}, {0.5f, 0.5f, 0.5f}, true);
    ASSERT_NE(late, nullptr);
    // getScene returns null for an actor in no scene, so this catches a record whose body was
    // never inserted.
    EXPECT_EQ(late->rigid->getScene(), world->scene());

    world->update(1.0f / 60.0f);
    ASSERT_TRUE(world->simulation_in_flight());
    // Destroyed with a step running and actors still alive; the test passes if this returns
    // normally.
    sdk->destroy_world(world);
}

} // namespace async_time_step_test
} // namespace ironfern
