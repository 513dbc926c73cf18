// The script module Quaternion: rotation quaternions (x, y, z, w; w the scalar part) carried as Vector4-tagged
// temporaries. Construction from axis and angle, Euler angles in degrees (qx * qy * qz), matrices and look
// directions; Hamilton products, normalisation, inverse, shortest-arc lerp, decomposition and rotation of vectors.
// register_quaternion_module adds the constructor and QuaternionBox first, then the functions. Main thread only.
// Arguments of the wrong kind raise a Lua error; a missing number reads as 0.
#pragma once

struct lua_State;

namespace ironfern {

void register_quaternion_module(lua_State *state);

} // namespace ironfern
