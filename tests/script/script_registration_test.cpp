/*
 * Checks the helpers that register C functions, constants, sub-tables and console commands in a
 * Lua state, mostly by running short chunks and comparing their result as text. Each test gets a
 * fresh state from the fixture, registers through the helpers first, then reads back through the
 * ironfern namespace, the registry or globals. The small C functions serve as registered targets
 * with recognisable results. Log output is routed into the fixture's warnings for the length of a
 * test, and teardown requires an empty Lua stack, so a helper that leaves a value behind fails
 * whichever test called it.
 */
#include "script/script_registration.h"

#include "foundation/log.h"

#include <gtest/gtest.h>
#include <lua.hpp>
#include <string>
#include <vector>

namespace ironfern {
namespace script_registration_test {

// Owns copies of both strings, so an entry stays valid after the log call that produced it
// returns.
struct Warning {
    std::string category;
    std::string text;
};

// The user pointer must be the vector given to set_log_sink; other levels are dropped, so tests
// can count warnings exactly.
void record_warning(LogLevel level, const char *category, const char *text, void *user)
{
    if (level == LogLevel::Warning)
        static_cast<std::vector<Warning> *>(user)->push_back({category, text});
}

// Returns two results so that a wrapper passing on only the first is noticed: 4 and 5 give 9 and
// "second", which the chunks join as "9second".
int add_numbers(lua_State *state)
{
    lua_pushnumber(state, lua_tonumber(state, 1) + lua_tonumber(state, 2));
    lua_pushstring(state, "second");
    return 2;
}

// Hands back the closure's first upvalue, which shows whether the data pointer given at
// registration arrived there.
int return_upvalue(lua_State *state)
{
    lua_pushvalue(state, lua_upvalueindex(1));
    return 1;
}

int return_called(lua_State *state)
{
    lua_pushstring(state, "called");
    return 1;
}

class ScriptRegistrationTest : public ::testing::Test {
protected:
    ScriptRegistrationTest()
    {
        luaL_openlibs(state);
        // The sink keeps a pointer to the member vector, so it has to be detached before the
        // fixture's members are destroyed.
        set_log_sink(record_warning, &warnings);
    }
    ~ScriptRegistrationTest() override
    {
        // The stack has to be read before lua_close, after which the state may no longer be used.
        EXPECT_EQ(lua_gettop(state), 0) << "a helper left values on the stack";
        lua_close(state);
        // Detached only after the state is closed, so anything logged while closing still has a
        // live vector to go to.
        set_log_sink(nullptr, nullptr);
    }

    // Runs a chunk that must succeed and returns its single result as text (tostring).
    std::string run(const char *script)
    {
        // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
        // value. If loading fails, the error text sits where the chunk would be, and the protected
        // call below fails on calling a string.
        EXPECT_EQ(luaL_loadstring(state, script), 0) << script;
        // Asking for one result pads with nil or drops extras, so exactly one value is left on
        // success and on failure alike.
        if (lua_pcall(state, 0, 1, 0) != 0) {
            std::string message = lua_tostring(state, -1);
            lua_pop(state, 1);
            ADD_FAILURE() << script << ": " << message;
            return message;
        }
        lua_getglobal(state, "tostring");
        // Moves the function below its argument, the order lua_call expects.
        lua_insert(state, -2);
        lua_call(state, 1, 1);
        // Copied before the pop, since Lua may free the string once it is off the stack.
        std::string result = lua_tostring(state, -1);
        lua_pop(state, 1);
        return result;
    }

