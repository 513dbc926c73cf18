// The "Storyteller" script module: plays a level's story by name on a world's storyteller and steers it by the id
// it answered. Every function takes the storyteller first (the value World.storyteller gives); ids are integers,
// times and speeds numbers. A first argument that is not a live storyteller logs a warning (category "Lua") and the
// function returns nothing; a level that is not one of that storyteller's world, or a story name the level does not
// hold, plays nothing and returns nil. Ids no story has read 0 (false) and change nothing. Main thread only.
#pragma once

struct lua_State;

namespace ironfern {

inline constexpr const char *STORYTELLER_MODULE = "Storyteller";

void register_storyteller_module(lua_State *state);

} // namespace ironfern
