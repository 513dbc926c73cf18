// Joints of the PhysX-shaped layer: a constraint between two rigid actors, or between one actor and the world (a
// null actor), each side holding a pose in its actor's frame (in world space for the world's side). Joints are made by
// the Px*JointCreate functions and owned by the caller until release(). A joint simulates while every actor it has is
// in the same scene and it is not broken; it breaks when the impulse it applies in a step exceeds its break force (or
// torque) times the step, and at once in the next step when either was set to 0 or below. A broken joint stays
// allocated and reports eBROKEN. Releasing an actor leaves its joints with no actor on that side, broken; they are
// still the caller's to release. Stored limits, drives and flags read back exactly as they were set.
//
// A limit with stiffness 0 is hard: the joint stops at it, bouncing back with its restitution when it meets the limit
// faster than its bounce threshold. A limit with stiffness above 0 is soft: past it a spring of that stiffness and
// damping pulls the joint back. Drives push with at most their force limit; an acceleration drive's stiffness and
// damping are scaled by the bodies' mass (or inertia) about the driven axis, so it moves light and heavy bodies alike.
// Springs are applied once per step from the state the step begins with: a stiffness the step cannot follow (angular
// frequency times step above 1/4) is lowered to the largest it can, as is a damping that would reverse the motion in
// one step. A joint that bounces off a hard limit turns round once it is within the limit's contact distance, or as
// soon as Bullet would start braking it (a few steps' travel from the limit), so a little before the limit; a
// revolute drive's gear ratio is stored only. Main thread, never while the joint's scene simulates except for the getters.
#pragma once

#include "platform/physx/px_actor.h"

