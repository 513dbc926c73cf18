/*
 * Wraps ResourcePackage pointers as Lua userdata and lets scripts drive the packages through them.
 * The block of a value holds nothing but the pointer. The four script functions unwrap it with
 * read_resource_package, which turns a wrong value or a nulled pointer into a Lua error before the
 * package is touched. Engine code pushes a value when it opens a package and nulls the value with
 * forget_resource_package when the package is gone.
 */
#include "script_modules/resource_package_module.h"

#include "resource/resource_package.h"
#include "script/lua_environment.h"
#include "script/script_registration.h"
#include "script/script_value.h"

#include <cstring>
#include <lua.hpp>

namespace ironfern {
namespace resource_package_module {

const char *const MODULE = "ResourcePackage";

// The 8-byte block of a package value at index, or null for anything else.
void *package_block(lua_State *state, i32 index)
{
    // Both the metatable and the block size are given to the check, so the callers can copy a
    // whole pointer out of the block.
    return module_userdata(state, index, MODULE, sizeof(void *));
}

int load(lua_State *state)
{
    read_resource_package(state, 1, "load")->load();
    return 0;
}

int has_loaded(lua_State *state)
{
    lua_pushboolean(state, read_resource_package(state, 1, "has_loaded")->has_loaded());
    return 1;
}

int flush(lua_State *state)
{
    read_resource_package(state, 1, "flush")->flush();
    return 0;
}

int unload(lua_State *state)
{
    read_resource_package(state, 1, "unload")->unload();
    return 0;
}

} // namespace resource_package_module

void register_resource_package_module(lua_State *state)
{
    register_script_function(state, resource_package_module::MODULE, "load", resource_package_module::load);
    register_script_function(state, resource_package_module::MODULE, "has_loaded", resource_package_module::has_loaded);
    register_script_function(state, resource_package_module::MODULE, "flush", resource_package_module::flush);
    register_script_function(state, resource_package_module::MODULE, "unload", resource_package_module::unload);
}

void push_resource_package(lua_State *state, ResourcePackage *package)
{
    if (!package) {
        lua_pushnil(state);
        return;
    }
    push_cached_userdata(state, package, resource_package_module::MODULE);
}

ResourcePackage *find_resource_package(lua_State *state, i32 index)
{
    void *block = resource_package_module::package_block(state, index);
    if (!block)
        return nullptr;
    // A null result covers two cases: the value is no package, or its package has been released.
    ResourcePackage *package;
    std::memcpy(&package, block, sizeof package);
    return package;
}

ResourcePackage *read_resource_package(lua_State *state, i32 index, const char *function)
{
    const void *block = resource_package_module::package_block(state, index);
    // luaL_error does not return, so the code below it runs only with a block to read.
    if (!block)
        luaL_error(state, "ResourcePackage.%s: expected a ResourcePackage, got %s", function,
                   lua_type_name(state, index));
    ResourcePackage *package;
    std::memcpy(&package, block, sizeof package);
    if (!package)
        luaL_error(state, "ResourcePackage.%s: the package has been released", function);
    return package;
}

void forget_resource_package(lua_State *state, i32 index)
{
    void *block = resource_package_module::package_block(state, index);
    if (!block)
        return;
    void *package;
    // The pointer has to be copied out before the block is cleared, because the cache entry is
    // looked up by it.
    std::memcpy(&package, block, sizeof package);
    std::memset(block, 0, sizeof package);
    forget_object_userdata(state, package);
}

} // namespace ironfern
