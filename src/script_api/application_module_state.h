// What every function of the Application script module reaches, and the functions themselves, defined by group in
// the module's sources (process and time, worlds, settings, resources) and registered in one order by
// register_application_module. The state holds the running application (as its host), the allocator that script-made packages come from
// and those packages in creation order; one per Lua state, in a full userdata of the registry whose finaliser
// destroys the packages still listed. Internal to the module. Main thread only.
#pragma once

#include "foundation/array.h"

struct lua_State;

namespace ironfern {

class ApplicationHost;
class ResourcePackage;

struct ApplicationModuleState {
    ApplicationModuleState(ApplicationHost &host, Allocator &script_allocator)
        : host(&host), script_allocator(&script_allocator), packages(script_allocator)
    {}

    ApplicationHost *host;
    Allocator *script_allocator;
    Array<ResourcePackage *> packages;
};

inline constexpr const char *APPLICATION_MODULE = "Application";
inline constexpr const char *WORLD_MODULE = "World";
inline constexpr const char *WINDOW_MODULE = "Window";

// The state of the module registered on this Lua state.
ApplicationModuleState &application_module_state(lua_State *state);

// The viewport, render-setting, size, display-mode and mesh-export functions (application_module_rendering.cpp).
void register_application_rendering_functions(lua_State *state);

// Destroys the packages still listed (the Lua state is closing).
void release_application_packages(ApplicationModuleState &module_state);

namespace application_module {

// Process, build and time (application_module.cpp).
int platform(lua_State *state);
int build(lua_State *state);
int build_identifier(lua_State *state);
int sysinfo(lua_State *state);
int argv(lua_State *state);
int process_id(lua_State *state);
int session_id(lua_State *state);
int time_since_launch(lua_State *state);
int set_time_step_policy(lua_State *state);
int quit(lua_State *state);
int make_hash(lua_State *state);
int open_url_in_browser(lua_State *state);
int does_nothing(lua_State *state);

// Worlds and flow callback contexts (application_module_worlds.cpp).
int new_world(lua_State *state);
int render_world(lua_State *state);
int release_world(lua_State *state);
int worlds(lua_State *state);
int main_world(lua_State *state);
int flow_callback_context_world(lua_State *state);
int flow_callback_context_level(lua_State *state);
int flow_callback_context_unit(lua_State *state);
int flow_callback_context_entity(lua_State *state);

// Settings, user settings and application data (application_module_settings.cpp).
int settings(lua_State *state);
int user_setting(lua_State *state);
int set_user_setting(lua_State *state);
int apply_user_settings(lua_State *state);
int save_user_settings(lua_State *state);
int user_settings_load_error(lua_State *state);
int set_data(lua_State *state);
int get_data(lua_State *state);
int has_data(lua_State *state);

// Resources and packages (application_module_resources.cpp).
int resource_package(lua_State *state);
int resource_package_from_url(lua_State *state);
int release_resource_package(lua_State *state);
int can_get(lua_State *state);
int get_animation(lua_State *state);
int set_resource_override(lua_State *state);
int clear_resource_override(lua_State *state);
int set_resource_override_flag(lua_State *state);
int clear_resource_override_flag(lua_State *state);

} // namespace application_module
} // namespace ironfern
