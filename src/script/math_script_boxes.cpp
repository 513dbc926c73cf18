// A box is a full userdata of exactly count floats whose metatable is registry[module]; both are tested before a
// box argument is touched, so no other userdata is ever read as a box.
#include "script/math_script_boxes.h"

#include "script/math_script_types.h"
#include "script/script_registration.h"
#include "script/script_value.h"

#include <cstring>
#include <lua.hpp>

namespace ironfern {

namespace math_script_boxes {

// One row per box type. The module string is both the registry key of the metatable and the name
// in error messages; count times 4 is the userdata's size in bytes.
struct BoxKind {
    const char *module;
    u32 tag;
    u32 count;
    // What a constructor or store without usable arguments gives.
    f32 empty[16];
};

// Rows must stay in the order of BoxIndex, because the templates below pick their row by K.
// Elements of empty that aren't listed are zero.
constexpr BoxKind BOX_KINDS[] = {
    {"Vector2Box", VECTOR2_TAG, 2, {}},
    {"Vector3Box", VECTOR3_TAG, 3, {}},
    {"Vector4Box", VECTOR4_TAG, 4, {}},
    {"QuaternionBox", VECTOR4_TAG, 4, {0.0f, 0.0f, 0.0f, 1.0f}},
    {"Matrix4x4Box", MATRIX4X4_TAG, 16, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
};
enum BoxIndex { VECTOR2_BOX, VECTOR3_BOX, VECTOR4_BOX, QUATERNION_BOX, MATRIX4X4_BOX };

// The tag alone can't tell a quaternion from a Vector4, so the first letter of the module name
// decides.
const char *temp_type_name(const BoxKind &kind)
{
    switch (kind.tag) {
    case VECTOR2_TAG: return "Vector2";
    case VECTOR3_TAG: return "Vector3";
    case VECTOR4_TAG: return kind.module[0] == 'Q' ? "Quaternion" : "Vector4";
    default: return "Matrix4x4";
    }
}

f32 *box_payload(const MathArguments &a, i32 i, const BoxKind &kind)
{
    lua_State *state = a.state;
    if (void *block = module_userdata(state, i, kind.module, kind.count * 4))
        return static_cast<f32 *>(block);
    a.raise_type(i, kind.module);
}

// The constructor's and store's rule: exactly 2 stack values copy the temporary at 2; count + 1 values take the
// numbers at 2 onward (not for matrices); any other count gives the empty value. A matrix store always copies.
void fill_box(const MathArguments &a, const BoxKind &kind, bool copy_always, f32 *out_box)
{
    // The count includes the receiver at 1: Vector3Box(1, 2, 3) arrives as the module table and
    // three numbers, so top is 4 = 3 + 1. The smallest kind has 2 floats, so count + 1 is at least
    // 3 and can't be confused with the single-temporary case.
    const i32 top = a.count();
    if (top == 2 || copy_always) {
        const f32 *temp = math_temp_payload(a.state, 2, kind.tag);
        if (!temp)
            a.raise_type(2, temp_type_name(kind));
        std::memcpy(out_box, temp, kind.count * 4);
    } else if (kind.count <= 4 && top == i32(kind.count) + 1) {
        for (u32 c = 0; c < kind.count; ++c)
            out_box[c] = a.number(i32(c) + 2);
    } else {
        // Sixteen numbers given to Matrix4x4Box also end here, since its count is above 4, and
        // give the identity.
        std::memcpy(out_box, kind.empty, kind.count * 4);
    }
}

template <int K> int box_construct(lua_State *state)
{
    const BoxKind &kind = BOX_KINDS[K];
    const MathArguments a{state, kind.module, "__call"};
    f32 value[16];
    // The value is settled before lua_newuserdata pushes anything. With the box already on the
    // stack, Vector3Box(v) would show a top of 3 instead of 2 and give zeros.
    fill_box(a, kind, false, value);
    void *box = lua_newuserdata(state, kind.count * 4);
    std::memcpy(box, value, kind.count * 4);
    lua_getfield(state, LUA_REGISTRYINDEX, kind.module);
    lua_setmetatable(state, -2);
    return 1;
}

template <int K> int box_store(lua_State *state)
{
    const BoxKind &kind = BOX_KINDS[K];
    const MathArguments a{state, kind.module, "store"};
    // The box is checked first, then written in place. A wrong temporary raises before fill_box
    // copies anything, so a failed store leaves the old value whole.
    f32 *box = box_payload(a, 1, kind);
    fill_box(a, kind, K == MATRIX4X4_BOX, box);
    return 0;
}

template <int K> int box_unbox(lua_State *state)
{
    const BoxKind &kind = BOX_KINDS[K];
    const MathArguments a{state, kind.module, "unbox"};
    push_math_temp(state, kind.tag, box_payload(a, 1, kind), kind.count);
    return 1;
}

template <int K> int box_index(lua_State *state)
{
    const BoxKind &kind = BOX_KINDS[K];
    const MathArguments a{state, kind.module, "__index"};
    const f32 *box = box_payload(a, 1, kind);
    // The type test matters because lua_objlen also gives a length for a number, that of its text;
    // without it key 12 would be looked up as a method.
    if (lua_type(state, 2) == LUA_TSTRING && lua_objlen(state, 2) > 1) {
        // Method names (store, unbox) live in the module table, which is the box's metatable.
        lua_getfield(state, LUA_REGISTRYINDEX, kind.module);
        lua_pushvalue(state, 2);
        lua_rawget(state, -2);
        return 1;
    }
    const i32 component = math_component_key(state, 2, kind.count);
    if (component < 0)
        lua_pushnil(state);
    else
        lua_pushnumber(state, box[component]);
    return 1;
}

template <int K> int box_newindex(lua_State *state)
{
    const BoxKind &kind = BOX_KINDS[K];
    const MathArguments a{state, kind.module, "__newindex"};
    f32 *box = box_payload(a, 1, kind);
    // A key that names no component is ignored without an error: b[4] = 1 on a Vector3Box changes
    // nothing.
    const i32 component = math_component_key(state, 2, kind.count);
    if (component >= 0)
        box[component] = a.number(3);
    return 0;
}

template <int K> int box_length(lua_State *state)
{
    const BoxKind &kind = BOX_KINDS[K];
    const MathArguments a{state, kind.module, "__len"};
    // Called only for its check; the length comes from the table row.
    box_payload(a, 1, kind);
    lua_pushinteger(state, kind.count);
    return 1;
}

template <int K> void register_box(lua_State *state)
{
    const char *module = BOX_KINDS[K].module;
    register_script_metamethod(state, module, "__call", box_construct<K>);
    register_script_function(state, module, "store", box_store<K>);
    register_script_function(state, module, "unbox", box_unbox<K>);
    if (K != QUATERNION_BOX && K != MATRIX4X4_BOX) {
        register_script_function(state, module, "__index", box_index<K>);
        register_script_function(state, module, "__newindex", box_newindex<K>);
        register_script_function(state, module, "__len", box_length<K>);
    }
}

} // namespace math_script_boxes

void register_vector2_box_module(lua_State *state)
{
    math_script_boxes::register_box<math_script_boxes::VECTOR2_BOX>(state);
}

void register_vector3_box_module(lua_State *state)
{
    math_script_boxes::register_box<math_script_boxes::VECTOR3_BOX>(state);
}

void register_vector4_box_module(lua_State *state)
{
    math_script_boxes::register_box<math_script_boxes::VECTOR4_BOX>(state);
}

// Shares VECTOR4_TAG with Vector4Box, so either box stores a Vector4 or a quaternion temporary;
// the module name is what keeps the boxes themselves apart.
void register_quaternion_box_module(lua_State *state)
{
    math_script_boxes::register_box<math_script_boxes::QUATERNION_BOX>(state);
}

void register_matrix4x4_box_module(lua_State *state)
{
    math_script_boxes::register_box<math_script_boxes::MATRIX4X4_BOX>(state);
}

} // namespace ironfern
