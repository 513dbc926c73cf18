// What scripts do with a joint: one operation per change or read, each for one kind of joint. Any operation may be
// called on any joint: on a joint of another kind a setter changes nothing and a getter answers the fixed default
// given with it, and the getters with out-values leave them untouched. Axis, drive, motion and flag values are the
// physics layer's; values outside their enumerations are treated as a joint of another kind. Limits the layer
// refuses (values that are not numbers, negative stiffness or damping, an upper bound below the lower) are reported
// there and leave the previous limit. Main thread.
#pragma once

#include "foundation/math_types.h"
#include "platform/physx/px_joint.h"

namespace ironfern {

class Joint;

// Any kind.
void set_break_force(Joint &joint, f32 force, f32 torque);

// Spherical, revolute and prismatic joints (false / nothing for the others).
bool limit_enabled(const Joint &joint);
void set_limit_enabled(Joint &joint, bool enabled);

// Revolute joints: 0 (1.0 for the gear ratio) and nothing for the others. Flags are PxRevoluteJointFlag values; a
// flag test is true when every bit of flag is set.
f32 revolute_angle(const Joint &joint);
f32 revolute_velocity(const Joint &joint);
f32 revolute_drive_velocity(const Joint &joint);
void set_revolute_drive_velocity(Joint &joint, f32 velocity);
f32 revolute_drive_force_limit(const Joint &joint);
void set_revolute_drive_force_limit(Joint &joint, f32 limit);
f32 revolute_drive_gear_ratio(const Joint &joint);
void set_revolute_drive_gear_ratio(Joint &joint, f32 ratio);
u16 revolute_joint_flags(const Joint &joint);
bool revolute_joint_flag_enabled(const Joint &joint, u32 flag);
void set_revolute_joint_flag_enabled(Joint &joint, u32 flag, bool enabled);
// Bits 0, 1 and 2 switch the limit, the drive and free spin; other bits are ignored.
void set_revolute_joint_flags(Joint &joint, u32 bits);

// Prismatic joints: 0 for the others.
f32 prismatic_position(const Joint &joint);
f32 prismatic_velocity(const Joint &joint);

// Distance joints: 0 / false / nothing for the others. Flags are PxDistanceJointFlag values.
f32 distance_distance(const Joint &joint);
u16 distance_joint_flags(const Joint &joint);
bool distance_joint_flag_enabled(const Joint &joint, u32 flag);
void set_distance_joint_flag_enabled(Joint &joint, u32 flag, bool enabled);
void set_distance_joint_flags(Joint &joint, u32 flags);

// D6 joints. A motion query answers 6 for the others (and for an axis outside PxD6Axis), angle queries 0.
inline constexpr u32 D6_MOTION_NONE = 6;
u32 d6_motion(const Joint &joint, u32 axis);
void set_d6_motion(Joint &joint, u32 axis, u32 motion);
f32 d6_twist(const Joint &joint);
f32 d6_swing_y_angle(const Joint &joint);
f32 d6_swing_z_angle(const Joint &joint);

struct D6DriveValues {
    f32 stiffness = 0.0f;
    f32 damping = 0.0f;
    f32 force_limit = 0.0f;
    bool acceleration = false;
};
// False, with out untouched, for the others and for an index outside PxD6Drive.
bool d6_drive(const Joint &joint, u32 index, D6DriveValues &out);
void set_d6_drive(Joint &joint, u32 index, const D6DriveValues &drive);
bool d6_drive_position(const Joint &joint, Quaternion &out_rotation, Vector3 &out_position);
void set_d6_drive_position(Joint &joint, const Quaternion &rotation, const Vector3 &position);
bool d6_drive_velocity(const Joint &joint, Vector3 &out_linear, Vector3 &out_angular);
void set_d6_drive_velocity(Joint &joint, const Vector3 &linear, const Vector3 &angular);

// Limit records, read and written whole. The defaults for other kinds: every value 0, except a bounce threshold of
// 0.5 for the spherical, revolute, twist and swing records.
PxJointLimitCone spherical_limit(const Joint &joint);
void set_spherical_limit(Joint &joint, const PxJointLimitCone &limit);
PxJointAngularLimitPair revolute_limit(const Joint &joint);
void set_revolute_limit(Joint &joint, const PxJointAngularLimitPair &limit);
PxJointLinearLimitPair prismatic_limit(const Joint &joint);
void set_prismatic_limit(Joint &joint, const PxJointLinearLimitPair &limit);

struct DistanceLimitValues {
    f32 min_distance = 0.0f;
    f32 max_distance = 0.0f;
    f32 tolerance = 0.0f;
    f32 stiffness = 0.0f;
    f32 damping = 0.0f;
};
DistanceLimitValues distance_limits(const Joint &joint);
void set_distance_limits(Joint &joint, const DistanceLimitValues &limits);

PxJointLinearLimit d6_linear_limit(const Joint &joint);
void set_d6_linear_limit(Joint &joint, const PxJointLinearLimit &limit);
PxJointAngularLimitPair d6_twist_limit(const Joint &joint);
void set_d6_twist_limit(Joint &joint, const PxJointAngularLimitPair &limit);
PxJointLimitCone d6_swing_limit(const Joint &joint);
void set_d6_swing_limit(Joint &joint, const PxJointLimitCone &limit);

} // namespace ironfern
