// One message to 10^4 instances of one script: the script component's dispatch_all (one protected call with an
// instance list) against one bare lua_pcall per instance (the function, the world, the entity and the id pushed
// each time) and against the component's own call made once per instance (its protected call with the message
// handler, the world's cached userdata, a one-instance list), all through LuaJIT with Lua functions that sum the
// instance ids they receive. After the runs a table prints microseconds per message and each per-instance way's
// time relative to dispatch_all (> 1: dispatch_all is faster). dispatch_all keeps its instance list between
// messages; a fourth run changes one instance's script before each message, so that list is rebuilt every time.
#include "entity/entity_manager.h"
#include "entity/property_key.h"
#include "entity/script_component_manager.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "render/render_world_proxy.h"
#include "scene/unit_manager.h"
#include "script/lua_environment.h"
#include "script/script_call.h"
#include "script/script_value.h"
#include "world/world.h"

#include "support/bench_support.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <cstdio>
#include <vector>

namespace bench_script_component {

using namespace ironfern;

constexpr u32 INSTANCES = 10000;

// The module comes from package.preload: no resources are needed.
const char MODULE[] = R"(
total = 0
package.preload["bench.receiver"] = function()
  return { component = {
    ping = function(world, list)
      local n = 0
      for i = 2, #list, 2 do n = n + list[i] end
      total = total + n
    end,
  } }
end
function ping_one(world, entity, id)
  total = total + id
end
)";

