/*
 * Advances a voice's two fades by a time step and combines them into one gain between 0 and 1.
 */
#include "sound/sound_envelope.h"

#include <cmath>

namespace ironfern {

f32 Envelope::gain() const
{
    const f32 g = std::sqrt(std::fmax(2.0f * in_gain - in_gain * in_gain, 0.0f)) - out_gain;
    return g < 0.0f ? 0.0f : (g > 1.0f ? 1.0f : g);
}

void Envelope::step(f32 dt)
{
    if (in_time < FLT_MAX) {
        // Dividing by the time left keeps the rise linear: from 0 with 1 s left, steps of 0.25 s
        // give 0.25, then 0.5. An overshoot is replaced by 1 below.
        if (in_time > 0.0f)
            in_gain += (1.0f - in_gain) * dt / in_time;
        in_time -= dt;
        if (in_time <= 0.0f) {
            in_time = FLT_MAX;
            in_gain = 1.0f;
        }
    }
    if (out_time < FLT_MAX) {
        // The step that uses up the wait does not fade as well; its excess is dropped.
        if (out_wait > 0.0f) {
            out_wait -= dt;
        } else {
            if (out_time > 0.0f) {
                out_gain += (1.0f - out_gain) * dt / out_time;
                out_time -= dt;
            }
            if (out_time <= 0.0f) {
                out_time = FLT_MAX;
                out_gain = 1.0f;
            }
        }
    }
}

} // namespace ironfern
