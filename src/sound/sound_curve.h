// The curves of the sound master: distance attenuation and parameter modulation are read through them.
// Pure functions over points the caller owns; any thread. Nothing allocates or fails.
#pragma once

#include "foundation/types.h"

namespace ironfern {

struct SoundCurvePoint {
    f32 x, y;
};

// A cubic Hermite segment with Catmull-Rom tangents taken in value space (the x spacing does not enter them);
// before the first point and after the last the end values hold. `count` must be at least 1 (the master's check
// refuses empty curves). Two points with the same x give the left one's value.
f32 evaluate_curve(const SoundCurvePoint *points, u32 count, f32 x);

// 0 beyond the maximum distance, else the curve at distance / maximum distance.
f32 attenuation(const SoundCurvePoint *points, u32 count, f32 distance, f32 maximum_distance);

} // namespace ironfern
