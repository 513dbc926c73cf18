// The IdString32 ids of a binding's key arguments, remembered per Lua string: a path of names such as
// ("lights", "lamp", "intensity") passed on every call is hashed once, then found by the string object's address.
// Lua interns strings, so while a string lives no other string shares its address; the cache keeps each string it
// remembers alive (in its own environment table), so an address it holds always names the same text. Ids and
// IdString values, and every value where LuaJIT's layout is not known, are read as LuaStack reads them. One cache
// per Lua state, held as the closure's upvalue; where LuaJIT's layout is known that upvalue is read from the running
// frame once such a read has matched the C API's answer. Main thread only (the thread that runs the state).
//   register_cached_key_functions(L, UNIT_MODULE, entries);  // upvalue 1 of each: the cache
//   u32 id = read_cached_key(L, 2);
//   u32 keys[9];  read_cached_keys(L, get_property, 2, lua_gettop(L), keys, 8);  // from within get_property
#pragma once

#include "foundation/types.h"
#include "script/luajit_layout.h"
#include "script/script_registration.h"

#include <atomic>
#include <cstdint>
#include <cstring>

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
// The slot of a string known only by its address (read through the API).
inline u32 slot_of(const void *string)
{
    // String objects are 8-aligned; the bits above spread neighbours over the slots.
    const u64 a = u64(reinterpret_cast<uintptr_t>(string));
    return u32((a >> 3) ^ (a >> 9)) & (IdKeyCache::SLOTS - 1);
}
// The slot of a string value read from its slot: LuaJIT's own number for the string, which it keeps spread for its
// tables. A string keeps its number for life, so it always meets its own slot.
inline u32 slot_of(luajit_layout::RawValue string)
{
    return luajit_layout::string_id(string) & (IdKeyCache::SLOTS - 1);
}
// Each string may also sit in its slot's partner: LuaJIT seeds its string numbers afresh in every state, so two keys
// of one call meet in a slot in some runs, and with one place each they would push each other out on every call.
inline constexpr u32 PARTNER = IdKeyCache::SLOTS / 2;
IdKeyCache &cache_of(lua_State *state);
u32 read_key_missed(lua_State *state, IdKeyCache &cache, i32 index);
void read_keys_slowly(lua_State *state, i32 first, i32 last, u32 *out, u32 max);

using CFunction = int (*)(lua_State *);
// Where LuaJIT keeps a C closure: the running function in the slot two below the frame's first argument, and in
// the closure object its upvalue count, its C function and its first upvalue.
inline constexpr u32 FUNCTION_TAG = ~8u;
inline constexpr u32 USERDATA_TAG = ~12u;
inline constexpr u32 CLOSURE_UPVALUE_COUNT_OFFSET = 11;
inline constexpr u32 CLOSURE_FUNCTION_OFFSET = 40;
inline constexpr u32 CLOSURE_UPVALUE_OFFSET = 48;
// Whether the cache read from the frame is the one lua_touserdata finds: 0 not yet compared, 1 the same, 2 not.
inline std::atomic<u8> g_frame_read{0};

// The cache of the running closure read from its frame, when the frame's function is a closure of self with one
// upvalue and that upvalue a userdata the size of a cache; null otherwise. Only where LuaJIT's layout is known.
inline IdKeyCache *cache_in_frame(lua_State *state, CFunction self)
{
    namespace lj = luajit_layout;
    const lj::RawValue function = lj::stack_base(state)[-2];
    if (lj::raw_tag(function) != FUNCTION_TAG)
        return nullptr;
    const u8 *closure = lj::raw_object(function);
    CFunction f;
    std::memcpy(&f, closure + CLOSURE_FUNCTION_OFFSET, sizeof f);
    if (f != self || closure[CLOSURE_UPVALUE_COUNT_OFFSET] != 1)
        return nullptr;
    lj::RawValue upvalue;
    std::memcpy(&upvalue, closure + CLOSURE_UPVALUE_OFFSET, 8);
    if (lj::raw_tag(upvalue) != USERDATA_TAG || lj::userdata_length(lj::raw_object(upvalue)) != sizeof(IdKeyCache))
        return nullptr;
    return reinterpret_cast<IdKeyCache *>(const_cast<u8 *>(lj::userdata_bytes(lj::raw_object(upvalue))));
}
// cache_of, comparing the first time the cache the frame holds against it.
IdKeyCache &cache_compared(lua_State *state, CFunction self);

// The cache of the running closure of self: straight from the frame once that read has been found to agree with
// the C API, through the API otherwise.
inline IdKeyCache &running_cache(lua_State *state, CFunction self)
{
    if (g_frame_read.load(std::memory_order_relaxed) == 1)
        if (IdKeyCache *cache = cache_in_frame(state, self))
            return *cache;
    return cache_compared(state, self);
}
} // namespace id_key_cache_detail

// The keys at the stack indices first .. last (first at least 1), at most max of them, into out, then 0s up to and
// including out[max], in self (the running function, registered above). Inline: property paths are read on every
// call.
inline void read_cached_keys(lua_State *state, id_key_cache_detail::CFunction self, i32 first, i32 last, u32 *out,
                             u32 max)
{
    namespace lj = luajit_layout;
    using namespace id_key_cache_detail;
    if (!lj::layout_known()) {
        read_keys_slowly(state, first, last, out, max);
        return;
    }
    // The whole array is cleared first: with max known where this is inlined, that is a few stores.
    for (u32 k = 0; k <= max; ++k)
        out[k] = 0;
    // The slots are read straight; only a string met for the first time goes through the API.
    constexpr u32 STRING_TAG = ~4u;
    IdKeyCache &cache = running_cache(state, self);
    const lj::RawValue *base = lj::stack_base(state);
    const i32 size = i32(lj::stack_top(state) - base);
    const i32 end = last < size ? last : size;
    const u32 count = end < first ? 0 : u32(end - first + 1) < max ? u32(end - first + 1) : max;
    for (u32 k = 0; k < count; ++k) {
        const lj::RawValue raw = base[i32(k) + first - 1];
        if (lj::raw_tag(raw) == STRING_TAG) {
            const u32 slot = slot_of(raw);
            if (cache.strings[slot] == lj::raw_object(raw)) {
                out[k] = cache.ids[slot];
                continue;
            }
            if (cache.strings[slot ^ PARTNER] == lj::raw_object(raw)) {
                out[k] = cache.ids[slot ^ PARTNER];
                continue;
            }
        }
        out[k] = read_key_missed(state, cache, i32(k) + first);
        // The API was called: the stack is read anew.
        base = lj::stack_base(state);
    }
}

} // namespace ironfern
