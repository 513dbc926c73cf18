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
    explicit DirectStack(lua_State *state);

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
