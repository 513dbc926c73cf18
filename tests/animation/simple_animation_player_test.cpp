/*
 * Plays a small hand-built clip through SimpleAnimationPlayer on two four-node scene graphs and
 * reads back times, slots, node transforms and dirty bits. A playback is addressed by its scene
 * graph together with the address of its node map, so one unit can run several at once. A
 * simulated frame moves the times, lets the shared clip players sample, then writes the poses into
 * the graphs.
 */
#include "animation/animation_resource.h"
#include "animation/simple_animation_player.h"
#include "player_rig.h"
#include "scene/scene_graph.h"
#include "writers/animation_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ironfern {
namespace {

// Three bones over 2 s: bone 1 moves along x from 0 to 2, bone 2 scales to 3.
std::vector<u8> simple_clip_bytes()
{
    test::AnimationClipDesc d = test::animation_clip(3, 2.0f);
    // Bone 1's x equals the clip time and bone 2's scale is 1 plus it, so a node shows the sampled
    // time directly: at 0.5 s, x is 0.5 and the scale 1.5.
    d.position_keys = {{1, 2.0f, {2.0f, 0.0f, 0.0f}}};
    d.scale_keys = {{2, 2.0f, {3.0f, 3.0f, 3.0f}}};
    return test::write_animation_clip(d);
}

struct EndCounter {
    int calls = 0;
    int last_tag = 0;
};

void count_end(void *data)
{
    struct Payload {
        EndCounter *counter;
        int tag;
    };
    Payload p;
    // Copied out because the argument is plain bytes; the layout has to match the payload struct
    // the test copies into callback_data.
    std::memcpy(&p, data, sizeof p);
    ++p.counter->calls;
    p.counter->last_tag = p.tag;
}

class SimpleAnimationPlayerTest : public ::testing::Test {
protected:
    SimpleAnimationPlayerTest()
    {
        for (SceneGraph *g : {&unit_a, &unit_b}) {
            for (u32 i = 0; i < g->node_count; ++i)
                g->local[i] = LocalTransform::identity();
        }
    }
    const AnimationResource &clip() const { return *reinterpret_cast<const AnimationResource *>(bytes.data()); }
    SimpleAnimationOptions options(f32 from, f32 to, f32 speed, bool loop)
    {
        SimpleAnimationOptions o;
        o.from = from;
        o.to = to;
        o.speed = speed;
        o.loop = loop;
        return o;
    }
    // The world's order: the simple player, the clip players, then the pose write.
    void frame(f32 dt)
    {
        // The clip players get no time step of their own: they sample at the times set here, and
        // write_poses then takes the results.
        simple.update(dt);
        rig.players.update();
        simple.write_poses();
    }

