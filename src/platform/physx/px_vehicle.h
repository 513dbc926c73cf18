// The vehicle library of the PhysX-shaped layer: ray-cast suspensions, tires and a drive line over a rigid dynamic
// of a scene. A drive (four-wheel, N-wheel or tank) keeps its wheels' set-up and state; the caller casts every
// suspension ray of a group of drives in one batch (PxVehicleSuspensionRaycasts) and then advances them
// (PxVehicleUpdates), which pushes forces onto the bodies for the scene's next simulate and places the wheel
// shapes on their suspensions. Up and forward come from PxVehicleSetBasisVectors; the lateral axis is their cross
// product. Values the caller does not set keep the defaults below, which are ordinary road-car figures.
//
// The drive line: the engine (torque curve × peak torque × accelerator, less its damping) turns through the clutch,
// the current gear and final ratio and the differential into the driven wheels; the clutch torque is strength ×
// (engine speed − the differential's weighted wheel speed × ratio). Engine, clutch and wheels are advanced together
// implicitly each update, so a stiff clutch or tire never makes the step unstable; the engine speed stays within
// [0, maximum]. During a gear switch the clutch carries nothing. Limited-slip differentials send a pair's torque to
// the slower side once the faster spins past the bias; open ones keep their split. Tires push with longitudinal
// stiffness × slip and lateral stiffness (from the filtered load) × slip angle, within friction × load, where
// friction is the surface-tire pair's value × the friction-versus-slip graph.
// Main thread, never while the scene simulates.
#pragma once

#include "platform/physx/px_actor.h"
#include "platform/physx/px_query.h"

#include <vector>

