// The typed reading of a unit resource's vehicle description: the loader keeps the record as words in stream order
// (render/vehicle_description.h); this gives each word its meaning and checks what the simulation relies on. The
// view points into the description for the node bindings, so it lives no longer than the loaded resource. Counts are
// checked against fixed limits before anything is read through them, so a hostile resource is refused with a "Physics"
// error naming the vehicle and the unit resource, never read past.
#pragma once

#include "foundation/math_types.h"
#include "physics/physics_world.h"

namespace ironfern {

struct VehicleDescription;

enum VehicleKind : u32 {
    VEHICLE_WHEELED = 0x80590bc6u,  // four driven wheels and possibly more undriven ones
    VEHICLE_NWHEELED = 0x8e3079d9u, // each wheel driven or not
    VEHICLE_TANK = 0x48e5839cu,
};

enum TankDriveModel : u32 {
    TANK_STANDARD = 0x8bc32987u,
    TANK_SPECIAL = 0x0e582c68u,
};

struct WheelDescription {
    u32 node = 0;
    const u32 *bindings = nullptr; // pairs {node name, mode}
    u32 binding_count = 0;
    u32 raycast_filter = 0; // 0: derived from the vehicle's own shapes
    Vector3 centre = {0, 0, 0};
    f32 mass = 0, inertia = 0, radius_factor = 0;
    Vector3 centre_adjustment = {0, 0, 0};
    f32 max_brake_torque = 0, max_handbrake_torque = 0;
    bool driven = false;
    f32 max_steer = 0, damping = 0;
    u32 tire_type = 0;
    f32 lateral_stiffness_x = 0, lateral_stiffness_y = 0, longitudinal_stiffness_per_gravity = 0;
    Vector3 tire_force_point = {0, 0, 0};
    f32 friction_vs_slip[6] = {};
    u32 friction_vs_slip_count = 0;
    f32 max_compression = 0, max_droop = 0, spring_strength = 0, spring_damper = 0, sprung_mass = 0;
    f32 camber[3] = {0, 0, 0}; // at rest, at maximum compression, at maximum droop
    Vector3 travel_direction = {0, 0, 0};
    Vector3 suspension_force_point = {0, 0, 0};
};

struct VehicleDescriptionView {
    static constexpr u32 MAX_WHEELS = 20;
    static constexpr u32 MAX_GEAR_RATIOS = 32;
    static constexpr u32 MIN_GEAR_RATIOS = 3; // reverse, neutral and a first gear to start in
    static constexpr u32 MAX_STEER_PAIRS = 8;
    static constexpr u32 MAX_FRICTION_VS_SLIP = 6;
    static constexpr u32 MAX_BINDINGS = 64;

    bool create_at_spawn = false;
    u32 name = 0, actor = 0, kind = 0, tank_model = 0, chassis_node = 0;
    const u32 *chassis_bindings = nullptr; // pairs {node name, mode}
    u32 chassis_binding_count = 0;
    Vector3 wheel_origin = {0, 0, 0};
    f32 chassis_mass = 0;
    Vector3 centre_of_mass = {0, 0, 0};
    f32 inertia_factor = 0, up_inertia_scale = 0;
    bool per_axis_inertia_scale_given = false;
    Vector3 inertia = {0, 0, 0};
    Vector3 inertia_scale = {0, 0, 0};
    f32 peak_torque = 0, max_rotation_speed = 0;
    f32 damping_full_throttle = 0, damping_zero_throttle_engaged = 0, damping_zero_throttle_disengaged = 0;
    u32 differential = 0;
    f32 differential_values[6] = {}; // front-rear, front left-right, rear left-right splits; centre, front, rear bias
    bool automatic_gears = false;
    f32 final_ratio = 0, switch_time = 0;
    f32 gear_ratios[32] = {}; // 0 reverse, 1 neutral, 2 on forward
    u32 gear_ratio_count = 0;
    f32 clutch_strength = 0, ackermann_accuracy = 0;
    f32 rise_rates[5] = {}, tank_rise_rates[4] = {};
    f32 fall_rates[5] = {}, tank_fall_rates[4] = {};
    bool tire_load_filter_given = false;
    f32 tire_load_filter[4] = {};
    f32 steer_table[16] = {}; // pairs {forward speed, steer factor}
    u32 steer_pair_count = 0;
    u32 wheel_count = 0;
    WheelDescription wheels[MAX_WHEELS];
};

// False, with the error, for a description the simulation cannot take: an unknown kind or tank model, a wheel count
// of 0, past the limit or below four for the wheeled kind, fewer than three or more than 32 gear ratios, a steer
// table of no or more than 8 pairs (wheeled kinds), more than 6 friction points or too many bindings, and a
// set-up the drive cannot use: a maximum engine speed that is not positive, a forward gear ratio that is not positive,
// a reverse ratio or a friction-vs-slip value that is not a number.
bool read_vehicle_description(const VehicleDescription &description, u64 unit_name, VehicleDescriptionView &out);

} // namespace ironfern
