// Direct reads of LuaJIT's tables, strings, userdata and stack slots (the 64-bit "GC64" object layout), for the
// serializer's walk over large tables without a C API call per entry and for temporaries read from and pushed to
// the stack. The only writes: stack slots of the running function (a value pushed where the stack has room, one
// replaced, the top lowered), as lua_push*, lua_replace and lua_settop do; the array slots of a table
// lua_createtable just made filled with values the collector does not trace, as lua_rawseti does; and a table just
// made, before anything else is allocated, filled as lua_rawseti / lua_rawset would (fill_new_table).
// The layout is not part of LuaJIT's interface: layout_verified() checks it once per process against the C API on
// the caller's state (a probe table and userdata built through the API must read back the same way) and answers
// false for any other build, and callers then use the C API. Light userdata values are decoded only for address
// ranges learned through learn_light_userdata(); others report unknown. Read only from the thread that runs the state,
// while the objects read are reachable (anchored on the Lua stack).
#pragma once

#include "foundation/types.h"

#include <atomic>
#include <cstring>

struct lua_State;

namespace ironfern::luajit_layout {

// One tagged value as LuaJIT stores it (a TValue): a double, or a tag in the top 17 bits over a 47-bit payload.
using RawValue = u64;

enum class RawKind : u8 { Nil, Boolean, Number, String, Table, LightUserdata, Userdata, Other };

inline constexpr u64 PAYLOAD_MASK = (u64(1) << 47) - 1;
// The low address bits a light userdata keeps itself; the bits above come from its segment.
inline constexpr u64 LIGHT_USERDATA_LOW_BITS = (u64(1) << 39) - 1;

inline u32 raw_tag(RawValue v)
{
    return u32(i64(v) >> 47);
}

inline RawKind raw_kind(RawValue v)
{
    const u32 tag = raw_tag(v);
    if (tag < 0xfffffff2u)
        return RawKind::Number;
    switch (~tag) {
    case 0: return RawKind::Nil;
    case 1:
    case 2: return RawKind::Boolean;
    case 3: return RawKind::LightUserdata;
    case 4: return RawKind::String;
    case 11: return RawKind::Table;
    case 12: return RawKind::Userdata;
    default: return RawKind::Other;
    }
}

inline bool raw_is_nil(RawValue v)
{
    return v == ~u64(0);
}
inline bool raw_boolean(RawValue v)
{
    return raw_tag(v) == ~2u;
}
inline f64 raw_number(RawValue v)
{
    f64 x;
    std::memcpy(&x, &v, 8);
    return x;
}
inline const u8 *raw_object(RawValue v)
{
    return reinterpret_cast<const u8 *>(v & PAYLOAD_MASK);
}

// Offsets found or confirmed by layout_verified().
struct Layout {
    u32 string_length_offset = 0;
    // The one form each boolean takes in a stack slot, as lua_pushboolean writes it.
    RawValue raw_false = 0;
    RawValue raw_true = 0;
    // The bit of an object's mark byte that the collector sets once it has traversed the object (0 until
    // collector_marks_verified() found it).
    u8 black_bit = 0;
    // Where the state's global record keeps the allocator function, its data right after it (NO_OFFSET: not
    // found, read through the API).
    u32 allocator_offset = NO_OFFSET;
    static constexpr u32 NO_OFFSET = ~0u;
};
extern Layout g_layout;

inline constexpr u32 STRING_HEADER_SIZE = 24;
inline const char *string_data(RawValue v)
{
    return reinterpret_cast<const char *>(raw_object(v) + STRING_HEADER_SIZE);
}
inline u32 string_length(RawValue v)
{
    u32 n;
    std::memcpy(&n, raw_object(v) + g_layout.string_length_offset, 4);
    return n;
}
// A string's hash, which picks its node in a table's hash part.
inline constexpr u32 STRING_ID_OFFSET = 12;
inline u32 string_id(RawValue v)
{
    u32 id;
    std::memcpy(&id, raw_object(v) + STRING_ID_OFFSET, 4);
    return id;
}

// A table: its array part (slot 0 included) and its hash nodes {value, key, next}.
struct RawNode {
    RawValue value;
    RawValue key;
    u64 next;
};
inline const RawValue *table_array(const u8 *table)
{
    u64 p;
    std::memcpy(&p, table + 16, 8);
    return reinterpret_cast<const RawValue *>(p);
}
inline const RawNode *table_nodes(const u8 *table)
{
    u64 p;
    std::memcpy(&p, table + 40, 8);
    return reinterpret_cast<const RawNode *>(p);
}
inline u32 table_array_size(const u8 *table)
{
    u32 n;
    std::memcpy(&n, table + 48, 4);
    return n;
}
inline u32 table_hash_mask(const u8 *table)
{
    u32 n;
    std::memcpy(&n, table + 52, 4);
    return n;
}

// A full userdata: the header in front of the bytes lua_touserdata answers.
inline constexpr u32 USERDATA_HEADER_SIZE = 48;
inline u32 userdata_length(const u8 *userdata)
{
    u32 n;
    std::memcpy(&n, userdata + 24, 4);
    return n;
}
inline const void *userdata_metatable(const u8 *userdata)
{
    u64 p;
    std::memcpy(&p, userdata + 32, 8);
    return reinterpret_cast<const void *>(p & PAYLOAD_MASK);
}
inline const u8 *userdata_bytes(const u8 *userdata)
{
    return userdata + USERDATA_HEADER_SIZE;
}

// The running function's stack as the thread object keeps it: its first slot, the slot above its last value, and
// the end of the stack's memory.
inline RawValue *thread_pointer(const lua_State *state, u32 offset)
{
    RawValue *pointer;
    std::memcpy(&pointer, reinterpret_cast<const u8 *>(state) + offset, 8);
    return pointer;
}
inline RawValue *stack_base(const lua_State *state)
{
    return thread_pointer(state, 32);
}
inline RawValue *stack_top(const lua_State *state)
{
    return thread_pointer(state, 40);
}
inline RawValue *stack_end(const lua_State *state)
{
    return thread_pointer(state, 48);
}
inline void set_stack_top(lua_State *state, RawValue *top)
{
    std::memcpy(reinterpret_cast<u8 *>(state) + 40, &top, 8);
}

// The record the state shares with its coroutines.
inline const u8 *state_global(const lua_State *state)
{
    const u8 *global;
    std::memcpy(&global, reinterpret_cast<const u8 *>(state) + 16, 8);
    return global;
}
// The bytes of the global record searched for the allocator (the record is far larger).
inline constexpr u32 GLOBAL_SEARCH_SIZE = 256;
// The allocator function and data lua_getallocf answers, read from the global record; once the layout is known and
// the allocator's place was found.
template <class Function> Function state_allocator(const lua_State *state, void *&out_data)
{
    const u8 *global = state_global(state);
    Function function;
    std::memcpy(&function, global + g_layout.allocator_offset, sizeof function);
    std::memcpy(&out_data, global + g_layout.allocator_offset + 8, 8);
    return function;
}

// The raw value of a stack slot of the running function: index > 0 counts from its first argument, index < 0 from
// the top (pseudo-indices are not read). False when the index lies outside the frame.
inline bool stack_value(lua_State *state, int index, RawValue &out)
{
    const RawValue *base = stack_base(state);
    const RawValue *top = stack_top(state);
    const RawValue *slot;
    if (index > 0) {
        slot = base + (index - 1);
        if (slot >= top)
            return false;
    } else if (index < 0 && index > -10000) {
        slot = top + index;
        if (slot < base)
            return false;
    } else {
        return false;
    }
    out = *slot;
    return true;
}

// Pushes a raw value when the stack has room for it without growing (false otherwise: the caller pushes through
// the API, which grows the stack).
inline bool push_stack_value(lua_State *state, RawValue v)
{
    RawValue *top = stack_top(state);
    if (top + 1 >= stack_end(state))
        return false;
    *top = v;
    set_stack_top(state, top + 1);
    return true;
}

// Writes count values into array slots 1..count of the table at a stack index, a table that
// lua_createtable(state, count, 0) made and nothing has changed since. The values are numbers, booleans or light
// userdata only: nothing the collector traces, so no write barrier is owed. False, with nothing written, when the
// value there is not a table whose array part has exactly count + 1 slots.
inline bool fill_new_array(lua_State *state, int index, const RawValue *values, u32 count)
{
    RawValue table;
    if (count == 0 || !stack_value(state, index, table) || raw_kind(table) != RawKind::Table)
        return false;
    const u8 *object = raw_object(table);
    if (table_array_size(object) != count + 1)
        return false;
    RawValue *slots = const_cast<RawValue *>(table_array(object));
    std::memcpy(slots + 1, values, u64(count) * sizeof(RawValue));
    return true;
}

// The number of values on the running function's stack, as lua_gettop counts them.
inline int stack_size(lua_State *state)
{
    const RawValue *base = stack_base(state);
    const RawValue *top = stack_top(state);
    return int(top - base);
}

// True when count more values fit on the stack without growing it and lua_checkstack(state, count) would answer
// true (its limit of 8000 slots a frame included).
inline bool stack_has_room(lua_State *state, u32 count)
{
    const RawValue *base = stack_base(state);
    const RawValue *top = stack_top(state);
    const RawValue *max_stack = stack_end(state);
    return u64(top - base) + count <= 8000 && u64(max_stack - top) > count;
}

// Writes a raw value into a slot of the running function at a positive index, as lua_replace does (stack slots
// owe the collector no barrier). False when the index lies outside the frame.
inline bool set_stack_value(lua_State *state, int index, RawValue v)
{
    RawValue *base = stack_base(state);
    RawValue *top = stack_top(state);
    if (index < 1 || top - base < index)
        return false;
    base[index - 1] = v;
    return true;
}

// Moves the value on top of the stack to the positive index first and drops every slot above it, as lua_replace
// then lua_settop(first) do (stack slots owe the collector no barrier). False, with nothing changed, when first
// does not lie below the top.
inline bool collapse_stack_onto(lua_State *state, int first)
{
    RawValue *base = stack_base(state);
    RawValue *top = stack_top(state);
    if (first < 1 || top - base < first)
        return false;
    RawValue *slot = base + (first - 1);
    *slot = top[-1];
    set_stack_top(state, slot + 1);
    return true;
}

// Fills the table on top of the stack, one that lua_createtable(state, array_count, hash_count) just made and that
// nothing has touched since, with the count pairs {value, key} in the stack slots from the positive index first on
// (below the table), exactly as lua_rawseti / lua_rawset in that order would: the same slots, node chains and
// free-node mark. Keys are integers 1..array_count or at most hash_count strings; values are anything but nil. No
// allocation happens between the table's creation and its fill, so it is still white and owes no write barrier.
// False, with nothing written, for slots outside the frame, a table of other sizes or one filled before, and until
// table_fill_verified() confirmed such fills against the API; false too at the first pair of another kind, when
// the table holds the pairs before it (a sound table the caller drops).
bool fill_new_table(lua_State *state, int first, u32 count, u32 array_count, u32 hash_count);

namespace luajit_layout_detail {
// A table's header past the fields read above: the collector's mark byte, the negative metamethod cache byte
// (cleared by every lua_rawset), and the free-node mark, below which the next colliding key takes a node (it only
// moves down). A node's key string goes to the node its string_id picks.
inline constexpr u32 OBJECT_MARK_OFFSET = 8;
inline constexpr u32 TABLE_NOMM_OFFSET = 10;
inline constexpr u32 TABLE_FREETOP_OFFSET = 56;
inline constexpr u32 TABLE_TAG = ~11u;

inline RawNode *node_next(const RawNode *node)
{
    return reinterpret_cast<RawNode *>(node->next);
}
inline RawNode *main_node(RawNode *nodes, u32 hash_mask, RawValue string_key)
{
    return nodes + (string_id(string_key) & hash_mask);
}
// The node of a new string key whose main node n is taken (see luajit_layout.cpp); null when none is free.
RawNode *colliding_string_node(RawNode *nodes, u32 hash_mask, RawNode *&free_top, RawNode *n);
} // namespace luajit_layout_detail

// Puts pairs one at a time into a table lua_createtable(state, array_count, hash_count) just made, exactly as
// lua_rawseti / lua_rawset in the same order would (fill_new_table is built on it). Between two pairs the caller
// may allocate, so the collector may have traversed the table: a table it marked black owes a write barrier for
// every value stored into it, and put refuses such a table as it refuses a pair of another kind. A refused table
// stays sound for the collector (it holds only whole pairs, of values that are alive elsewhere), but it no longer
// is the table the API would have built: the caller drops it.
class TableFiller {
public:
    // Binds to the table value, when it is a fresh table of exactly these sizes (its hash part never the shared
    // empty node). black_bit is the collector's black mark (0 where the caller allocates nothing between its puts,
    // so the table stays white).
    bool bind(RawValue table, u32 array_count, u32 hash_count, u8 black_bit)
    {
        if (!read_header(table))
            return false;
        const u32 array_size = table_array_size(m_object);
        if (array_size != (array_count ? array_count + 1 : 0) ||
            (hash_count &&
             (m_hash_mask == 0 || hash_count > m_hash_mask + 1 || m_free_top != m_nodes + m_hash_mask + 1)))
            return false;
        m_array_count = array_count;
        m_hash_count = hash_count;
        m_strings_left = hash_count;
        m_black_bit = black_bit;
        return true;
    }

