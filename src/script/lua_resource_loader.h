// Scripts among the game's resources: the "lua" resource type and the package searcher that lets require find
// modules there instead of on disk. A "lua" resource is a u32 byte count, four bytes the engine does not read, and
// the chunk (source text or bytecode of this same Lua build) from byte 8 on. require "a.b" loads resource "a/b" as
// chunk "@a/b.lua" and records first loads in package.load_order and package.in_load_order. Main thread only.
// Failure: a missing resource leaves its line in require's "module not found" message (no file is searched); a
// chunk that does not compile raises an error naming the module, the resource and the compiler's line.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class LuaEnvironment;
class ResourceManager;
class StreamReader;

// IdString64 of "lua".
u64 lua_resource_type();

struct LuaChunk {
    const char *bytes = nullptr;
    u32 size = 0;
};

// The load callback of the "lua" type (loader thread): the resource's bytes as they are, or null with an error
// when the byte count in its header runs past the resource (a damaged or hostile file must not make a later load
// read past the block).
void *load_lua_resource(void *user_data, u64 name, StreamReader &reader, Allocator &allocator, void *render_context);

// The chunk of the "lua" resource name_id; false (and an empty chunk) when the manager cannot give it (a null
// manager gives nothing).
bool find_lua_chunk(ResourceManager *resource_manager, u64 name_id, LuaChunk &out_chunk);

// Places the resource searcher second in package.loaders, after the preload searcher, and removes the file and C
// library searchers: require never reads a script or library from disk.
void install_resource_loader(LuaEnvironment &environment);

} // namespace ironfern
