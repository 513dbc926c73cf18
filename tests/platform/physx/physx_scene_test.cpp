/*
 * Runs small scenes step by step and compares where bodies end up with results worked out by hand:
 * resting, sleeping, kinematic pushing, damping, continuous detection, repeatability, refused
 * calls and setup of the foundation. The fixture tests call make_scene before adding actors, and
 * actors built by hand are added to both the scene and the actors list. Tests that need more than
 * one scene release the old scene and empty that list themselves before calling make_scene again.
 */
#include "physx_fixture.h"

#include <algorithm>
#include <cstring>

namespace ironfern::test {
namespace {

using PhysxSceneTest = PhysxTest;

TEST_F(PhysxSceneTest, BoxFallingOntoBoxGroundRestsOnItsTopAndFallsAsleep)
{
    make_scene();
    add_static_box({0, 0, -1}, {10, 10, 1}); // top face at z = 0
    PxRigidDynamic *box = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), {0, 0, 3});
    // The box drops 2.5 m in about 0.7 s, which leaves over three of the four seconds to settle
    // and fall asleep.
    step(240);
    const PxTransform pose = box->getGlobalPose();
    EXPECT_NEAR(pose.p.z, 0.5f, 0.01f);
    EXPECT_NEAR(pose.p.x, 0.0f, 0.001f);
    EXPECT_NEAR(pose.p.y, 0.0f, 0.001f);
    // q and -q are the same rotation, so the absolute value of w is compared: near 1 means not
    // turned.
    EXPECT_NEAR(std::fabs(pose.q.w), 1.0f, 1e-3f);
    EXPECT_TRUE(box->isSleeping());
    // Added awake: one wake report, then one sleep report once it rested.
    EXPECT_EQ(events.woken, std::vector<PxActor *>{box});
    EXPECT_EQ(events.slept, std::vector<PxActor *>{box});

    events.clear();
    box->setLinearVelocity({0, 0, 2});
    step();
    EXPECT_EQ(events.woken, std::vector<PxActor *>{box});
    EXPECT_FALSE(box->isSleeping());
}

TEST_F(PhysxSceneTest, ActorPosesHideTheCentreOfMass)
{
    make_scene();
    add_static_box({0, 0, -1}, {10, 10, 1});
    // The box shape sits 1 m along x from the actor's origin, so its centre of mass does too.
    PxRigidDynamic *actor = physics->createRigidDynamic(PxTransform(PxVec3(0, 0, 2)));
    PxShape *shape = actor->createShape(PxBoxGeometry(0.5f, 0.5f, 0.5f), *material);
    shape->setLocalPose(PxTransform(PxVec3(1, 0, 0)));
    shape->setSimulationFilterData(PxFilterData(1, 1, 0, 0));
    // Has to follow the local pose, since the centre of mass is worked out from where the shape
    // sits.
    PxRigidBodyExt::updateMassAndInertia(*actor, 1000.0f);
    EXPECT_NEAR(actor->getCMassLocalPose().p.x, 1.0f, 1e-5f);
    EXPECT_EQ(actor->getGlobalPose().p, PxVec3(0, 0, 2));
    scene->addActor(*actor);
    actors.push_back(actor);
    step(180);
    const PxTransform pose = actor->getGlobalPose();
    // The pose is that of the actor's origin, not of the centre of mass, so x stays 0 although the
    // box lands around x = 1.
    EXPECT_NEAR(pose.p.x, 0.0f, 0.01f);
    EXPECT_NEAR(pose.p.z, 0.5f, 0.01f);
    actor->setGlobalPose(PxTransform(PxVec3(5, 5, 5)));
    EXPECT_EQ(actor->getGlobalPose().p, PxVec3(5, 5, 5));
}

