// The process-wide random state for randomness that needs no quality (clean-up start indices, random flow choices,
// particle helpers): one u32 advanced by the linear congruential step x = x * 1664525 + 1013904223 (mod 2^32).
// It is 0 until start-up seeds it with make_random_seed(). Any thread may step it: advance_global_random_state()
// is one atomic read-modify-write, so concurrent steps are never lost. Nothing here allocates or fails.
#pragma once

#include "foundation/types.h"

#include <atomic>

namespace ironfern {

inline constexpr u32 RANDOM_MULTIPLIER = 1664525u;
inline constexpr u32 RANDOM_INCREMENT = 1013904223u;
// 2^-32: maps a state value to [0, 1).
inline constexpr f64 RANDOM_UNIT = 2.3283064365386963e-10;
inline constexpr f32 RANDOM_UNIT_F32 = 2.3283064e-10f;

// The shared state, made on first use.
std::atomic<u32> *global_random_state();

// One generator step on a value (for users that run the step on a local copy).
constexpr u32 random_step(u32 x) { return x * RANDOM_MULTIPLIER + RANDOM_INCREMENT; }

// Steps the shared state once and answers the new value.
u32 advance_global_random_state();

// Stores a seed as the shared state (start-up does this once, before the application is built).
void seed_global_random_state(u32 seed);

// An index in [0, n) from a state value: (u32)(x * 2^-32 * n) in double precision (n = 0 gives 0).
constexpr u32 random_index(u32 x, u32 n) { return u32(f64(x) * RANDOM_UNIT * f64(n)); }

// A float in [lo, hi) from a state value, in single precision. Rounding can carry the largest values up to hi;
// those answer the float just below hi so the range stays half-open.
f32 random_float(u32 x, f32 lo, f32 hi);

} // namespace ironfern
