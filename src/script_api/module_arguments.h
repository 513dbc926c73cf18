// How the World, Unit and UnitResource script modules read their arguments: unit handles, math temporaries of one
// kind, and the node indices scripts count from the script index offset. Reading never fails loudly; a reader that
// finds no usable value says so and its binding returns nothing (warning, category "Lua", naming the function).
// Main thread only.
#pragma once

#include "foundation/types.h"
#include "scene/unit_handle.h"
#include "script/luajit_layout.h"
#include "script/script_value.h"

#include <cstring>
#include <lua.hpp>

namespace ironfern {

inline constexpr const char *UNIT_MODULE = "Unit";

// Says that the value at index is no unit (warning, category "Lua", naming the function and the value's kind).
void warn_not_unit(lua_State *state, i32 index, const char *function);

// The handle of the unit value at index. Nil (or nothing) gives NO_UNIT_HANDLE without a word, as a dead unit does;
// any other value gives it with warn_not_unit: an entity value carries a handle of the same layout, which read as a
// unit would name an unrelated one. A light userdata is read from its stack slot where LuaJIT's layout is known: its
// low 39 bits are the pointer's.
inline UnitHandle unit_argument(lua_State *state, i32 index, const char *function)
{
    const void *value = nullptr;
    luajit_layout::RawValue raw;
    if (luajit_layout::layout_known() && luajit_layout::stack_value(state, index, raw) &&
        luajit_layout::raw_kind(raw) == luajit_layout::RawKind::LightUserdata)
        value = reinterpret_cast<const void *>(uintptr_t(raw & luajit_layout::LIGHT_USERDATA_LOW_BITS));
    else if (lua_type(state, index) == LUA_TLIGHTUSERDATA)
        value = lua_touserdata(state, index);
    if (is_unit_script_value(value))
        return script_value_handle(value);
    if (!lua_isnoneornil(state, index))
        warn_not_unit(state, index, function);
    return NO_UNIT_HANDLE;
}

// The floats of a live temporary with that tag at index, or null for any other value (a stale temporary too).
inline const f32 *temp_of_kind(lua_State *state, i32 index, u32 tag)
{
    if (lua_type(state, index) != LUA_TLIGHTUSERDATA)
        return nullptr;
    const void *value = lua_touserdata(state, index);
    if (!is_tagged_script_pointer(value))
        return nullptr;
    u32 held;
    std::memcpy(&held, value, 4);
    return held == tag ? reinterpret_cast<const f32 *>(static_cast<const u8 *>(value) + 4) : nullptr;
}

// temp_of_kind, with a warning naming the function and the kind wanted when the value is not one.
const f32 *temp_argument(lua_State *state, i32 index, u32 tag, const char *function);

// The engine index of the script node index at index, when it is inside a graph of node_count nodes; otherwise
// false with a warning naming the function.
bool node_argument(lua_State *state, i32 index, u32 node_count, const char *function, u32 &out_node);

// The engine index of the script node index at index, or 0xffffffff (in no graph) for one no u32 holds: negative,
// too large, NaN, not a number. For a C API entry that checks the index against the graph itself.
inline u32 node_index_or_none(lua_State *state, i32 index)
{
    luajit_layout::RawValue raw;
    const f64 number = luajit_layout::layout_known() && luajit_layout::stack_value(state, index, raw) &&
                               luajit_layout::raw_kind(raw) == luajit_layout::RawKind::Number
                           ? luajit_layout::raw_number(raw)
                           : lua_tonumber(state, index);
    const f64 node = number - f64(script_index_offset());
    return node >= 0.0 && node < 4294967296.0 ? u32(node) : 0xffffffffu;
}

} // namespace ironfern
