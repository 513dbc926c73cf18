/*
 * Supplies arithmetic and component access for math temporaries that Lua holds as light userdata.
 * Each metamethod first resolves its vector operand to a float pointer through checked_vector,
 * which raises the type error. Arithmetic then computes into a local array and pushes a new
 * temporary, leaving its operands as they were, whereas new_index writes into the operand itself.
 * The component count travels with the pointer and sets the loop bounds, the result's tag and the
 * type name in errors.
 */
#include "script/light_user_data_module.h"

#include "script/math_script_types.h"
#include "script/script_registration.h"
#include "script/script_value.h"

#include <lua.hpp>

namespace ironfern {

namespace light_user_data_module {

constexpr const char *MODULE = "LightUserData";
constexpr const char *ANY_VECTOR = "Vector2, Vector3 or Vector4";

// The components of the math temporary at index and their count (2, 3 or 4), or null for anything else.
f32 *vector_operand(lua_State *state, i32 index, u32 &out_count)
{
    if (f32 *p = math_temp_payload(state, index, VECTOR2_TAG)) {
        out_count = 2;
        return p;
    }
    if (f32 *p = math_temp_payload(state, index, VECTOR3_TAG)) {
        out_count = 3;
        return p;
    }
    f32 *p = math_temp_payload(state, index, VECTOR4_TAG);
    if (!p)
        p = math_temp_payload(state, index, MATRIX4X4_TAG);
    // Set to 4 even when nothing matched, so callers must test the pointer, not the count. A
    // Matrix4x4 is seen as its first four floats only.
    out_count = 4;
    return p;
}

f32 *checked_vector(const MathArguments &a, i32 index, u32 &out_count)
{
    f32 *p = vector_operand(a.state, index, out_count);
    if (!p)
        a.raise_type(index, ANY_VECTOR);
    return p;
}

const char *vector_name(u32 count)
{
    return count == 2 ? "Vector2" : count == 3 ? "Vector3" : "Vector4";
}

u32 vector_tag(u32 count)
{
    return count == 2 ? VECTOR2_TAG : count == 3 ? VECTOR3_TAG : VECTOR4_TAG;
}

f32 checked_number(const MathArguments &a, i32 index)
{
    // lua_isnumber also accepts strings that convert to a number, so v * "2" passes this test.
    if (!lua_isnumber(a.state, index))
        a.raise_type(index, "number");
    return a.number(index);
}

template <bool SUBTRACT> int add_or_subtract(lua_State *state)
{
    const MathArguments a{state, MODULE, SUBTRACT ? "__sub" : "__add"};
    u32 count = 0, other_count = 0;
    const f32 *x = checked_vector(a, 1, count);
    const f32 *y = vector_operand(state, 2, other_count);
    // The first operand fixes the type: Vector2 + Vector3 names Vector2 as the type expected of
    // argument 2.
    if (!y || other_count != count)
        a.raise_type(2, vector_name(count));
    f32 r[4];
    for (u32 i = 0; i < count; ++i)
        r[i] = SUBTRACT ? x[i] - y[i] : x[i] + y[i];
    push_math_temp(state, vector_tag(count), r, count);
    return 1;
}

int multiply(lua_State *state)
{
    const MathArguments a{state, MODULE, "__mul"};
    // The scalar may stand on either side: for 2 * v the vector is at 2, and 3 - 2 = 1 finds the
    // scalar. For v * w the second vector fails the number check.
    const i32 vector_at = lua_type(state, 1) == LUA_TLIGHTUSERDATA ? 1 : 2;
    u32 count = 0;
    const f32 *v = checked_vector(a, vector_at, count);
    const f32 s = checked_number(a, 3 - vector_at);
    f32 r[4];
    for (u32 i = 0; i < count; ++i)
        r[i] = v[i] * s;
    push_math_temp(state, vector_tag(count), r, count);
    return 1;
}

int divide(lua_State *state)
{
    const MathArguments a{state, MODULE, "__div"};
    u32 count = 0;
    const f32 *v = checked_vector(a, 1, count);
    // Division by zero raises no error: (1, 0) / 0 gives infinity and NaN, since 0 times infinity
    // is NaN.
    const f32 inv = 1.0f / checked_number(a, 2);
    f32 r[4];
    for (u32 i = 0; i < count; ++i)
        r[i] = v[i] * inv;
    push_math_temp(state, vector_tag(count), r, count);
    return 1;
}

int negate(lua_State *state)
{
    const MathArguments a{state, MODULE, "__unm"};
    u32 count = 0;
    const f32 *v = checked_vector(a, 1, count);
    f32 r[4];
    for (u32 i = 0; i < count; ++i)
        r[i] = -v[i];
    push_math_temp(state, vector_tag(count), r, count);
    return 1;
}

int index(lua_State *state)
{
    const MathArguments a{state, MODULE, "__index"};
    u32 count = 0;
    const f32 *v = checked_vector(a, 1, count);
    const i32 component = math_component_key(state, 2, count);
    // A key that names no component reads as nil instead of raising an error.
    if (component < 0)
        lua_pushnil(state);
    else
        lua_pushnumber(state, v[component]);
    return 1;
}

int new_index(lua_State *state)
{
    const MathArguments a{state, MODULE, "__newindex"};
    u32 count = 0;
    f32 *v = checked_vector(a, 1, count);
    const i32 component = math_component_key(state, 2, count);
    // Other keys are ignored without an error. A match changes the temporary in place, so other
    // variables holding the same light userdata see it.
    if (component >= 0)
        v[component] = a.number(3);
    return 0;
}

} // namespace light_user_data_module

void register_light_user_data_module(lua_State *state)
{
    namespace m = light_user_data_module;
    register_script_function(state, m::MODULE, "__add", m::add_or_subtract<false>);
    register_script_function(state, m::MODULE, "__sub", m::add_or_subtract<true>);
    register_script_function(state, m::MODULE, "__mul", m::multiply);
    register_script_function(state, m::MODULE, "__div", m::divide);
    register_script_function(state, m::MODULE, "__unm", m::negate);
    register_script_function(state, m::MODULE, "__index", m::index);
    register_script_function(state, m::MODULE, "__newindex", m::new_index);
    set_light_userdata_metatable(state, m::MODULE);
}

} // namespace ironfern
