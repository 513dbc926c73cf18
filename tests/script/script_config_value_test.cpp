#include "script/script_config_value.h"

#include "foundation/compiled_settings.h"
#include "foundation/config_value.h"
#include "script/script_data_fixture.h"
#include "support/config_dump.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>
#include <lua.hpp>
#include <string>

namespace ironfern::script_test {

namespace script_config_value_test {

struct ScriptConfigValueTest : ::testing::Test {
    ScriptDataFixture lua;
    test::TestAllocator allocator{"script_config_value_test"};

    // The chunk's result converted over a destination holding "previous"; the dump, or "failed: " and the dump.
    std::string convert(const char *chunk)
    {
        ConfigValue destination(allocator);
        destination.set_string("previous");
        lua.push(chunk);
        const bool ok = config_value_from_script(LuaStack{lua.state, 0, 0}, -1, destination);
        lua_pop(lua.state, 1);
        return (ok ? "" : "failed: ") + test::config_dump(destination);
    }
};

TEST_F(ScriptConfigValueTest, LuaValuesBecomeConfigValues)
{
    struct Case {
        const char *chunk;
        const char *dump;
    };
    const Case cases[] = {
        {"return true", "true"},
        {"return 2.5", "2.5"},
        {"return 'a\\0b'", "\"a\\x00b\""},
        {"return nil", "null"},
        // An array of two numbers; the empty table is an empty array.
        {"return {10, 20}", "[10,20]"},
        {"return {}", "[]"},
        {"return {a = 1, b = {true, 'x', {c = {}}}}", "{a:1,b:[true,\"x\",{c:[]}]}"},
        // Keys are element numbers: gaps fill with nil; keys that are no positive integers are skipped.
        {"local t = {10, 20, [5] = 50} return t", "[10,20,null,null,50]"},
        {"return {10, [0] = 'zero', [-1] = 'negative', [1.5] = 'fraction', [true] = 'bool'}", "[10]"},
        // Vector temporaries become objects, never vectors.
        {"return vec3(1, 2, 3)", "{x:1,y:2,z:3}"},
        {"return vec2(1, 2)", "{x:1,y:2}"},
        {"return vec4(1, 2, 3, 4)", "{w:4,x:1,y:2,z:3}"},
        {"return {pos = vec3(0, 0, 1)}", "{pos:{x:0,y:0,z:1}}"},
        // Values without a form leave the destination alone, and are left out of tables.
        {"return print", "\"previous\""},
        {"return {a = 1, f = print}", "{a:1}"},
        // A table that contains itself cannot be converted; the destination keeps its value.
        {"local t = {} t.t = t return t", "failed: \"previous\""},
        {"local t = {} t[1] = t return t", "failed: \"previous\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chunk);
        EXPECT_EQ(convert(c.chunk), c.dump);
        EXPECT_EQ(lua_gettop(lua.state), 0);
    }
}

TEST_F(ScriptConfigValueTest, ObjectsTakeNumberKeysAsText)
{
    // Which key traversal gives first decides the form; this table's order is fixed by its construction, so
    // look at it rather than assume it.
    lua.run("mixed = {name = 'n'} mixed[7] = 'seven' mixed[true] = 'skipped'");
    const std::string first = lua.run("return type(next(mixed))");
    EXPECT_EQ(convert("return mixed"),
              first == "string" ? "{7:\"seven\",name:\"n\"}" : "[null,null,null,null,null,null,\"seven\"]");
}

TEST_F(ScriptConfigValueTest, ConfigValuesAndCompiledSettingsReachScriptsAsTables)
{
    ConfigValue tree(allocator);
    ASSERT_EQ(test::config_parse_exact("big = 16777217 f = 0.5 s = \"text\" yes = true none = null "
                                       "list = [1 2 3] o = {inner = [\"a\" \"b\"]}",
                                       tree),
              "");
    // The compiled form carries integers as i32 and hands them to scripts through f32.
    ConfigBlob blob = config_to_blob(allocator, tree);
    ASSERT_NE(blob.blob, nullptr);
    const char *check = "local v = ... return string.format('%.17g %g %s %s %s %d%d%d %s%s', v.big, v.f, v.s, "
                        "tostring(v.yes), tostring(v.none), v.list[1], v.list[2], v.list[3], v.o.inner[1], "
                        "v.o.inner[2])";
    push_const_config_value(lua.state, ConstConfigValue::root(blob.blob));
    lua_setglobal(lua.state, "compiled");
    push_config_value(LuaStack{lua.state, 0, 0}, tree);
    lua_setglobal(lua.state, "dynamic");
    EXPECT_EQ(lua.run((std::string("return (function(...) ") + check + " end)(compiled)").c_str()),
              "16777216 0.5 text true nil 123 ab");
    EXPECT_EQ(lua.run((std::string("return (function(...) ") + check + " end)(dynamic)").c_str()),
              "16777217 0.5 text true nil 123 ab");
    allocator.deallocate(blob.blob);
}

TEST_F(ScriptConfigValueTest, AScriptTableSurvivesTheRoundTripThroughAConfigValue)
{
    ConfigValue tree(allocator);
    lua.push("return {window = {size = vec2(1280, 720), title = 'Game'}, volumes = {0.5, 1}}");
    ASSERT_TRUE(config_value_from_script(LuaStack{lua.state, 0, 0}, 1, tree));
    lua_pop(lua.state, 1);
    push_config_value(LuaStack{lua.state, 0, 0}, tree);
    lua_setglobal(lua.state, "back");
    EXPECT_EQ(lua.run("return back.window.size.x .. 'x' .. back.window.size.y .. ' ' .. back.window.title .. ' ' .. "
                      "back.volumes[1] .. ',' .. back.volumes[2]"),
              "1280x720 Game 0.5,1");
}

} // namespace script_config_value_test

} // namespace ironfern::script_test
