#include "script/gc_budget.h"

#include "os/clock.h"

#include <lua.hpp>

namespace ironfern {

f32 GcBudget::budget_ms(f32 growth) const
{
    // Parameters come from scripts: t is kept to [0, 1] (a NaN taken as 0) so that an infinite growth or span
    // still gives a budget between the bounds rather than NaN.
    f32 t = growth / growth_span;
    if (!(t > 0.0f))
        t = 0.0f;
    else if (t > 1.0f)
        t = 1.0f;
    f32 budget = (1.0f - t) * min_ms + t * max_ms;
    if (budget > max_ms)
        budget = max_ms;
    if (!(budget >= min_ms))
        budget = min_ms;
    return budget;
}

void GcBudget::close_cycle()
{
    previous_peak_kb = peak_kb;
    previous_low_kb = low_kb;
    low_kb = INT_MAX;
    peak_kb = 0;
    baseline_kb = lua_gc(state, LUA_GCCOUNT, 0);
}

void GcBudget::step()
{
    const i32 kb = lua_gc(state, LUA_GCCOUNT, 0);
    // Until a cycle has completed, the count of the first frames stands in for the baseline: low_kb keeps the
    // smallest of them, so growth from there still raises the budget.
    const i32 base = baseline_kb >= 0 ? baseline_kb : kb;
    if (kb > peak_kb)
        peak_kb = kb;
    if (base < low_kb)
        low_kb = base;

    const f32 low = f32(low_kb < previous_low_kb ? low_kb : previous_low_kb);
    const i32 peak = peak_kb > previous_peak_kb ? peak_kb : previous_peak_kb;
    const f32 ratio = low != 0.0f ? f32(peak) / low : 0.0f;
    const f32 growth = ratio - 1.0f - growth_margin;

    last_full_collections = 0;
    if (growth > full_collect_threshold) {
        lua_gc(state, LUA_GCCOLLECT, 0);
        close_cycle();
        last_full_collections = 1;
    }

    const f32 budget = budget_ms(growth);
    last_budget_ms = budget;
    const u64 frequency = performance_frequency();
    const u64 start = performance_counter();
    // Converting a negative, NaN or huge count of ticks to an integer would be undefined: none at all, or at most
    // about a year's worth (the step count bounds the work anyway).
    f64 ticks = f64(budget) * 0.001 * f64(frequency);
    if (!(ticks > 0.0))
        ticks = 0.0;
    else if (ticks > 3.0e16)
        ticks = 3.0e16;
    const u64 deadline = start + u64(ticks);

    // The first step runs even when the deadline has passed already.
    u32 steps = 0;
    do {
        if (lua_gc(state, LUA_GCSTEP, 0) == 1)
            close_cycle();
        ++steps;
    } while (steps < MAX_STEPS && performance_counter() <= deadline);
    last_step_count = steps;

    lua_gc(state, LUA_GCSTOP, 0);
}

} // namespace ironfern
