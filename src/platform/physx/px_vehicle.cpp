#include "platform/physx/px_vehicle.h"

#include "platform/physx/px_rigid_body_ext.h"
#include "platform/physx/px_scene.h"
#include "platform/physx/px_vehicle_sdk.h"

#include <algorithm>
#include <cmath>

namespace ironfern {
namespace px_vehicle_detail {

PxReal clamp(PxReal v, PxReal lo, PxReal hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

PxReal finite_or_zero(PxReal v)
{
    return std::isfinite(v) ? v : 0.0f;
}

// Toward target by at most rate × step.
PxReal approach(PxReal current, PxReal target, PxReal rate, PxReal step)
{
    const PxReal most = std::max(0.0f, finite_or_zero(rate)) * step;
    return target > current ? std::min(target, current + most) : std::max(target, current - most);
}

PxVec3 travel_direction(const PxVehicleWheelSimData &w)
{
    const PxVec3 d = w.travelDirection.getNormalized();
    return d.isZero() || !d.isFinite() ? -PxVehicleUpVector() : d;
}

// Forces from descriptions that hold non-finite values never reach the body, whose state they would spoil.
void push(PxRigidDynamic &body, const PxVec3 &force, const PxVec3 &point)
{
    if (force.isFinite() && point.isFinite())
        PxRigidBodyExt::addForceAtPos(body, force, point, PxForceMode::eFORCE, true);
}

class SuspensionFilter final : public PxQueryFilterCallback {
public:
    SuspensionFilter(PxBatchQueryPreFilterShader shader, const PxFilterData &query, const PxRigidActor *ignore)
        : m_shader(shader), m_query(query), m_ignore(ignore)
    {}
    PxQueryHitType::Enum preFilter(const PxFilterData &, const PxShape *shape, const PxRigidActor *actor,
                                   PxHitFlags &) override
    {
        // A wheel never stands on its own vehicle, whatever the filters say.
        if (actor == m_ignore)
            return PxQueryHitType::eNONE;
        return m_shader ? m_shader(m_query, shape->getQueryFilterData()) : PxQueryHitType::eBLOCK;
    }
    PxQueryHitType::Enum postFilter(const PxFilterData &, const PxQueryHit &) override
    {
        return PxQueryHitType::eBLOCK;
    }

private:
    PxBatchQueryPreFilterShader m_shader;
    PxFilterData m_query;
    const PxRigidActor *m_ignore;
};

} // namespace px_vehicle_detail

namespace pxv = px_vehicle_detail;

// ---------------------------------------------------------------------------------------------------------------
// Drive
// ---------------------------------------------------------------------------------------------------------------

PxVehicleDrive *PxVehicleDrive::create(PxVehicleConcreteType::Enum type, PxRigidDynamic *actor,
                                       const PxVehicleWheelSimData *wheels, PxU32 wheel_count)
{
    if (!actor || wheel_count == 0 || wheel_count > PX_MAX_NB_WHEELS || !wheels)
        return nullptr;
    PxVehicleDrive *drive = new PxVehicleDrive();
    drive->m_type = type;
    drive->m_actor = actor;
    drive->m_wheels.assign(wheels, wheels + wheel_count);
    drive->m_wheel_speed.assign(wheel_count, 0.0f);
    drive->m_wheel_angle.assign(wheel_count, 0.0f);
    drive->m_last_jounce.assign(wheel_count, 0.0f);
    return drive;
}

void PxVehicleDrive::release()
{
    delete this;
}

void PxVehicleDrive::setToRestState()
{
    std::fill(m_wheel_speed.begin(), m_wheel_speed.end(), 0.0f);
    std::fill(m_wheel_angle.begin(), m_wheel_angle.end(), 0.0f);
    std::fill(m_last_jounce.begin(), m_last_jounce.end(), 0.0f);
    std::fill(std::begin(m_inputs), std::end(m_inputs), 0.0f);
    m_has_jounce = false;
    m_current_gear = m_target_gear = 1;
    m_gear_switch_left = 0.0f;
    m_engine_speed = 0.0f;
}

void PxVehicleDrive::setAnalogInput(PxU32 channel, PxReal value)
{
    if (channel < PxVehicleDriveInput::eMAX_NB_ANALOG_INPUTS)
        m_inputs[channel] = pxv::finite_or_zero(value);
}

PxReal PxVehicleDrive::getAnalogInput(PxU32 channel) const
{
    return channel < PxVehicleDriveInput::eMAX_NB_ANALOG_INPUTS ? m_inputs[channel] : 0.0f;
}

void PxVehicleDrive::forceGearChange(PxU32 gear)
{
    m_current_gear = m_target_gear = gear;
    m_gear_switch_left = 0.0f;
}

PxReal PxVehicleDrive::getWheelRotationSpeed(PxU32 wheel) const
{
    return wheel < m_wheel_speed.size() ? m_wheel_speed[wheel] : 0.0f;
}

void PxVehicleDrive::setWheelRotationSpeed(PxU32 wheel, PxReal speed)
{
    if (wheel < m_wheel_speed.size())
        m_wheel_speed[wheel] = speed;
}

PxReal PxVehicleDrive::getWheelRotationAngle(PxU32 wheel) const
{
    return wheel < m_wheel_angle.size() ? m_wheel_angle[wheel] : 0.0f;
}

void PxVehicleDrive::setWheelRotationAngle(PxU32 wheel, PxReal angle)
{
    if (wheel < m_wheel_angle.size())
        m_wheel_angle[wheel] = angle;
}

PxReal PxVehicleDrive::computeForwardSpeed() const
{
    return m_actor->getLinearVelocity().dot(m_actor->getGlobalPose().rotate(PxVehicleForwardVector()));
}

PxReal PxVehicleDrive::computeSidewaysSpeed() const
{
    const PxVec3 lateral = PxVehicleForwardVector().cross(PxVehicleUpVector());
    return m_actor->getLinearVelocity().dot(m_actor->getGlobalPose().rotate(lateral));
}

// ---------------------------------------------------------------------------------------------------------------
// Friction pairs, smoothing
// ---------------------------------------------------------------------------------------------------------------

PxVehicleDrivableSurfaceToTireFrictionPairs *PxVehicleDrivableSurfaceToTireFrictionPairs::allocate(PxU32 tire_types,
                                                                                                   PxU32 surfaces)
{
    auto *pairs = new PxVehicleDrivableSurfaceToTireFrictionPairs();
    pairs->m_tire_types = tire_types;
    pairs->m_surfaces = surfaces;
    pairs->m_materials.assign(surfaces, nullptr);
    pairs->m_surface_types.assign(surfaces, 0xffffffffu);
    pairs->m_friction.assign(std::size_t(tire_types) * surfaces, 1.0f);
    return pairs;
}

void PxVehicleDrivableSurfaceToTireFrictionPairs::setup(PxU32 tire_types, PxU32 surfaces, const PxMaterial **materials,
                                                        const PxU32 *surface_types)
{
    m_tire_types = tire_types;
    m_surfaces = surfaces;
    m_materials.assign(materials, materials + surfaces);
    m_surface_types.assign(surface_types, surface_types + surfaces);
    m_friction.assign(std::size_t(tire_types) * surfaces, 1.0f);
}

void PxVehicleDrivableSurfaceToTireFrictionPairs::release()
{
    delete this;
}

void PxVehicleDrivableSurfaceToTireFrictionPairs::setTypePairFriction(PxU32 surface_type, PxU32 tire_type,
                                                                      PxReal friction)
{
    if (surface_type < m_surfaces && tire_type < m_tire_types)
        m_friction[std::size_t(surface_type) * m_tire_types + tire_type] = friction;
}

PxReal PxVehicleDrivableSurfaceToTireFrictionPairs::getTypePairFriction(PxU32 surface_type, PxU32 tire_type) const
{
    if (surface_type < m_surfaces && tire_type < m_tire_types)
        return m_friction[std::size_t(surface_type) * m_tire_types + tire_type];
    return 1.0f;
}

PxU32 PxVehicleDrivableSurfaceToTireFrictionPairs::surfaceTypeOf(const PxMaterial *material) const
{
    for (PxU32 i = 0; i < m_surfaces; ++i)
        if (material && m_materials[i] == material)
            return m_surface_types[i];
    return 0xffffffffu;
}

void PxFixedSizeLookupTable8::addPair(PxReal x, PxReal y)
{
    if (mNbDataPairs == 8)
        return;
    mDataPairs[2 * mNbDataPairs] = x;
    mDataPairs[2 * mNbDataPairs + 1] = y;
    ++mNbDataPairs;
}

PxReal PxFixedSizeLookupTable8::getYVal(PxReal x) const
{
    if (mNbDataPairs == 0)
        return 1.0f;
    if (x <= mDataPairs[0])
        return mDataPairs[1];
    for (PxU32 i = 1; i < mNbDataPairs; ++i) {
        const PxReal x0 = mDataPairs[2 * i - 2], y0 = mDataPairs[2 * i - 1];
        const PxReal x1 = mDataPairs[2 * i], y1 = mDataPairs[2 * i + 1];
        if (x <= x1)
            return x1 > x0 ? y0 + (y1 - y0) * (x - x0) / (x1 - x0) : y1;
    }
    return mDataPairs[2 * mNbDataPairs - 1];
}

void PxVehicleDriveSmoothAnalogRawInputsAndSetAnalogInputs(const PxVehiclePadSmoothingData &smoothing,
                                                           const PxFixedSizeLookupTable8 *steer_table,
                                                           const PxVehicleRawInputData &raw, PxReal step, bool,
                                                           PxVehicleDrive &drive)
{
    const bool tank = drive.getVehicleType() == PxVehicleConcreteType::eVehicleDriveTank;
    for (PxU32 c = 0; c < 5; ++c) {
        const PxReal current = drive.getAnalogInput(c);
        PxReal target = raw.analog[c];
        PxReal rate;
        if (!tank && c == PxVehicleDriveInput::eSTEER) {
            // One steer channel with the left rates (index 3) on the left of centre and the right ones (4) on the
            // right: moving back toward the centre is a fall, moving away from it a rise.
            target *= steer_table ? steer_table->getYVal(std::fabs(drive.computeForwardSpeed())) : 1.0f;
            if (target < current)
                rate = current > 0.0f ? smoothing.mFallRates[4] : smoothing.mRiseRates[3];
            else
                rate = current < 0.0f ? smoothing.mFallRates[3] : smoothing.mRiseRates[4];
        } else if (!tank && c == 3) {
            continue; // the left steer rates belong to the steer channel
        } else {
            rate = target > current ? smoothing.mRiseRates[c] : smoothing.mFallRates[c];
        }
        drive.setAnalogInput(c, pxv::approach(current, target, rate, step));
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Raycasts
// ---------------------------------------------------------------------------------------------------------------

bool PxBatchQuery::raycast(PxU32 index, const PxVec3 &origin, const PxVec3 &direction, PxReal distance,
                           const PxFilterData &filter, const PxRigidActor *ignore)
{
    if (index >= m_capacity)
        return false;
    PxRaycastQueryResult &result = m_results[index];
    result.hits = &m_hits[index];
    result.nbHits = 0;
    pxv::SuspensionFilter callback(m_shader, filter, ignore);
    PxRaycastBuffer hit;
    // The filter words go to the pre-filter alone: the scene's own word test is meant for other queries.
    const PxQueryFilterData data(
        PxQueryFlags(static_cast<PxU16>(PxQueryFlag::eSTATIC | PxQueryFlag::eDYNAMIC | PxQueryFlag::ePREFILTER)));
    if (m_scene->raycast(origin, direction, distance, hit, PxHitFlags(PxHitFlag::eDEFAULT), data, &callback) &&
        hit.hasBlock) {
        m_hits[index] = hit.block;
        result.nbHits = 1;
    }
    return true;
}

void PxVehicleSuspensionRaycasts(PxBatchQuery &batch, PxU32 drive_count, PxVehicleDrive *const *drives,
                                 PxU32 result_count, PxRaycastQueryResult *results)
{
    PxU32 at = 0;
    for (PxU32 v = 0; v < drive_count; ++v) {
        PxVehicleDrive &drive = *drives[v];
        PxRigidDynamic *actor = drive.getRigidDynamicActor();
        const PxTransform frame = actor->getGlobalPose() * actor->getCMassLocalPose();
        drive.m_rays = at + drive.getNbWheels() <= result_count ? results + at : nullptr;
        drive.m_ray_count = drive.m_rays ? drive.getNbWheels() : 0;
        for (PxU32 i = 0; i < drive.getNbWheels(); ++i, ++at) {
            if (at >= result_count || at >= batch.capacity())
                continue;
            const PxVehicleWheelSimData &w = drive.wheel(i);
            const PxVec3 d = pxv::travel_direction(w);
            const PxReal r = std::max(0.0f, w.wheel.mRadius);
            const PxReal up = std::max(0.0f, w.suspension.mMaxCompression) + r;
            const PxReal length = up + std::max(0.0f, w.suspension.mMaxDroop) + r;
            const PxVec3 start = frame.transform(w.centreOffset - d * up);
            results[at] = {};
            if (start.isFinite() && std::isfinite(length))
                batch.raycast(at, start, frame.rotate(d), length, w.queryFilterData, actor);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Update
// ---------------------------------------------------------------------------------------------------------------

struct PxVehicleUpdateContext {
    PxReal step;
    PxReal gravity;
    const PxVehicleDrivableSurfaceToTireFrictionPairs &pairs;

    // Torque at each wheel from the engine through the gears, by the drive's kind and inputs.
    void drive_torques(PxVehicleDrive &drive, PxReal *torques) const
    {
        const PxU32 n = drive.getNbWheels();
        std::fill(torques, torques + n, 0.0f);
        const PxReal accel = pxv::clamp(drive.m_inputs[PxVehicleDriveInput::eACCEL], 0.0f, 1.0f);
        const PxVehicleEngineData &e = drive.engine;
        const PxU32 gear = std::min(drive.m_current_gear, PxVehicleGearsData::MAX_NB_GEAR_RATIOS - 1);
        const PxReal ratio = drive.gears.mRatios[gear] * drive.gears.mFinalRatio;
        const bool engaged = drive.m_gear_switch_left <= 0.0f && ratio != 0.0f;

        // The engine follows the driven wheels while engaged and revs freely otherwise.
        PxReal wheel_speed = 0.0f;
        PxU32 driven = 0;
        for (PxU32 i = 0; i < n; ++i)
            if (drive.m_wheels[i].driven) {
                wheel_speed += drive.m_wheel_speed[i];
                ++driven;
            }
        const PxReal max_omega = std::max(0.0f, e.mMaxOmega);
        if (engaged && driven)
            drive.m_engine_speed = pxv::clamp(std::fabs(wheel_speed / PxReal(driven) * ratio), 0.0f, max_omega);
        else {
            const PxReal damping =
                accel > 0.0f ? e.mDampingRateFullThrottle : e.mDampingRateZeroThrottleClutchDisengaged;
            const PxReal moi = e.mMOI > 0.0f ? e.mMOI : 1.0f;
            drive.m_engine_speed =
                pxv::clamp(drive.m_engine_speed + (accel * e.mPeakTorque - damping * drive.m_engine_speed) / moi * step,
                           0.0f, max_omega);
        }
        drive.m_engine_speed = pxv::finite_or_zero(drive.m_engine_speed);
        if (!engaged || driven == 0)
            return;
        // Full torque up to the rev limit; above it none.
        const PxReal engine_torque = drive.m_engine_speed < max_omega ? accel * e.mPeakTorque : 0.0f;
        const PxReal total = engine_torque * ratio;

        if (drive.m_type == PxVehicleConcreteType::eVehicleDriveTank) {
            const bool special = drive.tankModel == PxVehicleDriveTankControlModel::eSPECIAL;
            const PxReal lo = special ? -1.0f : 0.0f;
            const PxReal left = pxv::clamp(drive.m_inputs[PxVehicleDriveInput::eTANK_THRUST_LEFT], lo, 1.0f);
            const PxReal right = pxv::clamp(drive.m_inputs[PxVehicleDriveInput::eTANK_THRUST_RIGHT], lo, 1.0f);
            const PxReal per_wheel = total / PxReal(n);
            for (PxU32 i = 0; i < n; ++i)
                torques[i] = per_wheel * 2.0f * ((i & 1u) == 0 ? left : right);
            return;
        }
        if (drive.m_type == PxVehicleConcreteType::eVehicleDrive4W) {
            const PxVehicleDifferential4WData &d = drive.differential;
            PxReal front = 0.5f;
            if (d.mType == PxVehicleDifferential4WData::eDIFF_TYPE_LS_FRONTWD ||
                d.mType == PxVehicleDifferential4WData::eDIFF_TYPE_OPEN_FRONTWD)
                front = 1.0f;
            else if (d.mType == PxVehicleDifferential4WData::eDIFF_TYPE_LS_REARWD ||
                     d.mType == PxVehicleDifferential4WData::eDIFF_TYPE_OPEN_REARWD)
                front = 0.0f;
            else
                front = pxv::clamp(pxv::finite_or_zero(d.mFrontRearSplit), 0.0f, 1.0f);
            const PxReal fl = pxv::clamp(pxv::finite_or_zero(d.mFrontLeftRightSplit), 0.0f, 1.0f);
            const PxReal rl = pxv::clamp(pxv::finite_or_zero(d.mRearLeftRightSplit), 0.0f, 1.0f);
            torques[0] = total * front * fl;
            torques[1] = total * front * (1.0f - fl);
            torques[2] = total * (1.0f - front) * rl;
            torques[3] = total * (1.0f - front) * (1.0f - rl);
            return;
        }
        for (PxU32 i = 0; i < n; ++i)
            if (drive.m_wheels[i].driven)
                torques[i] = total / PxReal(driven);
    }

    void automatic_gears(PxVehicleDrive &drive) const
    {
        if (drive.m_gear_switch_left > 0.0f) {
            drive.m_gear_switch_left -= step;
            if (drive.m_gear_switch_left <= 0.0f)
                drive.m_current_gear = drive.m_target_gear;
            return;
        }
        if (drive.m_target_gear != drive.m_current_gear) {
            drive.m_gear_switch_left = std::max(step, pxv::finite_or_zero(drive.gears.mSwitchTime));
            return;
        }
        if (!drive.m_auto_gears || drive.m_current_gear < 2)
            return;
        const PxReal revs = drive.m_engine_speed / std::max(1e-3f, drive.engine.mMaxOmega);
        const PxU32 top = std::min(drive.gears.mNbRatios, PxVehicleGearsData::MAX_NB_GEAR_RATIOS) - 1;
        if (revs > 0.65f && drive.m_current_gear < top)
            drive.m_target_gear = drive.m_current_gear + 1;
        else if (revs < 0.25f && drive.m_current_gear > 2)
            drive.m_target_gear = drive.m_current_gear - 1;
    }

    void update(PxVehicleDrive &drive, PxWheelQueryResult *out, const PxRaycastQueryResult *rays) const
    {
        PxRigidDynamic *actor = drive.m_actor;
        const PxTransform body = actor->getGlobalPose();
        const PxTransform cmass = actor->getCMassLocalPose();
        const PxTransform frame = body * cmass;
        const PxVec3 up = PxVehicleUpVector(), forward = PxVehicleForwardVector();
        const PxVec3 lateral_axis = forward.cross(up);
        const PxU32 n = drive.getNbWheels();
        const bool tank = drive.m_type == PxVehicleConcreteType::eVehicleDriveTank;

        automatic_gears(drive);
        PxReal torques[PX_MAX_NB_WHEELS];
        drive_torques(drive, torques);
        const PxReal steer = tank ? 0.0f : pxv::clamp(drive.m_inputs[PxVehicleDriveInput::eSTEER], -1.0f, 1.0f);

        PxShape *shapes[256] = {};
        const PxU32 shape_count = actor->getShapes(shapes, 256);
        const PxReal mass = actor->getMass();

        for (PxU32 i = 0; i < n; ++i) {
            const PxVehicleWheelSimData &w = drive.m_wheels[i];
            PxWheelQueryResult &q = out[i];
            const PxVec3 d_local = pxv::travel_direction(w);
            const PxReal r = std::max(1e-3f, w.wheel.mRadius);
            const PxReal max_c = std::max(0.0f, w.suspension.mMaxCompression);
            const PxReal max_d = std::max(0.0f, w.suspension.mMaxDroop);
            const PxRaycastQueryResult *ray = rays ? &rays[i] : nullptr;
            const bool hit = ray && ray->nbHits > 0;
            const PxRaycastHit *h = hit ? ray->hits : nullptr;

            // The wheel's centre sits a radius above the hit along the suspension line.
            PxReal jounce = -max_d;
            if (h)
                jounce = max_c + 2.0f * r - h->distance;
            const bool in_air = !h || jounce < -max_d;
            jounce = pxv::clamp(jounce, -max_d, max_c);
            const PxReal jounce_speed = drive.m_has_jounce ? (jounce - drive.m_last_jounce[i]) / step : 0.0f;
            drive.m_last_jounce[i] = jounce;

            const bool steers = !tank && (drive.m_type == PxVehicleConcreteType::eVehicleDriveNW || i < 2);
            // Steering left (negative input) turns the wheel toward -lateral: positive about up.
            const PxReal steer_angle = steers ? -steer * w.wheel.mMaxSteer : 0.0f;
            const PxQuat steer_q(steer_angle, up);

            q = PxWheelQueryResult{};
            q.suspLineDir = frame.rotate(d_local);
            q.suspLineStart = frame.transform(w.centreOffset - d_local * (max_c + r));
            q.suspLineLength = max_c + max_d + 2.0f * r;
            q.isInAir = in_air;
            q.suspJounce = jounce;
            q.steerAngle = steer_angle;

            PxReal spring = 0.0f;
            PxReal wheel_speed = 0.0f;
            if (!in_air) {
                const PxReal sprung = w.suspension.mSprungMass > 0.0f ? w.suspension.mSprungMass : mass / PxReal(n);
                spring = sprung * gravity + w.suspension.mSpringStrength * jounce +
                         w.suspension.mSpringDamperRate * jounce_speed;
                spring = std::max(0.0f, pxv::finite_or_zero(spring));
                pxv::push(*actor, -q.suspLineDir * spring, frame.transform(w.suspForceAppPointOffset));

                const PxVec3 normal = h->normal.isZero() ? up : h->normal;
                const PxVec3 heading = frame.rotate(steer_q.rotate(forward));
                PxVec3 longitudinal = (heading - normal * heading.dot(normal)).getNormalized();
                const PxVec3 lateral = longitudinal.cross(normal).getNormalized();
                const PxVec3 velocity = PxRigidBodyExt::getVelocityAtPos(*actor, h->position);
                const PxReal v_long = velocity.dot(longitudinal), v_lat = velocity.dot(lateral);

                PxMaterial *material = nullptr;
                if (h->shape)
                    h->shape->getMaterials(&material, 1);
                q.tireSurfaceType = pairs.surfaceTypeOf(material);
                q.tireSurfaceMaterial = material;
                const PxReal friction =
                    std::max(0.0f, pxv::finite_or_zero(pairs.getTypePairFriction(q.tireSurfaceType, w.tire.mType) *
                                                       w.tire.mFrictionVsSlipGraph[0][1]));
                const PxReal grip = friction * spring;
                const PxReal share = sprung;

                // Drive pushes; brakes take out at most the speed the wheel has, so a braked car stops and stays.
                const PxReal brake_input =
                    tank ? pxv::clamp(drive.m_inputs[(i & 1u) == 0 ? PxVehicleDriveInput::eTANK_BRAKE_LEFT
                                                                   : PxVehicleDriveInput::eTANK_BRAKE_RIGHT],
                                      0.0f, 1.0f)
                         : pxv::clamp(drive.m_inputs[PxVehicleDriveInput::eBRAKE], 0.0f, 1.0f);
                const PxReal handbrake =
                    tank ? 0.0f : pxv::clamp(drive.m_inputs[PxVehicleDriveInput::eHANDBRAKE], 0.0f, 1.0f);
                const PxReal brake_torque =
                    brake_input * w.wheel.mMaxBrakeTorque + handbrake * w.wheel.mMaxHandBrakeTorque;
                const PxReal stop = share * std::fabs(v_long) / step;
                PxReal f_long = torques[i] / r - (v_long > 0.0f ? 1.0f : -1.0f) * std::min(brake_torque / r, stop);
                // Sideways the tire takes out the slide within the step, as far as grip allows.
                PxReal f_lat = -share * v_lat / step;
                const PxReal total = std::sqrt(f_long * f_long + f_lat * f_lat);
                PxReal long_slip = 0.0f;
                if (total > grip) {
                    const PxReal k = total > 0.0f ? grip / total : 0.0f;
                    long_slip = 1.0f - k;
                    f_long *= k;
                    f_lat *= k;
                }
                f_long = pxv::finite_or_zero(f_long);
                f_lat = pxv::finite_or_zero(f_lat);
                pxv::push(*actor, longitudinal * f_long + lateral * f_lat, frame.transform(w.tireForceAppPointOffset));

                wheel_speed = v_long / r;
                q.tireContactActor = h->actor;
                q.tireContactShape = h->shape;
                q.tireContactPoint = h->position;
                q.tireContactNormal = normal;
                q.tireFriction = friction;
                q.tireLongitudinalDir = longitudinal;
                q.tireLateralDir = lateral;
                q.longitudinalSlip = long_slip;
                q.lateralSlip = std::atan2(v_lat, std::max(std::fabs(v_long), 1e-3f));
            } else {
                // A wheel in the air spins down at its damping rate.
                wheel_speed = drive.m_wheel_speed[i] * std::max(0.0f, 1.0f - w.wheel.mDampingRate * step);
            }
            q.suspSpringForce = spring;
            drive.m_wheel_speed[i] = pxv::finite_or_zero(wheel_speed);
            drive.m_wheel_angle[i] =
                std::fmod(pxv::finite_or_zero(drive.m_wheel_angle[i] + drive.m_wheel_speed[i] * step), 6.2831853f);

            // The wheel shape sits on its suspension, steered about up and rolled about the lateral axis.
            const PxVec3 centre = w.centreOffset - d_local * jounce;
            q.localPose = cmass * PxTransform(centre, steer_q * PxQuat(drive.m_wheel_angle[i], lateral_axis));
            if (w.shapeIndex >= 0 && PxU32(w.shapeIndex) < shape_count && q.localPose.isFinite())
                shapes[w.shapeIndex]->setLocalPose(q.localPose);
        }
        drive.m_has_jounce = true;
    }
};

void PxVehicleUpdates(PxReal step, const PxVec3 &gravity, const PxVehicleDrivableSurfaceToTireFrictionPairs &pairs,
                      PxU32 drive_count, PxVehicleDrive *const *drives, PxVehicleWheelQueryResult *results)
{
    if (!(step > 0.0f))
        return;
    const PxVehicleUpdateContext context{step, gravity.magnitude(), pairs};
    for (PxU32 v = 0; v < drive_count; ++v) {
        PxVehicleWheelQueryResult &r = results[v];
        if (r.nbWheelQueryResults < drives[v]->getNbWheels() || !r.wheelQueryResults)
            continue;
        PxVehicleDrive &drive = *drives[v];
        context.update(drive, r.wheelQueryResults, drive.m_ray_count == drive.getNbWheels() ? drive.m_rays : nullptr);
        drive.m_rays = nullptr;
        drive.m_ray_count = 0;
    }
}

} // namespace ironfern
