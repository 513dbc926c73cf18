#include "script/lua_resource_loader.h"

#include "foundation/allocator.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "resource/resource_manager.h"
#include "resource/stream_reader.h"
#include "script/lua_environment.h"

#include <cstring>
#include <lua.hpp>

namespace ironfern {

namespace lua_resource_loader_detail {

// Keeps the order in which modules were first loaded: load_order[n] = path, in_load_order[path] = n.
void record_load_order(lua_State *state, i32 path_index)
{
    lua_getfield(state, LUA_REGISTRYINDEX, "_LOADED");
    lua_getfield(state, -1, "package");
    if (!lua_istable(state, -1)) {
        lua_pop(state, 2);
        return;
    }
    const i32 package = lua_gettop(state);
    for (const char *name : {"load_order", "in_load_order"}) {
        lua_getfield(state, package, name);
        if (!lua_istable(state, -1)) {
            lua_pop(state, 1);
            lua_newtable(state);
            lua_pushvalue(state, -1);
            lua_setfield(state, package, name);
        }
    }
    // package, load_order, in_load_order
    lua_pushvalue(state, path_index);
    lua_rawget(state, -2);
    const bool known = !lua_isnil(state, -1);
    lua_pop(state, 1);
    if (!known) {
        const i32 position = i32(lua_objlen(state, -2)) + 1;
        lua_pushvalue(state, path_index);
        lua_rawseti(state, -3, position);
        lua_pushvalue(state, path_index);
        lua_pushinteger(state, position);
        lua_rawset(state, -3);
    }
    lua_pop(state, 4);
}

int lua_resource_loader(lua_State *state)
{
    LuaEnvironment &environment = *static_cast<LuaEnvironment *>(lua_touserdata(state, lua_upvalueindex(1)));
    const char *module = luaL_checkstring(state, 1);
    const char *path = luaL_gsub(state, module, ".", "/");
    const i32 path_index = lua_gettop(state);
    size_t path_length = 0;
    lua_tolstring(state, path_index, &path_length);

    LuaChunk chunk;
    if (!find_lua_chunk(environment.resource_manager(), IdString64::from_data(u32(path_length), path).id, chunk)) {
        lua_pushfstring(state, "\n\tno lua resource `%s`", path);
        return 1;
    }
    record_load_order(state, path_index);
    lua_pushfstring(state, "@%s.lua", path);
    const char *chunk_name = lua_tostring(state, -1);
    if (environment.load_chunk(chunk.bytes, chunk.size, chunk_name) != 0) {
        // The script exists but does not compile: that is the error, with the compiler's script and line, not a
        // "module not found" that sends the reader looking for a missing file.
        return luaL_error(state, "error loading module '%s' from lua resource `%s`:\n\t%s", module, path,
                          lua_tostring(state, -1));
    }
    return 1;
}

} // namespace lua_resource_loader_detail

u64 lua_resource_type()
{
    static const u64 type = IdString64("lua").id;
    return type;
}

void *load_lua_resource(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    const u64 size = reader.size();
    if (size < 8 || size > 0xffffffffu) {
        log_error("Lua", format_message("lua resource #ID[%016llx] is damaged: %llu bytes cannot hold its header",
                                        (unsigned long long)name, (unsigned long long)size));
        return nullptr;
    }
    MemoryBlock block = allocator.allocate(size, 4);
    if (!block.pointer)
        return nullptr;
    reader.read_bytes(block.pointer, u32(size));
    u32 count = 0;
    std::memcpy(&count, block.pointer, sizeof count);
    if (u64(count) > size - 8) {
        log_error("Lua", format_message("lua resource #ID[%016llx] is damaged: its chunk of %u bytes does not fit in "
                                        "%llu bytes",
                                        (unsigned long long)name, count, (unsigned long long)(size - 8)));
        allocator.deallocate(block.pointer);
        return nullptr;
    }
    return block.pointer;
}

bool find_lua_chunk(ResourceManager *resource_manager, u64 name_id, LuaChunk &out_chunk)
{
    out_chunk = {};
    if (!resource_manager || !resource_manager->can_get(lua_resource_type(), name_id))
        return false;
    const char *data = static_cast<const char *>(resource_manager->get(lua_resource_type(), name_id));
    if (!data)
        return false;
    u32 size = 0;
    std::memcpy(&size, data, sizeof size);
    out_chunk = {data + 8, size};
    return true;
}

void install_resource_loader(LuaEnvironment &environment)
{
    lua_State *state = environment.state();
    lua_pushlightuserdata(state, &environment);
    lua_pushcclosure(state, &lua_resource_loader_detail::lua_resource_loader, 1);
    lua_getfield(state, LUA_REGISTRYINDEX, "_LOADED");
    lua_getfield(state, -1, "package");
    lua_getfield(state, -1, "loaders");
    if (!lua_istable(state, -1)) {
        lua_pop(state, 4);
        return;
    }
    // loader, _LOADED, package, loaders
    // Scripts come from the game's data only: the file and C library searchers would run whatever lies in the
    // folder the engine was started from (a stray boot.lua, a native library), and would hide a script that no
    // package lists. What remains is the preload searcher, then the resources.
    i32 last = 2;
    while (true) {
        lua_rawgeti(state, -1, last);
        const bool present = !lua_isnil(state, -1);
        lua_pop(state, 1);
        if (!present)
            break;
        ++last;
    }
    for (i32 i = last - 1; i >= 3; --i) {
        lua_pushnil(state);
        lua_rawseti(state, -2, i);
    }
    lua_pushvalue(state, -4);
    lua_rawseti(state, -2, 2);
    lua_pop(state, 4);
}

} // namespace ironfern
