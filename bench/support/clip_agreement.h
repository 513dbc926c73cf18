// Clips for measuring sampling, and the check that the engine's decoder and blend agree with the scalar reference
// (support/scalar_clip_reference.h) before any figure is believed. Shared by bench/animation.cpp and the animation
// tests. Plain functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench_support {

struct ClipShape {
    std::uint32_t bones = 64;
    float length = 2.0f;
    float keys_per_second = 30.0f; // per channel
    std::uint32_t seed = 1;
    std::uint32_t scale_every = 1; // scale keys only at every n-th key time, so a bone's channels differ in times
};

// A clip whose every position and rotation channel has compressed keys at keys_per_second (scales at every
// scale_every-th of those times), with values that
// wander (packed rotations change hemisphere wherever their largest component changes), written by the animation writer.
std::vector<std::uint8_t> make_measured_clip(const ClipShape &shape);

struct Disagreement {
    bool found = false;
    std::uint32_t bone = 0;
    float time = 0.0f;
    std::string what; // "position", "rotation", "scale" or "blend"
    double error = 0.0;
};

// Samples the clip with the engine's decoder and with the reference at `times` ascending times that fall between
// keys, and blends it with `other` (same bone count) both ways at each time. The first bone and time whose results
// differ by more than 1e-5 (positions and scales relative to their size, rotations by quaternion distance), or
// nothing found.
Disagreement compare_with_reference(const std::vector<std::uint8_t> &clip, const std::vector<std::uint8_t> &other,
                                    std::uint32_t times);

} // namespace bench_support
