#include "foundation/global_random_state.h"

#include <cmath>

namespace ironfern {

std::atomic<u32> *global_random_state()
{
    static std::atomic<u32> state{0};
    return &state;
}

u32 advance_global_random_state()
{
    std::atomic<u32> &state = *global_random_state();
    u32 x = state.load(std::memory_order_relaxed);
    // Pool threads step the state too; a plain load-step-store would let two of them draw the same value and lose
    // a step.
    while (!state.compare_exchange_weak(x, random_step(x), std::memory_order_relaxed))
        ;
    return random_step(x);
}

void seed_global_random_state(u32 seed) { global_random_state()->store(seed, std::memory_order_relaxed); }

f32 random_float(u32 x, f32 lo, f32 hi)
{
    f32 r = f32(x) * RANDOM_UNIT_F32 * (hi - lo) + lo;
    if (r >= hi && hi > lo)
        return std::nextafter(hi, lo);
    return r;
}

} // namespace ironfern
