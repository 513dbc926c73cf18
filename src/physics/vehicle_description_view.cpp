/*
 * Turns the raw words of a loaded vehicle record into named fields and decides whether the
 * simulation can take the vehicle. The reader resets the view, then walks the record's blocks in
 * order, reinterpreting words as floats through small helpers and testing list lengths before
 * copying into the view's fixed arrays. A failed requirement goes through one helper that logs the
 * reason and returns false, leaving the view partly filled, so its contents count only after true.
 * Node bindings are not copied: the view keeps pointers into the description, which must therefore
 * outlive it unchanged.
 */
#include "physics/vehicle_description_view.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "physics/vehicle_description.h"

#include <cmath>
#include <cstring>

namespace ironfern {
namespace vehicle_description_view_detail {

// Copies the bits instead of converting the value: 0x3f800000 comes out as 1.0, where a numeric
// cast would give 1065353216.0. Going through memcpy avoids the aliasing violation of a pointer
// cast.
f32 as_f32(u32 word)
{
    f32 v;
    std::memcpy(&v, &word, 4);
    return v;
}

Vector3 as_vector3(const u32 *words)
{
    return {as_f32(words[0]), as_f32(words[1]), as_f32(words[2])};
}

void copy_f32(f32 *out, const u32 *words, u32 count)
{
    for (u32 i = 0; i < count; ++i)
        out[i] = as_f32(words[i]);
}

// Returns false so that a failed check can log and leave in one statement. The message takes the
// vehicle's name from the view, so that field must be filled before the first check.
bool refuse(const VehicleDescriptionView &view, u64 unit_name, const char *what)
{
    log_error("Physics",
              format_message("Vehicle `%s` in `%s` can't be created: %s.", format_id32(IdString32::from_id(view.name)),
                             format_id64(IdString64::from_id(unit_name)), what));
    return false;
}

} // namespace vehicle_description_view_detail

namespace vdv = vehicle_description_view_detail;

bool read_vehicle_description(const VehicleDescription &d, u64 unit_name, VehicleDescriptionView &out)
{
    using View = VehicleDescriptionView;
    // Clears what an earlier read left, so a reused view keeps no old wheels or counts.
    out = VehicleDescriptionView{};
    out.create_at_spawn = d.flag != 0;
    out.name = d.header[0];
    out.actor = d.header[1];
    out.kind = d.header[2];
    out.tank_model = d.header[3];
    out.chassis_node = d.a_word;

    if (out.kind != VEHICLE_WHEELED && out.kind != VEHICLE_NWHEELED && out.kind != VEHICLE_TANK)
        return vdv::refuse(out, unit_name, "its type is none of wheeled, nwheeled and tank");
    // Only tanks have their drive model checked; for the other kinds the word is carried over
    // whatever it holds.
    if (out.kind == VEHICLE_TANK && out.tank_model != TANK_STANDARD && out.tank_model != TANK_SPECIAL)
        return vdv::refuse(out, unit_name, "its tank drive model is neither standard nor special");

    // Pair lists hold two words per pair; an odd count cannot come from the loader, but the view must not trust it.
    out.chassis_binding_count = d.a_pairs.size() / 2;
    // Borrowed from the description. The halving above drops an odd last word: 7 words count as 3
    // pairs.
    out.chassis_bindings = d.a_pairs.data();
    if (out.chassis_binding_count > View::MAX_BINDINGS)
        return vdv::refuse(out, unit_name, "it has too many chassis node bindings");

    // The seven words split into three for the origin, one for the mass and three for the centre
    // of mass.
    out.wheel_origin = vdv::as_vector3(d.a_block);
    out.chassis_mass = vdv::as_f32(d.a_block[3]);
    out.centre_of_mass = vdv::as_vector3(d.a_block + 4);
    out.inertia_factor = vdv::as_f32(d.a_tail_words[0]);
    out.up_inertia_scale = vdv::as_f32(d.a_tail_words[1]);
    out.per_axis_inertia_scale_given = d.a_tail_flag != 0;
    out.inertia = vdv::as_vector3(d.a_tail);
    out.inertia_scale = vdv::as_vector3(d.a_tail + 3);

    out.peak_torque = vdv::as_f32(d.b[0]);
    out.max_rotation_speed = vdv::as_f32(d.b[1]);
    out.damping_full_throttle = vdv::as_f32(d.b[2]);
    out.damping_zero_throttle_engaged = vdv::as_f32(d.b[3]);
    out.damping_zero_throttle_disengaged = vdv::as_f32(d.b[4]);
    out.differential = d.c[0];
    vdv::copy_f32(out.differential_values, d.c + 1, 6);

    out.automatic_gears = d.second_flag != 0;
    out.final_ratio = vdv::as_f32(d.words_1[0]);
    out.switch_time = vdv::as_f32(d.words_1[1]);
    out.gear_ratio_count = d.list.size();
    if (out.gear_ratio_count < View::MIN_GEAR_RATIOS || out.gear_ratio_count > View::MAX_GEAR_RATIOS)
        return vdv::refuse(out, unit_name, "it needs 3 to 32 gear ratios");
    // The count is known by now to be at most 32, the size of the destination, so the copy cannot
    // overrun it.
    vdv::copy_f32(out.gear_ratios, d.list.data(), out.gear_ratio_count);
    // The engine follows the wheels through the ratio, and its speed is bounded by its maximum: a zero, negative or
    // unbounded figure there leaves the drive line without a meaning.
    if (!(out.max_rotation_speed > 0.0f) || !std::isfinite(out.max_rotation_speed))
        return vdv::refuse(out, unit_name, "its engine's maximum rotation speed must be a positive number");
    if (!std::isfinite(out.gear_ratios[0]))
        return vdv::refuse(out, unit_name, "its reverse gear ratio is not a number");
    // Starts at 2 because 0 is reverse, which only has to be finite, and 1 is neutral, which is
    // not tested. With three ratios just index 2 is looked at. The negated comparison also catches
    // NaN, for which every ordering test is false.
    for (u32 g = 2; g < out.gear_ratio_count; ++g)
        if (!(out.gear_ratios[g] > 0.0f) || !std::isfinite(out.gear_ratios[g]))
            return vdv::refuse(out, unit_name, "its forward gear ratios must be positive numbers");
    out.clutch_strength = vdv::as_f32(d.words_2[0]);
    out.ackermann_accuracy = vdv::as_f32(d.words_2[1]);

    // Both nine-word blocks divide the same way: five rates first, then four for tanks.
    vdv::copy_f32(out.rise_rates, d.d, 5);
    vdv::copy_f32(out.tank_rise_rates, d.d + 5, 4);
    vdv::copy_f32(out.fall_rates, d.e, 5);
    vdv::copy_f32(out.tank_fall_rates, d.e + 5, 4);

    out.steer_pair_count = d.pairs.size() / 2;
    if (out.kind != VEHICLE_TANK && (out.steer_pair_count == 0 || out.steer_pair_count > View::MAX_STEER_PAIRS))
        return vdv::refuse(out, unit_name, "its steer table needs 1 to 8 pairs");
    // Other kinds were refused above, so just a tank can get here with too many pairs; zeroing the
    // count makes the copy below do nothing.
    if (out.steer_pair_count > View::MAX_STEER_PAIRS)
        out.steer_pair_count = 0; // a tank has no steer table; an oversized one is not read
    vdv::copy_f32(out.steer_table, d.pairs.data(), out.steer_pair_count * 2);

    out.tire_load_filter_given = d.f_flag != 0;
    vdv::copy_f32(out.tire_load_filter, d.f, 4);

    out.wheel_count = d.parts.size();
    if (out.wheel_count == 0 || out.wheel_count > View::MAX_WHEELS)
        return vdv::refuse(out, unit_name, "it needs 1 to 20 wheels");
    if (out.kind == VEHICLE_WHEELED && out.wheel_count < 4)
        return vdv::refuse(out, unit_name, "a wheeled vehicle needs at least 4 wheels");
    // A refusal inside this loop leaves the earlier wheels and the full wheel count in the view.
    for (u32 i = 0; i < out.wheel_count; ++i) {
        const VehiclePart &p = d.parts[i];
        WheelDescription &w = out.wheels[i];
        w.node = p.first;
        w.binding_count = p.pairs.size() / 2;
        w.bindings = p.pairs.data();
        if (w.binding_count > View::MAX_BINDINGS)
            return vdv::refuse(out, unit_name, "a wheel has too many node bindings");
        w.raycast_filter = p.words[0];
        w.centre = vdv::as_vector3(p.words + 1);
        w.mass = vdv::as_f32(p.words[4]);
        w.inertia = vdv::as_f32(p.words[5]);
        w.radius_factor = vdv::as_f32(p.words[6]);
        w.centre_adjustment = vdv::as_vector3(p.words + 7);
        w.max_brake_torque = vdv::as_f32(p.words[10]);
        // The stream puts the driven byte before the handbrake torque, which comes first in the record.
        w.driven = p.flag != 0;
        w.max_handbrake_torque = vdv::as_f32(p.after_flag[0]);
        w.max_steer = vdv::as_f32(p.after_flag[1]);
        w.damping = vdv::as_f32(p.after_flag[2]);
        w.tire_type = p.block[0];
        w.lateral_stiffness_x = vdv::as_f32(p.block[1]);
        w.lateral_stiffness_y = vdv::as_f32(p.block[2]);
        w.longitudinal_stiffness_per_gravity = vdv::as_f32(p.block[3]);
        w.tire_force_point = vdv::as_vector3(p.block + 4);
        w.friction_vs_slip_count = p.list.size();
        if (w.friction_vs_slip_count > View::MAX_FRICTION_VS_SLIP)
            return vdv::refuse(out, unit_name, "a wheel has more than 6 friction-vs-slip values");
        vdv::copy_f32(w.friction_vs_slip, p.list.data(), w.friction_vs_slip_count);
        for (u32 k = 0; k < w.friction_vs_slip_count; ++k)
            if (!std::isfinite(w.friction_vs_slip[k]))
                return vdv::refuse(out, unit_name, "a wheel's friction-vs-slip graph holds a value that is not a number");
        // The 14 tail words are used up exactly: five single values, three cambers, then two
        // vectors at 8 and 11.
        w.max_compression = vdv::as_f32(p.tail[0]);
        w.max_droop = vdv::as_f32(p.tail[1]);
        w.spring_strength = vdv::as_f32(p.tail[2]);
        w.spring_damper = vdv::as_f32(p.tail[3]);
        w.sprung_mass = vdv::as_f32(p.tail[4]);
        vdv::copy_f32(w.camber, p.tail + 5, 3);
        w.travel_direction = vdv::as_vector3(p.tail + 8);
        w.suspension_force_point = vdv::as_vector3(p.tail + 11);
    }
    return true;
}

} // namespace ironfern
