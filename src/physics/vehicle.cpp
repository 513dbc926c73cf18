#include "physics/vehicle.h"

#include "foundation/allocator.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "physics/engine_filter.h"
#include "physics/physics_properties.h"
#include "platform/physx/px_vehicle_sdk.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace ironfern {
namespace vehicle_detail {

PxVec3 px(const Vector3 &v)
{
    return {v.x, v.y, v.z};
}

f32 row_length(const Matrix4x4 &m, u32 row)
{
    const f32 *r = m.m + row * 4;
    return std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
}

// The chassis node's pose without its scale: rows 0 and 1 orthonormalised, z their cross product.
PxTransform start_transform(const Matrix4x4 &m)
{
    PxVec3 x(m.m[0], m.m[1], m.m[2]);
    const f32 lx = x.magnitude();
    x = lx < 0.0001f ? PxVec3(0.0f) : x * (1.0f / lx);
    PxVec3 y(m.m[4], m.m[5], m.m[6]);
    y -= x * x.dot(y);
    const f32 ly = y.magnitude();
    y = ly < 0.0001f ? PxVec3(0.0f) : y * (1.0f / ly);
    const PxVec3 z = x.cross(y);
    PxMat33 rotation(x, y, z);
    PxQuat q(rotation);
    if (!q.isUnit())
        q = PxQuat();
    return PxTransform(PxVec3(m.m[12], m.m[13], m.m[14]), q.getNormalized());
}

PxVehicleConcreteType::Enum drive_type(u32 kind)
{
    if (kind == VEHICLE_NWHEELED)
        return PxVehicleConcreteType::eVehicleDriveNW;
    return kind == VEHICLE_TANK ? PxVehicleConcreteType::eVehicleDriveTank : PxVehicleConcreteType::eVehicleDrive4W;
}

// Engine, gears and clutch, shared by every drive.
void setup_engine_gears_clutch(const VehicleDescriptionView &d, PxVehicleDrive &drive)
{
    drive.engine.mPeakTorque = d.peak_torque;
    drive.engine.mMaxOmega = d.max_rotation_speed;
    drive.engine.mDampingRateFullThrottle = d.damping_full_throttle;
    drive.engine.mDampingRateZeroThrottleClutchEngaged = d.damping_zero_throttle_engaged;
    drive.engine.mDampingRateZeroThrottleClutchDisengaged = d.damping_zero_throttle_disengaged;
    drive.gears.mFinalRatio = d.final_ratio;
    drive.gears.mSwitchTime = d.switch_time;
    drive.gears.mNbRatios = std::min(d.gear_ratio_count, PxVehicleGearsData::MAX_NB_GEAR_RATIOS);
    for (u32 g = 0; g < drive.gears.mNbRatios; ++g)
        drive.gears.mRatios[g] = d.gear_ratios[g];
    drive.clutch.mStrength = d.clutch_strength;
    drive.clutch.mAccuracyMode = PxVehicleClutchAccuracyMode::eBEST_POSSIBLE;
    drive.clutch.mEstimateIterations = 5;
}

} // namespace vehicle_detail

namespace vd = vehicle_detail;

// ---------------------------------------------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------------------------------------------

void init_vehicle_sdk(PxPhysics &physics)
{
    PxInitVehicleSDK(physics, nullptr);
    // Physics is z-up throughout, with y forward.
    PxVehicleSetBasisVectors({0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 0.0f});
    PxVehicleSetUpdateMode(PxVehicleUpdateMode::eVELOCITY_CHANGE);
}

void close_vehicle_sdk()
{
    PxCloseVehicleSDK(nullptr);
}

VehicleQuery *create_vehicle_query(Allocator &allocator)
{
    return allocator.make_new<VehicleQuery>(allocator);
}

void destroy_vehicle_query(Allocator &allocator, VehicleQuery *query)
{
    if (!query)
        return;
    delete query->batch;
    allocator.make_delete(query);
}

