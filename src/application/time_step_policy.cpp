/*
 * Computes the game step from a measured frame duration and applies script keywords to the
 * settings behind it. Each update carries state into the next: the window of recent durations, the
 * previous step, the debt and, in fixed mode, the time not yet handed out. apply_keyword has
 * keyword_value_problem check the numbers before it stores them, and the next update works with
 * the new settings. clear_history drops the carried state but keeps the settings and a pending
 * jump.
 */
#include "application/time_step_policy.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ironfern {

namespace time_step_policy_detail {

// "Not at least min" rather than "below min", so a NaN takes the lower bound.
f32 clamp_step(f32 value, f32 min, f32 max)
{
    if (value > max)
        return max;
    if (!(value >= min))
        return min;
    return value;
}

// Converting a floating-point value outside the range of u32 is undefined, so the ends are handled
// first: NaN and negatives give 0, 5e9 gives 0xffffffff. Fractions are cut, 2.9 to 2.
u32 to_count(f64 value)
{
    if (!(value > 0.0))
        return 0;
    if (value >= 4294967295.0)
        return 0xffffffffu;
    return u32(value);
}

} // namespace time_step_policy_detail

u32 TimeStepPolicy::effective_history_frames() const
{
    return std::clamp<u32>(history_frames, 1, HISTORY_CAPACITY);
}

// 11 frames allow at most 5 outliers per end, 4 frames at most 1.
u32 TimeStepPolicy::effective_outliers() const
{
    // At least one value must stay between the outliers dropped at both ends.
    return std::min<u32>(outliers, (effective_history_frames() - 1) / 2);
}

f32 TimeStepPolicy::update(f32 measured_duration)
{
    namespace d = time_step_policy_detail;
    // Kept apart from b, because the debt at the end is measured against this value.
    const f32 a = d::clamp_step(measured_duration, external_min, external_max) * external_multiplier;
    f32 b = a;

    if (smoothing) {
        const u32 frames = effective_history_frames();
        // The window may have been shrunk since it was filled: keep its first values.
        if (history_count > frames)
            history_count = frames;
        if (history_index >= frames)
            history_index = 0;
        // The window first fills up, then turns into a ring in which history_index is the next
        // slot to overwrite.
        if (history_count < frames) {
            history[history_count++] = a;
        } else {
            history[history_index] = a;
            history_index = (history_index + 1) % frames;
        }
        // Until the window is full, the new duration is used as it is, without an average.
        if (history_count == frames) {
            // Sorted in a copy, since the ring relies on the order of arrival.
            f32 sorted[HISTORY_CAPACITY];
            std::memcpy(sorted, history, frames * sizeof(f32));
            std::sort(sorted, sorted + frames);
            // With 11 frames and 2 outliers this averages sorted[2] to sorted[8], 7 values.
            const u32 drop = effective_outliers();
            f32 sum = 0.0f;
            for (u32 i = drop; i < frames - drop; ++i)
                sum += sorted[i];
            b = sum / f32(frames - 2 * drop);
        }
    }
    // Pays back one share per frame: a debt of 0.03 over 3 frames adds 0.01 now.
    if (debt_payback > 0)
        b = b + debt / f32(debt_payback);
    // Moves from the previous step towards the new value: 0.016 and 0.026 with lerp 0.1 give
    // 0.017. A previous step of 0, as after clear_history, has nothing to blend with.
    if (smoothing && previous_step > 0.0f)
        b = (1.0f - lerp) * previous_step + lerp * b;

    const f32 c = d::clamp_step(b, system_min, system_max);
    // Stored before fixed mode and the jump alter the answer, so neither feeds into the next
    // blend.
    previous_step = c;

    if (fixed == 0) {
        step = c;
        whole_steps = 1;
        step_fraction = 0.0f;
    } else {
        accumulator = accumulator + c;
        // At rate 60 an accumulator of 0.04 holds 2.4 steps: 2 are handed out as 0.0333, about
        // 0.0067 stays for the next frame and step_fraction becomes 0.4.
        const f32 steps = accumulator * f32(fixed_rate);
        whole_steps = steps > 0.0f ? u32(steps) : 0;
        step = fixed_rate ? f32(whole_steps) / f32(fixed_rate) : 0.0f;
        accumulator = accumulator - step;
        step_fraction = std::clamp(f32(fixed_rate) * accumulator, 0.0f, 1.0f);
    }

    // What was wanted minus what was given out. It must come before the jump, which would
    // otherwise be taken back as debt.
    if (debt_payback > 0)
        debt = debt + a - step;

    step = step + jump;
    jump = 0.0f;
    return step;
}

