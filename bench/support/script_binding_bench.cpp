/*
 * Measures what one call from Lua into the engine costs, inside a headless engine booted on a
 * throwaway game folder. The folder is written first, Engine boots on it and runs the caller's
 * setup, and every registered benchmark then goes through Engine::run_batch, which calls one
 * function of the global Lua table. The reporter keeps the batch times, which are divided by BATCH
 * for the printed tables. Teardown order matters: the engine goes before the hook's second call,
 * and memory shuts down last.
 */
#include "support/script_binding_bench.h"

#include "application/application.h"
#include "application/application_options.h"
#include "application/application_run.h"
#include "application/script_game.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "support/bench_support.h"
#include "writers/exploded_database_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <lua.hpp>
#include <memory>
#include <string>

namespace bench_support {

namespace {

using ironfern::u32;
using ironfern::u64;
using ironfern::u8;

// Must equal the number of calls each Lua batch makes, since the loop itself lives in the setup
// script. A batch looping 500 times would show half its true time per call.
const int BATCH = 1000;
const u64 LUA_TYPE = 0xa14e8dfa2cd117e2ull;
const u64 PACKAGE_TYPE = 0xad9c6d9ed1e5e77aull;

// A game folder with settings, a boot script that does nothing and a boot package listing the script and every
// resource given.
std::string write_game(const std::vector<BenchResource> &resources)
{
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/ironfern-bench-XXXXXX";
    const std::string directory = mkdtemp(pattern);
    std::ofstream(directory + "/settings.ini") << "boot_package = \"boot\"\nboot_script = \"boot\"\n";
    const std::string script = "function init() end function update() end function render() end "
                               "function shutdown() end";
    // The script's bytes are an 8-byte head, with the source length in the first four and zeros in
    // the rest, then the text without a terminator.
    std::vector<u8> lua(8, 0);
    const u32 size = u32(script.size());
    std::memcpy(lua.data(), &size, 4);
    lua.insert(lua.end(), script.begin(), script.end());
    const u64 boot = ironfern::IdString64("boot").id;
    std::vector<BenchResource> listed = {{LUA_TYPE, boot, lua}};
    listed.insert(listed.end(), resources.begin(), resources.end());
    // A 12-byte head with the count at offset 4, then 16 bytes per resource: type first, name 8
    // bytes later. Two resources make 44 bytes, the second one's type at 28 and its name at 36.
    std::vector<u8> listing(12 + 16 * listed.size(), 0);
    const u32 count = u32(listed.size());
    std::memcpy(listing.data() + 4, &count, 4);
    ironfern::test::ExplodedDatabaseWriter database;
    for (size_t i = 0; i < listed.size(); ++i) {
        std::memcpy(listing.data() + 12 + 16 * i, &listed[i].type, 8);
        std::memcpy(listing.data() + 20 + 16 * i, &listed[i].name, 8);
        database.resource(listed[i].type, listed[i].name, listed[i].bytes);
    }
    database.resource(PACKAGE_TYPE, boot, listing);
    database.write(directory, 1);
    return directory;
}

int empty_function(lua_State *)
{
    return 0;
}

// Owns the application; environment and L are borrowed from it and die with it. options is
// declared before app, so it is destroyed after it.
struct Engine {
    Engine(const std::string &directory, const char *setup, ScriptBenchHook hook)
    {
        const char *args[] = {"ironfern", "--data-dir", directory.c_str(), "--no-rendering", "--no-console"};
        ironfern::parse_application_options(options, 5, const_cast<char **>(args));
        app = std::make_unique<ironfern::Application>(options, ironfern::make_default_game);
        app->initialise();
        // The cast is unchecked and rests on make_default_game having supplied a ScriptGame.
        environment = &static_cast<ironfern::ScriptGame *>(app->game())->environment();
        L = environment->state();
        lua_pushcfunction(L, empty_function);
        lua_setglobal(L, "empty");
        // Runs before setup so that the setup script can already use whatever the hook registers.
        if (hook)
            hook(L);
        if (luaL_dostring(L, setup) != 0)
            std::fprintf(stderr, "bench setup failed: %s\n", lua_tostring(L, -1));
    }

