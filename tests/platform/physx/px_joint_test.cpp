/*
 * Checks joints end to end: how they hold hanging bodies, break under load, appear in their
 * actors' lists, refuse bad input and outlive what they connect. Most tests make a scene, connect
 * bodies through a shared factory helper, then step and read poses and constraint flags. The
 * helper keeps each joint it creates in a list that teardown empties before the base fixture
 * cleans up. A test that releases such a joint itself must also take it off the list, or it would
 * be released twice.
 */
#include "physx_fixture.h"

#include <cmath>

namespace ironfern::test {
namespace {

// Pi radians; the pendulum test halves it to get a quarter turn.
constexpr PxReal kHalfTurn = 3.14159265f;

class PxJointTest : public PhysxTest {
protected:
    // Joints go before the base class cleans up, so the list may hold only joints that no test has
    // released yet.
    void TearDown() override
    {
        for (PxJoint *j : joints) {
            j->release();
        }
        PhysxTest::TearDown();
    }

    // Creates a joint of the given concrete type and lists it for teardown. A null actor stands
    // for the world, which makes its frame a world pose. A type outside the switch, or a refused
    // creation, returns null and leaves the list alone.
    PxJoint *make(PxU16 type, PxRigidActor *a0, const PxTransform &f0, PxRigidActor *a1, const PxTransform &f1)
    {
        PxJoint *j = nullptr;
        switch (type) {
        case PxJointConcreteType::eSPHERICAL: j = PxSphericalJointCreate(*physics, a0, f0, a1, f1); break;
        case PxJointConcreteType::eREVOLUTE: j = PxRevoluteJointCreate(*physics, a0, f0, a1, f1); break;
        case PxJointConcreteType::ePRISMATIC: j = PxPrismaticJointCreate(*physics, a0, f0, a1, f1); break;
        case PxJointConcreteType::eFIXED: j = PxFixedJointCreate(*physics, a0, f0, a1, f1); break;
        case PxJointConcreteType::eDISTANCE: j = PxDistanceJointCreate(*physics, a0, f0, a1, f1); break;
        case PxJointConcreteType::eD6: j = PxD6JointCreate(*physics, a0, f0, a1, f1); break;
        }
        if (j) {
            joints.push_back(j);
        }
        return j;
    }

    // A box of 1000 kg one metre along x from a world pivot at (0, 0, 5), held by a joint of the type whose frames
    // meet at the pivot (a distance joint's at the box's origin).
    PxRigidDynamic *hang(PxU16 type, PxJoint *&out_joint)
    {
        PxRigidDynamic *box = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), {1, 0, 5});
        // The box sits at x = 1, so an anchor at -1 lands on the pivot and the joint starts with
        // no error to correct. The distance joint is anchored at the box's origin instead, so its
        // two frames start 1 m apart, which is the length it has to limit.
        const PxVec3 anchor = type == PxJointConcreteType::eDISTANCE ? PxVec3(0, 0, 0) : PxVec3(-1, 0, 0);
        out_joint = make(type, nullptr, PxTransform(PxVec3(0, 0, 5)), box, PxTransform(anchor));
        return box;
    }

    // Only takes the joint off the list; the caller still has to release it.
    void forget(PxJoint *j) { std::erase(joints, j); }

    std::vector<PxJoint *> joints; // released before the scene and the actors
};

