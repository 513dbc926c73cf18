/*
 * Drives a LuaEnvironment through its C++ interface and through short Lua scripts, and compares
 * stack shapes, messages, log lines and allocator counts. The fixture's tests add the chunks they
 * need to LuaResources, call make() to load them and build the environment on their manager, then
 * pass Lua text to run(), which turns a result or a failure into one string. Resources have to be
 * added before make(), because that is when the bundle is written and loaded. Tests of destruction
 * and fatal errors build an environment without a resource manager, and the fatal ones run in a
 * child process because they end it. One test calls lua_allocate directly, with no Lua state.
 */
#include "script/lua_environment.h"

#include "foundation/heap_allocator.h"
#include "lua_resource_fixture.h"
#include "script/script_call.h"
#include "foundation/fatal_error.h"
#include "script/script_fatal_error.h"
#include "support/temp_directory.h"
#include "support/test_allocator.h"

#include <pthread.h>
#include <gtest/gtest.h>
#include <lua.hpp>
#include <string>

namespace ironfern::script_test {

namespace lua_environment_test {

// Precompiled bytecode of this Lua build for a chunk that returns 42.
std::string bytecode_returning_42()
{
    lua_State *state = luaL_newstate();
    luaL_openlibs(state);
    luaL_dostring(state, "return string.dump(function() return 42 end)");
    // Bytecode can hold zero bytes, so the length comes from Lua and not from a terminator. The
    // copy is made before lua_close, which frees the string that bytes points into.
    size_t length = 0;
    const char *bytes = lua_tolstring(state, -1, &length);
    std::string out(bytes, length);
    lua_close(state);
    return out;
}

// Environment and state stay null until make() runs, so that a test can first add resources and
// choose settings.
struct EnvironmentFixture : ::testing::Test {
    LuaResources resources;
    LuaEnvironment *environment = nullptr;
    lua_State *state = nullptr;

    void make(const LuaEnvironmentSettings &settings = {})
    {
        resources.load();
        environment = default_allocator()->make_new<LuaEnvironment>(resources.manager(), settings);
        state = environment->state();
    }
    // Runs before the fixture's members are destroyed, so the environment goes while the resource
    // manager it was given still exists.
    void TearDown() override { default_allocator()->make_delete(environment); }

