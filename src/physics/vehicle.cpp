#include "physics/vehicle.h"

#include "foundation/allocator.h"
#include "platform/physx/px_vehicle_sdk.h"

#include <cmath>
#include <new>

namespace ironfern {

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
