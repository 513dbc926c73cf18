/*
 * Checks how PhysX joints hold limits, follow drives and report their state, and how solver
 * iteration counts affect them. Most tests hang one box on a world joint, push it with torque,
 * velocity or a drive, step the scene, then compare the joint's reading with a value worked out by
 * hand. Others build chains of links and measure the gaps between joined frames. Created joints
 * are collected in one list that outlives the individual cases and is emptied of its PhysX objects
 * at teardown. Cases sharing a scene take their bodies out of it before the next ones are built.
 */
#include "physx_fixture.h"

#include <cmath>
#include <cstdio>

namespace ironfern::test {
namespace {

// Adds joint ownership and body builders to the base fixture; a test that creates a joint must put
// it in the list, or nothing here releases it.
class PxJointDriveTest : public PhysxTest {
protected:
    void SetUp() override
    {
        PhysxTest::SetUp();
        make_scene();
    }
    void TearDown() override
    {
        // Joints are released before the base teardown runs, while what the base fixture set up
        // still stands.
        for (PxJoint *j : joints) {
            j->release();
        }
        PhysxTest::TearDown();
    }

    // A 1 m box of 1000 kg (inertia 166.7 about each axis) whose centre is held at (0, 0, 5) by a joint to the
    // world, the joint frames at the box's centre, so gravity does not turn it.
    template <typename J, typename Create> J *centred(Create create, PxRigidDynamic *&out_box, PxReal angular_damping)
    {
        // The result type J cannot be deduced, so callers name it, while the create function's
        // type is deduced from the argument.
        out_box = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), {0, 0, 5});
        out_box->setAngularDamping(angular_damping);
        // A null first actor means the world, so its frame is given in world coordinates. It
        // coincides with the box's centre, so angle and position read zero at the start.
        J *j = create(*physics, nullptr, PxTransform(PxVec3(0, 0, 5)), out_box, PxTransform());
        joints.push_back(j);
        return j;
    }

    // Steps while the torque about x acts on the box.
    void turn(PxRigidDynamic *box, PxReal torque, int steps)
    {
        for (int i = 0; i < steps; ++i) {
            // PhysX clears applied torques after a simulation step, so a constant load has to be
            // added again before each one.
            box->addTorque(PxVec3(torque, 0, 0));
            step();
        }
    }

    // The stretch of a 10-link chain of 8 kg links carrying a 100 kg end, hanging from the world: the largest gap
    // between joined frames over two seconds.
    PxReal chain_stretch(PxU32 position_iterations)
    {
        std::vector<PxRigidDynamic *> links;
        PxRigidActor *previous = nullptr;
        // This starts as a world position because the first link has no predecessor; from then on
        // it is the right end of the previous link in that link's own space.
        PxTransform previous_frame(PxVec3(0, 0, 20));
        for (int i = 0; i < 11; ++i) {
            const bool end = i == 10;
            // Links sit 0.5 m apart with joints 0.25 m either side of the centre. Link 2 at x =
            // 1.25 has its right end at 1.5, which is also the left end of link 3 at 1.75, so the
            // chain starts without any gap.
            PxRigidDynamic *link = physics->createRigidDynamic(PxTransform(PxVec3(0.5f * PxReal(i) + 0.25f, 0, 20)));
            PxMaterial *material = physics->createMaterial(0.5f, 0.5f, 0.0f);
            link->createShape(PxBoxGeometry(0.2f, 0.1f, 0.1f), *material);
            // The shape keeps its own reference to the material, so only the local one is given up
            // here.
            material->release();
            // The arguments are densities. The box measures 0.4 x 0.2 x 0.2 m, or 0.016 cubic
            // metres, which gives 16 kg for a link and 200 kg for the end body, a load 12.5 times
            // heavier than the link holding it.
            PxRigidBodyExt::updateMassAndInertia(*link, end ? 12500.0f : 1000.0f);
            // Velocity iterations stay at 1, so two runs differ only in their position iterations.
            link->setSolverIterationCounts(position_iterations, 1);
            scene->addActor(*link);
            actors.push_back(link);
            joints.push_back(PxSphericalJointCreate(*physics, previous, previous_frame, link,
                                                    PxTransform(PxVec3(-0.25f, 0, 0))));
            previous = link;
            previous_frame = PxTransform(PxVec3(0.25f, 0, 0));
            links.push_back(link);
        }
        PxReal worst = 0.0f;
        for (int s = 0; s < 120; ++s) {
            scene->simulate(1.0f / 60.0f);
            // Blocks until the step has finished, so the poses read below belong to it.
            scene->fetchResults(true);
            // Starts at 1 because each gap lies between a link and its predecessor; the joint to
            // the world is not measured.
            for (std::size_t i = 1; i < links.size(); ++i) {
                const PxVec3 a = links[i - 1]->getGlobalPose().transform(PxVec3(0.25f, 0, 0));
                const PxVec3 b = links[i]->getGlobalPose().transform(PxVec3(-0.25f, 0, 0));
                worst = std::max(worst, (a - b).magnitude());
            }
        }
        return worst;
    }

