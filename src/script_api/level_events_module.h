// The level life-cycle calls of the "Level" script module: Level.trigger_level_loaded, trigger_level_shutdown and
// trigger_level_update run that event on every flow of the level's world that listens for it (the world's levels,
// their units and flow components alike). A first argument that is not a level of a running world logs a warning
// (category "Lua") and does nothing. Main thread only.
#pragma once

struct lua_State;

namespace ironfern {

void register_level_event_functions(lua_State *state);

} // namespace ironfern