PxVec3 chassis_extents(const PxShape *shape)
{
    if (!shape)
        return PxVec3(0.0f);
    PxConvexMeshGeometry convex;
    if (shape->getConvexMeshGeometry(convex) && convex.convexMesh) {
        const PxVec3 *v = convex.convexMesh->getVertices();
        const PxU32 n = convex.convexMesh->getNbVertices();
        if (n == 0 || !v)
            return PxVec3(0.0f);
        PxVec3 lo = v[0], hi = v[0];
        for (PxU32 i = 1; i < n; ++i)
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], v[i][a]);
                hi[a] = std::max(hi[a], v[i][a]);
            }
        return hi - lo;
    }
    PxBoxGeometry box;
    if (shape->getBoxGeometry(box))
        return box.halfExtents * 2.0f;
    PxSphereGeometry sphere;
    if (shape->getSphereGeometry(sphere))
        return PxVec3(sphere.radius * 2.0f);
    PxCapsuleGeometry capsule;
    if (shape->getCapsuleGeometry(capsule))
        return PxVec3((capsule.radius + capsule.halfHeight) * 2.0f, capsule.radius * 2.0f, capsule.radius * 2.0f);
    return PxVec3(0.0f);
}

void wheel_extents(const PxShape *shape, f32 &width, f32 &radius)
{
    const PxVec3 size = chassis_extents(shape);
    width = size.x;
    radius = 0.5f * std::max(size.y, size.z);
}

VehicleMass compute_vehicle_mass(const VehicleDescriptionView &d, const PxVec3 &size)
{
    VehicleMass out{d.chassis_mass, vd::px(d.inertia), vd::px(d.centre_of_mass)};
    if (d.inertia.x > 0.0f && d.inertia.y > 0.0f && d.inertia.z > 0.0f)
        return out;
    const f32 k = d.chassis_mass * d.inertia_factor;
    const PxVec3 a = d.per_axis_inertia_scale_given ? vd::px(d.inertia_scale) : PxVec3(1.0f, 1.0f, d.up_inertia_scale);
    out.inertia = {(size.y * size.y + size.z * size.z) * k * a.x, (size.x * size.x + size.z * size.z) * k * a.y,
                   (size.x * size.x + size.y * size.y) * k * a.z};
    return out;
}

void setup_wheels(const VehicleDescriptionView &d, const PhysxVehicle &v, PxVehicleWheelSimData *out)
{
    const PxVec3 com = vd::px(d.centre_of_mass);
    const PhysicsProperties *properties = physics_properties();
    for (u32 j = 0; j < d.wheel_count && j < v.wheels.size(); ++j) {
        const WheelDescription &wd = d.wheels[j];
        PxVehicleWheelSimData &s = out[j];
        f32 width = 0.0f, radius = 0.0f;
        wheel_extents(v.wheels[j].shape, width, radius);
        s.wheel.mRadius = radius * wd.radius_factor;
        s.wheel.mWidth = width;
        s.wheel.mMass = wd.mass;
        s.wheel.mMOI = wd.inertia > 0.0f ? wd.inertia : 0.5f * wd.mass * s.wheel.mRadius * s.wheel.mRadius;
        s.wheel.mDampingRate = wd.damping;
        s.wheel.mMaxBrakeTorque = wd.max_brake_torque;
        s.wheel.mMaxHandBrakeTorque = wd.max_handbrake_torque;
        s.wheel.mMaxSteer = wd.max_steer;
        s.suspension.mMaxCompression = wd.max_compression;
        s.suspension.mMaxDroop = wd.max_droop;
        s.suspension.mSpringStrength = wd.spring_strength;
        s.suspension.mSpringDamperRate = wd.spring_damper;
        s.suspension.mSprungMass = wd.sprung_mass != 0.0f ? wd.sprung_mass : d.chassis_mass / f32(d.wheel_count);
        s.suspension.mCamberAtRest = wd.camber[0];
        s.suspension.mCamberAtMaxCompression = wd.camber[1];
        s.suspension.mCamberAtMaxDroop = wd.camber[2];
        s.tire.mLatStiffX = wd.lateral_stiffness_x;
        s.tire.mLatStiffY = wd.lateral_stiffness_y;
        s.tire.mLongitudinalStiffnessPerUnitGravity = wd.longitudinal_stiffness_per_gravity;
        for (u32 k = 0; k < wd.friction_vs_slip_count; ++k)
            s.tire.mFrictionVsSlipGraph[k / 2][k % 2] = wd.friction_vs_slip[k];
        s.tire.mType = properties ? properties->tire_type_index(wd.tire_type) : 0;
        s.travelDirection = vd::px(wd.travel_direction);
        const PxVec3 c = vd::px(v.wheels[j].centre) - com + vd::px(wd.centre_adjustment);
        s.centreOffset = c;
        s.suspForceAppPointOffset = {c.x + wd.suspension_force_point.x, c.y + wd.suspension_force_point.y,
                                     wd.suspension_force_point.z};
        s.tireForceAppPointOffset = {c.x + wd.tire_force_point.x, c.y + wd.tire_force_point.y, wd.tire_force_point.z};
        s.shapeIndex = v.wheels[j].shape_index;
        // A four-wheel drive drives its first four and a tank all; the N-wheel set-up says which of its own.
        s.driven = d.kind == VEHICLE_TANK || (d.kind == VEHICLE_WHEELED && j < 4);
    }
}