namespace ironfern {

class PxPhysics;
class PxJoint;
class PxConstraint;
class PxSphericalJoint;
class PxRevoluteJoint;
class PxPrismaticJoint;
class PxFixedJoint;
class PxDistanceJoint;
class PxD6Joint;

struct PxJointConcreteType {
    enum Enum : PxU16 {
        eSPHERICAL = 256,
        eREVOLUTE = 257,
        ePRISMATIC = 258,
        eFIXED = 259,
        eDISTANCE = 260,
        eD6 = 261,
    };
};

struct PxJointActorIndex {
    enum Enum : PxU32 { eACTOR0 = 0, eACTOR1 = 1, COUNT = 2 };
};

struct PxConstraintFlag {
    enum Enum : PxU16 {
        eBROKEN = 1 << 0,
        ePROJECT_TO_ACTOR0 = 1 << 1,
        ePROJECT_TO_ACTOR1 = 1 << 2,
        eCOLLISION_ENABLED = 1 << 3,
        eVISUALIZATION = 1 << 4,
    };
};
using PxConstraintFlags = PxFlags<PxConstraintFlag::Enum, PxU16>;

// What getExternalReference answers for a joint's constraint.
struct PxConstraintExtIDs {
    enum Enum : PxU32 { eJOINT = 1 };
};

class PxCollection;

namespace px_detail {
inline bool is_joint_type(PxConcreteType::Enum t)
{
    return static_cast<PxU16>(t) >= PxJointConcreteType::eSPHERICAL &&
           static_cast<PxU16>(t) <= PxJointConcreteType::eD6;
}
template <> inline bool is_kind<PxConstraint>(PxConcreteType::Enum t)
{
    return t == PxConcreteType::eCONSTRAINT;
}
template <> inline bool is_kind<PxJoint>(PxConcreteType::Enum t)
{
    return is_joint_type(t);
}
template <> inline bool is_kind<PxSphericalJoint>(PxConcreteType::Enum t)
{
    return t == static_cast<PxConcreteType::Enum>(PxJointConcreteType::eSPHERICAL);
}
template <> inline bool is_kind<PxRevoluteJoint>(PxConcreteType::Enum t)
{
    return t == static_cast<PxConcreteType::Enum>(PxJointConcreteType::eREVOLUTE);
}
template <> inline bool is_kind<PxPrismaticJoint>(PxConcreteType::Enum t)
{
    return t == static_cast<PxConcreteType::Enum>(PxJointConcreteType::ePRISMATIC);
}
template <> inline bool is_kind<PxFixedJoint>(PxConcreteType::Enum t)
{
    return t == static_cast<PxConcreteType::Enum>(PxJointConcreteType::eFIXED);
}
template <> inline bool is_kind<PxDistanceJoint>(PxConcreteType::Enum t)
{
    return t == static_cast<PxConcreteType::Enum>(PxJointConcreteType::eDISTANCE);
}
template <> inline bool is_kind<PxD6Joint>(PxConcreteType::Enum t)
{
    return t == static_cast<PxConcreteType::Enum>(PxJointConcreteType::eD6);
}
} // namespace px_detail

// The part of a joint the actors know: getConstraints of PxRigidActor lists them. Released with its joint.
class PxConstraint : public PxBase {
public:
    virtual PxScene *getScene() const = 0;
    virtual void getActors(PxRigidActor *&out_actor0, PxRigidActor *&out_actor1) const = 0;
    // Force and torque above which the joint breaks; 0 or below breaks it in the next step.
    virtual void setBreakForce(PxReal force, PxReal torque) = 0;
    virtual void getBreakForce(PxReal &out_force, PxReal &out_torque) const = 0;
    virtual PxConstraintFlags getFlags() const = 0;
    // eBROKEN cannot be set or cleared here: only the simulation (or the loss of an actor) breaks a joint.
    virtual void setFlag(PxConstraintFlag::Enum flag, bool value) = 0;
    virtual void setFlags(PxConstraintFlags flags) = 0;
    // The joint, with type_id eJOINT.
    virtual void *getExternalReference(PxU32 &out_type_id) = 0;

protected:
    PxConstraint() : PxBase(PxConcreteType::eCONSTRAINT) {}
};

class PxJoint : public PxBase {
public:
    virtual void getActors(PxRigidActor *&out_actor0, PxRigidActor *&out_actor1) const = 0;
    // A pose that is not valid (non-finite, not a unit quaternion) is reported and ignored.
    virtual void setLocalPose(PxJointActorIndex::Enum actor, const PxTransform &pose) = 0;
    virtual PxTransform getLocalPose(PxJointActorIndex::Enum actor) const = 0;
    virtual void setBreakForce(PxReal force, PxReal torque) = 0;
    virtual void getBreakForce(PxReal &out_force, PxReal &out_torque) const = 0;
    virtual void setConstraintFlag(PxConstraintFlag::Enum flag, bool value) = 0;
    virtual void setConstraintFlags(PxConstraintFlags flags) = 0;
    virtual PxConstraintFlags getConstraintFlags() const = 0;
    virtual PxConstraint *getConstraint() const = 0;
    // The scene it simulates in, or null.
    virtual PxScene *getScene() const = 0;

    void *userData = nullptr;

protected:
    using PxBase::PxBase;
};

// --- limits and drives -----------------------------------------------------------------------------------------

class PxJointLimitParameters {
public:
    PxReal restitution = 0.0f;
    PxReal bounceThreshold = 0.0f;
    PxReal stiffness = 0.0f;
    PxReal damping = 0.0f;
    PxReal contactDistance = 0.0f;

