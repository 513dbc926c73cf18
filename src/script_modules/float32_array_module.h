// The Float32Array script module: growable arrays of 32-bit floats owned by the engine, with element access
// (0-based, not shifted by the script index offset), push, resize, element-wise arithmetic into new arrays, sqrt,
// interleave and swap. A script value is an 8-byte full userdata (push_cached_userdata, module "Float32Array")
// holding an Array<f32>* whose record and elements come from the allocator given at registration; the Lua collector
// frees both through __gc. Bindings of other subsystems read the Array<f32> of such a userdata directly.
// Main thread only. Indices outside the array, negative or too large counts, interleave lists of arrays shorter
// than the first, operands that are neither arrays nor numbers and memory the allocator refuses raise Lua errors.
#pragma once

struct lua_State;

namespace ironfern {

class Allocator;

// allocator must outlive the Lua state (the ScriptGame's "script" allocator).
void register_float32_array_module(lua_State *state, Allocator &allocator);

} // namespace ironfern
