// The "Level" script module: what a game's scripts do with one loaded level. Its flow (external events, the
// level-loaded / shutdown / update broadcasts, output variables), its script data, its splines and volumes (with
// random points inside a volume that a script can replay from a seed), its nested levels, its units by level index,
// its background units, its world and its pose. A level is the light userdata World.load_level hands out; a binding
// accepts it only while it is a level of a running world, so a value kept past World.destroy_level or the world's
// release reaches nothing. Main thread only.
// Failure: no function raises a Lua error of its own (the removed Level.object_set_names raises its message): a
// value that is no live level, a missing unit, variable or volume gives nothing (a missing spline an empty table),
// with a warning (category "Lua") where the script handed a value of the wrong kind.
#pragma once

struct lua_State;

namespace ironfern {

class ApplicationHost;

void register_level_module(lua_State *state, ApplicationHost &application);

} // namespace ironfern
