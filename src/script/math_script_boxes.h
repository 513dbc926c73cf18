// The Box modules: Vector2Box, Vector3Box, Vector4Box, QuaternionBox and Matrix4x4Box, full userdata owned by the
// Lua collector that keep math values across frames (temporaries go stale at the next top-level call). A box holds
// only the floats (8, 12, 16, 16 or 64 bytes); its metatable is its module table. Constructors (Vector3Box(...)),
// store, unbox, and for the vector boxes the component keys (b.x, b[1], b.x = 1) and the length operator.
// Each registrar adds one module; the vector module registrars call them in the order scripts expect.
// Main thread only. Wrong arguments (a temporary of another type, something that is not this box) raise Lua errors.
#pragma once

struct lua_State;

namespace ironfern {

void register_vector2_box_module(lua_State *state);
void register_vector3_box_module(lua_State *state);
void register_vector4_box_module(lua_State *state);
void register_quaternion_box_module(lua_State *state);
void register_matrix4x4_box_module(lua_State *state);

} // namespace ironfern
