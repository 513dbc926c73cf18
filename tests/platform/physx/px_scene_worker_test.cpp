// Scenes whose dispatcher has a worker: the step runs there between simulate and fetchResults. What steps there
// must give what a step on the caller's thread gives, and nothing may touch the Bullet world while it runs.
#include "platform/physx/physx_fixture.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace ironfern::test {
namespace {

class PxSceneWorkerTest : public PhysxTest {};

// Contacts solved and reported.
PxFilterFlags reporting_shader(PxFilterObjectAttributes, PxFilterData, PxFilterObjectAttributes, PxFilterData,
                               PxPairFlags &flags, const void *, PxU32)
{
    // The inputs are ignored, so every pair is solved and reports when its touch begins and ends.
    flags = PxPairFlags(static_cast<PxU16>(PxPairFlag::eDETECT_DISCRETE_CONTACT | PxPairFlag::eSOLVE_CONTACT |
                                           PxPairFlag::eNOTIFY_TOUCH_FOUND | PxPairFlag::eNOTIFY_TOUCH_LOST));
    return PxFilterFlags(PxFilterFlag::eDEFAULT);
}

// What a run leaves behind, copied out before its scene and actors are released. The poses start
// with the ground, followed by the boxes in the order they were made.
struct RunResult {
    std::vector<PxTransform> poses;
    int touches_found = 0;
    int touches_lost = 0;
};

// A pile of 27 boxes dropped on a static ground, stepped 120 times on a scene whose dispatcher has threads workers.
RunResult run_pile(PxPhysics &physics, PxMaterial &material, PxU32 threads)
{
    // A dispatcher of its own for each run, so the thread count is the only thing that differs
    // between two runs.
    PxDefaultCpuDispatcher *dispatcher = PxDefaultCpuDispatcherCreate(threads);
    RecordingEvents events;
    PxSceneDesc desc(physics.getTolerancesScale());
    desc.gravity = PxVec3(0, 0, -9.82f);
    desc.filterShader = reporting_shader;
    desc.simulationEventCallback = &events;
    desc.cpuDispatcher = dispatcher;
    PxScene *scene = physics.createScene(desc);
    std::vector<PxRigidActor *> actors;
    PxRigidStatic *ground = physics.createRigidStatic(PxTransform(PxVec3(0, 0, -0.5f)));
    ground->createShape(PxBoxGeometry(20, 20, 0.5f), material)->setSimulationFilterData(PxFilterData(1, 1, 0, 0));
    scene->addActor(*ground);
    actors.push_back(ground);
    for (int i = 0; i < 27; ++i) {
        // Three layers of nine. Box 14 gets x = 0.3 · 2 = 0.6, y = 0.3 · 1 = 0.3 and z = 1 + 1.2 ·
        // 1 = 2.2. Boxes 1 m wide stand only 0.3 m apart, so each layer starts overlapping and
        // pushes itself apart, which gives the solver plenty of contacts.
        PxRigidDynamic *box =
            physics.createRigidDynamic(PxTransform(PxVec3(0.3f * (i % 3), 0.3f * (i / 3 % 3), 1.0f + 1.2f * (i / 9))));
        box->createShape(PxBoxGeometry(0.5f, 0.5f, 0.5f), material)->setSimulationFilterData(PxFilterData(1, 1, 0, 0));
        PxRigidBodyExt::updateMassAndInertia(*box, 1000.0f);
        scene->addActor(*box);
        actors.push_back(box);
    }
    RunResult result;
    for (int step = 0; step < 120; ++step) {
        scene->simulate(1.0f / 60.0f);
        scene->fetchResults(true);
    }
    for (PxRigidActor *a : actors)
        result.poses.push_back(a->getGlobalPose());
    result.touches_found = events.count_events(PxPairFlag::eNOTIFY_TOUCH_FOUND);
    result.touches_lost = events.count_events(PxPairFlag::eNOTIFY_TOUCH_LOST);
    // The scene goes first, as it still refers to the actors and the dispatcher.
    scene->release();
    for (PxRigidActor *a : actors)
        a->release();
    dispatcher->release();
    return result;
}

TEST_F(PxSceneWorkerTest, StepsOnTheWorkerEqualStepsOnTheCallersThreadBitForBit)
{
    const RunResult on_caller = run_pile(*physics, *material, 0);
    const RunResult on_worker = run_pile(*physics, *material, 1);
    // Must hold before the memory comparison, which reads as many bytes from both arrays.
    ASSERT_EQ(on_caller.poses.size(), on_worker.poses.size());
    // Compares bytes, not values: no tolerance, and even 0 and -0 count as different.
    EXPECT_EQ(std::memcmp(on_caller.poses.data(), on_worker.poses.data(), on_caller.poses.size() * sizeof(PxTransform)),
              0);
    // Two runs without any contact would also agree, so there must be some.
    EXPECT_GT(on_caller.touches_found, 0);
    EXPECT_EQ(on_caller.touches_found, on_worker.touches_found);
    EXPECT_EQ(on_caller.touches_lost, on_worker.touches_lost);
}

TEST_F(PxSceneWorkerTest, ReadsWhileItStepsAnswerTheStateTheStepBeganWith)
{
    make_scene();
    PxRigidDynamic *box = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), PxVec3(0, 0, 5));
    // Gets the box falling, so that the next step is sure to change its pose.
    step(3);
    const PxTransform before = box->getGlobalPose();
    scene->simulate(1.0f / 60.0f);
    // Read before the fetch: whether or not the worker has finished, the answer must be the old
    // pose, bit for bit.
    const PxTransform during = box->getGlobalPose();
    EXPECT_EQ(std::memcmp(&before, &during, sizeof before), 0);
    EXPECT_FALSE(box->isSleeping());
    EXPECT_TRUE(scene->fetchResults(true));
    // The new pose shows only once the results are fetched.
    EXPECT_LT(box->getGlobalPose().p.z, before.p.z);
    EXPECT_FALSE(scene->checkResults(false)) << "nothing is simulated after the fetch";
}

