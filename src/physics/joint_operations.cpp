/*
 * Runs single reads and writes on a joint for callers that may not know its kind. Apart from
 * Joint::type and set_break_force, which work on the plain layer joint, an operation first casts
 * with as<T>; a null result, for a missing joint or one of another kind, selects the fallback or
 * skips the write. Axis, index and flag arguments are range-checked before they are cast to the
 * layer's enumerations. No state is kept between calls: reads ask the layer's joint anew and
 * writes go straight to it, so calls need no particular order.
 */
#include "physics/joint_operations.h"

#include "physics/joint.h"

namespace ironfern {
namespace joint_operations_detail {

template <typename T> T *as(Joint &joint)
{
    return joint.joint ? joint.joint->is<T>() : nullptr;
}
template <typename T> const T *as(const Joint &joint)
{
    // In a const Joint the pointer is const but the PxJoint behind it is not. The cast picks the
    // const overload of is<T>() and so keeps the getters on a read-only view.
    return joint.joint ? static_cast<const PxJoint *>(joint.joint)->is<T>() : nullptr;
}

constexpr u32 REVOLUTE_FLAG_BITS = PxRevoluteJointFlag::eLIMIT_ENABLED | PxRevoluteJointFlag::eDRIVE_ENABLED |
                                   PxRevoluteJointFlag::eDRIVE_FREESPIN;
// These three flags are bits 1, 2 and 3, so the mask is 14 and bit 0 belongs to no distance flag;
// the revolute mask above is 7.
constexpr u32 DISTANCE_FLAG_BITS = PxDistanceJointFlag::eMAX_DISTANCE_ENABLED |
                                   PxDistanceJointFlag::eMIN_DISTANCE_ENABLED | PxDistanceJointFlag::eSPRING_ENABLED;

// A flag value names at least one of the kind's flags and nothing else.
bool flag_in(u32 flag, u32 bits)
{
    // With the revolute mask 7, a flag of 6 passes, 8 fails because 8 & ~7 is 8, and 0 fails on
    // the first test. Letting 0 through would make the flag queries answer true, since no bit is
    // then missing. The test uses all 32 bits, so 0x10001 is refused before a u16 cast could turn
    // it into 1.
    return flag != 0 && (flag & ~bits) == 0;
}

// The limit parameters with the bounce threshold the other kinds answer for records that have one.
template <typename Limit> Limit with_default_bounce(Limit limit)
{
    limit.bounceThreshold = 0.5f;
    return limit;
}

PxVec3 px(const Vector3 &v)
{
    return {v.x, v.y, v.z};
}
Vector3 engine(const PxVec3 &v)
{
    return {v.x, v.y, v.z};
}

} // namespace joint_operations_detail

using joint_operations_detail::as;

u32 Joint::type() const
{
    const PxU16 t = joint ? static_cast<PxU16>(joint->getConcreteType()) : 0;
    for (u32 kind = 0; kind < JOINT_KIND_COUNT; ++kind) {
        // Relies on the layer numbering its concrete types without gaps in the order of JointKind:
        // eSPHERICAL + 4 is the distance joint and gives 4, JOINT_DISTANCE. Reordering either list
        // breaks the mapping. A null joint carries 0, which equals none of the six.
        if (t == PxJointConcreteType::eSPHERICAL + kind) {
            return kind;
        }
    }
    return JOINT_FIXED;
}
bool Joint::is_spherical() const
{
    return as<PxSphericalJoint>(*this) != nullptr;
}
bool Joint::is_revolute() const
{
    return as<PxRevoluteJoint>(*this) != nullptr;
}
bool Joint::is_prismatic() const
{
    return as<PxPrismaticJoint>(*this) != nullptr;
}
// Not the same as type() == JOINT_FIXED: a null joint gets JOINT_FIXED from type() but false here,
// because the cast fails.
bool Joint::is_fixed() const
{
    return as<PxFixedJoint>(*this) != nullptr;
}
bool Joint::is_distance() const
{
    return as<PxDistanceJoint>(*this) != nullptr;
}
bool Joint::is_d6() const
{
    return as<PxD6Joint>(*this) != nullptr;
}

void set_break_force(Joint &joint, f32 force, f32 torque)
{
    if (joint.joint) {
        joint.joint->setBreakForce(force, torque);
    }
}

// At most one cast succeeds, as a joint has one concrete type. Distance joints answer false even
// with a distance flag on, and D6 joints even with a limited axis; their limits are switched by
// set_distance_joint_flags and set_d6_motion.
bool limit_enabled(const Joint &joint)
{
    if (const auto *j = as<PxSphericalJoint>(joint)) {
        return j->getSphericalJointFlags().isSet(PxSphericalJointFlag::eLIMIT_ENABLED);
    }
    if (const auto *j = as<PxRevoluteJoint>(joint)) {
        return j->getRevoluteJointFlags().isSet(PxRevoluteJointFlag::eLIMIT_ENABLED);
    }
    if (const auto *j = as<PxPrismaticJoint>(joint)) {
        return j->getPrismaticJointFlags().isSet(PxPrismaticJointFlag::eLIMIT_ENABLED);
    }
    return false;
}

// Touches the enable flag alone. The limit values stay in the joint, so switching off and on again
// brings the same limit back.
void set_limit_enabled(Joint &joint, bool enabled)
{
    if (auto *j = as<PxSphericalJoint>(joint)) {
        j->setSphericalJointFlag(PxSphericalJointFlag::eLIMIT_ENABLED, enabled);
    } else if (auto *j = as<PxRevoluteJoint>(joint)) {
        j->setRevoluteJointFlag(PxRevoluteJointFlag::eLIMIT_ENABLED, enabled);
    } else if (auto *j = as<PxPrismaticJoint>(joint)) {
        j->setPrismaticJointFlag(PxPrismaticJointFlag::eLIMIT_ENABLED, enabled);
    }
}

// --- revolute ----------------------------------------------------------------------------------------------------

f32 revolute_angle(const Joint &joint)
{
    const auto *j = as<PxRevoluteJoint>(joint);
    return j ? j->getAngle() : 0.0f;
}
f32 revolute_velocity(const Joint &joint)
{
    const auto *j = as<PxRevoluteJoint>(joint);
    return j ? j->getVelocity() : 0.0f;
}
f32 revolute_drive_velocity(const Joint &joint)
{
    const auto *j = as<PxRevoluteJoint>(joint);
    return j ? j->getDriveVelocity() : 0.0f;
}
void set_revolute_drive_velocity(Joint &joint, f32 velocity)
{
    if (auto *j = as<PxRevoluteJoint>(joint)) {
        j->setDriveVelocity(velocity);
    }
}
f32 revolute_drive_force_limit(const Joint &joint)
{
    const auto *j = as<PxRevoluteJoint>(joint);
    return j ? j->getDriveForceLimit() : 0.0f;
}
void set_revolute_drive_force_limit(Joint &joint, f32 limit)
{
    if (auto *j = as<PxRevoluteJoint>(joint)) {
        j->setDriveForceLimit(limit);
    }
}
f32 revolute_drive_gear_ratio(const Joint &joint)
{
    const auto *j = as<PxRevoluteJoint>(joint);
    return j ? j->getDriveGearRatio() : 1.0f;
}
void set_revolute_drive_gear_ratio(Joint &joint, f32 ratio)
{
    if (auto *j = as<PxRevoluteJoint>(joint)) {
        j->setDriveGearRatio(ratio);
    }
}
u16 revolute_joint_flags(const Joint &joint)
{
    const auto *j = as<PxRevoluteJoint>(joint);
    // The word has the layout set_revolute_joint_flags takes (limit 1, drive 2, free spin 4), so
    // it can be saved and written back unchanged.
    return j ? j->getRevoluteJointFlags().bits() : 0;
}
bool revolute_joint_flag_enabled(const Joint &joint, u32 flag)
{
    const auto *j = as<PxRevoluteJoint>(joint);
    if (!j || !joint_operations_detail::flag_in(flag, joint_operations_detail::REVOLUTE_FLAG_BITS)) {
        return false;
    }
    // Comparing with flag rather than with 0 demands all its bits: with only the limit (1) on in
    // the joint, asking for 3 gives 1, not 3, hence false.
    return (j->getRevoluteJointFlags().bits() & u16(flag)) == u16(flag);
}
void set_revolute_joint_flag_enabled(Joint &joint, u32 flag, bool enabled)
{
    auto *j = as<PxRevoluteJoint>(joint);
    if (j && joint_operations_detail::flag_in(flag, joint_operations_detail::REVOLUTE_FLAG_BITS)) {
        j->setRevoluteJointFlag(static_cast<PxRevoluteJointFlag::Enum>(flag), enabled);
    }
}
void set_revolute_joint_flags(Joint &joint, u32 bits)
{
    if (auto *j = as<PxRevoluteJoint>(joint)) {
        // All three flags are written, set or cleared, so bits describes the whole state: 5 turns
        // the limit and free spin on and the drive off, whatever was set before.
        j->setRevoluteJointFlag(PxRevoluteJointFlag::eLIMIT_ENABLED, (bits & 1u) != 0);
        j->setRevoluteJointFlag(PxRevoluteJointFlag::eDRIVE_ENABLED, (bits & 2u) != 0);
        j->setRevoluteJointFlag(PxRevoluteJointFlag::eDRIVE_FREESPIN, (bits & 4u) != 0);
    }
}

// --- prismatic and distance --------------------------------------------------------------------------------------

f32 prismatic_position(const Joint &joint)
{
    const auto *j = as<PxPrismaticJoint>(joint);
    return j ? j->getPosition() : 0.0f;
}
f32 prismatic_velocity(const Joint &joint)
{
    const auto *j = as<PxPrismaticJoint>(joint);
    return j ? j->getVelocity() : 0.0f;
}

f32 distance_distance(const Joint &joint)
{
    const auto *j = as<PxDistanceJoint>(joint);
    return j ? j->getDistance() : 0.0f;
}
u16 distance_joint_flags(const Joint &joint)
{
    const auto *j = as<PxDistanceJoint>(joint);
    return j ? j->getDistanceJointFlags().bits() : 0;
}
bool distance_joint_flag_enabled(const Joint &joint, u32 flag)
{
    const auto *j = as<PxDistanceJoint>(joint);
    if (!j || !joint_operations_detail::flag_in(flag, joint_operations_detail::DISTANCE_FLAG_BITS)) {
        return false;
    }
    return (j->getDistanceJointFlags().bits() & u16(flag)) == u16(flag);
}
void set_distance_joint_flag_enabled(Joint &joint, u32 flag, bool enabled)
{
    auto *j = as<PxDistanceJoint>(joint);
    if (j && joint_operations_detail::flag_in(flag, joint_operations_detail::DISTANCE_FLAG_BITS)) {
        j->setDistanceJointFlag(static_cast<PxDistanceJointFlag::Enum>(flag), enabled);
    }
}
void set_distance_joint_flags(Joint &joint, u32 flags)
{
    auto *j = as<PxDistanceJoint>(joint);
    // Replaces the whole flag word, and one foreign bit refuses the call: 6 switches both distance
    // limits on and the spring off, 7 changes nothing. flag_in is not used because 0 must pass
    // here, to clear every flag. The mask also guarantees that the PxU16 cast loses no bit.
    if (j && (flags & ~joint_operations_detail::DISTANCE_FLAG_BITS) == 0) {
        j->setDistanceJointFlags(PxDistanceJointFlags(static_cast<PxU16>(flags)));
    }
}

// --- D6 ----------------------------------------------------------------------------------------------------------

u32 d6_motion(const Joint &joint, u32 axis)
{
    const auto *j = as<PxD6Joint>(joint);
    // Real motions run from 0 (locked) to 2 (free), so D6_MOTION_NONE, 6, cannot be mistaken for
    // one.
    return j && axis < PxD6Axis::eCOUNT ? u32(j->getMotion(static_cast<PxD6Axis::Enum>(axis))) : D6_MOTION_NONE;
}
void set_d6_motion(Joint &joint, u32 axis, u32 motion)
{
    auto *j = as<PxD6Joint>(joint);
    if (j && axis < PxD6Axis::eCOUNT && motion <= PxD6Motion::eFREE) {
        j->setMotion(static_cast<PxD6Axis::Enum>(axis), static_cast<PxD6Motion::Enum>(motion));
    }
}
f32 d6_twist(const Joint &joint)
{
    const auto *j = as<PxD6Joint>(joint);
    return j ? j->getTwist() : 0.0f;
}
f32 d6_swing_y_angle(const Joint &joint)
{
    const auto *j = as<PxD6Joint>(joint);
    return j ? j->getSwingYAngle() : 0.0f;
}
f32 d6_swing_z_angle(const Joint &joint)
{
    const auto *j = as<PxD6Joint>(joint);
    return j ? j->getSwingZAngle() : 0.0f;
}

bool d6_drive(const Joint &joint, u32 index, D6DriveValues &out)
{
    const auto *j = as<PxD6Joint>(joint);
    if (!j || index >= PxD6Drive::eCOUNT) {
        return false;
    }
    const PxD6JointDrive d = j->getDrive(static_cast<PxD6Drive::Enum>(index));
    // Of the drive's flags only acceleration is carried over. set_d6_drive builds a new
    // PxD6JointDrive from the same four values, so reading, changing one and writing back keeps
    // the other three.
    out = {d.stiffness, d.damping, d.forceLimit, d.flags.isSet(PxD6JointDriveFlag::eACCELERATION)};
    return true;
}
void set_d6_drive(Joint &joint, u32 index, const D6DriveValues &drive)
{
    auto *j = as<PxD6Joint>(joint);
    if (j && index < PxD6Drive::eCOUNT) {
        j->setDrive(static_cast<PxD6Drive::Enum>(index),
                    PxD6JointDrive(drive.stiffness, drive.damping, drive.force_limit, drive.acceleration));
    }
}
bool d6_drive_position(const Joint &joint, Quaternion &out_rotation, Vector3 &out_position)
{
    const auto *j = as<PxD6Joint>(joint);
    if (!j) {
        return false;
    }
    const PxTransform pose = j->getDrivePosition();
    out_rotation = {pose.q.x, pose.q.y, pose.q.z, pose.q.w};
    out_position = joint_operations_detail::engine(pose.p);
    return true;
}
void set_d6_drive_position(Joint &joint, const Quaternion &rotation, const Vector3 &position)
{
    if (auto *j = as<PxD6Joint>(joint)) {
        j->setDrivePosition(PxTransform(joint_operations_detail::px(position),
                                        PxQuat(rotation.x, rotation.y, rotation.z, rotation.w)));
    }
}
bool d6_drive_velocity(const Joint &joint, Vector3 &out_linear, Vector3 &out_angular)
{
    const auto *j = as<PxD6Joint>(joint);
    if (!j) {
        return false;
    }
    PxVec3 linear, angular;
    j->getDriveVelocity(linear, angular);
    out_linear = joint_operations_detail::engine(linear);
    out_angular = joint_operations_detail::engine(angular);
    return true;
}
void set_d6_drive_velocity(Joint &joint, const Vector3 &linear, const Vector3 &angular)
{
    if (auto *j = as<PxD6Joint>(joint)) {
        j->setDriveVelocity(joint_operations_detail::px(linear), joint_operations_detail::px(angular));
    }
}

// --- limits ------------------------------------------------------------------------------------------------------

PxJointLimitCone spherical_limit(const Joint &joint)
{
    const auto *j = as<PxSphericalJoint>(joint);
    return j ? j->getLimitCone() : joint_operations_detail::with_default_bounce(PxJointLimitCone(0.0f, 0.0f, 0.0f));
}
void set_spherical_limit(Joint &joint, const PxJointLimitCone &limit)
{
    if (auto *j = as<PxSphericalJoint>(joint)) {
        j->setLimitCone(limit);
    }
}
PxJointAngularLimitPair revolute_limit(const Joint &joint)
{
    const auto *j = as<PxRevoluteJoint>(joint);
    return j ? j->getLimit()
             : joint_operations_detail::with_default_bounce(PxJointAngularLimitPair(0.0f, 0.0f, 0.0f));
}
void set_revolute_limit(Joint &joint, const PxJointAngularLimitPair &limit)
{
    if (auto *j = as<PxRevoluteJoint>(joint)) {
        j->setLimit(limit);
    }
}
PxJointLinearLimitPair prismatic_limit(const Joint &joint)
{
    const auto *j = as<PxPrismaticJoint>(joint);
    return j ? j->getLimit() : PxJointLinearLimitPair(0.0f, 0.0f, 0.0f);
}
void set_prismatic_limit(Joint &joint, const PxJointLinearLimitPair &limit)
{
    if (auto *j = as<PxPrismaticJoint>(joint)) {
        j->setLimit(limit);
    }
}
DistanceLimitValues distance_limits(const Joint &joint)
{
    const auto *j = as<PxDistanceJoint>(joint);
    if (!j) {
        return {};
    }
    // The braces fill DistanceLimitValues by position. All five are f32, so a changed order here
    // or in the struct would swap values without a compile error.
    return {j->getMinDistance(), j->getMaxDistance(), j->getTolerance(), j->getStiffness(), j->getDamping()};
}
void set_distance_limits(Joint &joint, const DistanceLimitValues &limits)
{
    if (auto *j = as<PxDistanceJoint>(joint)) {
        // Five separate layer calls, where the other kinds hand over one record, so the layer
        // judges each value by itself. The distances and the spring act only while their flags are
        // on (set_distance_joint_flags).
        j->setMinDistance(limits.min_distance);
        j->setMaxDistance(limits.max_distance);
        j->setTolerance(limits.tolerance);
        j->setStiffness(limits.stiffness);
        j->setDamping(limits.damping);
    }
}
PxJointLinearLimit d6_linear_limit(const Joint &joint)
{
    const auto *j = as<PxD6Joint>(joint);
    return j ? j->getLinearLimit() : PxJointLinearLimit(0.0f, 0.0f);
}
// One limit serves the three linear axes, and it acts only along those whose motion is limited
// (set_d6_motion).
void set_d6_linear_limit(Joint &joint, const PxJointLinearLimit &limit)
{
    if (auto *j = as<PxD6Joint>(joint)) {
        j->setLinearLimit(limit);
    }
}
PxJointAngularLimitPair d6_twist_limit(const Joint &joint)
{
    const auto *j = as<PxD6Joint>(joint);
    return j ? j->getTwistLimit()
             : joint_operations_detail::with_default_bounce(PxJointAngularLimitPair(0.0f, 0.0f, 0.0f));
}
// Twist is the turn about the joint frame's x axis, limited by a lower and an upper angle; the
// limit takes effect when that axis's motion is limited.
void set_d6_twist_limit(Joint &joint, const PxJointAngularLimitPair &limit)
{
    if (auto *j = as<PxD6Joint>(joint)) {
        j->setTwistLimit(limit);
    }
}
PxJointLimitCone d6_swing_limit(const Joint &joint)
{
    const auto *j = as<PxD6Joint>(joint);
    return j ? j->getSwingLimit() : joint_operations_detail::with_default_bounce(PxJointLimitCone(0.0f, 0.0f, 0.0f));
}
void set_d6_swing_limit(Joint &joint, const PxJointLimitCone &limit)
{
    if (auto *j = as<PxD6Joint>(joint)) {
        j->setSwingLimit(limit);
    }
}

} // namespace ironfern
