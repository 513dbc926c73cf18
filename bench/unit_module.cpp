// The Unit and World script bindings called from a LuaJIT loop against an empty lua_CFunction called from the same
// kind of loop in the same state: Unit.local_position (a getter: handle resolved, node checked, Vector3 temporary
// pushed), Unit.set_local_position (temporary read, node marked dirty, unit queued) and World.spawn_unit followed by
// World.destroy_unit, and the sub-object functions Unit.mesh, Unit.actor (by index) and Unit.get_property (a light's
// intensity) on a second unit with a mesh, a light and an actor. The engine is booted headless over a development
// database holding the two unit resources, so the bindings run as a game's scripts run them. Temporaries are staled
// between batches, as each frame does. After the runs a table prints each binding's time per call relative to the empty
// call's.
#include "application/application.h"
#include "application/application_options.h"
#include "application/application_run.h"
#include "application/script_game.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "render/unit_resource.h"
#include "support/bench_support.h"
#include "writers/exploded_database_writer.h"
#include "writers/unit_resource_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <lua.hpp>
#include <memory>
#include <string>
#include <vector>

namespace bench_unit_module {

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
    ironfern::test::UnitResourceDesc crate;
    crate.nodes.resize(3);
    for (u32 i = 1; i < 3; ++i) {
        crate.nodes[i].link_kind = 1;
        crate.nodes[i].parent = ironfern::u16(i - 1);
    }
    ironfern::test::UnitResourceDesc gear;
    gear.nodes.resize(1);
    gear.geometries.push_back(ironfern::test::make_triangle_geometry(3, {0, 1, 2}));
    gear.meshes.push_back({ironfern::IdString32("hull").id, 0, 1, 0, 1, {-1, -1, -1, 1, 1, 1, 2}});
    ironfern::test::UnitLightDesc lamp;
    lamp.name = ironfern::IdString32("lamp").id;
    gear.lights.push_back(lamp);
    ironfern::test::UnitShapeDesc box;
    box.type = 1;
    const ironfern::f32 half = 0.5f;
    for (u32 k = 0; k < 3; ++k)
        std::memcpy(&box.geometry[k], &half, 4);
    ironfern::test::UnitActorDesc body;
    body.name = ironfern::IdString32("body").id;
    body.shapes = {box};
    gear.actors.push_back(body);
    const u64 types[] = {0xa14e8dfa2cd117e2ull, ironfern::UnitResource::RESOURCE_TYPE,
                         ironfern::UnitResource::RESOURCE_TYPE};
    const u64 names[] = {id("boot"), id("units/crate"), id("units/gear")};
    std::vector<u8> listing(12 + 16 * 3, 0);
    const u32 count = 3;
    std::memcpy(listing.data() + 4, &count, 4);
    for (u32 i = 0; i < 3; ++i) {
        std::memcpy(listing.data() + 12 + 16 * i, &types[i], 8);
        std::memcpy(listing.data() + 20 + 16 * i, &names[i], 8);
    }
    ironfern::test::ExplodedDatabaseWriter database;
    database.resource(types[0], names[0], lua);
    database.resource(types[1], names[1], ironfern::test::write_unit_resource(crate).bytes);
    database.resource(types[2], names[2], ironfern::test::write_unit_resource(gear).bytes);
    database.resource(0xad9c6d9ed1e5e77aull, id("boot"), listing);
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
            local World, Unit, Vector3 = ironfern.World, ironfern.Unit, ironfern.Vector3
            w = ironfern.Application.new_world()
            u = World.spawn_unit(w, 'units/crate')
            local empty, local_position, set_local_position = empty, Unit.local_position, Unit.set_local_position
            local spawn_unit, destroy_unit = World.spawn_unit, World.destroy_unit
            g = World.spawn_unit(w, 'units/gear')
            if not Unit.mesh(g, 1) or not Unit.actor(g, 1) or not Unit.get_property(g, 'lights', 'lamp', 'intensity') then
                print('bench: the gear lacks its mesh, actor or light; those calls answer nothing')
            end
            local mesh, actor, get_property = Unit.mesh, Unit.actor, Unit.get_property
            batches = {
                empty = function() for i = 1,  1000  do empty(u, 2) end end,
                mesh = function() for i = 1,  1000  do mesh(g, 1) end end,
                actor = function() for i = 1,  1000  do actor(g, 1) end end,
                get_property = function()
                    for i = 1,  1000  do get_property(g, 'lights', 'lamp', 'intensity') end
                end,
                local_position = function() for i = 1,  1000  do local_position(u, 2) end end,
                set_local_position = function(v)
                    for i = 1,  1000  do set_local_position(u, 2, v) end
                end,
                spawn_destroy = function()
                    for i = 1,  1000  do destroy_unit(w, spawn_unit(w, 'units/crate')) end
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
void spawn_destroy(benchmark::State &state)
{
    run(state, "spawn_destroy", false);
}

void mesh(benchmark::State &state)
{
    run(state, "mesh", false);
}
void actor(benchmark::State &state)
{
    run(state, "actor", false);
}
void get_property(benchmark::State &state)
{
    run(state, "get_property", false);
}

BENCHMARK(empty_call)->Name("lua/empty lua_CFunction");
BENCHMARK(mesh)->Name("lua/Unit.mesh");
BENCHMARK(actor)->Name("lua/Unit.actor");
BENCHMARK(get_property)->Name("lua/Unit.get_property");
BENCHMARK(local_position)->Name("lua/Unit.local_position");
BENCHMARK(set_local_position)->Name("lua/Unit.set_local_position");
BENCHMARK(spawn_destroy)->Name("lua/World.spawn_unit + World.destroy_unit");

class RatioReporter : public bench_support::RecordingReporter {
public:
    void print_ratios() const
    {
        const double empty = time_of("lua/empty lua_CFunction") / BATCH;
        std::printf("\nns per call (ratio to the empty lua_CFunction call, %.1f ns):\n", empty);
        for (const char *name :
             {"lua/Unit.local_position", "lua/Unit.set_local_position", "lua/World.spawn_unit + World.destroy_unit",
              "lua/Unit.mesh", "lua/Unit.actor", "lua/Unit.get_property"}) {
            const double t = time_of(name) / BATCH;
            if (empty > 0 && t > 0)
                std::printf("  %-45s %9.1f ns  %6.2fx\n", name, t, t / empty);
        }
    }
};

} // namespace bench_unit_module

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    ironfern::memory_startup();
    ironfern::set_log_silenced(true);
    bench_unit_module::write_game();
    {
        bench_unit_module::Engine engine;
        bench_unit_module::g_engine = &engine;
        bench_unit_module::RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.print_ratios();
        bench_unit_module::g_engine = nullptr;
    }
    std::error_code ignored;
    std::filesystem::remove_all(bench_unit_module::g_directory, ignored);
    ironfern::memory_shutdown();
    return 0;
}