    // Runs text as a chunk, quietly; the first result as a string, or "error: " and the error field.
    std::string run(const char *text)
    {
        // Remembered so that the chunk, its result or its error can all be dropped at the end.
        // Calls to run() therefore leave the stack as they found it, and a test can make many in a
        // row.
        const i32 top = lua_gettop(state);
        LuaStack chunk = environment->run_string(text, true);
        std::string out;
        if (chunk.error) {
            out = std::string("compile error: ") + lua_tostring(state, -1);
        } else {
            LuaStack result;
            // No arguments and one result: a chunk that returns several values shows only its
            // first, and one that returns nothing yields nil.
            pcall_with_traceback(*environment, result, state, true, 0, 1);
            if (result.error) {
                // A failed call leaves a table on the stack, not a bare message; the message is
                // its error field.
                lua_getfield(state, -1, "error");
                out = std::string("error: ") + (lua_isstring(state, -1) ? lua_tostring(state, -1) : luaL_typename(state, -1));
            } else {
                // lua_isstring also accepts numbers, so 42 comes back as "42". Any other type
                // gives its type name, so scripts call tostring() on a boolean whose value
                // matters.
                out = lua_isstring(state, -1) ? lua_tostring(state, -1) : luaL_typename(state, -1);
            }
        }
        lua_settop(state, top);
        return out;
    }
};

} // namespace lua_environment_test

using lua_environment_test::EnvironmentFixture;

// Both allocators are passed in through the settings and outlive the environment, so their counts
// can still be read once it is gone.
TEST(LuaEnvironment, EveryByteGoesBackToItsAllocatorsAfterDestruction)
{
    test::TestAllocator backing("lua_test_backing");
    test::TestAllocator regions("lua_test_regions");
    LuaEnvironmentSettings settings;
    settings.backing = &backing;
    settings.heap_regions = &regions;
    LuaEnvironment *environment = default_allocator()->make_new<LuaEnvironment>(nullptr, settings);
    lua_State *state = environment->state();
    EXPECT_GT(environment->lua_allocator().bytes_in_use(), 0u);
    EXPECT_GT(regions.live_blocks(), 0u);
    // Work that reaches every kind of Lua memory: strings, tables, closures, ffi types, a coroutine, JIT traces.
    ASSERT_EQ(luaL_dostring(state, "local ffi = require 'ffi' ffi.cdef 'typedef struct { int a[8]; } blob_t;'\n"
                                   "local t = {} for i = 1, 20000 do t[i] = { tostring(i), ffi.new('blob_t') } end\n"
                                   "local co = coroutine.create(function() coroutine.yield(#t) end)\n"
                                   "coroutine.resume(co) keep = { t = t, co = co }"),
              0);
    // The 20000 structs hold 8 ints of 4 bytes each, 640000 bytes before any header; the tables
    // and strings around them carry the total past a million.
    EXPECT_GT(environment->lua_allocator().bytes_in_use(), 1000000u);
    // Installed only now, so that it records what the destruction logs and nothing from the work
    // before it.
    LuaLogRecorder log;
    default_allocator()->make_delete(environment);
    EXPECT_TRUE(log.texts("Lua").empty()) << "the \"lua\" allocator must be back at 0 once the state is closed";
    // The test allocators' own destructors fail the test on any block left behind.
    EXPECT_EQ(backing.live_blocks(), 0u);
    EXPECT_EQ(regions.live_blocks(), 0u);
}

TEST(LuaEnvironmentDeathTest, AStateThatCannotBeCreatedIsAFatalErrorNamingTheCause)
{
    // EXPECT_EXIT runs this in a child process. If the environment were created after all, exit(0)
    // would end the child with the wrong code and fail the test.
    auto run = [] {
        test::TestAllocator regions("lua_test_regions");
        regions.fail_all();
        LuaEnvironmentSettings settings;
        settings.heap_regions = &regions;
        default_allocator()->make_new<LuaEnvironment>(nullptr, settings);
        std::exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "The Lua state could not be created: no memory for it in \"lua\"");
}

TEST(LuaEnvironmentDeathTest, AnErrorOutsideEveryProtectedCallIsLoggedAndFatal)
{
    // On a thread of its own: the error must find no handler on the way up (the test framework would catch it).
    auto run = [] {
        // The handler writes to stderr, where EXPECT_EXIT looks for its pattern. The pattern wants
        // the message twice: first logged, then inside the handler's brackets.
        set_fatal_error_handler([](const char *message) { std::fprintf(stderr, "handler got <%s>\n", message); });
        pthread_t thread;
        pthread_create(
            &thread, nullptr,
            [](void *) -> void * {
                LuaEnvironment *environment = default_allocator()->make_new<LuaEnvironment>(nullptr);
                lua_pushstring(environment->state(), "boom");
                lua_error(environment->state());
                return nullptr;
            },
            nullptr);
        // Keeps the child alive until the error ends it. The exit(0) below is reached only if the
        // thread returned normally, and then the exit code fails the test.
        pthread_join(thread, nullptr);
        std::exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
                "Lua error outside a protected call: boom.*handler got <Lua error outside a protected call: boom>");
}

// Calls follow the lua_Alloc convention: user data, block, old size, new size. A null block asks
// for a new one and a new size of 0 frees.
TEST(LuaAllocate, ResizesWithWholeSizesAndKeepsABlockWhoseShrinkFails)
{
    test::TestAllocator records("lua_test_records");
    test::TestAllocator regions("lua_test_regions");
    LuaAllocator allocator(records, regions, 0x10000);
    void *block = lua_allocate(&allocator, nullptr, 0, 4000);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5a, 4000);
    // The same size is no resize.
    EXPECT_EQ(lua_allocate(&allocator, block, 4000, 4000), block);

    // Sizes that agree in their low 32 bits are still different sizes: a 4 GiB growth cannot be served here.
    regions.fail_all();
    // 4000 + 2^32 is 4294971296, which cut to 32 bits is 4000 again. A comparison of the cut sizes
    // would take this for no resize and return the block as if it had grown.
    EXPECT_EQ(lua_allocate(&allocator, block, 4000, 4000 + (u64(1) << 32)), nullptr);

