// Pacing of the Lua collector: once a frame, step() runs incremental collection steps for a time budget between
// min_ms and max_ms, scaled by how far memory has grown over the baseline (the collector count right after the last
// completed cycle), runs a full collection when the peak passes about 2.1 times the baseline, and then stops the
// automatic collector, so the state collects only inside these steps. Owned by the LuaEnvironment; main thread.
// Nothing fails here; the budget is read through the process clock (os/clock.h), so tests can drive it.
#pragma once

#include "foundation/types.h"

#include <climits>

struct lua_State;

namespace ironfern {

struct GcBudget {
    // At most this many incremental steps run in one frame, whatever the budget.
    static constexpr u32 MAX_STEPS = 5000;

    lua_State *state = nullptr;
    // Highest collector count (KB) since the last completed cycle, and that of the cycle before.
    i32 peak_kb = 0;
    i32 previous_peak_kb = 0;
    // Lowest baseline since the last completed cycle, and that of the cycle before.
    i32 low_kb = INT_MAX;
    i32 previous_low_kb = INT_MAX;
    f32 growth_margin = 0.1f;
    f32 growth_span = 0.5f;
    f32 full_collect_threshold = 1.0f;
    f32 min_ms = 0.5f;
    f32 max_ms = 10.0f;
    // The collector count (KB) when the last cycle completed; -1 until one has. The Lua library keeps no such
    // figure it would tell us (it answers -1 to a query for one), and a baseline of -1 would pin every budget to
    // the minimum while the automatic collector is stopped: memory would grow without bound.
    i32 baseline_kb = -1;
    // What the last step() did, for profiling.
    f32 last_budget_ms = 0.0f;
    u32 last_step_count = 0;
    u32 last_full_collections = 0;

    void step();

    // The time budget (ms) for a growth over the baseline: min_ms at growth 0 or less, max_ms at growth_span or
    // more, linear between.
    f32 budget_ms(f32 growth) const;

private:
    void close_cycle();
};

} // namespace ironfern
