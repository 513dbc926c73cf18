// The "Unit" script module: one unit's identity, its scene-graph nodes and their local, world and per-frame delta
// transforms, its script data and its flow; its animation; its render and physics sub-objects. Thin bindings over the Unit entries of the C API; units are the light
// userdata of their handles, node indices count from the script index offset. Registered once per Lua state by the
// master registrar. Main thread only.
// Failure: no function raises a Lua error of its own. Only Unit.alive answers for a dead unit; every other function
// then returns nothing and changes nothing. A node index outside the graph, or a math argument that is not a live
// temporary of the kind asked for, gives nothing with a warning (category "Lua").
#pragma once

struct lua_State;

namespace ironfern {

void register_unit_module(lua_State *state);

} // namespace ironfern