    // Binds to a table that holds only pairs the API or a filler put in (none ever removed), whatever its sizes:
    // integer keys go into its array part while they fit, string keys into free nodes while any are left (never
    // into the shared empty node of a table without a hash part). Past that the caller puts pairs through the API,
    // which grows the table, and binds again.
    bool bind_made(RawValue table, u8 black_bit)
    {
        if (!read_header(table))
            return false;
        const u32 array_size = table_array_size(m_object);
        m_array_count = array_size ? array_size - 1 : 0;
        m_hash_count = m_hash_mask ? ~0u : 0;
        m_strings_left = m_hash_count;
        m_black_bit = black_bit;
        return true;
    }

    // Stores one pair; false for a nil value, a key that is neither a string (within the hash part's count) nor an
    // integer of the array part, no free node, or a table marked black.
    [[gnu::always_inline]] bool put(RawValue value, RawValue key)
    {
        using namespace luajit_layout_detail;
        constexpr u32 STRING_TAG = ~4u;
        constexpr u32 FIRST_NON_NUMBER_TAG = 0xfffffff2u;
        const u32 tag = raw_tag(key);
        if (tag == STRING_TAG)
            return put_string(value, key);
        const f64 k = raw_number(key);
        if (!(tag < FIRST_NON_NUMBER_TAG && k >= 1 && k <= f64(m_array_count)))
            return false;
        const u32 slot = u32(k);
        return f64(slot) == k && put_index(value, slot);
    }