    std::vector<u8> bytes = simple_clip_bytes();
    test::PlayerRig rig;
    // Declared after the clip bytes and the rig, so it is destroyed before either of them.
    SimpleAnimationPlayer simple{rig.job_manager, rig.players};
    SceneGraph unit_a{4};
    SceneGraph unit_b{4};
    // The index is the bone and the value its node, -1 for none: map_a sends bones 1 and 2 to
    // nodes 2 and 3, map_b sends only bones 0 and 2, to nodes 0 and 1.
    const i32 map_a[3] = {0, 2, 3};
    const i32 map_b[3] = {0, -1, 1};
};

TEST_F(SimpleAnimationPlayerTest, ANonLoopingPlaybackStopsAtItsEndAndIsRemovedWithOneCallback)
{
    EndCounter counter;
    SimpleAnimationOptions o = options(0.0f, 1.0f, 1.0f, false);
    o.end_callback = count_end;
    struct {
        EndCounter *counter;
        int tag;
    } payload = {&counter, 7};
    std::memcpy(o.callback_data, &payload, sizeof payload);
    simple.play(unit_a, clip(), map_a, o, nullptr);
    // The steps reach 0.4, 0.8 and then 1.2, which is clamped to the end at 1. That frame still
    // writes the end pose; removal and the callback wait for the next update.
    for (int i = 0; i < 3; ++i)
        frame(0.4f);
    EXPECT_EQ(simple.time(unit_a, map_a), 1.0f);
    EXPECT_EQ(counter.calls, 0);
    EXPECT_NEAR(unit_a.local[2].position.x, 1.0f, 1e-5f);
    frame(0.4f);
    EXPECT_FALSE(simple.is_playing(unit_a, map_a));
    EXPECT_FALSE(simple.has_unit(unit_a));
    EXPECT_EQ(counter.calls, 1);
    EXPECT_EQ(counter.last_tag, 7);
    EXPECT_EQ(rig.players.player_count(), 0u);
    frame(0.4f);
    EXPECT_EQ(counter.calls, 1);
}

TEST_F(SimpleAnimationPlayerTest, TimeFollowsSpeedDirectionAndLooping)
{
    struct Case {
        const char *what;
        f32 from, to, speed;
        bool loop;
        std::vector<f32> times; // after each of the updates of 0.5 s
    };
    // A loop wraps on the update after it reached its end and drops the overshoot: with an end of
    // 0.8 the time goes 0.5, 1.0, then 0 + 0.5, not 0.7. The second case stops at its end, since
    // another update would remove the playback.
    const Case cases[] = {
        {"speed 0 holds", 1.0f, 2.0f, 0.0f, false, {1.0f, 1.0f}},
        {"backwards to a lower end", 1.5f, 0.5f, -1.0f, false, {1.0f, 0.5f}},
        {"backwards held at 0", 0.25f, -1.0f, -1.0f, false, {0.0f, 0.0f}},
        {"loop passes its end then wraps", 0.0f, 1.0f, 1.0f, true, {0.5f, 1.0f, 0.5f, 1.0f, 0.5f}},
        {"loop overshoots", 0.0f, 0.8f, 1.0f, true, {0.5f, 1.0f, 0.5f}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        simple.play(unit_a, clip(), map_a, options(c.from, c.to, c.speed, c.loop), nullptr);
        EXPECT_EQ(simple.time(unit_a, map_a), c.from);
        for (f32 t : c.times) {
            frame(0.5f);
            EXPECT_FLOAT_EQ(simple.time(unit_a, map_a), t);
        }
        // The clip player's time is the playback's.
        EXPECT_NEAR(unit_a.local[2].position.x, c.times.back(), 1e-5f);
        EXPECT_EQ(simple.speed(unit_a, map_a), c.speed);
        simple.stop(unit_a, map_a);
    }
}

TEST_F(SimpleAnimationPlayerTest, PlayingAgainKeepsWhatIsNotGiven)
{
    simple.play(unit_a, clip(), map_a, SimpleAnimationOptions{}, nullptr);
    frame(0.5f);
    EXPECT_FLOAT_EQ(simple.time(unit_a, map_a), 0.5f);
    SimpleAnimationOptions faster;
    faster.speed = 2.0f;
    simple.play(unit_a, clip(), map_a, faster, nullptr);
    EXPECT_EQ(simple.slot_count(), 1u);
    // The replay reused the slot: the time already reached became its start, and the clip's length
    // stayed its end.
    EXPECT_FLOAT_EQ(simple.slot(0).options.from, 0.5f);
    EXPECT_FLOAT_EQ(simple.slot(0).options.to, 2.0f);
    frame(0.5f);
    EXPECT_FLOAT_EQ(simple.time(unit_a, map_a), 1.5f);
    // A start beyond the end in the direction of play starts at the end.
    SimpleAnimationOptions late;
    late.time = 5.0f;
    simple.play(unit_a, clip(), map_a, late, nullptr);
    EXPECT_FLOAT_EQ(simple.time(unit_a, map_a), 2.0f);
}

TEST_F(SimpleAnimationPlayerTest, StoppingKeepsTheOtherPlaybacksIndexed)
{
    // Equal contents in twenty separate allocations, so these playbacks differ by map address
    // alone.
    std::vector<std::vector<i32>> maps(20, std::vector<i32>{0, 1, 2});
    simple.play(unit_a, clip(), map_a, options(0.0f, 2.0f, 1.0f, false), nullptr);
    simple.play(unit_b, clip(), map_b, options(0.5f, 2.0f, 1.0f, false), nullptr);
    simple.play(unit_a, clip(), map_b, options(1.0f, 2.0f, 1.0f, false), nullptr);
    for (auto &m : maps)
        simple.play(unit_a, clip(), m.data(), options(0.0f, 2.0f, 1.0f, false), nullptr);
    for (auto &m : maps)
        simple.play(unit_b, clip(), m.data(), options(0.25f, 2.0f, 1.0f, false), nullptr);
    simple.stop(unit_a, map_b);
    EXPECT_TRUE(simple.has_unit(unit_a));
    simple.stop_all(unit_a);
    EXPECT_FALSE(simple.has_unit(unit_a));
    EXPECT_FALSE(simple.is_playing(unit_a, maps[3].data()));
    ASSERT_EQ(simple.slot_count(), 21u);
    for (u32 i = 0; i < simple.slot_count(); ++i) {
        const SimpleAnimationSlot &s = simple.slot(i);
        EXPECT_EQ(s.scene_graph, &unit_b);
        // Looks each survivor up by its own key. A missed lookup would answer 0, while the
        // survivors stand at 0.25 or 0.5.
        EXPECT_EQ(simple.time(unit_b, s.node_map), s.current_time);
    }
    EXPECT_FLOAT_EQ(simple.time(unit_b, map_b), 0.5f);
    EXPECT_FLOAT_EQ(simple.time(unit_b, maps[19].data()), 0.25f);
    EXPECT_EQ(rig.players.player_count(), 21u);
    // Stopping a playback that is already gone changes nothing, and its time reads as 0.
    simple.stop(unit_a, map_a);
    EXPECT_EQ(simple.time(unit_a, map_a), 0.0f);
}

TEST_F(SimpleAnimationPlayerTest, PosesGoToTheMappedNodesButNeverTheRoot)
{
    unit_a.local[0].position = {9.0f, 9.0f, 9.0f};
    simple.play(unit_a, clip(), map_a, options(0.0f, 2.0f, 1.0f, false), nullptr);
    simple.play(unit_b, clip(), map_b, options(1.0f, 2.0f, 1.0f, false), nullptr);
    unit_a.dirty.clear(0);
    frame(0.5f);
    EXPECT_EQ(unit_a.local[0].position.x, 9.0f);
    EXPECT_NEAR(unit_a.local[2].position.x, 0.5f, 1e-5f);
    EXPECT_NEAR(unit_a.local[3].scale.y, 1.5f, 1e-5f);
    EXPECT_TRUE(unit_a.dirty.test(0));
    // Nodes 2 and 3 own bits 3 and 4, the node index plus one, so bit 1 is the root's and stays
    // clear.
    EXPECT_TRUE(unit_a.dirty.test(3));
    EXPECT_TRUE(unit_a.dirty.test(4));
    EXPECT_FALSE(unit_a.dirty.test(1));
    // Bone 1 of unit b is unmapped; bone 2 drives node 1.
    EXPECT_NEAR(unit_b.local[1].scale.x, 2.5f, 1e-5f);
    // At 1.5 s bone 1 has moved to x 1.5, but map_b gives it no node.
    EXPECT_EQ(unit_b.local[2].position.x, 0.0f);
}

} // namespace
} // namespace ironfern
