#include "script_api/application_module.h"

#include "foundation/log.h"
#include "foundation/murmur_hash.h"
#include "foundation/temp_allocator.h"
#include "os/process_info.h"
#include "os/url_opener.h"
#include "plugin/application_c_api.h"
#include "plugin/application_host.h"
#include "script/lua_environment.h"
#include "script/script_registration.h"
#include "script_api/application_module_state.h"
#include "script_api/window_module.h"
#include "world/world_config.h"

#include <cstdio>
#include <cstring>
#include <lua.hpp>
#include <new>

namespace ironfern {
namespace application_module {

const char STATE_KEY[] = "ApplicationModuleState";
// What argv tries before asking for a buffer of the exact size.
const u32 ARGV_FIRST_BUFFER = 256;

int platform(lua_State *state)
{
    lua_pushstring(state, application_c_api_platform());
    return 1;
}

int build(lua_State *state)
{
    lua_pushstring(state, application_c_api_build());
    return 1;
}

int build_identifier(lua_State *state)
{
    lua_pushstring(state, application_c_api_build_identifier());
    return 1;
}

int sysinfo(lua_State *state)
{
    const char *text = application_c_api_sysinfo();
    lua_pushstring(state, text ? text : "");
    return 1;
}

int argv(lua_State *state)
{
    alignas(8) u8 first[ARGV_FIRST_BUFFER];
    ApplicationArgv *arguments = reinterpret_cast<ApplicationArgv *>(first);
    const u32 needed = application_c_api_argv(arguments, sizeof first);
    TempAllocator scratch;
    MemoryBlock block;
    if (needed > sizeof first) {
        block = scratch.allocate(needed, 8);
        arguments = static_cast<ApplicationArgv *>(block.pointer);
        application_c_api_argv(arguments, needed);
    }
    // Every argument is a result of its own: the stack must have room for all of them.
    if (!lua_checkstack(state, i32(arguments->count))) {
        log_warning("Lua", format_message("Application.argv: no stack room for %u arguments", arguments->count));
        return 0;
    }
    for (u32 i = 0; i < arguments->count; ++i)
        lua_pushstring(state, arguments->arguments[i]);
    return i32(arguments->count);
}

int process_id(lua_State *state)
{
    lua_pushinteger(state, lua_Integer(current_process_id()));
    return 1;
}

int session_id(lua_State *state)
{
    lua_pushinteger(state, application_module_state(state).host->session_id());
    return 1;
}

int time_since_launch(lua_State *state)
{
    lua_pushnumber(state, application_c_api_time_since_launch());
    return 1;
}

// A flat list of keywords, each followed by its numbers: a keyword's numbers are read from the next argument on
// (a value that is not a number, or none, reads 0), then every number that follows is skipped up to the next
// keyword. Unknown keywords are ignored. Numbers a keyword cannot take are a script error naming the keyword, found
// before any keyword is applied so that a refused call changes nothing.
int set_time_step_policy(lua_State *state)
{
    ApplicationHost &host = *application_module_state(state).host;
    const i32 count = lua_gettop(state);
    // The most numbers a keyword takes ("smoothing").
    const u32 MAX_NUMBERS = 3;
    for (int pass = 0; pass < 2; ++pass) {
        for (i32 k = 1; k <= count;) {
            if (lua_type(state, k) == LUA_TSTRING) {
                f64 numbers[MAX_NUMBERS];
                for (u32 j = 0; j < MAX_NUMBERS; ++j)
                    numbers[j] = k + 1 + i32(j) <= count ? lua_tonumber(state, k + 1 + i32(j)) : 0.0;
                const char *keyword = lua_tostring(state, k);
                if (pass == 1) {
                    host.apply_time_step_keyword(keyword, numbers, MAX_NUMBERS);
                } else if (const char *problem = host.time_step_keyword_problem(keyword, numbers, MAX_NUMBERS)) {
                    return luaL_error(state, "Application.set_time_step_policy: \"%s\": %s; nothing changed", keyword,
                                      problem);
                }
            }
            ++k;
            while (k <= count && lua_type(state, k) == LUA_TNUMBER)
                ++k;
        }
    }
    return 0;
}

int quit(lua_State *state)
{
    const i32 code = lua_gettop(state) >= 1 ? i32(lua_tointeger(state, 1)) : 0;
    log_info(APPLICATION_MODULE, "Lua signals application exit.");
    application_c_api_quit(code);
    return 0;
}

// MurmurHash64A over the arguments in order, each hashed with the hash so far as its seed. A string of 1 to 16
// lower-case hexadecimal digits stands for the 64-bit number it spells (its eight bytes are hashed), so ids written
// as hex hash as the ids themselves.
int make_hash(lua_State *state)
{
    u64 h = 0;
    const i32 count = lua_gettop(state);
    for (i32 i = 1; i <= count; ++i) {
        switch (lua_type(state, i)) {
        case LUA_TBOOLEAN: {
            const u8 byte = lua_toboolean(state, i) ? 1 : 0;
            h = murmur_hash_64(&byte, 1, h);
            break;
        }
        case LUA_TNIL: h = murmur_hash_64("nil", 4, h); break;
        case LUA_TNUMBER: {
            const f64 number = lua_tonumber(state, i);
            h = murmur_hash_64(&number, sizeof number, h);
            break;
        }
        case LUA_TSTRING: {
            size_t length = 0;
            const char *text = lua_tolstring(state, i, &length);
            bool hex = length > 0 && length <= 16;
            u64 value = 0;
            for (size_t c = 0; hex && c < length; ++c) {
                const char ch = text[c];
                if (ch >= '0' && ch <= '9')
                    value = value << 4 | u64(ch - '0');
                else if (ch >= 'a' && ch <= 'f')
                    value = value << 4 | u64(ch - 'a' + 10);
                else
                    hex = false;
            }
            h = hex ? murmur_hash_64(&value, sizeof value, h) : murmur_hash_64(text, i32(length), h);
            break;
        }
        default: break;
        }
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", (unsigned long long)h);
    lua_pushstring(state, text);
    return 1;
}

// Web addresses only: open_url starts the desktop's opener with the address as its one argument (never through a
// shell) and refuses anything that does not begin with "http://" or "https://".
int open_url_in_browser(lua_State *state)
{
    const char *url = lua_tostring(state, 1);
    log_info("Lua", format_message("Open url: `%s`", url ? url : ""));
    if (url)
        open_url(url);
    return 0;
}

int does_nothing(lua_State *)
{
    return 0;
}

int finalise_state(lua_State *state)
{
    void *block = lua_touserdata(state, 1);
    if (!block)
        return 0;
    ApplicationModuleState *module_state = static_cast<ApplicationModuleState *>(block);
    if (!module_state->host)
        return 0;
    release_application_packages(*module_state);
    module_state->host->set_script_environment(nullptr);
    module_state->~ApplicationModuleState();
    std::memset(block, 0, sizeof(ApplicationModuleState));
    return 0;
}

struct Entry {
    const char *name;
    lua_CFunction function;
};

template <u32 N> void register_all(lua_State *state, const Entry (&entries)[N])
{
    for (const Entry &entry : entries)
        register_script_function(state, APPLICATION_MODULE, entry.name, entry.function);
}

} // namespace application_module

ApplicationModuleState &application_module_state(lua_State *state)
{
    // From the registry rather than an upvalue: the deprecated functions' wrapper calls with upvalues of its own.
    lua_getfield(state, LUA_REGISTRYINDEX, application_module::STATE_KEY);
    void *block = lua_touserdata(state, -1);
    lua_pop(state, 1);
    return *static_cast<ApplicationModuleState *>(block);
}

void register_application_module(lua_State *state, ApplicationHost &host, Allocator &script_allocator)
{
    namespace am = application_module;
    const char *const M = APPLICATION_MODULE;

    // The state lives in the registry as long as the Lua state; its finaliser runs when the state closes.
    void *block = lua_newuserdata(state, sizeof(ApplicationModuleState));
    new (block) ApplicationModuleState(host, script_allocator);
    lua_newtable(state);
    lua_pushcfunction(state, am::finalise_state);
    lua_setfield(state, -2, "__gc");
    lua_setmetatable(state, -2);
    lua_setfield(state, LUA_REGISTRYINDEX, am::STATE_KEY);
    host.set_script_environment(LuaEnvironment::from_state(state));
    // Worlds reach scripts as userdata whose metatable is the World module: it must be a table before the first
    // world is pushed, whether or not the World functions are registered yet.
    ensure_script_module(state, WORLD_MODULE);
    lua_pop(state, 1);

    static const char *const platforms[][2] = {{"WIN32", "win32"}, {"ANDROID", "android"}, {"MACOSX", "macosx"},
                                               {"IOS", "ios"},     {"PS4", "ps4"},         {"XB1", "xb1"},
                                               {"WEB", "web"},     {"LINUX", "linux"},     {"UWP", "uwp"}};
    for (const auto &p : platforms)
        register_script_string(state, M, p[0], p[1]);

    register_script_function(state, M, "platform", am::platform);
    register_script_deprecated_function(state, M, "source_platform", am::platform,
                                        "Application.source_platform() is deprecated, use Application.platform() "
                                        "instead");
    static const am::Entry build_functions[] = {{"build", am::build},
                                                {"build_identifier", am::build_identifier},
                                                {"settings", am::settings},
                                                {"sysinfo", am::sysinfo}};
    am::register_all(state, build_functions);

    static const char *const flags[] = {"DISABLE_SOUND", "DISABLE_PHYSICS",    "DISABLE_RENDERING",
                                        "ENABLE_REPLAY", "DISABLE_APEX_CLOTH", "APEX_LOD_RESOURCE_BUDGET"};
    for (u32 i = 0; i < 6; ++i)
        register_script_enum(state, M, flags[i], f64(i));

    static const am::Entry world_functions[] = {{"new_world", am::new_world},
                                                {"render_world", am::render_world},
                                                {"release_world", am::release_world},
                                                {"worlds", am::worlds},
                                                {"main_world", am::main_world}};
    am::register_all(state, world_functions);
    register_script_plain_function(state, M, "update_render_world", am::does_nothing);

    static const am::Entry package_functions[] = {{"resource_package", am::resource_package},
                                                  {"resource_package_from_url", am::resource_package_from_url},
                                                  {"release_resource_package", am::release_resource_package},
                                                  {"can_get", am::can_get},
                                                  {"set_resource_override", am::set_resource_override},
                                                  {"clear_resource_override", am::clear_resource_override},
                                                  {"set_resource_override_flag", am::set_resource_override_flag},
                                                  {"clear_resource_override_flag", am::clear_resource_override_flag}};
    am::register_all(state, package_functions);
    register_application_rendering_functions(state);

    static const am::Entry process_functions[] = {{"get_animation", am::get_animation},
                                                  {"argv", am::argv},
                                                  {"quit", am::quit},
                                                  {"set_data", am::set_data},
                                                  {"get_data", am::get_data},
                                                  {"has_data", am::has_data},
                                                  {"time_since_launch", am::time_since_launch},
                                                  {"make_hash", am::make_hash},
                                                  {"set_time_step_policy", am::set_time_step_policy},
                                                  {"session_id", am::session_id},
                                                  {"flow_callback_context_world", am::flow_callback_context_world},
                                                  {"flow_callback_context_level", am::flow_callback_context_level},
                                                  {"flow_callback_context_unit", am::flow_callback_context_unit},
                                                  {"flow_callback_context_entity", am::flow_callback_context_entity}};
    am::register_all(state, process_functions);
    // The Window functions, mesh export and frame stacking join here with the Window module.

    static const am::Entry browser_functions[] = {{"restart_file_log", am::does_nothing},
                                                  {"performance_hud_command", am::does_nothing},
                                                  {"open_url_in_browser", am::open_url_in_browser}};
    am::register_all(state, browser_functions);
    // The Window functions from get_dpi_scale to trigger_resize, then save_render_target, join here.
    // Pads are rescanned by the input devices, which are not built yet.
    register_script_function(state, M, "scan_for_windows_ps4_controllers", am::does_nothing);
    // The Window module, whose functions take the application's windows.
    register_window_module(state);

    static const am::Entry user_setting_functions[] = {{"user_setting", am::user_setting},
                                                       {"set_user_setting", am::set_user_setting},
                                                       {"apply_user_settings", am::apply_user_settings},
                                                       {"save_user_settings", am::save_user_settings},
                                                       {"user_settings_load_error", am::user_settings_load_error}};
    am::register_all(state, user_setting_functions);
    static const am::Entry deprecated[] = {{"win32_user_setting", am::user_setting},
                                           {"set_win32_user_setting", am::set_user_setting},
                                           {"apply_win32_user_settings", am::apply_user_settings},
                                           {"save_win32_user_settings", am::save_user_settings}};
    static const char *const renamed[] = {"user_setting", "set_user_setting", "apply_user_setting",
                                          "save_user_settings"};
    for (u32 i = 0; i < 4; ++i)
        register_script_deprecated_function(
            state, M, deprecated[i].name, deprecated[i].function,
            format_message("Deprecated, this function has been renamed to: %s", renamed[i]));
    register_script_function(state, M, "process_id", am::process_id);
}

} // namespace ironfern