    // Fill the heap's only region, so that no further block can be had.
    std::vector<void *> filler;
    // Large sizes go first and smaller ones then use up what is left, each until the allocator
    // answers null.
    for (size_t size : {512, 64, 8})
        while (void *p = lua_allocate(&allocator, nullptr, 0, size))
            filler.push_back(p);
    // Shrinking has to find a smaller block, and none is left. The old block is kept and counts as
    // 100 bytes from here on, which is the old size the later calls pass.
    void *kept = lua_allocate(&allocator, block, 4000, 100);
    EXPECT_EQ(kept, block) << "a failed shrink must keep the block";
    // Byte 99 is the last one inside the new size of 100.
    EXPECT_EQ(static_cast<unsigned char *>(kept)[99], 0x5a);
    ASSERT_EQ(kept, block);
    // The block stays valid after a refused growth, as lua_Alloc requires, so it can be resized
    // again below.
    EXPECT_EQ(lua_allocate(&allocator, block, 100, 8000), nullptr) << "a failed growth answers null";

    regions.fail_nth(0);
    for (void *p : filler)
        EXPECT_EQ(lua_allocate(&allocator, p, 512, 0), nullptr);
    // A successful resize moves the bytes.
    void *moved = lua_allocate(&allocator, block, 100, 50);
    ASSERT_NE(moved, nullptr);
    // Byte 49 is the last that fits in 50, so the whole kept prefix was copied.
    EXPECT_EQ(static_cast<unsigned char *>(moved)[49], 0x5a);
    EXPECT_EQ(lua_allocate(&allocator, moved, 50, 0), nullptr);
    EXPECT_EQ(allocator.live_blocks(), 0u);
    EXPECT_EQ(allocator.bytes_in_use(), 0u);
}

TEST_F(EnvironmentFixture, RequireFindsDottedModulesAsPathsOnceAndRecordsTheirFirstLoadOrder)
{
    // The global loads counts how often the chunk body runs, and the returned table shows the
    // chunk name and the argument it was given.
    resources.add("a/b", "loads = (loads or 0) + 1 return { source = debug.getinfo(1, 'S').source, arg = ... }");
    resources.add("c", "require 'a.b' return 'c'");
    make();
    EXPECT_EQ(run("return require('a.b').source"), "@a/b.lua");
    EXPECT_EQ(run("return require('a.b').arg"), "a.b");
    EXPECT_EQ(run("return loads"), "1");
    // After package.loaded is cleared the module loads again, but keeps its first place in the order.
    EXPECT_EQ(run("package.loaded['a.b'] = nil require 'c' return loads"), "2");
    EXPECT_EQ(run("return table.concat(package.load_order, ',')"), "a/b,c");
    // The two positions, 1 and 2, are joined as text, hence "12".
    EXPECT_EQ(run("return package.in_load_order['a/b'] .. package.in_load_order.c"), "12");
    // The searcher follows the preload searcher; no file or C library searcher is left behind it.
    EXPECT_EQ(run("return #package.loaders"), "2");
}

TEST_F(EnvironmentFixture, RequireNeverRunsAScriptFromDisk)
{
    // A script on Lua's own search path, as a stray boot.lua in the folder the engine started from would be.
    test::TempDirectory directory;
    directory.write("stray.lua", "ran = 1 return 'from disk'");
    // Covers package.cpath as well: a C library searcher would find this file and fail with a
    // message of its own.
    directory.write("stray.so", "not a library");
    make();
    const std::string search = "package.path = '" + directory.path() + "/?.lua' package.cpath = '" +
                               directory.path() + "/?.so' ";
    const std::string script = search + "local ok, m = pcall(require, 'stray') return tostring(ok) .. "
                                        "tostring(ran) .. tostring(m:find('no lua resource `stray`', 1, true) ~= nil)";
    // The three parts are: require failed, the global ran was never set, and the message names the
    // missing Lua resource.
    EXPECT_EQ(run(script.c_str()),
              "falsenil" "true");
}

