/*
 * Runs Lua functions through the script call layer on a real environment and compares stack
 * contents, error tables, log lines and exact traceback text. The fixture loads one script,
 * installs an error callback that copies each reported table into a list, and hands each test an
 * empty Lua stack. Tests then push arguments, call by global name, by registry reference or
 * through a raw protected call, and check what sits above the result's base. Extra script
 * resources must be added before the fixture starts, because starting is what loads them. Stack
 * indices are absolute, so tests clear the stack between calls.
 */
#include "script/script_call.h"

#include "foundation/array.h"
#include "foundation/temp_allocator.h"
#include "lua_resource_fixture.h"
#include "script/lua_environment.h"
#include "script/temp_value_ring.h"

#include <gtest/gtest.h>
#include <lua.hpp>
#include <string>
#include <vector>

namespace ironfern::script_test {

namespace script_call_test {

// Records every error callback: the error table's fields as text.
struct ErrorRecorder {
    // When the error value is no table, the three strings stay empty and `table` stays false, so
    // tests check the flag before trusting the text.
    struct Report {
        std::string error, traceback, locals;
        bool table = false;
    };
    std::vector<Report> reports;

    // `user` is the recorder whose address was given at registration, so it must outlive the
    // environment that calls back. The error value is read one slot above the result's base, and
    // the stack is left at the height it had on entry.
    static void callback(LuaStack *result, void *user)
    {
        ErrorRecorder &self = *static_cast<ErrorRecorder *>(user);
        lua_State *state = result->state;
        Report report;
        const i32 value = result->base + 1;
        report.table = lua_istable(state, value);
        if (report.table) {
            // A field that is neither string nor number is recorded as its type name, so an absent
            // traceback reads "nil" rather than an empty string.
            for (auto [field, out] : {std::pair{"error", &report.error}, std::pair{"traceback", &report.traceback},
                                      std::pair{"locals", &report.locals}}) {
                lua_getfield(state, value, field);
                *out = lua_isstring(state, -1) ? lua_tostring(state, -1) : luaL_typename(state, -1);
                // The pop has to follow the copy into `std::string`: Lua owns the characters and
                // only guarantees them while the value is still reachable.
                lua_pop(state, 1);
            }
        }
        self.reports.push_back(report);
    }
};

// A test calls `start` once before using `environment` or `state`, which are null until then.
// `resources` and `errors` are members because the environment keeps working with both after
// `start` returns.
struct CallFixture : ::testing::Test {
    LuaResources resources;
    LuaEnvironment *environment = nullptr;
    lua_State *state = nullptr;
    ErrorRecorder errors;

    // Loads the script as resource "game" and runs it, so its functions have the chunk name "@game.lua".
    void start(const char *script)
    {
        resources.add("game", script);
        resources.load();
        environment = default_allocator()->make_new<LuaEnvironment>(resources.manager());
        state = environment->state();
        environment->set_error_callback(&ErrorRecorder::callback, &errors);
        LuaStack loaded = environment->do_file("game", false);
        ASSERT_FALSE(loaded.error);
        // Drops whatever the script's run left behind, so the first value a test pushes is at
        // index 1 and a call without arguments yields base 0.
        lua_settop(state, 0);
    }
    // Runs before the fixture's members are destroyed, so the environment goes away while the
    // resources and the recorder it was given still exist.
    void TearDown() override { default_allocator()->make_delete(environment); }

    // Numbers come back as text and other non-strings as their type name: an unset global gives
    // "nil". The stack height is unchanged.
    std::string global_text(const char *name)
    {
        lua_getglobal(state, name);
        std::string out = lua_isstring(state, -1) ? lua_tostring(state, -1) : luaL_typename(state, -1);
        lua_pop(state, 1);
        return out;
    }
};

const char *const game_script = R"(
function fail(count)
  local text = "a\n\tb"
  for i = 1, 1 do
    error("boom")
  end
end
function raise_table() error({ code = 5 }) end
function call_inner(count) local outer = count inner(count) end
function inner(count) local x = count * 2 fail(x) end
function add(a, b) return a + b, a - b end
Object = {}
function Object:on_event(...) seen = select('#', ...) .. ':' .. tostring(self == Object) .. ':' .. type((...)) given = ... end
number_global = 5
)";

} // namespace script_call_test

