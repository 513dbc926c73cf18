/*
 * Turns key arguments into 32-bit ids and keeps them in a small cache, so that a repeated string
 * is not hashed again. register_cached_key_functions creates the cache with its environment table;
 * read_key tries a string's slot and then the partner, and on a miss remember fills one of them.
 * The table entry and strings[slot] must change together, because the table is what keeps a cached
 * address valid.
 */
#include "script_api/id_key_cache.h"

#include "foundation/id_string.h"
#include "script/lua_stack.h"
#include "script/luajit_layout.h"

#include <lua.hpp>
#include <new>

namespace ironfern {
namespace {

namespace lj = luajit_layout;

// Hashes the string at index, remembers it in its slot, or in the partner when only that is free, and keeps it alive
// there (replacing, and so releasing, the string the slot held).
u32 remember(lua_State *state, IdKeyCache &cache, i32 index, const void *string, u32 slot, const char *text,
             u32 length)
{
    using id_key_cache_detail::PARTNER;
    // The partner lies 32 slots away, so 5 pairs with 37 and the xor leads back from either. When
    // both are taken, the string's own slot is overwritten.
    if (cache.strings[slot] && !cache.strings[slot ^ PARTNER])
        slot ^= PARTNER;
    const u32 id = IdString32::from_data(length, text).id;
    // Made absolute before lua_getfenv pushes a table and shifts negative indices: with a top of
    // 3, index -1 becomes 3 + 1 - 1 = 3.
    const i32 at = index > 0 ? index : lua_gettop(state) + 1 + index;
    lua_getfenv(state, lua_upvalueindex(1));
    lua_pushvalue(state, at);
    lua_rawseti(state, -2, i32(slot) + 1);
    lua_pop(state, 1);
    cache.strings[slot] = string;
    cache.ids[slot] = id;
    return id;
}

u32 read_key(lua_State *state, IdKeyCache &cache, i32 index)
{
    using id_key_cache_detail::PARTNER;
    using id_key_cache_detail::slot_of;
    lj::RawValue raw;
    if (lj::layout_known() && lj::stack_value(state, index, raw)) {
        if (lj::raw_kind(raw) == lj::RawKind::String) {
            const void *string = lj::raw_object(raw);
            const u32 slot = slot_of(raw);
            if (cache.strings[slot] == string)
                return cache.ids[slot];
            if (cache.strings[slot ^ PARTNER] == string)
                return cache.ids[slot ^ PARTNER];
            return remember(state, cache, index, string, slot, lj::string_data(raw), lj::string_length(raw));
        }
    } else if (lua_type(state, index) == LUA_TSTRING) {
        size_t length = 0;
        const char *text = lua_tolstring(state, index, &length);
        // The key here is the address of the text, not of the string object as above. It
        // identifies the string equally well, since the text stays in place while the string
        // lives.
        const u32 slot = slot_of(text);
        if (cache.strings[slot] == text)
            return cache.ids[slot];
        if (cache.strings[slot ^ PARTNER] == text)
            return cache.ids[slot ^ PARTNER];
        return remember(state, cache, index, text, slot, text, u32(length));
    }
    return LuaStack{state, 0, 0}.read_id_string32(index);
}

} // namespace

IdKeyCache &id_key_cache_detail::cache_of(lua_State *state)
{
    return *static_cast<IdKeyCache *>(lua_touserdata(state, lua_upvalueindex(1)));
}

IdKeyCache &id_key_cache_detail::cache_compared(lua_State *state, CFunction self)
{
    IdKeyCache &cache = cache_of(state);
    // The frame's closure is read as LuaJIT lays it out only after it once gave the cache the API gives.
    if (g_frame_read.load(std::memory_order_relaxed) == 0 && lj::layout_known())
        g_frame_read.store(cache_in_frame(state, self) == &cache ? 1 : 2, std::memory_order_relaxed);
    return cache;
}

u32 id_key_cache_detail::read_key_missed(lua_State *state, IdKeyCache &cache, i32 index)
{
    return read_key(state, cache, index);
}

void register_cached_key_functions(lua_State *state, const char *module, const ScriptFunctionEntry *entries,
                                   u32 count)
{
    ensure_script_module(state, module);
    // The braces zero the memory, which lua_newuserdata leaves unset; read_key would otherwise
    // compare against garbage addresses.
    new (lua_newuserdata(state, sizeof(IdKeyCache))) IdKeyCache{};
    lua_createtable(state, i32(IdKeyCache::SLOTS), 0);
    lua_setfenv(state, -2);
    for (u32 i = 0; i < count; ++i) {
        lua_pushstring(state, entries[i].name);
        lua_pushvalue(state, -2);
        lua_pushcclosure(state, entries[i].function, 1);
        // The stack holds the module table, cache, name and closure, so -4 is the module table.
        lua_rawset(state, -4);
    }
    lua_pop(state, 2);
}

u32 read_cached_key(lua_State *state, i32 index)
{
    return read_key(state, id_key_cache_detail::cache_of(state), index);
}

void id_key_cache_detail::read_keys_slowly(lua_State *state, i32 first, i32 last, u32 *out, u32 max)
{
    IdKeyCache &cache = cache_of(state);
    u32 k = 0;
    for (i32 i = first; i <= last && k < max; ++i, ++k)
        out[k] = read_key(state, cache, i);
    // Continues from the last key read: with first 2, last 4 and max 8, out[3] to out[8] become 0.
    // The array therefore needs max + 1 elements.
    for (; k <= max; ++k)
        out[k] = 0;
}

} // namespace ironfern
