// The "LevelResource" and "DynamicData" script modules: questions about a loaded "level" resource without a level
// of it (its object sets, the units it places and where, its script data and each placed unit's), asked by the
// resource's name. Script data comes at once (get_data, get_unit_data) or as a DynamicData object: a copy a script
// keeps and queries with get (dd:get(key, ...)), which outlives the resource and is freed when Lua collects it.
// Registered once per Lua state with the Application that holds the resources and the script allocator the
// DynamicData objects come from. Main thread only.
// Failure: no function raises a Lua error of its own. A level resource that is not loaded, a placed-unit index out
// of range or a key path the data lacks gives nothing. Navigation meshes come with the physics navigation library:
// until then create_navigation_mesh answers nil and destroy_navigation_mesh does nothing.
#pragma once

struct lua_State;

namespace ironfern {

class Allocator;
class ApplicationHost;

void register_level_resource_module(lua_State *state, ApplicationHost &application, Allocator &script_allocator);

} // namespace ironfern
