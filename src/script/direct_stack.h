// The argument window of a binding on a hot path (a script projecting points one call at a time): the state's
// allocator, ring and light userdata segments found once per call, in one load, and stack slots read and written
// straight where LuaJIT's layout is known. Every answer equals the C API's: a value the direct path cannot read
// (no layout, a segment not seen yet, a full stack) goes through the API, and the segments it decodes there are
// remembered in the state's allocator for the next call. Main thread only, as the state.
//   DirectStack stack(state);
//   const f32 *p = stack.temp_of_tag(2, VECTOR3_TAG);
//   stack.push_vector3(x, y, z);
#pragma once

#include "script/lua_allocator.h"
#include "script/luajit_layout.h"
#include "script/script_value.h"
#include "script/temp_value_ring.h"

#include <cstring>

struct lua_State;

namespace ironfern {

class DirectStack {
public:
    // Once the layout is known the allocator is read from the state's global record, as lua_getallocf would answer
    // it (through the API where its place was not found).
    explicit DirectStack(lua_State *state) : m_state(state), m_allocator(nullptr), m_ring(nullptr), m_raw(false)
    {
        if (!luajit_layout::layout_known() ||
            luajit_layout::g_layout.allocator_offset == luajit_layout::Layout::NO_OFFSET) {
            // Not a member call: the object stays in registers on the hot path.
            m_allocator = api_allocator(state);
            m_ring = m_allocator ? m_allocator->temp_ring() : nullptr;
            m_raw = m_allocator && luajit_layout::layout_known();
            return;
        }
        void *memory;
        if (luajit_layout::state_allocator<decltype(&lua_allocate)>(state, memory) != &lua_allocate)
            return;
        m_allocator = static_cast<LuaAllocator *>(memory);
        m_ring = m_allocator->temp_ring();
        m_raw = true;
    }

    // Whether the stack holds a value at the positive index.
    bool has(i32 index) const
    {
        luajit_layout::RawValue raw;
        return m_raw ? luajit_layout::stack_value(m_state, index, raw) : has_slow(index);
    }
    // The pointer of the light userdata at the positive index; null for any other value or none.
    const void *light_userdata(i32 index)
    {
        luajit_layout::RawValue raw;
        const void *pointer;
        // A known segment's bits hold the light userdata type tag: a value they match is a light userdata.
        if (m_raw && luajit_layout::stack_value(m_state, index, raw) &&
            m_allocator->light_userdata().decode(raw, pointer))
            return pointer;
        return light_userdata_slow(index);
    }
    // The light userdata at the positive index when it points at a word equal to tag (an engine object of that tag,
    // or a live temporary of that kind); null otherwise.
    void *tagged(i32 index, u32 tag)
    {
        const void *value = light_userdata(index);
        if (!is_tagged_script_pointer(value))
            return nullptr;
        u32 held;
        std::memcpy(&held, value, 4);
        return held == tag ? const_cast<void *>(value) : nullptr;
    }
    // The payload (the bytes after the tag) of the live temporary of that kind at the positive index; null
    // otherwise.
    const f32 *temp_of_tag(i32 index, u32 tag)
    {
        const void *value = tagged(index, tag);
        return value ? reinterpret_cast<const f32 *>(static_cast<const u8 *>(value) + 4) : nullptr;
    }

