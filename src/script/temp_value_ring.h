// The ring of temporary script values: math and id values handed to Lua as light userdata pointing at small tagged
// records, so per-frame vectors and matrices never reach the Lua heap. A temporary lives until the next top-level
// call into the scripts, where stale_temp_values poisons it (tag + 1, every component +infinity, ids all ones); a
// stale record keeps its place until the ring or its overflow block reuses the bytes.
//
// The ring is 10 MB inside this object (the Lua environment embeds it). When it is full, temporaries go to 1 MB
// overflow blocks from the allocator given at construction; blocks are kept, poisoned like the ring at each staling
// and reused, and are freed only by release_temp_overflow_blocks or the destructor, so a script holding an old
// pointer never reads freed memory. Both ring and blocks end in a zeroed guard so that a temporary read as a larger
// type stays inside engine memory. Main thread only, no lock.
//
//     TempValueRing ring(allocator);  bind_temp_value_ring(state, &ring);       // once, by the environment
//     void *p = push_temp_value(state, VECTOR3_TEMP_SIZE);                     // write tag + payload, push p
//     ring.stale_temp_values();                                                // at every top-level call
#pragma once

#include "foundation/array.h"

struct lua_State;

namespace ironfern {

inline constexpr u32 TEMP_RING_SIZE = 0xA00000;
inline constexpr u32 TEMP_OVERFLOW_BLOCK_SIZE = 0x100000;
// Written where a value would not fit before the ring's end (or an overflow block's end).
inline constexpr u32 TEMP_END_MARKER = 0x29D243C5;
// Zeroed bytes past the ring and every block: a whole largest temporary plus its tag word, so that even a walk
// that starts off a temporary's boundary (a byte count kept across a staling) stays inside engine memory.
inline constexpr u32 TEMP_GUARD_SIZE = 72;

class TempValueRing {
public:
    explicit TempValueRing(Allocator &overflow_allocator);
    ~TempValueRing();
    TempValueRing(const TempValueRing &) = delete;
    TempValueRing &operator=(const TempValueRing &) = delete;

    // n bytes (a multiple of 4, at most LARGEST_TEMP_SIZE) for a new temporary; the caller writes tag and payload.
    // Null only when the ring is full and the allocator refuses an overflow block (logged).
    void *push_temp_value(u32 n)
    {
        // Inline for the common case, a value that fits before the ring's end with room to spare; wrapping, a full
        // ring and bad sizes take the full path.
        u8 *const at = m_write;
        if (n - 1 < TEMP_FAST_PATH_LIMIT && at + n <= m_ring + TEMP_RING_SIZE &&
            (at >= m_read ? u32(at - m_read) + n < TEMP_RING_SIZE : at + n < m_read)) {
            m_write = at + n;
            return at;
        }
        return push_temp_value_slow(n);
    }
    // Moves the write position back to count bytes after the read position, so the space of the temporaries made
    // after a count that ring_bytes_in_use answered (since the last staling) is used again. Those temporaries must
    // not be used afterwards. False, nothing moved, for a count above the bytes in use or inside a value. A count
    // that answer_temp_byte_count gave since the last staling is taken without walking the values.
    bool set_temp_byte_count(u32 count);
    // ring_bytes_in_use, remembered as a count that set_temp_byte_count may take back cheaply.
    u32 answer_temp_byte_count();
    // Poisons every temporary made since the last call, in the ring and in the overflow blocks, and empties both.
    void stale_temp_values();
    // Frees the overflow blocks. Any temporary in them must be unreachable: only for shutdown and tests.
    void release_temp_overflow_blocks();

    // Inspection: offsets into the ring, bytes live in the ring, blocks held.
    const u8 *ring_data() const { return m_ring; }
    u32 read_offset() const { return u32(m_read - m_ring); }
    u32 write_offset() const { return u32(m_write - m_ring); }
    u32 ring_bytes_in_use() const
    {
        u32 used = u32(m_write - m_read);
        if (m_write < m_read)
            used += TEMP_RING_SIZE;
        return used;
    }
    u32 overflow_block_count() const { return m_overflow.size(); }
    const u8 *overflow_block(u32 i) const { return m_overflow[i]; }
    // True when the pointer lies in the ring or a held overflow block.
    bool owns(const void *pointer) const;
    // True when the pointer lies in the ring itself.
    bool in_ring(const void *pointer) const
    {
        const u8 *p = static_cast<const u8 *>(pointer);
        return p >= m_ring && p < m_ring + TEMP_RING_SIZE;
    }
    // How addresses in the ring look as light userdata of the state it is bound to (the raw segment bits and the
    // upper address bits they stand for), for readers that take temporaries straight from a stack slot; false
    // when unknown. bind_temp_value_ring sets it.
    bool light_userdata_form(u64 &out_segment_bits, u64 &out_high_bits) const
    {
        out_segment_bits = m_light_segment_bits;
        out_high_bits = m_light_high_bits;
        return m_light_segment_bits != 0;
    }
    void set_light_userdata_form(u64 segment_bits, u64 high_bits)
    {
        m_light_segment_bits = segment_bits;
        m_light_high_bits = high_bits;
    }

private:
    static constexpr u32 NO_ANSWERED_COUNT = 0xffffffffu;
    // Sizes the inline path takes without a check of its own: every engine temporary (68 bytes at most).
    static constexpr u32 TEMP_FAST_PATH_LIMIT = 68;

    void *push_temp_value_slow(u32 n);
    void *grow_temp_values(u32 n);
    u8 *write_position(u32 count) const;
    void stale_overflow_blocks();

    Allocator *m_overflow_allocator;
    u8 *m_read;
    u8 *m_write;
    // Blocks ever allocated; [0, m_overflow_used) hold values since the last staling, the newest at the cursor.
    Array<u8 *> m_overflow;
    u32 m_overflow_used = 0;
    u8 *m_overflow_cursor = nullptr;
    // The last count answered since the last staling, while it still falls between values.
    u32 m_answered_count = NO_ANSWERED_COUNT;
    u64 m_light_segment_bits = 0;
    u64 m_light_high_bits = 0;
    alignas(16) u8 m_ring[TEMP_RING_SIZE + TEMP_GUARD_SIZE];
};

// The ring that bindings on this state (or any of its coroutines) use: the environment binds its ring once; null
// unbinds it. temp_value_ring answers null for a state without one (plug-in states).
void bind_temp_value_ring(lua_State *state, TempValueRing *ring);
TempValueRing *temp_value_ring(lua_State *state);

// push_temp_value through the state's ring; null (and a failed check) when the state has none.
void *push_temp_value(lua_State *state, u32 n);

} // namespace ironfern
