// The script-facing joint operations: each on the kind it is for, and the fixed answers of every other kind.
#include "foundation/proxy_allocator.h"
#include "foundation/temp_allocator.h"
#include "physics/actor.h"
#include "physics/actor_description.h"
#include "physics/joint.h"
#include "physics/joint_operations.h"
#include "physics/shape_info.h"
#include "physics/simulated_physics_sdk.h"
#include "physics/simulated_physics_world.h"
#include "platform/physx/physx.h"
#include "simulation_scope.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ironfern {
namespace joint_operations_test {

// Runs the joint operations over one joint of each kind, all holding the same dynamic box to the
// world. The array index is the kind, so a test can pick a joint by its constant or pass every
// kind to one operation and work out the expected answer from the index. Setters return nothing,
// so a refused or ignored write shows only when the matching getter is read afterwards. The
// constructor builds world, box and joints in that order and the destructor undoes it in reverse.
class JointOperationsTest : public ::testing::Test, protected test::SimulationScope {
protected:
    JointOperationsTest()
    {
        world = static_cast<SimulatedPhysicsWorld *>(sdk->create_world(lines, nullptr));
        // Declared before the description that allocates from it, so that it is destroyed after
        // it.
        TempAllocator scratch;
        ActorDescription description(scratch);
        ShapeDescription shape;
        shape.kind = SHAPE_BOX;
        shape.geometry.values[0] = shape.geometry.values[1] = shape.geometry.values[2] = 0.5f;
        shape.material.density = 1000.0f;
        description.shapes.push_back(shape);
        description.actor_template.flags = 0x01;
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[14] = 5.0f;
        ShapeInfo *info = world->allocator().make_new<FixedShapeInfo>(0u);
        box = world->create_actor(description, info, pose, nullptr, nullptr, 0x77, 0x1234);
        for (u32 kind = 0; kind < JOINT_KIND_COUNT; ++kind) {
            Matrix4x4 world_frame = Matrix4x4::identity();
            // The box stands at the same offset and its own joint frame is the identity, so the
            // two frames of each joint coincide and no joint starts out strained.
            world_frame.m[14] = 5.0f;
            joints[kind] = world->create_joint(kind, box, Matrix4x4::identity(), nullptr, world_frame);
        }
    }
    ~JointOperationsTest() override
    {
        // Joints go before the box they are attached to, and both go before the world that made
        // them.
        for (Joint *j : joints)
            world->destroy_joint(j);
        world->destroy_actor(box);
        sdk->destroy_world(world);
    }

