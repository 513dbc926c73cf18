/*
 * Checks and reads the math arguments of Lua bindings, pushes results back as temporaries, and
 * holds the float arithmetic that goes with them. A temporary is a block with a 4-byte tag
 * followed by its floats: push_math_temp writes that layout and math_temp_payload tests it, and
 * the typed pushers and readers go through these two. The pointer readers give access to the block
 * itself, while the read_ forms copy out of it. Type and index errors end in raise_from_caller,
 * which leaves through lua_error, so nothing after them in a binding runs.
 */
#include "script/math_script_types.h"

#include "script/script_value.h"
#include "script/temp_value_ring.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <lua.hpp>

namespace ironfern {

namespace math_script_types {

constexpr f32 FLOAT_LIMIT = 3.4028235e38f;
// Below this length a vector has no usable direction.
constexpr f64 SHORTEST_NORMALIZABLE = 0.0001;

// Any tag without a case gets the matrix size, so a new type needs its own case. The size has to
// hold the tag and the floats, 4 + 3 * 4 = 16 bytes for a Vector3.
u32 temp_size_of(u32 tag)
{
    switch (tag) {
    case VECTOR2_TAG: return VECTOR2_TEMP_SIZE;
    case VECTOR3_TAG: return VECTOR3_TEMP_SIZE;
    case VECTOR4_TAG: return VECTOR4_TEMP_SIZE;
    default: return MATRIX4X4_TEMP_SIZE;
    }
}

// Raises the formatted message prefixed with the calling script's position. A binding called as a metamethod sees
// its Lua caller at level 1, one called directly at level 2.
[[noreturn]] void raise_from_caller(lua_State *state, const char *format, ...)
{
    luaL_where(state, 1);
    // luaL_where pushes an empty string when the level has no line information. It is popped so
    // that exactly one position string lies under the message for lua_concat.
    if (lua_objlen(state, -1) == 0) {
        lua_pop(state, 1);
        luaL_where(state, 2);
    }
    va_list args;
    va_start(args, format);
    lua_pushvfstring(state, format, args);
    // Must come before lua_error, which never returns.
    va_end(args);
    lua_concat(state, 2);
    lua_error(state);
    __builtin_unreachable();
}

f32 *checked_payload(const MathArguments &a, i32 i, u32 tag, const char *expected)
{
    f32 *payload = math_temp_payload(a.state, i, tag);
    if (!payload)
        a.raise_type(i, expected);
    return payload;
}

} // namespace math_script_types

i32 MathArguments::count() const
{
    return lua_gettop(state);
}

f32 *MathArguments::vector2(i32 i) const
{
    return math_script_types::checked_payload(*this, i, VECTOR2_TAG, "Vector2");
}

f32 *MathArguments::vector3(i32 i) const
{
    return math_script_types::checked_payload(*this, i, VECTOR3_TAG, "Vector3");
}

f32 *MathArguments::vector4(i32 i) const
{
    return math_script_types::checked_payload(*this, i, VECTOR4_TAG, "Vector4 or Quaternion");
}

f32 *MathArguments::matrix4x4(i32 i) const
{
    return math_script_types::checked_payload(*this, i, MATRIX4X4_TAG, "Matrix4x4");
}

Vector3 MathArguments::read_vector3(i32 i) const
{
    const f32 *p = vector3(i);
    return {p[0], p[1], p[2]};
}

Quaternion MathArguments::read_quaternion(i32 i) const
{
    const f32 *p = vector4(i);
    return {p[0], p[1], p[2], p[3]};
}

Matrix4x4 MathArguments::read_matrix4x4(i32 i) const
{
    Matrix4x4 m;
    std::memcpy(m.m, matrix4x4(i), sizeof m.m);
    return m;
}

f32 MathArguments::number(i32 i) const
{
    return f32(lua_tonumber(state, i));
}

i32 MathArguments::integer(i32 i) const
{
    return i32(lua_tointeger(state, i));
}

i32 MathArguments::index(i32 i, i32 n) const
{
    // A fractional or huge number must not pass by truncation or wrap-around: the index addresses memory.
    const lua_Number value = lua_tonumber(state, i);
    // With n = 3, 1 gives 0 and 3 gives 2, while 0.5 and 4 raise. The range test is written as a
    // negation so that NaN, which fails both comparisons, raises too. Adding 1 in f64 can't
    // overflow even for the largest n.
    if (!lua_isnumber(state, i) || !(value >= 1.0 && value < f64(n) + 1.0))
        math_script_types::raise_from_caller(state, "bad argument #%d to '%s.%s' (index from 1 to %d expected, got %s)",
                                             i, module, function, n,
                                             lua_isnumber(state, i) ? lua_tostring(state, i) : lua_type_name(state, i));
    return i32(value) - 1;
}

void MathArguments::raise_type(i32 i, const char *expected) const
{
    math_script_types::raise_from_caller(state, "bad argument #%d to '%s.%s' (%s expected, got %s)", i, module,
                                         function, expected, lua_type_name(state, i));
}

f32 *math_temp_payload(lua_State *state, i32 index, u32 tag)
{
    // lua_touserdata would also answer for a full userdata such as a box, so the Lua type is
    // tested first.
    if (lua_type(state, index) != LUA_TLIGHTUSERDATA)
        return nullptr;
    u8 *p = static_cast<u8 *>(lua_touserdata(state, index));
    // Light userdata can hold any address, so this test has to precede the read of the tag word.
    if (!is_tagged_script_pointer(p))
        return nullptr;
    u32 word;
    std::memcpy(&word, p, 4);
    if (word != tag && word != tag + STALE_TAG_OFFSET)
        return nullptr;
    return reinterpret_cast<f32 *>(p + 4);
}

void push_math_temp(lua_State *state, u32 tag, const f32 *floats, u32 count)
{
    // The block is sized from tag but filled from count, so the two must agree: VECTOR3_TAG goes
    // with 3.
    u8 *p = static_cast<u8 *>(push_temp_value(state, math_script_types::temp_size_of(tag)));
    if (!p)
        luaL_error(state, "no memory left for temporary math values");
    std::memcpy(p, &tag, 4);
    std::memcpy(p + 4, floats, count * 4);
    lua_pushlightuserdata(state, p);
}

void push_temp_vector2(lua_State *state, f32 x, f32 y)
{
    const f32 v[2] = {x, y};
    push_math_temp(state, VECTOR2_TAG, v, 2);
}

void push_temp_vector3(lua_State *state, const Vector3 &v)
{
    const f32 floats[3] = {v.x, v.y, v.z};
    push_math_temp(state, VECTOR3_TAG, floats, 3);
}

void push_temp_vector4(lua_State *state, const Vector4 &v)
{
    const f32 floats[4] = {v.x, v.y, v.z, v.w};
    push_math_temp(state, VECTOR4_TAG, floats, 4);
}

void push_temp_quaternion(lua_State *state, const Quaternion &q)
{
    const f32 floats[4] = {q.x, q.y, q.z, q.w};
    push_math_temp(state, VECTOR4_TAG, floats, 4);
}

void push_temp_matrix4x4(lua_State *state, const Matrix4x4 &m)
{
    push_math_temp(state, MATRIX4X4_TAG, m.m, 16);
}

void quaternion_rotation_rows(const Quaternion &q, Vector3 out_rows[3])
{
    const f32 x = q.x, y = q.y, z = q.z, w = q.w;
    const f32 n = x * x + y * y + z * z + w * w;
    // For a zero q every product below is 0, so f = 1 leaves the identity. For q = (0, 0, 1, 1), n
    // is 2 and f is 1, which gives the rows (0, 1, 0), (-1, 0, 0) and (0, 0, 1), the same as for
    // the unit form of q.
    const f32 f = (n != 0.0f && n == n) ? 2.0f / n : 1.0f;
    out_rows[0] = {1.0f - f * (y * y + z * z), f * (x * y + w * z), f * (x * z - w * y)};
    out_rows[1] = {f * (x * y - w * z), 1.0f - f * (x * x + z * z), f * (y * z + w * x)};
    out_rows[2] = {f * (x * z + w * y), f * (y * z - w * x), 1.0f - f * (x * x + y * y)};
}

Quaternion quaternion_nlerp(const Quaternion &a, const Quaternion &b, f32 t)
{
    const f32 dot = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
    f32 r[4];
    const f32 av[4] = {a.x, a.y, a.z, a.w};
    const f32 bv[4] = {b.x, b.y, b.z, b.w};
    // The second form is -a + (b + a) * t: it starts at -a, which is the same rotation as a, and
    // still ends at b. With a = (0, 0, 0, 1), b = (0, 0, 0, -1) and t = 0.5, w becomes 0 * 0.5 - 1
    // = -1 instead of vanishing.
    for (int i = 0; i < 4; ++i)
        r[i] = dot >= 0.0f ? av[i] + (bv[i] - av[i]) * t : (av[i] + bv[i]) * t - av[i];
    const f32 n = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3]);
    if (n == 0.0f || n != n)
        return Quaternion::identity();
    const f32 inv = 1.0f / n;
    return {r[0] * inv, r[1] * inv, r[2] * inv, r[3] * inv};
}

