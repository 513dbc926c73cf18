// The level nodes: PlayLevelStory steering its story on the world's storyteller and reporting the story's event
// markers through deferred node events that die with the level, SetLevelSoundScapeSource switching a source of the
// level's sound-scape group, and TriggerFlowEventByName raising its own flow's event.
#include "animation_nodes_fixture.h"

#include "sound/sound_scape.h"
#include "world/storyteller.h"

#include <string>

namespace ironfern {
namespace story_nodes_test {

using namespace test;
namespace types = animation_node_types;

constexpr u32 U = FLOW_WRITER_UNCONNECTED;

// Plays nothing: answers ids from 5 and records what the node asks of each.
class ScriptedStoryteller : public Storyteller {
public:
    struct Story {
        // The defaults let a test tell "never set" from a real value: no test expects the node to
        // set mode 99 or a loop bound of -1. Speed starts at 1, so a reversed story reads -1.
        f32 time = 0, speed = 1, loop_start = -1, loop_end = -1;
        u32 loop_mode = 99;
        bool stopped = false;
        std::vector<std::pair<u32, EventCallback>> tracks;
    };
    u32 play(const Level *, const u8 *, const Matrix4x4 &, u32, Unit *const *, const StoryComponentMap &) override
    {
        stories.emplace_back();
        // The size is read after the push, so the first story gets 4 + 1 = 5, which find maps back
        // to index 0.
        return 4 + u32(stories.size());
    }
    // Ids below 5 or past the last story give null, and the setters then ignore the call. The
    // pointer holds only until the next play, which may move the vector's elements.
    Story *find(u32 id) { return id >= 5 && id - 5 < stories.size() ? &stories[id - 5] : nullptr; }
    void stop(u32 id) override
    {
        if (Story *s = find(id))
            s->stopped = true;
    }
    void stop_all_of_owner(const void *) override {}
    f32 start_time(u32) const override { return 0; }
    f32 end_time(u32) const override { return 4; }
    f32 time(u32) const override { return 0; }
    void set_time(u32 id, f32 t) override
    {
        if (Story *s = find(id))
            s->time = t;
    }
    // Repeats the bounds check of find, which is not const and so can't be called from here. An
    // unknown id reads as speed 0.
    f32 speed(u32 id) const override { return id >= 5 && id - 5 < stories.size() ? stories[id - 5].speed : 0; }
    void set_speed(u32 id, f32 speed) override
    {
        if (Story *s = find(id))
            s->speed = speed;
    }
    // True even for a stopped story, so a node can't learn from this answer that its story has
    // ended. In these tests the id slot at -1 has to tell it.
    bool is_playing(u32) const override { return true; }
    void set_loop_mode(u32 id, u32 mode) override
    {
        if (Story *s = find(id))
            s->loop_mode = mode;
    }
    void set_loop_range(u32 id, f32 start, f32 end) override
    {
        if (Story *s = find(id)) {
            s->loop_start = start;
            s->loop_end = end;
        }
    }
    // Agrees with end_time and with the range 0 to 4 in level_context, so a test that expects a
    // loop end of 4 holds whichever of them is read.
    f32 length(u32) const override { return 4.0f; }
    void update(f32) override {}
    void apply() override {}
    void set_track_callback(u32 id, u32 track, const EventCallback &callback) override
    {
        // The callback is stored by value, which lets a test call it later as if the story had
        // just passed the marker.
        if (Story *s = find(id))
            s->tracks.push_back({track, callback});
    }

    std::vector<Story> stories;
};

// PlayLevelStory: start time 48, speed 52, loop mode 56, loop start 192, loop end 196, story id 200; the marker ids
// at 300.
FlowDesc story_flow(std::vector<u32> slots, const std::vector<u32> &markers = {}, u32 story = 0)
{
    // The static block is three words: the story's index in the level's list, the number of
    // markers, and the data offset where their ids start.
    const u32 words[] = {story, u32(markers.size()), 300};
    std::vector<u8> block(12);
    std::memcpy(block.data(), words, 12);
    // Outputs 0, 1 and 2 belong to play, stop and reverse, and marker i fires output 3 + i. Two
    // markers therefore need five outputs, the last being 4.
    FlowDesc flow = one_node_flow(types::PLAY_LEVEL_STORY, slots, 3 + u32(markers.size()), 512, block);
    put<f32>(flow, 200, -1.0f);
    for (u32 i = 0; i < markers.size(); ++i)
        put<u32>(flow, 300 + 4 * i, markers[i]);
    return flow;
}

const std::vector<u32> ALL = {48, 52, 56, 192, 196, 200};

class StoryNodesTest : public AnimationNodesTest {
protected:
    // The world is given only the address of a member, so the destructor has to take it back
    // before the member dies.
    StoryNodesTest() { world->set_storyteller(&storyteller); }
    ~StoryNodesTest() override
    {
        // Levels go from the last to the first, so a removal can't shift an index still to be
        // visited. They go while the storyteller is still set. It is detached last, because the
        // base fixture is torn down only after this class's members are gone.
        for (u32 i = world->level_count(); i-- > 0;)
            world->destroy_level(world->level(i));
        world->set_storyteller(nullptr);
    }
    // A level with one story, and a context of its own for its flows.
    FlowCallbackContext &level_context(bool with_story = true)
    {
        LevelDesc desc;
        if (with_story)
            desc.story_list = {LevelStoryDesc{IdString32("intro").id, 0.0f, 4.0f, {}, {}}};
        Level *made = level(desc);
        FlowCallbackContext &c = contexts.emplace_back();
        c.world = world;
        c.level = made;
        return c;
    }