    lua_State *state = luaL_newstate();
    std::vector<Warning> warnings;
};

TEST_F(ScriptRegistrationTest, ModulesLiveInTheRegistryAndTheNamespaceNotInGlobals)
{
    register_script_function(state, "World", "add", add_numbers);
    register_script_enum(state, "Constants", "PI", 3.5);
    struct Case {
        const char *script;
        const char *expected;
    };
    const Case cases[] = {
        {"return ironfern.World == vek.World", "true"},
        {"return ironfern.World == debug.getregistry().World", "true"},
        // Modules are not globals unless a script makes them so.
        {"return rawget(_G, 'World') == nil", "true"},
        {"return ironfern.World._name", "World"},
        {"return ironfern.World.__index == ironfern.World", "true"},
        // A module that only received constants still has its __index and _name.
        {"return ironfern.Constants._name .. ' ' .. tostring(ironfern.Constants.__index == ironfern.Constants)",
         "Constants true"},
        {"local a, b = vek.World.add(1, 2) return a .. b", "3second"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run(c.script), c.expected) << c.script;
}

TEST_F(ScriptRegistrationTest, ConstantsSubTablesAliasesAndUpvalues)
{
    // Only the address is used, as a recognisable pointer.
    static int device = 0;
    register_script_bool(state, "Pad1", "HAS_RUMBLE", true);
    register_script_string(state, "Pad1", "TYPE", "xbox");
    register_script_enum_in_table(state, "Actor", "Filter", "STATIC", 1);
    // Must add to the Filter table made by the call before; if it replaced that table, STATIC
    // would be nil and the sum 1 + 2 would raise an error.
    register_script_enum_in_table(state, "Actor", "Filter", "DYNAMIC", 2);
    register_script_function(state, "Pad1", "device", return_upvalue, &device);
    register_script_plain_function(state, "Pad1", "name", return_called);
    register_script_alias(state, "Pad1", "alias", "name");
    struct Case {
        const char *script;
        const char *expected;
    };
    const Case cases[] = {
        {"return ironfern.Pad1.HAS_RUMBLE", "true"},
        {"return ironfern.Pad1.TYPE", "xbox"},
        {"return ironfern.Actor.Filter.STATIC + ironfern.Actor.Filter.DYNAMIC", "3"},
        {"return ironfern.Actor.Filter._name", "Filter"},
        {"return ironfern.Actor.Filter.__index == ironfern.Actor.Filter", "true"},
        {"return type(ironfern.Pad1.device())", "userdata"},
        {"return ironfern.Pad1.alias == ironfern.Pad1.name", "true"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run(c.script), c.expected) << c.script;
    // Bypasses run(), which would turn the pointer into text; the result stays on the stack to be
    // compared and must be popped for the teardown check.
    ASSERT_EQ(luaL_dostring(state, "return ironfern.Pad1.device()"), 0);
    EXPECT_EQ(lua_touserdata(state, -1), &device);
    lua_pop(state, 1);
}

TEST_F(ScriptRegistrationTest, CallMetamethodOnTheModuleTableVersusOnItsUserdata)
{
    register_script_metamethod(state, "Vector3Box", "__call", return_called);
    // Lua looks for __call in a value's metatable, not in the value itself. Stored in the module,
    // it therefore doesn't make the module table callable, unlike the metamethod registered above.
    register_script_function(state, "Other", "__call", return_called);
    EXPECT_EQ(run("return ironfern.Vector3Box()"), "called");
    EXPECT_EQ(run("return (pcall(ironfern.Other))"), "false");
    // The module is the metatable of its userdata: its own __call applies to the userdata.
    EXPECT_EQ(run("local u = newproxy(true) debug.setmetatable(u, ironfern.Other) return u()"), "called");
}

TEST_F(ScriptRegistrationTest, RemovedFunctionsRaiseExactlyTheirMessageAndDeprecatedOnesWarnAndWork)
{
    register_script_removed_function(state, "World", "old", "World.old was removed, use World.new");
    register_script_deprecated_function(state, "World", "legacy_add", add_numbers, "legacy_add is deprecated");
    EXPECT_EQ(run("local ok, message = pcall(ironfern.World.old, 1, 'x', {}) return message"),
              "World.old was removed, use World.new");
    EXPECT_EQ(run("local a, b = ironfern.World.legacy_add(4, 5) return a .. b"), "9second");
    EXPECT_EQ(run("local a, b = ironfern.World.legacy_add(1, 1) return a .. b"), "2second");
    // One warning per call: there is no once-only flag.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].category, "Lua");
    EXPECT_EQ(warnings[0].text, "legacy_add is deprecated");
}

TEST_F(ScriptRegistrationTest, ClearingAndRemovingLeaveTheModuleInPlace)
{
    register_script_function(state, "Plugin", "a", return_called);
    register_script_function(state, "Plugin", "b", return_called);
    remove_script_function(state, "Plugin", "b");
    EXPECT_EQ(run("return ironfern.Plugin.b == nil and ironfern.Plugin.a ~= nil"), "true");
    // Empties the table, _name and __index included, but keeps the table itself, so the namespace
    // and the registry still share it.
    clear_script_module(state, "Plugin");
    EXPECT_EQ(run("return next(ironfern.Plugin) == nil and ironfern.Plugin == debug.getregistry().Plugin"), "true");
    // The module exists, so re-registering does not bring back __index and _name.
    register_script_function(state, "Plugin", "a", return_called);
    EXPECT_EQ(run("return tostring(ironfern.Plugin._name) .. ' ' .. ironfern.Plugin.a()"), "nil called");
    // Helpers on modules that do not exist do nothing.
    clear_script_module(state, "Missing");
    remove_script_function(state, "Missing", "x");
}

TEST_F(ScriptRegistrationTest, NamespaceAndGlobalFunctionsAndConsoleCommands)
{
    register_script_namespace_function(state, "Color", return_called);
    register_script_global_function(state, "engine_tostring", return_called);
    // The null pair ends the list and is not stored: subindex keeps the two names in order with
    // length 2, while sub maps each name to its description.
    const ConsoleSubcommand subs[] = {{"textures", "Texture usage"}, {"meshes", "Mesh usage"}, {nullptr, nullptr}};
    register_console_command(state, "streamer_stats", return_called, "Print streamer usage", subs);
    // A null list still has to give empty sub and subindex tables, or the chunk that inspects them
    // would raise an error.
    register_console_command(state, "quiet", return_called, "No sub-commands", nullptr);
    struct Case {
        const char *script;
        const char *expected;
    };
    const Case cases[] = {
        {"return ironfern.Color() .. tostring(rawget(_G, 'Color'))", "callednil"},
        {"return engine_tostring()", "called"},
        {"return ironfern.Console.streamer_stats()", "called"},
        {"return ironfern.ConsoleHelp.streamer_stats.desc", "Print streamer usage"},
        {"local h = ironfern.ConsoleHelp.streamer_stats return h.subindex[1] .. ',' .. h.subindex[2] .. ',' .. "
         "h.sub.meshes .. ',' .. #h.subindex",
         "textures,meshes,Mesh usage,2"},
        {"return next(ironfern.ConsoleHelp.quiet.sub) == nil and #ironfern.ConsoleHelp.quiet.subindex == 0", "true"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run(c.script), c.expected) << c.script;
}

TEST_F(ScriptRegistrationTest, LightUserdataShareOneMetatable)
{
    register_script_function(state, "LightUserData", "__index", return_called);
    // Lua keeps one metatable for the whole light userdata type, so the pointer pushed afterwards
    // gets it without a call of its own.
    set_light_userdata_metatable(state, "LightUserData");
    // The address is never dereferenced.
    lua_pushlightuserdata(state, reinterpret_cast<void *>(0x40));
    lua_setglobal(state, "p");
    EXPECT_EQ(run("return p.anything"), "called");
}

TEST_F(ScriptRegistrationTest, ANamespaceGlobalReplacedByAScriptIsNotWrittenInto)
{
    // The chunk returns nothing, so the stack stays empty. Registration afterwards must leave the
    // 5 alone and still put the module in the registry, where the last check calls it.
    ASSERT_EQ(luaL_dostring(state, "ironfern = 5"), 0);
    register_script_function(state, "Late", "f", return_called);
    EXPECT_EQ(run("return ironfern"), "5");
    EXPECT_EQ(run("return debug.getregistry().Late.f()"), "called");
}

} // namespace script_registration_test
} // namespace ironfern
