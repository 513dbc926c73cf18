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
#include "physics/vehicle_description_view.h"
#include "platform/physx/px_vehicle.h"
#include "scene/rigid_pose.h"

namespace ironfern {

class PhysicsWorld;
class PxPhysics;

struct VehicleWheel {
    i32 shape_index = -1;
    PxShape *shape = nullptr;
    Vector3 centre = {0, 0, 0}; // actor frame, reference origin taken off, scaled by the chassis node's scale
};

// The node a wheel moves and the nodes that follow it.
struct WheelNodes {
    explicit WheelNodes(Allocator &allocator) : bindings(allocator) {}
    i32 node = -1;
    Array<NodeBinding> bindings;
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
    Array<NodeBinding> chassis_bindings;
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
    u32 num_wheels() const { return physx.wheels.size(); }
    // False when wheel is out of range.
    bool wheel_pose(u32 wheel, RigidPose &out) const;
    // The chassis bindings; an index out of range answers node -1 and mode 0.
    u32 binding_count() const { return chassis_bindings.size(); }
    i32 binding_node(u32 binding) const { return binding < chassis_bindings.size() ? i32(chassis_bindings[binding].node) : -1; }
    u32 binding_mode(u32 binding) const { return binding < chassis_bindings.size() ? chassis_bindings[binding].mode : 0; }
    // The wheel's node and the nodes that follow it; false (out untouched) when the wheel or binding is out of range.
    bool wheel_node(u32 wheel, i32 &out) const;
    u32 wheel_binding_count(u32 wheel) const { return wheel < wheels.size() ? wheels[wheel]->bindings.size() : 0; }
    bool wheel_binding_node(u32 wheel, u32 binding, i32 &out) const;
    bool wheel_binding_mode(u32 wheel, u32 binding, u32 &out) const;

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
    // What scripts read of a wheel's last update. A wheel out of range answers the default result: in the air, no
    // surface (0xffffffff), zero vectors and numbers.
    const PxWheelQueryResult &wheel_query(u32 wheel) const;
    f32 steer_angle(u32 wheel) const { return wheel_query(wheel).steerAngle; }
    f32 suspension_jounce(u32 wheel) const { return wheel_query(wheel).suspJounce; }
    f32 suspension_force(u32 wheel) const { return wheel_query(wheel).suspSpringForce; }
    Vector3 suspension_line_start(u32 wheel) const { return vector3(wheel_query(wheel).suspLineStart); }
    Vector3 suspension_line_dir(u32 wheel) const { return vector3(wheel_query(wheel).suspLineDir); }
    f32 tire_friction(u32 wheel) const { return wheel_query(wheel).tireFriction; }
    f32 tire_longitudinal_slip(u32 wheel) const { return wheel_query(wheel).longitudinalSlip; }
    f32 tire_lateral_slip(u32 wheel) const { return wheel_query(wheel).lateralSlip; }
    Vector3 tire_longitudinal_dir(u32 wheel) const { return vector3(wheel_query(wheel).tireLongitudinalDir); }
    Vector3 tire_lateral_dir(u32 wheel) const { return vector3(wheel_query(wheel).tireLateralDir); }
    u32 tire_drivable_surface_index(u32 wheel) const { return wheel_query(wheel).tireSurfaceType; }
    Vector3 tire_drivable_surface_contact_point(u32 wheel) const { return vector3(wheel_query(wheel).tireContactPoint); }
    Vector3 tire_drivable_surface_contact_normal(u32 wheel) const
    {
        return vector3(wheel_query(wheel).tireContactNormal);
    }

private:
    static Vector3 vector3(const PxVec3 &v) { return {v.x, v.y, v.z}; }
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

// The vehicle library's start (basis vectors up +z, forward +y, velocity-change updates) and end, once per process.
void init_vehicle_sdk(PxPhysics &physics);
void close_vehicle_sdk();

// A world's suspension-ray batch: made empty; destroy accepts null.
VehicleQuery *create_vehicle_query(Allocator &allocator);
void destroy_vehicle_query(Allocator &allocator, VehicleQuery *query);

// The size of the axis-aligned bounds of a shape in its own frame: a convex mesh's vertices without the mesh scale;
// boxes, spheres and capsules (along x) by their dimensions; zero for anything else or no shape.
PxVec3 chassis_extents(const PxShape *shape);
// A wheel shape's width (x size) and radius (half the larger of the y and z sizes).
void wheel_extents(const PxShape *shape, f32 &width, f32 &radius);

struct VehicleMass {
    f32 mass;
    PxVec3 inertia;
    PxVec3 centre_of_mass;
};
// The description's chassis mass and centre of mass; its inertia when all three parts are positive, else the
// chassis size's box inertia × mass × inertia factor, scaled per axis.
VehicleMass compute_vehicle_mass(const VehicleDescriptionView &description, const PxVec3 &chassis_size);

// Each wheel's set-up from the description and the vehicle's wheels (shapes and scaled centres), in wheel order.
void setup_wheels(const VehicleDescriptionView &description, const PhysxVehicle &vehicle, PxVehicleWheelSimData *out);
// Engine, gears, clutch, differential and the Ackermann geometry of the scaled wheel centres.
void setup_drive_4w(const VehicleDescriptionView &description, const PhysxVehicle &vehicle, PxVehicleDrive &drive);
// Engine, gears and clutch as for four wheels; each wheel driven as its description says.
void setup_drive_nw(const VehicleDescriptionView &description, const PhysxVehicle &vehicle, PxVehicleDrive &drive);
void set_smoothing_rates(const VehicleDescriptionView &description, PhysxVehicle &vehicle);
// The description's steer pairs, the last repeated up to 8 (wheeled kinds only).
void set_steer_table(const VehicleDescriptionView &description, PhysxVehicle &vehicle);
// With smoothing on, the raw inputs toward the drive at the rates; nothing with it off.
void smooth_vehicle_inputs(PhysxVehicle &vehicle, f32 step);
// The simulated side from the description over the rigid dynamic: scale and start pose from the chassis node's
// world matrix, wheels (shape index and unscaled centre) from scratch, mass, wheel and drive set-up, filters, rest
// state in first gear. The body moves to the start pose.
void setup_vehicle(PhysxVehicle &vehicle, const VehicleDescriptionView &description, const Matrix4x4 &node_world,
                   PxRigidDynamic &body, i32 chassis_shape_index, const VehicleWheel *scratch);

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
