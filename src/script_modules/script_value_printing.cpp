#include "script_modules/script_value_printing.h"

#include "entity/entity_manager.h"
#include "foundation/array.h"
#include "foundation/id_string.h"
#include "foundation/temp_allocator.h"
#include "scene/unit_manager.h"
#include "script/lua_environment.h"
#include "script_modules/id_string_module.h"
#include "script/script_call.h"
#include "script/script_registration.h"
#include "script/script_value.h"

#include <cstring>
#include <lua.hpp>

namespace ironfern {

namespace script_value_printing {

struct FloatText {
    const char *type_name;
    u32 count;
};

// Math values printed as "Name(c0, c1, ...)"; the floats follow the tag of a temporary and start a box.
const FloatText g_vector_texts[] = {
    {"Vector2", 2}, {"Vector2Box", 2}, {"Vector3", 3},       {"Vector3Box", 3},
    {"Vector4", 4}, {"Vector4Box", 4}, {"QuaternionBox", 4},
};

// INTEGRATION POINT (Unit, world/unit.h): Unit::resource_name gives the id of the unit's resource, 0 for a unit
// made without one. Until the Unit class exists every live unit is taken for one without a resource.
u64 unit_resource_name(const Unit *)
{
    return 0;
}

// An entity is alive when the process-wide entity manager's generation byte for its index equals the handle's;
// without an entity manager no entity is.
bool entity_alive(u32 handle)
{
    const EntityManager *manager = entity_manager();
    return manager && manager->alive(handle);
}
// INTEGRATION POINT (DebugNameComponent, entity/): the debug name comes from the application's debug-name
// component, which the script modules are not handed yet; until then every entity prints without a name.
const char *entity_debug_name(u32)
{
    return "";
}

// The count floats of a temporary (after its tag) or of a box (from its first byte). Null for a value of the
// other kind or a userdata too small to hold them: a full userdata can be given any module's metatable through the
// debug library, and its type name then says nothing of its size.
const f32 *value_floats(lua_State *state, i32 index, const char *type_name, u32 count)
{
    const u8 *p = static_cast<const u8 *>(lua_touserdata(state, index));
    const bool box = std::strstr(type_name, "Box") != nullptr;
    if (!box)
        return lua_type(state, index) == LUA_TLIGHTUSERDATA ? reinterpret_cast<const f32 *>(p + 4) : nullptr;
    if (lua_type(state, index) != LUA_TUSERDATA || lua_objlen(state, index) < count * sizeof(f32))
        return nullptr;
    return reinterpret_cast<const f32 *>(p);
}

void append_floats(Array<char> &out, const f32 *v, u32 count)
{
    for (u32 i = 0; i < count; ++i)
        out.append_format(i ? ", %.9g" : "%.9g", f64(v[i]));
}

void append_matrix(Array<char> &out, const char *type_name, const f32 *m)
{
    out.append_cstring(type_name).append_cstring("(\n");
    for (u32 row = 0; row < 4; ++row) {
        out.append_spaces(4);
        append_floats(out, m + 4 * row, 4);
        out.append_cstring(row < 3 ? ",\n" : "\n");
    }
    out.append_cstring(")");
}

void append_unit(Array<char> &out, u32 handle)
{
    const UnitManager *manager = unit_manager();
    const Unit *unit = manager ? manager->lookup(handle) : nullptr;
    if (!unit) {
        out.append_cstring("[Unit (deleted)]");
        return;
    }
    const u64 name = unit_resource_name(unit);
    if (name)
        out.append_format("[Unit '%s']", format_id64(IdString64::from_id(name)));
    else
        out.append_cstring("[World unit]");
}

void append_entity(Array<char> &out, u32 handle)
{
    out.append_format("[Entity \"%s\" %u:%u%s]", entity_debug_name(handle), unsigned(unit_handle_index(handle)),
                      unsigned(unit_handle_generation(handle)), entity_alive(handle) ? "" : " (deleted)");
}

// Calls the __tostring function on top of the stack with the table at index; appends its text or the failure.
void append_meta_tostring(lua_State *state, i32 index, Array<char> &out)
{
    const i32 top = lua_gettop(state) - 1;
    lua_pushvalue(state, index);
    bool failed;
    LuaEnvironment *environment = LuaEnvironment::from_state(state);
    if (environment) {
        LuaStack result;
        failed = pcall_with_traceback(*environment, result, state, true, 1, 1).error != 0;
    } else {
        failed = lua_pcall(state, 1, 1, 0) != 0;
    }
    if (failed) {
        // The message handler leaves {error = raised value, ...}; memory errors and bare states leave the value.
        if (lua_istable(state, -1))
            lua_getfield(state, -1, "error");
        const char *message = lua_type(state, -1) == LUA_TSTRING || lua_type(state, -1) == LUA_TNUMBER
                                  ? lua_tostring(state, -1)
                                  : "(error object is not a string)";
        out.append_cstring("Lua __tostring meta method error: ").append_cstring(message);
    } else if (lua_type(state, -1) == LUA_TSTRING) {
        out.append_cstring(lua_tostring(state, -1));
    } else {
        out.append_cstring("Lua __tostring meta method did not return a string");
    }
    lua_settop(state, top);
}

void append_value_text(lua_State *state, i32 index, Array<char> &out)
{
    switch (lua_type(state, index)) {
    case LUA_TNUMBER: out.append_format("%.17g", f64(lua_tonumber(state, index))); return;
    case LUA_TSTRING: out.append_cstring(lua_tostring(state, index)); return;
    case LUA_TBOOLEAN: out.append_cstring(lua_toboolean(state, index) ? "true" : "false"); return;
    case LUA_TNIL: out.append_cstring("nil"); return;
    case LUA_TTABLE:
        if (lua_getmetatable(state, index)) {
            lua_pushstring(state, "__tostring");
            lua_rawget(state, -2);
            lua_remove(state, -2);
            if (lua_isfunction(state, -1)) {
                append_meta_tostring(state, index, out);
                return;
            }
            lua_pop(state, 1);
        }
        out.append_format("%s: %p", "table", lua_topointer(state, index));
        return;
    default: break;
    }

    const char *type_name = lua_type_name(state, index);
    const void *pointer = lua_touserdata(state, index);
    const bool light = lua_type(state, index) == LUA_TLIGHTUSERDATA;
    for (const FloatText &entry : g_vector_texts) {
        const f32 *floats;
        if (std::strcmp(type_name, entry.type_name) == 0 &&
            (floats = value_floats(state, index, type_name, entry.count))) {
            out.append_cstring(type_name).append_cstring("(");
            append_floats(out, floats, entry.count);
            out.append_cstring(")");
            return;
        }
    }
    const f32 *matrix =
        std::strncmp(type_name, "Matrix4x4", 9) == 0 ? value_floats(state, index, type_name, 16) : nullptr;
    if (matrix && (std::strcmp(type_name, "Matrix4x4") == 0 || std::strcmp(type_name, "Matrix4x4Box") == 0)) {
        append_matrix(out, type_name, matrix);
    } else if (light && std::strcmp(type_name, "IdString64") == 0) {
        u64 id;
        std::memcpy(&id, static_cast<const u8 *>(pointer) + 8, 8);
        append_id_string64_debug_text(out, id);
    } else if (light && std::strcmp(type_name, "IdString32") == 0) {
        u32 id;
        std::memcpy(&id, static_cast<const u8 *>(pointer) + 4, 4);
        append_id_string32_debug_text(out, id);
    } else if (light && std::strcmp(type_name, "Unit") == 0) {
        append_unit(out, script_value_handle(pointer));
    } else if (light && std::strcmp(type_name, "Entity") == 0) {
        append_entity(out, script_value_handle(pointer));
    } else if (std::strcmp(type_name, "function") == 0) {
        out.append_cstring("[function]");
    } else {
        // INTEGRATION POINT (Actor, physics/): an actor prints "[Actor '#ID[<its 32-bit name>]']" once the Actor
        // class exists; no engine object carries the Actor tag before that, and it prints by type name.
        out.append_format("[%s%s]", type_name, pointer ? "" : " (deleted)");
    }
}

int tostring(lua_State *state)
{
    TempAllocator scratch;
    Array<char> text(scratch);
    append_value_text(state, 1, text);
    text.push_back('\0');
    // Pushed as a C string: a string with a zero byte prints up to it.
    lua_pushstring(state, text.data());
    return 1;
}

} // namespace script_value_printing

void register_script_value_printing(lua_State *state)
{
    register_script_global_function(state, "tostring", script_value_printing::tostring);
}

} // namespace ironfern
