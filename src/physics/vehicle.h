// A unit's vehicle: the engine's record beside the simulated drive on one of the unit's rigid dynamic actors. The
// physics world makes it (create_vehicle) from the unit resource's description and owns it in its VehiclePool until
// destroy_vehicle; records live in 1024-record blocks, so a vehicle never moves. Scripts reach it as a pointer and
// call the operations below; the unit's pose write-back reads the chassis and wheel poses and node bindings.
// Main thread only, never while the scene simulates.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"
#include "physics/actor.h"
#include "physics/physics_handle.h"
#include "physics/physics_world.h"
#include "platform/physx/px_vehicle.h"
#include "scene/rigid_pose.h"

namespace ironfern {

class PhysicsWorld;

struct VehicleWheel {
    i32 shape_index = -1;
    PxShape *shape = nullptr;
    Vector3 centre = {0, 0, 0}; // actor frame, reference origin taken off, scaled by the chassis node's scale
};

// The node a wheel moves and the nodes that follow it.
struct WheelNodes {
    explicit WheelNodes(Allocator &allocator) : bindings(allocator) {}
    i32 node = -1;
    Array<VehicleNodeBinding> bindings;
};

// The simulated side of a vehicle.
struct PhysxVehicle {
    explicit PhysxVehicle(Allocator &allocator) : wheels(allocator), results(allocator) {}

    // Inputs wait here for the next update while smoothing is on; the channels are the drive's.
    PxVehicleRawInputData raw_inputs;
    bool input_smoothing = true;
    bool create_at_spawn = false;
    u32 name = 0;
    u32 chassis_shape_index = 0;
    PxShape *chassis_shape = nullptr;
    Array<VehicleWheel> wheels;
    Array<PxWheelQueryResult> results;
    PxRigidDynamic *actor = nullptr;
    PxVehicleDrive *drive = nullptr;
    PxVehiclePadSmoothingData smoothing;
    PxFixedSizeLookupTable8 steer_table;
};

class Vehicle {
public:
    static constexpr u32 TAG = 0x1cc8461au;

    explicit Vehicle(Allocator &allocator)
        : allocator(&allocator), chassis_bindings(allocator), wheels(allocator), physx(allocator)
    {}
    ~Vehicle() { release(); }
    // Frees the drive and the wheel node records and empties the arrays; the record can then be filled again.
    void release();
    Vehicle(const Vehicle &) = delete;
    Vehicle &operator=(const Vehicle &) = delete;

    u32 tag = TAG; // 0 while the record is free
    Allocator *allocator;
    PhysicsWorld *world = nullptr;
    u32 name = 0;       // IdString32
    u32 actor_name = 0; // IdString32
    SceneGraph *scene_graph = nullptr;
    i32 chassis_node = -1;
    Array<VehicleNodeBinding> chassis_bindings;
    Array<WheelNodes *> wheels; // one per wheel, in wheel order
    Level *level = nullptr;
    Unit *unit = nullptr;
    u32 unique_id = PhysicsHandle::NO_ID;
    // The actor the vehicle is built on, as a handle: scripts may release the actor before the vehicle, and the
    // vehicle then stops touching its body.
    PhysicsHandle chassis;
    PhysxVehicle physx;
    Vehicle *next_free = nullptr;

    // The simulated body while the chassis actor lives; null once it is gone.
    PxRigidDynamic *body() const
    {
        const auto *actor = static_cast<const Actor *>(chassis.object);
        return actor && actor->tag == Actor::TAG && actor->unique_id == chassis.id ? physx.actor : nullptr;
    }
    // The chassis shape's global pose (the actor's when it has no chassis shape); identity once the actor is gone.
    RigidPose pose() const;
    Vector3 position() const { return pose().position; }
    Vector3 forward() const;
    void add_force(const Vector3 &force, bool wake = true);
    u32 wheel_count() const { return wheels.size(); }
    // False when wheel is out of range.
    bool wheel_pose(u32 wheel, RigidPose &out) const;