TEST_F(PxJointTest, EveryTypeHoldsAHangingBodyAtItsPivot)
{
    struct Case {
        PxU16 type;
        bool stays; // the body cannot move at all
    };
    // The revolute joint turns about x, and the box hangs out along that same x, so gravity has no
    // free axis to turn it. The prismatic joint slides along x, across gravity, and a D6 joint
    // starts with its axes locked. Only the spherical and distance joints let the box swing.
    const Case cases[] = {
        {PxJointConcreteType::eSPHERICAL, false}, {PxJointConcreteType::eREVOLUTE, true},
        {PxJointConcreteType::ePRISMATIC, true},  {PxJointConcreteType::eFIXED, true},
        {PxJointConcreteType::eDISTANCE, false},  {PxJointConcreteType::eD6, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        make_scene();
        PxJoint *joint = nullptr;
        PxRigidDynamic *box = hang(c.type, joint);
        ASSERT_NE(joint, nullptr);
        EXPECT_EQ(joint->getConcreteType(), c.type);
        EXPECT_EQ(joint->getScene(), scene);
        // Null for the other five types. The maximum equals the starting distance, so the box
        // cannot drop before the joint takes hold.
        if (PxDistanceJoint *d = joint->is<PxDistanceJoint>()) {
            d->setMaxDistance(1.0f);
        }
        step(120); // two seconds: a free body falls about 20 m
        const PxVec3 p = box->getGlobalPose().p;
        const PxReal reach = (p - PxVec3(0, 0, 5)).magnitude();
        // Holds for swinging and fixed bodies alike: the centre stays 1 m from the pivot, give or
        // take 6 cm of solver error.
        EXPECT_NEAR(reach, 1.0f, 0.06f);
        if (c.stays) {
            EXPECT_NEAR(p.z, 5.0f, 0.05f);
        } else {
            EXPECT_LT(p.z, 4.5f) << "swings down under the pivot";
        }
        EXPECT_FALSE(joint->getConstraintFlags().isSet(PxConstraintFlag::eBROKEN));
        // The joints go before their scene, and clearing the list keeps teardown from releasing
        // them again. The scene pointer is reset because the next case makes its own.
        for (PxJoint *j : joints) {
            j->release();
        }
        joints.clear();
        scene->release();
        scene = nullptr;
    }
}

// Where the threefold load comes from: falling 2 m gives v² = 2 · 9.82 · 2, about 39.3, and v² / 2
// m is 19.6 m/s², twice gravity. Carrying the weight itself adds one more.
TEST_F(PxJointTest, PendulumsReleasedFromTheHorizontalKeepTheirLengthWithinOnePercentAtEveryStep)
{
    // A 2 m pendulum swings through the bottom at about 6.3 m/s, where the joint carries three times the weight.
    for (const PxU16 type : {PxU16(PxJointConcreteType::eSPHERICAL), PxU16(PxJointConcreteType::eREVOLUTE)}) {
        SCOPED_TRACE(type);
        make_scene();
        const PxVec3 pivot(0, 0, 5);
        PxRigidDynamic *bob = add_dynamic(PxBoxGeometry(0.1f, 0.1f, 0.1f), pivot + PxVec3(2, 0, 0));
        // The revolute joint turns about its frames' x axes: put them along world y so the bob swings in x-z.
        const PxQuat about_y(kHalfTurn / 2.0f, PxVec3(0, 0, 1));
        // Both frames get the same turn, so the joint starts at angle zero, and the bob's anchor
        // lies 2 m back along x, exactly on the pivot.
        ASSERT_NE(make(type, nullptr, PxTransform(pivot, about_y), bob, PxTransform(PxVec3(-2, 0, 0), about_y)),
                  nullptr);
        PxReal worst = 0.0f, lowest = pivot.z;
        for (int i = 0; i < 600; ++i) {
            step();
            const PxVec3 p = bob->getGlobalPose().p;
            // Sampled at every step, since a stretch at the bottom could be gone by the end; the
            // absolute value counts shortening too.
            worst = std::max(worst, std::fabs((p - pivot).magnitude() - 2.0f));
            lowest = std::min(lowest, p.z);
        }
        EXPECT_LT(worst, 0.02f) << "stretched by " << worst;
        // A bob that never moved would also keep its length, so it must come below z = 3.1, close
        // to the lowest point at z = 3.
        EXPECT_LT(lowest, pivot.z - 1.9f) << "it swings through the bottom";
        for (PxJoint *j : joints) {
            j->release();
        }
        joints.clear();
        scene->release();
        scene = nullptr;
    }
}

TEST_F(PxJointTest, BreakForceBreaksTheJointInTheStepThatExceedsIt)
{
    struct Case {
        PxReal force, torque;
        bool breaks;
    };
    // The box weighs about 9820 N.
    const Case cases[] = {{0.0f, 3.4028235e38f, true},
                          {3.4028235e38f, 0.0f, true},
                          {100.0f, 100.0f, true},
                          {1e9f, 1e9f, false},
                          {3.4028235e38f, 3.4028235e38f, false}};
    make_scene();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.force);
        PxJoint *joint = nullptr;
        PxRigidDynamic *box = hang(PxJointConcreteType::eFIXED, joint);
        joint->setBreakForce(c.force, c.torque);
        PxReal f = 0, t = 0;
        // Read back through the constraint, to show that the values set on the joint reach the
        // object beneath it.
        joint->getConstraint()->getBreakForce(f, t);
        EXPECT_EQ(f, c.force);
        EXPECT_EQ(t, c.torque);
        // One step only: the load is there from the start, so the break must not take longer to
        // show.
        step();
        EXPECT_EQ(joint->getConstraintFlags().isSet(PxConstraintFlag::eBROKEN), c.breaks);
        EXPECT_EQ(joint->getConstraint()->getFlags().isSet(PxConstraintFlag::eBROKEN), c.breaks);
        step(30);
        // In the half second of these 30 steps a free box falls about 1.2 m, from 5 to about 3.8;
        // a held one stays near 5.
        EXPECT_EQ(box->getGlobalPose().p.z < 4.0f, c.breaks) << "a broken joint holds nothing";
        // Broken stays broken: the flag cannot be cleared and a new break force does not mend it.
        joint->setConstraintFlags(PxConstraintFlags());
        joint->setBreakForce(1e30f, 1e30f);
        step();
        EXPECT_EQ(joint->getConstraintFlags().isSet(PxConstraintFlag::eBROKEN), c.breaks);
        // Each case hangs its box at the same point, so the old one must leave the scene before
        // the next arrives.
        scene->removeActor(*box);
    }
}

