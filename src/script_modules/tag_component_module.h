// The "TagComponent" script module's own functions: add_tag, remove_tag, remove_all_tags, has_tag and get_entities.
// Each takes the store first, as the full userdata that push_cached_userdata made for it under "TagComponent";
// an entity is the light userdata of an entity handle and a tag is read as an IdString32 (a string is hashed).
// The generic component functions of the module come with the component bindings. Main thread only.
// Failure: a first argument that is not a store, or an entity argument that is not an entity, raises a script error
// naming the function and what it got.
#pragma once

struct lua_State;

namespace ironfern {

inline constexpr const char TAG_COMPONENT_MODULE[] = "TagComponent";

void register_tag_component_module(lua_State *state);

} // namespace ironfern