TEST_F(EnvironmentFixture, DofileRunsTheResourceOfTheNameAsGivenAndPassesItsResultsOn)
{
    // Both spellings exist, so a dofile that turned dots into slashes as require does would answer
    // "slashed". In the middle of a return list ... gives one value, the name, so the chunk
    // returns two results.
    resources.add("a.b", "return ..., 'dotted'");
    resources.add("a/b", "return ..., 'slashed'");
    make();
    EXPECT_EQ(run("local name, kind = dofile('a.b') return name .. ' ' .. kind"), "a.b dotted");
    EXPECT_EQ(run("return select('#', dofile('a.b'))"), "2");
}

TEST_F(EnvironmentFixture, MissingAndBrokenScriptsFailWithExactMessages)
{
    resources.add("broken", "return (");
    // A header that claims more bytes than the resource holds: refused when it loads, never read past.
    resources.add("damaged", "return 1", 4096);
    make();
    struct Case {
        const char *script;
        const char *expected;
    };
    // Where a case searches a longer message, "or m" returns the whole message if the match fails,
    // so that the test output shows it.
    const Case cases[] = {
        // dofile raises the resource message itself.
        {"dofile('nope.x')", "error: Resource not found: `nope.x.lua`"},
        // require lists the resource searcher's line among the searchers' messages.
        {"local ok, m = pcall(require, 'x.y') return m:match('\\n\\tno lua resource `x/y`') or m",
         "\n\tno lua resource `x/y`"},
        // dofile of a chunk that does not compile raises the compiler's message.
        {"local ok, m = pcall(dofile, 'broken') return m", "broken.lua:1: unexpected symbol near '<eof>'"},
        // require of a script that does not compile names the module and the compiler's script and line.
        {"local ok, m = pcall(require, 'broken') return m",
         "error loading module 'broken' from lua resource `broken`:\n\tbroken.lua:1: unexpected symbol near '<eof>'"},
        {"local ok, m = pcall(require, 'damaged') return m:match('\\n\\tno lua resource `damaged`') or m",
         "\n\tno lua resource `damaged`"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run(c.script), c.expected) << c.script;

    // Called from C++, a quiet failure leaves exactly one value above base: the message.
    LuaStack result = environment->do_file("nope", true);
    EXPECT_TRUE(result.error);
    EXPECT_EQ(lua_gettop(state), result.base + 1);
    EXPECT_STREQ(lua_tostring(state, -1), "Resource not found: `nope.lua`");
    lua_settop(state, 0);
}

TEST_F(EnvironmentFixture, TheBaseFunctionsReplaceLoadersAndOpenTheLuaJitLibraries)
{
    make();
    EXPECT_EQ(run("return type(load) .. type(loadfile) .. type(dofile)"), "nilnilfunction");
    EXPECT_EQ(run("local ffi = require 'ffi' return tonumber(ffi.new('int[3]', 4, 5, 6)[2])"), "6");
    // The ffi library is reachable through require but is not a global.
    EXPECT_EQ(run("return tostring(require('ffi') == package.loaded.ffi and ffi == nil)"), "true");
    EXPECT_EQ(run("return bit.band(0xff, 0x0f) .. type(jit.version)"), "15string");
    // run() restores the height it found, so an empty stack here also means that creating the
    // environment left nothing behind.
    EXPECT_EQ(lua_gettop(state), 0);
}

TEST_F(EnvironmentFixture, PrintAndItsVariantsGoToTheLogByLevel)
{
    make();
    // Created after make(), so that messages from the environment's construction are not counted.
    LuaLogRecorder log;
    struct Case {
        const char *function;
        LogLevel level;
    };
    const Case cases[] = {
        {"print", LogLevel::Info},          {"print_client", LogLevel::Info},
        {"print_warning", LogLevel::Warning}, {"print_warning_client", LogLevel::Warning},
        {"print_error", LogLevel::Error},   {"print_error_client", LogLevel::Error},
    };
    for (const Case &c : cases)
        run((std::string(c.function) + "(1, nil, true, 'x y')").c_str());
    std::vector<LuaLogRecorder::Message> messages = log.messages();
    // One message per call. The assertion stops the test on a mismatch, which keeps the indexing
    // below in bounds.
    ASSERT_EQ(messages.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(messages[i].category, "Lua");
        EXPECT_EQ(messages[i].level, cases[i].level) << cases[i].function;
        EXPECT_EQ(messages[i].text, "1\tnil\ttrue\tx y");
    }

    // The command variants print on the console.
    ::testing::internal::CaptureStdout();
    run("print_command('to', 'console') print_command_client('again')");
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("to\tconsole"), std::string::npos) << console;
    EXPECT_NE(console.find("again"), std::string::npos) << console;

    // print calls whatever the global tostring is at that moment. This breaks print for the rest
    // of the state's life, so it comes last.
    EXPECT_EQ(run("tostring = function() return {} end print(1)"),
              "error: [string \"tostring = function() return {} end print(1)\"]:1: 'tostring' must return a string to "
              "'print'");
}