    // Leaves the Lua stack as it found it: lua_call consumes the function and its argument, and
    // the final pop removes the `batches` table.
    void run_batch(const char *name, bool with_vector)
    {
        lua_getglobal(L, "batches");
        lua_getfield(L, -1, name);
        ironfern::i32 arguments = 0;
        if (with_vector) {
            lua_getglobal(L, "ironfern");
            lua_getfield(L, -1, "Vector3");
            // Drops the `ironfern` table from under the constructor, so the finished vector lands
            // directly above the batch function, where lua_call looks for its argument.
            lua_remove(L, -2);
            lua_pushnumber(L, 1);
            lua_pushnumber(L, 2);
            lua_pushnumber(L, 3);
            lua_call(L, 3, 1);
            arguments = 1;
        }
        lua_call(L, arguments, 0);
        lua_pop(L, 1);
        environment->temporaries().stale_temp_values();
    }

    ironfern::ApplicationOptions options;
    std::unique_ptr<ironfern::Application> app;
    ironfern::LuaEnvironment *environment = nullptr;
    lua_State *L = nullptr;
};

const char *const EMPTY_NAME = "lua/empty lua_CFunction";

} // namespace

namespace {

int run_bench(int argc, char **argv, const std::vector<BenchResource> &resources, const char *setup,
              const std::vector<ScriptBinding> &bindings, ScriptBenchHook hook, double added_ns, const char *added_name)
{
    benchmark::Initialize(&argc, argv);
    ironfern::memory_startup();
    ironfern::set_log_silenced(true);
    const std::string directory = write_game(resources);
    {
        // The benchmarks capture this object by reference, so they must run before the block ends.
        Engine engine(directory, setup, hook);
        auto run = [&engine](benchmark::State &state, const char *batch, bool with_vector) {
            for (auto _ : state)
                engine.run_batch(batch, with_vector);
            state.SetItemsProcessed(state.iterations() * BATCH);
        };
        benchmark::RegisterBenchmark(EMPTY_NAME, run, "empty", false);
        for (const ScriptBinding &b : bindings)
            benchmark::RegisterBenchmark(b.shown, run, b.batch, b.with_vector);
        RecordingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        const double empty = reporter.time_of(EMPTY_NAME) / BATCH;
        std::printf("\nns per call (ratio to the empty lua_CFunction call, %.1f ns):\n", empty);
        for (const ScriptBinding &b : bindings) {
            const double t = reporter.time_of(b.shown) / BATCH;
            // Skips a binding without a positive time, and keeps the ratio from dividing by zero.
            if (empty > 0 && t > 0)
                std::printf("  %-50s %9.1f ns  %6.2fx\n", b.shown, t, t / empty);
        }
        // By the thread's CPU time, as the caller measures added_ns: other processes on the core count for nothing.
        const double empty_cpu = reporter.cpu_time_of(EMPTY_NAME) / BATCH;
        if (added_name && empty_cpu > 0)
            for (const ScriptBinding &b : bindings) {
                // With an empty call of 20 ns, added_ns of 30 and a binding at 75 ns, the ratio is
                // 75 / 50 = 1.50x.
                const double t = reporter.cpu_time_of(b.shown) / BATCH;
                std::printf("%s: %.1f ns against the empty call plus %s, %.1f + %.1f ns (CPU time): %.2fx\n", b.shown,
                            t, added_name, empty_cpu, added_ns, t / (empty_cpu + added_ns));
            }
    }
    if (hook)
        hook(nullptr);
    // The error_code overload keeps a failed removal from throwing, so leftover files do not
    // change the exit code.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    ironfern::memory_shutdown();
    return 0;
}

} // namespace

int run_script_binding_bench(int argc, char **argv, const std::vector<BenchResource> &resources, const char *setup,
                             const std::vector<ScriptBinding> &bindings, ScriptBenchHook hook)
{
    // The null name switches the second table off.
    return run_bench(argc, argv, resources, setup, bindings, hook, 0.0, nullptr);
}

int run_script_binding_bench(int argc, char **argv, const std::vector<BenchResource> &resources, const char *setup,
                             const std::vector<ScriptBinding> &bindings, double added_ns, const char *added_name)
{
    return run_bench(argc, argv, resources, setup, bindings, nullptr, added_ns, added_name);
}

} // namespace bench_support
