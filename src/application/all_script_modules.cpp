/*
 * Fills one Lua state with the engine's script modules by calling each subsystem's registrar in
 * turn. Registrars that need the engine get the Application itself or a small struct of its
 * services; the script allocator goes to those that ask for it. There is no branching and no
 * result to check, so the sequence of calls is all this code decides.
 */
#include "application/all_script_modules.h"

#include "application/application.h"
#include "script/lua_environment.h"
#include "script_modules/component_functions.h"
#include "script_modules/core_script_modules.h"
#include "script_modules/entity_script_modules.h"
#include "script_modules/id_string_module.h"
#include "script_modules/math_script_modules.h"
#include "script_modules/mod_module.h"
#include "script_modules/plugin_manager_module.h"
#include "script_modules/save_system_module.h"
#include "script_api/animation_curves_module.h"
#include "script_api/application_module.h"
#include "script_api/baked_lighting_module.h"
#include "script_api/command_window_module.h"
#include "script_api/display_adapter_module.h"
#include "script_api/dlc_module.h"
#include "script_api/camera_module.h"
#include "script_api/level_module.h"
#include "script_api/level_resource_module.h"
#include "script_api/storyteller_module.h"
#include "script_api/unit_module.h"
#include "script_api/unit_resource_module.h"
#include "script_api/world_module.h"

namespace ironfern {

void register_all_script_modules(LuaEnvironment &environment, Application &application, Allocator &script_allocator)
{
    lua_State *state = environment.state();
    register_math_script_modules(state);
    register_id_string_modules(state);
    register_application_module(state, application, script_allocator);
    register_world_module(state, application);
    register_unit_module(state);
    register_unit_resource_module(state, application);
    register_level_module(state, application);
    register_level_resource_module(state, application, script_allocator);
    register_storyteller_module(state);
    register_animation_curves_module(state);
    register_camera_module(state, application);
    // Application::start_entities makes these components and the registry, so registration has to
    // come after it. The struct is a local that the registrar receives by address, and that
    // address is valid only until this function returns.
    const EntityScriptServices entity_services{application.debug_name_components(), application.data_components(),
                                               application.entity_component_registry()};
    register_entity_script_modules(state, &entity_services);
    // Application creates a mod manager only when the game data is on disk; a game read from a URL
    // runs without one.
    const ModModuleServices services{application.mod_manager(), application.package_group(),
                                     application.resource_manager()};
    register_core_script_modules(state, services, script_allocator);
    register_save_system_module(state);
    register_plugin_manager_module(state);
    register_baked_lighting_module(state, application);
    register_command_window_module(state);
    register_display_adapter_module(state, application);
    register_dlc_module(state);
}

} // namespace ironfern