    // Joints stay here after their box has left the scene, and are released only in TearDown.
    std::vector<PxJoint *> joints;
};

// Zero stiffness makes a limit hard. With a soft one, 4000 / 20000 = 0.2 rad past the upper limit
// of 0.1 gives 0.3, and -2000 / 20000 = -0.1 past the lower limit of -0.2 gives -0.3.
TEST_F(PxJointDriveTest, SoftLimitsSettleWhereTheirSpringMatchesTheLoadAndHardLimitsStopAtTheLimit)
{
    struct Case {
        PxReal stiffness, torque, expected, tolerance;
    };
    // The limit is [-0.2, 0.1]; the spring of a soft limit gives way by torque / stiffness.
    const Case cases[] = {
        {20000.0f, 4000.0f, 0.3f, 0.3f * 0.02f},
        {20000.0f, -2000.0f, -0.3f, 0.3f * 0.02f},
        {0.0f, 4000.0f, 0.1f, 0.0087f},
        {0.0f, -4000.0f, -0.2f, 0.0087f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "stiffness " << c.stiffness << " torque " << c.torque);
        PxRigidDynamic *box = nullptr;
        // The angular damping takes energy out of the swing, so the box comes to rest within the
        // 600 steps.
        auto *joint = centred<PxRevoluteJoint>(PxRevoluteJointCreate, box, 3.0f);
        PxJointAngularLimitPair limit(-0.2f, 0.1f);
        limit.stiffness = c.stiffness;
        joint->setLimit(limit);
        joint->setRevoluteJointFlag(PxRevoluteJointFlag::eLIMIT_ENABLED, true);
        turn(box, c.torque, 600);
        EXPECT_NEAR(joint->getAngle(), c.expected, c.tolerance);
        // A velocity near zero shows that the box has settled and is not just passing through the
        // expected angle.
        EXPECT_NEAR(joint->getVelocity(), 0.0f, 0.01f);
        // The next case builds its box at the same place, so this one must leave the scene or the
        // two would overlap.
        scene->removeActor(*box);
    }
}

TEST_F(PxJointDriveTest, HardLimitsBounceWithTheirRestitutionOnlyAboveTheBounceThreshold)
{
    // The two speeds lie either side of the bounce threshold of 0.5.
    for (const PxReal speed : {3.0f, 0.3f}) {
        SCOPED_TRACE(speed);
        PxRigidDynamic *box = nullptr;
        auto *joint = centred<PxRevoluteJoint>(PxRevoluteJointCreate, box, 0.0f);
        PxJointAngularLimitPair limit(-0.1f, 0.1f, 0.01f);
        limit.restitution = 1.0f;
        limit.bounceThreshold = 0.5f;
        joint->setLimit(limit);
        joint->setRevoluteJointFlag(PxRevoluteJointFlag::eLIMIT_ENABLED, true);
        box->setAngularVelocity(PxVec3(speed, 0, 0));
        // At 60 steps a second, 3 rad/s covers the 0.1 rad to the limit in about 2 steps, and 4
        // steps end before the box can cross to the opposite limit and turn round again. At 0.3
        // rad/s the way takes about 20 steps, so 40 leave time to stop.
        step(speed > 0.5f ? 4 : 40);
        if (speed > 0.5f) {
            EXPECT_LT(joint->getVelocity(), -0.8f * speed) << "bounced back";
        } else {
            EXPECT_NEAR(joint->getVelocity(), 0.0f, 0.05f) << "stopped";
            EXPECT_NEAR(joint->getAngle(), 0.1f, 0.01f);
        }
        scene->removeActor(*box);
    }
}

