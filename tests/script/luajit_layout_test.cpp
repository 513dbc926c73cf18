// Filling a new table's array part directly: what the C API reads back (values, length, light userdata pointers)
// for small colocated and large separate arrays, and the tables and counts the fill must refuse untouched.
#include "script/luajit_layout.h"
#include "script/script_value.h"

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

} // namespace luajit_layout_test

} // namespace ironfern::script_test
