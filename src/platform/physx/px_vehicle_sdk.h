// The start-up and shut-down calls of the vehicle library: they keep the basis vectors and update mode the engine
// gives, which the drives read in every raycast and update (px_vehicle.h). Main thread, at start-up and shut-down.
#pragma once

#include "platform/physx/px_physics.h"

namespace ironfern {

class PxSerializationRegistry;

struct PxVehicleUpdateMode {
    enum Enum : PxU32 {
        eVELOCITY_CHANGE = 0,
        eACCELERATION = 1,
    };
};

bool PxInitVehicleSDK(PxPhysics &physics, PxSerializationRegistry *registry = nullptr);
void PxCloseVehicleSDK(PxSerializationRegistry *registry = nullptr);
void PxVehicleSetBasisVectors(const PxVec3 &up, const PxVec3 &forward);
void PxVehicleSetUpdateMode(PxVehicleUpdateMode::Enum mode);

bool PxVehicleSdkStarted();
PxVec3 PxVehicleUpVector();
PxVec3 PxVehicleForwardVector();
PxVehicleUpdateMode::Enum PxVehicleGetUpdateMode();

} // namespace ironfern
