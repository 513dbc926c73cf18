// The script modules Vector2, Vector3 and Vector4: constructors (Vector3(x, y, z)), arithmetic, element access and
// in-place setters, length, normalisation, dot, distance, lerp, min and max on vector temporaries; Vector3 adds the
// direction constants, base, cross, make_axes and the deprecated x_axis, y_axis and z_axis. Each registrar adds its
// module, then its Box module (math_script_boxes.h). Vector4 functions accept quaternions, which share its tag.
// Main thread only. A vector argument of the wrong kind raises a Lua error; a missing number reads as 0.
#pragma once

struct lua_State;

namespace ironfern {

void register_vector2_module(lua_State *state);
void register_vector3_module(lua_State *state);
void register_vector4_module(lua_State *state);

} // namespace ironfern