namespace ironfern {

class PxScene;
class PxBatchQuery;
class PxVehicleDrivableSurfaceToTireFrictionPairs;
struct PxVehicleWheelQueryResult;
struct PxRaycastQueryResult {
    PxRaycastHit *hits = nullptr;
    PxU32 nbHits = 0;
};

constexpr PxU32 PX_MAX_NB_WHEELS = 20;

struct PxWheelQueryResult {
    PxVec3 suspLineStart;
    PxVec3 suspLineDir;
    PxReal suspLineLength = 0.0f;
    bool isInAir = true;
    PxRigidActor *tireContactActor = nullptr;
    PxShape *tireContactShape = nullptr;
    const PxMaterial *tireSurfaceMaterial = nullptr;
    PxU32 tireSurfaceType = 0xffffffffu;
    PxVec3 tireContactPoint;
    PxVec3 tireContactNormal;
    PxReal tireFriction = 0.0f;
    PxReal suspJounce = 0.0f;
    PxReal suspSpringForce = 0.0f;
    PxVec3 tireLongitudinalDir;
    PxVec3 tireLateralDir;
    PxReal longitudinalSlip = 0.0f;
    PxReal lateralSlip = 0.0f;
    PxReal steerAngle = 0.0f;
    PxTransform localPose; // identity
};

struct PxVehicleWheelQueryResult {
    PxWheelQueryResult *wheelQueryResults = nullptr;
    PxU32 nbWheelQueryResults = 0;
};

struct PxVehicleWheelData {
    PxReal mRadius = 0.0f;
    PxReal mWidth = 0.0f;
    PxReal mMass = 20.0f;
    PxReal mMOI = 0.0f;
    PxReal mDampingRate = 0.25f;
    PxReal mMaxBrakeTorque = 1500.0f;
    PxReal mMaxHandBrakeTorque = 0.0f;
    PxReal mMaxSteer = 0.0f;
};

struct PxVehicleSuspensionData {
    PxReal mSpringStrength = 0.0f;
    PxReal mSpringDamperRate = 0.0f;
    PxReal mMaxCompression = 0.3f;
    PxReal mMaxDroop = 0.1f;
    PxReal mSprungMass = 0.0f;
    PxReal mCamberAtRest = 0.0f;
    PxReal mCamberAtMaxCompression = 0.0f;
    PxReal mCamberAtMaxDroop = 0.0f;
};

struct PxVehicleTireData {
    PxReal mLatStiffX = 2.0f;
    PxReal mLatStiffY = 17.95f;
    PxReal mLongitudinalStiffnessPerUnitGravity = 1000.0f;
    PxReal mCamberStiffnessPerUnitGravity = 1.0f;
    // (slip, friction) points: friction multiplier at zero slip, where it peaks, and where it settles.
    PxReal mFrictionVsSlipGraph[3][2] = {{0.0f, 1.0f}, {0.1f, 1.0f}, {1.0f, 1.0f}};
    PxU32 mType = 0;
};

struct PxVehicleTireLoadFilterData {
    PxReal mMinNormalisedLoad = 0.0f;
    PxReal mMinFilteredNormalisedLoad = 0.23f;
    PxReal mMaxNormalisedLoad = 3.0f;
    PxReal mMaxFilteredNormalisedLoad = 3.0f;
};

struct PxVehicleEngineData {
    PxReal mPeakTorque = 500.0f;
    PxReal mMaxOmega = 600.0f;
    PxReal mDampingRateFullThrottle = 0.15f;
    PxReal mDampingRateZeroThrottleClutchEngaged = 2.0f;
    PxReal mDampingRateZeroThrottleClutchDisengaged = 0.35f;
    PxReal mMOI = 1.0f;
    // (rotation speed / maximum, torque / peak) points, rotation speeds ascending.
    PxReal mTorqueCurve[3][2] = {{0.0f, 0.8f}, {0.33f, 1.0f}, {1.0f, 0.8f}};
    PxU32 mNbTorqueCurvePoints = 3;
};

struct PxVehicleClutchAccuracyMode {
    enum Enum : PxU32 { eESTIMATE = 0, eBEST_POSSIBLE = 1 };
};

struct PxVehicleClutchData {
    PxReal mStrength = 10.0f;
    PxVehicleClutchAccuracyMode::Enum mAccuracyMode = PxVehicleClutchAccuracyMode::eBEST_POSSIBLE;
    PxU32 mEstimateIterations = 5;
};

// The automatic gearbox: up a gear above mUpRatio × maximum engine speed, down below mDownRatio × maximum, at most
// one change per mLatency seconds.
struct PxVehicleAutoBoxData {
    PxReal mUpRatio = 0.65f;
    PxReal mDownRatio = 0.5f;
    PxReal mLatency = 2.0f;
};

// The front-wheel steer geometry of a four-wheel drive: at accuracy 1 the front wheels turn about one point on the
// rear axle's line (cot(outer) − cot(inner) = front width / axle separation); at 0 both take the input angle.
struct PxVehicleAckermannGeometryData {
    PxReal mAccuracy = 1.0f;
    PxReal mFrontWidth = 0.0f;
    PxReal mRearWidth = 0.0f;
    PxReal mAxleSeparation = 0.0f;
};

struct PxVehicleGearsData {
    static constexpr PxU32 MAX_NB_GEAR_RATIOS = 32;
    PxReal mRatios[MAX_NB_GEAR_RATIOS] = {-4.0f, 0.0f, 4.0f, 2.0f, 1.5f, 1.1f, 1.0f};
    PxReal mFinalRatio = 4.0f;
    PxReal mSwitchTime = 0.5f;
    PxU32 mNbRatios = 7;
};

struct PxVehicleDifferential4WData {
    enum Enum : PxU32 {
        eDIFF_TYPE_LS_4WD,
        eDIFF_TYPE_LS_FRONTWD,
        eDIFF_TYPE_LS_REARWD,
        eDIFF_TYPE_OPEN_4WD,
        eDIFF_TYPE_OPEN_FRONTWD,
        eDIFF_TYPE_OPEN_REARWD,
        eMAX_NB_DIFF_TYPES
    };
    PxReal mFrontRearSplit = 0.45f;
    PxReal mFrontLeftRightSplit = 0.5f;
    PxReal mRearLeftRightSplit = 0.5f;
    PxReal mCentreBias = 1.3f;
    PxReal mFrontBias = 1.3f;
    PxReal mRearBias = 1.3f;
    PxU32 mType = eDIFF_TYPE_LS_4WD;
};

struct PxVehicleDriveTankControlModel {
    enum Enum : PxU32 { eSTANDARD = 0, eSPECIAL = 1 };
};

struct PxVehicleConcreteType {
    enum Enum : PxU32 { eVehicleDrive4W, eVehicleDriveNW, eVehicleDriveTank };
};

// Analog input channels. Steer is one channel from -1 (left) to 1 (right).
struct PxVehicleDriveInput {
    enum Enum : PxU32 {
        eACCEL = 0,
        eBRAKE = 1,
        eHANDBRAKE = 2,
        eSTEER = 4,
        eTANK_BRAKE_LEFT = 1,
        eTANK_BRAKE_RIGHT = 2,
        eTANK_THRUST_LEFT = 3,
        eTANK_THRUST_RIGHT = 4,
        eMAX_NB_ANALOG_INPUTS = 16,
    };
};

// One wheel's set-up in the body's centre-of-mass frame.
struct PxVehicleWheelSimData {
    PxVehicleWheelData wheel;
    PxVehicleSuspensionData suspension;
    PxVehicleTireData tire;
    PxVec3 travelDirection{0.0f, 0.0f, -1.0f};
    PxVec3 centreOffset;
    PxVec3 suspForceAppPointOffset;
    PxVec3 tireForceAppPointOffset;
    PxI32 shapeIndex = -1;
    PxFilterData queryFilterData;
    bool driven = false;
};

class PxVehicleDrive {
public:
    // wheels: the set-up of each wheel, at most PX_MAX_NB_WHEELS. Null for a null actor or no or too many wheels.
    static PxVehicleDrive *create(PxVehicleConcreteType::Enum type, PxRigidDynamic *actor,
                                  const PxVehicleWheelSimData *wheels, PxU32 wheel_count);
    void release();