    ScriptedStoryteller storyteller;
    // A deque keeps references to its elements valid when more are added at the end, so a flow can
    // go on using its context after later level_context calls.
    std::deque<FlowCallbackContext> contexts;
};

TEST_F(StoryNodesTest, PlayReverseAndStopSteerTheStoryAndReverseAfterStopDoesNothing)
{
    FlowInstance &flow = run(story_flow({U, U, U, U, U, 200}), nullptr, &level_context());
    flow.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(value_at<f32>(flow, 200), 5.0f);
    ASSERT_EQ(storyteller.stories.size(), 1u);
    EXPECT_EQ(storyteller.stories[0].loop_mode, 99u) << "nothing connected: nothing set";
    EXPECT_EQ(storyteller.stories[0].loop_start, -1.0f);
    // Input 2 reverses: the speed goes from the default 1 to -1.
    flow.evaluate_node(flow_reference(0, 2));
    EXPECT_EQ(storyteller.stories[0].speed, -1.0f);
    flow.evaluate_node(flow_reference(0, 1));
    EXPECT_TRUE(storyteller.stories[0].stopped);
    EXPECT_EQ(value_at<f32>(flow, 200), -1.0f);
    // The stop has set the id to -1, so this reverse has no story to address. The speed stays as
    // it was, and the list below holds only one 2.
    flow.evaluate_node(flow_reference(0, 2));
    EXPECT_EQ(storyteller.stories[0].speed, -1.0f);
    EXPECT_EQ(fired(rig), (std::vector<u32>{0, 2, 1}));
}

TEST_F(StoryNodesTest, PlaySetsTimeSpeedLoopModeByExactNameAndTheLoopRange)
{
    // Only the exact names are accepted. A difference in case or a trailing space leaves the mode
    // at 99, the value a story starts with.
    struct Case {
        const char *mode;
        u32 expected;
    } cases[] = {{"none", 0}, {"loop", 1}, {"ping_pong", 2}, {"PING_PONG", 99}, {"ping_pong ", 99}};
    FlowCallbackContext &c = level_context();
    for (const Case &test_case : cases) {
        // Loop start is connected and loop end is not, so the missing end must be filled in.
        FlowDesc desc = story_flow({48, 52, 56, 192, U, 200});
        put<f32>(desc, 48, 1.5f);
        put<f32>(desc, 52, 2.0f);
        put(desc, 56, flow_text(test_case.mode));
        put<f32>(desc, 192, 0.5f);
        run(desc, nullptr, &c).evaluate_node(flow_reference(0, 0));
        // Taken afresh after each run, since each play adds a story and may move the earlier ones.
        const ScriptedStoryteller::Story &story = storyteller.stories.back();
        EXPECT_EQ(story.loop_mode, test_case.expected) << test_case.mode;
        EXPECT_EQ(story.time, 1.5f);
        EXPECT_EQ(story.speed, 2.0f);
        EXPECT_EQ(story.loop_start, 0.5f);
        EXPECT_EQ(story.loop_end, 4.0f) << "the story's length";
    }
    // The other half of the range rule: with only the end connected, the start becomes 0.
    FlowDesc end_only = story_flow({U, U, U, U, 196, 200});
    put<f32>(end_only, 196, 3.0f);
    run(end_only, nullptr, &c).evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(storyteller.stories.back().loop_start, 0.0f);
    EXPECT_EQ(storyteller.stories.back().loop_end, 3.0f);
}

TEST_F(StoryNodesTest, StoryMarkersFireTheirOutputsWhileTheLevelLives)
{
    const u32 first = IdString32("door").id, second = IdString32("bell").id;
    FlowInstance &flow = run(story_flow(ALL, {first, second}), nullptr, &level_context());
    flow.evaluate_node(flow_reference(0, 0));
    ASSERT_EQ(storyteller.stories.size(), 1u);
    // A copy, so that the same callbacks can be called again once the level is destroyed.
    const auto tracks = storyteller.stories[0].tracks;
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].first, first);
    EXPECT_EQ(tracks[1].first, second);
    // Calling the callbacks by hand stands in for a story that passes its markers: the first must
    // fire output 3, the second output 4.
    for (const auto &[track, callback] : tracks)
        callback.function(const_cast<u8 *>(callback.payload));
    EXPECT_EQ(fired(rig), (std::vector<u32>{0, 3, 4}));

