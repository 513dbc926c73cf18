#include "animation/animation_pose.h"
#include "animation/animation_resource.h"
#include "player_rig.h"
#include "writers/animation_writer.h"

#include <gtest/gtest.h>

#include <vector>

namespace ironfern {
namespace {

using test::PlayerRig;

// Bone 0 and bone 1 move along x from 0 to 2 over the 2 s clip; events at 0.25 and 1.5.
std::vector<u8> clip_bytes()
{
    test::AnimationClipDesc d = test::animation_clip(2, 2.0f);
    d.position_keys = {{0, 2.0f, {2.0f, 0.0f, 0.0f}}, {1, 2.0f, {2.0f, 0.0f, 0.0f}}};
    d.events = {{0.25f, 21}, {1.5f, 22}};
    return test::write_animation_clip(d);
}

class AnimationPlayerTest : public ::testing::Test {
protected:
    const AnimationResource &clip() const { return *reinterpret_cast<const AnimationResource *>(bytes.data()); }
    // Advances every listed player by dt, then updates.
    void step(std::initializer_list<u32> players, f32 dt)
    {
        for (u32 p : players)
            rig.players.advance(p, dt);
        rig.players.update();
    }

    std::vector<u8> bytes = clip_bytes();
    PlayerRig rig;
};

TEST_F(AnimationPlayerTest, SharesAnInstanceOnlyInsideTheStartWindowWithTheSameLoopFlag)
{
    struct Case {
        f32 max_start_time;
        bool loops;
        u32 instances;
    };
    for (const Case c : {Case{0.5f, true, 1}, Case{0.5f, false, 2}, Case{0.2f, true, 2}, Case{0.0f, true, 2}}) {
        SCOPED_TRACE(c.max_start_time);
        SCOPED_TRACE(c.loops);
        const ClipPlayerSettings settings = {c.max_start_time, 1.0f, 1.0f};
        const u32 first = rig.players.play(clip(), true, settings);
        // Started in one frame: a new instance's time 0 is outside the open window.
        const u32 twin = rig.players.play(clip(), true, settings);
        EXPECT_EQ(rig.players.instance_count(), 2u);
        rig.players.stop(twin);
        step({first}, 0.3f);
        const u32 second = rig.players.play(clip(), c.loops, settings);
        EXPECT_EQ(rig.players.instance_count(), c.instances);
        EXPECT_DOUBLE_EQ(rig.players.time(second).time, c.instances == 1 ? rig.players.time(first).time : 0.0);
        rig.players.stop(first);
        rig.players.stop(second);
        EXPECT_EQ(rig.players.instance_count(), 0u);
        EXPECT_EQ(rig.players.player_count(), 0u);
    }
}

TEST_F(AnimationPlayerTest, ADriftingPlayerIsSplitOffAndItsInstanceClosesATenthOfTheGapPerUpdate)
{
    const ClipPlayerSettings settings = {0.5f, 0.2f, 1.0f};
    const u32 first = rig.players.play(clip(), false, settings);
    step({first}, 0.3f);
    const u32 second = rig.players.play(clip(), false, settings);
    ASSERT_EQ(rig.players.instance_count(), 1u);
    rig.players.update();
    EXPECT_EQ(rig.players.instance_count(), 2u);
    EXPECT_NEAR(rig.players.time(first).time, 0.3, 1e-6);
    f64 expected = 0.3;
    for (int i = 0; i < 3; ++i) {
        expected -= 0.1 * expected;
        EXPECT_NEAR(rig.players.time(second).time, expected, 1e-6);
        rig.players.update();
    }
    // Its pose comes from its own instance.
    EXPECT_NE(rig.players.pose(first).positions, rig.players.pose(second).positions);
}

TEST_F(AnimationPlayerTest, SetTimeSplitsASharedPlayerAndItsRootDeltaStartsAtTheTarget)
{
    const ClipPlayerSettings settings = {0.5f, 1.0f, 1.0f};
    const u32 first = rig.players.play(clip(), false, settings);
    step({first}, 0.2f);
    const u32 second = rig.players.play(clip(), false, settings);
    rig.players.set_time(second, 1.0);
    step({first, second}, 0.1f);
    EXPECT_EQ(rig.players.instance_count(), 2u);
    EXPECT_NEAR(rig.players.time(second).time, 1.1, 1e-6);
    // Bone 0 moved from 1.0 to 1.1 at 1 unit per second; bone 1 holds its local position.
    EXPECT_NEAR(rig.players.pose(second).positions[0].x, 0.1f, 1e-5f);
    EXPECT_NEAR(rig.players.pose(second).positions[1].x, 1.1f, 1e-5f);
    // Events up to the forward jump's target are kept.
    EXPECT_EQ(rig.players.take_events(second).count, 1u);
}

TEST_F(AnimationPlayerTest, ClockFidelityBoundsThePullTowardsTheSharedInstance)
{
    struct Case {
        f32 fidelity;
        f64 second_time; // the second player's own time after the shared update
    };
    // The second player joins 0.3 behind the instance; with dt 0.1 the instance goes to the mean of its players'
    // targets, 0.4 and 0.37. The second player's own time is 0.1, pulled towards 0.385 by at most
    // (1 - s) x 0.1 / s; with s = 1 it keeps its own time.
    for (const Case c : {Case{0.5f, 0.2}, Case{1.0f, 0.1}, Case{0.9f, 0.1 + 0.1 * (1 - 0.9f) / 0.9f}}) {
        SCOPED_TRACE(c.fidelity);
        const ClipPlayerSettings settings = {0.5f, 1.0f, c.fidelity};
        const u32 first = rig.players.play(clip(), true, settings);
        step({first}, 0.3f);
        const u32 second = rig.players.play(clip(), true, settings);
        step({first, second}, 0.1f);
        EXPECT_EQ(rig.players.instance_count(), 1u);
        EXPECT_NEAR(rig.players.time(first).time, 0.385, 1e-6);
        // Alone on the instance, the player draws it a tenth of the way to its own time.
        rig.players.stop(first);
        rig.players.update();
        EXPECT_NEAR(rig.players.time(second).time, 0.385 + 0.1 * (c.second_time - 0.385), 1e-6);
        rig.players.stop(second);
    }
}

TEST_F(AnimationPlayerTest, ALoopingPlayerCountsWrapsAndTheEventsGoToTheFirstTaker)
{
    const ClipPlayerSettings settings = {0.5f, 1.0f, 1.0f};
    const u32 first = rig.players.play(clip(), true, settings);
    step({first}, 0.1f);
    const u32 second = rig.players.play(clip(), true, settings);
    step({first, second}, 0.2f);
    ASSERT_EQ(rig.players.instance_count(), 1u);
    AnimationPlayer::Events events = rig.players.take_events(first);
    ASSERT_EQ(events.count, 1u);
    EXPECT_EQ(events.ids[0], 21u);
    EXPECT_EQ(rig.players.take_events(second).count, 0u);

    rig.players.stop(second);
    for (int i = 0; i < 10; ++i)
        step({first}, 0.2f);
    const AnimationPlayer::State state = rig.players.state(first);
    EXPECT_EQ(state.loops, 1u);
    EXPECT_TRUE(state.looping);
    EXPECT_NEAR(state.time, 0.3, 5e-3); // the instance still closes the gap left by the second player
    EXPECT_FLOAT_EQ(rig.players.length(first), 2.0f);
}

TEST_F(AnimationPlayerTest, StoppingAPlayerKeepsTheOthersAndReusesItsHandle)
{
    const ClipPlayerSettings settings;
    u32 handles[3];
    for (u32 i = 0; i < 3; ++i) {
        handles[i] = rig.players.play(clip(), false, settings);
        rig.players.set_time(handles[i], 0.5 * (i + 1));
    }
    rig.players.update();
    rig.players.stop(handles[0]);
    EXPECT_EQ(rig.players.instance_count(), 2u);
    EXPECT_NEAR(rig.players.time(handles[1]).time, 1.0, 1e-9);
    EXPECT_NEAR(rig.players.time(handles[2]).time, 1.5, 1e-9);
    EXPECT_NEAR(rig.players.pose(handles[2]).positions[1].x, 1.5f, 1e-5f);
    const u32 again = rig.players.play(clip(), false, settings);
    EXPECT_EQ(again, handles[0]);
    rig.players.set_bones_lod(again, 1);
    step({again, handles[1], handles[2]}, 0.25f);
    // Bone 1 is beyond the level of detail: it keeps the value of the new pose.
    EXPECT_FLOAT_EQ(rig.players.pose(again).positions[1].x, 0.0f);
    EXPECT_NEAR(rig.players.time(handles[2]).time, 1.75, 1e-6);
}

} // namespace
} // namespace ironfern