    PxVehicleConcreteType::Enum getVehicleType() const { return m_type; }
    PxRigidDynamic *getRigidDynamicActor() const { return m_actor; }
    PxU32 getNbWheels() const { return PxU32(m_wheels.size()); }
    const PxVehicleWheelSimData &wheel(PxU32 i) const { return m_wheels[i]; }
    // Whether an N-wheel drive's differential drives the wheel; out of range does nothing.
    void setDrivenWheel(PxU32 i, bool driven)
    {
        if (i < m_wheels.size())
            m_wheels[i].driven = driven;
    }

    PxVehicleEngineData engine;
    PxVehicleGearsData gears;
    PxVehicleClutchData clutch;
    PxVehicleAutoBoxData autoBox;
    PxVehicleAckermannGeometryData ackermann;
    PxVehicleDifferential4WData differential;
    PxVehicleTireLoadFilterData tireLoadFilter;
    PxVehicleDriveTankControlModel::Enum tankModel = PxVehicleDriveTankControlModel::eSTANDARD;

    // Gear, engine and wheel state back to rest: neutral, engine and wheels still, inputs zero.
    void setToRestState();
    void setAnalogInput(PxU32 channel, PxReal value);
    PxReal getAnalogInput(PxU32 channel) const;
    void setUseAutoGears(bool use) { m_auto_gears = use; }
    bool getUseAutoGears() const { return m_auto_gears; }
    // Current and target gear become gear at once.
    void forceGearChange(PxU32 gear);
    void setCurrentGear(PxU32 gear) { m_current_gear = gear; }
    void setTargetGear(PxU32 gear) { m_target_gear = gear; }
    PxU32 getCurrentGear() const { return m_current_gear; }
    PxU32 getTargetGear() const { return m_target_gear; }
    PxReal getEngineRotationSpeed() const { return m_engine_speed; }
    void setEngineRotationSpeed(PxReal speed) { m_engine_speed = speed; }
    PxReal getWheelRotationSpeed(PxU32 wheel) const;
    void setWheelRotationSpeed(PxU32 wheel, PxReal speed);
    PxReal getWheelRotationAngle(PxU32 wheel) const;
    void setWheelRotationAngle(PxU32 wheel, PxReal angle);
    // The body's velocity along the forward and lateral axes of its frame.
    PxReal computeForwardSpeed() const;
    PxReal computeSidewaysSpeed() const;
    // The drive torque the wheel took from the clutch in the last update (0 while a gear switches).
    PxReal getWheelDriveTorque(PxU32 wheel) const;
    // The gear switch still under way, in seconds (0 when none is).
    PxReal getGearSwitchTimeLeft() const { return m_gear_switch_left; }

private:
    friend struct PxVehicleUpdateContext;
    friend void PxVehicleSuspensionRaycasts(PxBatchQuery &, PxU32, PxVehicleDrive *const *, PxU32,
                                            PxRaycastQueryResult *);
    friend void PxVehicleUpdates(PxReal, const PxVec3 &, const PxVehicleDrivableSurfaceToTireFrictionPairs &, PxU32,
                                 PxVehicleDrive *const *, PxVehicleWheelQueryResult *);
    PxVehicleDrive() = default;

