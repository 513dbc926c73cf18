#include "animation/animation_blender.h"
#include "blender_test_rig.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace animation_blender_test {

using test::TestAllocator;

constexpr f32 EPS = 1e-5f;

// A blender over a 3-bone skeleton with held poses to start; pose(x) has bone i at (x + i, 0, 0).
struct BlenderTest : ::testing::Test {
    u32 start_pose(f32 x, u32 layer, f32 blend_time, const f32 *bone_weights = nullptr, u32 mask = 0)
    {
        AnimationPose pose(allocator, 3, 0, nullptr);
        test::fill_pose(pose, x);
        return blender.crossfade_pose(pose.view(), layer, blend_time, bone_weights, mask);
    }
    void step(f32 dt)
    {
        blender.advance(dt);
        blender.blend_layers();
        blender.apply_offsets();
        blender.remove_finished();
    }
    f32 weight(u32 id) const
    {
        const BlendAnimation *a = blender.find(id);
        return a ? a->weight() : -1.0f;
    }
    f32 x(u32 bone) const { return blender.accumulator.positions()[bone].x; }

    TestAllocator allocator;
    test::BlenderJobs jobs;
    std::vector<u32> bones = test::bones_words(3, {3, 1});
    AnimationBlender blender{jobs.players, test::as_bones(bones), nullptr};
};

TEST_F(BlenderTest, CrossfadesOnALayerMixLinearlyAndTheFadedOutAreRemoved)
{
    // The first animation of the empty base layer shows at once; ids count from 1.
    const u32 a = start_pose(0.0f, 0, 0.5f);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(weight(a), 1.0f);
    EXPECT_FALSE(blender.is_crossfading());
    const u32 b = start_pose(4.0f, 0, 0.5f);
    EXPECT_EQ(b, 2u);
    step(0.25f);
    EXPECT_NEAR(weight(a), 0.5f, EPS);
    EXPECT_NEAR(weight(b), 0.5f, EPS);
    EXPECT_TRUE(blender.is_crossfading());
    EXPECT_TRUE(blender.has_pose);
    EXPECT_NEAR(x(1), 3.0f, EPS);
    step(0.25f);
    EXPECT_EQ(blender.find(a), nullptr);
    EXPECT_EQ(weight(b), 1.0f);
    EXPECT_FALSE(blender.is_crossfading());
    EXPECT_NEAR(x(1), 5.0f, EPS);
    // A removed id names nothing: operations on it do nothing.
    blender.set_speed(a, 3.0f);
    EXPECT_EQ(blender.length_ratio(a), 1.0f);
    EXPECT_EQ(blender.add_callback(a, BlendCallback{}), nullptr);
}

TEST_F(BlenderTest, AShorterCrossfadeEndsBothFadesOfTheEarlierAnimation)
{
    const u32 a = start_pose(0.0f, 1, 1.0f); // not the base layer: fades in
    EXPECT_EQ(weight(a), 0.0f);
    step(0.5f);
    EXPECT_NEAR(weight(a), 0.5f, EPS);
    const u32 b = start_pose(4.0f, 1, 0.2f);
    const BlendAnimation *first = blender.find(a);
    EXPECT_EQ(first->fade_in_left, 0.2f);
    EXPECT_EQ(first->fade_out_left, 0.2f);
    step(0.1f);
    EXPECT_NEAR(weight(a), 0.25f, EPS); // fade in 0.75, fade out 0.5: both halfway to 1
    blender.advance(0.1f);
    blender.blend_layers();
    EXPECT_EQ(weight(a), 0.0f);
    EXPECT_EQ(weight(b), 1.0f);
    blender.remove_finished();
    EXPECT_EQ(blender.find(a), nullptr);
    EXPECT_NE(blender.find(b), nullptr);
}

TEST_F(BlenderTest, FadingOutALayerEmptiesItAtOnceOrOverTheTime)
{
    start_pose(0.0f, 2, 0.0f);
    const u32 b = start_pose(1.0f, 2, 0.0f); // blend time 0 destroys the first at once
    EXPECT_EQ(blender.layers()[0].animations.size(), 1u);
    EXPECT_EQ(weight(b), 1.0f);
    blender.fade_out_layer(2, 0.0f);
    EXPECT_TRUE(blender.layers()[0].animations.empty());
    EXPECT_EQ(blender.layers().size(), 1u); // the empty layer stays until remove_finished
    blender.remove_finished();
    EXPECT_TRUE(blender.layers().empty());

    const u32 c = start_pose(0.0f, 0, 0.0f);
    const u32 d = start_pose(2.0f, 0, 0.5f);
    blender.fade_out_layer(0, 0.25f);
    step(0.125f);
    EXPECT_NEAR(weight(c), 0.5f, EPS);
    EXPECT_NEAR(weight(d), 0.0f, EPS); // fading in and out over the same time stays at 0
    blender.fade_out_layer(7, 1.0f); // makes layer 7, empty
    EXPECT_EQ(blender.layers().size(), 2u);
    step(0.125f);
    EXPECT_TRUE(blender.layers().empty());
    // The last update left the pose as it was: nothing had weight.
    EXPECT_FALSE(blender.has_pose);
}