    // put for a key known to be a string.
    [[gnu::always_inline]] bool put_string(RawValue value, RawValue key)
    {
        return put_string(value, key, string_id(key));
    }
    // put for a string key whose string_id the caller kept.
    [[gnu::always_inline]] bool put_string(RawValue value, RawValue key, u32 id)
    {
        using namespace luajit_layout_detail;
        if (!storable(value) || m_strings_left == 0)
            return false;
        --m_strings_left;
        RawNode *const main = m_nodes + (id & m_hash_mask);
        // A free main node starts no chain: the key is new.
        if (raw_is_nil(main->key)) {
            main->key = key;
            main->value = value;
            return true;
        }
        RawNode *n = main;
        while (n && n->key != key)
            n = node_next(n);
        if (!n) {
            n = raw_is_nil(main->value) ? main : colliding_string_node(m_nodes, m_hash_mask, m_free_top, main);
            if (!n)
                return false;
            n->key = key;
        }
        n->value = value;
        return true;
    }

    // put for an integer key of at least 1.
    [[gnu::always_inline]] bool put_index(RawValue value, u32 index)
    {
        if (!storable(value) || index > m_array_count)
            return false;
        m_array[index] = value;
        return true;
    }

    // Leaves the header as the API does after the pairs put so far.
    void finish()
    {
        using namespace luajit_layout_detail;
        if (m_strings_left != m_hash_count) {
            std::memcpy(m_object + TABLE_FREETOP_OFFSET, &m_free_top, 8);
            m_object[TABLE_NOMM_OFFSET] = 0;
        }
    }

private:
    // The parts of a table's header every put reads; false when the value is not a table.
    bool read_header(RawValue table)
    {
        using namespace luajit_layout_detail;
        if (raw_tag(table) != TABLE_TAG)
            return false;
        m_object = const_cast<u8 *>(raw_object(table));
        m_hash_mask = table_hash_mask(m_object);
        m_nodes = const_cast<RawNode *>(table_nodes(m_object));
        std::memcpy(&m_free_top, m_object + TABLE_FREETOP_OFFSET, 8);
        m_array = const_cast<RawValue *>(table_array(m_object));
        return true;
    }

