#include "script_modules/ref_tracker_module.h"

#include "foundation/log.h"
#include "foundation/string_utils.h"
#include "script/script_registration.h"
#include "script/script_value.h"

#include <cstring>
#include <lua.hpp>

namespace ironfern {
namespace ref_tracker_module {

const char *const MODULE = "RefTracker";
const char *const CATEGORY = "RefTracker";
constexpr u32 BLOCK_SIZE = 64;

u32 g_live_count = 0;

// RefTracker(name): argument 1 is the module table itself.
int create(lua_State *state)
{
    ++g_live_count;
    char name[BLOCK_SIZE] = {};
    if (lua_type(state, 2) == LUA_TSTRING)
        copy_string_truncated(name, lua_tostring(state, 2), BLOCK_SIZE);
    log_info(CATEGORY, format_message("Created instance `%s`. Total: %u.", name, g_live_count));
    void *block = lua_newuserdata(state, BLOCK_SIZE);
    std::memcpy(block, name, BLOCK_SIZE);
    lua_getfield(state, LUA_REGISTRYINDEX, MODULE);
    lua_setmetatable(state, -2);
    return 1;
}

// The name in the tracker at argument 1; anything else is a script error, not a read of stray bytes.
const char *tracker_name(lua_State *state, const char *function)
{
    const void *block = module_userdata(state, 1, MODULE, BLOCK_SIZE);
    if (!block)
        luaL_error(state, "RefTracker.%s: expected a RefTracker, got %s", function, lua_type_name(state, 1));
    return static_cast<const char *>(block);
}

int collect(lua_State *state)
{
    const char *name = tracker_name(state, "__gc");
    --g_live_count;
    log_info(CATEGORY, format_message("Destroyed instance `%s`. Total: %u.", name, g_live_count));
    // A finaliser called by hand must not count the tracker again when the collector runs it: without its
    // metatable the block is no tracker any more and has no finaliser.
    lua_pushnil(state);
    lua_setmetatable(state, 1);
    return 0;
}

int name(lua_State *state)
{
    lua_pushstring(state, tracker_name(state, "name"));
    return 1;
}

} // namespace ref_tracker_module

void register_ref_tracker_module(lua_State *state)
{
    register_script_metamethod(state, ref_tracker_module::MODULE, "__call", ref_tracker_module::create);
    register_script_function(state, ref_tracker_module::MODULE, "__gc", ref_tracker_module::collect);
    register_script_function(state, ref_tracker_module::MODULE, "name", ref_tracker_module::name);
}

u32 ref_tracker_live_count()
{
    return ref_tracker_module::g_live_count;
}

} // namespace ironfern
