/*
 * Plays clips through the blender and checks the resulting poses, clip times and collected events.
 * Each clip holds its bones still, so an expected pose is plain arithmetic on the clip's x and the
 * bone index. The fixture runs the players before the blender, so a time set by one frame is
 * sampled in the next; tests therefore run a second frame, sometimes of zero length, before
 * reading the result. The blender keeps pointers into the clips' byte buffers, which must stay
 * alive and unmoved while it plays them.
 */
#include "animation/animation_blender.h"
#include "animation/animation_resource.h"
#include "blender_test_rig.h"
#include "support/test_allocator.h"
#include "writers/animation_writer.h"

#include <gtest/gtest.h>

#include <vector>

namespace ironfern {
namespace blender_clips_test {

constexpr f32 EPS = 1e-4f;

// A clip of `bones` bones held at bone i = (x + i, 0, 0), with the given events.
std::vector<u8> held_clip(u32 bones, f32 length, f32 x, std::vector<test::AnimationEventDesc> events = {})
{
    test::AnimationClipDesc d = test::animation_clip(bones, length);
    // Adding the index gives each bone its own value, so mixed-up bones show: x = 4 with three
    // bones gives 4, 5 and 6.
    for (u32 i = 0; i < bones; ++i)
        d.bones[i].position = {x + f32(i), 0.0f, 0.0f};
    d.events = std::move(events);
    return test::write_animation_clip(d);
}

const AnimationResource &as_clip(const std::vector<u8> &bytes)
{
    return *reinterpret_cast<const AnimationResource *>(bytes.data());
}

// A blender over 3 bones run as the world runs it: the players sample, then the blender steps.
struct BlenderClipsTest : ::testing::Test {
    // The update samples at the times left by the previous frame, and the advance then moves them
    // by dt. Swapping the two would shift the frame in which poses and events appear. The events
    // are copied out, so a result outlives later frames.
    std::vector<u32> frame(f32 dt)
    {
        jobs.players.update();
        blender.advance(dt);
        blender.blend_layers();
        blender.apply_offsets();
        blender.remove_finished();
        return std::vector<u32>(blender.events.begin(), blender.events.end());
    }
    f64 clip_time(u32 id, u32 k) const { return jobs.players.time(blender.find(id)->players[k]).time; }
    f32 x(u32 bone) const { return blender.accumulator.positions()[bone].x; }

