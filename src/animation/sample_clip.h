// Sampling of one clip instance per job item: advances its decoder to the requested time, loops it, writes the
// pose and turns bone 0 into the root motion since the previous sample.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

class ClipDecoder;
class CurveValueTable;

// A rigid transform of bone 0 (rotation and position; scale takes no part).
struct RootTransform {
    Vector3 position;
    Quaternion rotation;
};

// B seen from A: inverse(A.rotation) × B.rotation and inverse(A.rotation) applied to B.position − A.position.
RootTransform transform_relative(const RootTransform &a, const RootTransform &b);
// A then B in A's frame: A.rotation × B.rotation and A.position + A.rotation applied to B.position.
RootTransform transform_multiply(const RootTransform &a, const RootTransform &b);

struct ClipSampleInput {
    f64 time;
    f32 length;
    u32 bones;
    const u8 *stream;
    const u8 *block; // not read by sampling
    const u8 *key_data;
    Quaternion *rotations;
    Vector3 *positions;
    Vector3 *scales;
    CurveValueTable *curves;
    ClipDecoder *decoder;
    f32 previous_time;
    u8 has_previous;
    u8 loops;
};

struct ClipSampleOutput {
    f64 time;
    const u8 *stream;
    u32 wrapped;
};

void sample_clip(const ClipSampleInput &input, ClipSampleOutput &output);

// An f64 clip time as the f32 that decoders use; times beyond the f32 range stay at its largest value.
inline f32 to_decoder_time(f64 t)
{
    constexpr f64 LARGEST = 3.4028234663852886e38;
    return t > LARGEST ? f32(LARGEST) : t < -LARGEST ? f32(-LARGEST) : f32(t);
}

} // namespace ironfern
