// A plain decoder of "animation" clips and a plain blend of two poses, written from the clip format alone: the
// measure the engine's sampling and blending are held against, in speed (bench/animation.cpp) and in results
// (tests/animation/clip_reference_test.cpp). It keeps the four-key windows the format needs and nothing more: every
// sample evaluates the Hermite window of each channel from its keys, in scalar floats, one bone at a time.
// One object per thread; the clip bytes must outlive it and are trusted (written by the project's own writer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench_support {

struct ReferenceBone {
    float position[3];
    float rotation[4]; // x y z w
    float scale[3];
};

class ScalarClipReference {
public:
    explicit ScalarClipReference(const std::uint8_t *clip);

    std::uint32_t bone_count() const { return m_bones; }
    float length() const { return m_length; }

    // Moves the decoder to time t (rewinding from the start when t lies behind it).
    void seek(float t);
    // The bone's channels at the decoder's time.
    ReferenceBone bone(std::uint32_t i) const;
    // Every bone at time t, into out (bone_count() entries).
    void sample(float t, ReferenceBone *out);

private:
    template <int N> struct Window {
        float time[4];
        float value[4][N];
    };

    void rewind();
    template <int N> static void shift(Window<N> &w, float time, const float *value);
    template <int N> static void hermite(const Window<N> &w, float x, float *out);

    const std::uint8_t *m_key_data;
    const std::uint8_t *m_stream = nullptr;
    std::uint32_t m_bones;
    std::uint32_t m_curves;
    float m_length;
    float m_time = 0.0f;
    std::vector<Window<3>> m_positions;
    std::vector<Window<4>> m_rotations;
    std::vector<Window<3>> m_scales;
    std::vector<Window<1>> m_curve_windows;
};

// out = the average of a (weight 1 - w) and b (weight w): positions and scales mixed linearly, rotations by the
// normalised weighted sum through the nearer hemisphere; where the x scales differ in sign the pose of greater
// weight is taken whole.
void reference_blend(const ReferenceBone *a, const ReferenceBone *b, float w, std::uint32_t bones, ReferenceBone *out);

} // namespace bench_support