    bool has_wheeled_physics() const;
    bool has_tank_physics() const;
    void set_input_smoothing_enabled(bool enabled) { physx.input_smoothing = enabled; }
    void set_accelerator(f32 value) { set_input(PxVehicleDriveInput::eACCEL, value, true, true); }
    // The wheeled inputs do nothing on a tank, the tank inputs nothing on the wheeled kinds.
    void set_wheeled_brake(f32 value) { set_input(PxVehicleDriveInput::eBRAKE, value, true, false); }
    void set_wheeled_handbrake(f32 value) { set_input(PxVehicleDriveInput::eHANDBRAKE, value, true, false); }
    void set_wheeled_steer(f32 value) { set_input(PxVehicleDriveInput::eSTEER, value, true, false); }
    void set_tank_left_brake(f32 value) { set_input(PxVehicleDriveInput::eTANK_BRAKE_LEFT, value, false, true); }
    void set_tank_right_brake(f32 value) { set_input(PxVehicleDriveInput::eTANK_BRAKE_RIGHT, value, false, true); }
    void set_tank_left_thrust(f32 value) { set_input(PxVehicleDriveInput::eTANK_THRUST_LEFT, value, false, true); }
    void set_tank_right_thrust(f32 value) { set_input(PxVehicleDriveInput::eTANK_THRUST_RIGHT, value, false, true); }
    // The value the drive uses now (after smoothing).
    f32 drive_input(u32 channel) const;
    bool is_auto_gears_enabled() const;
    void set_auto_gears_enabled(bool enabled);
    // -1 reverse, 0 neutral, 1 first gear.
    i32 current_gear() const;
    u32 num_forward_gears() const;
    // Refused (false, nothing changes) above 30 and below -1: the drive has no gear there.
    bool set_gear(i32 gear);
    void set_gear_up();
    // Refused in reverse, which has no gear below it.
    void set_gear_down();
    f32 engine_rotation_speed() const;
    void set_engine_rotation_speed(f32 speed);
    f32 forward_speed() const;
    f32 sideways_speed() const;
    // True when every wheel was in the air at the last update, and with no wheels.
    bool is_in_air() const;
    // Wheel operations answer 0 (or do nothing) for a wheel out of range.
    f32 wheel_rotation_speed(u32 wheel) const;
    void set_wheel_rotation_speed(u32 wheel, f32 speed);
    f32 wheel_rotation_angle(u32 wheel) const;
    void set_wheel_rotation_angle(u32 wheel, f32 angle);
    // The wheel's result of the last update; null out of range.
    const PxWheelQueryResult *wheel_result(u32 wheel) const;

private:
    void set_input(u32 channel, f32 value, bool wheeled, bool tank);
};

// The suspension rays of every vehicle of a world, cast in one batch: one result and one hit per wheel, sized at
// each vehicle creation and never shrunk.
struct VehicleQuery {
    explicit VehicleQuery(Allocator &allocator) : results(allocator), hits(allocator) {}
    Array<PxRaycastQueryResult> results;
    Array<PxRaycastHit> hits;
    PxBatchQuery *batch = nullptr;
    u32 entries = 0;
};

// Vehicle records in blocks of 1024, handed out from a free list first.
class VehiclePool {
public:
    static constexpr u32 BLOCK_RECORDS = 1024;

    explicit VehiclePool(Allocator &allocator) : m_allocator(&allocator), m_blocks(allocator) {}
    ~VehiclePool();
    VehiclePool(const VehiclePool &) = delete;
    VehiclePool &operator=(const VehiclePool &) = delete;

    Vehicle *allocate();
    // Releases what the record holds, clears its id and tag and links it into the free list.
    void free(Vehicle *vehicle);
    PhysicsHandle handle(Vehicle *vehicle)
    {
        return vehicle ? m_ids.take(vehicle, vehicle->unique_id) : PhysicsHandle{};
    }
    Vehicle *resolve(const PhysicsHandle &handle) const
    {
        auto *vehicle = static_cast<Vehicle *>(handle.object);
        return vehicle && vehicle->unique_id == handle.id ? vehicle : nullptr;
    }
    u32 live() const { return m_live; }

private:
    Allocator *m_allocator;
    Array<Vehicle *> m_blocks;
    u32 m_used_in_newest = BLOCK_RECORDS;
    Vehicle *m_free = nullptr;
    HandleIds m_ids;
    u32 m_live = 0;
};

} // namespace ironfern