    SimulatedPhysicsWorld *world = nullptr;
    Actor *box = nullptr;
    Joint *joints[JOINT_KIND_COUNT] = {};
};

TEST_F(JointOperationsTest, TypeAndKindTestsFollowTheLayerJoint)
{
    for (u32 kind = 0; kind < JOINT_KIND_COUNT; ++kind) {
        SCOPED_TRACE(kind);
        const Joint &j = *joints[kind];
        ASSERT_NE(j.joint, nullptr);
        EXPECT_EQ(j.type(), kind);
        // The order of these calls must follow the numeric order of the kinds, because the loop
        // below compares the position in the array with the kind.
        const bool tests[] = {j.is_spherical(), j.is_revolute(), j.is_prismatic(),
                              j.is_fixed(),     j.is_distance(), j.is_d6()};
        for (u32 k = 0; k < JOINT_KIND_COUNT; ++k)
            EXPECT_EQ(tests[k], k == kind) << k;
    }
    // A Joint without a layer joint reports the fixed type, yet is_fixed() answers false. type()
    // alone therefore cannot tell an empty joint from a real fixed one.
    const Joint empty;
    EXPECT_EQ(empty.type(), u32(JOINT_FIXED));
    EXPECT_FALSE(empty.is_fixed());
}

TEST_F(JointOperationsTest, EveryOtherKindAnswersTheFixedDefaultsAndIgnoresSetters)
{
    for (u32 kind = 0; kind < JOINT_KIND_COUNT; ++kind) {
        SCOPED_TRACE(kind);
        Joint &j = *joints[kind];
        // Setters first: on the other kinds they must change nothing the getters below could see.
        set_limit_enabled(j, true);
        // The values written here differ from the fixed answers, 3, 40 and 2 against 0, 0 and 1,
        // so a write that reached the wrong kind would be seen.
        set_revolute_drive_velocity(j, 3.0f);
        set_revolute_drive_force_limit(j, 40.0f);
        set_revolute_drive_gear_ratio(j, 2.0f);
        set_distance_joint_flags(j, PxDistanceJointFlag::eSPRING_ENABLED);
        set_d6_motion(j, PxD6Axis::eTWIST, PxD6Motion::eFREE);
        set_d6_drive(j, PxD6Drive::eSLERP, {10.0f, 2.0f, 100.0f, true});
        set_d6_drive_position(j, Quaternion::identity(), {1, 2, 3});
        set_d6_drive_velocity(j, {1, 0, 0}, {0, 1, 0});

        // Only these three kinds have a limit switch. A D6 joint limits each axis through its
        // motion instead, so it answers false here.
        const bool limited = kind == JOINT_SPHERICAL || kind == JOINT_REVOLUTE || kind == JOINT_PRISMATIC;
        EXPECT_EQ(limit_enabled(j), limited);
        const bool revolute = kind == JOINT_REVOLUTE;
        EXPECT_EQ(revolute_drive_velocity(j), revolute ? 3.0f : 0.0f);
        EXPECT_EQ(revolute_drive_force_limit(j), revolute ? 40.0f : 0.0f);
        // The fixed answer is 1 and not 0, the neutral value for a ratio.
        EXPECT_EQ(revolute_drive_gear_ratio(j), revolute ? 2.0f : 1.0f);
        // Only the limit bit, 1, is set: writing the drive's velocity, force limit and gear ratio
        // does not turn the drive on.
        EXPECT_EQ(revolute_joint_flags(j), revolute ? 1 : 0);
        // Angle and velocity are checked only where the answer is fixed; on the revolute joint
        // itself they come from the state of the simulation.
        if (!revolute) {
            EXPECT_EQ(revolute_angle(j), 0.0f);
            EXPECT_EQ(revolute_velocity(j), 0.0f);
            EXPECT_FALSE(revolute_joint_flag_enabled(j, 1));
        }
        if (kind != JOINT_PRISMATIC) {
            EXPECT_EQ(prismatic_position(j), 0.0f);
            EXPECT_EQ(prismatic_velocity(j), 0.0f);
        }
        const bool distance = kind == JOINT_DISTANCE;
        // Exactly the spring flag is expected, so the setter replaces the whole set and does not
        // add to the flags the joint was created with.
        EXPECT_EQ(distance_joint_flags(j), distance ? PxDistanceJointFlag::eSPRING_ENABLED : 0);
        EXPECT_EQ(distance_joint_flag_enabled(j, PxDistanceJointFlag::eSPRING_ENABLED), distance);
        if (!distance)
            EXPECT_EQ(distance_distance(j), 0.0f);

        const bool d6 = kind == JOINT_D6;
        // The answer 6 lies outside the real motions, locked 0, limited 1 and free 2, so it cannot
        // be mistaken for one of them.
        EXPECT_EQ(d6_motion(j, PxD6Axis::eTWIST), d6 ? u32(PxD6Motion::eFREE) : 6u);
        // Filled with values no setter wrote, to show that a refused read returns false and leaves
        // the caller's record as it was. The 9s below do the same for position and velocity.
        D6DriveValues drive{-1.0f, -1.0f, -1.0f, false};
        EXPECT_EQ(d6_drive(j, PxD6Drive::eSLERP, drive), d6);
        EXPECT_EQ(drive.stiffness, d6 ? 10.0f : -1.0f) << "untouched on other kinds";
        EXPECT_EQ(drive.acceleration, d6);
        Quaternion rotation{9, 9, 9, 9};
        Vector3 position{9, 9, 9}, linear{9, 9, 9}, angular{9, 9, 9};
        EXPECT_EQ(d6_drive_position(j, rotation, position), d6);
        EXPECT_EQ(position.y, d6 ? 2.0f : 9.0f);
        EXPECT_EQ(rotation.w, d6 ? 1.0f : 9.0f);
        EXPECT_EQ(d6_drive_velocity(j, linear, angular), d6);
        EXPECT_EQ(angular.y, d6 ? 1.0f : 9.0f);
        if (!d6) {
            EXPECT_EQ(d6_twist(j), 0.0f);
            EXPECT_EQ(d6_swing_y_angle(j), 0.0f);
            EXPECT_EQ(d6_swing_z_angle(j), 0.0f);
            // The fixed records are not all zero: the angular ones, twist and swing, carry a
            // bounce threshold of 0.5, while the linear one is zero throughout.
            const PxJointAngularLimitPair twist = d6_twist_limit(j);
            const PxJointLimitCone swing = d6_swing_limit(j);
            const PxJointLinearLimit line = d6_linear_limit(j);
            EXPECT_EQ(twist.bounceThreshold, 0.5f);
            EXPECT_EQ(swing.bounceThreshold, 0.5f);
            for (f32 v : {twist.restitution, twist.stiffness, twist.damping, twist.contactDistance, twist.upper,
                          twist.lower, swing.restitution, swing.stiffness, swing.damping, swing.contactDistance,
                          swing.yAngle, swing.zAngle, line.restitution, line.bounceThreshold, line.stiffness,
                          line.damping, line.contactDistance, line.value})
                EXPECT_EQ(v, 0.0f);
        }
        if (kind != JOINT_SPHERICAL) {
            const PxJointLimitCone cone = spherical_limit(j);
            EXPECT_EQ(cone.bounceThreshold, 0.5f);
            EXPECT_EQ(cone.contactDistance, 0.0f);
            EXPECT_EQ(cone.yAngle, 0.0f);
        }
        if (!revolute) {
            const PxJointAngularLimitPair pair = revolute_limit(j);
            EXPECT_EQ(pair.bounceThreshold, 0.5f);
            EXPECT_EQ(pair.upper, 0.0f);
            EXPECT_EQ(pair.contactDistance, 0.0f);
        }
        if (kind != JOINT_PRISMATIC) {
            const PxJointLinearLimitPair pair = prismatic_limit(j);
            EXPECT_EQ(pair.bounceThreshold, 0.0f);
            EXPECT_EQ(pair.contactDistance, 0.0f);
            EXPECT_EQ(pair.upper, 0.0f);
        }
        if (!distance) {
            const DistanceLimitValues values = distance_limits(j);
            EXPECT_EQ(values.max_distance, 0.0f);
            EXPECT_EQ(values.tolerance, 0.0f);
        }
        // Breaking limits do not depend on the kind, so this is the one setter here that must
        // reach the layer joint each time.
        set_break_force(j, 5.0f, 6.0f);
        f32 force = 0, torque = 0;
        j.joint->getBreakForce(force, torque);
        EXPECT_EQ(force, 5.0f) << "any kind";
        EXPECT_EQ(torque, 6.0f);
    }
}

TEST_F(JointOperationsTest, RevoluteFlagsSetFromBitsAndTestedAsWholeValues)
{
    Joint &j = *joints[JOINT_REVOLUTE];
    set_revolute_joint_flags(j, 2);
    // The second call replaces the first, so the result is 5 and not 2 | 5 = 7. The value 5 is the
    // limit bit 1 with the freespin bit 4.
    set_revolute_joint_flags(j, 5);
    EXPECT_EQ(revolute_joint_flags(j), 5);
    EXPECT_TRUE(limit_enabled(j));
    EXPECT_FALSE(revolute_joint_flag_enabled(j, PxRevoluteJointFlag::eDRIVE_ENABLED));
    EXPECT_TRUE(revolute_joint_flag_enabled(j, PxRevoluteJointFlag::eDRIVE_FREESPIN));
    EXPECT_FALSE(revolute_joint_flag_enabled(j, 3)) << "the drive is off";
    set_revolute_joint_flag_enabled(j, PxRevoluteJointFlag::eDRIVE_ENABLED, true);
    // The test asks for all the given bits. With flags 5, 5 & 3 is 1 and the answer was false;
    // turning the drive on gives 7, and 7 & 3 is 3. Clearing bit 1 next leaves 6, and the answer
    // is false again.
    EXPECT_TRUE(revolute_joint_flag_enabled(j, 3));
    set_revolute_joint_flag_enabled(j, 1, false);
    EXPECT_FALSE(revolute_joint_flag_enabled(j, 3));
    // Values outside the flags: setters do nothing, tests answer false.
    set_revolute_joint_flag_enabled(j, 8, true);
    // Cut to 16 bits this value would be 2, the drive flag, and the call would clear it. The range
    // therefore has to be checked before the value is narrowed.
    set_revolute_joint_flag_enabled(j, 0x10002, false);
    set_revolute_joint_flags(j, 0xfff8 | 6);
    EXPECT_EQ(revolute_joint_flags(j), 6);
    // A plain mask test would answer true for 0, since no bits are missing, so an empty value
    // needs its own refusal.
    EXPECT_FALSE(revolute_joint_flag_enabled(j, 0));
    EXPECT_FALSE(revolute_joint_flag_enabled(j, 0x10002));

    Joint &d = *joints[JOINT_DISTANCE];
    const u16 before = distance_joint_flags(d);
    // Bit 1 is not among the distance flags, which are 2, 4 and 8. The call must be ignored as a
    // whole: keeping just the known bits would clear the flags.
    set_distance_joint_flags(d, 1);
    set_distance_joint_flag_enabled(d, 0x20, true);
    EXPECT_EQ(distance_joint_flags(d), before);
    set_distance_joint_flag_enabled(d, PxDistanceJointFlag::eMIN_DISTANCE_ENABLED, true);
    // Only the minimum flag was added above, so the maximum flag must have been on since creation
    // for both bits to be found.
    EXPECT_TRUE(distance_joint_flag_enabled(d, PxDistanceJointFlag::eMIN_DISTANCE_ENABLED |
                                                   PxDistanceJointFlag::eMAX_DISTANCE_ENABLED));
}

TEST_F(JointOperationsTest, D6AxesDrivesAndMotionsOutsideTheirRangeChangeNothing)
{
    Joint &j = *joints[JOINT_D6];
    set_d6_motion(j, PxD6Axis::eX, PxD6Motion::eLIMITED);
    // The first value past the six axes, the next one, and the largest u32, which a signed
    // comparison would take for -1.
    for (const u32 axis : {6u, 7u, 0xffffffffu}) {
        set_d6_motion(j, axis, PxD6Motion::eFREE);
        EXPECT_EQ(d6_motion(j, axis), 6u);
    }
    set_d6_motion(j, PxD6Axis::eX, 3);
    EXPECT_EQ(d6_motion(j, PxD6Axis::eX), u32(PxD6Motion::eLIMITED));
    // The other axes are still locked as created, so a write through a bad axis index that landed
    // on one of them would show up as free.
    for (u32 axis = PxD6Axis::eY; axis < PxD6Axis::eCOUNT; ++axis)
        EXPECT_EQ(d6_motion(j, axis), u32(PxD6Motion::eLOCKED));

    set_d6_drive(j, PxD6Drive::eX, {5.0f, 1.0f, 50.0f, false});
    // Index 6 is one past the last drive. The loop below reads back every real drive, so a
    // stiffness of 7 stored in a neighbouring one would be found.
    set_d6_drive(j, 6, {7.0f, 1.0f, 50.0f, false});
    D6DriveValues out{-1.0f, -1.0f, -1.0f, true};
    EXPECT_FALSE(d6_drive(j, 6, out));
    EXPECT_EQ(out.stiffness, -1.0f);
    for (u32 i = 0; i < PxD6Drive::eCOUNT; ++i) {
        ASSERT_TRUE(d6_drive(j, i, out));
        EXPECT_EQ(out.stiffness, i == PxD6Drive::eX ? 5.0f : 0.0f) << i;
    }
}

TEST_F(JointOperationsTest, LimitRecordsTheLayerRefusesLeaveThePreviousOne)
{
    Joint &spherical = *joints[JOINT_SPHERICAL];
    Joint &revolute = *joints[JOINT_REVOLUTE];
    Joint &prismatic = *joints[JOINT_PRISMATIC];
    Joint &d6 = *joints[JOINT_D6];
    PxJointLimitCone cone(0.4f, 0.3f);
    cone.stiffness = 10.0f;
    set_spherical_limit(spherical, cone);
    set_d6_swing_limit(d6, cone);
    PxJointAngularLimitPair pair(-0.5f, 0.5f);
    pair.damping = 2.0f;
    set_revolute_limit(revolute, pair);
    set_d6_twist_limit(d6, pair);
    set_prismatic_limit(prismatic, PxJointLinearLimitPair(-1.0f, 1.0f));
    PxJointLinearLimit line(2.0f);
    set_d6_linear_limit(d6, line);

    // Ordered comparisons with NaN are false, so a check such as "below zero" lets it through.
    // That is why it gets a round of its own beside the negative values.
    const f32 nan = std::nanf("");
    for (int fault = 0; fault < 3; ++fault) {
        SCOPED_TRACE(fault);
        // The bad records start out equal to the accepted ones, so the field changed in this round
        // is the only ground for refusal.
        PxJointLimitCone bad_cone = cone;
        PxJointAngularLimitPair bad_pair = pair;
        PxJointLinearLimitPair bad_linear_pair(-1.0f, 1.0f);
        PxJointLinearLimit bad_line = line;
        if (fault == 0) { // not a number
            bad_cone.yAngle = nan;
            bad_pair.restitution = nan;
            bad_linear_pair.damping = nan;
            bad_line.value = nan;
        } else if (fault == 1) { // negative stiffness
            bad_cone.stiffness = bad_pair.stiffness = bad_linear_pair.stiffness = bad_line.stiffness = -1.0f;
        } else { // upper below lower (a cone or a linear limit below zero)
            // A cone has no lower bound to cross, so an angle below zero takes that role. The
            // pairs get an upper bound under their lower one: -1 against -0.5, and -2 against -1.
            bad_cone.zAngle = -0.1f;
            bad_pair.upper = -1.0f;
            bad_linear_pair.upper = -2.0f;
            bad_line.value = -1.0f;
        }
        set_spherical_limit(spherical, bad_cone);
        set_d6_swing_limit(d6, bad_cone);
        set_revolute_limit(revolute, bad_pair);
        set_d6_twist_limit(d6, bad_pair);
        set_prismatic_limit(prismatic, bad_linear_pair);
        set_d6_linear_limit(d6, bad_line);
        // A refusal must drop the record as a whole. In the first round yAngle is NaN, and both
        // getters have to return the earlier cone: 0.4 from the spherical joint and 0.3 for zAngle
        // from the D6 joint.
        EXPECT_EQ(spherical_limit(spherical).yAngle, 0.4f);
        EXPECT_EQ(spherical_limit(spherical).stiffness, 10.0f);
        EXPECT_EQ(d6_swing_limit(d6).zAngle, 0.3f);
        EXPECT_EQ(revolute_limit(revolute).upper, 0.5f);
        EXPECT_EQ(revolute_limit(revolute).damping, 2.0f);
        EXPECT_EQ(d6_twist_limit(d6).restitution, 0.0f);
        EXPECT_EQ(prismatic_limit(prismatic).upper, 1.0f);
        EXPECT_EQ(d6_linear_limit(d6).value, 2.0f);
    }
}

} // namespace joint_operations_test
} // namespace ironfern
