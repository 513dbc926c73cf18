#include "plugin/plugins.h"

#include "foundation/log.h"

namespace ironfern {
namespace plugins_detail {

ResourceManager *g_resource_manager = nullptr;

// Fixed tables: the callbacks live for the process and registration is rare, so no allocator is involved.
constexpr u32 MAX_UNITS_CALLBACKS = 64;
struct UnitsCallbacks {
    PluginUnitsCallback callbacks[MAX_UNITS_CALLBACKS] = {};
    u32 count = 0;

    bool contains(PluginUnitsCallback callback) const
    {
        for (u32 i = 0; i < count; ++i)
            if (callbacks[i] == callback)
                return true;
        return false;
    }
    bool has_room_for(PluginUnitsCallback callback) const
    {
        return !callback || contains(callback) || count < MAX_UNITS_CALLBACKS;
    }
    void add(PluginUnitsCallback callback)
    {
        if (callback && !contains(callback) && count < MAX_UNITS_CALLBACKS)
            callbacks[count++] = callback;
    }
    void remove(PluginUnitsCallback callback)
    {
        for (u32 i = 0; i < count; ++i) {
            if (callbacks[i] != callback)
                continue;
            for (u32 j = i + 1; j < count; ++j)
                callbacks[j - 1] = callbacks[j];
            --count;
            return;
        }
    }
    void call(Unit *const *units, u32 units_count) const
    {
        // A callback may register or remove others; it sees the table as it was when the notice began.
        PluginUnitsCallback snapshot[MAX_UNITS_CALLBACKS];
        const u32 n = count;
        for (u32 i = 0; i < n; ++i)
            snapshot[i] = callbacks[i];
        for (u32 i = 0; i < n; ++i)
            snapshot[i](units, units_count);
    }
};
UnitsCallbacks g_spawned;
UnitsCallbacks g_unspawned;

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
    // Both or neither: a plug-in told of spawns but never of unspawns would keep dead units.
    if (!plugins_detail::g_spawned.has_room_for(spawned) || !plugins_detail::g_unspawned.has_room_for(unspawned)) {
        log_warning("Plugin", "No room for more unit callbacks; the callbacks were not registered");
        return false;
    }
    plugins_detail::g_spawned.add(spawned);
    plugins_detail::g_unspawned.add(unspawned);
    return true;
}

void plugins_remove_units_callbacks(PluginUnitsCallback spawned, PluginUnitsCallback unspawned)
{
    plugins_detail::g_spawned.remove(spawned);
    plugins_detail::g_unspawned.remove(unspawned);
}

void plugins_units_spawned(Unit *const *units, u32 count) { plugins_detail::g_spawned.call(units, count); }

void plugins_units_unspawned(Unit *const *units, u32 count) { plugins_detail::g_unspawned.call(units, count); }

} // namespace ironfern
