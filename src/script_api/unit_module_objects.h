// How the Unit module's sub-object functions read their arguments and answer: the unit of argument 1, a sub-object
// given by script index or by name, light userdata for objects, and the mesh context masks. Used by the render and
// physics object bindings only. Main thread only.
#pragma once

#include "foundation/log.h"
#include "plugin/world_c_api.h"
#include "script/lua_stack.h"
#include "script_api/module_arguments.h"
#include "world/unit.h"

namespace ironfern {
namespace unit_module_objects {

inline LuaStack stack(lua_State *state)
{
    return LuaStack{state, 0, 0};
}

// The live unit of argument 1 (null for a dead one, without a word: scripts ask alive first) and its handle, which
// the C API entries take.
inline Unit *unit_of(lua_State *state, const char *function, UnitHandle &handle)
{
    handle = unit_argument(state, 1, function);
    return c_api_unit(handle);
}

// Where a sub-object argument is a number it is a script index; otherwise a name (string or IdString).
inline bool is_name_argument(lua_State *state, i32 index)
{
    return lua_type(state, index) != LUA_TNUMBER && stack(state).is_id_key(index);
}

// The engine index of the sub-object at index among count objects: a script index, or a name found by find. An
// index outside the list, an unknown name or a value of another kind gives false with a warning.
template <class Find>
bool object_index(lua_State *state, i32 index, u32 count, const char *function, const char *kind, Find find, u32 &out)
{
    if (lua_type(state, index) == LUA_TNUMBER) {
        const f64 i = lua_tonumber(state, index) - f64(script_index_offset());
        if (i >= 0.0 && i < f64(count)) {
            out = u32(i);
            return true;
        }
        log_warning("Lua", format_message("%s: %s %g is not among the unit's %u; nothing done", function, kind,
                                          lua_tonumber(state, index), count));
        return false;
    }
    if (!is_name_argument(state, index)) {
        log_warning("Lua", format_message("%s: argument %d is a %s, not a %s index or name; nothing done", function,
                                          index, lua_type_name(state, index), kind));
        return false;
    }
    const u32 found = find(IdString32::from_id(stack(state).read_id_string32(index)));
    if (found < count) {
        out = found;
        return true;
    }
    if (lua_type(state, index) == LUA_TSTRING)
        log_warning("Lua", format_message("%s: the unit has no %s \"%s\"; nothing done", function, kind,
                                          lua_tostring(state, index)));
    else
        log_warning("Lua", format_message("%s: the unit has no %s #ID[%08x]; nothing done", function, kind,
                                          stack(state).read_id_string32(index)));
    return false;
}

// The script's text of a name argument, which the C API entries take beside its id (null for any other value).
inline const char *object_text(lua_State *state, i32 index)
{
    return lua_type(state, index) == LUA_TSTRING ? lua_tostring(state, index) : nullptr;
}

inline int push_object(lua_State *state, void *object)
{
    if (!object)
        return 0;
    lua_pushlightuserdata(state, object);
    return 1;
}

// The sub-object of the unit of argument 1 given at argument 2 through the C API entries of its list: at (handle,
// index, name text), count (handle) and find (handle, IdString32) -> i32. A script index is answered from one
// entry call; only a refusal, or a name, looks further, to tell a dead unit (no word) from a bad argument (a
// warning).
template <class At, class Count, class Find>
int push_sub_object(lua_State *state, const char *function, const char *kind, At at, Count count, Find find)
{
    const UnitHandle handle = unit_argument(state, 1, function);
    if (lua_type(state, 2) == LUA_TNUMBER) {
        const f64 i = lua_tonumber(state, 2) - f64(script_index_offset());
        if (i >= 0.0 && i < 4294967296.0)
            if (void *object = at(handle, u32(i), nullptr)) {
                lua_pushlightuserdata(state, object);
                return 1;
            }
    }
    u32 i;
    if (!c_api_unit(handle) ||
        !object_index(
            state, 2, count(handle), function, kind,
            [handle, find](IdString32 name) { return u32(find(handle, name.id)); }, i))
        return 0;
    return push_object(state, at(handle, i, object_text(state, 2)));
}

inline int push_count(lua_State *state, u32 count)
{
    lua_pushinteger(state, count);
    return 1;
}

// The visibility context of a mesh or cloth as an id: none (every context) 0.
inline u32 context_argument(lua_State *state, i32 index)
{
    return lua_isnoneornil(state, index) ? 0 : stack(state).read_id_string32(index);
}

} // namespace unit_module_objects
} // namespace ironfern