TEST_F(PxJointTest, ActorsListTheirConstraintsAndReleasingAnActorBreaksItsJoints)
{
    make_scene();
    PxRigidDynamic *a = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), {0, 0, 5});
    PxRigidDynamic *b = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), {2, 0, 5});
    PxRigidStatic *c = add_static_box({0, 0, 8}, {0.5f, 0.5f, 0.5f});
    // The anchors meet halfway between the bodies, at x = 1: 0 + 1 from a and 2 - 1 from b.
    PxJoint *ab =
        make(PxJointConcreteType::eSPHERICAL, a, PxTransform(PxVec3(1, 0, 0)), b, PxTransform(PxVec3(-1, 0, 0)));
    // The static comes first, so a is the second actor here but the first in ab; the actor checks
    // below rely on that order.
    PxJoint *ca = make(PxJointConcreteType::eDISTANCE, c, PxTransform(), a, PxTransform());
    PxConstraint *listed[4] = {};
    ASSERT_EQ(a->getNbConstraints(), 2u);
    ASSERT_EQ(a->getConstraints(listed, 4), 2u);
    // Constraints are expected in the order the joints were made.
    EXPECT_EQ(listed[0], ab->getConstraint());
    EXPECT_EQ(listed[1], ca->getConstraint());
    // The third argument is the index to start from: from 1 a single entry is left, from 2 none.
    EXPECT_EQ(a->getConstraints(listed, 4, 1), 1u);
    EXPECT_EQ(listed[0], ca->getConstraint());
    EXPECT_EQ(a->getConstraints(listed, 4, 2), 0u);
    PxU32 type = 0;
    // The read that returned zero is expected to leave the array alone, so the first entry is
    // still the constraint of ca.
    EXPECT_EQ(listed[0]->getExternalReference(type), ca);
    EXPECT_EQ(type, PxConstraintExtIDs::eJOINT);
    PxRigidActor *r0 = nullptr, *r1 = nullptr;
    listed[0]->getActors(r0, r1);
    EXPECT_EQ(r0, c);
    EXPECT_EQ(r1, a);

    // Out of the scene the joint does not simulate; back in, it does.
    scene->removeActor(*b);
    // A joint counts as in a scene only while its actors are; ca does not touch b and stays.
    EXPECT_EQ(ab->getScene(), nullptr);
    EXPECT_EQ(ca->getScene(), scene);
    scene->addActor(*b);
    EXPECT_EQ(ab->getScene(), scene);
    step();

    // Releasing b leaves ab without its second actor, broken, still listed by a and still the caller's.
    std::erase(actors, static_cast<PxActor *>(b));
    b->release();
    ab->getActors(r0, r1);
    EXPECT_EQ(r0, a);
    EXPECT_EQ(r1, nullptr);
    EXPECT_TRUE(ab->getConstraintFlags().isSet(PxConstraintFlag::eBROKEN));
    EXPECT_EQ(a->getNbConstraints(), 2u);
    // Stepping with a broken joint that lacks an actor must work too.
    step();
    forget(ab);
    ab->release();
    // Only releasing ab takes it off a's list, and ca then moves up to the first place.
    ASSERT_EQ(a->getConstraints(listed, 4), 1u);
    EXPECT_EQ(listed[0], ca->getConstraint());
    EXPECT_FALSE(ca->getConstraintFlags().isSet(PxConstraintFlag::eBROKEN));
    EXPECT_EQ(c->getNbConstraints(), 1u);
}

TEST_F(PxJointTest, CreationRefusesMissingOrRepeatedActorsAndInvalidFrames)
{
    make_scene();
    PxRigidDynamic *a = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), {0, 0, 5});
    // A quaternion of length 2, so not a rotation.
    const PxTransform bad(PxVec3(0, 0, 0), PxQuat(0, 0, 0, 2));
    // These call the create functions directly, as a refusal leaves nothing to list: no actor at
    // all, the same actor twice, and a bad frame. Each must add one error report.
    EXPECT_EQ(PxFixedJointCreate(*physics, nullptr, PxTransform(), nullptr, PxTransform()), nullptr);
    EXPECT_EQ(PxD6JointCreate(*physics, a, PxTransform(), a, PxTransform()), nullptr);
    EXPECT_EQ(PxRevoluteJointCreate(*physics, a, bad, nullptr, PxTransform()), nullptr);
    EXPECT_EQ(errors.reports.size(), 3u);
    // A refused joint must not stay registered with the actor it was offered.
    EXPECT_EQ(a->getNbConstraints(), 0u);
}

