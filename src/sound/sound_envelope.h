// A fade in and a delayed fade out that scale a voice's gain. Plain value; main thread.
#pragma once

#include "foundation/types.h"

#include <cfloat>

namespace ironfern {

struct Envelope {
    f32 in_gain = 1.0f;
    f32 in_time = FLT_MAX; // FLT_MAX: not fading in
    f32 out_gain = 0.0f;
    f32 out_time = FLT_MAX; // FLT_MAX: not fading out
    f32 out_wait = FLT_MAX;

    // The in gain rises along a quarter circle; the out gain takes away from it linearly.
    f32 gain() const;
    void step(f32 dt);
};

} // namespace ironfern
