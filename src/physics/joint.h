// Joints between actors, or between an actor and the world: the engine's record around a physics-layer joint, the
// two ways of making one (kind and frames; a unit resource's joint template), and the two rewrites of a joint's
// values, scaling with one of its actors and the unit conversion of baked physics data. The physics world keeps the
// records it makes in its joint set; the functions here only make, rewrite and free them. Main thread.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

class Allocator;
class PxBase;
class PxJoint;
class PxPhysics;
class PxRigidActor;
struct JointTemplate;

class Joint {
public:
    static constexpr u32 TAG = 0xe3372509u;

    u32 tag = TAG; // 0 once destroyed
    PxJoint *joint = nullptr;

    // The JointKind of the layer's joint, from its concrete type; JOINT_FIXED for anything else (joint_operations.cpp).
    u32 type() const;
    bool is_spherical() const;
    bool is_revolute() const;
    bool is_prismatic() const;
    bool is_fixed() const;
    bool is_distance() const;
    bool is_d6() const;
};

// The engine's joint kinds, shared with scripts.
enum JointKind : u32 {
    JOINT_SPHERICAL = 0,
    JOINT_REVOLUTE = 1,
    JOINT_PRISMATIC = 2,
    JOINT_FIXED = 3,
    JOINT_DISTANCE = 4,
    JOINT_D6 = 5,
    JOINT_KIND_COUNT = 6,
};

// Where each end's frame lies in a joint template's values (the record's bytes from 12 on, 4 per value), by end:
// the x axis, the y axis and the anchor.
inline constexpr u32 JOINT_X_AXIS[2] = {0, 3};
inline constexpr u32 JOINT_Y_AXIS[2] = {6, 9};
inline constexpr u32 JOINT_ANCHOR[2] = {15, 18};

// A null actor attaches its side to the world, its frame then being in world space. The frames' 3x3 parts must be
// rotations. Null, with nothing allocated, for a kind outside JointKind or when the layer refuses the actors.
Joint *create_joint(Allocator &allocator, PxPhysics &physics, u32 kind, PxRigidActor *first,
                    const Matrix4x4 &first_frame, PxRigidActor *second, const Matrix4x4 &second_frame);
// Frames from the template's axes and anchors; a spherical joint gets the template's cone (limit left off) unless
// its angle is the lowest float. A flagged global anchor becomes both ends' anchor and a flagged global axis both
// frames' x axis (the shortest turn of the world's x axis onto it), each taken into its actor's space at the
// actor's pose now (a world end keeps them in world space); an axis of no length turns nothing.
Joint *create_unit_joint(Allocator &allocator, PxPhysics &physics, const JointTemplate &description,
                         PxRigidActor *first, PxRigidActor *second);
// Releases the layer's joint and frees the record.
void destroy_joint(Allocator &allocator, Joint *joint);

// The joint's values after its actor was scaled by scale (the actor's side of the joint moves with it).
void scale_joint(PxJoint &joint, const PxRigidActor &actor, const Vector3 &scale);
// scale_joint for every joint attached to the actor.
void scale_actor_joints(PxRigidActor &actor, const Vector3 &scale);
// Converts the stiffnesses and force limits of baked joints to the engine's units, once per joint: only when actor
// is the joint's first actor or the joint has one actor. Objects that are not joints are left alone.
void convert_joint_units(PxBase &joint, PxRigidActor &actor, void *user);
// Places a baked joint of a unit's physics instance: frame (world space) becomes its local frame on the side the
// world holds, the second when it has a first actor, else the first. Objects that are not joints, and frames with
// values that are not finite, are left alone.
void place_instance_joint(PxBase &joint, const Matrix4x4 &frame);
// Every joint joining the two actors, in either order, breaks in the next simulation step.
void break_joints_between(PxRigidActor &a, PxRigidActor &b);

} // namespace ironfern
