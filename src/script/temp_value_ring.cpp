// Ring layout: values are packed back to back from m_read to m_write, each starting with its tag; a value that
// would cross the ring's end is placed at the start and the end marker is written where it would have gone (unless
// the previous value ended exactly at the end). Invariant: between m_read and m_write lie only live temporaries and
// end markers, and m_write == m_read only when the ring is empty, which is why "full" leaves one byte unused.
// Overflow blocks are filled the same way and closed with an end marker when the next value does not fit.
#include "script/temp_value_ring.h"

#include "foundation/assert.h"
#include "foundation/log.h"
#include "foundation/text_format.h"
#include "foundation/unaligned_read.h"
#include "script/lua_allocator.h"
#include "script/luajit_layout.h"
#include "script/script_value.h"

#include <cstring>
#include <lua.hpp>

namespace ironfern {

namespace temp_value_ring_detail {

constexpr u32 INFINITY_BITS = 0x7F800000;

void store_u32(u8 *p, u32 v)
{
    std::memcpy(p, &v, 4);
}

inline void poison_floats(u8 *payload, u32 count)
{
    for (u32 i = 0; i < count; ++i)
        store_u32(payload + 4 * i, INFINITY_BITS);
}

// Marks the live temporary at p stale and answers its size; 0 for a word that is no live tag. One switch: the walk
// runs over every temporary of a frame.
inline u32 stale_value(u8 *p)
{
    const u32 tag = read_u32(p);
    u32 size;
    switch (tag) {
    case VECTOR3_TAG:
        poison_floats(p + 4, 3);
        size = VECTOR3_TEMP_SIZE;
        break;
    case VECTOR2_TAG:
        poison_floats(p + 4, 2);
        size = VECTOR2_TEMP_SIZE;
        break;
    case VECTOR4_TAG:
        poison_floats(p + 4, 4);
        size = VECTOR4_TEMP_SIZE;
        break;
    case MATRIX4X4_TAG:
        poison_floats(p + 4, 16);
        size = MATRIX4X4_TEMP_SIZE;
        break;
    case ID_STRING32_TAG:
        store_u32(p + 4, 0xFFFFFFFFu);
        size = ID_STRING32_TEMP_SIZE;
        break;
    case ID_STRING64_TAG: {
        u64 all_ones = ~0ull;
        std::memcpy(p + 8, &all_ones, 8);
        size = ID_STRING64_TEMP_SIZE;
        break;
    }
    default: return 0;
    }
    store_u32(p, tag + STALE_TAG_OFFSET);
    return size;
}

void report_unknown_word(const u8 *p)
{
    // Only a binding that wrote a tag of its own could cause this; the rest of the span is skipped, not guessed at.
    log_error("Lua", format_message("Unknown word 0x%08x among temporary values; later temporaries of this frame "
                                    "are not marked stale",
                                    unsigned(read_u32(p))));
}

// Poisons [from, to) of an overflow block, stopping at an end marker.
void stale_span(u8 *from, u8 *to)
{
    for (u8 *p = from; p + 4 <= to;) {
        if (read_u32(p) == TEMP_END_MARKER)
            return;
        u32 size = stale_value(p);
        if (size == 0) {
            report_unknown_word(p);
            return;
        }
        p += size;
    }
}

// The size of the live temporary whose tag is at p; 0 for a word that is no live tag.
u32 live_value_size(const u8 *p)
{
    switch (read_u32(p)) {
    case VECTOR2_TAG: return VECTOR2_TEMP_SIZE;
    case VECTOR3_TAG: return VECTOR3_TEMP_SIZE;
    case VECTOR4_TAG: return VECTOR4_TEMP_SIZE;
    case MATRIX4X4_TAG: return MATRIX4X4_TEMP_SIZE;
    case ID_STRING32_TAG: return ID_STRING32_TEMP_SIZE;
    case ID_STRING64_TAG: return ID_STRING64_TEMP_SIZE;
    default: return 0;
    }
}

// The registry key of the bound ring: the address of this variable, as light userdata.
char g_ring_key;

} // namespace temp_value_ring_detail

static_assert(LARGEST_TEMP_SIZE == 68, "the ring's inline path takes temporaries of up to 68 bytes");

TempValueRing::TempValueRing(Allocator &overflow_allocator)
    : m_overflow_allocator(&overflow_allocator), m_overflow(overflow_allocator)
{
    m_read = m_write = m_ring;
    std::memset(m_ring + TEMP_RING_SIZE, 0, TEMP_GUARD_SIZE);
}

TempValueRing::~TempValueRing()
{
    release_temp_overflow_blocks();
}

bool TempValueRing::set_temp_byte_count(u32 count)
{
    // A larger count would put values that were never written between m_read and m_write, and the staling walk
    // would poison whatever bytes lie there.
    if (count > ring_bytes_in_use())
        return false;
    if (count == m_answered_count) {
        m_write = write_position(count);
        return true;
    }
    // A count inside a value would leave part of it behind m_write: the next temporaries would be written over its
    // tail and the staling walk would read that tail as tags. Only counts that fall between values are taken,
    // found by walking the values as staling does.
    u8 *const ring_end = m_ring + TEMP_RING_SIZE;
    u32 walked = 0;
    for (u8 *p = m_read; walked < count;) {
        if (p == ring_end) {
            p = m_ring;
            continue;
        }
        u32 step = read_u32(p) == TEMP_END_MARKER ? u32(ring_end - p) : temp_value_ring_detail::live_value_size(p);
        if (step == 0)
            return false;
        walked += step;
        p += step;
    }
    if (walked != count)
        return false;
    // A count answered earlier and now beyond m_write may end up inside the values written next.
    if (m_answered_count != NO_ANSWERED_COUNT && count < m_answered_count)
        m_answered_count = NO_ANSWERED_COUNT;
    m_write = write_position(count);
    return true;
}

u8 *TempValueRing::write_position(u32 count) const
{
    u8 *write = m_read + count;
    if (write >= m_ring + TEMP_RING_SIZE)
        write -= TEMP_RING_SIZE;
    return write;
}

u32 TempValueRing::answer_temp_byte_count()
{
    m_answered_count = ring_bytes_in_use();
    return m_answered_count;
}

void *TempValueRing::push_temp_value_slow(u32 n)
{
    // The guard bytes and the overflow blocks are sized for the engine's temporaries; anything larger is a bug.
    IRONFERN_ASSERT(n > 0 && n <= LARGEST_TEMP_SIZE, "Lua", "temporary value of an unsupported size");
    if (n == 0 || n > LARGEST_TEMP_SIZE)
        return nullptr;
    u8 *const ring_end = m_ring + TEMP_RING_SIZE;
    bool wraps = m_write + n > ring_end;
    u8 *at = wraps ? m_ring : m_write;
    // "Full" is decided from where the value would go, before any pointer moves: wrapping first would let a value
    // land on the oldest live one when m_read sits at the ring's start.
    bool full;
    if (m_write >= m_read)
        full = wraps ? at + n >= m_read : u32(m_write - m_read) + n >= TEMP_RING_SIZE;
    else
        full = m_write + n >= m_read;
    if (full)
        return grow_temp_values(n);
    if (wraps && m_write != ring_end)
        temp_value_ring_detail::store_u32(m_write, TEMP_END_MARKER);
    m_write = at + n;
    return at;
}

void *TempValueRing::grow_temp_values(u32 n)
{
    u8 *block_end = m_overflow_used ? m_overflow[m_overflow_used - 1] + TEMP_OVERFLOW_BLOCK_SIZE : nullptr;
    u32 room = m_overflow_used ? u32(block_end - m_overflow_cursor) : 0;
    if (room < n) {
        if (room >= 4)
            temp_value_ring_detail::store_u32(m_overflow_cursor, TEMP_END_MARKER);
        if (m_overflow_used == m_overflow.size()) {
            MemoryBlock block = m_overflow_allocator->allocate(TEMP_OVERFLOW_BLOCK_SIZE + TEMP_GUARD_SIZE, 4);
            if (!block.pointer) {
                log_error("Lua", format_message("Could not allocate %s for temporary Lua variables",
                                                format_byte_size(TEMP_OVERFLOW_BLOCK_SIZE)));
                return nullptr;
            }
            u8 *memory = static_cast<u8 *>(block.pointer);
            std::memset(memory + TEMP_OVERFLOW_BLOCK_SIZE, 0, TEMP_GUARD_SIZE);
            m_overflow.push_back(memory);
            log_warning("Lua", format_message("Allocated %s for temporary Lua variables",
                                              format_byte_size(u64(m_overflow.size()) * TEMP_OVERFLOW_BLOCK_SIZE)));
        }
        m_overflow_cursor = m_overflow[m_overflow_used++];
    }
    void *value = m_overflow_cursor;
    m_overflow_cursor += n;
    return value;
}

void TempValueRing::stale_overflow_blocks()
{
    for (u32 i = 0; i < m_overflow_used; ++i) {
        u8 *block = m_overflow[i];
        u8 *end = i + 1 == m_overflow_used ? m_overflow_cursor : block + TEMP_OVERFLOW_BLOCK_SIZE;
        temp_value_ring_detail::stale_span(block, end);
    }
    m_overflow_used = 0;
    m_overflow_cursor = nullptr;
}

void TempValueRing::stale_temp_values()
{
    stale_overflow_blocks();
    u8 *const ring_end = m_ring + TEMP_RING_SIZE;
    for (u8 *p = m_read; p != m_write;) {
        if (p == ring_end) {
            p = m_ring;
            continue;
        }
        // A run of Vector3s (a script projecting or moving points one at a time) in a loop of its own, where the
        // next value's place does not wait for this one's tag.
        u8 *const run_end = m_write >= p ? m_write : ring_end;
        while (run_end - p >= i64(VECTOR3_TEMP_SIZE) && read_u32(p) == VECTOR3_TAG) {
            temp_value_ring_detail::store_u32(p, VECTOR3_TAG + STALE_TAG_OFFSET);
            temp_value_ring_detail::poison_floats(p + 4, 3);
            p += VECTOR3_TEMP_SIZE;
        }
        if (p == m_write)
            break;
        if (p == ring_end)
            continue;
        if (read_u32(p) == TEMP_END_MARKER) {
            p = ring_end;
            continue;
        }
        u32 size = temp_value_ring_detail::stale_value(p);
        if (size == 0) {
            temp_value_ring_detail::report_unknown_word(p);
            break;
        }
        p += size;
    }
    m_read = m_write;
    m_answered_count = NO_ANSWERED_COUNT;
}

void TempValueRing::release_temp_overflow_blocks()
{
    for (u8 *block : m_overflow)
        m_overflow_allocator->deallocate(block);
    m_overflow.set_capacity(0);
    m_overflow_used = 0;
    m_overflow_cursor = nullptr;
}

bool TempValueRing::owns(const void *pointer) const
{
    const u8 *p = static_cast<const u8 *>(pointer);
    if (p >= m_ring && p < m_ring + TEMP_RING_SIZE)
        return true;
    for (const u8 *block : m_overflow)
        if (p >= block && p < block + TEMP_OVERFLOW_BLOCK_SIZE)
            return true;
    return false;
}

void bind_temp_value_ring(lua_State *state, TempValueRing *ring)
{
    lua_pushlightuserdata(state, &temp_value_ring_detail::g_ring_key);
    if (ring)
        lua_pushlightuserdata(state, ring);
    else
        lua_pushnil(state);
    lua_rawset(state, LUA_REGISTRYINDEX);
    void *memory = nullptr;
    if (lua_getallocf(state, &memory) == &lua_allocate)
        static_cast<LuaAllocator *>(memory)->set_temp_ring(ring);
    if (ring) {
        // Both ends of the ring must share one segment for a stack slot to be read as a ring address by its bits.
        luajit_layout::LightUserdataDecoder decoder;
        u64 segment_bits = 0;
        u64 high_bits = 0;
        if (luajit_layout::layout_verified(state)) {
            decoder.learn(state, ring->ring_data());
            decoder.learn(state, ring->ring_data() + TEMP_RING_SIZE - 1);
            if (!decoder.single_segment(segment_bits, high_bits))
                segment_bits = high_bits = 0;
        }
        ring->set_light_userdata_form(segment_bits, high_bits);
    }
}

TempValueRing *temp_value_ring(lua_State *state)
{
    // A state built on a LuaAllocator (every environment's) keeps its ring there, one load away; others keep it
    // only in the registry.
    void *memory = nullptr;
    if (lua_getallocf(state, &memory) == &lua_allocate)
        return static_cast<LuaAllocator *>(memory)->temp_ring();
    lua_pushlightuserdata(state, &temp_value_ring_detail::g_ring_key);
    lua_rawget(state, LUA_REGISTRYINDEX);
    void *ring = lua_touserdata(state, -1);
    lua_pop(state, 1);
    return static_cast<TempValueRing *>(ring);
}

void *push_temp_value(lua_State *state, u32 n)
{
    TempValueRing *ring = temp_value_ring(state);
    IRONFERN_ASSERT(ring, "Lua", "temporary value pushed on a Lua state without a temporaries ring");
    return ring ? ring->push_temp_value(n) : nullptr;
}

} // namespace ironfern