void normalize_floats(const f32 *v, u32 count, f32 *out_v)
{
    f32 sum = 0.0f;
    for (u32 i = 0; i < count; ++i)
        sum += v[i] * v[i];
    const f32 length = std::sqrt(sum);
    // A NaN length fails this test and gives zeros. (3, 0, 4) has length 5 and becomes about (0.6,
    // 0, 0.8). The length is complete before the first write, so out_v may be v itself.
    if (f64(length) >= math_script_types::SHORTEST_NORMALIZABLE) {
        const f32 inv = 1.0f / length;
        for (u32 i = 0; i < count; ++i)
            out_v[i] = v[i] * inv;
    } else {
        for (u32 i = 0; i < count; ++i)
            out_v[i] = 0.0f;
    }
}

Vector3 normalize_vector3(const Vector3 &v)
{
    const f32 in[3] = {v.x, v.y, v.z};
    f32 out[3];
    normalize_floats(in, 3, out);
    return {out[0], out[1], out[2]};
}

bool floats_valid(const f32 *v, u32 count)
{
    for (u32 i = 0; i < count; ++i) {
        // Negated so that NaN, for which both comparisons are false, counts as invalid.
        if (!(v[i] > -math_script_types::FLOAT_LIMIT && v[i] < math_script_types::FLOAT_LIMIT))
            return false;
    }
    return true;
}

