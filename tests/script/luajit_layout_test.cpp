// Filling a new table's array part directly: what the C API reads back (values, length, light userdata pointers)
// for small colocated and large separate arrays, and the tables and counts the fill must refuse untouched.
#include "script/luajit_layout.h"
#include "script/script_value.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <lua.hpp>
#include <vector>

namespace ironfern::script_test {

namespace luajit_layout_test {

using namespace luajit_layout;

struct State {
    lua_State *L = luaL_newstate();
    ~State() { lua_close(L); }
};

RawValue raw_of(f64 x)
{
    RawValue v;
    std::memcpy(&v, &x, 8);
    return v;
}

TEST(LuajitLayout, AFilledNewArrayReadsBackThroughTheApi)
{
    State s;
    ASSERT_TRUE(layout_verified(s.L));
    LightUserdataDecoder entities;
    entities.learn(s.L, entity_script_value(0));
    for (u32 count : {1u, 2u, 15u, 16u, 17u, 20000u}) {
        SCOPED_TRACE(count);
        // Entity values and ids alternate, as in an instance list; odd slots hold entities.
        std::vector<RawValue> values(count);
        for (u32 i = 0; i < count; ++i) {
            if (i % 2 == 0)
                ASSERT_TRUE(entities.encode(entity_script_value(0x3fffffffu - i), values[i]));
            else
                values[i] = raw_of(f64(i) * 1.5);
        }
        lua_createtable(s.L, int(count), 0);
        ASSERT_TRUE(fill_new_array(s.L, -1, values.data(), count));
        EXPECT_EQ(lua_objlen(s.L, -1), count);
        for (u32 i = 0; i < count; ++i) {
            lua_rawgeti(s.L, -1, int(i + 1));
            if (i % 2 == 0) {
                ASSERT_EQ(lua_type(s.L, -1), LUA_TLIGHTUSERDATA) << i;
                EXPECT_EQ(lua_touserdata(s.L, -1), entity_script_value(0x3fffffffu - i)) << i;
            } else {
                ASSERT_EQ(lua_type(s.L, -1), LUA_TNUMBER) << i;
                EXPECT_EQ(lua_tonumber(s.L, -1), f64(i) * 1.5) << i;
            }
            lua_pop(s.L, 1);
        }
        // The table behaves as any other afterwards: it grows and collects.
        lua_pushboolean(s.L, 1);
        lua_rawseti(s.L, -2, int(count + 1));
        EXPECT_EQ(lua_objlen(s.L, -1), count + 1);
        lua_pop(s.L, 1);
        lua_gc(s.L, LUA_GCCOLLECT, 0);
    }
}

TEST(LuajitLayout, AFillThatDoesNotFitTheTableWritesNothing)
{
    State s;
    ASSERT_TRUE(layout_verified(s.L));
    const RawValue values[4] = {raw_of(1), raw_of(2), raw_of(3), raw_of(4)};
    struct Case {
        const char *what;
        void (*push)(lua_State *);
        u32 count;
    };
    const Case cases[] = {
        {"a number", [](lua_State *L) { lua_pushnumber(L, 4); }, 4},
        {"a smaller array", [](lua_State *L) { lua_createtable(L, 3, 0); }, 4},
        {"a larger array", [](lua_State *L) { lua_createtable(L, 5, 0); }, 4},
        {"no array", [](lua_State *L) { lua_createtable(L, 0, 4); }, 4},
        {"nothing to write", [](lua_State *L) { lua_createtable(L, 0, 0); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.push(s.L);
        EXPECT_FALSE(fill_new_array(s.L, -1, values, c.count));
        if (lua_istable(s.L, -1)) {
            EXPECT_EQ(lua_objlen(s.L, -1), 0u);
            lua_pushnil(s.L);
            EXPECT_EQ(lua_next(s.L, -2), 0);
        }
        lua_settop(s.L, 0);
    }
    // An index outside the frame.
    EXPECT_FALSE(fill_new_array(s.L, -1, values, 4));
    EXPECT_FALSE(fill_new_array(s.L, 3, values, 4));
}

// Pushes count pairs {value, key}: keys 1..integers (every other pair while they last) and names "field N"
// (repeated every `repeat` names when repeat > 0), values numbers, strings and tables in turn.
void push_pairs(lua_State *L, u32 integers, u32 names, u32 repeat)
{
    u32 integer = 0;
    u32 name = 0;
    for (u32 i = 0; i < integers + names; ++i) {
        switch (i % 3) {
        case 0: lua_pushnumber(L, f64(i) * 0.25); break;
        case 1: lua_pushfstring(L, "value %d", int(i)); break;
        default: lua_createtable(L, 0, 0); break;
        }
        if (integer < integers && (i % 2 == 0 || name == names))
            lua_pushnumber(L, f64(++integer));
        else
            lua_pushfstring(L, "field %d", int(repeat ? name++ % repeat : name++));
    }
}

// The keys and values of the table at index in lua_next's order, as raw values.
std::vector<RawValue> traversal(lua_State *L, int index)
{
    std::vector<RawValue> out;
    lua_pushnil(L);
    while (lua_next(L, index)) {
        RawValue key = 0, value = 0;
        stack_value(L, -2, key);
        stack_value(L, -1, value);
        out.push_back(key);
        out.push_back(value);
        lua_pop(L, 1);
    }
    return out;
}

TEST(LuajitLayout, AFilledNewTableIsTheTableTheApiBuilds)
{
    State s;
    ASSERT_TRUE(table_fill_verified(s.L));
    struct Case {
        u32 integers, names, repeat;
    };
    // Array only, names only (from one node to many colliding), both, and names given again.
    const Case cases[] = {{3, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 5, 0}, {4, 7, 0}, {0, 300, 0}, {100, 1000, 0},
                          {0, 40, 9}, {2, 17, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.integers << " integers, " << c.names << " names");
        const u32 count = c.integers + c.names;
        ASSERT_TRUE(lua_checkstack(s.L, int(2 * count + 4)));
        push_pairs(s.L, c.integers, c.names, c.repeat);
        lua_createtable(s.L, int(c.integers), int(c.names));
        const int api = lua_gettop(s.L);
        for (u32 i = 0; i < count; ++i) {
            const int value = 1 + int(2 * i);
            if (lua_type(s.L, value + 1) == LUA_TNUMBER) {
                lua_pushvalue(s.L, value);
                lua_rawseti(s.L, api, int(lua_tonumber(s.L, value + 1)));
            } else {
                lua_pushvalue(s.L, value + 1);
                lua_pushvalue(s.L, value);
                lua_rawset(s.L, api);
            }
        }
        lua_createtable(s.L, int(c.integers), int(c.names));
        const int direct = lua_gettop(s.L);
        ASSERT_TRUE(fill_new_table(s.L, 1, count, c.integers, c.names));
        // The same order of traversal means the same slots and chains; every key reads back.
        EXPECT_EQ(traversal(s.L, direct), traversal(s.L, api));
        EXPECT_EQ(lua_objlen(s.L, direct), c.integers);
        for (u32 i = 0; i < count; ++i) {
            lua_pushvalue(s.L, 2 + int(2 * i));
            lua_rawget(s.L, direct);
            lua_pushvalue(s.L, 2 + int(2 * i));
            lua_rawget(s.L, api);
            EXPECT_TRUE(lua_rawequal(s.L, -1, -2)) << i;
            lua_pop(s.L, 2);
        }
        // It grows as any other table once full.
        for (int i = 0; i < 50; ++i) {
            lua_pushfstring(s.L, "later %d", i);
            lua_pushboolean(s.L, 1);
            lua_rawset(s.L, direct);
        }
        lua_pushliteral(s.L, "later 49");
        lua_rawget(s.L, direct);
        EXPECT_EQ(lua_toboolean(s.L, -1), 1);
        lua_settop(s.L, 0);
        lua_gc(s.L, LUA_GCCOLLECT, 0);
    }
}

TEST(LuajitLayout, AFillOfOtherKeysOrTablesIsRefused)
{
    State s;
    ASSERT_TRUE(table_fill_verified(s.L));
    struct Case {
        const char *what;
        void (*push_key)(lua_State *);
        u32 array_count, hash_count;
        bool touched;
        bool nil_value;
    };
    const Case cases[] = {
        {"a boolean key", [](lua_State *L) { lua_pushboolean(L, 1); }, 2, 2, false, false},
        {"key 0", [](lua_State *L) { lua_pushnumber(L, 0); }, 2, 2, false, false},
        {"a key past the array", [](lua_State *L) { lua_pushnumber(L, 3); }, 2, 2, false, false},
        {"a fractional key", [](lua_State *L) { lua_pushnumber(L, 1.5); }, 2, 2, false, false},
        {"a table key", [](lua_State *L) { lua_createtable(L, 0, 0); }, 2, 2, false, false},
        {"more names than the hash part takes", [](lua_State *L) { lua_pushliteral(L, "c"); }, 2, 1, false, false},
        {"a nil value", [](lua_State *L) { lua_pushliteral(L, "c"); }, 2, 2, false, true},
        {"a table filled before", [](lua_State *L) { lua_pushliteral(L, "c"); }, 2, 2, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Pairs {10, 1}, {20, "a"}, then {30 or nil, the key of the case}.
        lua_pushnumber(s.L, 10);
        lua_pushnumber(s.L, 1);
        lua_pushnumber(s.L, 20);
        lua_pushliteral(s.L, "a");
        if (c.nil_value)
            lua_pushnil(s.L);
        else
            lua_pushnumber(s.L, 30);
        c.push_key(s.L);
        lua_createtable(s.L, int(c.array_count), int(c.hash_count));
        // Names in every node of its hash part: "c" finds none free.
        if (c.touched) {
            for (const char *name : {"b", "d"}) {
                lua_pushstring(s.L, name);
                lua_pushboolean(s.L, 1);
                lua_rawset(s.L, -3);
            }
        }
        EXPECT_FALSE(fill_new_table(s.L, 1, 3, c.array_count, c.hash_count));
        // Whatever was written leaves a sound table.
        const std::vector<RawValue> entries = traversal(s.L, 7);
        EXPECT_LE(entries.size(), 8u);
        lua_settop(s.L, 0);
        lua_gc(s.L, LUA_GCCOLLECT, 0);
    }
    // Slots that are not below the table.
    lua_createtable(s.L, 1, 0);
    EXPECT_FALSE(fill_new_table(s.L, 1, 2, 1, 0));
    EXPECT_FALSE(fill_new_table(s.L, 0, 0, 1, 0));
}

// A table the collector has traversed (black) owes a barrier for a value stored into it: the filler refuses it until
// a store through the API has taken the barrier, and every value put before and after survives the cycle.
TEST(LuajitLayout, AFillerRefusesATableTheCollectorMarkedBlack)
{
    State s;
    ASSERT_TRUE(collector_marks_verified(s.L));
    lua_createtable(s.L, 0, 4);
    RawValue table;
    ASSERT_TRUE(stack_value(s.L, 1, table));
    // Enough other tables that the cycle takes many steps.
    lua_createtable(s.L, 2000, 0);
    for (int i = 1; i <= 2000; ++i) {
        lua_createtable(s.L, 0, 0);
        lua_rawseti(s.L, 2, i);
    }
    TableFiller filler;
    ASSERT_TRUE(filler.bind(table, 0, 4, g_layout.black_bit));
    lua_pushliteral(s.L, "before");
    RawValue key;
    ASSERT_TRUE(stack_value(s.L, -1, key));
    EXPECT_TRUE(filler.put(raw_of(1), key));
    filler.finish();
    lua_pop(s.L, 1);
    lua_gc(s.L, LUA_GCCOLLECT, 0);
    const u8 *object = raw_object(table);
    int steps = 0;
    while (!(object[8] & g_layout.black_bit) && steps++ < 100000)
        lua_gc(s.L, LUA_GCSTEP, 0);
    ASSERT_TRUE(object[8] & g_layout.black_bit);
    lua_pushliteral(s.L, "while black");
    ASSERT_TRUE(stack_value(s.L, -1, key));
    ASSERT_TRUE(filler.bind_made(table, g_layout.black_bit));
    EXPECT_FALSE(filler.put(raw_of(2), key));
    lua_pushnumber(s.L, 2);
    lua_rawset(s.L, 1);
    EXPECT_FALSE(object[8] & g_layout.black_bit);
    ASSERT_TRUE(filler.bind_made(table, g_layout.black_bit));
    lua_pushliteral(s.L, "after");
    ASSERT_TRUE(stack_value(s.L, -1, key));
    EXPECT_TRUE(filler.put(raw_of(3), key));
    filler.finish();
    lua_pop(s.L, 1);
    lua_gc(s.L, LUA_GCCOLLECT, 0);
    for (const auto &[name, value] :
         {std::pair{"before", 1.0}, std::pair{"while black", 2.0}, std::pair{"after", 3.0}}) {
        lua_getfield(s.L, 1, name);
        EXPECT_EQ(lua_tonumber(s.L, -1), value) << name;
        lua_pop(s.L, 1);
    }
}

TEST(LuajitLayout, LightUserdataEncodeOnlyAddressesOfTaughtSegments)
{
    State s;
    ASSERT_TRUE(layout_verified(s.L));
    LightUserdataDecoder decoder;
    RawValue v = 0;
    EXPECT_FALSE(decoder.encode(entity_script_value(7), v));
    decoder.learn(s.L, entity_script_value(0));
    int on_the_stack = 0;
    EXPECT_FALSE(decoder.encode(&on_the_stack, v));
    // What it encodes decodes back and is what the API pushes.
    ASSERT_TRUE(decoder.encode(entity_script_value(7), v));
    const void *back = nullptr;
    ASSERT_TRUE(decoder.decode(v, back));
    EXPECT_EQ(back, entity_script_value(7));
    lua_pushlightuserdata(s.L, entity_script_value(7));
    RawValue pushed = 0;
    ASSERT_TRUE(stack_value(s.L, -1, pushed));
    EXPECT_EQ(pushed, v);
}

// Every taught segment decodes and encodes as the API pushes it, the first and the later ones alike, and a
// decoder taught nothing takes no value for a light userdata (a raw value with all its upper bits clear included).
TEST(LuajitLayout, LightUserdataOfEveryTaughtSegmentRoundTrips)
{
    State s;
    ASSERT_TRUE(layout_verified(s.L));
    LightUserdataDecoder decoder;
    const void *back = nullptr;
    RawValue v = 0;
    for (const RawValue raw : {RawValue(0), RawValue(1), RawValue(0x1230)}) {
        EXPECT_FALSE(decoder.decode(raw, back)) << raw;
        EXPECT_FALSE(decoder.encode(reinterpret_cast<const void *>(raw), v)) << raw;
    }
    // Addresses in segments of their own (never dereferenced).
    const auto address = [](u64 segment, u64 low) { return reinterpret_cast<void *>((segment << 39) | low); };
    const u64 segments[] = {5, 1, 9, 3};
    for (const u64 segment : segments)
        decoder.learn(s.L, address(segment, 0x40));
    const u64 lows[] = {0x10, 0x7fffffff00, 0x1234567};
    for (const u64 segment : segments) {
        for (const u64 low : lows) {
            void *p = address(segment, low);
            lua_pushlightuserdata(s.L, p);
            RawValue pushed = 0;
            ASSERT_TRUE(stack_value(s.L, -1, pushed));
            lua_pop(s.L, 1);
            ASSERT_TRUE(decoder.encode(p, v)) << segment << " " << low;
            EXPECT_EQ(v, pushed) << segment << " " << low;
            ASSERT_TRUE(decoder.decode(pushed, back)) << segment << " " << low;
            EXPECT_EQ(back, p) << segment << " " << low;
        }
    }
    EXPECT_FALSE(decoder.encode(address(7, 0x40), v));
    EXPECT_FALSE(decoder.decode(RawValue(0x40), back));
}

void *counting_allocate(void *data, void *block, size_t, size_t size)
{
    ++*static_cast<u64 *>(data);
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, size);
}

// The allocator read from the global record is lua_getallocf's, for a state of the library's allocator and one of
// the caller's (with its data), and for their coroutines.
TEST(LuajitLayout, TheStatesAllocatorIsReadAsTheApiAnswersIt)
{
    State library;
    ASSERT_TRUE(layout_verified(library.L));
    ASSERT_NE(g_layout.allocator_offset, Layout::NO_OFFSET);
    u64 allocations = 0;
    lua_State *own = lua_newstate(counting_allocate, &allocations);
    ASSERT_NE(own, nullptr);
    for (lua_State *state : {library.L, own}) {
        lua_State *states[] = {state, lua_newthread(state)};
        for (lua_State *s : states) {
            void *api_data = nullptr, *data = nullptr;
            const lua_Alloc api = lua_getallocf(s, &api_data);
            EXPECT_EQ(state_allocator<lua_Alloc>(s, data), api);
            EXPECT_EQ(data, api_data);
        }
        lua_pop(state, 1);
    }
    void *data = nullptr;
    EXPECT_EQ(state_allocator<lua_Alloc>(own, data), &counting_allocate);
    EXPECT_EQ(data, &allocations);
    lua_close(own);
}

} // namespace luajit_layout_test

} // namespace ironfern::script_test