    // Set by bind or bind_made.
    u8 *m_object;
    RawValue *m_array;
    RawNode *m_nodes;
    RawNode *m_free_top;
    // A value may go in without a barrier: it is not nil, and the table is not black.
    bool storable(RawValue value) const
    {
        return !raw_is_nil(value) && !(m_object[luajit_layout_detail::OBJECT_MARK_OFFSET] & m_black_bit);
    }

    u32 m_array_count;
    u32 m_hash_mask;
    // String keys the hash part takes, and how many more it takes.
    u32 m_hash_count;
    u32 m_strings_left;
    u8 m_black_bit;
};

// True when this process's LuaJIT stores objects as read above; checked once, on the first caller's state (which
// must have room for a few stack slots). Thread-safe.
bool layout_verified(lua_State *state);

namespace luajit_layout_detail {
inline std::atomic<bool> g_layout_known{false};
inline std::atomic<bool> g_table_fill_known{false};
} // namespace luajit_layout_detail

// True when fill_new_table fills tables as the C API does in this process's LuaJIT (and the layout was
// verified); checked once, on the first caller's state, which it leaves as it was apart from some garbage (hence
// not part of layout_verified: only callers that fill tables pay for it). Thread-safe.
bool table_fill_verified(lua_State *state);

// True when the collector's black mark sits where TableFiller looks for it: a table the collector traverses takes
// the bit, and a store through the API clears it again (the barrier). Checked once, on a state of its own, which
// it steps through a cycle; the table fill must be verified on the caller's state first. Thread-safe.
bool collector_marks_verified(lua_State *state);

// True once layout_verified has answered true in this process (false before it was asked): for inline readers on
// hot paths, which read through the C API until then.
inline bool layout_known()
{
    return luajit_layout_detail::g_layout_known.load(std::memory_order_relaxed);
}

// Decoding and encoding of light userdata: LuaJIT keeps the upper address bits of a light userdata in a per-state
// table of segments, which never forgets one. The decoder knows the segments of the addresses it was taught; others
// answer false.
class LightUserdataDecoder {
public:
    // Teaches the segment of address (pushes it once through the API, in a scratch table).
    void learn(lua_State *state, const void *address);
    // The pointer of a light userdata value, when its segment is known. Inline: bindings decode their arguments.
    bool decode(RawValue v, const void *&out_pointer) const
    {
        const u64 segment = v & ~LIGHT_USERDATA_LOW_BITS;
        for (u32 i = 0; i < m_count; ++i) {
            if (m_segment_bits[i] == segment) {
                out_pointer = reinterpret_cast<const void *>(m_high_bits[i] | (v & LIGHT_USERDATA_LOW_BITS));
                return true;
            }
        }
        return false;
    }
    // The raw light userdata value of pointer in the taught state, when its upper address bits are known.
    bool encode(const void *pointer, RawValue &out_value) const
    {
        const u64 address = u64(pointer);
        for (u32 i = 0; i < m_count; ++i) {
            if (m_high_bits[i] == (address & ~LIGHT_USERDATA_LOW_BITS)) {
                out_value = m_segment_bits[i] | (address & LIGHT_USERDATA_LOW_BITS);
                return true;
            }
        }
        return false;
    }
    // Teaches the segment of a light userdata value the state itself decoded to pointer (lua_touserdata): no
    // push needed. Ignored once the decoder is full, or when the two do not agree in their low bits.
    void remember(RawValue v, const void *pointer);
    // The raw form of the learned addresses' segment and their upper address bits, when exactly one was learned.
    bool single_segment(u64 &out_segment_bits, u64 &out_high_bits) const
    {
        out_segment_bits = m_segment_bits[0];
        out_high_bits = m_high_bits[0];
        return m_count == 1;
    }

private:
    static constexpr u32 MAX_SEGMENTS = 8;
    u64 m_segment_bits[MAX_SEGMENTS] = {};
    u64 m_high_bits[MAX_SEGMENTS] = {};
    u32 m_count = 0;
};

} // namespace ironfern::luajit_layout
