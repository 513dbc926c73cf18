/*
 * Serves through the Lua C API what the inline members could not do on the stack directly. When
 * the layout is known, light userdata handled here has its slot bits and pointer remembered, so
 * later calls can decode or encode that segment themselves.
 */
#include "script/direct_stack.h"

#include <lua.hpp>

namespace ironfern {

LuaAllocator *DirectStack::api_allocator(lua_State *state)
{
    void *memory = nullptr;
    // The memory pointer is a LuaAllocator only if lua_allocate is the state's allocation
    // function.
    return lua_getallocf(state, &memory) == &lua_allocate ? static_cast<LuaAllocator *>(memory) : nullptr;
}

bool DirectStack::has_slow(i32 index) const
{
    return !lua_isnone(m_state, index);
}

const void *DirectStack::light_userdata_slow(i32 index)
{
    // lua_touserdata also answers for full userdata, so the type is checked first.
    if (lua_type(m_state, index) != LUA_TLIGHTUSERDATA)
        return nullptr;
    const void *pointer = lua_touserdata(m_state, index);
    luajit_layout::RawValue raw;
    if (m_raw && luajit_layout::stack_value(m_state, index, raw))
        m_allocator->light_userdata().remember(raw, pointer);
    return pointer;
}

void DirectStack::push_vector3_slow(f32 x, f32 y, f32 z)
{
    void *p = push_temp_value(m_state, VECTOR3_TEMP_SIZE);
    if (!p) {
        lua_pushnil(m_state);
        return;
    }
    const u32 tag = VECTOR3_TAG;
    const f32 payload[3] = {x, y, z};
    std::memcpy(p, &tag, 4);
    std::memcpy(static_cast<u8 *>(p) + 4, payload, sizeof payload);
    push_pointer_slow(p);
}

void DirectStack::push_number_slow(f64 x)
{
    lua_pushnumber(m_state, x);
}

void DirectStack::push_pointer_slow(void *p)
{
    // Pushed first, so that index -1 holds the bits to remember.
    lua_pushlightuserdata(m_state, p);
    luajit_layout::RawValue raw;
    if (m_raw && luajit_layout::stack_value(m_state, -1, raw))
        m_allocator->light_userdata().remember(raw, p);
}

} // namespace ironfern
