// Mass helpers over a body's simulation shapes (shapes without eSIMULATION_SHAPE never count). Spheres, boxes,
// capsules and convex meshes have mass properties; a plane, triangle mesh or height field simulation shape makes the
// computation fail (reported, the body unchanged). The result sets the mass, the centre-of-mass pose (principal axes)
// and the mass-space inertia. A body without simulation shapes gets mass 1 and inertia (1, 1, 1) at its origin.
#pragma once

#include "platform/physx/px_actor.h"

namespace ironfern {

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
    // Velocity of the body at a world point.
    static PxVec3 getVelocityAtPos(const PxRigidBody &body, const PxVec3 &position);
};

} // namespace ironfern
