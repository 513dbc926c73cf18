#include "script_modules/entity_script_modules.h"

#include "script_modules/component_functions.h"
#include "script_modules/entity_manager_module.h"
#include "script_modules/instance_tag_functions.h"
#include "script_modules/tag_component_module.h"
#include "script_modules/transform_component_module.h"

namespace ironfern {

void register_entity_script_modules(lua_State *state, const EntityScriptServices *services)
{
    set_entity_script_services(services);
    register_entity_manager_module(state);
    register_property_key_module(state);
    register_level_entities(state);
    register_world_entities(state);
    register_component_functions(state, "DebugNameComponent");
    register_component_functions(state, DATA_COMPONENT_MODULE);
    register_data_component_module(state);
    register_component_functions(state, RENDER_DATA_COMPONENT_MODULE);
    register_render_data_component_module(state);
    register_component_functions(state, TRANSFORM_COMPONENT_MODULE);
    register_transform_component_module(state);
    register_component_functions(state, "MeshComponent");
    register_component_functions(state, "ActorComponent");
    register_component_functions(state, SCENE_GRAPH_COMPONENT_MODULE);
    register_scene_graph_component_module(state);
    register_component_functions(state, "AnimationBlenderComponent");
    register_component_functions(state, "AnimationStateMachineComponent");
    register_component_functions(state, TAG_COMPONENT_MODULE);
    register_tag_component_module(state);
    register_component_functions(state, "ScriptComponent");
    register_component_functions(state, "UnitComponent");
    register_component_functions(state, "FlowComponent");
}

} // namespace ironfern
