/*
 * Binds three level life-cycle triggers that share one argument check. level_argument searches the
 * running worlds for the value in argument 1 and hands back the matching Level, or logs and gives
 * null, in which case the trigger is skipped. No binding returns a value to the script.
 */
#include "script_api/level_events_module.h"

#include "foundation/log.h"
#include "plugin/application_c_api.h"
#include "script/script_registration.h"
#include "script/script_value.h"
#include "world/level.h"
#include "world/world.h"

#include <lua.hpp>

namespace ironfern {
namespace level_events_module {

// A script can hand over any value: only a level of a running world is used.
Level *level_argument(lua_State *state, const char *function)
{
    // The value may point anywhere, so nothing here dereferences it; the Level used is the one
    // find_level returns. Other Lua types become null and go straight to the warning.
    const void *value = lua_type(state, 1) == LUA_TLIGHTUSERDATA ? lua_touserdata(state, 1) : nullptr;
    if (value)
        for (u32 w = 0; w < application_c_api_num_worlds(); ++w)
            if (World *world = application_c_api_world(w))
                if (Level *level = world->find_level(value))
                    return level;
    log_warning("Lua", format_message("Level.%s: expected a Level of a running world, got %s", function,
                                      lua_type_name(state, 1)));
    return nullptr;
}

int trigger_level_loaded(lua_State *state)
{
    if (Level *level = level_argument(state, "trigger_level_loaded"))
        level->trigger_level_loaded();
    return 0;
}

int trigger_level_shutdown(lua_State *state)
{
    if (Level *level = level_argument(state, "trigger_level_shutdown"))
        level->trigger_level_shutdown();
    return 0;
}

int trigger_level_update(lua_State *state)
{
    if (Level *level = level_argument(state, "trigger_level_update"))
        level->trigger_level_update();
    return 0;
}

} // namespace level_events_module

// register_level_module binds the same three names in the same module, with handlers that differ
// in their warning text and in remembering the last level found.
void register_level_event_functions(lua_State *state)
{
    namespace m = level_events_module;
    register_script_function(state, "Level", "trigger_level_loaded", m::trigger_level_loaded);
    register_script_function(state, "Level", "trigger_level_shutdown", m::trigger_level_shutdown);
    register_script_function(state, "Level", "trigger_level_update", m::trigger_level_update);
}

} // namespace ironfern
