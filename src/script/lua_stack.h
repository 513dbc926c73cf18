// The argument window of every script binding, and the result record of a protected call: {state, base, error}.
// Argument i (i >= 1) is at stack index base + i; a negative index is relative to the top and used as it is. A
// binding called from Lua uses base 0; one that hands the rest of its arguments on passes base 1.
//
// Readers convert Lua values into the engine storage of a ScriptValueType and pushers the other way; math and id
// values go out as temporaries of the state's TempValueRing. Bindings read without testing Lua types or tags (a
// wrong argument is the script's fault), but a value that is not a tagged pointer reads as zeros, never through a
// bad address. Main thread only; pushers need the state's ring bound and push nil when it is not.
#pragma once

#include "foundation/math_types.h"
#include "scene/local_transform.h"
#include "script/flow_string.h"
#include "script/script_value.h"

struct lua_State;

namespace ironfern {

struct LuaStack {
    lua_State *state = nullptr;
    i32 base = 0;
    u8 error = 0;

    // A window whose first argument is the next value pushed.
    static LuaStack from_top(lua_State *state);

    i32 index(i32 i) const { return i > 0 ? base + i : i; }

    // --- reading -------------------------------------------------------------------------------------------------
    void *to_userdata(i32 i) const;
    // The payload of a temporary (the byte after its tag), or null when argument i is not a non-null light
    // userdata pointing at a tag word.
    const f32 *temp_payload(i32 i) const;
    // The payload of argument i when it is a live temporary with that tag; null otherwise.
    const f32 *temp_of_tag(i32 i, u32 tag) const;
    // A pose from argument i on: a Matrix4x4 alone, or an optional Vector3 translation followed by an optional
    // Quaternion rotation over the identity. Answers how many arguments it consumed (0: the identity).
    u32 read_pose(i32 i, Matrix4x4 &out) const;
    // A local transform from argument i on: a Matrix4x4 alone, or an optional Vector3 position, Quaternion rotation
    // and Vector3 scale in that order over the identity. Answers how many arguments it consumed.
    u32 read_local_transform(i32 i, LocalTransform &out) const;
    // Storage by type code; unknown codes read nothing.
    void read_script_value(i32 i, ScriptValueType type, void *out_value) const;
    // A string hashes to IdString32 of its bytes; an IdString64 temporary gives the upper half of its id; any other
    // tagged light userdata the u32 after its tag. Anything else reads 0.
    u32 read_id_string32(i32 i) const;
    // A string hashes to IdString64 of its bytes; any other tagged light userdata gives the u64 at byte 8.
    // Anything else reads 0.
    u64 read_id_string64(i32 i) const;
    // True for a string, an IdString64 temporary or an IdString32 temporary.
    bool is_id_key(i32 i) const;
    // When the top of the stack is a table, each field whose key's IdString32 is among key_ids is stored through
    // the matching out_values entry by its type code; other fields and a non-table read nothing.
    void read_named_values(u32 count, const u32 *key_ids, const ScriptValueType *types, void *const *out_values) const;
    const char *type_name(i32 i) const;

    // --- pushing -------------------------------------------------------------------------------------------------
    void push_script_value(ScriptValueType type, const void *value) const;
    // A new table with field names[i] set to each value pushed by its code; values that push nothing set nothing.
    void push_value_table(u32 count, const ScriptValueType *types, const void *const *values,
                          const char *const *names) const;
    void push_vector2(f32 x, f32 y) const;
    void push_vector3(f32 x, f32 y, f32 z) const;
    void push_vector4(f32 x, f32 y, f32 z, f32 w) const;
    void push_matrix4x4(const Matrix4x4 &m) const;
    void push_id32(u32 id) const;
    void push_id64(u64 id) const;
};

// Writes a Matrix4x4 temporary without pushing it; null when the state has no ring.
void *temp_matrix4x4(lua_State *state, const Matrix4x4 &m);

} // namespace ironfern
