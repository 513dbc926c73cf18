// Turns the measured duration of the last frame into the step the game advances by: the duration is clamped and
// scaled, optionally smoothed over a window of recent frames with the outliers at both ends dropped, time withheld
// by smoothing or clamping is repaid over debt_payback frames, the result is clamped to the range the simulation
// accepts, and in fixed mode only whole multiples of 1/fixed_rate are handed out. A jump adds time to one answer.
// Owned by the Application; main thread only, no locks, update allocates nothing. Settings are plain fields;
// update reads history_frames within 1..HISTORY_CAPACITY and outliers below half of it, whatever was stored.
//   TimeStepPolicy policy;  f32 step = policy.update(measured_seconds);
#pragma once

#include "foundation/types.h"

namespace ironfern {

class TimeStepPolicy {
public:
    static constexpr u32 HISTORY_CAPACITY = 31;

    TimeStepPolicy() = default;

    f32 update(f32 measured_duration);
    // Empties the smoothing window and drops debt, accumulator and previous step.
    void clear_history();

    // The operations behind the keywords of the script's set_time_step_policy ("variable", "fixed", "throttle",
    // "no_throttle", "smoothing", "no_smoothing", "debt_payback", "external_step_range", "external_multiplier",
    // "system_step_range", "clear_history", "jump"), each with its own numeric arguments. Answers how many of the
    // arguments the keyword takes; an unknown keyword, or too few arguments for it, changes nothing and answers -1.
    // Numbers a keyword cannot take change nothing either (answer -1): see keyword_value_problem.
    i32 apply_keyword(const char *keyword, const f64 *arguments, u32 argument_count);
    // Why the keyword cannot take these numbers, or null when it can (and for unknown keywords): every number must
    // be finite, "fixed" needs a rate of at least 1 frame per second, and "system_step_range" a minimum of at least
    // 0 and a maximum above 0. Such numbers would hand the game NaN, negative or zero steps on every frame after.
    static const char *keyword_value_problem(const char *keyword, const f64 *arguments, u32 argument_count);

    // The window size and outlier count update works with.
    u32 effective_history_frames() const;
    u32 effective_outliers() const;

    u32 fixed = 0;
    u32 fixed_rate = 0;
    u32 throttle = 0;
    bool smoothing = true;
    u32 history_frames = 11;
    u32 outliers = 2;
    f32 lerp = 0.1f;
    u32 debt_payback = 0;
    f32 external_min = 0.0f;
    f32 external_max = 0.2f;
    f32 external_multiplier = 1.0f;
    f32 system_min = 0.0f;
    f32 system_max = 0.2f;
    u32 history_count = 0;
    u32 history_index = 0;
    f32 history[HISTORY_CAPACITY] = {};
    f32 debt = 0.0f;
    f32 accumulator = 0.0f;
    f32 previous_step = 0.0f;
    f32 step = 0.0f;
    u32 whole_steps = 0;
    f32 step_fraction = 0.0f;
    f32 jump = 0.0f;
};

} // namespace ironfern
