// The probe: a table with an array part and a hash part holding a number, booleans, strings of several lengths, a
// nested table, a full userdata with a metatable and a light userdata, built through the C API. Its traversal read
// directly must match lua_next entry by entry (kinds, numbers, string addresses and lengths, object addresses), and
// the header bytes that name each object's type must sit where this layout expects them, before any pointer read
// from an object is followed.
#include "script/luajit_layout.h"

#include <lua.hpp>
#include <mutex>

namespace ironfern::luajit_layout {

Layout g_layout;

namespace luajit_layout_detail {

constexpr u64 LOW_BITS = LIGHT_USERDATA_LOW_BITS;
// The type byte of an object's header: ~tag of its kind.
constexpr u8 TABLE_TYPE_BYTE = 11;
constexpr u8 USERDATA_TYPE_BYTE = 12;
constexpr u8 STRING_TYPE_BYTE = 4;

char g_probe_address;

RawKind kind_from_api(int type)
{
    switch (type) {
    case LUA_TNIL: return RawKind::Nil;
    case LUA_TBOOLEAN: return RawKind::Boolean;
    case LUA_TNUMBER: return RawKind::Number;
    case LUA_TSTRING: return RawKind::String;
    case LUA_TTABLE: return RawKind::Table;
    case LUA_TLIGHTUSERDATA: return RawKind::LightUserdata;
    case LUA_TUSERDATA: return RawKind::Userdata;
    default: return RawKind::Other;
    }
}

// One entry of the API traversal (key at -2, value at -1) against a raw value read directly.
bool same_value(lua_State *state, int index, RawValue raw, const LightUserdataDecoder &decoder)
{
    const RawKind kind = kind_from_api(lua_type(state, index));
    if (kind != raw_kind(raw))
        return false;
    switch (kind) {
    case RawKind::Number: {
        const f64 x = lua_tonumber(state, index);
        return std::memcmp(&x, &raw, 8) == 0;
    }
    case RawKind::Boolean: return (lua_toboolean(state, index) != 0) == raw_boolean(raw);
    case RawKind::String: {
        if (raw_object(raw)[9] != STRING_TYPE_BYTE)
            return false;
        size_t length = 0;
        const char *text = lua_tolstring(state, index, &length);
        return text == string_data(raw) && length == string_length(raw);
    }
    case RawKind::Table: return raw_object(raw)[9] == TABLE_TYPE_BYTE && lua_topointer(state, index) == raw_object(raw);
    case RawKind::Userdata: {
        const u8 *object = raw_object(raw);
        if (object[9] != USERDATA_TYPE_BYTE || lua_touserdata(state, index) != userdata_bytes(object) ||
            userdata_length(object) != lua_objlen(state, index) || !lua_getmetatable(state, index))
            return false;
        const bool same = lua_topointer(state, -1) == userdata_metatable(object);
        lua_pop(state, 1);
        return same;
    }
    case RawKind::LightUserdata: {
        const void *pointer = nullptr;
        return decoder.decode(raw, pointer) && pointer == lua_touserdata(state, index);
    }
    default: return true;
    }
}

// The string length's offset in a string header: the one of the two layouts LuaJIT 2.1 has had that holds the
// length of every probe string.
bool find_string_length_offset(const RawValue *strings, const u32 *lengths, u32 count)
{
    for (u32 offset : {20u, 16u}) {
        bool all = true;
        for (u32 i = 0; i < count && all; ++i) {
            u32 n;
            std::memcpy(&n, raw_object(strings[i]) + offset, 4);
            all = n == lengths[i];
        }
        if (all) {
            g_layout.string_length_offset = offset;
            return true;
        }
    }
    return false;
}

bool probe(lua_State *state)
{
    if (!lua_checkstack(state, 8))
        return false;
    const int top = lua_gettop(state);
    lua_createtable(state, 3, 6);
    const int table = top + 1;
    lua_pushnumber(state, 2.5);
    lua_rawseti(state, table, 1);
    lua_pushboolean(state, 1);
    lua_rawseti(state, table, 2);
    lua_pushliteral(state, "a probe string");
    lua_rawseti(state, table, 3);
    lua_pushboolean(state, 0);
    lua_setfield(state, table, "key");
    lua_createtable(state, 0, 0);
    lua_setfield(state, table, "nested");
    lua_pushnumber(state, -7.25);
    lua_pushliteral(state, "x");
    lua_rawset(state, table);
    void *bytes = lua_newuserdata(state, 12);
    std::memset(bytes, 0, 12);
    lua_createtable(state, 0, 0);
    lua_setmetatable(state, -2);
    lua_setfield(state, table, "userdata");
    lua_pushlightuserdata(state, &g_probe_address);
    lua_setfield(state, table, "light");

    const u8 *object = static_cast<const u8 *>(lua_topointer(state, table));
    bool ok = object && object[9] == TABLE_TYPE_BYTE;
    // The traversal read directly, in lua_next's order: the array part from slot 0, then the nodes.
    RawValue keys[32], values[32];
    u32 count = 0;
    if (ok) {
        const u32 array_size = table_array_size(object);
        const u32 hash_mask = table_hash_mask(object);
        ok = array_size >= 4 && array_size <= 16 && hash_mask >= 7 && hash_mask <= 15 && table_array(object) &&
             table_nodes(object);
        for (u32 i = 0; ok && i < array_size; ++i) {
            if (raw_is_nil(table_array(object)[i]))
                continue;
            const f64 key = f64(i);
            std::memcpy(&keys[count], &key, 8);
            values[count++] = table_array(object)[i];
        }
        for (u32 i = 0; ok && i <= hash_mask && count < 32; ++i) {
            const RawNode &node = table_nodes(object)[i];
            if (raw_is_nil(node.value))
                continue;
            keys[count] = node.key;
            values[count++] = node.value;
        }
    }
    // String lengths: the API knows them; the offset must fit all.
    if (ok) {
        RawValue strings[32];
        u32 lengths[32];
        u32 n = 0;
        for (u32 i = 0; i < count; ++i) {
            for (RawValue v : {keys[i], values[i]}) {
                if (raw_kind(v) != RawKind::String || raw_object(v)[9] != STRING_TYPE_BYTE || n == 32)
                    continue;
                strings[n++] = v;
            }
        }
        // The lengths come from the API traversal below, matched by address.
        lua_pushnil(state);
        u32 found = 0;
        while (lua_next(state, table)) {
            for (int index : {-2, -1}) {
                if (lua_type(state, index) != LUA_TSTRING)
                    continue;
                size_t length = 0;
                const char *text = lua_tolstring(state, index, &length);
                for (u32 i = 0; i < n; ++i)
                    if (string_data(strings[i]) == text) {
                        lengths[i] = u32(length);
                        ++found;
                    }
            }
            lua_pop(state, 1);
        }
        ok = n >= 6 && found == n && find_string_length_offset(strings, lengths, n);
    }
    if (ok) {
        LightUserdataDecoder decoder;
        decoder.learn(state, &g_probe_address);
        u32 i = 0;
        lua_pushnil(state);
        while (lua_next(state, table)) {
            if (ok)
                ok = i < count && same_value(state, -2, keys[i], decoder) && same_value(state, -1, values[i], decoder);
            ++i;
            lua_pop(state, 1);
        }
        ok = ok && i == count;
    }
    // Stack slots: the frame's base and top, as the API counts them.
    if (ok) {
        lua_settop(state, top);
        lua_pushnumber(state, -7.25);
        lua_pushboolean(state, 1);
        // Nothing is read through the frame's pointers before they span exactly the slots the API counts.
        const RawValue *base = stack_base(state);
        const RawValue *top_slot = stack_top(state);
        RawValue first = 0, last = 0, below = 0;
        const f64 x = -7.25;
        ok = base && top_slot > base && top_slot - base == lua_gettop(state) && stack_value(state, -2, first) &&
             std::memcmp(&first, &x, 8) == 0 && stack_value(state, -1, last) && raw_kind(last) == RawKind::Boolean &&
             raw_boolean(last) && stack_value(state, top + 1, below) && below == first &&
             !stack_value(state, top + 3, below) &&
             (top == 0 || (stack_value(state, 1, below) && kind_from_api(lua_type(state, 1)) == raw_kind(below)));
        // The stack's limit lies beyond its top, and a value pushed directly is what the API then sees.
        const RawValue *max_stack = stack_end(state);
        const f64 y = 1.0e-3;
        RawValue raw_y;
        std::memcpy(&raw_y, &y, 8);
        ok = ok && lua_checkstack(state, 2) && max_stack > top_slot && push_stack_value(state, raw_y) &&
             lua_gettop(state) == top + 3 && lua_type(state, -1) == LUA_TNUMBER && lua_tonumber(state, -1) == y;
    }
    // Booleans as the API writes them, and read back as such when written directly.
    if (ok) {
        lua_settop(state, top);
        lua_pushboolean(state, 0);
        lua_pushboolean(state, 7);
        RawValue no = 0, yes = 0;
        ok = stack_value(state, -2, no) && stack_value(state, -1, yes) && raw_kind(no) == RawKind::Boolean &&
             !raw_boolean(no) && raw_kind(yes) == RawKind::Boolean && raw_boolean(yes);
        lua_settop(state, top);
        ok = ok && push_stack_value(state, yes) && push_stack_value(state, no) && lua_gettop(state) == top + 2 &&
             lua_type(state, -2) == LUA_TBOOLEAN && lua_toboolean(state, -2) == 1 &&
             lua_type(state, -1) == LUA_TBOOLEAN && lua_toboolean(state, -1) == 0;
        g_layout.raw_false = no;
        g_layout.raw_true = yes;
    }
    // A new table's array part filled directly: the API reads the values back and counts them. A colocated small
    // array and a separately allocated large one are both tried.
    if (ok) {
        lua_settop(state, top);
        LightUserdataDecoder decoder;
        decoder.learn(state, &g_probe_address);
        for (u32 count : {3u, 40u}) {
            RawValue values[40];
            for (u32 i = 0; i < count; ++i) {
                const f64 x = f64(i) + 0.5;
                std::memcpy(&values[i], &x, 8);
            }
            ok = ok && decoder.encode(&g_probe_address, values[1]);
            lua_createtable(state, int(count), 0);
            ok = ok && !fill_new_array(state, -1, values, count - 1) && fill_new_array(state, -1, values, count) &&
                 lua_objlen(state, -1) == count;
            for (u32 i = 0; ok && i < count; ++i) {
                lua_rawgeti(state, -1, int(i + 1));
                ok = i == 1 ? lua_touserdata(state, -1) == &g_probe_address
                            : lua_type(state, -1) == LUA_TNUMBER && lua_tonumber(state, -1) == f64(i) + 0.5;
                lua_pop(state, 1);
            }
            lua_pop(state, 1);
        }
    }
    // The allocator and its data as lua_getallocf answers them, found in the state's global record: the state and a
    // coroutine of it point at the same record, which holds the pair side by side once.
    if (ok) {
        lua_settop(state, top);
        void *data = nullptr;
        const lua_Alloc allocate = lua_getallocf(state, &data);
        lua_State *thread = lua_newthread(state);
        const u8 *global = state_global(state);
        // Not found, the allocator is asked for through the API: the rest of the layout stands without it.
        const bool shared = global && thread && state_global(thread) == global && allocate;
        u32 found = 0, offset = 0;
        for (u32 at = 0; shared && at + 16 <= GLOBAL_SEARCH_SIZE; at += 8) {
            if (std::memcmp(global + at, &allocate, 8) == 0 && std::memcmp(global + at + 8, &data, 8) == 0) {
                offset = at;
                ++found;
            }
        }
        if (found == 1)
            g_layout.allocator_offset = offset;
    }
    lua_settop(state, top);
    return ok;
}

// ---- Filling a new table ----
//
// The node of a new string key whose main node n is taken: the next free node below the mark, or n itself once its
// occupant moved there when the occupant is not at its own main node; null when no free node is left.
[[gnu::noinline]] RawNode *colliding_string_node(RawNode *nodes, u32 hash_mask, RawNode *&free_top, RawNode *n)
{
    do {
        // None left: only in a table that was not new after all.
        if (free_top == nodes)
            return nullptr;
    } while (!raw_is_nil((--free_top)->key));
    RawNode *free_node = free_top;
    RawNode *collide = main_node(nodes, hash_mask, n->key);
    if (collide != n) {
        // Chains hold only keys of one main node (nothing is ever removed from a table filled this way), so
        // moving the occupant leaves no other key to rechain.
        while (node_next(collide) != n)
            collide = node_next(collide);
        collide->next = u64(free_node);
        *free_node = *n;
        n->next = 0;
        n->value = ~u64(0);
        return n;
    }
    free_node->next = n->next;
    n->next = u64(free_node);
    return free_node;
}

bool fill_table(lua_State *state, int first, u32 count, u32 array_count, u32 hash_count)
{
    const RawValue *base = stack_base(state);
    const RawValue *top = stack_top(state);
    // The pairs lie in the frame, below the table on top.
    if (first < 1 || top - base < 1 || u64(top - 1 - base) < u64(first - 1) + 2 * u64(count))
        return false;
    const RawValue *pairs = base + (first - 1);
    // Nothing is allocated while the table fills: it stays white.
    TableFiller filler;
    if (!filler.bind(top[-1], array_count, hash_count, 0))
        return false;
    bool ok = true;
    for (u32 i = 0; i < count && ok; ++i)
        ok = filler.put(pairs[2 * i], pairs[2 * i + 1]);
    filler.finish();
    return ok;
}

// The same pairs put into one new table through the C API and into another by fill_table must give the same
// tables byte for byte (array slots, nodes, chains as offsets, the mark, the header bytes) and read back the same.
// The shapes: one string key in a small part, strings colliding in small and large parts next to an array,
// string values, and a key given twice.
bool probe_table_fill(lua_State *state)
{
    struct Shape {
        u32 array_count;
        u32 string_count;
    };
    const Shape shapes[] = {{0, 1}, {3, 5}, {2, 40}, {0, 200}};
    const int top = lua_gettop(state);
    bool ok = true;
    for (const Shape &shape : shapes) {
        const u32 count = shape.array_count + shape.string_count + 1;
        if (!ok || !lua_checkstack(state, int(2 * count + 8)))
            return false;
        const int first = top + 1;
        u32 integer = 0;
        u32 string = 0;
        for (u32 i = 0; i + 1 < count; ++i) {
            if (integer < shape.array_count && (i % 2 == 0 || string == shape.string_count)) {
                lua_pushnumber(state, f64(integer) + 0.5);
                lua_pushnumber(state, f64(++integer));
            } else {
                if (string % 3 == 0)
                    lua_pushfstring(state, "value %d", int(string));
                else
                    lua_pushnumber(state, f64(string));
                lua_pushfstring(state, "key %d", int(string++));
            }
        }
        // A key seen before: its value is replaced.
        lua_pushboolean(state, 1);
        lua_pushfstring(state, "key %d", int(string / 2));
        const int hash_count = int(count - shape.array_count);
        lua_createtable(state, int(shape.array_count), hash_count);
        const int api = lua_gettop(state);
        for (u32 i = 0; i < count; ++i) {
            const int value = first + int(2 * i);
            if (lua_type(state, value + 1) == LUA_TNUMBER) {
                lua_pushvalue(state, value);
                lua_rawseti(state, api, int(lua_tonumber(state, value + 1)));
            } else {
                lua_pushvalue(state, value + 1);
                lua_pushvalue(state, value);
                lua_rawset(state, api);
            }
        }
        lua_createtable(state, int(shape.array_count), hash_count);
        const int direct = lua_gettop(state);
        ok = fill_table(state, first, count, shape.array_count, u32(hash_count));
        const u8 *a = static_cast<const u8 *>(lua_topointer(state, api));
        const u8 *d = static_cast<const u8 *>(lua_topointer(state, direct));
        ok = ok && a && d && a[TABLE_NOMM_OFFSET] == d[TABLE_NOMM_OFFSET] && a[11] == d[11] &&
             table_array_size(a) == table_array_size(d) && table_hash_mask(a) == table_hash_mask(d);
        if (ok) {
            const RawNode *a_nodes = table_nodes(a);
            const RawNode *d_nodes = table_nodes(d);
            const RawNode *a_free;
            const RawNode *d_free;
            std::memcpy(&a_free, a + TABLE_FREETOP_OFFSET, 8);
            std::memcpy(&d_free, d + TABLE_FREETOP_OFFSET, 8);
            ok = a_free - a_nodes == d_free - d_nodes;
            for (u32 i = 0; ok && i < table_array_size(a); ++i)
                ok = table_array(a)[i] == table_array(d)[i];
            for (u32 i = 0; ok && i <= table_hash_mask(a); ++i) {
                const RawNode &x = a_nodes[i];
                const RawNode &y = d_nodes[i];
                ok = x.value == y.value && x.key == y.key &&
                     (x.next == 0 ? y.next == 0
                                  : y.next != 0 && node_next(&x) - a_nodes == node_next(&y) - d_nodes);
            }
        }
        for (u32 i = 0; ok && i < count; ++i) {
            lua_pushvalue(state, first + int(2 * i + 1));
            lua_rawget(state, direct);
            lua_pushvalue(state, first + int(2 * i + 1));
            lua_rawget(state, api);
            ok = lua_rawequal(state, -1, -2) && lua_type(state, -1) != LUA_TNIL;
            lua_pop(state, 2);
        }
        lua_settop(state, top);
    }
    return ok;
}

// The collector's black mark, found on a state of its own so that the caller's collector is left where it stands:
// an anchored table is white after a full cycle, takes the bit (and no white bit) once a step traverses it, and a
// store through the API then clears it again. Many tables beside it spread the cycle over several steps.
u8 probe_black_bit()
{
    constexpr u8 WHITE_BITS = 0x03;
    constexpr u8 BLACK_BIT = 0x04;
    constexpr int FILLER_TABLES = 2000;
    lua_State *state = luaL_newstate();
    if (!state)
        return 0;
    bool ok = lua_checkstack(state, 8) != 0;
    lua_createtable(state, 0, 2);
    const u8 *object = static_cast<const u8 *>(lua_topointer(state, 1));
    lua_createtable(state, FILLER_TABLES, 0);
    for (int i = 1; i <= FILLER_TABLES; ++i) {
        lua_createtable(state, 0, 0);
        lua_rawseti(state, 2, i);
    }
    lua_gc(state, LUA_GCCOLLECT, 0);
    const u8 white = object[OBJECT_MARK_OFFSET] & (WHITE_BITS | BLACK_BIT);
    ok = ok && (white == 1 || white == 2);
    bool black = false;
    for (int step = 0; ok && !black && step < 100000; ++step) {
        lua_gc(state, LUA_GCSTEP, 0);
        const u8 mark = object[OBJECT_MARK_OFFSET] & (WHITE_BITS | BLACK_BIT);
        black = mark == BLACK_BIT;
        ok = black || mark == 0 || mark == 1 || mark == 2;
    }
    if (ok && black) {
        lua_pushliteral(state, "probe");
        lua_pushboolean(state, 1);
        lua_rawset(state, 1);
        ok = (object[OBJECT_MARK_OFFSET] & BLACK_BIT) == 0;
    }
    lua_close(state);
    return ok && black ? BLACK_BIT : 0;
}

} // namespace luajit_layout_detail

bool collector_marks_verified(lua_State *state)
{
    static std::once_flag once;
    if (!table_fill_verified(state))
        return false;
    std::call_once(once, [] { g_layout.black_bit = luajit_layout_detail::probe_black_bit(); });
    return g_layout.black_bit != 0;
}

bool layout_verified(lua_State *state)
{
    static std::once_flag once;
    static bool verified = false;
    std::call_once(once, [state] {
        verified = luajit_layout_detail::probe(state);
        luajit_layout_detail::g_layout_known.store(verified, std::memory_order_relaxed);
    });
    return verified;
}

bool table_fill_verified(lua_State *state)
{
    static std::once_flag once;
    static bool verified = false;
    if (!layout_verified(state))
        return false;
    std::call_once(once, [state] {
        verified = luajit_layout_detail::probe_table_fill(state);
        luajit_layout_detail::g_table_fill_known.store(verified, std::memory_order_relaxed);
    });
    return verified;
}

bool fill_new_table(lua_State *state, int first, u32 count, u32 array_count, u32 hash_count)
{
    return luajit_layout_detail::g_table_fill_known.load(std::memory_order_relaxed) &&
           luajit_layout_detail::fill_table(state, first, count, array_count, hash_count);
}

void LightUserdataDecoder::learn(lua_State *state, const void *address)
{
    using luajit_layout_detail::LOW_BITS;
    if (m_count == MAX_SEGMENTS || !lua_checkstack(state, 2))
        return;
    lua_createtable(state, 2, 0);
    lua_pushlightuserdata(state, const_cast<void *>(address));
    lua_rawseti(state, -2, 1);
    const u8 *table = static_cast<const u8 *>(lua_topointer(state, -1));
    const RawValue raw = table_array_size(table) > 1 ? table_array(table)[1] : 0;
    lua_pop(state, 1);
    if (raw_kind(raw) != RawKind::LightUserdata || (raw & LOW_BITS) != (u64(address) & LOW_BITS))
        return;
    const u64 segment = raw & ~LOW_BITS;
    for (u32 i = 0; i < m_count; ++i)
        if (m_segment_bits[i] == segment)
            return;
    m_segment_bits[m_count] = segment;
    m_high_bits[m_count] = u64(address) & ~LOW_BITS;
    ++m_count;
}

void LightUserdataDecoder::remember(RawValue v, const void *pointer)
{
    using luajit_layout_detail::LOW_BITS;
    const u64 segment = v & ~LOW_BITS;
    if (m_count == MAX_SEGMENTS || raw_kind(v) != RawKind::LightUserdata || (v & LOW_BITS) != (u64(pointer) & LOW_BITS))
        return;
    for (u32 i = 0; i < m_count; ++i)
        if (m_segment_bits[i] == segment)
            return;
    m_segment_bits[m_count] = segment;
    m_high_bits[m_count] = u64(pointer) & ~LOW_BITS;
    ++m_count;
}

} // namespace ironfern::luajit_layout