void setup_drive_4w(const VehicleDescriptionView &d, const PhysxVehicle &v, PxVehicleDrive &drive)
{
    vd::setup_engine_gears_clutch(d, drive);
    if (d.kind == VEHICLE_WHEELED) {
        drive.differential.mType = d.differential;
        drive.differential.mFrontRearSplit = d.differential_values[0];
        drive.differential.mFrontLeftRightSplit = d.differential_values[1];
        drive.differential.mRearLeftRightSplit = d.differential_values[2];
        drive.differential.mCentreBias = d.differential_values[3];
        drive.differential.mFrontBias = d.differential_values[4];
        drive.differential.mRearBias = d.differential_values[5];
    }
    // The tank never steers, so a tank of fewer than four wheels has no geometry to take.
    if (v.wheels.size() >= 4) {
        drive.ackermann.mAccuracy = d.ackermann_accuracy;
        drive.ackermann.mFrontWidth = std::fabs(v.wheels[1].centre.x - v.wheels[0].centre.x);
        drive.ackermann.mRearWidth = std::fabs(v.wheels[3].centre.x - v.wheels[2].centre.x);
        drive.ackermann.mAxleSeparation = std::fabs(v.wheels[0].centre.y - v.wheels[2].centre.y);
    }
}

void setup_drive_nw(const VehicleDescriptionView &d, const PhysxVehicle &, PxVehicleDrive &drive)
{
    vd::setup_engine_gears_clutch(d, drive);
    for (u32 i = 0; i < d.wheel_count && i < drive.getNbWheels(); ++i)
        drive.setDrivenWheel(i, d.wheels[i].driven);
}

void set_smoothing_rates(const VehicleDescriptionView &d, PhysxVehicle &v)
{
    // The tank keeps the accelerator's rates and has its own for the other four channels.
    v.smoothing.mRiseRates[0] = d.rise_rates[0];
    v.smoothing.mFallRates[0] = d.fall_rates[0];
    for (u32 c = 1; c < 5; ++c) {
        v.smoothing.mRiseRates[c] = d.kind == VEHICLE_TANK ? d.tank_rise_rates[c - 1] : d.rise_rates[c];
        v.smoothing.mFallRates[c] = d.kind == VEHICLE_TANK ? d.tank_fall_rates[c - 1] : d.fall_rates[c];
    }
}

void set_steer_table(const VehicleDescriptionView &d, PhysxVehicle &v)
{
    if (d.kind == VEHICLE_TANK)
        return;
    for (u32 p = 0; p < d.steer_pair_count; ++p)
        v.steer_table.addPair(d.steer_table[2 * p], d.steer_table[2 * p + 1]);
    while (v.steer_table.mNbDataPairs < 8 && d.steer_pair_count > 0)
        v.steer_table.addPair(d.steer_table[2 * d.steer_pair_count - 2], d.steer_table[2 * d.steer_pair_count - 1]);
}

void smooth_vehicle_inputs(PhysxVehicle &v, f32 step)
{
    if (!v.input_smoothing || !v.drive)
        return;
    bool in_air = true;
    for (const PxWheelQueryResult &result : v.results)
        in_air = in_air && result.isInAir;
    const bool tank = v.drive->getVehicleType() == PxVehicleConcreteType::eVehicleDriveTank;
    PxVehicleDriveSmoothAnalogRawInputsAndSetAnalogInputs(v.smoothing, tank ? nullptr : &v.steer_table, v.raw_inputs,
                                                          step, in_air, *v.drive);
}

