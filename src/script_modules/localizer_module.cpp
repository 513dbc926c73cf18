/*
 * Resolves localized text for Lua from a stored resource id. create and localizer_name are the two
 * ends of the userdata's layout and must agree on it; lookup then goes from the Lua state to its
 * environment, the resource manager and the resource data.
 */
#include "script_modules/localizer_module.h"

#include "foundation/id_string.h"
#include "plugin/localizer.h"
#include "resource/resource_manager.h"
#include "script/lua_environment.h"
#include "script/lua_stack.h"
#include "script/script_registration.h"
#include "script/script_value.h"

#include <cstring>
#include <lua.hpp>

namespace ironfern {
namespace localizer_module {

const char *const MODULE = "Localizer";

// Localizer(name): argument 1 is the module table itself.
int create(lua_State *state)
{
    const u64 name = LuaStack{state, 0, 0}.read_id_string64(2);
    void *block = lua_newuserdata(state, sizeof name);
    // Copied bytewise here and in localizer_name, so neither side relies on the alignment of the
    // block.
    std::memcpy(block, &name, sizeof name);
    lua_getfield(state, LUA_REGISTRYINDEX, MODULE);
    lua_setmetatable(state, -2);
    return 1;
}

// The resource name of the localizer at argument 1; anything else is a script error, not a read of stray bytes.
u64 localizer_name(lua_State *state)
{
    const void *block = module_userdata(state, 1, MODULE, sizeof(u64));
    // luaL_error does not return, so a null block never reaches the memcpy below.
    if (!block)
        luaL_error(state, "Localizer.lookup: expected a Localizer, got %s", lua_type_name(state, 1));
    u64 name;
    std::memcpy(&name, block, sizeof name);
    return name;
}

int lookup(lua_State *state)
{
    const u64 name = localizer_name(state);
    LuaEnvironment *environment = LuaEnvironment::from_state(state);
    // A state without an environment or a manager ends in the same nil and message as an unloaded
    // resource.
    ResourceManager *manager = environment ? environment->resource_manager() : nullptr;
    const void *data = manager ? manager->get(Localizer::RESOURCE_TYPE, name) : nullptr;
    if (!data) {
        lua_pushnil(state);
        lua_pushfstring(state, "strings resource %s is not loaded", format_id64(IdString64::from_id(name)));
        return 2;
    }
    const char *text = Localizer::lookup(data, LuaStack{state, 0, 0}.read_id_string32(2));
    // A missing key returns a single nil; the absent second value is how a script tells it from a
    // missing resource.
    if (text)
        lua_pushstring(state, text);
    else
        lua_pushnil(state);
    return 1;
}

int set_language(lua_State *state)
{
    Localizer::set_language(lua_tostring(state, 1));
    return 0;
}

} // namespace localizer_module

void register_localizer_module(lua_State *state)
{
    register_script_metamethod(state, localizer_module::MODULE, "__call", localizer_module::create);
    register_script_function(state, localizer_module::MODULE, "lookup", localizer_module::lookup);
    register_script_function(state, localizer_module::MODULE, "set_language", localizer_module::set_language);
}

} // namespace ironfern
