// The "BakedLighting" script module: which units of a world take their lighting from a baked "baked_lighting"
// resource, and which resource is mapped, over each world's BakedLighting. World arguments are World values, unit
// arguments unit values; a world that is gone, or a unit that is dead, makes the call do nothing.
// Registered once per Lua state by the master registrar with the running application (as its host), which must
// outlive the state. Main thread only. No function raises a Lua error of its own.
#pragma once

struct lua_State;

namespace ironfern {

class ApplicationHost;

void register_baked_lighting_module(lua_State *state, ApplicationHost &host);

} // namespace ironfern
