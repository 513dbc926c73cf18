#include "plugin/plugins.h"

#include "foundation/log.h"
#include "world/units_callbacks.h"

namespace ironfern {
namespace plugins_detail {

ResourceManager *g_resource_manager = nullptr;

} // namespace plugins_detail

u32 load_plugins(Application &, char *const *directories, u32 directory_count)
{
    for (u32 i = 0; i < directory_count; ++i)
        log_warning("Plugin", format_message("Native plug-ins are not supported in this build; `%s` skipped",
                                             directories[i] ? directories[i] : ""));
    return 0;
}

void unload_plugins() {}

void plugins_setup(ResourceManager &manager) { plugins_detail::g_resource_manager = &manager; }

void plugins_shutdown() { plugins_detail::g_resource_manager = nullptr; }

void plugins_update(f32) {}

u32 loaded_plugin_count() { return 0; }

ResourceManager *plugins_resource_manager() { return plugins_detail::g_resource_manager; }

void plugins_world_created(World *) {}

void plugins_world_destroyed(World *) {}

bool plugins_add_units_callbacks(PluginUnitsCallback spawned, PluginUnitsCallback unspawned)
{
    return add_units_callbacks(spawned, unspawned);
}

void plugins_remove_units_callbacks(PluginUnitsCallback spawned, PluginUnitsCallback unspawned)
{
    remove_units_callbacks(spawned, unspawned);
}

void plugins_units_spawned(Unit *const *units, u32 count)
{
    call_units_spawned_callbacks(units, count);
}

void plugins_units_unspawned(Unit *const *units, u32 count)
{
    call_units_unspawned_callbacks(units, count);
}

} // namespace ironfern
