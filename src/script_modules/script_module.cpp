/*
 * Implements the Script functions as short steps between Lua arguments and the environment, the
 * serializer and the temporaries ring. The state they work on lives elsewhere: the collector's
 * settings in the environment's GcBudget, the temporaries in the ring found from the Lua state.
 * Some functions work in pairs: a script takes a count with temp_byte_count, makes temporaries and
 * hands the count to set_temp_byte_count to give them back, and deserialize reads the string
 * serialize made. The registration at the end exposes the functions and the collector's keys.
 */
#include "script_modules/script_module.h"
#include "flow/flow_globals.h"

#include "foundation/array.h"
#include "foundation/id_string.h"
#include "foundation/temp_allocator.h"
#include "resource/resource_manager.h"
#include "script/lua_environment.h"
#include "script/lua_resource_loader.h"
#include "script/script_call.h"
#include "script/script_registration.h"
#include "script/script_serializer.h"
#include "script/script_value.h"

#include <lua.hpp>

namespace ironfern {

namespace script_module {

// Keys of configure_garbage_collection, in the order of the fields they set.
enum GarbageCollectionKey : i32 {
    // These numbers index the values array in configure_garbage_collection and are also what
    // scripts pass in, so the enum, the array's order and the assignments after the loop must
    // change together.
    ACCEPTABLE_GARBAGE = 0,
    MAXIMUM_GARBAGE = 1,
    FORCE_FULL_COLLECT_GARBAGE_LEVEL = 2,
    MINIMUM_COLLECT_TIME_MS = 3,
    MAXIMUM_COLLECT_TIME_MS = 4,
};

int type_name(lua_State *state)
{
    lua_pushstring(state, lua_type_name(state, 1));
    return 1;
}

int callstack(lua_State *state)
{
    TempAllocator scratch;
    Array<char> text(scratch);
    // Both dumps append to the same text, the traceback first and the locals after it.
    dump_script_traceback(state, text, 0);
    dump_script_locals(state, text, 0);
    // The length is passed because the text is not terminated here; an array without storage is
    // replaced by an empty string.
    lua_pushlstring(state, text.data() ? text.data() : "", text.size());
    return 1;
}

int configure_garbage_collection(lua_State *state)
{
    LuaEnvironment *environment = LuaEnvironment::from_state(state);
    if (!environment)
        return 0;
    GcBudget &gc = environment->gc();
    // Starting from the current settings lets a call name just the keys it wants to change; the
    // others are written back as they were.
    f32 values[5] = {gc.growth_margin, gc.growth_span, gc.full_collect_threshold, gc.min_ms, gc.max_ms};
    const i32 count = lua_gettop(state);
    // Arguments come as key, value pairs. With three arguments the first two form a pair and the
    // lone third is ignored; when a key is repeated, the last value wins.
    for (i32 i = 1; i + 1 <= count; i += 2) {
        const lua_Integer key = lua_tointeger(state, i);
        // The range test keeps the index inside the array; keys outside 0 to 4 are skipped without
        // an error.
        if (key >= ACCEPTABLE_GARBAGE && key <= MAXIMUM_COLLECT_TIME_MS)
            values[key] = f32(lua_tonumber(state, i + 1));
    }
    gc.growth_margin = values[ACCEPTABLE_GARBAGE];
    gc.growth_span = values[MAXIMUM_GARBAGE];
    gc.full_collect_threshold = values[FORCE_FULL_COLLECT_GARBAGE_LEVEL];
    gc.min_ms = values[MINIMUM_COLLECT_TIME_MS];
    gc.max_ms = values[MAXIMUM_COLLECT_TIME_MS];
    return 0;
}

int load(lua_State *state)
{
    size_t length = 0;
    const char *name = lua_type(state, 1) == LUA_TSTRING ? lua_tolstring(state, 1, &length) : nullptr;
    if (!name) {
        lua_pushnil(state);
        lua_pushstring(state, "Script.load expects the name of a lua resource");
        return 2;
    }
    LuaEnvironment *environment = LuaEnvironment::from_state(state);
    LuaChunk chunk;
    // The environment is tested first because the lookup dereferences it.
    if (!environment ||
        !find_lua_chunk(environment->resource_manager(), IdString64::from_data(u32(length), name).id, chunk)) {
        lua_pushnil(state);
        lua_pushfstring(state, "lua resource '%s' is not loaded", name);
        return 2;
    }
    // The leading @ tells Lua that the chunk name is a file name, so the resource "ai/patrol"
    // shows up as ai/patrol.lua in error messages and tracebacks.
    lua_pushfstring(state, "@%s.lua", name);
    // The pointer refers to the string on the stack, which must therefore stay there until
    // load_chunk is done.
    const char *chunk_name = lua_tostring(state, -1);
    const i32 status = environment->load_chunk(chunk.bytes, chunk.size, chunk_name);
    // load_chunk leaves one value on top, the compiled function or an error message. The chunk
    // name lies just below it and is taken out, leaving that value alone.
    lua_remove(state, -2);
    if (status != 0) {
        lua_pushnil(state);
        // Moves nil below the message, giving the usual Lua pair of nil and error text.
        lua_insert(state, -2);
        return 2;
    }
    // The compiled function is returned without being run; the script calls it when it wants to.
    return 1;
}

int exists(lua_State *state)
{
    size_t length = 0;
    const char *name = lua_type(state, 1) == LUA_TSTRING ? lua_tolstring(state, 1, &length) : nullptr;
    LuaEnvironment *environment = LuaEnvironment::from_state(state);
    ResourceManager *manager = environment ? environment->resource_manager() : nullptr;
    // Hashes the name the same way as load, so both ask for the same resource. A name that is no
    // string, or a state without an environment or manager, answers false.
    lua_pushboolean(state, name && manager &&
                               manager->can_get(lua_resource_type(), IdString64::from_data(u32(length), name).id));
    return 1;
}

int serialize(lua_State *state)
{
    // A call without arguments serializes nil, so the serializer finds a value on the stack.
    if (lua_gettop(state) == 0)
        lua_pushnil(state);
    const char *error = nullptr;
    {
        TempAllocator scratch;
        u32 size = 0;
        void *bytes = serialize_script_value(state, scratch, size, &error);
        if (bytes) {
            // Lua copies the bytes, so they can be freed right after. The explicit size keeps zero
            // bytes inside the data.
            lua_pushlstring(state, static_cast<const char *>(bytes), size);
            scratch.deallocate(bytes);
            return 1;
        }
    }
    // Raised once the scratch memory is gone: a Lua error does not return here.
    return luaL_error(state, "Script.serialize: %s", error ? error : "the value cannot be serialized");
}

int deserialize(lua_State *state)
{
    size_t length = 0;
    const char *bytes = lua_type(state, 1) == LUA_TSTRING ? lua_tolstring(state, 1, &length) : nullptr;
    // The reader takes its length from the header, but only after checking that the string holds that many bytes.
    if (!bytes || !deserialize_script_value(state, bytes, length))
        lua_pushnil(state);
    // The decoded value or the nil is on top by now, so there is one result either way.
    return 1;
}

int set_index_offset(lua_State *state)
{
    // Scripts and the flow each hold an offset. Both are set from the same argument, and
    // index_offset reports the scripts' one.
    set_script_index_offset(i32(lua_tointeger(state, 1)));
    set_flow_index_offset(i32(lua_tointeger(state, 1)));
    return 0;
}

int index_offset(lua_State *state)
{
    lua_pushinteger(state, script_index_offset());
    return 1;
}

int temp_byte_count(lua_State *state)
{
    TempValueRing *ring = temp_value_ring(state);
    // Without a ring there are no temporaries to count, hence 0.
    lua_pushinteger(state, ring ? ring->answer_temp_byte_count() : 0);
    return 1;
}

int set_temp_byte_count(lua_State *state)
{
    TempValueRing *ring = temp_value_ring(state);
    if (!ring)
        return 0;
    // Kept signed until the range is checked: cast at once, -1 would become 4294967295. The tests
    // below run left to right, so the ring sees a count between 0 and the bytes in use.
    const lua_Integer count = lua_tointeger(state, 1);
    // Read before the ring is asked to change, since it serves both as the upper bound and in the
    // error text.
    const u32 in_use = ring->ring_bytes_in_use();
    // Only a count that falls between the temporaries made since the last staling can be given back; a larger one
    // would make unwritten bytes count as temporaries, one inside a value would cut it in two.
    if (count < 0 || count > lua_Integer(in_use) || !ring->set_temp_byte_count(u32(count)))
        return luaL_error(state, "set_temp_byte_count: %d is not a count of temporaries in use (%d bytes are)",
                          int(count), int(in_use));
    return 0;
}

} // namespace script_module

void register_script_module(lua_State *state)
{
    namespace m = script_module;
    register_script_enum(state, "Script", "ACCEPTABLE_GARBAGE", m::ACCEPTABLE_GARBAGE);
    register_script_enum(state, "Script", "MAXIMUM_GARBAGE", m::MAXIMUM_GARBAGE);
    register_script_enum(state, "Script", "FORCE_FULL_COLLECT_GARBAGE_LEVEL", m::FORCE_FULL_COLLECT_GARBAGE_LEVEL);
    register_script_enum(state, "Script", "MINIMUM_COLLECT_TIME_MS", m::MINIMUM_COLLECT_TIME_MS);
    register_script_enum(state, "Script", "MAXIMUM_COLLECT_TIME_MS", m::MAXIMUM_COLLECT_TIME_MS);

    // The old names run the same functions as the new ones, so a change to either function reaches
    // scripts that use the old name, and its errors speak of set_temp_byte_count under both.
    register_script_deprecated_function(state, "Script", "temp_count", m::temp_byte_count,
                                        "temp_count is replaced by temp_byte_count and has the same effect");
    register_script_deprecated_function(state, "Script", "set_temp_count", m::set_temp_byte_count,
                                        "set_temp_count is replaced by set_temp_byte_count and has the same effect");
    register_script_plain_function(state, "Script", "temp_byte_count", m::temp_byte_count);
    register_script_plain_function(state, "Script", "set_temp_byte_count", m::set_temp_byte_count);

    register_script_plain_function(state, "Script", "serialize", m::serialize);
    register_script_plain_function(state, "Script", "deserialize", m::deserialize);
    register_script_plain_function(state, "Script", "set_index_offset", m::set_index_offset);
    register_script_plain_function(state, "Script", "index_offset", m::index_offset);

    register_script_plain_function(state, "Script", "type_name", m::type_name);
    register_script_plain_function(state, "Script", "callstack", m::callstack);
    register_script_plain_function(state, "Script", "configure_garbage_collection", m::configure_garbage_collection);
    register_script_plain_function(state, "Script", "load", m::load);
    register_script_plain_function(state, "Script", "exists", m::exists);
}

} // namespace ironfern
