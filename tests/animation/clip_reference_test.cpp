#include "animation/animation_resource.h"
#include "animation/clip_decoder.h"
#include "support/clip_agreement.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ironfern {
namespace clip_reference_test {

// Small clips with many keys per channel, so every window holds four distinct keys and the tangents matter.
TEST(ClipReferenceTest, TheDecoderAndTheBlendAgreeWithAPlainReadingOfTheFormat)
{
    const bench_support::ClipShape shapes[] = {
        {4, 0.5f, 30.0f, 1},  // keys at 30 per second
        {6, 1.0f, 12.0f, 2},  // sparser keys, longer segments
        {3, 0.25f, 60.0f, 3}, // a key a frame
        {5, 1.0f, 30.0f, 4, 3}, // scale keys at a third of the times of the other channels
    };
    for (const bench_support::ClipShape &shape : shapes) {
        SCOPED_TRACE(shape.seed);
        bench_support::ClipShape other = shape;
        other.seed += 100;
        const bench_support::Disagreement d = bench_support::compare_with_reference(
            bench_support::make_measured_clip(shape), bench_support::make_measured_clip(other), 200);
        EXPECT_FALSE(d.found) << d.what << " of bone " << d.bone << " at " << d.time << " off by " << d.error;
    }
}

// All bones at once (several a step where the processor allows) give each channel exactly what sampling it alone
// gives: bone counts that leave a part step, scale keys at other times than the rest, and times past the last key.
TEST(ClipReferenceTest, SamplingAllBonesAtOnceEqualsEachChannelAloneBitForBit)
{
    const bench_support::ClipShape shapes[] = {
        {7, 1.0f, 30.0f, 5},
        {9, 1.0f, 30.0f, 6, 3},
        {5, 0.5f, 60.0f, 7},
    };
    test::TestAllocator allocator;
    for (const bench_support::ClipShape &shape : shapes) {
        SCOPED_TRACE(shape.seed);
        const std::vector<u8> bytes = bench_support::make_measured_clip(shape);
        const AnimationResource &clip = *reinterpret_cast<const AnimationResource *>(bytes.data());
        ClipDecoder *decoder = ClipDecoder::create(allocator, shape.bones, 0);
        const u8 *stream = decoder->reset(clip.sections().key_data);
        std::vector<Quaternion> rotations(shape.bones);
        std::vector<Vector3> positions(shape.bones), scales(shape.bones);
        for (u32 i = 0; i < 120; ++i) {
            const f32 t = (f32(i) + 0.37f) * 1.1f * shape.length / 120.0f;
            stream = decoder->advance(stream, t);
            decoder->sample_bones(shape.bones, rotations.data(), positions.data(), scales.data());
            for (u32 b = 0; b < shape.bones; ++b) {
                const Quaternion r = decoder->rotation(b);
                const Vector3 p = decoder->position(b), s = decoder->scale(b);
                ASSERT_EQ(std::memcmp(&rotations[b], &r, sizeof r), 0) << "bone " << b << " at " << t;
                ASSERT_EQ(std::memcmp(&positions[b], &p, sizeof p), 0) << "bone " << b << " at " << t;
                ASSERT_EQ(std::memcmp(&scales[b], &s, sizeof s), 0) << "bone " << b << " at " << t;
            }
        }
        ClipDecoder::destroy(allocator, decoder);
    }
}

} // namespace clip_reference_test
} // namespace ironfern
