// Math values in scripts: how bindings read Vector2, Vector3, Vector4, Quaternion and Matrix4x4 temporaries (tagged
// blocks in the environment's ring, handed to Lua as light userdata) and push new ones, plus the rules every math
// module shares: quaternion rotation rows, normalisation, the validity and equality tests, text of a tuple.
// A quaternion travels with the Vector4 tag. Readers accept the live and the stale form of the expected tag (a stale
// value computes with its +infinity components); any other value -- another Lua type, a box, null, a unit or entity,
// an engine object, a temporary of another type -- raises a Lua error naming the function, the argument, the
// expected type and what was given, so a wrong argument never reads through a bad address. Pushers raise a Lua
// error when no temporary can be had (the ring has logged why). Main thread only, like the Lua state.
#pragma once

#include "foundation/math_types.h"

struct lua_State;

namespace ironfern {

// The arguments of one math binding, named for its error messages: "bad argument #2 to 'Vector3.add' (Vector3
// expected, got Unit)". Reading a number never fails: a missing or non-numeric value reads as 0.
struct MathArguments {
    lua_State *state;
    const char *module;
    const char *function;

    i32 count() const;
    // The payload (the floats after the tag) of a temporary of that type, writable for in-place setters.
    f32 *vector2(i32 i) const;
    f32 *vector3(i32 i) const;
    f32 *vector4(i32 i) const; // quaternions too
    f32 *matrix4x4(i32 i) const;
    Vector3 read_vector3(i32 i) const;
    Quaternion read_quaternion(i32 i) const;
    Matrix4x4 read_matrix4x4(i32 i) const;
    // lua_tonumber narrowed to f32.
    f32 number(i32 i) const;
    // lua_tointeger taken as a 32-bit int.
    i32 integer(i32 i) const;
    // An index argument that must lie in 1..n; answers it 0-based. Anything else raises.
    i32 index(i32 i, i32 n) const;
    // Raises "bad argument #i to 'module.function' (expected expected, got <type name>)".
    [[noreturn]] void raise_type(i32 i, const char *expected) const;
};

// The payload of argument index if it is a live or stale temporary with tag, else null. No error.
f32 *math_temp_payload(lua_State *state, i32 index, u32 tag);

// New temporaries, pushed as light userdata. Each raises a Lua error when the ring cannot give a block.
void push_math_temp(lua_State *state, u32 tag, const f32 *floats, u32 count);
void push_temp_vector2(lua_State *state, f32 x, f32 y);
void push_temp_vector3(lua_State *state, const Vector3 &v);
void push_temp_vector4(lua_State *state, const Vector4 &v);
void push_temp_quaternion(lua_State *state, const Quaternion &q);
void push_temp_matrix4x4(lua_State *state, const Matrix4x4 &m);

// Rows 0 (right), 1 (forward) and 2 (up) of the rotation of q, scaled by 2/|q|^2 so a non-unit q gives the rows of
// q/|q|; a zero or NaN norm gives the identity rows. All in f32, q is not normalised first.
void quaternion_rotation_rows(const Quaternion &q, Vector3 out_rows[3]);
// Normalised interpolation along the shorter arc (from -a when a.b < 0); a zero or NaN length gives the identity.
Quaternion quaternion_nlerp(const Quaternion &a, const Quaternion &b, f32 t);
// Unit vector of count floats: every component times 1/length when the length is at least 0.0001, else zeros.
void normalize_floats(const f32 *v, u32 count, f32 *out_v);
Vector3 normalize_vector3(const Vector3 &v);
// Every component strictly inside +-FLT_MAX (NaN, infinities and FLT_MAX itself are not).
bool floats_valid(const f32 *v, u32 count);
// No component less or greater than the other's (so a NaN never makes two values unequal).
bool floats_equal(const f32 *a, const f32 *b, u32 count);
// Pushes "(c0, c1, ...)" with every component printed by "%.9g".
void push_float_tuple_text(lua_State *state, const f32 *v, u32 count);

// The component a key names on a value of count components, 0-based, or -1. A string counts by its first
// character (x, y, z, w), a number by its integer value from 1; any other key names nothing.
i32 math_component_key(lua_State *state, i32 key_index, u32 count);

} // namespace ironfern