using script_call_test::CallFixture;

TEST_F(CallFixture, AStringErrorBecomesATableWithPositionTracebackAndLocals)
{
    start(script_call_test::game_script);
    lua_pushnumber(state, 3);
    // With base 0 the pushed 3 at index 1 is the argument. It travels as call_inner(3), inner(3)
    // with x = 6, then fail(6), which is where the counts in the expected locals come from.
    LuaStack arguments{state, 0, 0};
    LuaStack result = call_script_function(*environment, "call_inner", false, arguments);
    EXPECT_TRUE(result.error);
    EXPECT_EQ(result.base, 0);
    ASSERT_EQ(errors.reports.size(), 1u);
    const auto &report = errors.reports[0];
    ASSERT_TRUE(report.table);
    EXPECT_EQ(report.error, "game.lua:5: boom");
    EXPECT_EQ(report.traceback, "  [1] [C]: in function error\n"
                                "  [2] game.lua:5 in function fail\n"
                                "  [3] game.lua:10 in function inner\n"
                                "  [4] game.lua:9 in function <game.lua:9>\n");
    // Level 2: the loop's own variables start with "(" and are left out; whitespace runs become one space.
    EXPECT_EQ(report.locals, "  [2] count = 6, text = a b, i = 1\n"
                             "  [3] count = 3, x = 6\n"
                             "  [4] count = 3, outer = 3\n");
    // The error table is the one value above the base.
    EXPECT_EQ(lua_gettop(state), result.base + 1);
    EXPECT_TRUE(lua_istable(state, -1));
}

TEST_F(CallFixture, ARaisedTablePassesUnchangedAndQuietCallsSkipTheCallback)
{
    // Has to come before `start`, which loads the resources; the `dofile` further down finds the
    // script by this name.
    resources.add("thrower", "error('deep')");
    start(script_call_test::game_script);
    LuaStack result = call_script_function(*environment, "raise_table", true, {});
    EXPECT_TRUE(result.error);
    EXPECT_TRUE(errors.reports.empty());
    ASSERT_EQ(lua_gettop(state), result.base + 1);
    lua_getfield(state, -1, "code");
    EXPECT_EQ(lua_tointeger(state, -1), 5);
    // Each `lua_getfield` pushes its result, so the error table sinks one slot at a time: -1, then
    // -2, then -3.
    lua_getfield(state, -2, "traceback");
    EXPECT_TRUE(lua_isnil(state, -1));
    lua_getfield(state, -3, "error");
    EXPECT_TRUE(lua_isnil(state, -1));
    lua_settop(state, 0);

    // dofile's own protected call makes the table; the outer call passes it on with the first traceback.
    LuaStack chunk = environment->run_string("dofile('thrower')", true);
    ASSERT_FALSE(chunk.error);
    // `run_string` left the compiled chunk on the stack without running it, which is why its own
    // error flag is false although the script throws. This call runs it. Two protected calls are
    // involved, the outer one and that of `dofile`, yet one report is expected, and its traceback
    // still reaches from `error` up to the outer chunk.
    pcall_with_traceback(*environment, result, state, false, 0, 0);
    EXPECT_TRUE(result.error);
    ASSERT_EQ(errors.reports.size(), 1u);
    EXPECT_EQ(errors.reports[0].error, "thrower.lua:1: deep");
    EXPECT_EQ(errors.reports[0].traceback, "  [1] [C]: in function error\n"
                                           "  [2] thrower.lua:1 in main chunk \n"
                                           "  [3] [C]: in function dofile\n"
                                           "  [4] [string \"dofile('thrower')\"]:1 in main chunk \n");
    lua_settop(state, 0);
}