    // Declaration order matters: the blender is built from the players and from a pointer into the
    // bone words, so both must come first, and the words must not be resized afterwards.
    test::BlenderJobs jobs;
    std::vector<u32> bones = test::bones_words(3);
    AnimationBlender blender{jobs.players, test::as_bones(bones), nullptr};
};

TEST_F(BlenderClipsTest, TheClipsOfABlendCoverTheSameFractionOfTheirLengths)
{
    const std::vector<u8> short_clip = held_clip(3, 1.0f, 0.0f), long_clip = held_clip(3, 2.0f, 4.0f);
    const AnimationResource *clips[2] = {&as_clip(short_clip), &as_clip(long_clip)};
    const f32 weights[2] = {0.5f, 0.5f}, ratios[2] = {1.0f, 2.0f};
    const u32 id = blender.crossfade_blend(2, clips, weights, ratios, 0, 0.0f, false, BLEND_NORMAL, nullptr, 0);
    // The blended length is 0.5 x 1 + 0.5 x 2 = 1.5, so 0.3 s is a fifth of it, and each clip
    // stands at a fifth of its own length. The zero-length frame samples those times without
    // moving on.
    frame(0.3f);
    frame(0.0f);
    EXPECT_NEAR(clip_time(id, 0), 0.2, EPS); // 0.3 x 1 / 1.5
    EXPECT_NEAR(clip_time(id, 1), 0.4, EPS); // 0.3 x 2 / 1.5
    EXPECT_NEAR(x(1), 3.0f, EPS);            // the average of 1 and 5
    EXPECT_NEAR(blender.length_ratio(id), 1.5f, EPS);
    EXPECT_NEAR(blender.time_and_loops(id).time, 0.2, EPS);
    f32 ratio = -1.0f;
    EXPECT_EQ(blender.dominant_clip(id, ratio), clips[0]); // a tie keeps the first
    EXPECT_EQ(ratio, 1.0f);
    const f32 favour_long[2] = {0.25f, 0.75f};
    blender.set_clip_weights(id, favour_long);
    EXPECT_EQ(blender.dominant_clip(id, ratio), clips[1]);
    EXPECT_EQ(ratio, 2.0f);
    ratio = -1.0f;
    EXPECT_EQ(blender.dominant_clip(id + 1, ratio), nullptr);
    EXPECT_EQ(ratio, -1.0f) << "an unknown id leaves the ratio alone";

    // The third argument is the room in the array: three records take both clips, one record cuts
    // the count to 1. The marker byte shows that filling a record leaves the caller's bytes alone.
    BlendClipRecord records[3];
    records[1].caller[0] = 0x5a;
    ASSERT_EQ(blender.layer_clips(0, records, 3), 2u);
    EXPECT_NEAR(records[1].time, 0.4, EPS);
    EXPECT_EQ(records[1].length, 2.0);
    EXPECT_EQ(records[1].caller[0], 0x5a);
    EXPECT_EQ(blender.layer_clips(0, records, 1), 1u);
}

TEST_F(BlenderClipsTest, OnlyTheDominantClipsEventsAreCollectedAsTheEventModeAllows)
{
    const std::vector<u8> a = held_clip(3, 1.0f, 0.0f, {{0.2f, 11}}), b = held_clip(3, 1.0f, 0.0f, {{0.2f, 22}});
    const AnimationResource *clips[2] = {&as_clip(a), &as_clip(b)};
    const f32 weights[2] = {0.25f, 0.75f}, ratios[2] = {1.0f, 1.0f};
    const u32 id = blender.crossfade_blend(2, clips, weights, ratios, 0, 0.0f, true, BLEND_NORMAL, nullptr, 0);
    // The event at 0.2 of each lap is taken by the advance of the lap's second frame, after the players passed it.
    std::vector<u32> laps;
    // Mode 0 collects, mode 2 skips one advance and falls back to 0, and mode 1 collects nothing.
    // Each entry is event x 10 + lap, so 220 is event 22 in lap 0; 221 or 222 would be a leak in a
    // later lap, and 110 the lighter clip's event.
    const u32 modes[3] = {0, 2, 1};
    for (u32 lap = 0; lap < 3; ++lap) {
        for (u32 f = 0; f < 4; ++f) {
            if (f == 1)
                blender.set_event_mode(id, modes[lap]);
            for (u32 e : frame(0.25f))
                laps.push_back(e * 10 + lap);
            if (f == 1 && lap == 1) {
                EXPECT_EQ(blender.find(id)->event_mode, 0u) << "skipping is for one advance";
            }
        }
    }
    EXPECT_EQ(laps, (std::vector<u32>{220}));
}

TEST_F(BlenderClipsTest, AnOffsetIsAddedOnTopOfTheLayersAndAloneMakesNoPose)
{
    const std::vector<u8> offset = held_clip(3, 1.0f, 10.0f);
    blender.crossfade(as_clip(offset), 2, 0.0f, true, BLEND_OFFSET, nullptr, 0);
    frame(0.1f);
    EXPECT_FALSE(blender.has_pose);
    const std::vector<u8> base = held_clip(3, 1.0f, 1.0f);
    blender.crossfade(as_clip(base), 0, 0.0f, true, BLEND_NORMAL, nullptr, 0);
    frame(0.1f);
    frame(0.1f);
    EXPECT_TRUE(blender.has_pose);
    EXPECT_NEAR(x(2), 3.0f + 12.0f, EPS);
}

TEST_F(BlenderClipsTest, SetTimeScalesByTheRatioAndClampsToTheClip)
{
    const std::vector<u8> clip = held_clip(3, 2.0f, 0.0f);
    const u32 id = blender.crossfade(as_clip(clip), 0, 0.0f, false, BLEND_NORMAL, nullptr, 0);
    struct Case {
        f64 time;
        bool clamp;
        f64 expected;
    };
    // The last case matters beyond the loop: it leaves the time at 1.25, which the clip switch
    // below must keep. The loop updates only the players, so no advance moves the time between
    // setting and reading it.
    const Case cases[] = {{-1.0, true, 0.0}, {5.0, true, 2.0}, {0.5, false, 0.5}, {1.25, true, 1.25}};
    for (const Case &c : cases) {
        blender.set_time(id, c.time, c.clamp);
        jobs.players.update();
        EXPECT_NEAR(blender.time_and_loops(id).time, c.expected, EPS) << c.time;
    }
    // Switching the clip keeps the time.
    const std::vector<u8> other = held_clip(3, 2.0f, 6.0f);
    blender.switch_clip(id, as_clip(other), false);
    frame(0.0f);
    EXPECT_EQ(blender.find(id)->clips[0], &as_clip(other));
    EXPECT_NEAR(blender.time_and_loops(id).time, 1.25, EPS);
    frame(0.0f);
    EXPECT_NEAR(x(1), 7.0f, EPS);
}

TEST_F(BlenderClipsTest, AClipWithFewerBonesThanTheSkeletonLeavesTheRestAtRest)
{
    // Bone 0 of a sampled clip is its root motion, nothing for a held clip: bones 1 and 2 show the poses.
    const std::vector<u8> two = held_clip(2, 1.0f, 4.0f), three = held_clip(3, 1.0f, 8.0f);
    blender.crossfade(as_clip(two), 0, 0.0f, true, BLEND_NORMAL, nullptr, 0);
    frame(0.1f);
    frame(0.1f);
    EXPECT_NEAR(x(1), 5.0f, EPS);
    EXPECT_EQ(x(2), 0.0f);
    EXPECT_EQ(blender.accumulator.scales()[2].x, 1.0f);
    // In a blend the short clip only averages the bones it has.
    const AnimationResource *clips[2] = {&as_clip(three), &as_clip(two)};
    // Bone 1 averages 9 and 5 to 7. Bone 2 exists only in the longer clip and keeps its full 10;
    // averaging in the rest position would give 5.
    const f32 weights[2] = {0.5f, 0.5f}, ratios[2] = {1.0f, 1.0f};
    blender.crossfade_blend(2, clips, weights, ratios, 0, 0.0f, true, BLEND_NORMAL, nullptr, 0);
    frame(0.1f);
    frame(0.1f);
    EXPECT_NEAR(x(1), 7.0f, EPS);
    EXPECT_NEAR(x(2), 10.0f, EPS);
}

} // namespace blender_clips_test
} // namespace ironfern