void setup_vehicle(PhysxVehicle &v, const VehicleDescriptionView &d, const Matrix4x4 &node_world, PxRigidDynamic &body,
                   i32 chassis_shape_index, const VehicleWheel *scratch)
{
    v.actor = &body;
    v.create_at_spawn = d.create_at_spawn;
    v.name = d.name;
    const PxVec3 scale(vd::row_length(node_world, 0), vd::row_length(node_world, 1), vd::row_length(node_world, 2));

    PxShape *shapes[256] = {};
    const u32 shape_count = body.getShapes(shapes, 256);
    const bool has_chassis = chassis_shape_index >= 0 && u32(chassis_shape_index) < shape_count;
    v.chassis_shape_index = has_chassis ? u32(chassis_shape_index) : 0;
    v.chassis_shape = has_chassis ? shapes[chassis_shape_index] : nullptr;
    for (u32 j = 0; j < d.wheel_count; ++j) {
        const VehicleWheel &w = scratch[j];
        PxShape *shape = w.shape_index >= 0 && u32(w.shape_index) < shape_count ? shapes[w.shape_index] : nullptr;
        v.wheels.push_back(
            {w.shape_index, shape, {w.centre.x * scale.x, w.centre.y * scale.y, w.centre.z * scale.z}});
        v.results.push_back(PxWheelQueryResult{});
    }

    const VehicleMass mass = compute_vehicle_mass(d, chassis_extents(v.chassis_shape));
    PxVehicleWheelSimData sims[VehicleDescriptionView::MAX_WHEELS];
    setup_wheels(d, v, sims);

    // Values the simulation cannot take leave the actor's own.
    if (mass.mass > 0.0f && std::isfinite(mass.mass))
        body.setMass(mass.mass);
    if (mass.inertia.isFinite() && mass.inertia.x > 0.0f && mass.inertia.y > 0.0f && mass.inertia.z > 0.0f)
        body.setMassSpaceInertiaTensor(mass.inertia);
    if (mass.centre_of_mass.isFinite())
        body.setCMassLocalPose(PxTransform(mass.centre_of_mass));

    // Suspension rays skip the vehicle's own collision types unless a wheel names its filter.
    u32 w0 = 0, w1 = 0;
    if (v.chassis_shape) {
        w0 |= v.chassis_shape->getQueryFilterData().word0;
        w1 |= v.chassis_shape->getQueryFilterData().word1;
    }
    for (const VehicleWheel &wheel : v.wheels)
        if (wheel.shape) {
            w0 |= wheel.shape->getQueryFilterData().word0;
            w1 |= wheel.shape->getQueryFilterData().word1;
        }
    PxFilterData derived;
    derived.word2 = ~w0;
    derived.word3 = ~w1 & 0x3fffffffu;
    for (u32 j = 0; j < d.wheel_count; ++j) {
        const u32 named = d.wheels[j].raycast_filter;
        sims[j].queryFilterData = derived;
        if (named == 0)
            continue;
        if (const CollisionFilter *filter = find_collision_filter(named))
            sims[j].queryFilterData = filter_data(filter->is, filter->collides_with);
        else
            log_warning("Physics", format_message("Vehicle `%s`: no collision filter `%s` for wheel %u; its suspension "
                                                  "ray skips the vehicle's own collision types.",
                                                  format_id32(IdString32::from_id(d.name)),
                                                  format_id32(IdString32::from_id(named)), j));
    }

    PxVehicleDrive *drive = PxVehicleDrive::create(vd::drive_type(d.kind), &body, sims, d.wheel_count);
    if (!drive)
        return;
    if (d.kind == VEHICLE_NWHEELED)
        setup_drive_nw(d, v, *drive);
    else
        setup_drive_4w(d, v, *drive);
    if (d.tire_load_filter_given)
        drive->tireLoadFilter = {d.tire_load_filter[0], d.tire_load_filter[1], d.tire_load_filter[2],
                                 d.tire_load_filter[3]};
    drive->tankModel = d.tank_model == TANK_SPECIAL ? PxVehicleDriveTankControlModel::eSPECIAL
                                                    : PxVehicleDriveTankControlModel::eSTANDARD;
    v.drive = drive;
    set_smoothing_rates(d, v);
    set_steer_table(d, v);
    drive->setToRestState();
    drive->forceGearChange(2);
    body.setGlobalPose(vd::start_transform(node_world), true);
    drive->setUseAutoGears(d.automatic_gears);
}

// ---------------------------------------------------------------------------------------------------------------
// Vehicle
// ---------------------------------------------------------------------------------------------------------------

void Vehicle::release()
{
    for (WheelNodes *nodes : wheels)
        allocator->make_delete(nodes);
    wheels.clear();
    chassis_bindings.clear();
    if (physx.drive)
        physx.drive->release();
    physx.drive = nullptr;
    physx.wheels.clear();
    physx.results.clear();
    physx.actor = nullptr;
    physx.chassis_shape = nullptr;
}