    // The slots of exactly count arguments when the frame holds that many and has room for results more values
    // above them, for a binding to read and answer its common call in place; null otherwise (and without the
    // layout), when the members above and below serve.
    luajit_layout::RawValue *exact_arguments(u32 count, u32 results) const
    {
        if (!m_raw)
            return nullptr;
        luajit_layout::RawValue *base = luajit_layout::stack_base(m_state);
        luajit_layout::RawValue *top = luajit_layout::stack_top(m_state);
        return top - base == i64(count) && top + results < luajit_layout::stack_end(m_state) ? base : nullptr;
    }
    // The payload of the live temporary of that kind a slot of exact_arguments holds; null for anything else (or
    // a light userdata of a segment not seen yet).
    const f32 *temp_in(luajit_layout::RawValue value, u32 tag) const
    {
        const void *p = tagged_in(value, tag);
        return p ? reinterpret_cast<const f32 *>(static_cast<const u8 *>(p) + 4) : nullptr;
    }
    // The engine object of that tag a slot of exact_arguments holds; null otherwise.
    void *tagged_in(luajit_layout::RawValue value, u32 tag) const
    {
        const void *pointer;
        if (!m_allocator->light_userdata().decode(value, pointer) || !is_tagged_script_pointer(pointer))
            return nullptr;
        u32 held;
        std::memcpy(&held, pointer, 4);
        return held == tag ? const_cast<void *>(pointer) : nullptr;
    }
    // Answers a temporary new_vector3 made and a number in the slots from `at` on (the two above the arguments
    // exact_arguments found): false, nothing written, when the temporary's segment is not known yet or the number
    // is a NaN (the API makes it the canonical one); the caller then pushes them.
    bool answer_temp_and_number(luajit_layout::RawValue *at, f32 *payload, f64 x)
    {
        luajit_layout::RawValue temp;
        if (x != x || !m_allocator->light_userdata().encode(reinterpret_cast<u8 *>(payload) - 4, temp))
            return false;
        at[0] = temp;
        std::memcpy(&at[1], &x, 8);
        luajit_layout::set_stack_top(m_state, at + 2);
        return true;
    }

    // The payload of a new Vector3 temporary in the state's ring, for the caller to fill and then push with
    // push_temp; null when the ring has no room (push_vector3 then finds it some).
    f32 *new_vector3()
    {
        u8 *p = m_ring ? static_cast<u8 *>(m_ring->push_temp_value(VECTOR3_TEMP_SIZE)) : nullptr;
        if (!p)
            return nullptr;
        const u32 tag = VECTOR3_TAG;
        std::memcpy(p, &tag, 4);
        return reinterpret_cast<f32 *>(p + 4);
    }
    // Pushes the temporary whose payload new_vector3 answered.
    void push_temp(f32 *payload) { push_pointer(reinterpret_cast<u8 *>(payload) - 4); }
    // A Vector3 temporary (nil when the state has no ring).
    void push_vector3(f32 x, f32 y, f32 z)
    {
        u8 *p = m_ring ? static_cast<u8 *>(m_ring->push_temp_value(VECTOR3_TEMP_SIZE)) : nullptr;
        if (!p)
            return push_vector3_slow(x, y, z);
        const u32 tag = VECTOR3_TAG;
        const f32 payload[3] = {x, y, z};
        std::memcpy(p, &tag, 4);
        std::memcpy(p + 4, payload, sizeof payload);
        push_pointer(p);
    }
    void push_number(f64 x)
    {
        luajit_layout::RawValue raw;
        std::memcpy(&raw, &x, sizeof raw);
        // A NaN goes through the API, which makes it the canonical one.
        if (!m_raw || x != x || !luajit_layout::push_stack_value(m_state, raw))
            push_number_slow(x);
    }

private:
    void push_pointer(void *p)
    {
        luajit_layout::RawValue raw;
        if (!m_raw || !m_allocator->light_userdata().encode(p, raw) || !luajit_layout::push_stack_value(m_state, raw))
            push_pointer_slow(p);
    }
    // The state's LuaAllocator as lua_getallocf answers it; null for another allocator.
    static LuaAllocator *api_allocator(lua_State *state);
    bool has_slow(i32 index) const;
    const void *light_userdata_slow(i32 index);
    void push_vector3_slow(f32 x, f32 y, f32 z);
    void push_number_slow(f64 x);
    void push_pointer_slow(void *p);

    lua_State *m_state;
    // Null for a state made without a LuaAllocator; m_raw is only set with one.
    LuaAllocator *m_allocator;
    TempValueRing *m_ring;
    bool m_raw;
};

} // namespace ironfern
