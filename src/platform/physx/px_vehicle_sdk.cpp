/*
 * Holds the vehicle library's settings in one file-wide state, which the setters write and the
 * getters copy out. Starting the library puts the defaults back, so basis vectors and update mode
 * have to be set after PxInitVehicleSDK; values set before it are lost.
 */
#include "platform/physx/px_vehicle_sdk.h"

namespace ironfern {

namespace {
struct VehicleSdkState {
    bool started = false;
    PxVec3 up{0, 1, 0};
    PxVec3 forward{0, 0, 1};
    PxVehicleUpdateMode::Enum mode = PxVehicleUpdateMode::eVELOCITY_CHANGE;
};
VehicleSdkState g_vehicle_sdk;
} // namespace

bool PxInitVehicleSDK(PxPhysics &, PxSerializationRegistry *)
{
    g_vehicle_sdk = VehicleSdkState{};
    g_vehicle_sdk.started = true;
    return true;
}

void PxCloseVehicleSDK(PxSerializationRegistry *)
{
    // The basis and mode stay readable after closing, until the next start resets them.
    g_vehicle_sdk.started = false;
}
void PxVehicleSetBasisVectors(const PxVec3 &up, const PxVec3 &forward)
{
    g_vehicle_sdk.up = up;
    g_vehicle_sdk.forward = forward;
}
void PxVehicleSetUpdateMode(PxVehicleUpdateMode::Enum mode)
{
    g_vehicle_sdk.mode = mode;
}
bool PxVehicleSdkStarted()
{
    return g_vehicle_sdk.started;
}
PxVec3 PxVehicleUpVector()
{
    return g_vehicle_sdk.up;
}
PxVec3 PxVehicleForwardVector()
{
    return g_vehicle_sdk.forward;
}
PxVehicleUpdateMode::Enum PxVehicleGetUpdateMode()
{
    return g_vehicle_sdk.mode;
}

} // namespace ironfern