bool floats_equal(const f32 *a, const f32 *b, u32 count)
{
    for (u32 i = 0; i < count; ++i) {
        // Not a bitwise test: 0 and -0 are equal, and a NaN matches any number.
        if (a[i] < b[i] || a[i] > b[i])
            return false;
    }
    return true;
}

void push_float_tuple_text(lua_State *state, const f32 *v, u32 count)
{
    // 16 components of at most 15 characters each, with separators, fit with room to spare.
    char text[384];
    u32 used = 0;
    text[used++] = '(';
    for (u32 i = 0; i < count; ++i) {
        // used advances by the length snprintf reports, so each component overwrites the previous
        // terminator. Sixteen components need at most 16 * 15 + 15 * 2 + 3 = 273 bytes; a much
        // larger count would need a larger buffer.
        used += u32(std::snprintf(text + used, sizeof text - used, i ? ", %.9g" : "%.9g", f64(v[i])));
    }
    std::snprintf(text + used, sizeof text - used, ")");
    lua_pushstring(state, text);
}

i32 math_component_key(lua_State *state, i32 key_index, u32 count)
{
    i32 component = -1;
    const int type = lua_type(state, key_index);
    if (type == LUA_TSTRING) {
        switch (lua_tostring(state, key_index)[0]) {
        case 'x': component = 0; break;
        case 'y': component = 1; break;
        case 'z': component = 2; break;
        case 'w': component = 3; break;
        default: break;
        }
    } else if (type == LUA_TNUMBER) {
        const lua_Number n = lua_tonumber(state, key_index);
        // Range-checked before the conversion so no key converts out of range.
        if (n >= 1.0 && n < 5.0)
            component = i32(n) - 1;
    }
    // Cuts off components the value lacks: "w" is 3, which a Vector3 with count 3 turns into -1.
    // The cast keeps the comparison signed, so -1 passes through as it is.
    return component < i32(count) ? component : -1;
}

} // namespace ironfern
