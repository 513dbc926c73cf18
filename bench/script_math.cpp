// Vector arithmetic in scripts, in one run: Vector3.add and the + metamethod on Vector3 temporaries, next to what a
// LuaJIT user would write otherwise -- an FFI struct with an __add metamethod, and three plain Lua numbers. Each
// benchmark iteration runs a Lua loop of OPERATIONS_PER_CHUNK additions, then stales the temporaries as the next
// frame's top-level call would. A last run does 10^7 additions with + and reports how much the Lua heap grew
// (temporaries live in the ring, so it must not). After the runs a table prints ns per addition and each path's
// time relative to plain numbers.
#include "script_modules/math_script_modules.h"
#include "script/temp_value_ring.h"
#include "support/bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <lua.hpp>
#include <string>

namespace bench_script_math {

bench_support::MallocAllocator g_allocator;

constexpr int OPERATIONS_PER_CHUNK = 1000;

// One Lua state with a bound ring and the math modules, as the game has them.
struct ScriptState {
    ScriptState()
    {
        luaL_openlibs(state);
        ironfern::bind_temp_value_ring(state, ring);
        ironfern::register_math_script_modules(state);
    }
    ~ScriptState()
    {
        lua_close(state);
        g_allocator.make_delete(ring);
    }
    // Compiles a chunk that returns the loop function and leaves that function on the stack.
    bool load_loop(const char *setup, const char *body)
    {
        const std::string source = std::string("local V = ironfern ") + setup + " return function() for i = 1, " +
                                   std::to_string(OPERATIONS_PER_CHUNK) + " do " + body + " end end";
        if (luaL_dostring(state, source.c_str()) != 0) {
            std::fprintf(stderr, "chunk failed: %s\n", lua_tostring(state, -1));
            return false;
        }
        return true;
    }
    void run_chunk()
    {
        lua_pushvalue(state, -1);
        lua_call(state, 0, 0);
        ring->stale_temp_values();
    }
    ironfern::TempValueRing *ring = g_allocator.make_new<ironfern::TempValueRing>(g_allocator);
    lua_State *state = luaL_newstate();
};

struct Loop {
    const char *name;
    const char *setup;
    const char *body;
};

const Loop LOOPS[] = {
    {"add/plain numbers", "local ax, ay, az, bx, by, bz, rx, ry, rz = 1, 2, 3, 4, 5, 6",
     "rx, ry, rz = ax + bx, ay + by, az + bz"},
    {"add/FFI struct",
     "local ffi = require 'ffi' "
     "pcall(ffi.cdef, 'typedef struct { float x, y, z; } bench_vec3;') "
     "local vec3 vec3 = ffi.metatype('bench_vec3', { __add = function(a, b) "
     "return vec3(a.x + b.x, a.y + b.y, a.z + b.z) end }) "
     "local a, b, r = vec3(1, 2, 3), vec3(4, 5, 6)",
     "r = a + b"},
    {"add/Vector3.add", "local add = V.Vector3.add local a, b, r = V.Vector3(1, 2, 3), V.Vector3(4, 5, 6)",
     "r = add(a, b)"},
    {"add/a + b", "local a, b, r = V.Vector3(1, 2, 3), V.Vector3(4, 5, 6)", "r = a + b"},
};

void run_loop(benchmark::State &state, const Loop *loop)
{
    ScriptState script;
    if (!script.load_loop(loop->setup, loop->body)) {
        state.SkipWithError("chunk failed");
        return;
    }
    for (auto _ : state)
        script.run_chunk();
    state.SetItemsProcessed(state.iterations() * OPERATIONS_PER_CHUNK);
}

// 10^7 additions with + over temporaries; the Lua heap after a full collection is compared with before.
void heap_growth(benchmark::State &state)
{
    ScriptState script;
    if (!script.load_loop("local a, b, r = V.Vector3(1, 2, 3), V.Vector3(4, 5, 6)", "r = a + b")) {
        state.SkipWithError("chunk failed");
        return;
    }
    // Warm up first: the JIT's traces and the interpreter's caches are one-time allocations, not growth.
    for (int chunk = 0; chunk < 1000; ++chunk)
        script.run_chunk();
    double growth = 0;
    for (auto _ : state) {
        lua_gc(script.state, LUA_GCCOLLECT, 0);
        const int before = lua_gc(script.state, LUA_GCCOUNTB, 0) + 1024 * lua_gc(script.state, LUA_GCCOUNT, 0);
        for (int chunk = 0; chunk < 10000000 / OPERATIONS_PER_CHUNK; ++chunk)
            script.run_chunk();
        lua_gc(script.state, LUA_GCCOLLECT, 0);
        const int after = lua_gc(script.state, LUA_GCCOUNTB, 0) + 1024 * lua_gc(script.state, LUA_GCCOUNT, 0);
        growth = after - before;
    }
    state.counters["lua_heap_growth_bytes"] = growth;
    if (growth > 0)
        state.SkipWithError("the Lua heap grew over 10^7 additions of temporaries");
}

class RatioReporter : public bench_support::RecordingReporter {
public:
    void print_ratios() const
    {
        const double plain = time_of(LOOPS[0].name) / OPERATIONS_PER_CHUNK;
        std::printf("\nns per Vector3 addition, and relative to plain Lua numbers (> 1: slower)\n");
        std::printf("%-22s %10s %8s\n", "path", "ns", "ratio");
        for (const Loop &loop : LOOPS) {
            const double t = time_of(loop.name) / OPERATIONS_PER_CHUNK;
            if (t > 0 && plain > 0)
                std::printf("%-22s %10.2f %7.2fx\n", loop.name, t, t / plain);
        }
    }
};

} // namespace bench_script_math

int main(int argc, char **argv)
{
    using namespace bench_script_math;
    for (const Loop &loop : LOOPS)
        benchmark::RegisterBenchmark(loop.name, run_loop, &loop);
    benchmark::RegisterBenchmark("heap/10^7 additions with +", heap_growth)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