TEST_F(CallFixture, CallsOfGlobalsKeepTheirResultsAndAMissingGlobalFailsNamingIt)
{
    start(script_call_test::game_script);
    lua_pushstring(state, "below");
    lua_pushnumber(state, 5);
    lua_pushnumber(state, 3);
    // Base 1 keeps "below" out of the call: only 5 and 3 are arguments. They are replaced by the
    // two results, 5 + 3 = 8 at index 2 and 5 - 3 = 2 at index 3.
    LuaStack result = call_script_function(*environment, "add", false, LuaStack{state, 1, 0});
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.base, 1);
    ASSERT_EQ(lua_gettop(state), 3);
    EXPECT_EQ(lua_tonumber(state, 2), 8);
    EXPECT_EQ(lua_tonumber(state, 3), 2);
    EXPECT_STREQ(lua_tostring(state, 1), "below");
    lua_settop(state, 0);

    result = call_script_function(*environment, "no_such_function", false, {});
    EXPECT_TRUE(result.error);
    ASSERT_EQ(errors.reports.size(), 1u);
    EXPECT_EQ(errors.reports[0].error, "Function not found: `no_such_function`");
    EXPECT_EQ(result.base, 0);
    EXPECT_EQ(lua_gettop(state), 1) << "only the error value";
    lua_settop(state, 0);

    // A global that cannot be called fails the same way, without a call.
    lua_pushnumber(state, 7);
    lua_setglobal(state, "not_a_function");
    result = call_script_function(*environment, "not_a_function", true, {});
    EXPECT_TRUE(result.error);
    // The one report is still that of the missing global above; the quiet failure adds none but
    // leaves its error table on the stack.
    EXPECT_EQ(errors.reports.size(), 1u) << "quiet";
    lua_getfield(state, result.base + 1, "error");
    EXPECT_STREQ(lua_tostring(state, -1), "`not_a_function` is a number, not a function");
    lua_settop(state, 0);
}

// The first word of a temporary is its tag, and a stale temporary is recognised by that tag having
// moved by `STALE_TAG_OFFSET`. `call_global` must leave it alone, while `call_script_function`
// shifts it.
TEST_F(CallFixture, OnlyTopLevelCallsStaleTemporaries)
{
    start("function f() end");
    LuaStack::from_top(state).push_vector3(1, 2, 3);
    const u32 *temporary = static_cast<const u32 *>(lua_touserdata(state, -1));
    ASSERT_NE(temporary, nullptr);
    const u32 tag = temporary[0];
    // Removes the value from the stack but the test keeps reading through `temporary`, so it
    // relies on the storage outliving the stack slot.
    lua_settop(state, 0);
    environment->call_global("f", false, {});
    EXPECT_EQ(temporary[0], tag);
    call_script_function(*environment, "f", false, {});
    EXPECT_EQ(temporary[0], tag + STALE_TAG_OFFSET);
    lua_settop(state, 0);
}

