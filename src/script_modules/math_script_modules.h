// The registrar of every math script module, in the order scripts and the namespace table see them: Vector2,
// Vector2Box, Vector3, Vector3Box, Vector4, Vector4Box, the LightUserData metamethods (then the metatable of all
// light userdata), Quaternion with QuaternionBox, Matrix4x4 with Matrix4x4Box, Math. Called once by the master
// registrar at boot, on the main thread, on a state whose temporaries ring is bound.
#pragma once

struct lua_State;

namespace ironfern {

void register_math_script_modules(lua_State *state);

} // namespace ironfern
