// Script values against a bare Lua C call, in one run: a Vector3 temporary pushed (ring lookup, pointer bump, tag
// and payload written, light userdata pushed), a temporary read back through read_script_value, and a binding that
// returns a Vector3 temporary called from a Lua loop, each next to the same shape with lua_pushnumber. The ring is
// staled whenever it is most of the way full, as each frame's top-level call would. After the runs a table prints
// each temporary path's time relative to its lua_pushnumber twin (> 1 means the temporary costs more).
#include "script/lua_allocator.h"
#include "script/lua_stack.h"
#include "script/temp_value_ring.h"
#include "support/bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <lua.hpp>
#include <string>

namespace bench_script_value {

using ironfern::f32;
using ironfern::LuaStack;
using ironfern::TempValueRing;

bench_support::MallocAllocator g_allocator;

// One Lua state on its own LuaAllocator with a bound ring, as the environment makes it.
struct ScriptState {
    ScriptState()
    {
        luaL_openlibs(state);
        ironfern::bind_temp_value_ring(state, ring);
    }
    ~ScriptState()
    {
        lua_close(state);
        g_allocator.make_delete(memory);
        g_allocator.make_delete(ring);
    }
    void stale_when_mostly_full()
    {
        if (ring->ring_bytes_in_use() > ironfern::TEMP_RING_SIZE / 2)
            ring->stale_temp_values();
    }
    TempValueRing *ring = g_allocator.make_new<TempValueRing>(g_allocator);
    ironfern::LuaAllocator *memory = g_allocator.make_new<ironfern::LuaAllocator>(g_allocator, g_allocator);
    lua_State *state = lua_newstate(&ironfern::lua_allocate, memory);
};

void push_number(benchmark::State &state)
{
    ScriptState script;
    f32 x = 1.0f;
    for (auto _ : state) {
        lua_pushnumber(script.state, x);
        benchmark::DoNotOptimize(lua_touserdata(script.state, -1));
        lua_pop(script.state, 1);
        x += 1.0f;
    }
    state.SetItemsProcessed(state.iterations());
}

void push_vector3(benchmark::State &state)
{
    ScriptState script;
    LuaStack stack = LuaStack::from_top(script.state);
    f32 x = 1.0f;
    for (auto _ : state) {
        stack.push_vector3(x, 2.0f, 3.0f);
        benchmark::DoNotOptimize(lua_touserdata(script.state, -1));
        lua_pop(script.state, 1);
        script.stale_when_mostly_full();
        x += 1.0f;
    }
    state.SetItemsProcessed(state.iterations());
}

void read_number(benchmark::State &state)
{
    ScriptState script;
    lua_pushnumber(script.state, 2.5);
    LuaStack stack{script.state, 0, 0};
    for (auto _ : state) {
        f32 value;
        stack.read_script_value(1, ironfern::ScriptValueType::Number, &value);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}

void read_vector3(benchmark::State &state)
{
    ScriptState script;
    LuaStack stack{script.state, 0, 0};
    stack.push_vector3(1.0f, 2.0f, 3.0f);
    for (auto _ : state) {
        f32 value[3];
        stack.read_script_value(1, ironfern::ScriptValueType::Vector3, value);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}

int binding_number(lua_State *state)
{
    lua_pushnumber(state, 1.0);
    return 1;
}

int binding_vector3(lua_State *state)
{
    LuaStack{state, 0, 0}.push_vector3(1.0f, 2.0f, 3.0f);
    return 1;
}

constexpr int CALLS_PER_CHUNK = 1000;

// A Lua loop of CALLS_PER_CHUNK calls of the binding; one benchmark iteration runs the loop once.
void call_binding(benchmark::State &state, lua_CFunction binding)
{
    ScriptState script;
    lua_pushcfunction(script.state, binding);
    lua_setglobal(script.state, "binding");
    const std::string source =
        "local f = binding return function() for i = 1, " + std::to_string(CALLS_PER_CHUNK) + " do f() end end";
    if (luaL_dostring(script.state, source.c_str()) != 0) {
        state.SkipWithError("chunk failed");
        return;
    }
    for (auto _ : state) {
        lua_pushvalue(script.state, -1);
        lua_call(script.state, 0, 0);
        script.ring->stale_temp_values();
    }
    state.SetItemsProcessed(state.iterations() * CALLS_PER_CHUNK);
}

void call_binding_number(benchmark::State &state)
{
    call_binding(state, binding_number);
}
void call_binding_vector3(benchmark::State &state)
{
    call_binding(state, binding_vector3);
}

class RatioReporter : public bench_support::RecordingReporter {
public:
    void print_ratios() const
    {
        struct Row {
            const char *what;
            const char *temporary;
            const char *bare;
            double scale; // iterations to items
        };
        const Row rows[] = {
            {"push", "push/Vector3 temporary", "push/lua_pushnumber", 1},
            {"read", "read/Vector3 temporary", "read/number", 1},
            {"binding call", "binding_call/Vector3 temporary", "binding_call/lua_pushnumber", CALLS_PER_CHUNK},
        };
        std::printf("\nns per item, temporary against lua_pushnumber (> 1: the temporary costs more)\n");
        std::printf("%-14s %12s %16s %8s\n", "operation", "temporary", "lua_pushnumber", "ratio");
        for (const Row &row : rows) {
            double t = time_of(row.temporary) / row.scale;
            double b = time_of(row.bare) / row.scale;
            if (t > 0 && b > 0)
                std::printf("%-14s %12.2f %16.2f %7.2fx\n", row.what, t, b, t / b);
        }
    }
};

} // namespace bench_script_value

int main(int argc, char **argv)
{
    using namespace bench_script_value;
    benchmark::RegisterBenchmark("push/lua_pushnumber", push_number);
    benchmark::RegisterBenchmark("push/Vector3 temporary", push_vector3);
    benchmark::RegisterBenchmark("read/number", read_number);
    benchmark::RegisterBenchmark("read/Vector3 temporary", read_vector3);
    benchmark::RegisterBenchmark("binding_call/lua_pushnumber", call_binding_number);
    benchmark::RegisterBenchmark("binding_call/Vector3 temporary", call_binding_vector3);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
