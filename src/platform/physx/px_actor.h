// Actors of the PhysX-shaped layer: rigid statics and rigid dynamics with their shapes. Poses are actor-frame poses;
// a body's centre of mass is a pose in the actor frame (getCMassLocalPose), so moving it never moves the actor. An
// actor belongs to at most one scene; releasing it removes it from its scene first and releases its shapes. Made by
// PxPhysics::createRigidStatic / createRigidDynamic. Main thread, never while the actor's scene simulates (between
// simulate and fetchResults) except for the getters.
#pragma once

#include "platform/physx/px_shape.h"

namespace ironfern {

class PxScene;
class PxConstraint;

struct PxActorType {
    enum Enum : PxI32 {
        eRIGID_STATIC = 0,
        eRIGID_DYNAMIC = 1,
        ePARTICLE_SYSTEM = 2,
        ePARTICLE_FLUID = 3,
        eARTICULATION_LINK = 4,
        eCLOTH = 5,
    };
};

struct PxActorFlag {
    enum Enum : PxU8 {
        eVISUALIZATION = 1 << 0,
        eDISABLE_GRAVITY = 1 << 1,
        eSEND_SLEEP_NOTIFIES = 1 << 2,
        eDISABLE_SIMULATION = 1 << 3,
    };
};
using PxActorFlags = PxFlags<PxActorFlag::Enum, PxU8>;

class PxActor : public PxBase {
public:
    virtual PxActorType::Enum getType() const = 0;
    // The scene the actor is in, or null.
    virtual PxScene *getScene() const = 0;
    virtual void setName(const char *name) = 0;
    virtual const char *getName() const = 0;
    virtual PxBounds3 getWorldBounds(float inflation = 1.01f) const = 0;
    virtual void setActorFlag(PxActorFlag::Enum flag, bool value) = 0;
    virtual void setActorFlags(PxActorFlags flags) = 0;
    virtual PxActorFlags getActorFlags() const = 0;

    void *userData = nullptr;

protected:
    using PxBase::PxBase;
};

class PxRigidActor : public PxActor {
public:
    virtual PxTransform getGlobalPose() const = 0;
    // Teleports the actor; wakes a body when autowake (a body in a scene).
    virtual void setGlobalPose(const PxTransform &pose, bool autowake = true) = 0;

    // A shape of this actor alone, with the given materials (at least one). Null with eINVALID_PARAMETER for an
    // invalid geometry, a null material, or a plane, triangle mesh or height field simulated on a dynamic that is
    // not kinematic.
    virtual PxShape *createShape(const PxGeometry &geometry, PxMaterial *const *materials, PxU16 material_count,
                                 PxShapeFlags flags = PxShapeFlags(
                                     static_cast<PxU8>(PxShapeFlag::eVISUALIZATION | PxShapeFlag::eSCENE_QUERY_SHAPE |
                                                       PxShapeFlag::eSIMULATION_SHAPE))) = 0;
    PxShape *createShape(const PxGeometry &geometry, const PxMaterial &material,
                         PxShapeFlags flags = PxShapeFlags(static_cast<PxU8>(PxShapeFlag::eVISUALIZATION |
                                                                             PxShapeFlag::eSCENE_QUERY_SHAPE |
                                                                             PxShapeFlag::eSIMULATION_SHAPE)))
    {
        PxMaterial *m = const_cast<PxMaterial *>(&material);
        return createShape(geometry, &m, 1, flags);
    }
    // Removes and releases the shape.
    virtual void detachShape(PxShape &shape, bool wake_on_lost_touch = true) = 0;
    virtual PxU32 getNbShapes() const = 0;
    // Copies up to buffer_size shape pointers from start_index on; answers how many were copied.
    virtual PxU32 getShapes(PxShape **out_buffer, PxU32 buffer_size, PxU32 start_index = 0) const = 0;
    // The constraints of the joints attached to the actor, oldest first; copies up to buffer_size from start_index
    // on and answers how many were copied.
    PxU32 getNbConstraints() const;
    PxU32 getConstraints(PxConstraint **out_buffer, PxU32 buffer_size, PxU32 start_index = 0) const;

protected:
    using PxActor::PxActor;
};

class PxRigidStatic : public PxRigidActor {
protected:
    PxRigidStatic() : PxRigidActor(PxConcreteType::eRIGID_STATIC) {}
};

struct PxRigidBodyFlag {
    enum Enum : PxU8 {
        eKINEMATIC = 1 << 0,
        eUSE_KINEMATIC_TARGET_FOR_SCENE_QUERIES = 1 << 1,
        eENABLE_CCD = 1 << 2,
        eENABLE_CCD_FRICTION = 1 << 3,
    };
};
using PxRigidBodyFlags = PxFlags<PxRigidBodyFlag::Enum, PxU8>;

struct PxForceMode {
    enum Enum : PxU32 {
        eFORCE = 0,
        eIMPULSE = 1,
        eVELOCITY_CHANGE = 2,
        eACCELERATION = 3,
    };
};

// The heaviest body and the largest inertia component the layer accepts.
constexpr PxReal PX_MAX_BODY_MASS = 1e7f;
constexpr PxReal PX_MAX_BODY_INERTIA = 1e12f;
// Solver iteration counts of a body and the Bullet passes each stands for (see setSolverIterationCounts).
constexpr PxU32 PX_MAX_SOLVER_ITERATIONS = 255;
constexpr PxU32 PX_JOINT_PASSES_PER_ITERATION = 15;
constexpr PxReal PX_CONTACT_PASSES_PER_ITERATION = 2.5f;

class PxRigidBody : public PxRigidActor {
public:
    // Pose of the centre of mass and of the principal axes of inertia in the actor frame.
    virtual void setCMassLocalPose(const PxTransform &pose) = 0;
    virtual PxTransform getCMassLocalPose() const = 0;
    // Where the centre of mass is in the world: (getGlobalPose() * getCMassLocalPose()).p, read straight from the
    // simulated body without going through the actor's quaternion pose (cheap enough for every body every frame).
    virtual PxVec3 getCMassGlobalPosition() const = 0;
    // Mass 0 stands for infinite mass (an immovable body). A mass that is not finite, negative or above
    // PX_MAX_BODY_MASS is refused with a report and the body keeps its mass: above about 1.4e7 kg the solver takes
    // a body for an immovable one and it falls through static ground; PX_MAX_BODY_MASS rests on it.
    virtual void setMass(PxReal mass) = 0;
    virtual PxReal getMass() const = 0;
    virtual PxReal getInvMass() const = 0;
    // Diagonal inertia about the principal axes given by the centre-of-mass pose. Components that are not finite,
    // negative or above PX_MAX_BODY_INERTIA are refused with a report. An inertia far below what the body's shapes
    // give at its mass (a 1e6 kg body with the inertia of a 1,000 kg box) lets contacts turn the body instead of
    // holding it up: it sinks through the ground; nothing checks this here.
    virtual void setMassSpaceInertiaTensor(const PxVec3 &inertia) = 0;
    virtual PxVec3 getMassSpaceInertiaTensor() const = 0;