TEST_F(CallFixture, TheRunningCallIsKnownOnItsThreadAndNestedCallsRestoreTheOuterOne)
{
    start("function outer() native() native_nested() native() end function inner() native() end");
    struct Seen {
        LuaEnvironment *environment;
        std::vector<LuaStack *> calls;
    };
    // Static because a lambda can only become a `lua_CFunction` when it captures nothing. It is
    // assigned anew on the next line so that a repeated run does not start with old entries.
    static Seen seen;
    seen = {environment, {}};
    lua_register(state, "native", [](lua_State *) -> int {
        seen.calls.push_back(current_script_call());
        return 0;
    });
    lua_register(state, "native_nested", [](lua_State *s) -> int {
        lua_getglobal(s, "inner");
        LuaStack nested;
        pcall_with_traceback(*seen.environment, nested, s, true, 0, 0);
        // Pushed after the nested call has returned, so it lands right behind the entry `native`
        // made inside `inner`, and the two can be compared.
        seen.calls.push_back(&nested);
        return 0;
    });
    EXPECT_EQ(current_script_call(), nullptr);
    lua_getglobal(state, "outer");
    LuaStack result;
    pcall_with_traceback(*environment, result, state, false, 0, 0);
    EXPECT_FALSE(result.error);
    // The order is: `native` from `outer`, `native` from `inner`, the address of `nested`, then
    // `native` from `outer` again. The last one shows that the outer record is restored once the
    // nested call ends.
    ASSERT_EQ(seen.calls.size(), 4u);
    EXPECT_EQ(seen.calls[0], &result);
    EXPECT_EQ(seen.calls[1], seen.calls[2]) << "the inner call sees its own record";
    EXPECT_NE(seen.calls[1], &result);
    EXPECT_EQ(seen.calls[3], &result);
    EXPECT_EQ(current_script_call(), nullptr);
    EXPECT_EQ(result.state, state);
}

TEST_F(CallFixture, ResolvingFunctionsLogsWhatIsMissingAndLeavesTheStackAsItWas)
{
    start(script_call_test::game_script);
    struct Case {
        const char *table;
        const char *function;
        bool found;
        const char *logged; // null: nothing logged
    };
    const Case cases[] = {
        // a method of a global table, by ordinary lookup
        {"Object", "on_event", true, nullptr},
        // a global function, with no table or an empty name
        {nullptr, "add", true, nullptr},
        {"", "add", true, nullptr},
        {"NoTable", "f", false, "Global table not found: `NoTable`"},
        {"Object", "nothing", false, "Function not found: `Object.nothing`"},
        {nullptr, "nothing", false, "Function not found: `nothing`"},
        // a global that cannot be indexed is reported, not raised outside a protected call
        {"number_global", "f", false, "Function not found: `number_global.f`"},
    };
    lua_pushstring(state, "keep");
    for (const Case &c : cases) {
        // A new recorder for each case, so a message from an earlier case cannot show up in the
        // comparison.
        LuaLogRecorder log;
        LuaStack window = resolve_script_function(*environment, c.table, c.function);
        EXPECT_EQ(window.base, 1) << c.function;
        // One value, "keep", is already there; a found function is pushed on top of it, giving 2,
        // and a failed lookup leaves 1. The base is 1 in both outcomes.
        EXPECT_EQ(lua_gettop(state), c.found ? 2 : 1) << c.function;
        if (c.found) {
            EXPECT_TRUE(lua_isfunction(state, -1)) << c.function;
        }
        const std::vector<std::string> expected = c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{};
        EXPECT_EQ(log.texts("Lua"), expected);
        lua_settop(state, 1);
    }
    EXPECT_STREQ(lua_tostring(state, 1), "keep");
    lua_settop(state, 0);
}

TEST_F(CallFixture, FunctionsCalledWithEngineValuesGetThemConverted)
{
    start("Game = {} function Game.take(n, b, i) got = tostring(n) .. ',' .. tostring(b) .. ',' .. tostring(i) end\n"
          "function broken() error('x') end");
    const f32 number = 1.5f;
    const u32 boolean = 1;
    const i32 integer = -4;
    // `types` and `values` run in parallel: entry i says how to read what pointer i points at. The
    // pointed-to variable must have the matching engine type, here `u32` for a boolean.
    const ScriptValueType types[] = {ScriptValueType::Number, ScriptValueType::Boolean, ScriptValueType::Integer};
    const void *const values[] = {&number, &boolean, &integer};
    call_script_function_with_values(*environment, "Game", "take", 3, types, values);
    EXPECT_EQ(global_text("got"), "1.5,true,-4");
    EXPECT_EQ(lua_gettop(state), 0);
    // A failure is reported and its error value dropped.
    call_script_function_with_values(*environment, nullptr, "broken", 0, nullptr, nullptr);
    EXPECT_EQ(errors.reports.size(), 1u);
    EXPECT_EQ(lua_gettop(state), 0);
}