// The old values stay in history, but a count of 0 keeps them from being read.
void TimeStepPolicy::clear_history()
{
    history_count = 0;
    history_index = 0;
    debt = 0.0f;
    accumulator = 0.0f;
    previous_step = 0.0f;
}

const char *TimeStepPolicy::keyword_value_problem(const char *keyword, const f64 *arguments, u32 argument_count)
{
    if (!keyword)
        return nullptr;
    struct Rule {
        const char *name;
        u32 arguments;
    };
    // Lists the keywords that take numbers. A new one needs an entry here as well as in
    // apply_keyword, or its numbers go unchecked.
    static const Rule takes_numbers[] = {
        {"fixed", 1},
        {"throttle", 1},
        {"smoothing", 3},
        {"debt_payback", 1},
        {"jump", 1},
        {"external_step_range", 2},
        {"external_multiplier", 1},
        {"system_step_range", 2},
    };
    const Rule *rule = nullptr;
    for (const Rule &r : takes_numbers) {
        if (std::strcmp(r.name, keyword) == 0)
            rule = &r;
    }
    // Too few arguments is not reported here; apply_keyword refuses that case itself.
    if (!rule || argument_count < rule->arguments)
        return nullptr;
    for (u32 i = 0; i < rule->arguments; ++i) {
        if (!std::isfinite(arguments[i]))
            return "its numbers must be finite";
    }
    if (std::strcmp(keyword, "fixed") == 0 && !(arguments[0] >= 1.0))
        return "the rate must be at least 1 frame per second";
    if (std::strcmp(keyword, "system_step_range") == 0 && (arguments[0] < 0.0 || !(arguments[1] > 0.0)))
        return "the minimum step must not be negative and the maximum must be above 0";
    return nullptr;
}

i32 TimeStepPolicy::apply_keyword(const char *keyword, const f64 *arguments, u32 argument_count)
{
    namespace d = time_step_policy_detail;
    struct Keyword {
        const char *name;
        u32 arguments;
    };
    static const Keyword keywords[] = {
        {"variable", 0},    {"fixed", 1},     {"throttle", 1},
        {"no_throttle", 0}, {"smoothing", 3}, {"no_smoothing", 0},
        {"debt_payback", 1}, {"external_step_range", 2}, {"external_multiplier", 1},
        {"system_step_range", 2}, {"clear_history", 0}, {"jump", 1},
    };
    if (!keyword)
        return -1;
    const Keyword *found = nullptr;
    for (const Keyword &k : keywords) {
        if (std::strcmp(k.name, keyword) == 0)
            found = &k;
    }
    // All refusals come before the first assignment, so a refused call leaves the policy as it
    // was.
    if (!found || argument_count < found->arguments ||
        keyword_value_problem(keyword, arguments, argument_count) != nullptr)
        return -1;
    const char *name = found->name;
    if (std::strcmp(name, "variable") == 0) {
        fixed = 0;
    } else if (std::strcmp(name, "fixed") == 0) {
        fixed_rate = d::to_count(arguments[0]);
        fixed = 1;
    } else if (std::strcmp(name, "throttle") == 0) {
        throttle = d::to_count(arguments[0]);
    } else if (std::strcmp(name, "no_throttle") == 0) {
        throttle = 0;
    } else if (std::strcmp(name, "smoothing") == 0) {
        // A script may ask for any window: more than the window holds would write past it.
        history_frames = std::clamp<u32>(d::to_count(arguments[0]), 1, HISTORY_CAPACITY);
        // Uses the window size just limited above: 5 frames with 9 outliers asked for gives 2.
        outliers = std::min<u32>(d::to_count(arguments[1]), (history_frames - 1) / 2);
        lerp = f32(arguments[2]);
        smoothing = true;
    } else if (std::strcmp(name, "no_smoothing") == 0) {
        smoothing = false;
    } else if (std::strcmp(name, "debt_payback") == 0) {
        debt_payback = d::to_count(arguments[0]);
    } else if (std::strcmp(name, "external_step_range") == 0) {
        external_min = f32(arguments[0]);
        external_max = f32(arguments[1]);
    } else if (std::strcmp(name, "external_multiplier") == 0) {
        external_multiplier = f32(arguments[0]);
    } else if (std::strcmp(name, "system_step_range") == 0) {
        system_min = f32(arguments[0]);
        system_max = f32(arguments[1]);
    } else if (std::strcmp(name, "clear_history") == 0) {
        clear_history();
    } else if (std::strcmp(name, "jump") == 0) {
        // Jumps add up until the next update hands them out together.
        jump += f32(arguments[0]);
    }
    return i32(found->arguments);
}

} // namespace ironfern
