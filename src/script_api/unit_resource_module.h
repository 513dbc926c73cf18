// The "UnitResource" script module: the script data a loaded unit resource carries, read without spawning a unit.
// A name that is not loaded reads the unit type's fallback resource, as every resource lookup does. Registered once
// per Lua state by the master registrar with the Application, whose resource manager it keeps (the Application
// outlives the state). Main thread only. Failure: with no unit resource at all (not even the fallback), get_data
// returns nothing and has_data false; a missing key path reads the same.
#pragma once

struct lua_State;

namespace ironfern {

class ApplicationHost;

void register_unit_resource_module(lua_State *state, ApplicationHost &application);

} // namespace ironfern