TEST_F(CallFixture, CallbacksPassSelfAndTheUnitOnlyForAUnitContext)
{
    start(script_call_test::game_script);
    lua_getglobal(state, "Object");
    // `luaL_ref` pops the table and stores it in the registry; the integer it returns is how the
    // callbacks find their object. It is released at the end of the test.
    const i32 reference = luaL_ref(state, LUA_REGISTRYINDEX);

    call_script_callback(*environment, reference, "on_event", ScriptCallbackContext{0x1234, nullptr});
    EXPECT_EQ(global_text("seen"), "0:true:nil");
    // The unit context passes an argument even when no handle is given, so the count goes from 0
    // to 1 and the type is userdata instead of nil.
    call_script_callback(*environment, reference, "on_event", ScriptCallbackContext{UNIT_CALLBACK_CONTEXT, nullptr});
    EXPECT_EQ(global_text("seen"), "1:true:userdata");
    // The unit context carries the unit's handle, which the method gets as a unit value.
    const UnitHandle handle = make_unit_handle(7, 2);
    call_script_callback(*environment, reference, "on_event",
                         ScriptCallbackContext{UNIT_CALLBACK_CONTEXT, nullptr, handle});
    lua_getglobal(state, "given");
    EXPECT_EQ(lua_touserdata(state, -1), unit_script_value(handle));
    lua_pop(state, 1);

    LuaLogRecorder log;
    // Clears the result of the earlier calls; if the method ran after all, `seen` would be a
    // string again.
    lua_pushnil(state);
    lua_setglobal(state, "seen");
    call_script_callback(*environment, NO_SCRIPT_OBJECT_REF, "on_event", {});
    EXPECT_EQ(global_text("seen"), "nil");
    call_script_callback(*environment, reference, "missing", {});
    // The single message belongs to the missing method. The call with `NO_SCRIPT_OBJECT_REF`
    // before it was recorded too and logged nothing.
    EXPECT_EQ(log.texts("Lua"), std::vector<std::string>{"Callback function not found: `missing`"});
    EXPECT_EQ(lua_gettop(state), 0);
    luaL_unref(state, LUA_REGISTRYINDEX, reference);
}

TEST_F(CallFixture, TheDumpsNameEveryKindOfFrameAndSurviveBadTostrings)
{
    start(R"(
Odd = setmetatable({}, { __tostring = function() return {} end })
Bad = setmetatable({}, { __tostring = function() error('no text') end })
function capture()
  local odd, bad = Odd, Bad
  traceback = native_dump()
end
)");
    lua_register(state, "native_dump", [](lua_State *s) -> int {
        TempAllocator2048 temp;
        Array<char> text(temp);
        // Level 0 is the running `native_dump` itself, so starting at 1 makes `capture` the first
        // frame listed.
        dump_script_traceback(s, text, 1);
        text.append_cstring("--\n");
        dump_script_locals(s, text, 1);
        // Lua copies the bytes here, which lets the array and its temporary allocator go out of
        // scope on return.
        lua_pushlstring(s, text.data(), text.size());
        return 1;
    });
    LuaStack chunk = environment->run_string("capture()", false);
    ASSERT_FALSE(chunk.error);
    LuaStack result;
    pcall_with_traceback(*environment, result, state, false, 0, 0);
    ASSERT_FALSE(result.error);
    // `Odd` returns a table from `__tostring` and `Bad` raises an error in it; both are written as
    // text in place of the value and the dump goes on. The main chunk has no locals, so the second
    // part has no line for level 2.
    EXPECT_EQ(global_text("traceback"), "  [1] game.lua:6 in function capture\n"
                                        "  [2] [string \"capture()\"]:1 in main chunk \n"
                                        "--\n"
                                        "  [1] odd = (tostring gave a table), bad = game.lua:3: no text\n");
}

} // namespace ironfern::script_test
