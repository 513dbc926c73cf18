// Settings, user settings and the application-wide script data of the Application script module.
#include "foundation/config_value.h"
#include "foundation/log.h"
#include "plugin/application_host.h"
#include "resource/user_settings.h"
#include "script/lua_stack.h"
#include "script/script_config_value.h"
#include "script/script_data.h"
#include "script/script_value.h"
#include "script_api/application_module_state.h"

#include <lua.hpp>

namespace ironfern {
namespace application_module {

// The largest array index a user-settings path may name. The user settings are a small file of the player's
// choices; a path number past this would only make the array grow to a size no settings file has.
const f64 MAX_USER_SETTING_INDEX = 65536.0;

// The "script_data" of the settings, with the platform's own (under "win32") merged over it member by member, or
// in its place when either is not a table. Each call answers new tables.
int settings(lua_State *state)
{
    const ConstConfigValue root = application_module_state(state).host->settings_root();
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

// The value a path of arguments 1 .. count reaches without changing anything; null where the path leaves the tree.
const ConfigValue *walk_user_setting(lua_State *state, const ConfigValue &root, i32 count)
{
    const ConfigValue *at = &root;
    for (i32 i = 1; at && i <= count; ++i) {
        if (lua_type(state, i) == LUA_TSTRING) {
            at = at->find_member(lua_tostring(state, i));
        } else if (lua_type(state, i) == LUA_TNUMBER) {
            const f64 index = lua_tonumber(state, i);
            const Array<ConfigValue> *elements = at->array();
            at = elements && index >= 1.0 && index <= f64(elements->size()) ? &(*elements)[u32(index) - 1] : nullptr;
        }
    }
    return at;
}

int user_setting(lua_State *state)
{
    UserSettings *user = application_module_state(state).host->user_settings();
    const ConfigValue *value = user ? walk_user_setting(state, user->value(), lua_gettop(state)) : nullptr;
    if (!value) {
        lua_pushnil(state);
        return 1;
    }
    push_config_value(LuaStack{state, 0, 0}, *value);
    return 1;
}

// The last argument is the value, those before it the path: a string steps into an object's member and a number
// into an array's element (1 for the first), each made when missing; a single argument replaces the whole root. A
// path element of any other kind is a script error.
int set_user_setting(lua_State *state)
{
    UserSettings *user = application_module_state(state).host->user_settings();
    const i32 count = lua_gettop(state);
    if (!user || count < 1)
        return 0;
    // A path that names no element changes nothing at all, so it is checked before anything is made. A step that
    // is neither a name nor an index would be passed over and the value would replace the branch above it (with
    // nil as the first step, all of the player's settings), so it is the script's error.
    for (i32 i = 1; i < count; ++i) {
        if (lua_type(state, i) == LUA_TSTRING)
            continue;
        if (lua_type(state, i) != LUA_TNUMBER)
            return luaL_error(state,
                              "Application.set_user_setting: path element %d is a %s, not a name or an index; "
                              "nothing changed",
                              i, lua_type_name(state, i));
        const f64 index = lua_tonumber(state, i);
        if (!(index >= 1.0 && index <= MAX_USER_SETTING_INDEX)) {
            log_warning("Lua", format_message("Application.set_user_setting: path element %d is %g, not an index "
                                              "from 1 to %g; nothing changed",
                                              i, index, MAX_USER_SETTING_INDEX));
            return 0;
        }
    }
    ConfigValue *at = &user->value();
    for (i32 i = 1; i < count; ++i) {
        if (lua_type(state, i) == LUA_TSTRING)
            at = &at->member(lua_tostring(state, i));
        else
            at = &at->element(u32(lua_tonumber(state, i)) - 1);
    }
    config_value_from_script(LuaStack{state, 0, 0}, count, *at);
    return 0;
}

int apply_user_settings(lua_State *state)
{
    application_module_state(state).host->apply_user_settings();
    return 0;
}

int save_user_settings(lua_State *state)
{
    application_module_state(state).host->save_user_settings();
    return 0;
}

int user_settings_load_error(lua_State *state)
{
    UserSettings *user = application_module_state(state).host->user_settings();
    lua_pushboolean(state, user && user->load_error());
    return 1;
}

int set_data(lua_State *state)
{
    return script_set_data(application_module_state(state).host->application_data(), LuaStack{state, 0, 0});
}

int get_data(lua_State *state)
{
    return script_get_data(application_module_state(state).host->application_data(), LuaStack{state, 0, 0});
}

int has_data(lua_State *state)
{
    return script_has_data(application_module_state(state).host->application_data(), LuaStack{state, 0, 0});
}

} // namespace application_module
} // namespace ironfern
