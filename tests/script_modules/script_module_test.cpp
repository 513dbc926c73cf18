#include "script_modules/script_module.h"

#include "script/lua_resource_fixture.h"
#include "script_modules/id_string_module.h"
#include "script_modules/script_module_fixture.h"
#include "script/script_call.h"

namespace ironfern {
namespace script_module_test {

void register_script_and_ids(lua_State *state)
{
    register_id_string_modules(state);
    register_script_module(state);
}

struct ScriptModuleTest : test::ScriptModuleTest {
    ScriptModuleTest() { register_modules(register_script_and_ids); }
    ~ScriptModuleTest() override { set_script_index_offset(1); }
};

TEST_F(ScriptModuleTest, ConfigureGarbageCollectionSetsParametersByKey)
{
    struct Case {
        const char *arguments;
        f32 expected[5]; // growth_margin, growth_span, full_collect_threshold, min_ms, max_ms
    };
    const Case cases[] = {
        // One pair changes one parameter.
        {"2, 0.75", {0.1f, 0.5f, 0.75f, 0.5f, 10.0f}},
        // Key 7 names nothing and is skipped with its value; the next pair still counts.
        {"7, 3, 1, 0.4", {0.1f, 0.4f, 1.0f, 0.5f, 10.0f}},
        // A lone key changes nothing; so does a trailing one after a pair.
        {"3", {0.1f, 0.5f, 1.0f, 0.5f, 10.0f}},
        {"0, 0.2, 4", {0.2f, 0.5f, 1.0f, 0.5f, 10.0f}},
        // Every key, by the module's constants; a non-number key reads as 0.
        {"Script.MINIMUM_COLLECT_TIME_MS, 1, Script.MAXIMUM_COLLECT_TIME_MS, 2, 'x', 0.3",
         {0.3f, 0.5f, 1.0f, 1.0f, 2.0f}},
    };
    for (const Case &c : cases) {
        GcBudget &gc = environment->gc();
        gc.growth_margin = 0.1f, gc.growth_span = 0.5f, gc.full_collect_threshold = 1.0f;
        gc.min_ms = 0.5f, gc.max_ms = 10.0f;
        ASSERT_EQ(run(std::string("Script.configure_garbage_collection(") + c.arguments + ")"), "") << c.arguments;
        const f32 actual[5] = {gc.growth_margin, gc.growth_span, gc.full_collect_threshold, gc.min_ms, gc.max_ms};
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(actual[i], c.expected[i]) << c.arguments << ", parameter " << i;
    }
}

TEST_F(ScriptModuleTest, ValuesNamesOffsetsAndSerialization)
{
    const test::ScriptCase cases[] = {
        // Constants.
        {"return Script.ACCEPTABLE_GARBAGE, Script.FORCE_FULL_COLLECT_GARBAGE_LEVEL, Script.MAXIMUM_COLLECT_TIME_MS",
         "0; 2; 4"},
        // Type names of Lua and engine values.
        {"return Script.type_name(1), Script.type_name(IdString32('a')), Script.type_name(IdString64Box('a'))",
         "number; IdString32; IdString64Box"},
        // The index offset.
        {"local before = Script.index_offset() Script.set_index_offset(0) return before, Script.index_offset()",
         "1; 0"},
        // Serialization round trip of the format's types; the last argument is the value written.
        {"local s = Script.serialize('ignored', {1.5, 'two', true, n = {x = -3}}) local t = Script.deserialize(s)"
         " return t[1], t[2], t[3], t.n.x",
         "1.5; two; true; -3"},
        {"local t = Script.deserialize(Script.serialize({id = IdString64('unit'), box = IdString32Box('unit')}))"
         " return IdString64.to_hex(t.id), IdString32.to_hex(t.box:unbox())",
         "e0a48d0be9a7453f; e0a48d0b"},
        // A header that claims more bytes than the string holds, a string shorter than a header, no string.
        {"local s = Script.serialize({1, 2, 3}) return Script.deserialize(s:sub(1, #s - 4)), Script.deserialize('ab'),"
         " Script.deserialize(nil)",
         "nil; nil; nil"},
        // A table that contains itself cannot be written.
        {"local t = {} t.t = t return pcall(Script.serialize, t)",
         "false; Script.serialize: a table that contains itself cannot be serialized"},
        // The call stack names the calling chunk.
        {"return (Script.callstack():find('snippet', 1, true)) ~= nil", "true"},
        // Deprecated names still work.
        {"return Script.temp_count() == Script.temp_byte_count()", "true"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

TEST_F(ScriptModuleTest, TemporaryByteCountsCanBeGivenBackButNotRaised)
{
    stale_temporaries();
    const test::ScriptCase cases[] = {
        // An IdString32 temporary takes 8 bytes, an IdString64 16.
        {"local a = Script.temp_byte_count() local x = IdString32('a') local b = Script.temp_byte_count()"
         " local y = IdString64('a') return a, b - a, Script.temp_byte_count() - b",
         "0; 8; 16"},
        // A count given back makes temp_byte_count answer it again, and the space is reused.
        {"local n = Script.temp_byte_count() for i = 1, 100 do local x = IdString64('a') end"
         " Script.set_temp_byte_count(n) return Script.temp_byte_count() == n",
         "true"},
        // A count above the bytes in use, or a negative one, is refused and changes nothing.
        {"local n = Script.temp_byte_count() local ok = pcall(Script.set_temp_byte_count, n + 8)"
         " local negative = pcall(Script.set_temp_byte_count, -1) return ok, negative, Script.temp_byte_count() == n",
         "false; false; true"},
        // A count inside a value is refused; the value and those after it stay whole, and the next temporary is
        // not taken for something else.
        {"local n = Script.temp_byte_count() local a = IdString64('a') local b = IdString32('b')"
         " local inside = pcall(Script.set_temp_byte_count, n + 8)"
         " local second = pcall(Script.set_temp_byte_count, n + 20) local c = IdString64('c')"
         " return inside, second, Script.temp_byte_count() - n, Script.type_name(c),"
         " IdString64.to_hex(a) == IdString64.to_hex(IdString64('a'))",
         "false; false; 40; IdString64; true"},
        // Counts between values are taken, whether answered by temp_byte_count or not.
        {"local n = Script.temp_byte_count() local a = IdString32('a') local b = IdString64('b')"
         " local c = IdString32('c') Script.set_temp_byte_count(n + 8) return Script.temp_byte_count() - n",
         "8"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
    // The ring's walk still finds only whole temporaries.
    stale_temporaries();
    EXPECT_EQ(environment->temporaries().ring_bytes_in_use(), 0u);
}

TEST_F(ScriptModuleTest, GivingBackACountAcrossTheRingsEndKeepsTheRingWalkable)
{
    // Temporaries up to 40 bytes before the ring's end, then staled: the next ones start there.
    TempValueRing &ring = environment->temporaries();
    stale_temporaries();
    const u32 distance = TEMP_RING_SIZE - 40 - ring.write_offset();
    ASSERT_EQ(distance % 8, 0u);
    ASSERT_EQ(run("for i = 1, " + std::to_string(distance / 16) + " do local x = IdString64('fill') end" +
                  (distance % 16 ? " local y = IdString32('fill')" : "")),
              "");
    ASSERT_EQ(ring.write_offset(), TEMP_RING_SIZE - 40);
    stale_temporaries();
    struct Case {
        const char *snippet;
        const char *expected;
    };
    const Case cases[] = {
        // Counted before the wrap, given back after it: the write position returns before the end marker.
        {"local a, b = IdString64('a'), IdString64('b') local n = Script.temp_byte_count()"
         " for i = 1, 20 do local x = IdString64('c') end local wrapped = Script.temp_byte_count()"
         " Script.set_temp_byte_count(n) return n, wrapped > n, Script.temp_byte_count() == n",
         "32; true; true"},
        // Counted after the wrap: the write position lies past the ring's start.
        {"for i = 1, 3 do local x = IdString64('d') end local n = Script.temp_byte_count()"
         " for i = 1, 20 do local x = IdString64('e') end Script.set_temp_byte_count(n)"
         " return Script.temp_byte_count() == n, IdString64.to_hex(IdString64(''))",
         "true; 0000000000000000"},
    };
    script_test::LuaLogRecorder log;
    for (const Case &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
    // Staling walks exactly the temporaries still counted, across the end marker, without meeting a stray word.
    stale_temporaries();
    EXPECT_TRUE(log.texts("Lua").empty());
    EXPECT_EQ(ring.ring_bytes_in_use(), 0u);
}

// Script resources for load and exists: the shared fixture's environment is rebuilt over a resource manager.
struct ScriptLoadTest : ScriptModuleTest {
    ScriptLoadTest()
    {
        resources.add("good", "return ...").add("broken", "return +").load();
        default_allocator()->make_delete(environment);
        environment = default_allocator()->make_new<LuaEnvironment>(resources.manager());
        state = environment->state();
        register_modules(register_script_and_ids);
    }
    ~ScriptLoadTest() override
    {
        default_allocator()->make_delete(environment);
        environment = nullptr;
    }
    script_test::LuaResources resources;
};

TEST_F(ScriptLoadTest, LoadCompilesWithoutRunningAndReportsFailuresAsResults)
{
    const test::ScriptCase cases[] = {
        // The function comes back unrun; calling it runs the chunk.
        {"local f = Script.load('good') return type(f), f(7)", "function; 7"},
        // A syntax error: nil and the compiler's message under the chunk name "name.lua".
        {"local f, message = Script.load('broken') return f, message:sub(1, 10)", "nil; broken.lua"},
        // A resource that is not loaded: nil and a message naming it.
        {"return Script.load('missing')", "nil; lua resource 'missing' is not loaded"},
        {"return Script.load(nil)", "nil; Script.load expects the name of a lua resource"},
        {"return Script.exists('good'), Script.exists('missing'), Script.exists(nil)", "true; false; false"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
}

} // namespace script_module_test
} // namespace ironfern
