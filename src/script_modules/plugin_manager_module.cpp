/*
 * Exposes the plug-in manager's free functions to Lua as entries of one module table. A binding
 * borrows its text from the Lua stack, hands it straight to the manager and turns the answer into
 * at most one Lua value. No state is kept on this side: the list of plug-ins and the watched
 * directories belong to the manager, so the bindings can be called in any order.
 */
#include "script_modules/plugin_manager_module.h"

#include "plugin/plugin_manager.h"
#include "script/script_registration.h"

#include <lua.hpp>

namespace ironfern {
namespace plugin_manager_module {

const char *const MODULE = "PluginManager";

// Every function takes its text as argument 1 (numbers convert, as Lua does). A missing text is not passed on:
// the manager would be asked to load, unload or watch nothing.

int push_name_or_nothing(lua_State *state, const char *name)
{
    // Zero results rather than nil: an assignment still sees nil, but a call used as the last
    // argument of another call passes nothing on.
    if (!name)
        return 0;
    lua_pushstring(state, name);
    return 1;
}

int load_plugin(lua_State *state)
{
    const char *path = lua_tostring(state, 1);
    // The text stays in stack slot 1 during the call, which keeps the borrowed pointer valid; a
    // number there has been converted in place.
    return path ? push_name_or_nothing(state, plugin_manager_load(path)) : 0;
}

int load_relative_plugin(lua_State *state)
{
    const char *file_name = lua_tostring(state, 1);
    return file_name ? push_name_or_nothing(state, plugin_manager_load_relative(file_name)) : 0;
}

int unload_plugin(lua_State *state)
{
    if (const char *name = lua_tostring(state, 1))
        plugin_manager_unload(name);
    return 0;
}

int loaded_plugins(lua_State *state)
{
    const u32 count = plugin_manager_count();
    lua_createtable(state, i32(count), 0);
    for (u32 i = 0; i < count; ++i) {
        const char *name = plugin_manager_name(i);
        if (name)
            lua_pushstring(state, name);
        else
            lua_pushnil(state);
        // The manager counts from 0 and Lua from 1, so plug-in 0 lands in slot 1. The call pops
        // the name, leaving the table on top for the next round.
        lua_rawseti(state, -2, i32(i) + 1);
    }
    return 1;
}

int add_hot_reload_directory(lua_State *state)
{
    if (const char *directory = lua_tostring(state, 1))
        plugin_manager_add_hot_reload_directory(directory);
    return 0;
}

int remove_hot_reload_directory(lua_State *state)
{
    if (const char *directory = lua_tostring(state, 1))
        plugin_manager_remove_hot_reload_directory(directory);
    return 0;
}

} // namespace plugin_manager_module

void register_plugin_manager_module(lua_State *state)
{
    const char *const module = plugin_manager_module::MODULE;
    register_script_function(state, module, "load_plugin", plugin_manager_module::load_plugin);
    register_script_function(state, module, "load_relative_plugin", plugin_manager_module::load_relative_plugin);
    register_script_function(state, module, "unload_plugin", plugin_manager_module::unload_plugin);
    register_script_function(state, module, "loaded_plugins", plugin_manager_module::loaded_plugins);
    register_script_function(state, module, "add_hot_reload_directory",
                             plugin_manager_module::add_hot_reload_directory);
    register_script_function(state, module, "remove_hot_reload_directory",
                             plugin_manager_module::remove_hot_reload_directory);
}

} // namespace ironfern
