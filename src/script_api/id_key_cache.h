// The IdString32 ids of a binding's key arguments, remembered per Lua string: a path of names such as
// ("lights", "lamp", "intensity") passed on every call is hashed once, then found by the string object's address.
// Lua interns strings, so while a string lives no other string shares its address; the cache keeps each string it
// remembers alive (in its own environment table), so an address it holds always names the same text. Ids and
// IdString values, and every value where LuaJIT's layout is not known, are read as LuaStack reads them. One cache
// per Lua state, held as the closure's upvalue. Main thread only (the thread that runs the state).
//   register_cached_key_functions(L, UNIT_MODULE, entries);  // upvalue 1 of each: the cache
//   u32 id = read_cached_key(L, 2);
//   u32 keys[9];  read_cached_keys(L, 2, lua_gettop(L), keys, 8);
#pragma once

#include "foundation/types.h"
#include "script/luajit_layout.h"
#include "script/script_registration.h"

#include <cstdint>

struct lua_State;

namespace ironfern {

struct IdKeyCache {
    static constexpr u32 SLOTS = 64;
    // The string object each slot remembers (null: none) and its id.
    const void *strings[SLOTS];
    u32 ids[SLOTS];
};

// M[name] = a closure of each function whose upvalue 1 is one new cache, shared by the functions of the call.
void register_cached_key_functions(lua_State *state, const char *module, const ScriptFunctionEntry *entries,
                                   u32 count);
template <u32 N>
void register_cached_key_functions(lua_State *state, const char *module, const ScriptFunctionEntry (&entries)[N])
{
    register_cached_key_functions(state, module, entries, N);
}

// The IdString32 of the key at the stack index (a string, an IdString32 or an IdString64; 0 for anything else) in a
// function registered above.
u32 read_cached_key(lua_State *state, i32 index);
namespace id_key_cache_detail {
inline u32 slot_of(const void *string)
{
    // String objects are 8-aligned; the bits above spread neighbours over the slots.
    const u64 a = u64(reinterpret_cast<uintptr_t>(string));
    return u32((a >> 3) ^ (a >> 9)) & (IdKeyCache::SLOTS - 1);
}
IdKeyCache &cache_of(lua_State *state);
u32 read_key_missed(lua_State *state, IdKeyCache &cache, i32 index);
void read_keys_slowly(lua_State *state, i32 first, i32 last, u32 *out, u32 max);
} // namespace id_key_cache_detail

// The keys at the stack indices first .. last (first at least 1), at most max of them, into out, then 0s up to and
// including out[max]. Inline: property paths are read on every call.
inline void read_cached_keys(lua_State *state, i32 first, i32 last, u32 *out, u32 max)
{
    namespace lj = luajit_layout;
    using namespace id_key_cache_detail;
    if (!lj::layout_known()) {
        read_keys_slowly(state, first, last, out, max);
        return;
    }
    // The slots are read straight; only a string met for the first time goes through the API.
    constexpr u32 STRING_TAG = ~4u;
    IdKeyCache &cache = cache_of(state);
    const lj::RawValue *base = lj::stack_base(state);
    const i32 size = i32(lj::stack_top(state) - base);
    const i32 end = last < size ? last : size;
    u32 k = 0;
    for (i32 i = first; i <= end && k < max; ++i, ++k) {
        const lj::RawValue raw = base[i - 1];
        const void *string = lj::raw_object(raw);
        const u32 slot = slot_of(string);
        if (lj::raw_tag(raw) == STRING_TAG && cache.strings[slot] == string) {
            out[k] = cache.ids[slot];
            continue;
        }
        out[k] = read_key_missed(state, cache, i);
        // The API was called: the stack is read anew.
        base = lj::stack_base(state);
    }
    for (; k <= max; ++k)
        out[k] = 0;
}

} // namespace ironfern
