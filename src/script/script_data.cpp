#include "script/script_data.h"

#include "foundation/math_types.h"
#include "foundation/property_blob.h"
#include "foundation/temp_allocator.h"
#include "script/lua_environment.h"
#include "script/lua_stack.h"
#include "script/script_value.h"

#include <cstring>
#include <lua.hpp>

namespace ironfern {

namespace script_data {

// A key of the path: strings and id temporaries by their IdString32, numbers as integers, anything else repeats the
// key before it.
u32 path_key(const LuaStack &window, i32 i, u32 previous)
{
    if (window.is_id_key(i))
        return window.read_id_string32(i);
    if (lua_type(window.state, window.index(i)) == LUA_TNUMBER)
        return u32(lua_tointeger(window.state, window.index(i)));
    return previous;
}

u32 tag_at(const void *pointer)
{
    u32 tag;
    std::memcpy(&tag, pointer, 4);
    return tag;
}

// True when reference can be one that set_data took on state: a live environment's main state, and none of the
// registry entries the environment itself holds. Records compiled into resources or read from saves name any
// state and number.
bool is_script_data_reference(lua_State *state, i32 reference)
{
    if (reference <= 0 || !LuaEnvironment::is_live_state(state))
        return false;
    const LuaEnvironment *environment = LuaEnvironment::from_state(state);
    return reference != ENVIRONMENT_REGISTRY_REF && reference != USERDATA_CACHE_REGISTRY_REF &&
           (!environment || reference != environment->error_handler_ref());
}

// value points at a record's value; the record's stored size sits in the word before it.
void release_reference(void *value)
{
    u32 size;
    std::memcpy(&size, static_cast<u8 *>(value) - 4, 4);
    if (size < sizeof(ScriptDataReference))
        return;
    ScriptDataReference reference;
    std::memcpy(&reference, value, sizeof reference);
    // A record compiled into a resource or read from a save names a state and a number nobody took here.
    if (is_script_data_reference(reference.state, reference.reference))
        luaL_unref(reference.state, LUA_REGISTRYINDEX, reference.reference);
    // A record that outlives its reference must not name a number the registry hands out again.
    reference.reference = LUA_NOREF;
    std::memcpy(value, &reference, sizeof reference);
}

// Releases the references the record r holds: its own, or every one inside the block it is.
void release_record_references(PropertyBlob &blob, u32 r)
{
    const u32 type = blob.record_type(r);
    if (type == u32(ScriptDataType::LuaReference)) {
        release_reference(blob.record_value(r));
    } else if (type == PropertyBlob::NESTED_TABLE && blob.record_size(r) == 4) {
        TempAllocator temp;
        Array<void *> values(temp);
        blob.collect_by_type(r + PropertyBlob::RECORD_HEADER_SIZE, u32(ScriptDataType::LuaReference), values);
        for (void *value : values)
            release_reference(value);
    }
}

void release_key_references(PropertyBlob &blob, u32 head, u32 key)
{
    const u32 r = blob.find(head, key);
    if (r != PropertyBlob::END)
        release_record_references(blob, r);
}

// The state references are taken on: the main thread, which lives as long as the registry does.
lua_State *reference_state(lua_State *state)
{
    LuaEnvironment *environment = LuaEnvironment::from_state(state);
    return environment ? environment->state() : state;
}

// The value to store, classified from a Lua value.
struct StoredValue {
    static constexpr u32 NONE = 0;
    u32 type = NONE;
    u32 size = 0;
    const void *data = nullptr;
    // Room for every fixed-size kind.
    alignas(8) u8 bytes[64];
};

// False for a value that has no type (a coroutine) and for nil, which removes instead.
bool classify_value(const LuaStack &window, i32 index, StoredValue &out_value)
{
    lua_State *state = window.state;
    const i32 at = window.index(index);
    out_value.data = out_value.bytes;
    switch (lua_type(state, at)) {
    case LUA_TBOOLEAN: {
        const u32 b = lua_toboolean(state, at) ? 1 : 0;
        out_value.type = u32(ScriptDataType::Boolean);
        out_value.size = 4;
        std::memcpy(out_value.bytes, &b, 4);
        return true;
    }
    case LUA_TNUMBER: {
        const f32 x = f32(lua_tonumber(state, at));
        out_value.type = u32(ScriptDataType::Number);
        out_value.size = 4;
        std::memcpy(out_value.bytes, &x, 4);
        return true;
    }
    case LUA_TSTRING: {
        size_t length = 0;
        const char *text = lua_tolstring(state, at, &length);
        if (length >= 0xfffffff0u)
            return false;
        // Lua keeps a NUL after every string's bytes: store it with them.
        out_value.type = u32(ScriptDataType::String);
        out_value.size = u32(length) + 1;
        out_value.data = text;
        return true;
    }
    case LUA_TLIGHTUSERDATA: {
        void *p = lua_touserdata(state, at);
        if (is_unit_script_value(p)) {
            const u32 handle = script_value_handle(p);
            out_value.type = u32(ScriptDataType::Unit);
            out_value.size = 4;
            std::memcpy(out_value.bytes, &handle, 4);
            return true;
        }
        if (is_tagged_script_pointer(p)) {
            const u8 *payload = static_cast<const u8 *>(p) + 4;
            switch (tag_at(p)) {
            case VECTOR2_TAG:
                out_value.type = u32(ScriptDataType::Vector2);
                out_value.size = 8;
                break;
            case VECTOR3_TAG:
                out_value.type = u32(ScriptDataType::Vector3);
                out_value.size = 12;
                break;
            case VECTOR4_TAG:
                out_value.type = u32(ScriptDataType::Vector4);
                out_value.size = 16;
                break;
            case MATRIX4X4_TAG:
                out_value.type = u32(ScriptDataType::Matrix4x4);
                out_value.size = 64;
                break;
            case ID_STRING64_TAG:
                out_value.type = u32(ScriptDataType::IdString64);
                out_value.size = 8;
                payload = static_cast<const u8 *>(p) + 8;
                break;
            default: break;
            }
            if (out_value.type != StoredValue::NONE) {
                std::memcpy(out_value.bytes, payload, out_value.size);
                return true;
            }
        }
        out_value.type = u32(ScriptDataType::LightUserdata);
        out_value.size = 8;
        std::memcpy(out_value.bytes, &p, 8);
        return true;
    }
    case LUA_TFUNCTION:
    case LUA_TTABLE:
    case LUA_TUSERDATA: {
        // The reference itself is taken once the old value's are released (script_set_data).
        out_value.type = u32(ScriptDataType::LuaReference);
        out_value.size = sizeof(ScriptDataReference);
        return true;
    }
    default: return false;
    }
}

void push_record(lua_State *state, const PropertyBlob &blob, u32 r)
{
    const LuaStack stack{state, 0, 0};
    const u32 type = blob.record_type(r);
    const u32 size = blob.record_size(r);
    const u8 *value = static_cast<const u8 *>(blob.record_value(r));
    // Resource blobs reach here too: a record shorter than its type needs reads as nil.
    auto fits = [size](u32 needed) { return size >= needed; };
    f32 f[16];
    switch (type) {
    case u32(ScriptDataType::Boolean):
        if (fits(4)) {
            u32 b;
            std::memcpy(&b, value, 4);
            lua_pushboolean(state, b != 0);
            return;
        }
        break;
    case u32(ScriptDataType::Number):
        if (fits(4)) {
            std::memcpy(f, value, 4);
            lua_pushnumber(state, f[0]);
            return;
        }
        break;
    case u32(ScriptDataType::String): {
        const void *end = std::memchr(value, 0, size);
        lua_pushlstring(state, reinterpret_cast<const char *>(value),
                        end ? size_t(static_cast<const u8 *>(end) - value) : size);
        return;
    }
    case u32(ScriptDataType::Vector2):
        if (fits(8)) {
            std::memcpy(f, value, 8);
            stack.push_vector2(f[0], f[1]);
            return;
        }
        break;
    case u32(ScriptDataType::Vector3):
        if (fits(12)) {
            std::memcpy(f, value, 12);
            stack.push_vector3(f[0], f[1], f[2]);
            return;
        }
        break;
    case u32(ScriptDataType::Vector4):
        if (fits(16)) {
            std::memcpy(f, value, 16);
            stack.push_vector4(f[0], f[1], f[2], f[3]);
            return;
        }
        break;
    case u32(ScriptDataType::Matrix4x4):
        if (fits(64)) {
            Matrix4x4 m;
            std::memcpy(m.m, value, 64);
            stack.push_matrix4x4(m);
            return;
        }
        break;
    case u32(ScriptDataType::Unit):
        if (fits(4)) {
            u32 handle;
            std::memcpy(&handle, value, 4);
            lua_pushlightuserdata(state, unit_script_value(handle));
            return;
        }
        break;
    case u32(ScriptDataType::LightUserdata):
        if (fits(8)) {
            void *p;
            std::memcpy(&p, value, 8);
            lua_pushlightuserdata(state, p);
            return;
        }
        break;
    case u32(ScriptDataType::LuaReference):
        if (fits(sizeof(ScriptDataReference))) {
            ScriptDataReference reference;
            std::memcpy(&reference, value, sizeof reference);
            // The registry is shared by every thread of the state, so the caller's thread reads it directly. Only a
            // reference this state took is read: one from outside would hand out the registry's own entries.
            if (reference.state == reference_state(state) &&
                is_script_data_reference(reference.state, reference.reference)) {
                lua_rawgeti(state, LUA_REGISTRYINDEX, reference.reference);
                return;
            }
        }
        break;
    case u32(ScriptDataType::IdString64):
        if (fits(8)) {
            u64 id;
            std::memcpy(&id, value, 8);
            stack.push_id64(id);
            return;
        }
        break;
    default: break;
    }
    lua_pushnil(state);
}

// Walks the keys 1 .. count - 1 through blocks; the last key's chain head, or END when the path fails.
u32 walk_for_reading(const PropertyBlob &blob, const LuaStack &window, i32 count, u32 &out_last_key)
{
    u32 head = PropertyBlob::ROOT;
    u32 key = 0;
    for (i32 i = 1; i < count; ++i) {
        key = path_key(window, i, key);
        head = blob.find_table(head, key);
        if (head == PropertyBlob::END)
            return PropertyBlob::END;
    }
    out_last_key = path_key(window, count, key);
    return head;
}

i32 argument_count(const LuaStack &window)
{
    return lua_gettop(window.state) - window.base;
}

} // namespace script_data

i32 script_get_data(const PropertyBlob &blob, const LuaStack &window)
{
    const i32 count = script_data::argument_count(window);
    if (count < 1)
        return 0;
    u32 key = 0;
    const u32 head = script_data::walk_for_reading(blob, window, count, key);
    if (head == PropertyBlob::END)
        return 0;
    const u32 r = blob.find(head, key);
    if (r == PropertyBlob::END)
        lua_pushnil(window.state);
    else
        script_data::push_record(window.state, blob, r);
    return 1;
}

i32 script_has_data(const PropertyBlob &blob, const LuaStack &window)
{
    const i32 count = script_data::argument_count(window);
    bool found = false;
    if (count >= 1) {
        u32 key = 0;
        const u32 head = script_data::walk_for_reading(blob, window, count, key);
        found = head != PropertyBlob::END && blob.find(head, key) != PropertyBlob::END;
    }
    lua_pushboolean(window.state, found);
    return 1;
}

i32 script_set_data(PropertyBlob &blob, const LuaStack &window)
{
    lua_State *state = window.state;
    const i32 count = script_data::argument_count(window);
    if (count < 2)
        return luaL_error(state, "set_data needs at least one key and a value");
    const bool is_nil = lua_isnil(state, window.index(count));
    script_data::StoredValue value;
    // A value without a type (a coroutine) leaves everything as it was.
    if (!is_nil && !script_data::classify_value(window, count, value))
        return 0;

    u32 head = PropertyBlob::ROOT;
    u32 key = 0;
    for (i32 i = 1; i < count; ++i) {
        key = script_data::path_key(window, i, key);
        if (i == count - 1)
            break;
        u32 table = blob.find_table(head, key);
        if (table == PropertyBlob::END) {
            // The plain value this block replaces lets go of its reference.
            script_data::release_key_references(blob, head, key);
            table = blob.reset_u32(head, key);
            if (table == PropertyBlob::END)
                return 0;
        }
        head = table;
    }

    script_data::release_key_references(blob, head, key);
    if (is_nil) {
        blob.remove(head, key);
        return 0;
    }
    ScriptDataReference reference = {};
    if (value.type == u32(ScriptDataType::LuaReference)) {
        lua_pushvalue(state, window.index(count));
        reference.reference = luaL_ref(state, LUA_REGISTRYINDEX);
        reference.state = script_data::reference_state(state);
        value.data = &reference;
    }
    if (!blob.set(head, key, value.type, value.size, value.data) && reference.reference > 0)
        luaL_unref(state, LUA_REGISTRYINDEX, reference.reference);
    return 0;
}

void release_script_data_lua_refs(PropertyBlob &blob)
{
    TempAllocator temp;
    Array<void *> values(temp);
    blob.collect_by_type(PropertyBlob::ROOT, u32(ScriptDataType::LuaReference), values);
    for (void *value : values)
        script_data::release_reference(value);
}

} // namespace ironfern