struct Scene {
    ProxyAllocator thread_allocator{"bench_script_component_threads", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager jobs{thread_allocator, pool};
    RenderWorldProxy proxy;
    LuaEnvironment *environment = nullptr;
    World *world = nullptr;
    ScriptComponentManager *scripts = nullptr;
    std::vector<Entity> entities;

    Scene()
    {
        environment = default_allocator()->make_new<LuaEnvironment>(nullptr);
        lua_State *L = environment->state();
        environment->run_string(MODULE, false);
        lua_pcall(L, 0, 0, 0);
        world = default_allocator()->make_new<World>(nullptr, jobs, proxy, nullptr, nullptr, nullptr, nullptr,
                                                     environment, WorldConfig{}, nullptr, nullptr, nullptr);
        scripts = static_cast<ScriptComponentManager *>(world->component_manager(World::SCRIPT_COMPONENT));
        const u32 key = property_key_from_path("script");
        for (u32 i = 0; i < INSTANCES; ++i) {
            const Entity e = entity_manager()->create(world);
            entities.push_back(e);
            scripts->set_property(scripts->create(e, 1), key, PropertyValue::string("bench.receiver"));
        }
    }
    ~Scene()
    {
        default_allocator()->make_delete(world);
        default_allocator()->make_delete(environment);
    }
};

Scene *g_scene = nullptr;

// One dispatch_all must hand every instance (id 1 each) to the script exactly once, or the figures mean nothing.
bool lists_every_instance(Scene &scene)
{
    lua_State *L = scene.environment->state();
    lua_getglobal(L, "total");
    const lua_Number before = lua_tonumber(L, -1);
    scene.scripts->dispatch_all(IdString32("ping").id, 0);
    lua_getglobal(L, "total");
    const lua_Number after = lua_tonumber(L, -1);
    lua_pop(L, 2);
    return after - before == lua_Number(INSTANCES);
}

void dispatch_all(benchmark::State &state)
{
    const u32 ping = IdString32("ping").id;
    for (auto _ : state)
        g_scene->scripts->dispatch_all(ping, 0);
}

// The worst case: an instance leaves and rejoins the script before every message, so the kept list is rebuilt
// each time.
void dispatch_all_after_a_change(benchmark::State &state)
{
    const u32 ping = IdString32("ping").id;
    const u32 key = property_key_from_path("script");
    const u32 instance = g_scene->scripts->lookup(g_scene->entities[0], 1);
    for (auto _ : state) {
        g_scene->scripts->set_property(instance, key, PropertyValue::string("bench.receiver"));
        g_scene->scripts->dispatch_all(ping, 0);
    }
}

void pcall_per_instance(benchmark::State &state)
{
    lua_State *L = g_scene->environment->state();
    lua_getglobal(L, "ping_one");
    const int function = luaL_ref(L, LUA_REGISTRYINDEX);
    push_cached_userdata(L, g_scene->world, "World");
    const int world = luaL_ref(L, LUA_REGISTRYINDEX);
    for (auto _ : state) {
        for (Entity e : g_scene->entities) {
            lua_rawgeti(L, LUA_REGISTRYINDEX, function);
            lua_rawgeti(L, LUA_REGISTRYINDEX, world);
            lua_pushlightuserdata(L, entity_script_value(e));
            lua_pushinteger(L, 1);
            lua_pcall(L, 3, 0, 0);
        }
    }
    luaL_unref(L, LUA_REGISTRYINDEX, function);
    luaL_unref(L, LUA_REGISTRYINDEX, world);
}

// What the component would do without batching: the function, the world's cached userdata and a one-instance list
// pushed for each instance, and a call through the engine's protected call with its message handler.
void component_call_per_instance(benchmark::State &state)
{
    lua_State *L = g_scene->environment->state();
    const ScriptType *type = g_scene->scripts->script_type(IdString64("bench.receiver").id);
    const i32 function = type->function(IdString32("ping").id);
    for (auto _ : state) {
        for (Entity e : g_scene->entities) {
            lua_rawgeti(L, LUA_REGISTRYINDEX, function);
            push_cached_userdata(L, g_scene->world, "World");
            lua_createtable(L, 2, 0);
            lua_pushlightuserdata(L, entity_script_value(e));
            lua_rawseti(L, -2, 1);
            lua_pushinteger(L, 1);
            lua_rawseti(L, -2, 2);
            LuaStack result;
            pcall_with_traceback(*g_scene->environment, result, L, false, 2, 0);
        }
    }
}

class RatioReporter : public bench_support::RecordingReporter {
public:
    void print_ratios() const
    {
        const double batched = time_of("dispatch_all");
        std::printf("\nMicroseconds per message to %u instances; per-instance calls relative to dispatch_all "
                    "(> 1: dispatch_all is faster)\n",
                    INSTANCES);
        std::printf("%-34s %12.1f\n", "dispatch_all", batched);
        std::printf("%-34s %12.1f (its list rebuilt each time)\n", "dispatch_all after a change",
                    time_of("dispatch_all_after_a_change"));
        const char *const names[][2] = {{"pcall_per_instance", "bare lua_pcall per instance"},
                                        {"component_call_per_instance", "component's call per instance"}};
        for (const auto &name : names) {
            const double single = time_of(name[0]);
            std::printf("%-34s %12.1f %10.2fx\n", name[1], single, batched > 0 ? single / batched : 0.0);
        }
    }
};

} // namespace bench_script_component

int main(int argc, char **argv)
{
    using namespace ironfern;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    memory_startup();
    create_unit_manager();
    create_entity_manager();
    int status = 0;
    {
        bench_script_component::Scene scene;
        bench_script_component::g_scene = &scene;
        if (!bench_script_component::lists_every_instance(scene)) {
            std::fprintf(stderr, "dispatch_all did not list every instance once\n");
            status = 1;
        }
        benchmark::RegisterBenchmark("dispatch_all", bench_script_component::dispatch_all)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("dispatch_all_after_a_change", bench_script_component::dispatch_all_after_a_change)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("pcall_per_instance", bench_script_component::pcall_per_instance)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("component_call_per_instance", bench_script_component::component_call_per_instance)
            ->Unit(benchmark::kMicrosecond);
        bench_script_component::RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.print_ratios();
        bench_script_component::g_scene = nullptr;
    }
    benchmark::Shutdown();
    destroy_entity_manager();
    destroy_unit_manager();
    memory_shutdown();
    return status;
}