    PxVehicleConcreteType::Enum m_type = PxVehicleConcreteType::eVehicleDrive4W;
    PxRigidDynamic *m_actor = nullptr;
    std::vector<PxVehicleWheelSimData> m_wheels;
    std::vector<PxReal> m_wheel_speed, m_wheel_angle, m_last_jounce, m_drive_torque;
    PxReal m_inputs[PxVehicleDriveInput::eMAX_NB_ANALOG_INPUTS] = {};
    bool m_auto_gears = false;
    PxU32 m_current_gear = 1, m_target_gear = 1;
    PxReal m_gear_switch_left = 0.0f;
    PxReal m_autobox_wait = 0.0f;
    PxReal m_engine_speed = 0.0f;
    bool m_has_jounce = false;
    // This drive's slice of the last batch of suspension rays, until the update that reads it.
    const PxRaycastQueryResult *m_rays = nullptr;
    PxU32 m_ray_count = 0;
};

// Friction of each tire type on each drivable surface (a material); 1 until set.
class PxVehicleDrivableSurfaceToTireFrictionPairs {
public:
    static PxVehicleDrivableSurfaceToTireFrictionPairs *allocate(PxU32 tire_types, PxU32 surfaces);
    void setup(PxU32 tire_types, PxU32 surfaces, const PxMaterial **materials, const PxU32 *surface_types);
    void release();
    void setTypePairFriction(PxU32 surface_type, PxU32 tire_type, PxReal friction);
    PxReal getTypePairFriction(PxU32 surface_type, PxU32 tire_type) const;
    // The surface type of a material, or 0xffffffff when it is not drivable.
    PxU32 surfaceTypeOf(const PxMaterial *material) const;
    PxU32 getNbSurfaceTypes() const { return m_surfaces; }
    PxU32 getNbTireTypes() const { return m_tire_types; }

private:
    PxVehicleDrivableSurfaceToTireFrictionPairs() = default;
    PxU32 m_tire_types = 0, m_surfaces = 0;
    std::vector<const PxMaterial *> m_materials;
    std::vector<PxU32> m_surface_types;
    std::vector<PxReal> m_friction;
};

// Rise and fall rates (per second) of the smoothed analog channels.
struct PxVehiclePadSmoothingData {
    PxReal mRiseRates[PxVehicleDriveInput::eMAX_NB_ANALOG_INPUTS] = {};
    PxReal mFallRates[PxVehicleDriveInput::eMAX_NB_ANALOG_INPUTS] = {};
};

// Steer factor by forward speed: at most 8 pairs, speeds ascending; interpolated, clamped at the ends; 1 when empty.
struct PxFixedSizeLookupTable8 {
    PxReal mDataPairs[16] = {};
    PxU32 mNbDataPairs = 0;
    void addPair(PxReal x, PxReal y);
    PxReal getYVal(PxReal x) const;
};

struct PxVehicleRawInputData {
    PxReal analog[PxVehicleDriveInput::eMAX_NB_ANALOG_INPUTS] = {};
};

// Moves each raw channel toward its value at the channel's rates; the wheeled drives scale steer by the table.
void PxVehicleDriveSmoothAnalogRawInputsAndSetAnalogInputs(const PxVehiclePadSmoothingData &smoothing,
                                                           const PxFixedSizeLookupTable8 *steer_table,
                                                           const PxVehicleRawInputData &raw, PxReal step, bool in_air,
                                                           PxVehicleDrive &drive);

// The pre-filter of suspension rays: the ray's filter data against a shape's query filter data.
using PxBatchQueryPreFilterShader = PxQueryHitType::Enum (*)(const PxFilterData &query, const PxFilterData &shape);

// Suspension rays of many wheels against one scene, into caller-owned buffers of one result and one hit each.
class PxBatchQuery {
public:
    PxBatchQuery(PxScene &scene, PxRaycastQueryResult *results, PxRaycastHit *hits, PxU32 capacity,
                 PxBatchQueryPreFilterShader shader)
        : m_scene(&scene), m_results(results), m_hits(hits), m_capacity(capacity), m_shader(shader)
    {}
    PxScene *scene() const { return m_scene; }
    // False (nothing cast) when index is past the buffers.
    bool raycast(PxU32 index, const PxVec3 &origin, const PxVec3 &direction, PxReal distance,
                 const PxFilterData &filter, const PxRigidActor *ignore);
    PxU32 capacity() const { return m_capacity; }
    const PxRaycastQueryResult *results() const { return m_results; }

private:
    PxScene *m_scene;
    PxRaycastQueryResult *m_results;
    PxRaycastHit *m_hits;
    PxU32 m_capacity;
    PxBatchQueryPreFilterShader m_shader;
};

// Casts one ray per wheel of each drive, in order, into the batch's buffers (wheels past its capacity are not
// cast and count as in the air).
void PxVehicleSuspensionRaycasts(PxBatchQuery &batch, PxU32 drive_count, PxVehicleDrive *const *drives,
                                 PxU32 result_count, PxRaycastQueryResult *results);

// Advances each drive by step from the last raycasts: suspension, tire and drive forces go onto the bodies (for the
// scene's next simulate), wheel shapes move onto their suspensions, and the query results are filled.
void PxVehicleUpdates(PxReal step, const PxVec3 &gravity, const PxVehicleDrivableSurfaceToTireFrictionPairs &pairs,
                      PxU32 drive_count, PxVehicleDrive *const *drives, PxVehicleWheelQueryResult *results);

} // namespace ironfern
