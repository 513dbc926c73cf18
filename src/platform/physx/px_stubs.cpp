// Placeholder bodies until the Bullet-backed implementation lands.
#include "platform/physx/physx.h"

namespace ironfern {

PxReal px_combine(PxReal a, PxCombineMode::Enum, PxReal b, PxCombineMode::Enum)
{
    return (a + b) * 0.5f;
}
// The answer is null for any version and callbacks, so a caller must test the pointer before
// turning it into the PxFoundation reference that PxCreateBasePhysics takes.
PxFoundation *PxCreateFoundation(PxU32, PxAllocatorCallback &, PxErrorCallback &)
{
    return nullptr;
}
PxFoundation *PxGetFoundation()
{
    return nullptr;
}
PxDefaultCpuDispatcher *PxDefaultCpuDispatcherCreate(PxU32, PxU32 *)
{
    return nullptr;
}
PxPhysics *PxCreateBasePhysics(PxU32, PxFoundation &, const PxTolerancesScale &, bool, PxProfileZoneManager *)
{
    return nullptr;
}
PxPhysics *PxGetPhysics()
{
    return nullptr;
}
void PxRegisterHeightFields(PxPhysics &) {}
bool PxInitExtensions(PxPhysics &)
{
    return true;
}
void PxCloseExtensions() {}
bool PxExtensionsStarted()
{
    return false;
}
// False tells the caller that no mass or inertia was computed; the body is left untouched.
bool PxRigidBodyExt::updateMassAndInertia(PxRigidBody &, PxReal, const PxVec3 *)
{
    return false;
}
bool PxRigidBodyExt::updateMassAndInertia(PxRigidBody &, const PxReal *, PxU32, const PxVec3 *)
{
    return false;
}
bool PxRigidBodyExt::setMassAndUpdateInertia(PxRigidBody &, PxReal, const PxVec3 *)
{
    return false;
}
void PxRigidBodyExt::addForceAtPos(PxRigidBody &, const PxVec3 &, const PxVec3 &, PxForceMode::Enum, bool) {}
void PxRigidBodyExt::addForceAtLocalPos(PxRigidBody &, const PxVec3 &, const PxVec3 &, PxForceMode::Enum, bool) {}
PxVec3 PxRigidBodyExt::getVelocityAtPos(const PxRigidBody &, const PxVec3 &)
{
    // Empty braces give PxVec3's own defaults, so the velocity is zero at any point.
    return {};
}

} // namespace ironfern
