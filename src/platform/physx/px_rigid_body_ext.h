// Mass helpers over a body's simulation shapes (shapes without eSIMULATION_SHAPE never count). Spheres, boxes,
// capsules and convex meshes have mass properties; a plane, triangle mesh or height field simulation shape makes the
// computation fail (reported, the body unchanged). The result sets the mass, the centre-of-mass pose (principal axes)
// and the mass-space inertia. A body without simulation shapes gets mass 1 and inertia (1, 1, 1) at its origin.
// Then forces at points, one body at a time or held by many for the steps to come. Main thread, as the bodies' own
// calls.
#pragma once

#include "platform/physx/px_actor.h"

namespace ironfern {

// What readBodies gives of one body.
struct PxRigidBodyReading {
    PxVec3 cmass_position; // as getCMassGlobalPosition
    PxVec3 linear_velocity;
    PxReal mass;
    // Changes whenever a shape is attached to or detached from the body or a shape's geometry or simulation filter
    // changes (other shape edits may change it too); a stamp is never given to two bodies, so figures kept from a
    // body's shapes stay good while it holds.
    PxU64 shape_stamp;
};

class PxRigidBodyExt {
public:
    // Every simulation shape at the same density (> 0).
    static bool updateMassAndInertia(PxRigidBody &body, PxReal density, const PxVec3 *mass_local_pose = nullptr);
    // Densities per shape, in the order of the body's simulation shapes.
    static bool updateMassAndInertia(PxRigidBody &body, const PxReal *densities, PxU32 density_count,
                                     const PxVec3 *mass_local_pose = nullptr);
    // The shapes' mass distribution scaled to the given total mass (> 0, at most PX_MAX_BODY_MASS; refused with a
    // report otherwise, the body unchanged).
    static bool setMassAndUpdateInertia(PxRigidBody &body, PxReal mass, const PxVec3 *mass_local_pose = nullptr);

    // A force at a world point: the force at the centre of mass plus the torque of its lever.
    static void addForceAtPos(PxRigidBody &body, const PxVec3 &force, const PxVec3 &position,
                              PxForceMode::Enum mode = PxForceMode::eFORCE, bool wakeup = true);
    static void addForceAtLocalPos(PxRigidBody &body, const PxVec3 &force, const PxVec3 &local_position,
                                   PxForceMode::Enum mode = PxForceMode::eFORCE, bool wakeup = true);
    // Many bodies at once, for passes over every awake body each frame: a step in flight is waited for first (as
    // getLinearVelocity does); a null body reads as zeros with stamp 0.
    static void readBodies(PxRigidDynamic *const *bodies, PxU32 count, PxRigidBodyReading *out);
    // Forces held for the steps to come: each body adds forces[i] at the world point positions[i] to the forces it
    // holds, and every step its scene begins while the body is awake (and not kinematic) applies them as
    // addForceAtPos would at that step's start (eFORCE, no wake-up), until dropHeldForces. A kinematic body is
    // refused with a report; null bodies and bodies outside a scene are skipped, and a body leaving its scene drops
    // what it holds. A step in flight is waited for first.
    static void holdForcesAtPos(PxRigidDynamic *const *bodies, const PxVec3 *forces, const PxVec3 *positions,
                                PxU32 count);
    // Every force the scene's bodies hold is dropped; a step already begun applies those it began with.
    static void dropHeldForces(PxScene &scene);
    // Velocity of the body at a world point.
    static PxVec3 getVelocityAtPos(const PxRigidBody &body, const PxVec3 &position);
};

} // namespace ironfern
