/*
 * Builds the entity part of the script interface on one Lua state. It stores the services first,
 * then registers the entity and property key functions, then goes through the component modules in
 * pairs: the shared component functions under a module's name, followed by that module's own. The
 * shared functions and the EntityManager getters meet only through these names and the stored
 * services.
 */
#include "script_modules/entity_script_modules.h"

#include "script_modules/animation_component_modules.h"
#include "script_modules/component_functions.h"
#include "script_modules/entity_manager_module.h"
#include "script_modules/instance_tag_functions.h"
#include "script_modules/mesh_component_module.h"
#include "script_modules/script_component_module.h"
#include "script_modules/tag_component_module.h"
#include "script_modules/transform_component_module.h"

namespace ironfern {

void register_entity_script_modules(lua_State *state, const EntityScriptServices *services)
{
    // The bindings ask for the services when they are called, not when they are registered. Null
    // is accepted; functions that need a service then return nothing.
    set_entity_script_services(services);
    register_entity_manager_module(state);
    register_property_key_module(state);
    register_level_entities(state);
    register_world_entities(state);
    // The one component module with only the shared functions. The literal must match the name
    // debug_name_component pushes its manager under.
    register_component_functions(state, "DebugNameComponent");
    register_component_functions(state, DATA_COMPONENT_MODULE);
    register_data_component_module(state);
    // The eleven modules from here on serve managers that belong to a world, one for each row of
    // WORLD_MANAGERS.
    register_component_functions(state, RENDER_DATA_COMPONENT_MODULE);
    register_render_data_component_module(state);
    register_component_functions(state, TRANSFORM_COMPONENT_MODULE);
    register_transform_component_module(state);
    register_component_functions(state, MESH_COMPONENT_MODULE);
    register_mesh_component_module(state);
    register_component_functions(state, ACTOR_COMPONENT_MODULE);
    register_actor_component_module(state);
    register_component_functions(state, SCENE_GRAPH_COMPONENT_MODULE);
    register_scene_graph_component_module(state);
    register_component_functions(state, ANIMATION_BLENDER_COMPONENT_MODULE);
    register_animation_blender_component_module(state);
    register_component_functions(state, ANIMATION_STATE_MACHINE_COMPONENT_MODULE);
    register_animation_state_machine_component_module(state);
    register_component_functions(state, TAG_COMPONENT_MODULE);
    register_tag_component_module(state);
    register_component_functions(state, SCRIPT_COMPONENT_MODULE);
    register_script_component_module(state);
    register_component_functions(state, UNIT_COMPONENT_MODULE);
    register_unit_component_module(state);
    register_component_functions(state, FLOW_COMPONENT_MODULE);
    register_flow_component_module(state);
}

} // namespace ironfern