    virtual void setLinearDamping(PxReal damping) = 0;
    virtual PxReal getLinearDamping() const = 0;
    virtual void setAngularDamping(PxReal damping) = 0;
    virtual PxReal getAngularDamping() const = 0;

    // Velocities of the actor's centre of mass, in world space.
    virtual PxVec3 getLinearVelocity() const = 0;
    virtual void setLinearVelocity(const PxVec3 &velocity, bool autowake = true) = 0;
    virtual PxVec3 getAngularVelocity() const = 0;
    virtual void setAngularVelocity(const PxVec3 &velocity, bool autowake = true) = 0;

    // At the centre of mass, world space; ignored (with a report) for kinematics and bodies outside a scene.
    virtual void addForce(const PxVec3 &force, PxForceMode::Enum mode = PxForceMode::eFORCE, bool autowake = true) = 0;
    virtual void addTorque(const PxVec3 &torque, PxForceMode::Enum mode = PxForceMode::eFORCE,
                           bool autowake = true) = 0;
    virtual void clearForce(PxForceMode::Enum mode = PxForceMode::eFORCE) = 0;
    virtual void clearTorque(PxForceMode::Enum mode = PxForceMode::eFORCE) = 0;

    virtual void setRigidBodyFlag(PxRigidBodyFlag::Enum flag, bool value) = 0;
    virtual void setRigidBodyFlags(PxRigidBodyFlags flags) = 0;
    virtual PxRigidBodyFlags getRigidBodyFlags() const = 0;

    virtual void setMinCCDAdvanceCoefficient(PxReal coefficient) = 0;
    virtual PxReal getMinCCDAdvanceCoefficient() const = 0;
    virtual void setMaxDepenetrationVelocity(PxReal velocity) = 0;
    virtual PxReal getMaxDepenetrationVelocity() const = 0;

protected:
    using PxRigidActor::PxRigidActor;
};

class PxRigidDynamic : public PxRigidBody {
public:
    // The pose a kinematic reaches at the end of the next simulate, moving there with the velocity that takes it
    // (so it pushes the bodies in its way). Reported and ignored for a body that is not kinematic or not in a scene.
    virtual void setKinematicTarget(const PxTransform &destination) = 0;
    // False when no target is pending.
    virtual bool getKinematicTarget(PxTransform &out_target) const = 0;

    virtual bool isSleeping() const = 0;
    virtual void wakeUp() = 0;
    virtual void putToSleep() = 0;
    virtual void setSleepThreshold(PxReal threshold) = 0;
    virtual PxReal getSleepThreshold() const = 0;
    virtual void setWakeCounter(PxReal seconds) = 0;
    virtual PxReal getWakeCounter() const = 0;
    // How hard the solver works on the body (4 and 1 at creation; counts outside [1, PX_MAX_SOLVER_ITERATIONS] are
    // reported and ignored). Bullet's sequential-impulse passes converge more slowly than PhysX's iterations, so a
    // count stands for several passes: a joint is solved in PX_JOINT_PASSES_PER_ITERATION passes per position
    // iteration of the larger count of its two bodies (a static or world side counts nothing), and each step solves
    // contacts in PX_CONTACT_PASSES_PER_ITERATION passes (rounded up) per iteration of the largest position count
    // among the scene's awake bodies (4 when none is awake). The velocity count is stored only: Bullet has no
    // separate velocity passes.
    virtual void setSolverIterationCounts(PxU32 position_iterations, PxU32 velocity_iterations = 1) = 0;
    virtual void getSolverIterationCounts(PxU32 &out_position_iterations, PxU32 &out_velocity_iterations) const = 0;

protected:
    PxRigidDynamic() : PxRigidBody(PxConcreteType::eRIGID_DYNAMIC) {}
};

} // namespace ironfern
