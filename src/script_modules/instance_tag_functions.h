// The instance tags of the "DataComponent" (the application's data manager) and "RenderDataComponent" (a world's
// render_data manager) script modules: add_instance_to_tags files an instance's {entity, component id} pair under
// tags; instance_ids_with_tag lists the pairs of live entities under a tag as a flat array {entity, id, entity, id,
// ...}, and instance_ids_with_tag_in_entity the ids of one entity's pairs. Both lists go into the table given last
// (kept as it is past the written positions and the nil after them) or a new one, followed by their count.
// Main thread only. Failure: a manager of another kind or a value that is no entity is a warning (category "Lua")
// naming the function, and nothing is returned; instance 0 and instances never issued change nothing.
#pragma once

struct lua_State;

namespace ironfern {

inline constexpr const char DATA_COMPONENT_MODULE[] = "DataComponent";
inline constexpr const char RENDER_DATA_COMPONENT_MODULE[] = "RenderDataComponent";

void register_data_component_module(lua_State *state);
void register_render_data_component_module(lua_State *state);

} // namespace ironfern
