// The "ResourcePackage" script module: scripts start, poll, wait for and unload a package that an engine function
// opened (Mod.resource_package, the application's package functions). A package reaches scripts as the one cached
// object userdata of its pointer, with this module as metatable, so package:load() works; collecting the userdata
// frees nothing, the package belongs to whoever opened it. Main thread only.
// Failure: a value that is not a package, or one whose package was released, raises a Lua error naming the call.
#pragma once

#include "foundation/types.h"

struct lua_State;

namespace ironfern {

class ResourcePackage;

// load, has_loaded, flush, unload.
void register_resource_package_module(lua_State *state);

// Pushes the package's script value (nil for null).
void push_resource_package(lua_State *state, ResourcePackage *package);
// The package of the value at index; raises a Lua error naming function when there is none.
ResourcePackage *read_resource_package(lua_State *state, i32 index, const char *function);
// The package of the value at index, or null for anything else (no error).
ResourcePackage *find_resource_package(lua_State *state, i32 index);
// After the package has been destroyed: its value (at index) holds null from now on and the cache forgets it, so a
// later use is an error and a new package at the same address gets a value of its own.
void forget_resource_package(lua_State *state, i32 index);

} // namespace ironfern
