// The "World" script module: what a game's scripts do with one world. Units (spawned, destroyed, counted, listed,
// found by resource, name or id, linked, updated at once), the world's frame and its two halves, its time, its
// levels as a list, its script data, the flow callback object, equality of world values and the world's subsystems
// as cached userdata. Thin bindings over the World entries of the C API. Worlds are the cached userdata the
// Application module hands out; units are light userdata of their handles. Registered once per Lua state by the
// master registrar, with the Application whose frame step is the default step of an update. Main thread only.
// Failure: no function raises a Lua error of its own (World.level, removed, raises its message): a released world, a
// dead unit, a node outside a graph, a pose of the wrong kind or a time step that is no finite number gives nothing,
// with a warning (category "Lua") where the script handed a value of the wrong kind.
#pragma once

struct lua_State;

namespace ironfern {

class ApplicationHost;

void register_world_module(lua_State *state, ApplicationHost &application);

} // namespace ironfern