RigidPose Vehicle::pose() const
{
    if (!body())
        return {{0, 0, 0, 1}, {0, 0, 0}};
    PxTransform t = physx.actor->getGlobalPose();
    if (physx.chassis_shape)
        t = t * physx.chassis_shape->getLocalPose();
    return {{t.q.x, t.q.y, t.q.z, t.q.w}, {t.p.x, t.p.y, t.p.z}};
}

Vector3 Vehicle::forward() const
{
    const Quaternion q = pose().rotation;
    const f32 sum = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    const f32 k = sum != 0.0f ? 2.0f / sum : 1.0f;
    return {k * (q.x * q.y - q.w * q.z), 1.0f - k * (q.x * q.x + q.z * q.z), k * (q.y * q.z + q.w * q.x)};
}

void Vehicle::add_force(const Vector3 &force, bool wake)
{
    if (body())
        physx.actor->addForce(PxVec3(force.x, force.y, force.z), PxForceMode::eFORCE, wake);
}

bool Vehicle::wheel_pose(u32 wheel, RigidPose &out) const
{
    if (wheel >= wheels.size() || wheel >= physx.wheels.size() || !body())
        return false;
    PxTransform t = physx.actor->getGlobalPose();
    if (physx.wheels[wheel].shape)
        t = t * physx.wheels[wheel].shape->getLocalPose();
    out = {{t.q.x, t.q.y, t.q.z, t.q.w}, {t.p.x, t.p.y, t.p.z}};
    return true;
}

bool Vehicle::has_wheeled_physics() const
{
    return physx.drive && physx.drive->getVehicleType() != PxVehicleConcreteType::eVehicleDriveTank;
}

bool Vehicle::has_tank_physics() const
{
    return physx.drive && physx.drive->getVehicleType() == PxVehicleConcreteType::eVehicleDriveTank;
}

void Vehicle::set_input(u32 channel, f32 value, bool wheeled, bool tank)
{
    if (!physx.drive || (has_tank_physics() ? !tank : !wheeled))
        return;
    if (physx.input_smoothing)
        physx.raw_inputs.analog[channel] = std::isfinite(value) ? value : 0.0f;
    else
        physx.drive->setAnalogInput(channel, value);
}

f32 Vehicle::drive_input(u32 channel) const
{
    return physx.drive ? physx.drive->getAnalogInput(channel) : 0.0f;
}

bool Vehicle::is_auto_gears_enabled() const
{
    return physx.drive && physx.drive->getUseAutoGears();
}

void Vehicle::set_auto_gears_enabled(bool enabled)
{
    if (physx.drive)
        physx.drive->setUseAutoGears(enabled);
}

i32 Vehicle::current_gear() const
{
    return physx.drive ? i32(physx.drive->getCurrentGear()) - 1 : 0;
}

u32 Vehicle::num_forward_gears() const
{
    return physx.drive && physx.drive->gears.mNbRatios >= 2 ? physx.drive->gears.mNbRatios - 2 : 0;
}

bool Vehicle::set_gear(i32 gear)
{
    if (!physx.drive || gear > 30 || gear < -1)
        return false;
    physx.drive->forceGearChange(u32(gear + 1));
    return true;
}

void Vehicle::set_gear_up()
{
    if (physx.drive && physx.drive->getCurrentGear() <= 30)
        physx.drive->forceGearChange(physx.drive->getCurrentGear() + 1);
}

void Vehicle::set_gear_down()
{
    if (physx.drive && physx.drive->getCurrentGear() > 0)
        physx.drive->forceGearChange(physx.drive->getCurrentGear() - 1);
}

f32 Vehicle::engine_rotation_speed() const
{
    return physx.drive ? physx.drive->getEngineRotationSpeed() : 0.0f;
}

void Vehicle::set_engine_rotation_speed(f32 speed)
{
    if (physx.drive && std::isfinite(speed))
        physx.drive->setEngineRotationSpeed(speed);
}

f32 Vehicle::forward_speed() const
{
    return physx.drive && body() ? physx.drive->computeForwardSpeed() : 0.0f;
}

f32 Vehicle::sideways_speed() const
{
    return physx.drive && body() ? physx.drive->computeSidewaysSpeed() : 0.0f;
}

