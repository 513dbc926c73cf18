// One float of a unit's light, camera or mesh material, addressed by IdString32 words, for the curves of level
// stories, flow and plug-ins:
//   lights:  {"lights", light name, property, component}
//   cameras: {"cameras", camera name, property}
//   meshes:  {"meshes", mesh name, "materials", material slot name, variable name, component}
// The component is the id of "x", "y", "z" or "w", or 0 for none. Light properties: "color" (component x, y, z is
// red, green, blue), "enabled" (above 0.5 enables), "intensity", "falloff_start", "falloff_end",
// "spot_angle_start", "spot_angle_end"; camera properties: "vertical_fov" (set in degrees, read in radians),
// "near_range", "far_range" (a set of exactly 0 stores 1e-6). Every write goes through the object's own setter.
// Unmatched names set nothing and read NO_VALUE; nothing is kept between calls. Main thread only.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Unit;

struct AnimationCurves {
    // What a read answers when nothing matches or the property cannot be read.
    static constexpr f32 NO_VALUE = 3.4028235e38f;

    // Writes the value to every object of the addressed kind whose name matches. A material addressed by its
    // resource name in place of its slot name is still set, with a deprecation warning (category "Unit").
    static void set_unit_property(Unit &unit, const u32 *address, f32 value);
    // Reads from the first object of the kind whose name matches; mesh materials cannot be read.
    static f32 get_unit_property(const Unit &unit, const u32 *address);
};

} // namespace ironfern