// An acceleration drive scales its push with the mass it moves; a force drive does not. At 1 m
// from the target, a stiffness of 50 gives 50 N, which is 5 m/s^2 for 10 kg but 0.05 m/s^2 for
// 1000 kg.
TEST_F(PxJointDriveTest, AccelerationDrivesMoveLightAndHeavyBodiesAlikeAndForceDrivesDoNot)
{
    for (const bool acceleration : {true, false}) {
        SCOPED_TRACE(acceleration);
        PxReal reached[2][2] = {}; // per body (light, heavy): position along x, twist
        for (int heavy = 0; heavy < 2; ++heavy) {
            PxRigidDynamic *box = nullptr;
            auto *joint = centred<PxD6Joint>(PxD6JointCreate, box, 0.0f);
            if (!heavy) {
                box->setMass(10.0f);
                // A solid cube with 1 m sides has inertia m / 6, so mass and inertia both shrink a
                // hundredfold and the slide and the twist can be judged alike.
                box->setMassSpaceInertiaTensor(PxVec3(10.0f / 6.0f));
            }
            // D6 axes are locked until freed, so the box can only slide along x and twist about
            // it.
            joint->setMotion(PxD6Axis::eX, PxD6Motion::eFREE);
            joint->setMotion(PxD6Axis::eTWIST, PxD6Motion::eFREE);
            // The force limit is the largest float, so in effect there is none.
            joint->setDrive(PxD6Drive::eX, PxD6JointDrive(50.0f, 10.0f, 3.4028235e38f, acceleration));
            joint->setDrive(PxD6Drive::eTWIST, PxD6JointDrive(50.0f, 10.0f, 3.4028235e38f, acceleration));
            joint->setDrivePosition(PxTransform(PxVec3(1, 0, 0), PxQuat(0.5f, PxVec3(1, 0, 0))));
            // Measured while the bodies are still under way, since after settling a difference in
            // response would no longer show.
            step(30);
            reached[heavy][0] = box->getGlobalPose().p.x;
            reached[heavy][1] = joint->getTwist();
            if (acceleration) {
                step(300);
                EXPECT_NEAR(box->getGlobalPose().p.x, 1.0f, 0.01f) << "reaches the drive position";
                EXPECT_NEAR(joint->getTwist(), 0.5f, 0.01f);
            }
            scene->removeActor(*box);
        }
        for (int k = 0; k < 2; ++k) {
            // The light body must really have moved, otherwise the relative comparisons below
            // would mean little.
            EXPECT_GT(reached[0][k], 0.1f);
            if (acceleration) {
                EXPECT_NEAR(reached[1][k], reached[0][k], 0.01f * reached[0][k]);
            } else {
                EXPECT_LT(reached[1][k], 0.2f * reached[0][k]);
            }
        }
    }
}

TEST_F(PxJointDriveTest, DrivesPushWithAtMostTheirForceLimit)
{
    // A drive far from its velocity spends its whole limit: 100 N m on 166.7 kg m^2 turns the box up by 0.6 rad/s
    // in a second; without the limit it would reach the drive velocity at once.
    constexpr PxReal kGain = 100.0f / (1000.0f / 6.0f);
    {
        PxRigidDynamic *box = nullptr;
        auto *joint = centred<PxRevoluteJoint>(PxRevoluteJointCreate, box, 0.0f);
        joint->setDriveVelocity(10.0f);
        joint->setDriveForceLimit(100.0f);
        joint->setRevoluteJointFlag(PxRevoluteJointFlag::eDRIVE_ENABLED, true);
        step(60);
        EXPECT_NEAR(joint->getVelocity(), kGain, 0.03f * kGain);
        EXPECT_NEAR(box->getAngularVelocity().x, kGain, 0.03f * kGain);
        scene->removeActor(*box);
    }
    {
        PxRigidDynamic *box = nullptr;
        auto *joint = centred<PxD6Joint>(PxD6JointCreate, box, 0.0f);
        joint->setMotion(PxD6Axis::eTWIST, PxD6Motion::eFREE);
        // With no stiffness the drive follows velocity alone. It asks for 1e4 * 10 = 100000 N m at
        // the start and still about 94000 at 0.6 rad/s, so the limit of 100 governs throughout.
        joint->setDrive(PxD6Drive::eTWIST, PxD6JointDrive(0.0f, 1e4f, 100.0f));
        joint->setDriveVelocity(PxVec3(0.0f), PxVec3(10, 0, 0));
        step(60);
        EXPECT_NEAR(box->getAngularVelocity().x, kGain, 0.03f * kGain);
        scene->removeActor(*box);
    }
}

