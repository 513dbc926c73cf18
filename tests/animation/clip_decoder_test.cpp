/*
 * Decodes clips built from descriptions and compares the sampled positions, rotations, scales,
 * curves and events with values worked out by hand. The decoder runs forward through a key stream:
 * each advance takes the current stream pointer and returns the next, so times must rise within a
 * pass, and going back means a reset to the start of the key data. Raw and compressed encodings of
 * the same values are held to different tolerances. The last test covers the root transform
 * arithmetic instead.
 */
#include "clip_test_rig.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ironfern {
namespace {

using test::AnimationClipDesc;
using test::AnimationRecordDesc;
using test::about_z;
using test::ClipRig;

constexpr f32 EPS = 1e-4f;

// A tolerance of 0 demands equal values, which the tests use for raw encodings and untouched
// channels.
void expect_vector(const Vector3 &v, f32 x, f32 y, f32 z, f32 eps = EPS)
{
    EXPECT_NEAR(v.x, x, eps);
    EXPECT_NEAR(v.y, y, eps);
    EXPECT_NEAR(v.z, z, eps);
}

// Compares component by component, so q and -q count as different here although they are the same
// rotation. Expected values must carry the sign the decoder produces.
void expect_rotation(const Quaternion &q, const Quaternion &e, f32 eps = EPS)
{
    EXPECT_NEAR(q.x, e.x, eps);
    EXPECT_NEAR(q.y, e.y, eps);
    EXPECT_NEAR(q.z, e.z, eps);
    EXPECT_NEAR(q.w, e.w, eps);
}

TEST(ClipDecoder, InitialValuesInBothEncodingsHoldAtEveryTimeWithoutKeys)
{
    AnimationClipDesc d = test::animation_clip(3, 2.0f);
    // The three flags choose the compressed encoding for position, rotation and scale in that
    // order. Bone 0 is all raw, bone 1 all compressed, and bone 2 mixes them, so its scale must
    // come back exactly.
    d.bones[0] = {{1.5f, -2.0f, 3.25f}, about_z(0.5f), {2.0f, 2.0f, 2.0f}, false, false, false};
    d.bones[1] = {{1.5f, -2.0f, 3.25f}, about_z(0.5f), {2.0f, 2.0f, 2.0f}, true, true, true};
    d.bones[2] = {{-9.5f, 9.5f, 0.0f}, {0.1f, -0.2f, 0.3f, -0.927362f}, {1.0f, 0.5f, 0.25f}, true, true, false};
    d.curve_keys = {5, 9};
    d.curve_initial = {0.75f, -3.0f};
    ClipRig rig(d);
    // The last time lies past the clip's length of 2, where the initial values must still hold.
    for (f32 t : {0.0f, 0.7f, 5.0f}) {
        rig.advance(t);
        expect_vector(rig.decoder->position(0), 1.5f, -2.0f, 3.25f, 0.0f);
        expect_rotation(rig.decoder->rotation(0), about_z(0.5f), 1e-6f);
        expect_vector(rig.decoder->scale(0), 2.0f, 2.0f, 2.0f, 0.0f);
        // The compressed encodings are within their steps: 10/32767 for vectors, 3/2048 for rotations.
        expect_vector(rig.decoder->position(1), 1.5f, -2.0f, 3.25f, 2e-4f);
        expect_rotation(rig.decoder->rotation(1), about_z(0.5f), 2e-3f);
        expect_vector(rig.decoder->scale(1), 2.0f, 2.0f, 2.0f, 2e-4f);
        expect_vector(rig.decoder->position(2), -9.5f, 9.5f, 0.0f, 2e-4f);
        // The dropped component is restored non-negative: q and -q are one rotation.
        expect_rotation(rig.decoder->rotation(2), {-0.1f, 0.2f, -0.3f, 0.927362f}, 2e-3f);
        expect_vector(rig.decoder->scale(2), 1.0f, 0.5f, 0.25f, 0.0f);
        EXPECT_FLOAT_EQ(rig.decoder->curve(0), 0.75f);
        EXPECT_FLOAT_EQ(rig.decoder->curve(1), -3.0f);
    }
    EXPECT_TRUE(rig.decoder->ended());
}

TEST(ClipDecoder, OneKeyIsLinearFromTheInitialValueAndConstantAfter)
{
    for (bool compressed : {false, true}) {
        AnimationClipDesc d = test::animation_clip(1, 2.0f);
        d.position_keys = {{0, 1.0f, {2.0f, -4.0f, 1.0f}, compressed}};
        d.scale_keys = {{0, 1.0f, {3.0f, 1.0f, 1.0f}, compressed}};
        d.curve_keys = {1};
        d.curve_key_values = {{0, 1.0f, 8.0f}};
        ClipRig rig(d);
        // One compressed step is 10/32767, about 3.1e-4, which 4e-4 just covers. The curve has no
        // compressed form here and keeps the tighter limit.
        const f32 eps = compressed ? 4e-4f : EPS;
        for (f32 t : {0.0f, 0.25f, 0.5f, 1.0f, 1.5f}) {
            SCOPED_TRACE(t);
            rig.advance(t);
            // At 0.5 the position is halfway, (1, -2, 0.5), and the scale's x is 2; from 1.0 on s
            // stays 1, so the key's own values hold.
            const f32 s = t < 1.0f ? t : 1.0f;
            expect_vector(rig.decoder->position(0), 2.0f * s, -4.0f * s, s, eps);
            expect_vector(rig.decoder->scale(0), 1.0f + 2.0f * s, 1.0f, 1.0f, eps);
            EXPECT_NEAR(rig.decoder->curve(0), 8.0f * s, EPS);
        }
    }
}

TEST(ClipDecoder, PassesThroughEveryKeyAndKeepsFourKeysWhileAdvancing)
{
    AnimationClipDesc d = test::animation_clip(1, 4.0f);
    // The spacing is uneven and the encodings alternate, so hitting each value exactly at its time
    // depends on neither.
    const f32 times[] = {0.5f, 1.0f, 2.0f, 2.5f, 4.0f};
    const f32 xs[] = {1.0f, -1.0f, 3.0f, 0.0f, 2.0f};
    for (int i = 0; i < 5; ++i)
        d.position_keys.push_back({0, times[i], {xs[i], 0.0f, 0.0f}, i % 2 == 1});
    ClipRig rig(d);
    for (int i = 0; i < 5; ++i) {
        rig.advance(times[i]);
        EXPECT_NEAR(rig.decoder->position(0).x, xs[i], 4e-4f) << times[i];
    }
    // Rewinding is a reset and a new forward pass.
    rig.stream = rig.decoder->reset(rig.clip->sections().key_data);
    // One call may pass several keys: this one goes over the key at 0.5 and lands on the one at
    // 1.0. Later keys are still unread, so the decoder has not ended.
    rig.advance(1.0f);
    EXPECT_NEAR(rig.decoder->position(0).x, -1.0f, 4e-4f);
    EXPECT_FALSE(rig.decoder->ended());
    rig.advance(2.0f);
    EXPECT_NEAR(rig.decoder->position(0).x, 3.0f, 4e-4f);
}

TEST(ClipDecoder, RotationInTheOppositeHemisphereTakesTheShortArc)
{
    for (bool compressed : {false, true}) {
        AnimationClipDesc d = test::animation_clip(1, 1.0f);
        const Quaternion q = about_z(1.0f);
        // The key is q negated, the same rotation of 1 rad but on the far side from the initial
        // identity. Blending towards it without flipping the sign would go the long way round.
        d.rotation_keys = {{0, 1.0f, {-q.x, -q.y, -q.z, -q.w}, compressed}};
        ClipRig rig(d);
        rig.advance(0.5f);
        // Halfway along the short arc: 0.5 rad about z.
        expect_rotation(rig.decoder->rotation(0), about_z(0.5f), compressed ? 3e-3f : 1e-3f);
    }
}

TEST(ClipDecoder, BoneIndicesFrom1023AreReadThroughTheExtension)
{
    AnimationClipDesc d = test::animation_clip(1100, 1.0f);
    // 1022 and 1023 sit on either side of the limit. Bone 1024 has no key and must stay at exactly
    // 0, which shows that no key landed on a neighbour.
    d.position_keys = {{1022, 1.0f, {1.0f, 0.0f, 0.0f}, true}, {1023, 1.0f, {2.0f, 0.0f, 0.0f}, true},
                       {1099, 1.0f, {3.0f, 0.0f, 0.0f}, true}};
    d.rotation_keys = {{1050, 1.0f, about_z(1.0f), true}};
    ClipRig rig(d);
    rig.advance(1.0f);
    EXPECT_NEAR(rig.decoder->position(1022).x, 1.0f, 4e-4f);
    EXPECT_NEAR(rig.decoder->position(1023).x, 2.0f, 4e-4f);
    EXPECT_NEAR(rig.decoder->position(1099).x, 3.0f, 4e-4f);
    expect_rotation(rig.decoder->rotation(1050), about_z(1.0f), 3e-3f);
    EXPECT_NEAR(rig.decoder->position(1024).x, 0.0f, 0.0f);
}

TEST(ClipDecoder, EventsArriveAtTheirTimeAndASeventeenthReplacesTheSixteenth)
{
    AnimationClipDesc d = test::animation_clip(1, 2.0f);
    // Events 100 to 117 come at 0.1 to 1.8. The list grows across advances: two by 0.25, sixteen
    // by 1.65. Then 116 overwrites the last slot and 117 overwrites it again, while 114 before it
    // stays.
    for (u32 i = 0; i < 18; ++i)
        d.events.push_back({0.1f * f32(i + 1), 100 + i});
    ClipRig rig(d);
    rig.advance(0.25f);
    ASSERT_EQ(rig.decoder->event_count(), 2u);
    EXPECT_EQ(rig.decoder->events()[1], 101u);
    rig.advance(1.65f);
    EXPECT_EQ(rig.decoder->event_count(), 16u);
    EXPECT_EQ(rig.decoder->events()[15], 115u);
    rig.advance(2.0f);
    EXPECT_EQ(rig.decoder->event_count(), 16u);
    EXPECT_EQ(rig.decoder->events()[14], 114u);
    EXPECT_EQ(rig.decoder->events()[15], 117u);
}

TEST(ClipDecoder, CommandWordsWithoutMeaningAreSkipped)
{
    AnimationClipDesc d = test::animation_clip(1, 1.0f);
    using R = AnimationRecordDesc;
    R word;
    word.kind = 0x1234;
    R key;
    key.kind = R::RAW_POSITION;
    key.time = 1.0f;
    key.value[0] = 5.0f;
    R end;
    // Unknown words stand both before and after the key, so skipping one must leave the reader
    // aligned on the next record. The end is reached at 0.5, before the key's time, because it
    // marks the stream as read out rather than the time as passed.
    d.records = {word, key, R{0x3fff}, end};
    ClipRig rig(d);
    rig.advance(0.5f);
    EXPECT_NEAR(rig.decoder->position(0).x, 2.5f, EPS);
    EXPECT_TRUE(rig.decoder->ended());
}

TEST(ClipDecoder, CopyContinuesFromTheSameState)
{
    AnimationClipDesc d = test::animation_clip(2, 2.0f);
    d.position_keys = {{1, 0.5f, {1.0f, 0.0f, 0.0f}}, {1, 1.0f, {0.0f, 2.0f, 0.0f}}, {1, 2.0f, {4.0f, 0.0f, 0.0f}}};
    d.events = {{0.2f, 7}};
    ClipRig rig(d);
    rig.advance(0.6f);
    test::TestAllocator allocator;
    ClipDecoder *copy = ClipDecoder::create(allocator, 2, 0);
    copy->copy(*rig.decoder);
    EXPECT_EQ(copy->event_count(), 1u);
    // The copy carries the decoder's state but not the stream position, so it is handed the rig's
    // pointer. This must come before the rig advances, which moves that pointer on.
    const u8 *stream = copy->advance(rig.stream, 1.5f);
    rig.advance(1.5f);
    EXPECT_EQ(stream, rig.stream);
    expect_vector(copy->position(1), rig.decoder->position(1).x, rig.decoder->position(1).y, 0.0f, 0.0f);
    ClipDecoder::destroy(allocator, copy);
}

TEST(TransformRelative, ComposesBackToTheTarget)
{
    const RootTransform a = {{1.0f, 2.0f, 3.0f}, about_z(0.7f)};
    const RootTransform b = {{-2.0f, 0.5f, 1.0f}, {0.2f, 0.3f, 0.1f, 0.927362f}};
    // The result is b seen from a's frame, so a must be the left factor when composing back.
    const RootTransform r = transform_relative(a, b);
    const RootTransform back = transform_multiply(a, r);
    expect_vector(back.position, b.position.x, b.position.y, b.position.z);
    expect_rotation(back.rotation, b.rotation);
    // Rotating by 90 degrees about z maps the relative x offset onto -y in A's frame.
    const RootTransform turned = transform_relative({{0, 0, 0}, about_z(1.5707964f)}, {{1, 0, 0}, about_z(1.5707964f)});
    expect_vector(turned.position, 0.0f, -1.0f, 0.0f);
    expect_rotation(turned.rotation, Quaternion::identity());
}

} // namespace
} // namespace ironfern
