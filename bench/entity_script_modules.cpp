// The TransformComponent and EntityManager script bindings called from a LuaJIT loop against an empty lua_CFunction
// called from the same kind of loop in the same state: TransformComponent.local_position (a getter: manager userdata
// checked, entity resolved, Vector3 temporary pushed), TransformComponent.set_local_position (temporary read, world
// pose brought up to date) and EntityManager.create followed by EntityManager.destroy. The engine is booted headless
// over a development database holding only the boot script, so the bindings run as a game's scripts run them.
// Temporaries are staled between batches, as each frame does. After the runs a table prints each binding's time per
// call relative to the empty call's.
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <lua.hpp>
#include <memory>
#include <string>
#include <vector>

namespace bench_entity_script_modules {

using ironfern::u32;
using ironfern::u64;
using ironfern::u8;

// Calls per benchmark iteration: one Lua function runs this many calls, so the pcall around it is amortised.
const int BATCH = 1000;
std::string g_directory;

u64 id(const char *name)
{
    return ironfern::IdString64(name).id;
}

void write_game()
{
    char pattern[] = "/tmp/ironfern-bench-XXXXXX";
    g_directory = mkdtemp(pattern);
    std::ofstream(g_directory + "/settings.ini") << "boot_package = \"boot\"\nboot_script = \"boot\"\n";
    const std::string script = "function init() end function update() end function render() end "
                               "function shutdown() end";
    std::vector<u8> lua(8, 0);
    const u32 size = u32(script.size());
    std::memcpy(lua.data(), &size, 4);
    lua.insert(lua.end(), script.begin(), script.end());
    const u64 type = 0xa14e8dfa2cd117e2ull;
    const u64 name = id("boot");
    std::vector<u8> listing(12 + 16, 0);
    const u32 count = 1;
    std::memcpy(listing.data() + 4, &count, 4);
    std::memcpy(listing.data() + 12, &type, 8);
    std::memcpy(listing.data() + 20, &name, 8);
    ironfern::test::ExplodedDatabaseWriter database;
    database.resource(type, name, lua);
    database.resource(0xad9c6d9ed1e5e77aull, name, listing);
    database.write(g_directory, 1);
}

int empty_function(lua_State *)
{
    return 0;
}

// The booted engine, a world with one unit, and the Lua functions that run one batch of each call.
struct Engine {
    Engine()
    {
        const char *args[] = {"ironfern", "--data-dir", g_directory.c_str(), "--no-rendering", "--no-console"};
        ironfern::parse_application_options(options, 5, const_cast<char **>(args));
        app = std::make_unique<ironfern::Application>(options, ironfern::make_default_game);
        app->initialise();
        environment = &static_cast<ironfern::ScriptGame *>(app->game())->environment();
        L = environment->state();
        lua_pushcfunction(L, empty_function);
        lua_setglobal(L, "empty");
        const char *setup = R"(
            local EntityManager, TransformComponent = ironfern.EntityManager, ironfern.TransformComponent
            w = ironfern.Application.new_world()
            tc = EntityManager.transform_component(w)
            e = EntityManager.create(w)
            TransformComponent.create(tc, e)
            local empty, local_position = empty, TransformComponent.local_position
            local set_local_position = TransformComponent.set_local_position
            local create, destroy = EntityManager.create, EntityManager.destroy
            batches = {
                empty = function() for i = 1,  1000  do empty(tc, e) end end,
                local_position = function() for i = 1,  1000  do local_position(tc, e) end end,
                set_local_position = function(v)
                    for i = 1,  1000  do set_local_position(tc, e, v) end
                end,
                create_destroy = function()
                    for i = 1,  1000  do destroy(create(w)) end
                end,
            })";
        if (luaL_dostring(L, setup) != 0)
            std::fprintf(stderr, "bench setup failed: %s\n", lua_tostring(L, -1));
    }

    void run_batch(const char *name, bool with_vector)
    {
        lua_getglobal(L, "batches");
        lua_getfield(L, -1, name);
        ironfern::i32 arguments = 0;
        if (with_vector) {
            lua_getglobal(L, "ironfern");
            lua_getfield(L, -1, "Vector3");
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

Engine *g_engine = nullptr;

void run(benchmark::State &state, const char *name, bool with_vector)
{
    for (auto _ : state)
        g_engine->run_batch(name, with_vector);
    state.SetItemsProcessed(state.iterations() * BATCH);
}

void empty_call(benchmark::State &state)
{
    run(state, "empty", false);
}
void local_position(benchmark::State &state)
{
    run(state, "local_position", false);
}
void set_local_position(benchmark::State &state)
{
    run(state, "set_local_position", true);
}
void create_destroy(benchmark::State &state)
{
    run(state, "create_destroy", false);
}

BENCHMARK(empty_call)->Name("lua/empty lua_CFunction");
BENCHMARK(local_position)->Name("lua/TransformComponent.local_position");
BENCHMARK(set_local_position)->Name("lua/TransformComponent.set_local_position");
BENCHMARK(create_destroy)->Name("lua/EntityManager.create + EntityManager.destroy");

class RatioReporter : public bench_support::RecordingReporter {
public:
    void print_ratios() const
    {
        const double empty = time_of("lua/empty lua_CFunction") / BATCH;
        std::printf("\nns per call (ratio to the empty lua_CFunction call, %.1f ns):\n", empty);
        for (const char *name :
              {"lua/TransformComponent.local_position", "lua/TransformComponent.set_local_position",
              "lua/EntityManager.create + EntityManager.destroy"}) {
            const double t = time_of(name) / BATCH;
            if (empty > 0 && t > 0)
                std::printf("  %-52s %9.1f ns  %6.2fx\n", name, t, t / empty);
        }
    }
};

} // namespace bench_entity_script_modules

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    ironfern::memory_startup();
    ironfern::set_log_silenced(true);
    bench_entity_script_modules::write_game();
    {
        bench_entity_script_modules::Engine engine;
        bench_entity_script_modules::g_engine = &engine;
        bench_entity_script_modules::RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.print_ratios();
        bench_entity_script_modules::g_engine = nullptr;
    }
    std::error_code ignored;
    std::filesystem::remove_all(bench_entity_script_modules::g_directory, ignored);
    ironfern::memory_shutdown();
    return 0;
}
