#include "application/script_game.h"

#include "application/all_script_modules.h"
#include "application/application.h"
#include "application/crash_report.h"
#include "application/fatal_error_box.h"
#include "application/settings_value_kind.h"
#include "foundation/config_value.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/temp_allocator.h"
#include "plugin/plugins.h"
#include "script/script_call.h"
#include "script/script_registration.h"

#include <cstring>
#include <lua.hpp>

namespace ironfern {
namespace script_game_detail {

// The text form of a value without calling into Lua (an error while reporting an error would recurse).
void append_value_line(lua_State *state, i32 index, Array<char> &out_text)
{
    switch (lua_type(state, index)) {
    case LUA_TSTRING:
    case LUA_TNUMBER: {
        lua_pushvalue(state, index);
        size_t length = 0;
        const char *text = lua_tolstring(state, -1, &length);
        out_text.append(text, u32(length));
        lua_pop(state, 1);
        break;
    }
    case LUA_TBOOLEAN:
        out_text.append_cstring(lua_toboolean(state, index) ? "true" : "false");
        break;
    case LUA_TNIL:
        out_text.append_cstring("nil");
        break;
    default:
        out_text.append_format("%s: %p", lua_typename(state, lua_type(state, index)), lua_topointer(state, index));
        break;
    }
    out_text.push_back('\n');
}

// LuaJIT does not verify bytecode, so once third-party mods can bring scripts the environment takes chunks as
// source text only. The engine's own data tool writes scripts as text, so the game's scripts load either way.
LuaEnvironmentSettings environment_settings(Application &application)
{
    LuaEnvironmentSettings settings;
    settings.text_chunks_only = application.mod_manager() != nullptr;
    return settings;
}

} // namespace script_game_detail

namespace sgd = script_game_detail;

ScriptGame::ScriptGame(Application &application)
    : m_game_allocator("mygame", *default_allocator()), m_script_allocator("script", *default_allocator()),
      m_c_api_allocator("c_api", *default_allocator()), m_application(&application),
      m_environment(application.resource_manager(), sgd::environment_settings(application)),
      m_array(m_game_allocator)
{
}

ScriptGame::~ScriptGame()
{
    call("shutdown");
    // A finaliser that raises ends the run here as any script error does.
    if (m_environment.collect_garbage_protected(true, "the full collection after `shutdown`", false).error)
        fatal_exit();
    // Integration points, in this order, once each exists: the plug-ins' script shutdown, the core script modules'
    // shutdown, clearing the C API globals, the online service's shutdown.
    m_array.set_capacity(0);
}

void ScriptGame::setup() {}

void ScriptGame::init(bool, const ConfigValue &arguments)
{
    lua_State *state = m_environment.state();
    m_environment.set_error_callback(&ScriptGame::on_script_error, this);
    lua_settop(state, 0);

    // Still to join here, in this order, once each exists: the C API before the modules, the online service's
    // modules and the plug-ins' script-init entries after them.
    register_all_script_modules(m_environment, *m_application, m_script_allocator);

    if (const ConfigObject *members = arguments.object()) {
        for (const auto &entry : *members) {
            if (entry.value.is_bool())
                m_environment.set_global_bool(entry.key.c_str(), entry.value.bool_value());
            else if (entry.value.is_number())
                m_environment.set_global_number(entry.key.c_str(), f32(entry.value.number()));
        }
    }

    ConstConfigValue boot_script = m_application->settings_root().member("boot_script");
    char wrong_type[160];
    if (settings_wrong_type_message(boot_script, ConfigBlobType::String, "\"boot_script\" in the settings",
                                    wrong_type, sizeof wrong_type)) {
        log_error("Application", wrong_type);
        write_crash_report(wrong_type);
        fatal_error_box("%s", wrong_type);
    }
    if (boot_script.blob_type() != ConfigBlobType::String || !boot_script.string_value()[0]) {
        const char *message = "The settings name no boot script: \"boot_script\" is missing.";
        log_error("Application", message);
        write_crash_report(message);
        fatal_error_box("%s", message);
    }
    LuaStack arguments_window = LuaStack::from_top(state);
    lua_pushstring(state, boot_script.string_value());
    if (call_script_function(m_environment, "require", false, arguments_window).error)
        fatal_exit();

    lua_settop(state, 0);
    call("init");
    lua_settop(state, 0);
}

void ScriptGame::update(f32 step)
{
    lua_State *state = m_environment.state();
    // Integration point: the online service's callbacks run first.
    lua_settop(state, 0);
    if (m_environment.collect_garbage_protected(false, "the collection step before `update`", false).error)
        fatal_exit();
    lua_settop(state, 0);
    LuaStack arguments = LuaStack::from_top(state);
    lua_pushnumber(state, step);
    if (call_script_function(m_environment, "update", false, arguments).error)
        fatal_exit();
    // What update returned is not wanted; left on the stack it would pile up frame after frame.
    lua_settop(state, 0);
    plugins_update(step);
}

void ScriptGame::render() { call("render"); }

void ScriptGame::call(const char *function)
{
    lua_State *state = m_environment.state();
    const i32 top = lua_gettop(state);
    // An error has already ended the process through on_script_error; exiting here covers an error callback that
    // returned.
    if (call_script_function(m_environment, function, false, LuaStack{}).error)
        fatal_exit();
    lua_settop(state, top);
}

void ScriptGame::error_text(LuaStack &result, Array<char> &out_text)
{
    lua_State *state = result.state;
    const i32 value = result.base + 1;
    if (!lua_istable(state, value)) {
        sgd::append_value_line(state, value, out_text);
        return;
    }
    static const char *const ordered[] = {"error", "traceback", "locals"};
    for (const char *field : ordered) {
        lua_getfield(state, value, field);
        if (!lua_isnil(state, -1))
            sgd::append_value_line(state, lua_gettop(state), out_text);
        lua_pop(state, 1);
    }
    lua_pushnil(state);
    while (lua_next(state, value) != 0) {
        bool known = false;
        if (lua_type(state, -2) == LUA_TSTRING)
            for (const char *field : ordered)
                known = known || std::strcmp(lua_tostring(state, -2), field) == 0;
        if (!known)
            sgd::append_value_line(state, lua_gettop(state), out_text);
        lua_pop(state, 1);
    }
}

void ScriptGame::on_script_error(LuaStack *result, void *)
{
    TempAllocator scratch;
    Array<char> text(scratch);
    error_text(*result, text);
    text.push_back('\0');
    // The box only says that the game must end; the log keeps what went wrong for a run without a crash report.
    log_error("Lua", text.data());
    write_crash_report(text.data());
    fatal_error_box("%s", FATAL_MESSAGE);
}

} // namespace ironfern
