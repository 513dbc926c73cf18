// Native plug-ins as the engine has them without a plug-in loader: no library is ever loaded, so set-up, update
// and shutdown reach no plug-in. A plug-in directory given on the command line is reported once as skipped
// (warning, "Plugin"). The Application calls these on the main thread in start-up and shutdown order.
// The plug-in subsystem that replaces this keeps these names.
#pragma once

#include "foundation/types.h"
#include "world/units_callbacks.h"

namespace ironfern {

class Application;
class ResourceManager;
class Unit;
class World;

// What plug-ins register to hear of units entering and leaving worlds: the list of units and its count.
using PluginUnitsCallback = UnitsCallback;

// Answers how many plug-ins were loaded: always 0 here.
u32 load_plugins(Application &application, char *const *directories, u32 directory_count);
void unload_plugins();
// The resource manager becomes the plug-in layer's; every loaded plug-in's set-up entry is called.
void plugins_setup(ResourceManager &manager);
void plugins_shutdown();
void plugins_update(f32 step);
u32 loaded_plugin_count();
// Every loaded plug-in's world-created and world-destroyed entries: none here.
void plugins_world_created(World *world);
void plugins_world_destroyed(World *world);
// The callbacks plug-ins registered for spawned and unspawned units (world/units_callbacks.h keeps them). Without
// a loader only the engine's own callers register.
bool plugins_add_units_callbacks(PluginUnitsCallback spawned, PluginUnitsCallback unspawned);
void plugins_remove_units_callbacks(PluginUnitsCallback spawned, PluginUnitsCallback unspawned);
void plugins_units_spawned(Unit *const *units, u32 count);
void plugins_units_unspawned(Unit *const *units, u32 count);
// The manager handed to plugins_setup, null outside set-up and shutdown.
ResourceManager *plugins_resource_manager();

} // namespace ironfern