TEST_F(PhysxSceneTest, KinematicTargetMovesTheBodyAndPushesDynamics)
{
    make_scene();
    add_static_box({0, 0, -1}, {20, 20, 1});
    PxRigidDynamic *pusher = physics->createRigidDynamic(PxTransform(PxVec3(-2, 0, 0.5f)));
    pusher->createShape(PxBoxGeometry(0.5f, 1.0f, 0.5f), *material)->setSimulationFilterData(PxFilterData(1, 1, 0, 0));
    pusher->setRigidBodyFlag(PxRigidBodyFlag::eKINEMATIC, true);
    scene->addActor(*pusher);
    actors.push_back(pusher);
    PxRigidDynamic *box = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), {0, 0, 0.5f});
    step(30);

    for (int i = 1; i <= 90; ++i) {
        // Steps of 0.05 m, 3 m/s at 60 steps a second, carry the pusher's centre from x = -2 to
        // 2.5. Its front starts 1 m from the box, so the pushing begins around step 20.
        const PxTransform target(PxVec3(-2.0f + 0.05f * i, 0, 0.5f));
        pusher->setKinematicTarget(target);
        PxTransform pending;
        ASSERT_TRUE(pusher->getKinematicTarget(pending));
        step();
        EXPECT_NEAR(pusher->getGlobalPose().p.x, target.p.x, 1e-5f);
        // A target lasts for one step: it can be read back until the step uses it, and then a new
        // one has to be set.
        EXPECT_FALSE(pusher->getKinematicTarget(pending));
    }
    // The pusher's front face ended at x = 2.5; the box was shoved ahead of it.
    EXPECT_GT(box->getGlobalPose().p.x, 2.4f);
    EXPECT_NEAR(pusher->getGlobalPose().p.z, 0.5f, 1e-6f);

    // Targets belong to kinematics only.
    box->setKinematicTarget(PxTransform(PxVec3(0, 0, 5)));
    EXPECT_TRUE(errors.any_containing("setKinematicTarget"));
}

TEST_F(PhysxSceneTest, DisabledGravityAndDampingAreKept)
{
    make_scene();
    PxRigidDynamic *floating = add_dynamic(PxSphereGeometry(0.5f), {0, 0, 10});
    floating->setActorFlag(PxActorFlag::eDISABLE_GRAVITY, true);
    PxRigidDynamic *falling = add_dynamic(PxSphereGeometry(0.5f), {5, 0, 10});
    PxRigidDynamic *damped = add_dynamic(PxSphereGeometry(0.5f), {10, 0, 10});
    damped->setActorFlag(PxActorFlag::eDISABLE_GRAVITY, true);
    damped->setLinearDamping(1.0f);
    damped->setLinearVelocity({1, 0, 0});
    step(60);
    // Compared exactly: with gravity off and no velocity nothing may shift the position by even
    // one bit.
    EXPECT_EQ(floating->getGlobalPose().p.z, 10.0f);
    // One second of free fall: 9.82 / 2 m (less the first step's explicit-Euler share).
    EXPECT_NEAR(falling->getGlobalPose().p.z, 10.0f - 4.91f, 0.1f);
    // Each step scales the velocity by 1 / (1 + dt * damping).
    EXPECT_NEAR(damped->getLinearVelocity().x, std::pow(1.0f / (1.0f + 1.0f / 60.0f), 60.0f), 1e-4f);
}

TEST_F(PhysxSceneTest, ContinuousDetectionStopsFastBodiesAtWallsButNotAtTriggers)
{
    make_scene(PxDefaultSimulationFilterShader, nullptr, true);
    add_static_box({0, 0, 0}, {0.05f, 1, 1}); // a thin wall across y in [-1, 1]
    PxRigidStatic *zone = physics->createRigidStatic(PxTransform(PxVec3(0, 3, 0)));
    zone->createShape(PxBoxGeometry(0.05f, 1, 1), *material,
                      PxShapeFlags(static_cast<PxU8>(PxShapeFlag::eTRIGGER_SHAPE)));
    scene->addActor(*zone);
    actors.push_back(zone);
    // 5 m per step: far more than the wall is thick.
    struct Shot {
        PxReal y;
        bool ccd;
        bool stopped;
    };
    // The row's y picks the target: 0 and 0.5 fly at the wall, 3 at the trigger zone. The two at
    // the wall are far enough apart not to touch.
    const Shot shots[] = {{0, true, true}, {0.5f, false, false}, {3, true, false}};
    std::vector<PxRigidDynamic *> balls;
    for (const Shot &s : shots) {
        PxRigidDynamic *ball = add_dynamic(PxSphereGeometry(0.1f), {-4, s.y, 0});
        ball->setActorFlag(PxActorFlag::eDISABLE_GRAVITY, true);
        ball->setRigidBodyFlag(PxRigidBodyFlag::eENABLE_CCD, s.ccd);
        // Unstopped, x goes from -4 to 1, 6 and 11, so no step ends inside the wall and a check at
        // step ends alone misses it.
        ball->setLinearVelocity({300, 0, 0});
        balls.push_back(ball);
    }
    step(3);
    for (std::size_t i = 0; i < balls.size(); ++i) {
        SCOPED_TRACE(i);
        if (shots[i].stopped) {
            EXPECT_LT(balls[i]->getGlobalPose().p.x, 0.0f);
        } else {
            EXPECT_GT(balls[i]->getGlobalPose().p.x, 5.0f);
            // An unchanged velocity shows that nothing was hit on the way, not even for a moment.
            EXPECT_NEAR(balls[i]->getLinearVelocity().x, 300.0f, 1e-3f);
        }
    }
}

