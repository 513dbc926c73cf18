#include "application/all_script_modules.h"

#include "application/application.h"
#include "foundation/log.h"
#include "script/lua_environment.h"
#include "script/modules/core_script_modules.h"
#include "script/modules/id_string_module.h"
#include "script/modules/math_script_modules.h"
#include "script/modules/mod_module.h"
#include "script/modules/plugin_manager_module.h"
#include "script/modules/save_system_module.h"
#include "script/script_config_value.h"
#include "script/script_registration.h"

#include <lua.hpp>

namespace ironfern {
namespace all_script_modules_detail {

// The Application module's quit, until the module's own registrar (with the rest of the application's script API)
// is built: a boot script can end the run in order. Application.quit([code]) requests exit with code (0 without
// one); the frame in which it is called still completes.
int application_quit(lua_State *state)
{
    Application *application = static_cast<Application *>(lua_touserdata(state, lua_upvalueindex(1)));
    const i32 code = lua_isnumber(state, 1) ? i32(lua_tointeger(state, 1)) : 0;
    log_info("Application", "Lua signals application exit.");
    application->request_exit(code);
    return 0;
}

// Application.settings(): the "script_data" of the game's settings, which a game keeps for its own scripts; the
// platform's "script_data" (under "win32") is merged over it member by member, or replaces it when either is not a
// table. Each call answers new tables; nil when the settings hold no "script_data".
int application_settings(lua_State *state)
{
    const Application *application = static_cast<const Application *>(lua_touserdata(state, lua_upvalueindex(1)));
    const ConstConfigValue root = application->settings_root();
    const ConstConfigValue common = root.is_object() ? root.member("script_data") : ConstConfigValue{};
    push_const_config_value(state, common);
    const ConstConfigValue platform = root.is_object() ? root.member("win32") : ConstConfigValue{};
    const ConstConfigValue platform_data = platform.is_object() ? platform.member("script_data") : ConstConfigValue{};
    if (platform_data.is_nil())
        return 1;
    push_const_config_value(state, platform_data);
    if (!lua_istable(state, -2) || !lua_istable(state, -1))
        return 1;
    lua_pushnil(state);
    while (lua_next(state, -2) != 0) {
        lua_pushvalue(state, -2);
        lua_insert(state, -2);
        lua_settable(state, -5);
    }
    lua_pop(state, 1);
    return 1;
}

} // namespace all_script_modules_detail

void register_all_script_modules(LuaEnvironment &environment, Application &application, Allocator &script_allocator)
{
    lua_State *state = environment.state();
    register_math_script_modules(state);
    register_id_string_modules(state);
    register_script_function(state, "Application", "settings", &all_script_modules_detail::application_settings,
                             &application);
    register_script_function(state, "Application", "quit", &all_script_modules_detail::application_quit, &application);
    const ModModuleServices services{application.mod_manager(), application.package_group(),
                                     application.resource_manager()};
    register_core_script_modules(state, services, script_allocator);
    register_save_system_module(state);
    register_plugin_manager_module(state);
}

} // namespace ironfern
