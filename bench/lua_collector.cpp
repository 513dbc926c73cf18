// The per-frame collector budget of the Lua environment against LuaJIT's own automatic collector (same pause 200 and
// step multiplier 20, never stopped), in the same run. Each iteration is one frame of a script that keeps a live set
// of about 4 MB and makes about 1 MB of garbage (tables, strings, closures; the compiler is on, as in a game). The
// budgeted side runs GcBudget::step before the frame and never collects during it; the automatic side collects
// whenever the library decides to. Counters: gc_ms (time in the budgeted step per frame), peak_MB (highest collector
// count), frame_ms. The table after the runs gives the budgeted side's frame time and peak as ratios of the
// automatic side's. Absolute times are noise on a shared machine; compare the ratios and check that every budgeted
// step stayed within [0.5, 10] ms (the "steps outside" column).
#include "foundation/memory.h"
#include "os/clock.h"
#include "script/lua_environment.h"

#include "support/bench_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <lua.hpp>

namespace bench_lua_collector {

const char *const SETUP = R"(
live = {}
for i = 1, 20000 do live[i] = { name = 'live' .. i, x = i, y = i * 2 } end
function frame(n)
  local sum = 0
  for i = 1, 5000 do
    local t = { i, n, tostring(i + n), function() return i end }
    sum = sum + #t[3]
    live[(i * 7919 + n) % 20000 + 1].x = t   -- a few objects survive a frame
  end
  return sum
end
)";

struct Figures {
    double gc_ms = 0;
    double frame_ms = 0;
    double peak_mb = 0;
    double outside = 0;
};
Figures g_budgeted, g_automatic;

void run_frames(benchmark::State &state, bool budgeted)
{
    ironfern::LuaEnvironment *environment =
        ironfern::default_allocator()->make_new<ironfern::LuaEnvironment>(nullptr);
    lua_State *L = environment->state();
    if (luaL_dostring(L, SETUP) != 0) {
        state.SkipWithError("setup failed");
        ironfern::default_allocator()->make_delete(environment);
        return;
    }
    ironfern::GcBudget &gc = environment->gc();
    double gc_seconds = 0;
    int peak_kb = 0;
    long frames = 0, outside = 0;
    for (auto _ : state) {
        if (budgeted) {
            const auto start = ironfern::performance_counter();
            gc.step();
            const double seconds = ironfern::counter_seconds(start, ironfern::performance_counter());
            gc_seconds += seconds;
            // The last step may overrun the deadline by one step; more than 1 ms over counts as outside.
            if (seconds * 1e3 > double(gc.max_ms) + 1.0 || (gc.last_step_count < ironfern::GcBudget::MAX_STEPS &&
                                                              seconds * 1e3 < double(gc.min_ms)))
                ++outside;
        }
        lua_getglobal(L, "frame");
        lua_pushinteger(L, lua_Integer(frames));
        lua_call(L, 1, 1);
        lua_pop(L, 1);
        peak_kb = std::max(peak_kb, lua_gc(L, LUA_GCCOUNT, 0));
        ++frames;
    }
    Figures &figures = budgeted ? g_budgeted : g_automatic;
    figures.gc_ms = frames ? gc_seconds * 1e3 / double(frames) : 0;
    figures.peak_mb = peak_kb / 1024.0;
    figures.outside = double(outside);
    state.counters["gc_ms"] = figures.gc_ms;
    state.counters["peak_MB"] = figures.peak_mb;
    state.counters["steps_outside"] = figures.outside;
    ironfern::default_allocator()->make_delete(environment);
}

void budgeted_collector(benchmark::State &state) { run_frames(state, true); }
void automatic_collector(benchmark::State &state) { run_frames(state, false); }

} // namespace bench_lua_collector

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ironfern::memory_startup();
    benchmark::RegisterBenchmark("automatic_collector", bench_lua_collector::automatic_collector)
        ->Iterations(600)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("budgeted_collector", bench_lua_collector::budgeted_collector)
        ->Iterations(600)
        ->Unit(benchmark::kMillisecond);
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double automatic = reporter.time_of("automatic_collector/iterations:600");
    const double budgeted = reporter.time_of("budgeted_collector/iterations:600");
    using bench_lua_collector::g_automatic;
    using bench_lua_collector::g_budgeted;
    std::printf("\nBudgeted collector against the automatic one, 600 frames of ~1 MB garbage each\n");
    std::printf("%-12s %10s %10s %10s %14s\n", "", "frame ms", "gc ms", "peak MB", "steps outside");
    std::printf("%-12s %10.3f %10s %10.1f %14s\n", "automatic", automatic, "-", g_automatic.peak_mb, "-");
    std::printf("%-12s %10.3f %10.3f %10.1f %14.0f\n", "budgeted", budgeted, g_budgeted.gc_ms, g_budgeted.peak_mb,
                g_budgeted.outside);
    if (automatic > 0 && g_automatic.peak_mb > 0)
        std::printf("ratios (budgeted / automatic): frame time %.2f, peak %.2f\n", budgeted / automatic,
                    g_budgeted.peak_mb / g_automatic.peak_mb);
    benchmark::Shutdown();
    ironfern::memory_shutdown();
    return 0;
}
