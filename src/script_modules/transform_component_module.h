// The "TransformComponent" and "SceneGraphComponent" script modules' own functions: the local and world poses of an
// entity's transform and of the nodes of its scene graph, and the links between transforms. Each takes the world's
// manager first (from EntityManager.transform_component / scene_graph_component; method form works too) and an
// entity; node indices count from the script index offset. Setters replace only the part they name and bring the
// world poses below up to date at once. Main thread only.
// Failure: a manager of another kind, a value that is no entity or no math value of the kind wanted is a warning
// (category "Lua") naming the function. An entity without an instance, a graph without the node, or an entity with
// no graph gives no result and changes nothing.
#pragma once

struct lua_State;

namespace ironfern {

inline constexpr const char TRANSFORM_COMPONENT_MODULE[] = "TransformComponent";
inline constexpr const char SCENE_GRAPH_COMPONENT_MODULE[] = "SceneGraphComponent";

void register_transform_component_module(lua_State *state);
void register_scene_graph_component_module(lua_State *state);

} // namespace ironfern
