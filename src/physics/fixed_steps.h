// The clock of a physics world's update: frame time accumulates and is spent in substeps of 1 / step frequency.
// Less than one step accumulated gives one substep of exactly that time (the simulation then follows the frame
// rate); more gives whole steps with the remainder carried to the next frame; at most max_substeps are taken, and
// when that cap is reached whole steps that did not fit are dropped. Plain value, main thread.
//   const f32 step = steps.begin(dt, frequency);
//   bool last;
//   while (steps.next(max_substeps, last)) { simulate(step); }
//   steps.end(max_substeps);
#pragma once

#include "foundation/types.h"

#include <cmath>

namespace ironfern {

struct FixedSteps {
    f32 accumulator = 0.0f;
    f32 step = 0.0f;
    i32 taken = 0;

    // Frequency 0 gives an infinite fixed step: one substep of the whole accumulated time.
    f32 begin(f32 dt, i32 frequency)
    {
        accumulator += dt;
        const f32 fixed = 1.0f / f32(frequency);
        step = fixed < accumulator ? fixed : accumulator;
        taken = 0;
        return step;
    }
    // Whether another substep is due.
    bool more(i32 max_substeps) const { return step > 0.0f && step <= accumulator && taken < max_substeps; }
    // out_last: no further substep will follow this one in this update.
    bool next(i32 max_substeps, bool &out_last)
    {
        if (!more(max_substeps))
            return false;
        ++taken;
        out_last = accumulator - step < step || taken >= max_substeps;
        accumulator -= step;
        return true;
    }
    void end(i32 max_substeps)
    {
        // Without a step (nothing accumulated) there is nothing to cut, and fmod by 0 would poison the clock.
        if (taken == max_substeps && step > 0.0f)
            accumulator = std::fmod(accumulator, step);
    }
};

} // namespace ironfern