TEST_F(EnvironmentFixture, GlobalsAreSetInTheGlobalTableItself)
{
    make();
    // From here on an ordinary assignment of a new global raises an error, so the setters succeed
    // only by writing to the table without metamethods.
    run("setmetatable(_G, { __newindex = function() error('no new globals') end })");
    environment->set_global_number("speed", 2.5f);
    environment->set_global_bool("debug_mode", true);
    EXPECT_EQ(run("return rawget(_G, 'speed') .. tostring(rawget(_G, 'debug_mode'))"), "2.5true");
}

TEST_F(EnvironmentFixture, TextOnlyChunksRefusePrecompiledScripts)
{
    resources.add("compiled", lua_environment_test::bytecode_returning_42());
    resources.add("text", "return 7");
    LuaEnvironmentSettings settings;
    settings.text_chunks_only = true;
    make(settings);
    EXPECT_EQ(run("return dofile('text')"), "7");
    // dofile and require reach the loader by different paths, so each is checked for the refusal.
    const std::string refused = run("return dofile('compiled')");
    EXPECT_NE(refused.find("attempt to load chunk with wrong mode"), std::string::npos) << refused;
    EXPECT_NE(run("return require 'compiled'").find("attempt to load chunk with wrong mode"), std::string::npos);
}

TEST_F(EnvironmentFixture, PrecompiledScriptsLoadByDefault)
{
    resources.add("compiled", lua_environment_test::bytecode_returning_42());
    make();
    EXPECT_EQ(run("return dofile('compiled')"), "42");
}

TEST_F(EnvironmentFixture, RunStringLeavesTheChunkOrReportsTheCompilerMessage)
{
    make();
    i32 reports = 0;
    // Counts the reports through the user pointer; only a failure that is not quiet should raise
    // the count.
    environment->set_error_callback([](LuaStack *, void *user) { ++*static_cast<i32 *>(user); }, &reports);
    LuaStack good = environment->run_string("return 3", false);
    EXPECT_FALSE(good.error);
    EXPECT_EQ(good.base, 0);
    EXPECT_TRUE(lua_isfunction(state, good.base + 1));
    // The first chunk is still at index 1, so base is 1 here and the compiler's message lands at
    // index 2.
    LuaStack bad = environment->run_string("return (", false);
    EXPECT_TRUE(bad.error);
    EXPECT_EQ(bad.base, 1);
    EXPECT_TRUE(lua_isstring(state, bad.base + 1));
    EXPECT_EQ(reports, 1);
    environment->run_string("return (", true);
    EXPECT_EQ(reports, 1);
    lua_settop(state, 0);
}

TEST_F(EnvironmentFixture, TheRegistryHoldsTheEnvironmentAndAWeakCache)
{
    make();
    EXPECT_EQ(LuaEnvironment::from_state(state), environment);
    lua_rawgeti(state, LUA_REGISTRYINDEX, USERDATA_CACHE_REGISTRY_REF);
    ASSERT_TRUE(lua_getmetatable(state, -1));
    lua_getfield(state, -1, "__mode");
    // "v" makes the values weak: an entry in the cache does not keep its userdata alive.
    EXPECT_STREQ(lua_tostring(state, -1), "v");
    lua_settop(state, 0);
}

} // namespace ironfern::script_test
