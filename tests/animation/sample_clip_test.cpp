/*
 * Samples a small two-bone clip and checks what lands in the pose, the decoder and the returned
 * output. Bone 0 receives the root's movement since the previous sample, while bone 1 holds its
 * local position at the sampled time. The expected root deltas come from root_at, which decodes
 * absolute transforms without going through sample_clip. A rig keeps its stream and decoder
 * between samples, so the order of the calls within a test matters.
 */
#include "clip_test_rig.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ironfern {
namespace {

using test::AnimationClipDesc;
using test::about_z;
using test::ClipRig;

// Bone 0 moves along x from 0 to 2 and turns about z by 1 rad over the 2 s clip; bone 1 moves along y; events at
// 0.5 and 1.5.
AnimationClipDesc walking_clip()
{
    // The position, rotation and scale keys sit at the 2 s end, and earlier times interpolate
    // towards them: bone 1 is at y = 4 * 1.2 / 2 = 2.4 at 1.2 s.
    AnimationClipDesc d = test::animation_clip(2, 2.0f);
    d.position_keys = {{0, 2.0f, {2.0f, 0.0f, 0.0f}}, {1, 2.0f, {0.0f, 4.0f, 0.0f}}};
    d.rotation_keys = {{0, 2.0f, about_z(1.0f)}};
    d.scale_keys = {{0, 2.0f, {3.0f, 3.0f, 3.0f}}};
    d.events = {{0.5f, 11}, {1.5f, 12}};
    return d;
}

// A fresh rig per call starts decoding at the beginning of the clip, so times may be asked for in
// any order.
RootTransform root_at(f32 t)
{
    ClipRig rig(walking_clip());
    rig.advance(t);
    return {rig.decoder->position(0), rig.decoder->rotation(0)};
}

// Position z and rotation x and y are left out because the root moves along x and turns about z.
void expect_transform(const RootTransform &a, const RootTransform &b)
{
    EXPECT_NEAR(a.position.x, b.position.x, 1e-4f);
    EXPECT_NEAR(a.position.y, b.position.y, 1e-4f);
    EXPECT_NEAR(a.rotation.z, b.rotation.z, 1e-4f);
    EXPECT_NEAR(a.rotation.w, b.rotation.w, 1e-4f);
}

TEST(SampleClip, BoneZeroCarriesTheRootMotionSinceThePreviousSample)
{
    ClipRig rig(walking_clip());
    ClipSampleOutput out = rig.sample(0.5, false);
    EXPECT_EQ(out.wrapped, 0u);
    EXPECT_DOUBLE_EQ(out.time, 0.5);
    out = rig.sample(1.2, false);
    expect_transform({rig.pose.positions()[0], rig.pose.rotations()[0]}, transform_relative(root_at(0.5f), root_at(1.2f)));
    // The clip scales bone 0 towards 3, but the pose must still hold 1: the root's scale is not
    // passed on.
    EXPECT_FLOAT_EQ(rig.pose.scales()[0].x, 1.0f);
    // Other bones hold their local pose.
    EXPECT_NEAR(rig.pose.positions()[1].y, 2.4f, 1e-4f);
}

// 2.1 s wraps to 0.1 s in the 2 s clip. The delta joins the stretch from 1.9 to the end with the
// one from the start to 0.1, in that order, because the turn already made changes the direction of
// later movement.
TEST(SampleClip, ALoopingClipWrapsOnceAndComposesTheRootMotionAcrossTheEnd)
{
    ClipRig rig(walking_clip());
    rig.sample(1.9, true);
    const ClipSampleOutput out = rig.sample(2.1, true);
    EXPECT_EQ(out.wrapped, 1u);
    EXPECT_NEAR(out.time, 0.1, 1e-9);
    const RootTransform expected = transform_multiply(transform_relative(root_at(1.9f), root_at(2.0f)),
                                                      transform_relative(root_at(0.0f), root_at(0.1f)));
    expect_transform({rig.pose.positions()[0], rig.pose.rotations()[0]}, expected);
    EXPECT_NEAR(rig.pose.positions()[1].y, 0.2f, 1e-4f);
    // The first sample passed both events, and the 0.1 s after the wrap reaches neither again, so
    // the count stays at 2.
    EXPECT_EQ(rig.decoder->event_count(), 2u);
}

TEST(SampleClip, ANonLoopingClipPastItsEndHoldsTheLastKeys)
{
    ClipRig rig(walking_clip());
    const ClipSampleOutput out = rig.sample(6.0, false);
    EXPECT_EQ(out.wrapped, 0u);
    EXPECT_DOUBLE_EQ(out.time, 6.0);
    EXPECT_FLOAT_EQ(rig.pose.positions()[1].y, 4.0f);
    EXPECT_TRUE(rig.decoder->ended());
    // With both samples past the end, the root holds its last key at either time and the delta is
    // zero.
    rig.sample(7.0, false);
    EXPECT_FLOAT_EQ(rig.pose.positions()[0].x, 0.0f);
}

// Going from 1.8 back to 0.6 drops the two events already passed, and 0.6 to 0.7 meets none, so 0
// remain. Going from 0.2 forward to 1.0 passes the event at 0.5, which is kept, and 1.1 adds none.
TEST(SampleClip, JumpsBackwardsDropEventsAndForwardsKeepThem)
{
    struct Case {
        f64 first, jump, then;
        u32 events;
    };
    for (const Case c : {Case{1.8, 0.6, 0.7, 0}, Case{0.2, 1.0, 1.1, 1}}) {
        SCOPED_TRACE(c.first);
        ClipRig rig(walking_clip());
        rig.sample(c.first, false);
        rig.sample(c.then, false, true, f32(c.jump));
        EXPECT_EQ(rig.decoder->event_count(), c.events);
        // The root delta starts at the jump target.
        EXPECT_NEAR(rig.pose.positions()[0].x,
                    transform_relative(root_at(f32(c.jump)), root_at(f32(c.then))).position.x, 1e-5f);
    }
}

TEST(SampleClip, BonesBeyondTheLevelOfDetailKeepTheirValuesAndCurvesAreSampled)
{
    AnimationClipDesc d = walking_clip();
    d.curve_keys = {3, 8};
    d.curve_key_values = {{1, 1.0f, 10.0f}};
    ClipRig rig(d);
    // Filled in by hand because ClipRig::sample passes the pose's full bone count; here it is 1 of
    // 2. Bone 1 must then keep y = 0 where the clip would give 1.
    ClipSampleInput in = {0.5, 2.0f, 1, rig.stream, nullptr, rig.clip->sections().key_data, rig.pose.rotations(),
                          rig.pose.positions(), rig.pose.scales(), &rig.pose.curves(), rig.decoder, 0.0f, 0, 0};
    ClipSampleOutput out;
    sample_clip(in, out);
    EXPECT_FLOAT_EQ(rig.pose.positions()[1].y, 0.0f);
    // The key of 10 at 1 s gives 5 at 0.5 s. It belongs to curve index 1, whose key is 8, so
    // looking up 8 must find the same value.
    EXPECT_NEAR(rig.pose.curves().value(1), 5.0f, 1e-4f);
    EXPECT_EQ(rig.pose.curves().find(8).value, rig.pose.curves().value(1));
}

} // namespace
} // namespace ironfern