TEST_F(PhysxSceneTest, TheSameSimulationTwiceGivesTheSameBits)
{
    // Builds, steps and tears down a whole scene, returning copies of the poses, because the
    // bodies are gone before the comparison.
    auto run = [&] {
        make_scene();
        add_static_box({0, 0, -1}, {10, 10, 1});
        std::vector<PxRigidDynamic *> bodies;
        for (int i = 0; i < 5; ++i) {
            bodies.push_back(add_dynamic(PxBoxGeometry(0.4f, 0.3f, 0.2f), {0.1f * i, 0.05f * i, 1.0f + i}));
        }
        step(120);
        std::vector<PxTransform> poses;
        for (PxRigidDynamic *b : bodies) {
            poses.push_back(b->getGlobalPose());
        }
        scene->release();
        scene = nullptr;
        for (PxActor *a : actors) {
            a->release();
        }
        actors.clear();
        return poses;
    };
    const std::vector<PxTransform> first = run(), second = run();
    ASSERT_EQ(first.size(), second.size());
    // Bytes rather than values, so even 0 and -0 would count as different.
    EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(PxTransform)), 0);
}

TEST_F(PhysxSceneTest, ScenesRefuseMisuseWithReports)
{
    make_scene();
    PxRigidDynamic *body = add_dynamic(PxSphereGeometry(0.5f), {0, 0, 0});
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas cannot capture and get the scene, body and
        // material passed in.
        void (*act)(PxScene &, PxRigidDynamic &, PxMaterial &);
        const char *reported;
    };
    // The cases share one body and run in this order; the kinematic one is last, as the plane case
    // needs a body that is still an ordinary dynamic.
    const Case cases[] = {
        // an actor is in one scene at a time
        {"add twice", [](PxScene &s, PxRigidDynamic &b, PxMaterial &) { s.addActor(b); }, "already in a scene"},
        // a zero step is no step
        {"zero step", [](PxScene &s, PxRigidDynamic &, PxMaterial &) { s.simulate(0.0f); }, "elapsed time"},
        // simulation and trigger at once
        {"simulating trigger",
         [](PxScene &, PxRigidDynamic &b, PxMaterial &m) {
             EXPECT_EQ(b.createShape(PxSphereGeometry(1), m,
                                     PxShapeFlags(static_cast<PxU8>(PxShapeFlag::eSIMULATION_SHAPE |
                                                                    PxShapeFlag::eTRIGGER_SHAPE))),
                       nullptr);
         },
         "simulation shape and a trigger"},
        // planes cannot move
        {"plane on a dynamic",
         [](PxScene &, PxRigidDynamic &b, PxMaterial &m) { EXPECT_EQ(b.createShape(PxPlaneGeometry(), m), nullptr); },
         "cannot simulate on a dynamic"},
        // the engine's error rules look for this very text
        {"kinematic with CCD",
         [](PxScene &, PxRigidDynamic &b, PxMaterial &) {
             b.setRigidBodyFlags(
                 PxRigidBodyFlags(static_cast<PxU8>(PxRigidBodyFlag::eKINEMATIC | PxRigidBodyFlag::eENABLE_CCD)));
         },
         "RigidBody::setRigidBodyFlag: kinematic bodies with CCD enabled are not supported! CCD will be ignored."},
    };
    for (const Case &c : cases) {
        errors.reports.clear();
        c.act(*scene, *body, *material);
        EXPECT_TRUE(errors.any_containing(c.reported)) << c.what;
    }
}

