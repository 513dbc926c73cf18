// The script module Matrix4x4: 4x4 poses held as Matrix4x4 temporaries (16 f32, row-major; rows 0-2 are the right,
// forward and up axes and row 3 the translation; points are row vectors). Construction from elements, translations,
// quaternions and axes; products, inverse, element and axis access, in-place setters, signed scale, pose lerp and
// the validity tests. register_matrix4x4_module adds the constructor and Matrix4x4Box first, then the functions.
// Main thread only. Arguments of the wrong kind and indices outside 1..4 raise a Lua error; a missing number is 0.
#pragma once

struct lua_State;

namespace ironfern {

void register_matrix4x4_module(lua_State *state);

} // namespace ironfern
