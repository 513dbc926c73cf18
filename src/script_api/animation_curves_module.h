// The "AnimationCurves" script module: AnimationCurves(name) gives the loaded "animation_curves" resource of that
// name (a string or an id) as a light userdata, or nil when it is not loaded; AnimationCurves.sample(curves,
// object, parameter, t, no_interpolation) answers the values of the record of (object, parameter) at time t: a
// scalar as one number, a Vector2, Vector3 or Vector4 as two, three or four numbers, a Matrix4x4 as a Matrix4x4
// temporary, a quaternion as a Vector4 temporary, nothing for an empty slot, and nothing at all when no record
// matches. Main thread only.
#pragma once

struct lua_State;

namespace ironfern {

inline constexpr const char *ANIMATION_CURVES_MODULE = "AnimationCurves";

void register_animation_curves_module(lua_State *state);

} // namespace ironfern
