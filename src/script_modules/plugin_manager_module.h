// The "PluginManager" script module: scripts load and unload native plug-ins while the game runs, list the loaded
// ones and choose the directories watched for hot reload. Thin bindings over the plug-in manager (plugin_manager.h).
// Main thread only. Failure: a plug-in that cannot be loaded gives nothing (the manager logs why); a call without
// its text argument does nothing.
#pragma once

struct lua_State;

namespace ironfern {

// load_plugin, load_relative_plugin, unload_plugin, loaded_plugins, add_hot_reload_directory,
// remove_hot_reload_directory.
void register_plugin_manager_module(lua_State *state);

} // namespace ironfern
