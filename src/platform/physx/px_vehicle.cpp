/*
 * Simulates wheeled and tracked vehicles on top of a rigid body. Each step takes two calls in
 * order: the suspension raycasts leave every drive a pointer into the caller's results, and the
 * update consumes it, so without fresh rays the wheels count as airborne. The update runs the
 * gears, splits the clutch torque, measures suspension and tire contact, solves engine and wheel
 * speeds together, then pushes tire forces into the body and poses the wheel shapes. Inputs, wheel
 * speeds and the last jounce live in the drive between steps.
 */
#include "platform/physx/px_vehicle.h"

#include "platform/physx/px_rigid_body_ext.h"
#include "platform/physx/px_scene.h"
#include "platform/physx/px_scene_internal.h"
#include "platform/physx/px_vehicle_sdk.h"

#include <algorithm>
#include <cmath>

namespace ironfern {
namespace px_vehicle_detail {

// A NaN fails both comparisons and is returned as it is, so values that may be non-finite go
// through finite_or_zero() first. Needs lo <= hi.
PxReal clamp(PxReal v, PxReal lo, PxReal hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// Turns NaN and both infinities into 0, so one bad description value drops its own term instead of
// spreading through the solve.
PxReal finite_or_zero(PxReal v)
{
    return std::isfinite(v) ? v : 0.0f;
}

// Toward target by at most rate × step.
PxReal approach(PxReal current, PxReal target, PxReal rate, PxReal step)
{
    // A negative or non-finite rate counts as 0 and holds the current value. A rate of 6 over a
    // step of 1/60 s moves at most 0.1, and the min and max below stop it from passing the target.
    const PxReal most = std::max(0.0f, finite_or_zero(rate)) * step;
    return target > current ? std::min(target, current + most) : std::max(target, current - most);
}

// The suspension's unit direction of travel in the vehicle's frame. A zero or non-finite
// description falls back to straight down, so the rays and the spring always have an axis.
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

// Filters the hits of one wheel's ray. It holds the query words itself, because the scene is given
// none, and lives on the stack for a single cast.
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
        // The words passed in by the scene go unused; the shader gets the wheel's own words and
        // the shape's. Without a shader every other actor's shape blocks the ray.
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
    // The upper bound protects update(), whose per-wheel arrays on the stack hold PX_MAX_NB_WHEELS
    // entries. A bad argument yields null, with nothing allocated.
    if (!actor || wheel_count == 0 || wheel_count > PX_MAX_NB_WHEELS || !wheels)
        return nullptr;
    PxVehicleDrive *drive = new PxVehicleDrive();
    drive->m_type = type;
    drive->m_actor = actor;
    // The wheel descriptions are copied, so the caller's array may go away. The actor is kept only
    // as a pointer and must outlive its use by the drive.
    drive->m_wheels.assign(wheels, wheels + wheel_count);
    drive->m_wheel_speed.assign(wheel_count, 0.0f);
    drive->m_wheel_angle.assign(wheel_count, 0.0f);
    drive->m_last_jounce.assign(wheel_count, 0.0f);
    drive->m_drive_torque.assign(wheel_count, 0.0f);
    return drive;
}

void PxVehicleDrive::release()
{
    // Frees what create() allocated with new; the pointer is dead afterwards.
    delete this;
}

// Clears motion and inputs but leaves the setup, the body and the automatic gear setting alone, so
// the vehicle's own velocity is not stopped here.
void PxVehicleDrive::setToRestState()
{
    std::fill(m_wheel_speed.begin(), m_wheel_speed.end(), 0.0f);
    std::fill(m_wheel_angle.begin(), m_wheel_angle.end(), 0.0f);
    std::fill(m_last_jounce.begin(), m_last_jounce.end(), 0.0f);
    std::fill(m_drive_torque.begin(), m_drive_torque.end(), 0.0f);
    std::fill(std::begin(m_inputs), std::end(m_inputs), 0.0f);
    // Makes the next update take a jounce speed of zero instead of measuring from the cleared
    // jounce, which would give a false damper kick.
    m_has_jounce = false;
    // Gear 1 is neutral: update() gives it a ratio of 0, so the clutch passes no torque.
    m_current_gear = m_target_gear = 1;
    m_gear_switch_left = 0.0f;
    m_autobox_wait = 0.0f;
    m_engine_speed = 0.0f;
}

void PxVehicleDrive::setAnalogInput(PxU32 channel, PxReal value)
{
    // Non-finite values are stored as 0, so later code can clamp the inputs without testing for
    // NaN. Unknown channels are ignored.
    if (channel < PxVehicleDriveInput::eMAX_NB_ANALOG_INPUTS)
        m_inputs[channel] = pxv::finite_or_zero(value);
}

PxReal PxVehicleDrive::getAnalogInput(PxU32 channel) const
{
    return channel < PxVehicleDriveInput::eMAX_NB_ANALOG_INPUTS ? m_inputs[channel] : 0.0f;
}

void PxVehicleDrive::forceGearChange(PxU32 gear)
{
    // Skips the switch time and drops a pending change. The gear is not range-checked here;
    // update() limits it before it indexes the ratios.
    m_current_gear = m_target_gear = gear;
    m_gear_switch_left = 0.0f;
}

PxReal PxVehicleDrive::getWheelRotationSpeed(PxU32 wheel) const
{
    return wheel < m_wheel_speed.size() ? m_wheel_speed[wheel] : 0.0f;
}

void PxVehicleDrive::setWheelRotationSpeed(PxU32 wheel, PxReal speed)
{
    // An unknown wheel is ignored. The value is stored unchecked and becomes the starting speed of
    // the next solve.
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

PxReal PxVehicleDrive::getWheelDriveTorque(PxU32 wheel) const
{
    return wheel < m_drive_torque.size() ? m_drive_torque[wheel] : 0.0f;
}

PxReal PxVehicleDrive::computeForwardSpeed() const
{
    // Signed speed along the body's own forward axis, negative in reverse; steering and slope do
    // not enter into it beyond the body's pose.
    return m_actor->getLinearVelocity().dot(m_actor->getGlobalPose().rotate(PxVehicleForwardVector()));
}

PxReal PxVehicleDrive::computeSidewaysSpeed() const
{
    // Forward cross up is the same lateral axis that update() uses, so the sign agrees with the
    // tires' sideways direction.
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
    // 0xffffffff marks a slot without a surface type. It lies outside the table, so lookups with
    // it give the neutral friction 1.
    pairs->m_surface_types.assign(surfaces, 0xffffffffu);
    pairs->m_friction.assign(std::size_t(tire_types) * surfaces, 1.0f);
    return pairs;
}

void PxVehicleDrivableSurfaceToTireFrictionPairs::setup(PxU32 tire_types, PxU32 surfaces, const PxMaterial **materials,
                                                        const PxU32 *surface_types)
{
    // Replaces the whole table, so friction values set before this call are lost and start again
    // at 1. Both arrays must hold at least surfaces entries; materials are kept as pointers.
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
    // One row per surface type: with 3 tire types, surface 2 and tire 1 use entry 2 * 3 + 1 = 7.
    // Pairs outside the table are ignored.
    if (surface_type < m_surfaces && tire_type < m_tire_types)
        m_friction[std::size_t(surface_type) * m_tire_types + tire_type] = friction;
}

PxReal PxVehicleDrivableSurfaceToTireFrictionPairs::getTypePairFriction(PxU32 surface_type, PxU32 tire_type) const
{
    if (surface_type < m_surfaces && tire_type < m_tire_types)
        return m_friction[std::size_t(surface_type) * m_tire_types + tire_type];
    // Covers ground whose material was never registered, which arrives with surface type
    // 0xffffffff.
    return 1.0f;
}

PxU32 PxVehicleDrivableSurfaceToTireFrictionPairs::surfaceTypeOf(const PxMaterial *material) const
{
    // A linear search in which the first match wins. The null test matters because slots from
    // allocate() hold null, and a shape without a material must not match them.
    for (PxU32 i = 0; i < m_surfaces; ++i)
        if (material && m_materials[i] == material)
            return m_surface_types[i];
    return 0xffffffffu;
}

void PxFixedSizeLookupTable8::addPair(PxReal x, PxReal y)
{
    // The table holds eight pairs and drops any further ones. Pairs must be added with rising x,
    // since getYVal() does not sort them.
    if (mNbDataPairs == 8)
        return;
    mDataPairs[2 * mNbDataPairs] = x;
    mDataPairs[2 * mNbDataPairs + 1] = y;
    ++mNbDataPairs;
}

PxReal PxFixedSizeLookupTable8::getYVal(PxReal x) const
{
    // An empty table gives 1, so it has no effect as a multiplier.
    if (mNbDataPairs == 0)
        return 1.0f;
    if (x <= mDataPairs[0])
        return mDataPairs[1];
    // Finds the first pair at or beyond x and interpolates from the one before: with (0, 1) and
    // (10, 0.5), x = 4 gives 0.8. Two pairs with equal x make a jump and never divide by zero.
    // Beyond the last pair its y holds.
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
    // A tank has no steer channel, so each of its five channels simply uses its own rise and fall
    // rate.
    const bool tank = drive.getVehicleType() == PxVehicleConcreteType::eVehicleDriveTank;
    for (PxU32 c = 0; c < 5; ++c) {
        const PxReal current = drive.getAnalogInput(c);
        PxReal target = raw.analog[c];
        PxReal rate;
        if (!tank && c == PxVehicleDriveInput::eSTEER) {
            // One steer channel with the left rates (index 3) on the left of centre and the right ones (4) on the
            // right: moving back toward the centre is a fall, moving away from it a rise.
            target *= steer_table ? steer_table->getYVal(std::fabs(drive.computeForwardSpeed())) : 1.0f;
            // Moving left from 0.5 first uses the right side's fall rate (4); from 0 or below it
            // uses the left side's rise rate (3). The other branch mirrors this.
            if (target < current)
                rate = current > 0.0f ? smoothing.mFallRates[4] : smoothing.mRiseRates[3];
            else
                rate = current < 0.0f ? smoothing.mFallRates[3] : smoothing.mRiseRates[4];
        } else if (!tank && c == 3) {
            continue; // the left steer rates belong to the steer channel
        } else {
            rate = target > current ? smoothing.mRiseRates[c] : smoothing.mFallRates[c];
        }
        // A NaN raw value passes through approach() and is stored as 0 by setAnalogInput().
        drive.setAnalogInput(c, pxv::approach(current, target, rate, step));
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Raycasts
// ---------------------------------------------------------------------------------------------------------------

bool PxBatchQuery::raycast(PxU32 index, const PxVec3 &origin, const PxVec3 &direction, PxReal distance,
                           const PxFilterData &filter, const PxRigidActor *ignore)
{
    // False means only that the index has no slot. A ray that hits nothing still returns true,
    // with nbHits at 0.
    if (index >= m_capacity)
        return false;
    PxRaycastQueryResult &result = m_results[index];
    // Points into the batch's own hit storage, so the hit lasts only until this index is cast
    // again or the batch goes away.
    result.hits = &m_hits[index];
    result.nbHits = 0;
    // The filter keeps a copy of the wheel's words and the vehicle to skip, and must stay alive
    // through the raycast call below.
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
    // Nothing moves while the rays are cast: the query-only actors (vehicles' wheels among them) are bounded once.
    const px_detail::SceneImpl::QueryOnlyBounds bounded(*static_cast<px_detail::SceneImpl *>(batch.scene()));
    // Counts wheels over all drives, so each drive owns one unbroken run of slots: after a drive
    // with 4 wheels the next begins at 4.
    PxU32 at = 0;
    for (PxU32 v = 0; v < drive_count; ++v) {
        PxVehicleDrive &drive = *drives[v];
        PxRigidDynamic *actor = drive.getRigidDynamicActor();
        // Wheel offsets are given relative to the centre of mass, so its local pose is applied
        // before the body's pose.
        const PxTransform frame = actor->getGlobalPose() * actor->getCMassLocalPose();
        // A drive gets its rays only if all its wheels fit in the results. The pointer refers to
        // the caller's array, which must stay alive and unchanged until PxVehicleUpdates() has
        // used it.
        drive.m_rays = at + drive.getNbWheels() <= result_count ? results + at : nullptr;
        drive.m_ray_count = drive.m_rays ? drive.getNbWheels() : 0;
        for (PxU32 i = 0; i < drive.getNbWheels(); ++i, ++at) {
            if (at >= result_count || at >= batch.capacity())
                continue;
            const PxVehicleWheelSimData &w = drive.wheel(i);
            const PxVec3 d = pxv::travel_direction(w);
            const PxReal r = std::max(0.0f, w.wheel.mRadius);
            // The ray starts a radius above the wheel's highest centre and ends a radius below its
            // lowest. With radius 0.4, compression 0.2 and droop 0.3, up is 0.6 and the length
            // 1.3; ground at 1.0 means a wheel at rest.
            const PxReal up = std::max(0.0f, w.suspension.mMaxCompression) + r;
            const PxReal length = up + std::max(0.0f, w.suspension.mMaxDroop) + r;
            const PxVec3 start = frame.transform(w.centreOffset - d * up);
            // Empties the slot first, so a wheel whose ray is skipped below for a non-finite start
            // or length does not keep an earlier hit.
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
    // Must be positive and finite, as the solve divides by it; PxVehicleUpdates() checks this
    // before it builds the context.
    PxReal step;
    PxReal gravity;
    const PxVehicleDrivableSurfaceToTireFrictionPairs &pairs;

    // What one wheel brings to the drive line's solve, and what its tire does.
    struct Wheel {
        bool contact = false;
        bool saturated = false;
        PxReal radius = 1.0f;
        PxReal inertia = 1.0f;
        PxReal damping = 0.0f;    // wheel damping and the brakes, as torque per rad/s
        PxReal stiffness = 0.0f;  // longitudinal tire force per m/s of slip velocity
        PxReal v_long = 0.0f;     // ground speed along the tire
        PxReal limit = 0.0f;      // friction × load
        PxReal saturated_force = 0.0f;
        PxReal split = 0.0f;      // the differential's share of the clutch torque
    };

    // Advances a running gear change or starts a requested one, then lets the automatic gearbox
    // decide. It runs before the ratio is read, so a change that ends in this step already drives
    // with the new gear.
    void gears(PxVehicleDrive &drive) const
    {
        if (drive.m_gear_switch_left > 0.0f) {
            drive.m_gear_switch_left -= step;
            // Repeated subtraction can leave a tiny remainder; the margin keeps it from costing
            // one more step without drive.
            if (drive.m_gear_switch_left <= 1e-6f) {
                drive.m_gear_switch_left = 0.0f;
                drive.m_current_gear = drive.m_target_gear;
            }
        } else if (drive.m_target_gear != drive.m_current_gear) {
            begin_switch(drive);
        }
        // The wait runs down during a gear change too, so mLatency counts from the start of the
        // shift, not from its end.
        drive.m_autobox_wait = std::max(0.0f, drive.m_autobox_wait - step);
        // The automatic gearbox acts only from gear 2 upwards, outside a change and after its
        // wait, so it never leaves neutral by itself.
        if (!drive.m_auto_gears || drive.m_gear_switch_left > 0.0f || drive.m_current_gear < 2 ||
            drive.m_autobox_wait > 0.0f)
            return;
        // Engine speed as a fraction of its maximum: with a maximum of 600 rad/s and mUpRatio
        // 0.65, shifting up begins above 390 rad/s.
        const PxReal revs = drive.m_engine_speed / std::max(1e-3f, drive.engine.mMaxOmega);
        const PxU32 top = std::min(drive.gears.mNbRatios, PxVehicleGearsData::MAX_NB_GEAR_RATIOS) - 1;
        if (revs > drive.autoBox.mUpRatio && drive.m_current_gear < top)
            drive.m_target_gear = drive.m_current_gear + 1;
        else if (revs < drive.autoBox.mDownRatio && drive.m_current_gear > 2)
            drive.m_target_gear = drive.m_current_gear - 1;
        else
            return;
        // Holds off the next automatic shift, so the drop in revs after shifting up does not shift
        // straight back down.
        drive.m_autobox_wait = std::max(0.0f, pxv::finite_or_zero(drive.autoBox.mLatency));
        begin_switch(drive);
    }

    static void begin_switch(PxVehicleDrive &drive)
    {
        // Without a positive finite switch time the gear changes at once. Otherwise the old gear
        // stays current, and update() sets the ratio to 0 until the time has run out.
        const PxReal time = pxv::finite_or_zero(drive.gears.mSwitchTime);
        if (time > 0.0f)
            drive.m_gear_switch_left = time;
        else
            drive.m_current_gear = drive.m_target_gear;
    }

    // Each wheel's share of the clutch torque, by the drive's kind, differential and inputs.
    static void splits(PxVehicleDrive &drive, Wheel *wheels)
    {
        const PxU32 n = drive.getNbWheels();
        if (drive.m_type == PxVehicleConcreteType::eVehicleDriveTank) {
            const bool special = drive.tankModel == PxVehicleDriveTankControlModel::eSPECIAL;
            // The special model lets a track's thrust go negative, so the two sides can turn
            // against each other; in the other model thrust stops at 0.
            const PxReal lo = special ? -1.0f : 0.0f;
            const PxReal left = pxv::clamp(drive.m_inputs[PxVehicleDriveInput::eTANK_THRUST_LEFT], lo, 1.0f);
            const PxReal right = pxv::clamp(drive.m_inputs[PxVehicleDriveInput::eTANK_THRUST_RIGHT], lo, 1.0f);
            // Even wheels are on the left and odd ones on the right. Each side gets half the
            // torque, shared among its wheels: of 6 wheels at full thrust each takes 0.5 / 3 =
            // 0.167.
            const PxU32 lefts = (n + 1) / 2, rights = n / 2;
            for (PxU32 i = 0; i < n; ++i)
                wheels[i].split = (i & 1u) == 0 ? 0.5f * left / PxReal(lefts) : 0.5f * right / PxReal(rights);
            return;
        }
        if (drive.m_type == PxVehicleConcreteType::eVehicleDriveNW) {
            // Driven wheels share equally. With none driven no share is computed from the count,
            // so nothing divides by zero.
            PxU32 driven = 0;
            for (PxU32 i = 0; i < n; ++i)
                driven += drive.m_wheels[i].driven ? 1u : 0u;
            for (PxU32 i = 0; i < n; ++i)
                wheels[i].split = drive.m_wheels[i].driven ? 1.0f / PxReal(driven) : 0.0f;
            return;
        }
        // The four-wheel layout is fixed as front left, front right, rear left, rear right. With
        // fewer wheels all shares stay 0 and the vehicle coasts; wheels after the fourth are never
        // driven.
        if (n < 4)
            return;
        using D = PxVehicleDifferential4WData;
        const D &d = drive.differential;
        const PxU32 type = d.mType < D::eMAX_NB_DIFF_TYPES ? d.mType : PxU32(D::eDIFF_TYPE_LS_4WD);
        const bool front_only = type == D::eDIFF_TYPE_LS_FRONTWD || type == D::eDIFF_TYPE_OPEN_FRONTWD;
        const bool rear_only = type == D::eDIFF_TYPE_LS_REARWD || type == D::eDIFF_TYPE_OPEN_REARWD;
        // Depends on the enum listing the limited-slip types first, with the rear-wheel one last
        // among them.
        const bool limited = type <= D::eDIFF_TYPE_LS_REARWD;
        PxReal front = front_only ? 1.0f : (rear_only ? 0.0f : pxv::clamp(pxv::finite_or_zero(d.mFrontRearSplit), 0, 1));
        PxReal fl = pxv::clamp(pxv::finite_or_zero(d.mFrontLeftRightSplit), 0.0f, 1.0f);
        PxReal rl = pxv::clamp(pxv::finite_or_zero(d.mRearLeftRightSplit), 0.0f, 1.0f);
        if (limited) {
            // These are the speeds from the end of the previous step, so the bias reacts one step
            // late.
            const PxReal *w = drive.m_wheel_speed.data();
            // A pair whose faster side spins past bias × the slower one sends all its torque to the slower side.
            auto bias = [](PxReal a, PxReal b, PxReal limit, PxReal &share) {
                a = std::fabs(a);
                b = std::fabs(b);
                // A limit below 1 would let both sides count as the faster one. With a limit of
                // 1.3 and speeds of 20 and 10, 20 exceeds 13 and the first side's share drops to
                // 0; the small margin keeps two standing wheels from tripping it.
                limit = std::max(1.0f, pxv::finite_or_zero(limit));
                if (a > limit * b + 1e-3f)
                    share = 0.0f;
                else if (b > limit * a + 1e-3f)
                    share = 1.0f;
            };
            if (type == D::eDIFF_TYPE_LS_4WD)
                bias(0.5f * (w[0] + w[1]), 0.5f * (w[2] + w[3]), d.mCentreBias, front);
            if (type != D::eDIFF_TYPE_LS_REARWD)
                bias(w[0], w[1], d.mFrontBias, fl);
            if (type != D::eDIFF_TYPE_LS_FRONTWD)
                bias(w[2], w[3], d.mRearBias, rl);
        }
        // The four shares add up to 1: a front share of 0.45 with even left and right splits gives
        // 0.225 for each front wheel and 0.275 for each rear one.
        wheels[0].split = front * fl;
        wheels[1].split = front * (1.0f - fl);
        wheels[2].split = (1.0f - front) * rl;
        wheels[3].split = (1.0f - front) * (1.0f - rl);
    }

    // The steer angle of each wheel: a four-wheel drive's front pair by its Ackermann geometry, every wheel of an
    // N-wheel drive by its own maximum, none of a tank's.
    static void steer_angles(const PxVehicleDrive &drive, PxReal *angles)
    {
        const PxU32 n = drive.getNbWheels();
        std::fill(angles, angles + n, 0.0f);
        if (drive.m_type == PxVehicleConcreteType::eVehicleDriveTank)
            return;
        // Steering left (negative input) turns the wheel toward -lateral: positive about up.
        const PxReal steer = pxv::clamp(drive.m_inputs[PxVehicleDriveInput::eSTEER], -1.0f, 1.0f);
        if (drive.m_type == PxVehicleConcreteType::eVehicleDriveNW) {
            for (PxU32 i = 0; i < n; ++i)
                angles[i] = pxv::finite_or_zero(-steer * drive.m_wheels[i].wheel.mMaxSteer);
            return;
        }
        for (PxU32 i = 0; i < std::min(n, 2u); ++i)
            angles[i] = pxv::finite_or_zero(-steer * drive.m_wheels[i].wheel.mMaxSteer);
        const PxVehicleAckermannGeometryData &g = drive.ackermann;
        const PxReal accuracy = pxv::clamp(pxv::finite_or_zero(g.mAccuracy), 0.0f, 1.0f);
        // Without correction both front wheels keep their own angles. The negated comparisons also
        // turn away NaN sizes.
        if (n < 2 || accuracy == 0.0f || !(g.mFrontWidth > 0.0f) || !(g.mAxleSeparation > 0.0f) ||
            !std::isfinite(g.mFrontWidth) || !std::isfinite(g.mAxleSeparation))
            return;
        // The inner wheel takes the input angle; the outer one turns about the same point on the rear axle's line.
        const PxU32 outer = angles[0] > 0.0f ? 1u : 0u;
        // A positive angle turns left, which puts wheel 1 on the outside; otherwise wheel 0 is the
        // outer one. A nearly straight wheel leaves below, since the formula divides by the
        // tangent.
        const PxReal angle = angles[outer];
        if (std::fabs(angle) < 1e-6f)
            return;
        // The outer wheel circles the same point on a radius wider by the front width. With axle
        // separation 2.5, width 1.5 and angle 0.6 this gives 0.452.
        const PxReal ideal = std::atan(g.mAxleSeparation / (g.mFrontWidth + g.mAxleSeparation / std::tan(std::fabs(angle))));
        // Accuracy blends between parallel and ideal steering: at 0.5 the example ends at about
        // 0.526. copysign restores the turning direction that fabs removed.
        angles[outer] = angle + accuracy * (std::copysign(ideal, angle) - angle);
    }

    static PxReal lerp_points(const PxReal (*points)[2], PxU32 count, PxReal x)
    {
        // No points means a constant 1, so an engine without a torque curve gives its peak torque
        // at any speed. Points must have rising x; both ends hold their value.
        if (count == 0)
            return 1.0f;
        if (x <= points[0][0])
            return points[0][1];
        for (PxU32 i = 1; i < count; ++i)
            if (x <= points[i][0]) {
                const PxReal span = points[i][0] - points[i - 1][0];
                return span > 0.0f ? points[i - 1][1] + (points[i][1] - points[i - 1][1]) * (x - points[i - 1][0]) / span
                                   : points[i][1];
            }
        return points[count - 1][1];
    }

    static PxReal filtered_load(const PxVehicleTireLoadFilterData &f, PxReal load)
    {
        // Loads here are multiples of the rest load and are held at both ends. With 0 mapped to
        // 0.2 and 3 mapped to 2, a load of 1.5 becomes 1.1.
        if (load <= f.mMinNormalisedLoad)
            return f.mMinFilteredNormalisedLoad;
        if (load >= f.mMaxNormalisedLoad)
            return f.mMaxFilteredNormalisedLoad;
        const PxReal span = f.mMaxNormalisedLoad - f.mMinNormalisedLoad;
        return span > 0.0f ? f.mMinFilteredNormalisedLoad + (f.mMaxFilteredNormalisedLoad - f.mMinFilteredNormalisedLoad) *
                                                                  (load - f.mMinNormalisedLoad) / span
                           : f.mMaxFilteredNormalisedLoad;
    }

    // Wheel i's speed at the end of the step when the clutch passes torque t (its share ratio × split × t), with its
    // tire force clamped to the friction limit: gripping, or sliding either way. The answer grows with the wheel's
    // own torque, so it is unique. Out: d(speed)/d(wheel torque).
    PxReal wheel_speed(const PxVehicleDrive &drive, PxU32 i, Wheel &w, PxReal torque, PxReal &rate) const
    {
        // A backward Euler step: base * speed = momentum - tire force * radius. The damping acts
        // on the new speed, so even a very stiff brake slows a wheel without overshooting into
        // reverse.
        const PxReal base = w.inertia / step + w.damping;
        const PxReal momentum = w.inertia * drive.m_wheel_speed[i] / step + torque;
        // The call overwrites the wheel's saturation fields, so they describe the last torque
        // tried; solve() ends with a call at the final torque for that reason.
        w.saturated = false;
        // In the air only inertia and damping count: inertia 1, a step of 0.01 s, no damping,
        // speed 10 and torque 50 give 1050 / 100 = 10.5.
        if (!w.contact) {
            rate = 1.0f / base;
            return momentum / base;
        }
        // Puts the tire force stiffness * (radius * speed - v_long) into the equation and solves
        // for speed, so a stiff tire stays stable at a large step.
        const PxReal a = base + w.stiffness * w.radius * w.radius;
        const PxReal gripping = (momentum + w.stiffness * w.radius * w.v_long) / a;
        const PxReal force = w.stiffness * (w.radius * gripping - w.v_long);
        if (std::fabs(force) <= w.limit) {
            rate = 1.0f / a;
            return gripping;
        }
        // The grip would exceed friction × load, so the tire pushes with exactly that limit in the
        // same direction and no longer depends on the speed.
        w.saturated = true;
        w.saturated_force = std::copysign(w.limit, force);
        rate = 1.0f / base;
        return (momentum - w.saturated_force * w.radius) / base;
    }

    // Engine and wheels one step on, implicitly in the clutch and the tires. The clutch torque t balances
    // t = K × (engine speed(t) − ratio × Σ split × wheel speed(t)); the difference grows with t at least as fast
    // as t itself, so the root is bracketed at once and found by safeguarded Newton steps.
    void solve(PxVehicleDrive &drive, Wheel *wheels, PxReal ratio, PxReal accel, bool engaged) const
    {
        const PxU32 n = drive.getNbWheels();
        const PxVehicleEngineData &e = drive.engine;
        const PxReal max_omega = std::max(0.0f, pxv::finite_or_zero(e.mMaxOmega));
        // A zero, negative or NaN inertia becomes 1, which keeps ae above zero for the divisions
        // below.
        const PxReal moi = e.mMOI > 0.0f ? e.mMOI : 1.0f;
        const PxReal we = drive.m_engine_speed;
        const PxU32 points = std::min(e.mNbTorqueCurvePoints, 3u);
        // The curve is read at the engine speed from before the step, as a fraction of the
        // maximum, so the torque is a constant during the iteration.
        const PxReal torque =
            accel * e.mPeakTorque * lerp_points(e.mTorqueCurve, points, we / std::max(max_omega, 1e-3f));
        // Blends with the throttle: at 0.25 a quarter comes from the full-throttle rate and the
        // rest from the zero-throttle rate that fits the clutch state.
        const PxReal damping = e.mDampingRateFullThrottle * accel +
                               (1.0f - accel) * (engaged ? e.mDampingRateZeroThrottleClutchEngaged
                                                         : e.mDampingRateZeroThrottleClutchDisengaged);
        // The engine's new speed is (be - t) / ae for a clutch torque t. With inertia 1, step
        // 0.01, no damping, speed 200 and torque 500, be / ae = 20500 / 100 = 205 when the clutch
        // is open.
        const PxReal ae = moi / step + std::max(0.0f, pxv::finite_or_zero(damping));
        const PxReal be = moi * we / step + pxv::finite_or_zero(torque);
        // An open clutch has strength 0, which skips the iteration and leaves the engine and
        // wheels to run apart.
        const PxReal K = engaged ? std::max(0.0f, pxv::finite_or_zero(drive.clutch.mStrength)) : 0.0f;

        // Returns how far t is from balance and, through slope, the derivative there. The share
        // enters twice: once to pass torque to a wheel and once to bring its speed back to the
        // shaft.
        auto balance = [&](PxReal t, PxReal &slope) {
            PxReal shaft = 0.0f;
            slope = 1.0f + K / ae;
            for (PxU32 i = 0; i < n; ++i) {
                const PxReal share = ratio * wheels[i].split;
                PxReal rate = 0.0f;
                shaft += share * wheel_speed(drive, i, wheels[i], share * t, rate);
                slope += K * share * share * rate;
            }
            return t - K * ((be - t) / ae - shaft);
        };
        PxReal clutch = 0.0f;
        if (K > 0.0f) {
            PxReal slope = 1.0f;
            const PxReal g0 = balance(0.0f, slope);
            // The slope is at least 1, so the root is no further from 0 than g0 is large: g0 = -50
            // puts it between 0 and 50.
            PxReal lo = g0 < 0.0f ? 0.0f : -g0, hi = g0 < 0.0f ? -g0 : 0.0f;
            PxReal t = -g0 / slope;
            for (int iteration = 0; iteration < 40 && std::isfinite(t); ++iteration) {
                // Halves the bracket whenever a Newton step leaves it, which can happen where a
                // tire changes between gripping and sliding and the slope jumps.
                if (!(t > lo && t < hi))
                    t = 0.5f * (lo + hi);
                const PxReal g = balance(t, slope);
                // The tolerance grows with the torque, so large values do not chase digits a float
                // cannot hold. The loop also gives up after 40 rounds.
                if (std::fabs(g) <= 1e-5f * (1.0f + std::fabs(t)))
                    break;
                (g < 0.0f ? lo : hi) = t;
                t -= g / slope;
            }
            clutch = std::isfinite(t) ? t : 0.0f;
        }
        // The engine neither turns backwards nor passes its maximum speed, and a non-finite result
        // becomes 0.
        drive.m_engine_speed = pxv::clamp(pxv::finite_or_zero((be - clutch) / ae), 0.0f, max_omega);
        for (PxU32 i = 0; i < n; ++i) {
            const PxReal share = ratio * wheels[i].split;
            PxReal rate = 0.0f;
            // This last evaluation uses the accepted torque and also leaves the tire's grip or
            // slide state for the force pass in update().
            drive.m_drive_torque[i] = pxv::finite_or_zero(share * clutch);
            drive.m_wheel_speed[i] =
                pxv::finite_or_zero(wheel_speed(drive, i, wheels[i], drive.m_drive_torque[i], rate));
        }
    }

    // Makes two passes over the wheels with solve() between them: the first needs the old wheel
    // speeds to judge contact and friction, the second the new ones for the forces. out must hold
    // an entry for every wheel; rays may be null, which puts all wheels in the air.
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

        gears(drive);
        // Guards the ratio table against a forced gear beyond its end.
        const PxU32 gear = std::min(drive.m_current_gear, PxVehicleGearsData::MAX_NB_GEAR_RATIOS - 1);
        const bool switching = drive.m_gear_switch_left > 0.0f;
        // A gear change and neutral both give ratio 0, which opens the clutch in solve().
        PxReal ratio = switching || gear == 1 ? 0.0f : pxv::finite_or_zero(drive.gears.mRatios[gear] * drive.gears.mFinalRatio);
        const bool engaged = ratio != 0.0f;
        const PxReal accel = pxv::clamp(drive.m_inputs[PxVehicleDriveInput::eACCEL], 0.0f, 1.0f);

        Wheel wheels[PX_MAX_NB_WHEELS];
        splits(drive, wheels);
        PxReal steer_angle[PX_MAX_NB_WHEELS];
        steer_angles(drive, steer_angle);

        // At most 256 shapes are fetched; a wheel whose shape index lies beyond the count is still
        // simulated but moves no shape.
        PxShape *shapes[256] = {};
        const PxU32 shape_count = actor->getShapes(shapes, 256);

        // Where each tire stands and what it can take.
        PxReal spring_force[PX_MAX_NB_WHEELS] = {}, sprung_mass[PX_MAX_NB_WHEELS] = {}, lateral_force[PX_MAX_NB_WHEELS] = {};
        PxReal jounce_of[PX_MAX_NB_WHEELS] = {}, camber_of[PX_MAX_NB_WHEELS] = {};
        PxVec3 longitudinal_of[PX_MAX_NB_WHEELS], lateral_of[PX_MAX_NB_WHEELS];
        const PxReal mass = actor->getMass();
        for (PxU32 i = 0; i < n; ++i) {
            const PxVehicleWheelSimData &ws = drive.m_wheels[i];
            Wheel &w = wheels[i];
            PxWheelQueryResult &q = out[i];
            const PxVec3 d_local = pxv::travel_direction(ws);
            const PxReal r = std::max(1e-3f, pxv::finite_or_zero(ws.wheel.mRadius));
            const PxReal max_c = std::max(0.0f, pxv::finite_or_zero(ws.suspension.mMaxCompression));
            const PxReal max_d = std::max(0.0f, pxv::finite_or_zero(ws.suspension.mMaxDroop));
            const PxRaycastQueryResult *ray = rays ? &rays[i] : nullptr;
            const PxRaycastHit *h = ray && ray->nbHits > 0 ? ray->hits : nullptr;

            // The wheel's centre sits a radius above the hit along the suspension line.
            PxReal jounce = h ? max_c + 2.0f * r - h->distance : -max_d;
            // Tested before the clamp, which would otherwise make a hit below full droop look like
            // contact.
            const bool in_air = !h || jounce < -max_d;
            jounce = pxv::clamp(jounce, -max_d, max_c);
            // The first update after a rest has no earlier jounce, so the damper stays idle.
            // Later, a rise of 0.05 m in 1/60 s reads as 3 m/s.
            const PxReal jounce_speed = drive.m_has_jounce ? (jounce - drive.m_last_jounce[i]) / step : 0.0f;
            drive.m_last_jounce[i] = jounce;
            jounce_of[i] = jounce;
            const PxVehicleSuspensionData &s = ws.suspension;
            // Two straight lines meet at the rest position, one toward full compression and one
            // toward full droop. A side without any travel keeps the rest camber instead of
            // dividing by zero.
            camber_of[i] = jounce >= 0.0f
                               ? s.mCamberAtRest + (max_c > 0.0f ? (s.mCamberAtMaxCompression - s.mCamberAtRest) * jounce / max_c : 0.0f)
                               : s.mCamberAtRest + (max_d > 0.0f ? (s.mCamberAtMaxDroop - s.mCamberAtRest) * -jounce / max_d : 0.0f);
            camber_of[i] = pxv::finite_or_zero(camber_of[i]);

            // Clears the whole result first, so a wheel that leaves the loop early in the air does
            // not report an old contact.
            q = PxWheelQueryResult{};
            q.suspLineDir = frame.rotate(d_local);
            // Rebuilds the ray of PxVehicleSuspensionRaycasts() from the same offsets. The two
            // must agree, because the jounce is worked out from the hit distance along that line.
            q.suspLineStart = frame.transform(ws.centreOffset - d_local * (max_c + r));
            q.suspLineLength = max_c + max_d + 2.0f * r;
            q.isInAir = in_air;
            q.suspJounce = jounce;
            q.steerAngle = steer_angle[i];

            w.radius = r;
            // A missing inertia is taken from a solid cylinder: mass 20 and radius 0.4 give 0.5 *
            // 20 * 0.16 = 1.6.
            w.inertia = ws.wheel.mMOI > 0.0f && std::isfinite(ws.wheel.mMOI) ? ws.wheel.mMOI
                                                                             : std::max(1e-3f, 0.5f * ws.wheel.mMass * r * r);
            if (!std::isfinite(w.inertia) || !(w.inertia > 0.0f))
                w.inertia = 1.0f;
            // A tank brakes each side by its own input, even wheels left and odd ones right, and
            // has no handbrake.
            const PxReal brake_input =
                tank ? pxv::clamp(drive.m_inputs[(i & 1u) == 0 ? PxVehicleDriveInput::eTANK_BRAKE_LEFT
                                                               : PxVehicleDriveInput::eTANK_BRAKE_RIGHT],
                                  0.0f, 1.0f)
                     : pxv::clamp(drive.m_inputs[PxVehicleDriveInput::eBRAKE], 0.0f, 1.0f);
            const PxReal handbrake = tank ? 0.0f : pxv::clamp(drive.m_inputs[PxVehicleDriveInput::eHANDBRAKE], 0.0f, 1.0f);
            const PxReal brake_torque = std::max(0.0f, pxv::finite_or_zero(brake_input * ws.wheel.mMaxBrakeTorque +
                                                                            handbrake * ws.wheel.mMaxHandBrakeTorque));
            // A brake holds a wheel near standstill like a stiff damper and passes at most its torque above that.
            w.damping = std::max(0.0f, pxv::finite_or_zero(ws.wheel.mDampingRate)) +
                        brake_torque / std::max(std::fabs(drive.m_wheel_speed[i]), 0.1f);
            // Without a stated sprung mass the body's mass is shared equally among the wheels.
            sprung_mass[i] = s.mSprungMass > 0.0f ? s.mSprungMass : mass / PxReal(n);
            // An airborne wheel keeps contact false and zero forces, but its inertia and damping
            // are already set because solve() still spins it.
            if (in_air)
                continue;

            const PxReal rest_load = sprung_mass[i] * gravity;
            // At jounce 0 the spring carries exactly the rest load. With a rest load of 4000,
            // strength 30000 and jounce 0.05 it pushes 5500. The clamp below keeps a fast rebound
            // from pulling the body toward the ground.
            PxReal spring = rest_load + s.mSpringStrength * jounce + s.mSpringDamperRate * jounce_speed;
            spring = std::max(0.0f, pxv::finite_or_zero(spring));
            spring_force[i] = spring;
            pxv::push(*actor, -q.suspLineDir * spring, frame.transform(ws.suspForceAppPointOffset));

            const PxVec3 normal = h->normal.isZero() ? up : h->normal;
            // Steers in the vehicle's frame first, then turns the heading into the world.
            const PxVec3 heading = frame.rotate(PxQuat(steer_angle[i], up).rotate(forward));
            // Removes the part of the heading along the ground's normal, so the tire pushes within
            // the surface. If the heading points straight along the normal nothing is left, and
            // the chassis forward direction steps in.
            PxVec3 longitudinal = (heading - normal * heading.dot(normal)).getNormalized();
            if (longitudinal.isZero())
                longitudinal = frame.rotate(forward);
            const PxVec3 lateral = longitudinal.cross(normal).getNormalized();
            const PxVec3 velocity = PxRigidBodyExt::getVelocityAtPos(*actor, h->position);
            w.v_long = pxv::finite_or_zero(velocity.dot(longitudinal));
            const PxReal v_lat = pxv::finite_or_zero(velocity.dot(lateral));
            longitudinal_of[i] = longitudinal;
            lateral_of[i] = lateral;

            // Stays null for a hit without a shape or material; surfaceTypeOf() then finds no type
            // and the pair friction is 1.
            PxMaterial *material = nullptr;
            if (h->shape)
                h->shape->getMaterials(&material, 1);
            q.tireSurfaceType = pairs.surfaceTypeOf(material);
            q.tireSurfaceMaterial = material;

            const PxVehicleTireData &t = ws.tire;
            const PxReal rim = drive.m_wheel_speed[i] * r;
            // Slip is relative to the faster of rim and ground: a locked wheel on a moving vehicle
            // gives -1, a rim at 22 over ground at 20 about 0.09. The small floor covers both
            // standing still.
            const PxReal slip_now = (rim - w.v_long) / std::max(std::max(std::fabs(w.v_long), std::fabs(rim)), 1e-3f);
            const PxReal friction = std::max(
                0.0f, pxv::finite_or_zero(pairs.getTypePairFriction(q.tireSurfaceType, t.mType) *
                                          lerp_points(t.mFrictionVsSlipGraph, 3, std::fabs(slip_now))));
            // The filter works on multiples of the rest load and is scaled back here. Without a
            // rest load, as in zero gravity, the raw spring force is used.
            const PxReal load = rest_load > 0.0f ? filtered_load(drive.tireLoadFilter, spring / rest_load) * rest_load : spring;
            w.contact = true;
            w.limit = std::max(0.0f, pxv::finite_or_zero(friction * load));
            // Slip is measured against at least 1 m/s, so a tire at a standstill stays finite and stable.
            w.stiffness = std::max(0.0f, pxv::finite_or_zero(t.mLongitudinalStiffnessPerUnitGravity * gravity /
                                                               std::max(std::fabs(w.v_long), 1.0f)));

            const PxReal lat_stiff_x = t.mLatStiffX > 0.0f ? t.mLatStiffX : 1.0f;
            // Cornering stiffness grows with the load until the normalised load reaches
            // lat_stiff_x, then stays flat: at load 1 and lat_stiff_x 2 it is half the full value.
            const PxReal lateral_stiffness = std::max(
                0.0f, pxv::finite_or_zero(t.mLatStiffY * rest_load * std::min(1.0f, load / std::max(rest_load, 1e-6f) / lat_stiff_x)));
            // The floor of 1 m/s keeps the angle small at parking speed, where the smallest
            // sideways drift would otherwise read as nearly 90 degrees.
            const PxReal slip_angle = std::atan2(v_lat, std::max(std::fabs(w.v_long), 1.0f));
            PxReal f_lat = -lateral_stiffness * slip_angle;
            // Never more than takes out the slide within the step.
            const PxReal dead_beat = sprung_mass[i] * std::fabs(v_lat) / step;
            f_lat = pxv::clamp(f_lat, -dead_beat, dead_beat);
            // Camber thrust is added after that clamp, since it does not come from the slide and
            // acts even without one.
            f_lat += pxv::finite_or_zero(t.mCamberStiffnessPerUnitGravity * gravity * camber_of[i]);
            lateral_force[i] = pxv::finite_or_zero(f_lat);
            q.tireFriction = friction;
            q.lateralSlip = pxv::finite_or_zero(slip_angle);
            q.tireContactActor = h->actor;
            q.tireContactShape = h->shape;
            q.tireContactPoint = h->position;
            q.tireContactNormal = normal;
            q.tireLongitudinalDir = longitudinal;
            q.tireLateralDir = lateral;
        }

        // Must stand between the two loops: it needs every wheel's contact data at once, because
        // the clutch couples them all.
        solve(drive, wheels, ratio, accel, engaged);

        for (PxU32 i = 0; i < n; ++i) {
            const PxVehicleWheelSimData &ws = drive.m_wheels[i];
            const Wheel &w = wheels[i];
            PxWheelQueryResult &q = out[i];
            q.suspSpringForce = spring_force[i];
            if (w.contact) {
                // Uses the new wheel speed but the ground speed from the first pass, the same pair
                // the solve balanced.
                const PxReal slip_velocity = w.radius * drive.m_wheel_speed[i] - w.v_long;
                PxReal f_long = w.saturated ? w.saturated_force : w.stiffness * slip_velocity;
                const PxReal dead_beat = sprung_mass[i] * std::fabs(slip_velocity) / step;
                // A sliding tire is already held at its friction limit; a gripping one is kept
                // from pushing the sprung mass past matching speed within the step.
                if (!w.saturated)
                    f_long = pxv::clamp(f_long, -dead_beat, dead_beat);
                // The friction circle gives the longitudinal force first claim: with a limit of
                // 5000 and 3000 used lengthwise, 4000 is left sideways. A wheel sliding at its
                // full limit therefore has no side force left.
                const PxReal lat_limit = std::sqrt(std::max(0.0f, w.limit * w.limit - f_long * f_long));
                const PxReal f_lat = pxv::clamp(lateral_force[i], -lat_limit, lat_limit);
                pxv::push(*actor, longitudinal_of[i] * pxv::finite_or_zero(f_long) + lateral_of[i] * f_lat,
                          frame.transform(ws.tireForceAppPointOffset));
                q.longitudinalSlip = pxv::finite_or_zero(
                    slip_velocity / std::max(std::max(std::fabs(w.v_long), std::fabs(w.radius * drive.m_wheel_speed[i])), 1e-3f));
            }
            // Keeps the angle within one turn either way, with its sign, so a long drive does not
            // wear away float precision.
            drive.m_wheel_angle[i] =
                std::fmod(pxv::finite_or_zero(drive.m_wheel_angle[i] + drive.m_wheel_speed[i] * step), 6.2831853f);

            // The wheel shape sits on its suspension, steered about up, leaned by its camber and rolled about the
            // lateral axis.
            const PxVec3 centre = ws.centreOffset - pxv::travel_direction(ws) * jounce_of[i];
            // The product applies from right to left: roll, camber, then steer. The centre of mass
            // pose in front turns the result from its frame into the actor's, which the shape's
            // local pose expects.
            q.localPose = cmass * PxTransform(centre, PxQuat(steer_angle[i], up) * PxQuat(camber_of[i], forward) *
                                                          PxQuat(drive.m_wheel_angle[i], lateral_axis));
            // A negative index marks a wheel without a shape. A non-finite pose is reported in the
            // result but never set on the shape.
            if (ws.shapeIndex >= 0 && PxU32(ws.shapeIndex) < shape_count && q.localPose.isFinite())
                shapes[ws.shapeIndex]->setLocalPose(q.localPose);
        }
        // Set only after all wheels have stored a jounce, so from the next step on the damper has
        // a real speed to work with.
        drive.m_has_jounce = true;
    }
};

void PxVehicleUpdates(PxReal step, const PxVec3 &gravity, const PxVehicleDrivableSurfaceToTireFrictionPairs &pairs,
                      PxU32 drive_count, PxVehicleDrive *const *drives, PxVehicleWheelQueryResult *results)
{
    // Written as a negation so that NaN is turned away along with zero and negative steps; the
    // drives keep their state.
    if (!(step > 0.0f) || !std::isfinite(step))
        return;
    // Only the strength of gravity is used, for loads and stiffness; the springs push along their
    // own suspension lines.
    const PxVehicleUpdateContext context{step, gravity.magnitude(), pairs};
    for (PxU32 v = 0; v < drive_count; ++v) {
        PxVehicleWheelQueryResult &r = results[v];
        // A vehicle without room for all its wheel results is skipped entirely: its gears, wheels
        // and forces do not advance in this call.
        if (r.nbWheelQueryResults < drives[v]->getNbWheels() || !r.wheelQueryResults)
            continue;
        PxVehicleDrive &drive = *drives[v];
        context.update(drive, r.wheelQueryResults, drive.m_ray_count == drive.getNbWheels() ? drive.m_rays : nullptr);
        // Each set of rays serves one update. Dropping the pointer keeps a later call from reading
        // the caller's results after they have been reused or freed.
        drive.m_rays = nullptr;
        drive.m_ray_count = 0;
    }
}

} // namespace ironfern