TEST_F(PxSceneWorkerTest, WritesAndReleasesWhileItStepsWaitForTheStepFirst)
{
    make_scene();
    add_static_box(PxVec3(0, 0, -0.5f), PxVec3(10, 10, 0.5f));
    PxRigidDynamic *box = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), PxVec3(0, 0, 2));
    PxRigidDynamic *other = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), PxVec3(3, 0, 2));
    // The frames meet at z = 3, the box's 2 plus 1, so the joint starts without error.
    PxFixedJoint *joint = PxFixedJointCreate(*physics, box, PxTransform(PxVec3(0, 0, 1)), nullptr,
                                             PxTransform(PxVec3(0, 0, 3)));
    ASSERT_NE(joint, nullptr);
    step();

    struct Case {
        const char *what;
        std::function<void()> write;
    };
    // The order matters: removeActor is the first write during a step, and the report checked
    // below must name it. The joint is released before the box is moved, so it does not pull the
    // box back.
    const Case cases[] = {
        {"removeActor", [&] { scene->removeActor(*other); }},
        {"joint release", [&] { joint->release(); }},
        {"setGlobalPose", [&] { box->setGlobalPose(PxTransform(PxVec3(1, 1, 3))); }},
        {"setLinearVelocity", [&] { box->setLinearVelocity(PxVec3(0, 0, 1)); }},
        {"setGravity", [&] { scene->setGravity(PxVec3(0, 0, -1)); }},
    };
    for (const Case &c : cases) {
        scene->simulate(1.0f / 60.0f);
        c.write();
        // This check does not block, so a true answer right after the write shows that the write
        // itself waited for the step.
        EXPECT_TRUE(scene->checkResults(false)) << c.what << " returned before the step ended";
        EXPECT_TRUE(scene->fetchResults(true)) << c.what;
    }
    // Removed from the scene above but still on the fixture's list, so it comes off there once
    // released.
    other->release();
    actors.erase(std::find(actors.begin(), actors.end(), other));
#ifndef NDEBUG
    int waits = 0;
    for (const RecordingErrors::Report &r : errors.reports)
        waits += r.message.find("while the scene steps") != std::string::npos;
    EXPECT_EQ(waits, 1) << "the first write of a scene while it steps is reported, once";
    EXPECT_TRUE(errors.any_containing("PxScene::removeActor"));
#endif

    // Releasing the scene while it steps waits for the step before anything goes.
    scene->simulate(1.0f / 60.0f);
    scene->release();
    scene = nullptr;
}

TEST_F(PxSceneWorkerTest, WithoutAWorkerTheStepIsDoneWhenSimulateReturns)
{
    // Swapped before the scene is made, so that the scene is created with the dispatcher that has
    // no workers.
    dispatcher->release();
    dispatcher = PxDefaultCpuDispatcherCreate(0);
    make_scene();
    add_dynamic(PxSphereGeometry(0.5f), PxVec3(0, 0, 3));
    // Nothing has been simulated yet, so there are no results to find.
    EXPECT_FALSE(scene->checkResults(false));
    scene->simulate(1.0f / 60.0f);
    // Neither this check nor the first fetch blocks, so both succeed only if simulate did the
    // whole step itself.
    EXPECT_TRUE(scene->checkResults(false));
    EXPECT_TRUE(scene->fetchResults(false));
    // The results were already taken, so even a blocking fetch returns false instead of waiting.
    EXPECT_FALSE(scene->fetchResults(true));
}

} // namespace
} // namespace ironfern::test