// Takes no fixture, because the fixture's own foundation would already occupy the single place.
TEST(PhysxFoundationTest, OneFoundationAndOnePhysicsAtATime)
{
    CountingAllocator allocator;
    RecordingErrors errors;
    EXPECT_EQ(PxCreateFoundation(PX_PHYSICS_VERSION + 1, allocator, errors), nullptr);
    PxFoundation *foundation = PxCreateFoundation(PX_PHYSICS_VERSION, allocator, errors);
    ASSERT_NE(foundation, nullptr);
    EXPECT_EQ(PxCreateFoundation(PX_PHYSICS_VERSION, allocator, errors), nullptr);
    // One report for the wrong version and one for the second foundation.
    EXPECT_EQ(errors.reports.size(), 2u);
    PxPhysics *physics = PxCreateBasePhysics(PX_PHYSICS_VERSION, *foundation, PxTolerancesScale());
    ASSERT_NE(physics, nullptr);
    EXPECT_EQ(PxGetPhysics(), physics);
    EXPECT_EQ(PxCreateBasePhysics(PX_PHYSICS_VERSION, *foundation, PxTolerancesScale()), nullptr);
    EXPECT_EQ(physics->getTolerancesScale().mass, 1000.0f);
    PxDefaultCpuDispatcher *dispatcher = PxDefaultCpuDispatcherCreate(3);
    EXPECT_EQ(dispatcher->getWorkerCount(), 3u);
    // Released in reverse order of creation: the foundation goes last, as the others allocate
    // through it.
    dispatcher->release();
    physics->release();
    foundation->release();
    EXPECT_EQ(PxGetFoundation(), nullptr);
    EXPECT_EQ(allocator.live, 0);
}

} // namespace
} // namespace ironfern::test

namespace ironfern::test {
namespace {

TEST_F(PhysxTest, RoundShapesRestOnAPlaneAtTheirLowestPoint)
{
    struct Row {
        const char *what;
        PxGeometryHolder geometry;
        PxQuat rotation;
        PxReal resting_height;
    };
    // A capsule's axis is its local x; the turn of -90 degrees about y stands it along z, where it
    // rests at half height plus radius, 0.5 + 0.2 = 0.7.
    const Row rows[] = {
        {"sphere", PxSphereGeometry(0.3f), PxQuat(), 0.3f},
        {"capsule lying along x", PxCapsuleGeometry(0.2f, 0.5f), PxQuat(), 0.2f},
        {"capsule standing", PxCapsuleGeometry(0.2f, 0.5f), PxQuat(-1.5707963f, PxVec3(0, 1, 0)), 0.7f},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        make_scene();
        // A plane's normal is its frame's x axis: turned onto z.
        PxRigidStatic *ground = physics->createRigidStatic(PxTransform(PxVec3(0, 0, 0), PxQuat(-1.5707963f, PxVec3(0, 1, 0))));
        ground->createShape(PxPlaneGeometry(), *material)->setSimulationFilterData(PxFilterData(1, 1, 0, 0));
        scene->addActor(*ground);
        actors.push_back(ground);
        PxRigidDynamic *body = add_dynamic(row.geometry.any(), PxVec3(0, 0, row.resting_height + 1.0f));
        body->setGlobalPose(PxTransform(PxVec3(0, 0, row.resting_height + 1.0f), row.rotation));
        step(240);
        const PxVec3 p = body->getGlobalPose().p;
        EXPECT_NEAR(p.z, row.resting_height, 0.01f);
        // A ball that rolls or a capsule that slides off keeps its height, so the sideways drift
        // is checked too.
        EXPECT_LT(std::sqrt(p.x * p.x + p.y * p.y), 0.01f);
        // The loop makes a scene for each row, so the actors and the old scene have to go, and the
        // stale pointers with them, before the next one.
        for (PxActor *a : actors) {
            a->release();
        }
        actors.clear();
        scene->release();
        scene = nullptr;
    }
}

} // namespace
} // namespace ironfern::test
