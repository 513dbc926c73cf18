#include "script/script_data.h"

#include "foundation/array.h"
#include "foundation/id_string.h"
#include "foundation/property_blob.h"
#include "script/script_data_fixture.h"
#include "support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <lua.hpp>
#include <string>
#include <vector>

namespace ironfern::script_test {

namespace script_data_test {

// set_data, get_data and has_data as a module would bind them, on one blob; unit(h) pushes a unit handle.
struct ScriptDataTest : ::testing::Test {
    ScriptDataTest()
    {
        bind("set_data", [](lua_State *L) { return script_set_data(blob_of(L), LuaStack{L, 0, 0}); });
        bind("get_data", [](lua_State *L) { return script_get_data(blob_of(L), LuaStack{L, 0, 0}); });
        bind("has_data", [](lua_State *L) { return script_has_data(blob_of(L), LuaStack{L, 0, 0}); });
        lua_register(lua.state, "unit", [](lua_State *L) {
            lua_pushlightuserdata(L, unit_script_value(UnitHandle(lua_tonumber(L, 1))));
            return 1;
        });
        baseline = live_references();
    }
    ~ScriptDataTest() override
    {
        release_script_data_lua_refs(blob);
        EXPECT_EQ(live_references(), baseline) << "every reference released at teardown";
    }

    static PropertyBlob &blob_of(lua_State *L)
    {
        return *static_cast<PropertyBlob *>(lua_touserdata(L, lua_upvalueindex(1)));
    }
    void bind(const char *name, lua_CFunction function)
    {
        lua_pushlightuserdata(lua.state, &blob);
        lua_pushcclosure(lua.state, function, 1);
        lua_setglobal(lua.state, name);
    }
    // Registry slots that hold a value: a released reference leaves a number (the free-list link) behind.
    i32 live_references()
    {
        lua_State *L = lua.state;
        i32 n = 0;
        lua_pushnil(L);
        while (lua_next(L, LUA_REGISTRYINDEX)) {
            if (lua_type(L, -2) == LUA_TNUMBER && lua_tonumber(L, -2) > 0 && lua_type(L, -1) != LUA_TNUMBER)
                ++n;
            lua_pop(L, 1);
        }
        return n;
    }
    std::vector<u32> root_keys()
    {
        Array<u32> keys(allocator);
        blob.collect_keys(PropertyBlob::ROOT, keys);
        return std::vector<u32>(keys.begin(), keys.end());
    }

