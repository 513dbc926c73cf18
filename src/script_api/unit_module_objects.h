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

inline Unit *unit_of(lua_State *state, const char *function)
{
    return c_api_unit(unit_argument(state, 1, function));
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

inline int push_object(lua_State *state, void *object)
{
    if (!object)
        return 0;
    lua_pushlightuserdata(state, object);
    return 1;
}

inline int push_count(lua_State *state, u32 count)
{
    lua_pushinteger(state, count);
    return 1;
}

// The context mask of a mesh or cloth: "default" 1, "shadow_caster" 2, "occluder" 16, other names 0, none 255.
inline u8 context_mask(lua_State *state, i32 index)
{
    if (lua_isnoneornil(state, index))
        return 255;
    const u32 id = stack(state).read_id_string32(index);
    static const u32 default_id = IdString32("default").id;
    static const u32 shadow_caster_id = IdString32("shadow_caster").id;
    static const u32 occluder_id = IdString32("occluder").id;
    if (id == default_id)
        return 1;
    if (id == shadow_caster_id)
        return 2;
    if (id == occluder_id)
        return 16;
    return 0;
}

} // namespace unit_module_objects
} // namespace ironfern