TEST_F(PxJointDriveTest, AFreeSpinningDriveLetsAFasterJointRunAndADriveWithoutItBrakes)
{
    for (const bool free_spin : {true, false}) {
        SCOPED_TRACE(free_spin);
        PxRigidDynamic *box = nullptr;
        // Without angular damping, only the drive can slow the box from 5 rad/s.
        auto *joint = centred<PxRevoluteJoint>(PxRevoluteJointCreate, box, 0.0f);
        joint->setDriveVelocity(1.0f);
        joint->setRevoluteJointFlag(PxRevoluteJointFlag::eDRIVE_ENABLED, true);
        joint->setRevoluteJointFlag(PxRevoluteJointFlag::eDRIVE_FREESPIN, free_spin);
        box->setAngularVelocity(PxVec3(5, 0, 0));
        step(30);
        EXPECT_NEAR(joint->getVelocity(), free_spin ? 5.0f : 1.0f, 0.05f);
        // Below the drive velocity both drive.
        box->setAngularVelocity(PxVec3(-2, 0, 0));
        step(30);
        EXPECT_NEAR(joint->getVelocity(), 1.0f, 0.05f);
        scene->removeActor(*box);
    }
}

TEST_F(PxJointDriveTest, ReadOutsFollowTheSecondFrameInTheFirst)
{
    PxRigidDynamic *a = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), {0, 0, 5});
    PxRigidDynamic *b = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), {3, 0, 5});
    // The offset of the first frame leaves the angle unaffected, since that depends only on how
    // the frames are turned.
    auto *revolute = PxRevoluteJointCreate(*physics, a, PxTransform(PxVec3(1, 0, 0)), b, PxTransform());
    auto *prismatic = PxPrismaticJointCreate(*physics, a, PxTransform(), b, PxTransform());
    auto *d6 = PxD6JointCreate(*physics, a, PxTransform(), b, PxTransform());
    joints = {revolute, prismatic, d6};
    scene->removeActor(*a); // read-outs only: nothing simulates
    b->setGlobalPose(PxTransform(PxVec3(3, 0, 5), PxQuat(0.4f, PxVec3(1, 0, 0))));
    EXPECT_NEAR(revolute->getAngle(), 0.4f, 1e-5f);
    EXPECT_NEAR(prismatic->getPosition(), 3.0f, 1e-5f);
    EXPECT_NEAR(d6->getTwist(), 0.4f, 1e-5f);
    EXPECT_NEAR(d6->getSwingYAngle(), 0.0f, 1e-5f);
    // The turn is now about z instead of x, so it must appear as swing alone and leave the twist
    // at zero.
    b->setGlobalPose(PxTransform(PxVec3(3, 0, 5), PxQuat(-0.3f, PxVec3(0, 0, 1))));
    EXPECT_NEAR(d6->getSwingZAngle(), -0.3f, 1e-5f);
    EXPECT_NEAR(d6->getTwist(), 0.0f, 1e-5f);
    // The prismatic joint reads velocity along the x axis of the first frame, so the y part of 1
    // must not show up in the 2 expected below.
    b->setLinearVelocity(PxVec3(2, 1, 0));
    b->setAngularVelocity(PxVec3(0.7f, 0, 0));
    EXPECT_NEAR(prismatic->getVelocity(), 2.0f, 1e-5f);
    EXPECT_NEAR(revolute->getVelocity(), 0.7f, 1e-5f);
    EXPECT_EQ(revolute->getDriveGearRatio(), 1.0f);
    revolute->setDriveGearRatio(2.5f);
    // NaN is refused and the earlier ratio stays in force.
    revolute->setDriveGearRatio(NAN);
    EXPECT_EQ(revolute->getDriveGearRatio(), 2.5f);
    scene->addActor(*a);
}

TEST_F(PxJointDriveTest, MoreSolverIterationsStretchAHeavilyLoadedChainLess)
{
    const PxReal loose = chain_stretch(4);
    // The second chain is built at the same coordinates, so it needs a fresh scene. Releasing a
    // scene removes its actors without destroying them, so the first chain's joints remain valid
    // for TearDown.
    scene->release();
    make_scene();
    const PxReal tight = chain_stretch(20);
    std::printf("chain stretch: %.5f m with 4 position iterations, %.5f m with 20\n", loose, tight);
    EXPECT_LT(tight, loose);
    // Asks for a clear gain: if the loose chain opened by 0.1 m, the tight one must stay below
    // 0.07 m.
    EXPECT_LT(tight, 0.7f * loose);
}