    ScriptDataFixture lua;
    test::TestAllocator allocator{"script_data_blob"};
    PropertyBlob blob{allocator};
    i32 baseline = 0;
};

TEST_F(ScriptDataTest, PathsReadWriteAndReplaceAsScriptsExpect)
{
    struct Case {
        const char *chunk;
        const char *result;
    };
    const Case cases[] = {
        // A value under a path; the block above it reads as nil but exists.
        {"set_data('a', 'b', 5) return get_data('a', 'b')", "5"},
        {"set_data('a', 'b', 5) return tostring(get_data('a')) .. tostring(has_data('a'))", "niltrue"},
        // A longer path turns a plain value into a block: the 5 is gone.
        {"set_data('a', 5) set_data('a', 'b', 6) return tostring(get_data('a')) .. get_data('a', 'b')", "nil6"},
        // A failed walk gives no value at all; a missing last key gives one nil.
        {"return select('#', get_data('x', 'y')) .. select('#', get_data('x'))", "01"},
        {"set_data('x', 1) return select('#', get_data('x', 'y')) .. tostring(has_data('x', 'y'))", "0false"},
        // Numbers narrow to f32.
        {"set_data('n', 0.1) return get_data('n') == 0.1", "false"},
        {"set_data('n', 0.1) return string.format('%.9g', get_data('n'))", "0.100000001"},
        // The number 1 and the string '1' are different keys; a number is its own key.
        {"set_data(1, 'number') set_data('1', 'text') return get_data(1) .. get_data('1')", "numbertext"},
        // A key of no kind repeats the one before it.
        {"set_data('a', true, 7) return get_data('a', 'a')", "7"},
        // Strings read up to their first zero byte.
        {"set_data('s', 'ab\\0cd') return #get_data('s')", "2"},
        {"set_data('b', false) return get_data('b') == false", "true"},
        {"set_data('u', unit(0x123456)) return get_data('u') == unit(0x123456)", "true"},
        {"set_data('v', vec4(1, 2, 3, 4)) return describe(get_data('v')) == describe(vec4(1, 2, 3, 4))", "true"},
        {"set_data('v', vec2(1, 2)) return describe(get_data('v')) == describe(vec2(1, 2))", "true"},
        {"set_data('m', mat(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16)) "
         "return describe(get_data('m')) == describe(mat(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16))",
         "true"},
        {"set_data('i', id64(0xabcdef01, 0x23456789)) return describe(get_data('i')) == describe(id64(0xabcdef01, "
         "0x23456789))",
         "true"},
        // Any other light userdata is kept as the pointer it is.
        {"local p = id32(5) set_data('p', p) return get_data('p') == p", "true"},
        // nil removes the last key only; the block stays.
        {"set_data('a', 'b', 1) set_data('a', 'b', nil) return tostring(has_data('a', 'b')) .. tostring(has_data('a'))",
         "falsetrue"},
        // A coroutine has no type: the value before it stays.
        {"set_data('c', 4) set_data('c', coroutine.create(print)) return get_data('c')", "4"},
        // A table is kept by reference: the very same table comes back.
        {"local t = {} set_data('t', t) return rawequal(get_data('t'), t)", "true"},
        {"return select(2, pcall(set_data, 'only a key'))", "set_data needs at least one key and a value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chunk);
        EXPECT_EQ(lua.run(c.chunk), c.result);
        release_script_data_lua_refs(blob);
        blob.assign_bytes("\xff\xff\xff\xff\0\0\0\0", 8);
    }
}

TEST_F(ScriptDataTest, IdTemporariesAndNamesShareKeys)
{
    const u64 id = IdString64("speed").id;
    const std::string chunk = "set_data('speed', 3) return get_data(id64(" + std::to_string(id >> 32) + ", " +
                              std::to_string(id & 0xffffffffu) + "))";
    EXPECT_EQ(lua.run(chunk.c_str()), "3");
}

TEST_F(ScriptDataTest, StoredMathValuesComeBackLiveInLaterFrames)
{
    lua.run("set_data('pos', vec3(1, 2, 3))");
    lua.environment->temporaries().stale_temp_values();
    lua.environment->temporaries().stale_temp_values();
    EXPECT_EQ(lua.run("return describe(get_data('pos')) == describe(vec3(1, 2, 3))"), "true");
}

TEST_F(ScriptDataTest, ReplacingAStringMovesItOnlyWhenItsSizeChanges)
{
    lua.run("set_data('a', 'abc') set_data('b', 1)");
    const u32 a = IdString32("a").id, b = IdString32("b").id;
    // "abd" keeps the rounded size of "abc" and its place; a longer text goes to the end of the chain.
    lua.run("set_data('a', 'abd')");
    EXPECT_EQ(root_keys(), (std::vector<u32>{a, b}));
    EXPECT_EQ(lua.run("return get_data('a')"), "abd");
    lua.run("set_data('a', 'a longer text')");
    EXPECT_EQ(root_keys(), (std::vector<u32>{b, a}));
    EXPECT_EQ(lua.run("return get_data('a')"), "a longer text");
}

TEST_F(ScriptDataTest, ReferencesAreReleasedWheneverTheirValueGoes)
{
    // Each row stores tables and functions, then drops them one way; the registry must be back at its baseline
    // and the table collectable.
    struct Case {
        const char *drop;
    };
    const Case cases[] = {
        {"set_data('k', nil)"},                                        // removed
        {"set_data('k', 5)"},                                          // replaced by a plain value
        {"set_data('k', {})  set_data('k', nil)"},                     // replaced by another reference, then removed
        {"set_data('k', 'x', 1)"},                                     // buried under a block by a longer path
        {"set_data('k', coroutine.create(print)) set_data('k', nil)"}, // a coroutine changes nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.drop);
        lua.run("watch = setmetatable({}, {__mode = 'k'}) local t = {} watch[t] = true set_data('k', t)");
        EXPECT_EQ(live_references(), baseline + 1);
        lua.run(c.drop);
        EXPECT_EQ(live_references(), baseline);
        EXPECT_EQ(lua.run("collectgarbage() collectgarbage() return next(watch) == nil"), "true");
    }
    // A block holding references, replaced by a value or removed, lets go of all of them.
    lua.run("set_data('blk', 'f', print) set_data('blk', 'deep', 't', {}) set_data('blk', 1)");
    EXPECT_EQ(live_references(), baseline);
    lua.run("set_data('blk', 'f', print) set_data('blk', 'deep', 't', {}) set_data('blk', nil)");
    EXPECT_EQ(live_references(), baseline);
}

// Script data compiled into a resource or a mod is outside data: a reference record there names a state and a
// registry number that nobody took in this run. It reads as nil and is never released on a state that is not ours.
TEST_F(ScriptDataTest, AReferenceRecordFromOutsideReadsAsNilAndIsNeverReleased)
{
    struct Case {
        const char *what;
        ScriptDataReference reference;
    };
    const Case cases[] = {
        {"a made-up state", {reinterpret_cast<lua_State *>(uintptr_t(0x1234560)), 3, 0}},
        {"no state, the environment's own slot", {nullptr, ENVIRONMENT_REGISTRY_REF, 0}},
        {"this state, the environment's own slot", {lua.state, ENVIRONMENT_REGISTRY_REF, 0}},
        {"this state, the userdata cache", {lua.state, USERDATA_CACHE_REGISTRY_REF, 0}},
    };
    const u32 key = 77;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(blob.set(PropertyBlob::ROOT, key, u32(ScriptDataType::LuaReference), sizeof c.reference,
                             &c.reference));
        EXPECT_EQ(lua.run("return tostring(get_data(77))"), "nil");
        // Would call luaL_unref through the made-up pointer.
        release_script_data_lua_refs(blob);
        blob.remove(PropertyBlob::ROOT, key);
    }
}

TEST_F(ScriptDataTest, TeardownReleaseCoversNestedBlocksAndIsSafeTwice)
{
    lua.run("set_data('f', print) set_data('a', 'b', 'c', {}) set_data('a', 'u', newproxy(true)) set_data('n', 1)");
    EXPECT_EQ(live_references(), baseline + 3);
    release_script_data_lua_refs(blob);
    EXPECT_EQ(live_references(), baseline);
    // The records stay but name no reference: they read as nil, and a second release frees nothing twice.
    EXPECT_EQ(lua.run("return tostring(get_data('f')) .. tostring(has_data('f')) .. get_data('n')"), "niltrue1");
    release_script_data_lua_refs(blob);
    // Had a number gone on the free list twice, two of these would share it.
    EXPECT_EQ(lua.run("local a, b, c = {1}, {2}, {3} set_data('x1', a) set_data('x2', b) set_data('x3', c) "
                      "return get_data('x1')[1] .. get_data('x2')[1] .. get_data('x3')[1]"),
              "123");
}

TEST_F(ScriptDataTest, AReferenceTakenInACoroutineOutlivesIt)
{
    lua.run("local co = coroutine.create(function() set_data('t', {42}) end) coroutine.resume(co)");
    lua.run("collectgarbage() collectgarbage()");
    const u32 r = blob.find(PropertyBlob::ROOT, IdString32("t").id);
    ASSERT_NE(r, PropertyBlob::END);
    ScriptDataReference reference;
    std::memcpy(&reference, blob.record_value(r), sizeof reference);
    EXPECT_EQ(reference.state, lua.state) << "the main thread, not the collected coroutine";
    EXPECT_EQ(lua.run("return get_data('t')[1]"), "42");
    release_script_data_lua_refs(blob);
    EXPECT_EQ(live_references(), baseline);
}

} // namespace script_data_test

} // namespace ironfern::script_test
