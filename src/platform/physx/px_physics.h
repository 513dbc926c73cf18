// The physics object of the PhysX-shaped layer: it makes scenes, actors, materials and meshes. One lives at a time,
// made over the living foundation by PxCreateBasePhysics and released after every object it made. Meshes made from
// cooked bytes (px_cooked_format.h) answer null when the bytes are foreign, truncated or inconsistent, with an
// eINVALID_PARAMETER report naming what failed. Main thread.
#pragma once

#include "platform/physx/px_foundation.h"
#include "platform/physx/px_scene.h"
#include "platform/physx/px_stream.h"

namespace ironfern {

class PxProfileZoneManager;

class PxPhysics {
public:
    virtual void release() = 0;
    virtual PxFoundation &getFoundation() = 0;
    virtual const PxTolerancesScale &getTolerancesScale() const = 0;

    // Null with eINVALID_PARAMETER when the description is not valid.
    virtual PxScene *createScene(const PxSceneDesc &desc) = 0;
    virtual PxU32 getNbScenes() const = 0;

    // Null with eINVALID_PARAMETER for a pose that is not valid (non-finite or not a unit quaternion).
    virtual PxRigidStatic *createRigidStatic(const PxTransform &pose) = 0;
    virtual PxRigidDynamic *createRigidDynamic(const PxTransform &pose) = 0;

    virtual PxMaterial *createMaterial(PxReal static_friction, PxReal dynamic_friction, PxReal restitution) = 0;
    virtual PxU32 getNbMaterials() const = 0;

    virtual PxConvexMesh *createConvexMesh(PxInputStream &stream) = 0;
    virtual PxTriangleMesh *createTriangleMesh(PxInputStream &stream) = 0;
    virtual PxHeightField *createHeightField(PxInputStream &stream) = 0;
    virtual PxHeightField *createHeightField(const PxHeightFieldDesc &desc) = 0;
    virtual PxU32 getNbConvexMeshes() const = 0;
    virtual PxU32 getNbTriangleMeshes() const = 0;
    virtual PxU32 getNbHeightFields() const = 0;

protected:
    virtual ~PxPhysics() = default;
};

// Null when version is not PX_PHYSICS_VERSION, the foundation is not the living one, a physics object already lives
// or the scale is not valid (reported). allocation tracking and the profile-zone manager are not used.
PxPhysics *PxCreateBasePhysics(PxU32 version, PxFoundation &foundation, const PxTolerancesScale &scale,
                               bool track_outstanding_allocations = false,
                               PxProfileZoneManager *profile_zone_manager = nullptr);
inline PxPhysics *PxCreatePhysics(PxU32 version, PxFoundation &foundation, const PxTolerancesScale &scale,
                                  bool track_outstanding_allocations = false,
                                  PxProfileZoneManager *profile_zone_manager = nullptr)
{
    return PxCreateBasePhysics(version, foundation, scale, track_outstanding_allocations, profile_zone_manager);
}
// The living physics object, or null.
PxPhysics *PxGetPhysics();

// Height fields are always available here; kept for the start-up order the engine follows.
void PxRegisterHeightFields(PxPhysics &physics);
// The extension helpers (PxRigidBodyExt); true once started.
bool PxInitExtensions(PxPhysics &physics);
void PxCloseExtensions();
bool PxExtensionsStarted();

} // namespace ironfern