TEST_F(BlenderTest, HigherLayersBlendOverLowerOnesByTheirWeightAndBoneWeights)
{
    start_pose(0.0f, 0, 0.0f);
    const f32 bone_weights[3] = {1.0f, 0.5f, 0.0f};
    start_pose(8.0f, 3, 1.0f, bone_weights);
    start_pose(100.0f, 9, 1.0f); // its weight stays 0 this test: it changes nothing
    blender.fade_out_layer(9, 0.25f);
    step(0.25f);
    ASSERT_EQ(blender.layers().size(), 2u);
    // Layer 3 at weight 0.25: bone 0 at 0.25, bone 1 at 0.125, bone 2 not at all.
    EXPECT_NEAR(x(0), 2.0f, EPS);
    EXPECT_NEAR(x(1), 1.0f + 0.125f * 8.0f, EPS);
    EXPECT_NEAR(x(2), 2.0f, EPS);
    // Layers are kept sorted by id whatever the order they were made in.
    blender.fade_out_layer(1, 1.0f);
    EXPECT_EQ(blender.layers()[0].id, 0u);
    EXPECT_EQ(blender.layers()[1].id, 1u);
    EXPECT_EQ(blender.layers()[2].id, 3u);
}

TEST_F(BlenderTest, ASuppressingAnimationScalesLaterLayersSharingTheMaskBit)
{
    start_pose(0.0f, 0, 0.0f);
    start_pose(0.0f, 1, 1.0f, nullptr, 1u << 5);
    start_pose(4.0f, 37, 0.0f); // 37 & 31 = 5; blend time 0 shows at once
    start_pose(4.0f, 38, 0.0f); // bit 6: not suppressed... but blends over 37's result
    step(0.25f);
    EXPECT_NEAR(blender.layers()[2].suppression, 0.25f, EPS);
    EXPECT_EQ(blender.layers()[3].suppression, 0.0f);
    // Layer 38 at full weight replaces what lay below it.
    EXPECT_NEAR(x(0), 4.0f, EPS);

    blender.fade_out_layer(38, 0.0f);
    step(0.25f);
    // Suppressor at 0.5 now: layer 37 blends at weight 0.5 over layer 1's zero pose.
    EXPECT_NEAR(x(0), 2.0f, EPS);
}

void shift_layered(void *context, const PoseView &sampled, PoseView &layered, f32 layer_weight)
{
    auto *seen = static_cast<f32 *>(context);
    seen[0] = layer_weight;
    seen[1] = sampled.positions[1].x;
    layered.positions[1].x += 100.0f;
}

TEST_F(BlenderTest, CallbacksChangeTheLayeredPoseAndAreLimitedToFour)
{
    start_pose(0.0f, 0, 0.0f);
    const u32 id = start_pose(2.0f, 4, 1.0f);
    BlendCallback callback;
    callback.function = shift_layered;
    f32 *seen = static_cast<f32 *>(blender.add_callback(id, callback));
    ASSERT_NE(seen, nullptr);
    step(0.5f);
    EXPECT_NEAR(seen[0], 0.5f, EPS);
    EXPECT_NEAR(seen[1], 3.0f, EPS);           // the sample, before layering
    EXPECT_NEAR(x(1), 1.0f + 1.0f + 100.0f, EPS); // layered halfway between 1 and 3, then moved
    // A callback without a function is kept but never called.
    for (u32 i = 1; i < 4; ++i)
        EXPECT_NE(blender.add_callback(id, BlendCallback{}), nullptr);
    EXPECT_EQ(blender.add_callback(id, callback), nullptr);
}

TEST_F(BlenderTest, BonesLodBoundsTheBlendedBonesAndIsClampedToTheSkeleton)
{
    start_pose(5.0f, 0, 0.0f);
    blender.set_bones_lod(0);
    step(0.1f);
    EXPECT_TRUE(blender.has_pose);
    EXPECT_EQ(x(0), 0.0f);
    blender.set_bones_lod(2);
    step(0.1f);
    EXPECT_EQ(x(1), 6.0f);
    EXPECT_EQ(x(2), 0.0f);
    blender.set_bones_lod(1000);
    EXPECT_EQ(blender.bones_lod, 3u);
    step(0.1f);
    EXPECT_EQ(x(2), 7.0f);
}

TEST_F(BlenderTest, AHeldPoseShorterThanTheSkeletonKeepsTheRestAtRest)
{
    AnimationPose two(allocator, 2, 0, nullptr);
    test::fill_pose(two, 3.0f);
    const f32 bone_weights[3] = {1.0f, 1.0f, 1.0f};
    blender.crossfade_pose(two.view(), 0, 0.0f, bone_weights, 0);
    step(0.1f);
    EXPECT_EQ(x(1), 4.0f);
    EXPECT_EQ(x(2), 0.0f);
    EXPECT_EQ(blender.accumulator.scales()[2].x, 1.0f);
}

TEST_F(BlenderTest, ABlendOfNoClipsShowsTheRestPose)
{
    start_pose(5.0f, 0, 0.0f);
    step(0.1f);
    blender.crossfade_blend(0, nullptr, nullptr, nullptr, 0, 0.0f, true, BLEND_NORMAL, nullptr, 0);
    step(0.1f);
    EXPECT_TRUE(blender.has_pose);
    EXPECT_EQ(x(2), 0.0f);
    EXPECT_EQ(blender.accumulator.rotations()[2].w, 1.0f);
}

TEST_F(BlenderTest, ClearDestroysEveryAnimationAndIdsKeepGrowing)
{
    start_pose(0.0f, 0, 0.0f);
    start_pose(0.0f, 2, 0.5f);
    blender.clear();
    EXPECT_TRUE(blender.layers().empty());
    EXPECT_EQ(start_pose(0.0f, 0, 0.0f), 3u);
}

} // namespace animation_blender_test
} // namespace ironfern