    world->destroy_level(world->level(0));
    // Cleared after the destroy, so only calls that come from the late callbacks can appear below.
    rig.calls.clear();
    for (const auto &[track, callback] : tracks)
        callback.function(const_cast<u8 *>(callback.payload));
    EXPECT_TRUE(fired(rig).empty()) << "the level and its flow data are gone";
}

TEST_F(StoryNodesTest, WithoutStoriesOrALevelTheIdIsMinusOneAndPlayStillFires)
{
    FlowInstance &bare = run(story_flow(ALL, {IdString32("door").id}), nullptr, &level_context(false));
    bare.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(value_at<f32>(bare, 200), -1.0f);
    EXPECT_TRUE(storyteller.stories.empty());
    // Run without a context of its own, this flow belongs to no level. Play and stop still fire,
    // while reverse stays silent because the id is -1.
    FlowInstance &world_flow = run(story_flow(ALL));
    world_flow.evaluate_node(flow_reference(0, 0));
    world_flow.evaluate_node(flow_reference(0, 1));
    world_flow.evaluate_node(flow_reference(0, 2));
    EXPECT_EQ(value_at<f32>(world_flow, 200), -1.0f);
    EXPECT_EQ(fired(rig), (std::vector<u32>{0, 0, 1}));

    rig.calls.clear();
    FlowCallbackContext &c = level_context();
    // The level has one story, so index 7 is past its table. The single 0 expected below comes
    // from that second run.
    run(story_flow(ALL, {}, PlayLevelStoryBlock::NO_STORY), nullptr, &c).evaluate_node(flow_reference(0, 0));
    run(story_flow(ALL, {}, 7), nullptr, &c).evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(fired(rig), std::vector<u32>{0}) << "no story index: nothing; an index past the table: -1";
    EXPECT_TRUE(storyteller.stories.empty());
}

TEST_F(StoryNodesTest, StoryIdsComeBackFromTheSlotByTruncationAndOddValuesAddressNothing)
{
    FlowCallbackContext &c = level_context();
    FlowInstance &flow = run(story_flow({U, U, U, U, U, 200}), nullptr, &c);
    flow.evaluate_node(flow_reference(0, 0));
    // 4294967296 is one more than a u32 can hold. Reverse runs before stop, because a stop may set
    // the slot to -1 and reverse would then never see the odd value.
    for (f32 odd : {-3.0f, std::nanf(""), 4294967296.0f, 1e30f}) {
        put_value<f32>(flow, 200, odd);
        flow.evaluate_node(flow_reference(0, 2));
        flow.evaluate_node(flow_reference(0, 1));
    }
    EXPECT_FALSE(storyteller.stories[0].stopped);
    EXPECT_EQ(storyteller.stories[0].speed, 1.0f);
    // 5.7 is cut to 5, the story's id. Rounding would give 6, which names no story here.
    put_value<f32>(flow, 200, 5.7f);
    flow.evaluate_node(flow_reference(0, 1));
    EXPECT_TRUE(storyteller.stories[0].stopped);
}