TEST_F(PxJointDriveTest, SolverIterationCountsReadBackAsSetAndOutOfRangeCountsAreRefused)
{
    PxRigidDynamic *box = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), {0, 0, 5});
    PxU32 position = 0, velocity = 0;
    // Read before anything is set, so these are the defaults, 4 and 1.
    box->getSolverIterationCounts(position, velocity);
    EXPECT_EQ(position, 4u);
    EXPECT_EQ(velocity, 1u);
    box->setSolverIterationCounts(20, 3);
    // Each of these three calls has one count out of range and is refused as a whole: the valid 8
    // in the last one is not taken over either. Each adds one error report.
    box->setSolverIterationCounts(0, 1);
    box->setSolverIterationCounts(256, 1);
    box->setSolverIterationCounts(8, 0);
    box->getSolverIterationCounts(position, velocity);
    EXPECT_EQ(position, 20u);
    EXPECT_EQ(velocity, 3u);
    EXPECT_EQ(errors.reports.size(), 3u);
    step(); // a step with the raised count
}

} // namespace
} // namespace ironfern::test

namespace ironfern::test {
namespace {

// Long chains of light links released from the horizontal: the springs of soft limits and drives stay stable where
// a link sits between two of them. (A 25 m chain whipping down stretches its joints by decimetres at these solver
// counts, with or without the springs, so only a blow-up is caught here.)
TEST_F(PxJointDriveTest, LongChainsOfSoftConesAndDrivenJointsStayWhole)
{
    // The first round uses ball joints with soft cone limits, the second D6 joints with a drive.
    for (const bool spherical : {true, false}) {
        SCOPED_TRACE(spherical);
        std::vector<PxRigidDynamic *> links;
        PxRigidActor *previous = nullptr;
        PxTransform previous_frame(PxVec3(0, 0, 100));
        for (int i = 0; i < 50; ++i) {
            PxRigidDynamic *link = add_dynamic(PxBoxGeometry(0.2f, 0.1f, 0.1f), {0.5f * PxReal(i) + 0.25f, 0, 100});
            const PxTransform frame(PxVec3(-0.25f, 0, 0));
            if (spherical) {
                PxSphericalJoint *j = PxSphericalJointCreate(*physics, previous, previous_frame, link, frame);
                PxJointLimitCone cone(0.3f, 0.3f, 0.01f);
                // A stiffness above zero turns the cone limit into a spring, which is what this
                // round is meant to strain.
                cone.stiffness = 200.0f;
                cone.damping = 20.0f;
                j->setLimitCone(cone);
                j->setSphericalJointFlag(PxSphericalJointFlag::eLIMIT_ENABLED, true);
                joints.push_back(j);
            } else {
                PxD6Joint *j = PxD6JointCreate(*physics, previous, previous_frame, link, frame);
                // Freeing the three rotations while the translations stay locked makes the D6
                // joint act as a ball joint.
                for (PxD6Axis::Enum axis : {PxD6Axis::eTWIST, PxD6Axis::eSWING1, PxD6Axis::eSWING2})
                    j->setMotion(axis, PxD6Motion::eFREE);
                // One drive acts on all three rotations. No drive position is set, so it pulls
                // neighbouring links back into line.
                j->setDrive(PxD6Drive::eSLERP, PxD6JointDrive(100.0f, 10.0f, 3.4028235e38f));
                joints.push_back(j);
            }
            links.push_back(link);
            previous = link;
            previous_frame = PxTransform(PxVec3(0.25f, 0, 0));
        }
        for (int s = 0; s < 600; ++s) {
            step();
            // Checked after every step, so a failure names the first link and step at which a
            // position stopped being finite.
            for (std::size_t i = 0; i < links.size(); ++i)
                ASSERT_TRUE(links[i]->getGlobalPose().p.isFinite()) << "link " << i << " at step " << s;
        }
        for (std::size_t i = 1; i < links.size(); ++i) {
            const PxVec3 a = links[i - 1]->getGlobalPose().transform(PxVec3(0.25f, 0, 0));
            const PxVec3 b = links[i]->getGlobalPose().transform(PxVec3(-0.25f, 0, 0));
            // The bound equals the spacing of the links and is applied only to the final state.
            EXPECT_LT((a - b).magnitude(), 0.5f) << i;
        }
        // The second chain starts where this one did, so the old links must be out of the scene
        // first.
        for (PxRigidDynamic *l : links)
            scene->removeActor(*l);
    }
}

} // namespace
} // namespace ironfern::test