    // Restitution in [0, 1]; stiffness, damping, bounce threshold and contact distance finite and not negative.
    bool isValid() const;
    bool isSoft() const { return stiffness > 0.0f || damping > 0.0f; }
};

// A distance from the joint's origin (the D6 joint's linear limit).
class PxJointLinearLimit : public PxJointLimitParameters {
public:
    PxReal value;
    explicit PxJointLinearLimit(PxReal extent, PxReal contact_distance = 0.01f) : value(extent)
    {
        contactDistance = contact_distance;
    }
    bool isValid() const;
};

class PxJointLinearLimitPair : public PxJointLimitParameters {
public:
    PxReal upper, lower;
    PxJointLinearLimitPair(PxReal lower_limit, PxReal upper_limit, PxReal contact_distance = 0.01f)
        : upper(upper_limit), lower(lower_limit)
    {
        contactDistance = contact_distance;
    }
    // Also upper >= lower and a contact distance within upper - lower.
    bool isValid() const;
};

class PxJointAngularLimitPair : public PxJointLimitParameters {
public:
    PxReal upper, lower;
    PxJointAngularLimitPair(PxReal lower_limit, PxReal upper_limit, PxReal contact_distance = 0.1f)
        : upper(upper_limit), lower(lower_limit)
    {
        contactDistance = contact_distance;
    }
    bool isValid() const;
};

// An elliptical cone around the joint's x axis: half angles about y and about z.
class PxJointLimitCone : public PxJointLimitParameters {
public:
    PxReal yAngle, zAngle;
    PxJointLimitCone(PxReal y_limit_angle, PxReal z_limit_angle, PxReal contact_distance = 0.1f)
        : yAngle(y_limit_angle), zAngle(z_limit_angle)
    {
        contactDistance = contact_distance;
    }
    bool isValid() const;
};

// --- the six kinds ---------------------------------------------------------------------------------------------

struct PxSphericalJointFlag {
    enum Enum : PxU16 { eLIMIT_ENABLED = 1 << 1 };
};
using PxSphericalJointFlags = PxFlags<PxSphericalJointFlag::Enum, PxU16>;

// Keeps the two origins together; rotation free, or inside the limit cone when enabled.
class PxSphericalJoint : public PxJoint {
public:
    virtual void setLimitCone(const PxJointLimitCone &limit) = 0;
    virtual PxJointLimitCone getLimitCone() const = 0;
    virtual void setSphericalJointFlag(PxSphericalJointFlag::Enum flag, bool value) = 0;
    virtual void setSphericalJointFlags(PxSphericalJointFlags flags) = 0;
    virtual PxSphericalJointFlags getSphericalJointFlags() const = 0;

protected:
    PxSphericalJoint() : PxJoint(static_cast<PxConcreteType::Enum>(PxJointConcreteType::eSPHERICAL)) {}
};

struct PxRevoluteJointFlag {
    enum Enum : PxU16 { eLIMIT_ENABLED = 1 << 0, eDRIVE_ENABLED = 1 << 1, eDRIVE_FREESPIN = 1 << 2 };
};
using PxRevoluteJointFlags = PxFlags<PxRevoluteJointFlag::Enum, PxU16>;

// Rotation about the joint's x axis only.
class PxRevoluteJoint : public PxJoint {
public:
    virtual void setLimit(const PxJointAngularLimitPair &limit) = 0;
    virtual PxJointAngularLimitPair getLimit() const = 0;
    virtual void setDriveVelocity(PxReal velocity) = 0;
    virtual PxReal getDriveVelocity() const = 0;
    virtual void setDriveForceLimit(PxReal limit) = 0;
    virtual PxReal getDriveForceLimit() const = 0;
    virtual void setRevoluteJointFlag(PxRevoluteJointFlag::Enum flag, bool value) = 0;
    virtual void setRevoluteJointFlags(PxRevoluteJointFlags flags) = 0;
    virtual PxRevoluteJointFlags getRevoluteJointFlags() const = 0;
    virtual void setDriveGearRatio(PxReal ratio) = 0;
    virtual PxReal getDriveGearRatio() const = 0;
    // The rotation of the second frame about the first frame's x axis, in (-pi, pi], and its rate.
    virtual PxReal getAngle() const = 0;
    virtual PxReal getVelocity() const = 0;

protected:
    PxRevoluteJoint() : PxJoint(static_cast<PxConcreteType::Enum>(PxJointConcreteType::eREVOLUTE)) {}
};

struct PxPrismaticJointFlag {
    enum Enum : PxU16 { eLIMIT_ENABLED = 1 << 1 };
};
using PxPrismaticJointFlags = PxFlags<PxPrismaticJointFlag::Enum, PxU16>;

// Translation along the joint's x axis only.
class PxPrismaticJoint : public PxJoint {
public:
    virtual void setLimit(const PxJointLinearLimitPair &limit) = 0;
    virtual PxJointLinearLimitPair getLimit() const = 0;
    virtual void setPrismaticJointFlag(PxPrismaticJointFlag::Enum flag, bool value) = 0;
    virtual void setPrismaticJointFlags(PxPrismaticJointFlags flags) = 0;
    virtual PxPrismaticJointFlags getPrismaticJointFlags() const = 0;
    // The second frame's origin along the first frame's x axis, and its rate.
    virtual PxReal getPosition() const = 0;
    virtual PxReal getVelocity() const = 0;

protected:
    PxPrismaticJoint() : PxJoint(static_cast<PxConcreteType::Enum>(PxJointConcreteType::ePRISMATIC)) {}
};

class PxFixedJoint : public PxJoint {
protected:
    PxFixedJoint() : PxJoint(static_cast<PxConcreteType::Enum>(PxJointConcreteType::eFIXED)) {}
};

struct PxDistanceJointFlag {
    enum Enum : PxU16 { eMAX_DISTANCE_ENABLED = 1 << 1, eMIN_DISTANCE_ENABLED = 1 << 2, eSPRING_ENABLED = 1 << 3 };
};
using PxDistanceJointFlags = PxFlags<PxDistanceJointFlag::Enum, PxU16>;

// Keeps the distance between the two origins within [min, max] (each bound only when its flag is set).
class PxDistanceJoint : public PxJoint {
public:
    virtual PxReal getDistance() const = 0;
    virtual void setMinDistance(PxReal distance) = 0;
    virtual PxReal getMinDistance() const = 0;
    virtual void setMaxDistance(PxReal distance) = 0;
    virtual PxReal getMaxDistance() const = 0;
    virtual void setTolerance(PxReal tolerance) = 0;
    virtual PxReal getTolerance() const = 0;
    virtual void setStiffness(PxReal stiffness) = 0;
    virtual PxReal getStiffness() const = 0;
    virtual void setDamping(PxReal damping) = 0;
    virtual PxReal getDamping() const = 0;
    virtual void setDistanceJointFlag(PxDistanceJointFlag::Enum flag, bool value) = 0;
    virtual void setDistanceJointFlags(PxDistanceJointFlags flags) = 0;
    virtual PxDistanceJointFlags getDistanceJointFlags() const = 0;

protected:
    PxDistanceJoint() : PxJoint(static_cast<PxConcreteType::Enum>(PxJointConcreteType::eDISTANCE)) {}
};

struct PxD6Axis {
    enum Enum : PxU32 { eX = 0, eY = 1, eZ = 2, eTWIST = 3, eSWING1 = 4, eSWING2 = 5, eCOUNT = 6 };
};
struct PxD6Motion {
    enum Enum : PxU32 { eLOCKED = 0, eLIMITED = 1, eFREE = 2 };
};
// Drives 0 to 2 are linear, 3 to 5 angular.
struct PxD6Drive {
    enum Enum : PxU32 { eX = 0, eY = 1, eZ = 2, eSWING = 3, eTWIST = 4, eSLERP = 5, eCOUNT = 6 };
};
struct PxD6JointDriveFlag {
    enum Enum : PxU32 { eACCELERATION = 1 << 0 };
};
using PxD6JointDriveFlags = PxFlags<PxD6JointDriveFlag::Enum, PxU32>;

class PxD6JointDrive {
public:
    PxReal stiffness = 0.0f;
    PxReal damping = 0.0f;
    PxReal forceLimit = 3.4028235e38f;
    PxD6JointDriveFlags flags;