// With the world's own storyteller: the markers fire as the world's updates carry the story past their keys.
TEST_F(AnimationNodesTest, TheWorldsStorytellerFiresTheMarkersAsTheStoryPassesThem)
{
    // The plain fixture is used, since StoryNodesTest would replace the world's own storyteller.
    ASSERT_NE(world->storyteller(), nullptr);
    const u32 door = IdString32("door").id, bell = IdString32("bell").id;
    LevelStoryDesc story{IdString32("intro").id, 0.0f, 2.0f, {}, {}};
    // The tracks are listed bell first, the node's markers door first. Outputs follow the node's
    // order, matched by id, so door fires 3 and bell fires 4.
    story.tracks = {LevelStoryTrackDesc{bell, 0, {1.0f}}, LevelStoryTrackDesc{door, 0, {0.5f}}};
    LevelDesc desc;
    desc.story_list = {story};
    FlowCallbackContext yard_context;
    yard_context.world = world;
    yard_context.level = level(desc);
    FlowInstance &flow = run(story_flow({U, U, U, U, U, 200}, {door, bell}), nullptr, &yard_context);
    flow.evaluate_node(flow_reference(0, 0));
    // Here 0 is a real story id, which is why "no story" has to be -1.
    EXPECT_EQ(value_at<f32>(flow, 200), 0.0f) << "the world's first story";
    EXPECT_EQ(fired(rig), std::vector<u32>{0});
    // The story stands at 0.75, past door at 0.5 but short of bell at 1.0.
    world->update(0.75f, 0.75f);
    EXPECT_EQ(fired(rig), (std::vector<u32>{0, 3}));
    // 0.75 + 0.5 = 1.25 passes bell. Door must not fire a second time.
    world->update(0.5f, 0.5f);
    EXPECT_EQ(fired(rig), (std::vector<u32>{0, 3, 4}));
    // This step carries the time to 2.25, past the story's end at 2.0, and no marker may fire
    // again.
    world->update(1.0f, 1.0f);
    EXPECT_EQ(fired(rig), (std::vector<u32>{0, 3, 4}));
}

TEST_F(AnimationNodesTest, SoundScapeSourceStatesFollowTheInputEvent)
{
    LevelDesc desc;
    // Three sources, so that a change to source 2 can be told from one that also reaches source 0.
    for (u32 i = 0; i < 3; ++i) {
        LevelSoundScapeItemDesc item;
        item.event = IdString32("tone").id;
        desc.sound_scape_items.push_back(item);
    }
    Level *yard = level(desc);
    FlowCallbackContext yard_context;
    yard_context.world = world;
    yard_context.level = yard;
    SoundScape &scape = *world->sound_world()->sound_scape();
    ASSERT_EQ(scape.record_count(), 3u);
    FlowDesc flow_desc = one_node_flow(types::SET_LEVEL_SOUND_SCAPE_SOURCE, {48}, 0, 128);
    put<i32>(flow_desc, 48, 2);
    FlowInstance &flow = run(flow_desc, nullptr, &yard_context);
    // Input 0 sets active and 1 sets no-new, while 5 and a pull both set off. Active comes between
    // the two off steps, so each of them has to change the state.
    for (const auto &[input, state] : {std::pair<u32, u32>{1, SOUND_SCAPE_NO_NEW}, {0, SOUND_SCAPE_ACTIVE},
                                      {5, SOUND_SCAPE_OFF}, {0, SOUND_SCAPE_ACTIVE}, {FLOW_PULLED, SOUND_SCAPE_OFF}}) {
        flow.evaluate_node(flow_reference(0, input));
        EXPECT_EQ(scape.record(2).state, state) << "input " << input;
        EXPECT_EQ(scape.record(0).state, u32(SOUND_SCAPE_ACTIVE));
    }
    // Input 0 would make source 2 active, so a state still off shows that the index -1 was
    // refused.
    put_value<i32>(flow, 48, -1);
    flow.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(scape.record(2).state, u32(SOUND_SCAPE_OFF)) << "-1 names no source";

    // The description still names source 2, so only the lack of a level can keep this flow from
    // switching it.
    FlowInstance &world_flow = run(flow_desc);
    world_flow.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(scape.record(2).state, u32(SOUND_SCAPE_OFF)) << "a flow without a level reaches none";
    world->destroy_level(yard);
}

TEST_F(AnimationNodesTest, TriggerFlowEventByNameRaisesTheEventInItsOwnFlow)
{
    FlowDesc desc = one_node_flow(types::TRIGGER_FLOW_EVENT_BY_NAME, {48}, 0, 256);
    put(desc, 48, flow_text("open"));
    // The two events lead to different inputs of node 1, so raising "close" by mistake would be
    // recorded with input 1 instead of 0.
    desc.externals = {{IdString32("open").id, flow_reference(1, 0)}, {IdString32("close").id, flow_reference(1, 1)}};
    FlowInstance &flow = run(desc);
    flow.evaluate_node(flow_reference(0, 0));
    ASSERT_EQ(rig.calls.size(), 1u);
    EXPECT_EQ(rig.calls[0], (FlowProbeCall{'e', 1, 0}));

    rig.calls.clear();
    // With the name unconnected there is no event to look up, and nothing may be raised.
    run(one_node_flow(types::TRIGGER_FLOW_EVENT_BY_NAME, {U}, 0, 64)).evaluate_node(flow_reference(0, 0));
    EXPECT_TRUE(rig.calls.empty());
}

} // namespace story_nodes_test
} // namespace ironfern