TEST_F(PxJointTest, InvalidValuesAreReportedAndLeaveTheStoredOnes)
{
    make_scene();
    PxRigidDynamic *a = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), {0, 0, 5});
    auto *prismatic = static_cast<PxPrismaticJoint *>(
        make(PxJointConcreteType::ePRISMATIC, a, PxTransform(), nullptr, PxTransform(PxVec3(0, 0, 5))));
    auto *d6 = static_cast<PxD6Joint *>(
        make(PxJointConcreteType::eD6, a, PxTransform(), nullptr, PxTransform(PxVec3(0, 0, 5))));
    PxJointLinearLimitPair limit(-1.0f, 2.0f);
    // An odd value that shows the whole stored limit survives the rejected one, not just its
    // bounds.
    limit.stiffness = 7.0f;
    prismatic->setLimit(limit);
    prismatic->setLimit(PxJointLinearLimitPair(2.0f, -1.0f)); // upper below lower
    EXPECT_EQ(prismatic->getLimit().lower, -1.0f);
    EXPECT_EQ(prismatic->getLimit().stiffness, 7.0f);
    const PxD6JointDrive drive(5000.0f, 30.0f, 1e6f, true);
    d6->setDrive(PxD6Drive::eSLERP, drive);
    d6->setDrive(PxD6Drive::eSLERP, PxD6JointDrive(-1.0f, 0.0f, 1.0f));
    // Drive 6 is one past the last valid index, eSLERP; reading it below must give an empty drive.
    d6->setDrive(static_cast<PxD6Drive::Enum>(6), drive);
    EXPECT_EQ(d6->getDrive(PxD6Drive::eSLERP).stiffness, 5000.0f);
    EXPECT_TRUE(d6->getDrive(PxD6Drive::eSLERP).flags.isSet(PxD6JointDriveFlag::eACCELERATION));
    EXPECT_EQ(d6->getDrive(static_cast<PxD6Drive::Enum>(6)).stiffness, 0.0f);
    d6->setLocalPose(PxJointActorIndex::eACTOR0, PxTransform(PxVec3(NAN, 0, 0)));
    EXPECT_EQ(d6->getLocalPose(PxJointActorIndex::eACTOR0), PxTransform());
    // One for each rejected write: the swapped limit, the negative stiffness, drive 6 and the NaN
    // pose. Reading drive 6 is expected to add none.
    EXPECT_EQ(errors.reports.size(), 4u);
    // A limited, driven D6 still simulates.
    d6->setMotion(PxD6Axis::eZ, PxD6Motion::eLIMITED);
    d6->setLinearLimit(PxJointLinearLimit(0.5f));
    d6->setDrive(PxD6Drive::eZ, PxD6JointDrive(1e5f, 1e3f, 1e9f));
    step(60);
    // The limit lets the body sink 0.5 m from z = 5, and 0.1 m more is allowed for solver error.
    EXPECT_GT(a->getGlobalPose().p.z, 4.4f);
}

TEST_F(PxJointTest, JointsOutliveTheirSceneAndActors)
{
    make_scene();
    PxRigidDynamic *a = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), {0, 0, 5});
    PxRigidDynamic *b = add_dynamic(PxBoxGeometry(0.5f, 0.5f, 0.5f), {2, 0, 5});
    PxJoint *joint = make(PxJointConcreteType::eREVOLUTE, a, PxTransform(), b, PxTransform());
    step();
    scene->release();
    scene = nullptr;
    EXPECT_EQ(joint->getScene(), nullptr);
    // Losing the scene does not break a joint; losing its actors does, as checked below.
    EXPECT_FALSE(joint->getConstraintFlags().isSet(PxConstraintFlag::eBROKEN));
    for (PxActor *actor : actors) {
        actor->release();
    }
    actors.clear();
    // Filled with the old pointers on purpose, so the null checks prove that getActors wrote both.
    PxRigidActor *r0 = a, *r1 = b;
    joint->getActors(r0, r1);
    EXPECT_EQ(r0, nullptr);
    EXPECT_EQ(r1, nullptr);
    EXPECT_TRUE(joint->getConstraintFlags().isSet(PxConstraintFlag::eBROKEN));
}

} // namespace
} // namespace ironfern::test