    PxD6JointDrive() = default;
    PxD6JointDrive(PxReal drive_stiffness, PxReal drive_damping, PxReal drive_force_limit, bool is_acceleration = false)
        : stiffness(drive_stiffness), damping(drive_damping), forceLimit(drive_force_limit)
    {
        if (is_acceleration) {
            flags.set(PxD6JointDriveFlag::eACCELERATION);
        }
    }
    bool isValid() const;
};

// Each of the six degrees of freedom locked, limited or free (all locked at creation), with six drives.
class PxD6Joint : public PxJoint {
public:
    virtual void setMotion(PxD6Axis::Enum axis, PxD6Motion::Enum motion) = 0;
    virtual PxD6Motion::Enum getMotion(PxD6Axis::Enum axis) const = 0;
    virtual void setLinearLimit(const PxJointLinearLimit &limit) = 0;
    virtual PxJointLinearLimit getLinearLimit() const = 0;
    virtual void setTwistLimit(const PxJointAngularLimitPair &limit) = 0;
    virtual PxJointAngularLimitPair getTwistLimit() const = 0;
    virtual void setSwingLimit(const PxJointLimitCone &limit) = 0;
    virtual PxJointLimitCone getSwingLimit() const = 0;
    // An index outside PxD6Drive is reported and ignored (and answers a default drive).
    virtual void setDrive(PxD6Drive::Enum index, const PxD6JointDrive &drive) = 0;
    virtual PxD6JointDrive getDrive(PxD6Drive::Enum index) const = 0;
    virtual void setDrivePosition(const PxTransform &pose) = 0;
    virtual PxTransform getDrivePosition() const = 0;
    virtual void setDriveVelocity(const PxVec3 &linear, const PxVec3 &angular) = 0;
    virtual void getDriveVelocity(PxVec3 &out_linear, PxVec3 &out_angular) const = 0;
    // The second frame's rotation in the first, split into a twist about x and a swing after it: the twist angle in
    // (-pi, pi] and the swing's y and z angles.
    virtual PxReal getTwist() const = 0;
    virtual PxReal getSwingYAngle() const = 0;
    virtual PxReal getSwingZAngle() const = 0;

protected:
    PxD6Joint() : PxJoint(static_cast<PxConcreteType::Enum>(PxJointConcreteType::eD6)) {}
};

// Null (reported) when both actors are null or the same, an actor is not a rigid actor, or a pose is not valid.
PxSphericalJoint *PxSphericalJointCreate(PxPhysics &physics, PxRigidActor *actor0, const PxTransform &local_frame0,
                                         PxRigidActor *actor1, const PxTransform &local_frame1);
PxRevoluteJoint *PxRevoluteJointCreate(PxPhysics &physics, PxRigidActor *actor0, const PxTransform &local_frame0,
                                       PxRigidActor *actor1, const PxTransform &local_frame1);
PxPrismaticJoint *PxPrismaticJointCreate(PxPhysics &physics, PxRigidActor *actor0, const PxTransform &local_frame0,
                                         PxRigidActor *actor1, const PxTransform &local_frame1);
PxFixedJoint *PxFixedJointCreate(PxPhysics &physics, PxRigidActor *actor0, const PxTransform &local_frame0,
                                 PxRigidActor *actor1, const PxTransform &local_frame1);
PxDistanceJoint *PxDistanceJointCreate(PxPhysics &physics, PxRigidActor *actor0, const PxTransform &local_frame0,
                                       PxRigidActor *actor1, const PxTransform &local_frame1);
PxD6Joint *PxD6JointCreate(PxPhysics &physics, PxRigidActor *actor0, const PxTransform &local_frame0,
                           PxRigidActor *actor1, const PxTransform &local_frame1);

} // namespace ironfern
