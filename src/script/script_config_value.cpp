/*
 * Copies settings trees into new Lua tables, and Lua values into ConfigValue trees, by recursion.
 * Each push function leaves one value on the stack, which the level above stores in its own table.
 * In the other direction convert handles single values and hands tables to convert_table, which
 * calls convert for each entry it accepts. Both work on absolute stack indices, since they push
 * while they read. The result goes into a separate value first and reaches the destination only
 * after the whole conversion has succeeded.
 */
#include "script/script_config_value.h"

#include "foundation/config_value.h"
#include "script/lua_stack.h"
#include "script/script_value.h"

#include <cstring>
#include <lua.hpp>

namespace ironfern {

namespace script_config_value {

// Raised when a pushed tree outgrows the Lua stack.
const char *const TOO_DEEP = "settings nested too deeply for the Lua stack";

void push_const(lua_State *state, ConstConfigValue value)
{
    switch (value.blob_type()) {
    case ConfigBlobType::Bool: lua_pushboolean(state, value.value != 0); return;
    // The blob's 32 bits are read as signed, so 0xFFFFFFFF is pushed as -1.
    case ConfigBlobType::Integer: lua_pushnumber(state, f32(i32(value.value))); return;
    case ConfigBlobType::Float: lua_pushnumber(state, value.float_value(0.0f)); return;
    case ConfigBlobType::String: lua_pushstring(state, value.string_value()); return;
    case ConfigBlobType::Array: {
        // Each level reserves its own slots, because Lua guarantees a C function only a small
        // fixed number. On failure this raises a Lua error instead of returning, so the push must
        // run where such errors are caught.
        luaL_checkstack(state, 3, TOO_DEEP);
        const u32 n = value.array_size();
        lua_createtable(state, i32(n), 0);
        for (u32 i = 0; i < n; ++i) {
            push_const(state, value.element(i));
            // Pops the child into the table, moving from index 0 to key 1.
            lua_rawseti(state, -2, i32(i + 1));
        }
        return;
    }
    case ConfigBlobType::Object: {
        luaL_checkstack(state, 3, TOO_DEEP);
        const u32 n = value.member_count();
        lua_createtable(state, 0, i32(n));
        for (u32 i = 0; i < n; ++i) {
            push_const(state, value.member_value(i));
            lua_setfield(state, -2, value.member_name(i));
        }
        return;
    }
    default: lua_pushnil(state); return;
    }
}

void push_dynamic(lua_State *state, const ConfigValue &value)
{
    switch (value.kind()) {
    case ConfigKind::Bool: lua_pushboolean(state, value.bool_value()); return;
    case ConfigKind::Number: lua_pushnumber(state, value.number()); return;
    // Passing the length lets a string with a zero byte inside reach Lua whole.
    case ConfigKind::String: lua_pushlstring(state, value.c_str(), value.string_length()); return;
    case ConfigKind::Array: {
        luaL_checkstack(state, 3, TOO_DEEP);
        const Array<ConfigValue> &elements = *value.array();
        lua_createtable(state, i32(elements.size()), 0);
        for (u32 i = 0; i < elements.size(); ++i) {
            push_dynamic(state, elements[i]);
            // Storing nil creates no entry, so an array of 1, null, 3 becomes a table with only
            // the keys 1 and 3.
            lua_rawseti(state, -2, i32(i + 1));
        }
        return;
    }
    case ConfigKind::Object: {
        luaL_checkstack(state, 3, TOO_DEEP);
        lua_newtable(state);
        for (const auto &member : *value.object()) {
            // The key goes first because lua_rawset wants the value on top and the key below it.
            // Table, key and value are the three slots reserved above.
            lua_pushlstring(state, member.key.c_str(), member.key.length());
            push_dynamic(state, member.value);
            lua_rawset(state, -3);
        }
        return;
    }
    default: lua_pushnil(state); return;
    }
}

// Unchanged stands for a value with no settings form, such as a function or a coroutine, and does
// not stop a conversion. TooDeep ends it at every level.
enum class Conversion { Converted, Unchanged, TooDeep };

// Copying the bytes avoids any demand on the pointer's alignment or type.
u32 tag_at(const void *pointer)
{
    u32 tag;
    std::memcpy(&tag, pointer, 4);
    return tag;
}

Conversion convert(lua_State *state, i32 at, ConfigValue &out_value, u32 depth);

// The tag is read only once the value is known to be a light userdata holding a tagged pointer,
// because other light userdata need not point at readable memory. out_components is set only when
// the answer is true.
bool is_vector_temporary(lua_State *state, i32 at, u32 &out_components)
{
    const void *p = lua_touserdata(state, at);
    if (lua_type(state, at) != LUA_TLIGHTUSERDATA || !is_tagged_script_pointer(p))
        return false;
    switch (tag_at(p)) {
    case VECTOR2_TAG: out_components = 2; return true;
    case VECTOR3_TAG: out_components = 3; return true;
    case VECTOR4_TAG: out_components = 4; return true;
    default: return false;
    }
}

// Must accept the same types as convert. convert_table asks here before it creates a member or
// element, so that a value convert would leave unchanged adds no empty slot to the parent.
bool is_convertible(lua_State *state, i32 at)
{
    u32 components;
    switch (lua_type(state, at)) {
    case LUA_TNIL:
    case LUA_TBOOLEAN:
    case LUA_TNUMBER:
    case LUA_TSTRING:
    case LUA_TTABLE: return true;
    default: return is_vector_temporary(state, at, components);
    }
}

// The table at the absolute index at, as an object when its first key is a string, else as an array.
Conversion convert_table(lua_State *state, i32 at, ConfigValue &out_value, u32 depth)
{
    // A table that contains itself ends here too.
    if (depth > CONFIG_MAX_DEPTH || !lua_checkstack(state, 4))
        return Conversion::TooDeep;
    const i32 top = lua_gettop(state);
    bool is_object = false;
    lua_pushnil(state);
    // lua_next pushes a key and a value, or nothing for an empty table, which therefore becomes an
    // empty array. The lua_settop below restores the height in both cases.
    if (lua_next(state, at))
        is_object = lua_type(state, -2) == LUA_TSTRING;
    lua_settop(state, top);

    if (is_object)
        out_value.set_object(0);
    else
        out_value.set_array(0);
    lua_pushnil(state);
    while (lua_next(state, at)) {
        // Every pass starts with just the key above top, so these two positions hold throughout
        // the loop.
        const i32 key = top + 1;
        const i32 value = top + 2;
        ConfigValue *slot = nullptr;
        if (is_convertible(state, value)) {
            const i32 key_type = lua_type(state, key);
            if (is_object && (key_type == LUA_TSTRING || key_type == LUA_TNUMBER)) {
                // A copy is turned into text: converting the key itself would break the traversal.
                lua_pushvalue(state, key);
                slot = &out_value.member(lua_tostring(state, -1));
            } else if (!is_object && key_type == LUA_TNUMBER) {
                const f64 k = lua_tonumber(state, key);
                // The range test comes first so that the cast to i64 is defined; NaN fails it as
                // well. 2.5 is cut to 2 and rejected, while 3 selects element 2.
                if (k >= 1.0 && k <= 2147483647.0 && k == f64(i64(k)))
                    slot = &out_value.element(u32(k) - 1);
            }
        }
        // slot is still null for an entry whose key or value cannot be stored, and that entry is
        // skipped.
        if (slot && convert(state, value, *slot, depth + 1) == Conversion::TooDeep) {
            lua_settop(state, top);
            return Conversion::TooDeep;
        }
        // Drops the value and any text copy but keeps the key, from which lua_next finds the
        // following entry.
        lua_settop(state, key);
    }
    return Conversion::Converted;
}

// at must be absolute: convert_table pushes keys and values, which would shift what a relative
// index means.
Conversion convert(lua_State *state, i32 at, ConfigValue &out_value, u32 depth)
{
    u32 components = 0;
    switch (lua_type(state, at)) {
    case LUA_TNIL: out_value.release(); return Conversion::Converted;
    case LUA_TBOOLEAN: out_value.set_bool(lua_toboolean(state, at) != 0); return Conversion::Converted;
    case LUA_TNUMBER: out_value.set_number(lua_tonumber(state, at)); return Conversion::Converted;
    case LUA_TSTRING: {
        size_t length = 0;
        const char *text = lua_tolstring(state, at, &length);
        out_value.set_string(text, u32(length));
        return Conversion::Converted;
    }
    case LUA_TTABLE: return convert_table(state, at, out_value, depth + 1);
    default:
        if (!is_vector_temporary(state, at, components))
            return Conversion::Unchanged;
        f32 v[4];
        // The components follow the four-byte tag, so a Vector3 copies 12 bytes from offset 4 into
        // v[0] to v[2].
        std::memcpy(v, static_cast<const u8 *>(lua_touserdata(state, at)) + 4, components * 4);
        const char *const names[4] = {"x", "y", "z", "w"};
        out_value.set_object(0);
        for (u32 c = 0; c < components; ++c)
            out_value.member(names[c]).set_number(v[c]);
        return Conversion::Converted;
    }
}

} // namespace script_config_value

void push_const_config_value(lua_State *state, ConstConfigValue value)
{
    script_config_value::push_const(state, value);
}

void push_config_value(const LuaStack &stack, const ConfigValue &value)
{
    script_config_value::push_dynamic(stack.state, value);
}

bool config_value_from_script(const LuaStack &stack, i32 i, ConfigValue &out_destination)
{
    lua_State *state = stack.state;
    i32 at = stack.index(i);
    // Makes a relative index absolute before anything is pushed: with top 5, -1 becomes 5 + 1 - 1
    // = 5.
    if (at < 0)
        at = lua_gettop(state) + 1 + at;
    // The tree is built with the destination's allocator, so a destination without one is refused
    // before any conversion starts.
    Allocator *allocator = out_destination.allocator();
    if (!allocator)
        return false;
    // Built apart so that a failure half way leaves the destination as it was.
    ConfigValue converted(*allocator);
    switch (script_config_value::convert(state, at, converted, 0)) {
    case script_config_value::Conversion::Converted: out_destination.assign(converted); return true;
    case script_config_value::Conversion::Unchanged: return true;
    default: return false;
    }
}

} // namespace ironfern
