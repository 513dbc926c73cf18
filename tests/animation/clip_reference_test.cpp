#include "support/clip_agreement.h"

#include <gtest/gtest.h>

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

} // namespace clip_reference_test
} // namespace ironfern
