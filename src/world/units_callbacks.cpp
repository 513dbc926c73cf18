#include "world/units_callbacks.h"

#include "foundation/log.h"

namespace ironfern {
namespace units_callbacks_detail {

// Fixed tables: the callbacks live for the process and registration is rare, so no allocator is involved.
constexpr u32 MAX_UNITS_CALLBACKS = 64;
struct UnitsCallbacks {
    UnitsCallback callbacks[MAX_UNITS_CALLBACKS] = {};
    u32 count = 0;

    bool contains(UnitsCallback callback) const
    {
        for (u32 i = 0; i < count; ++i)
            if (callbacks[i] == callback)
                return true;
        return false;
    }
    bool has_room_for(UnitsCallback callback) const
    {
        return !callback || contains(callback) || count < MAX_UNITS_CALLBACKS;
    }
    void add(UnitsCallback callback)
    {
        if (callback && !contains(callback) && count < MAX_UNITS_CALLBACKS)
            callbacks[count++] = callback;
    }
    void remove(UnitsCallback callback)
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
        UnitsCallback snapshot[MAX_UNITS_CALLBACKS];
        const u32 n = count;
        for (u32 i = 0; i < n; ++i)
            snapshot[i] = callbacks[i];
        for (u32 i = 0; i < n; ++i)
            snapshot[i](units, units_count);
    }
};
UnitsCallbacks g_spawned;
UnitsCallbacks g_unspawned;

} // namespace units_callbacks_detail

namespace ucd = units_callbacks_detail;

bool add_units_callbacks(UnitsCallback spawned, UnitsCallback unspawned)
{
    // Both or neither: a plug-in told of spawns but never of unspawns would keep dead units.
    if (!ucd::g_spawned.has_room_for(spawned) || !ucd::g_unspawned.has_room_for(unspawned)) {
        log_warning("Plugin", "No room for more unit callbacks; the callbacks were not registered");
        return false;
    }
    ucd::g_spawned.add(spawned);
    ucd::g_unspawned.add(unspawned);
    return true;
}

void remove_units_callbacks(UnitsCallback spawned, UnitsCallback unspawned)
{
    ucd::g_spawned.remove(spawned);
    ucd::g_unspawned.remove(unspawned);
}

void call_units_spawned_callbacks(Unit *const *units, u32 count)
{
    ucd::g_spawned.call(units, count);
}

void call_units_unspawned_callbacks(Unit *const *units, u32 count)
{
    ucd::g_unspawned.call(units, count);
}

} // namespace ironfern