bool Vehicle::is_in_air() const
{
    for (const PxWheelQueryResult &result : physx.results)
        if (!result.isInAir)
            return false;
    return true;
}

f32 Vehicle::wheel_rotation_speed(u32 wheel) const
{
    return physx.drive ? physx.drive->getWheelRotationSpeed(wheel) : 0.0f;
}

void Vehicle::set_wheel_rotation_speed(u32 wheel, f32 speed)
{
    if (physx.drive && std::isfinite(speed))
        physx.drive->setWheelRotationSpeed(wheel, speed);
}

f32 Vehicle::wheel_rotation_angle(u32 wheel) const
{
    return physx.drive ? physx.drive->getWheelRotationAngle(wheel) : 0.0f;
}

void Vehicle::set_wheel_rotation_angle(u32 wheel, f32 angle)
{
    if (physx.drive && std::isfinite(angle))
        physx.drive->setWheelRotationAngle(wheel, angle);
}

const PxWheelQueryResult *Vehicle::wheel_result(u32 wheel) const
{
    return wheel < physx.results.size() ? &physx.results[wheel] : nullptr;
}

const PxWheelQueryResult &Vehicle::wheel_query(u32 wheel) const
{
    static const PxWheelQueryResult none{};
    return wheel < physx.results.size() ? physx.results[wheel] : none;
}

bool Vehicle::wheel_node(u32 wheel, i32 &out) const
{
    if (wheel >= wheels.size())
        return false;
    out = wheels[wheel]->node;
    return true;
}

bool Vehicle::wheel_binding_node(u32 wheel, u32 binding, i32 &out) const
{
    if (wheel >= wheels.size() || binding >= wheels[wheel]->bindings.size())
        return false;
    out = i32(wheels[wheel]->bindings[binding].node);
    return true;
}

bool Vehicle::wheel_binding_mode(u32 wheel, u32 binding, u32 &out) const
{
    if (wheel >= wheels.size() || binding >= wheels[wheel]->bindings.size())
        return false;
    out = wheels[wheel]->bindings[binding].mode;
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// VehiclePool
// ---------------------------------------------------------------------------------------------------------------

VehiclePool::~VehiclePool()
{
    for (Vehicle *block : m_blocks) {
        for (u32 i = 0; i < BLOCK_RECORDS; ++i) {
            if (block[i].tag == Vehicle::TAG)
                free(&block[i]);
            block[i].~Vehicle();
        }
        m_allocator->deallocate(block);
    }
}

Vehicle *VehiclePool::allocate()
{
    Vehicle *record = m_free;
    if (record) {
        m_free = record->next_free;
    } else {
        if (m_used_in_newest == BLOCK_RECORDS) {
            const u64 size = u64(BLOCK_RECORDS) * sizeof(Vehicle);
            const MemoryBlock block = m_allocator->allocate(size, alignof(Vehicle));
            if (!block.pointer)
                allocation_failed(*m_allocator, size, alignof(Vehicle));
            auto *records = static_cast<Vehicle *>(block.pointer);
            // Every record is built once, free (tag 0), so that the pool can walk whole blocks when it goes.
            for (u32 i = 0; i < BLOCK_RECORDS; ++i) {
                new (&records[i]) Vehicle(*m_allocator);
                records[i].tag = 0;
            }
            m_blocks.push_back(records);
            m_used_in_newest = 0;
        }
        record = &m_blocks.back()[m_used_in_newest++];
    }
    ++m_live;
    record->tag = Vehicle::TAG;
    record->world = nullptr;
    record->name = record->actor_name = 0;
    record->scene_graph = nullptr;
    record->chassis_node = -1;
    record->level = nullptr;
    record->unit = nullptr;
    record->unique_id = PhysicsHandle::NO_ID;
    record->chassis = {};
    record->physx.raw_inputs = {};
    record->physx.input_smoothing = true;
    record->physx.create_at_spawn = false;
    record->physx.name = 0;
    record->physx.chassis_shape_index = 0;
    record->physx.smoothing = {};
    record->physx.steer_table = {};
    record->next_free = nullptr;
    return record;
}

void VehiclePool::free(Vehicle *vehicle)
{
    vehicle->unique_id = PhysicsHandle::NO_ID;
    vehicle->release();
    vehicle->tag = 0;
    vehicle->next_free = m_free;
    m_free = vehicle;
    --m_live;
}

} // namespace ironfern
