// The animation nodes on a world's units: state-machine events, variables and constraint targets, the blender's
// crossfades with pause and resume, and simple animations with their end reported a frame later through a deferred
// node event that dies with its unit.
#include "animation_nodes_fixture.h"

#include "animation/animation_blender.h"
#include "animation/animation_player.h"
#include "animation/animation_state_machine.h"
#include "animation/simple_animation_player.h"
#include "flow_nodes/flow_node_library.h"
#include "writers/flow_node_types.h"

#include <cmath>
#include <limits>

namespace ironfern {
namespace animation_nodes_test {

using namespace test;
namespace types = animation_node_types;

// Drives single animation flow nodes against units in a world and compares what they did with the
// unit's state machine, its blender and the world's simple animation player. A test puts the
// node's inputs as raw values at fixed offsets of a flow template, loads it with run, triggers one
// input through evaluate_node, and reads outputs back from the instance or from the list of fired
// outputs. The slot list says which offsets the node sees, and U leaves a slot unconnected. Fired
// outputs add up over all flows of a test until rig.calls is cleared, so the order of evaluations
// matters to the expected lists.
constexpr u32 U = FLOW_WRITER_UNCONNECTED;
// Passed to one_node_flow for every template here. The value placed furthest back, a quaternion at
// 220, ends at byte 236.
constexpr u32 TEMPLATE = 512;

FlowDesc state_machine_flow(u32 type, const std::vector<u32> &slots, u32 outputs, Unit *unit, const char *name)
{
    // The handle always goes to 48 and the name to 52, so the slot lists start with 48 and 52. A
    // null unit becomes handle 0. Further values are put by the caller into the returned
    // description before it is run.
    FlowDesc flow = one_node_flow(type, slots, outputs, TEMPLATE);
    put<u32>(flow, 48, unit ? unit->handle : 0);
    put(flow, 52, flow_text(name));
    return flow;
}

TEST_F(AnimationNodesTest, StateMachineEventsNeedALiveUnitAndAKnownEvent)
{
    Unit *unit = spawn();
    ASSERT_NE(unit->anim_state_machine, nullptr);
    LogLines log;
    // Copied now, because the handle must not be read from the unit once it is destroyed.
    const UnitHandle stale = unit->handle;
    run(state_machine_flow(types::TRIGGER_STATE_MACHINE_EVENT, {48, 52}, 1, unit, "jump")).evaluate_node(0);
    EXPECT_EQ(fired(rig), std::vector<u32>{0});
    EXPECT_TRUE(log.errors.empty());

    // An unknown event is logged, yet the output still fires: the list grows from one 0 to two.
    run(state_machine_flow(types::TRIGGER_STATE_MACHINE_EVENT, {48, 52}, 1, unit, "fly")).evaluate_node(0);
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_EQ(log.errors[0], format_message("Flow: Animation state machine does not have event `#ID[%08x]`",
                                            IdString32("fly").id));
    EXPECT_EQ(fired(rig), (std::vector<u32>{0, 0}));

    // This unit has no state machine. That is a second error, and the output fires a third time.
    Unit *plain = spawn(walker(false));
    run(state_machine_flow(types::TRIGGER_STATE_MACHINE_EVENT, {48, 52}, 1, plain, "jump")).evaluate_node(0);
    ASSERT_EQ(log.errors.size(), 2u);
    EXPECT_NE(log.errors[1].find("has no animation state machine"), std::string::npos);
    EXPECT_EQ(fired(rig), (std::vector<u32>{0, 0, 0}));

    world->destroy_unit(unit);
    // Drops the three firings so far, so that the empty list below speaks for the stale handle
    // alone.
    rig.calls.clear();
    // Built with a null unit and given the old handle afterwards, since the builder would
    // otherwise read the destroyed unit.
    FlowDesc gone = state_machine_flow(types::TRIGGER_STATE_MACHINE_EVENT, {48, 52}, 1, nullptr, "jump");
    put<u32>(gone, 48, stale);
    run(gone).evaluate_node(0);
    EXPECT_TRUE(fired(rig).empty()) << "a stale unit fires nothing";
}

TEST_F(AnimationNodesTest, StateMachineVariablesAreReadAndWrittenByName)
{
    Unit *unit = spawn();
    AnimationStateMachine &machine = *unit->anim_state_machine;
    // The third slot, at 200, is the value: an input for the set node and the output for the get
    // node.
    FlowDesc set = state_machine_flow(types::SET_STATE_MACHINE_VARIABLE, {48, 52, 200}, 0, unit, "lean");
    put<f32>(set, 200, 0.75f);
    run(set).evaluate_node(0);
    EXPECT_EQ(machine.variables()[1], 0.75f);

    FlowDesc get = state_machine_flow(types::GET_STATE_MACHINE_VARIABLE, {48, 52, 200}, 0, unit, "lean");
    // The 9 differs from both the stored 0.75 and the fallback 0, so a node that wrote nothing
    // would be noticed.
    put<f32>(get, 200, 9.0f);
    FlowInstance &read = run(get);
    read.evaluate_node(0);
    EXPECT_EQ(value_at<f32>(read, 200), 0.75f);

    FlowDesc missing = state_machine_flow(types::GET_STATE_MACHINE_VARIABLE, {48, 52, 200}, 0, unit, "tilt");
    put<f32>(missing, 200, 9.0f);
    FlowInstance &none = run(missing);
    none.evaluate_node(0);
    EXPECT_EQ(value_at<f32>(none, 200), 0.0f) << "a variable the machine lacks reads 0";
    EXPECT_TRUE(fired(rig).empty());
}

TEST_F(AnimationNodesTest, AConstraintTargetTakesThePositionOverTheRotationAndAZeroRotationGivesIdentityRows)
{
    Unit *unit = spawn();
    // A reference into the machine's own array, so each run below shows its effect here without
    // another lookup.
    Matrix4x4 &aim = unit->anim_state_machine->constraint_targets()[0];
    aim.m[0] = 0.0f; // a rotation the position must leave alone
    aim.m[1] = 1.0f;
    const Matrix4x4 before = aim;

    FlowDesc both = state_machine_flow(types::SET_STATE_MACHINE_CONSTRAINT_TARGET, {48, 52, 200, 220}, 1, unit, "aim");
    put(both, 200, Vector3{7.0f, 8.0f, 9.0f});
    // A quarter turn about z. It would change the first two rows if the node applied it although a
    // position is connected.
    put(both, 220, Quaternion{0.0f, 0.0f, 0.7071068f, 0.7071068f});
    run(both).evaluate_node(0);
    // Elements 0 to 11 are the three rotation rows and 12 to 14 the translation. With a position
    // connected only the translation may change, and element 15 stays as it was.
    for (u32 i = 0; i < 12; ++i)
        EXPECT_EQ(aim.m[i], before.m[i]) << i;
    EXPECT_EQ(aim.m[12], 7.0f);
    EXPECT_EQ(aim.m[13], 8.0f);
    EXPECT_EQ(aim.m[14], 9.0f);
    EXPECT_EQ(aim.m[15], before.m[15]);

    // Moved away from 1 so that the check after the next run proves the rotation branch writes
    // this element.
    aim.m[15] = 0.25f;
    // With the position slot unconnected the rotation is used instead.
    FlowDesc zero = state_machine_flow(types::SET_STATE_MACHINE_CONSTRAINT_TARGET, {48, 52, U, 220}, 1, unit, "aim");
    put(zero, 220, Quaternion{0.0f, 0.0f, 0.0f, 0.0f});
    run(zero).evaluate_node(0);
    // All four columns are compared, so elements 3, 7 and 11 must be 0 as well. The translation of
    // 7 from the earlier run survives, because setting a rotation leaves elements 12 to 14 alone.
    for (u32 r = 0; r < 3; ++r)
        for (u32 c = 0; c < 4; ++c)
            EXPECT_EQ(aim.m[4 * r + c], r == c ? 1.0f : 0.0f) << r << " " << c;
    EXPECT_EQ(aim.m[12], 7.0f);
    EXPECT_EQ(aim.m[15], 1.0f);
    EXPECT_EQ(fired(rig), (std::vector<u32>{0, 0}));

    rig.calls.clear();
    run(state_machine_flow(types::SET_STATE_MACHINE_CONSTRAINT_TARGET, {48, 52, U, U}, 1, nullptr, "aim"))
        .evaluate_node(0);
    EXPECT_EQ(fired(rig), std::vector<u32>{0}) << "fires without a unit as well";
}

// BlendAnimation with the animation at 48, speed 64, blend time 68, loop 72, unit 76, id 80.
FlowDesc blend_flow(Unit *unit, u64 animation, std::vector<u32> slots = {48, U, U, U, 76, 80})
{
    // With the default slots speed, blend time and loop are unconnected, so the node's own
    // defaults apply. The node has four outputs, and unlike the state machine builder this one
    // needs a unit that is not null.
    FlowDesc flow = one_node_flow(types::BLEND_ANIMATION, slots, 4, TEMPLATE);
    put_id64(flow, 48, animation);
    put<u32>(flow, 76, unit->handle);
    return flow;
}

TEST_F(AnimationNodesTest, BlendAnimationCrossfadesOverASecondLoopingAndPausesAndResumesItsAnimation)
{
    Unit *unit = spawn();
    AnimationBlender &blender = *unit->blender;
    // Starts from an empty blender, so that only the animations added below are on it.
    blender.clear();
    const auto *stride =
        static_cast<const AnimationResource *>(manager->get(AnimationResource::RESOURCE_TYPE, STRIDE.id));
    // Puts an animation on the blender first, so the node's own one is started over another.
    blender.crossfade(*stride, 0, 0.0f, true, BLEND_NORMAL, nullptr, 0);
    FlowInstance &flow = run(blend_flow(unit, WAVE.id));
    flow.evaluate_node(flow_reference(0, 0));
    // The node writes the id of the started animation to slot 80. The tests use it to find the
    // blender's entry again.
    const u32 id = value_at<u32>(flow, 80);
    const BlendAnimation *played = blender.find(id);
    ASSERT_NE(played, nullptr);
    // These are the values for unconnected slots: one second of fade, speed 1 and looping.
    EXPECT_EQ(played->fade_in_left, 1.0f);
    EXPECT_EQ(played->speed, 1.0f);
    EXPECT_TRUE(blender.players().state(played->players[0]).looping);
    // Input 2 pauses by setting the speed to 0 and input 3 resumes. Each of the inputs used here
    // fires the output of the same number, which gives 0, 2, 3.
    flow.evaluate_node(flow_reference(0, 2));
    EXPECT_EQ(blender.find(id)->speed, 0.0f);
    flow.evaluate_node(flow_reference(0, 3));
    EXPECT_EQ(blender.find(id)->speed, 1.0f);
    EXPECT_EQ(fired(rig), (std::vector<u32>{0, 2, 3}));

    // Nothing is put at 72, so the connected loop reads 0 and turns looping off, whereas the
    // unconnected loop above counted as on.
    FlowDesc quick = blend_flow(unit, WAVE.id, {48, 64, 68, 72, 76, 80});
    put<f32>(quick, 64, 2.5f);
    put<f32>(quick, 68, 0.25f);
    FlowInstance &second = run(quick);
    second.evaluate_node(flow_reference(0, 0));
    const BlendAnimation *fast = blender.find(value_at<u32>(second, 80));
    ASSERT_NE(fast, nullptr);
    EXPECT_EQ(fast->speed, 2.5f);
    EXPECT_EQ(fast->fade_in_left, 0.25f);
    EXPECT_FALSE(blender.players().state(fast->players[0]).looping) << "loop connected and 0";
    second.evaluate_node(flow_reference(0, 2));
    second.evaluate_node(flow_reference(0, 3));
    // Resuming brings back the node's speed of 2.5 and not a fixed 1.
    EXPECT_EQ(blender.find(value_at<u32>(second, 80))->speed, 2.5f);
}

TEST_F(AnimationNodesTest, BlendAnimationOfAnAnimationNotLoadedLogsAndFiresNothing)
{
    Unit *unit = spawn();
    LogLines log;
    FlowInstance &flow = run(blend_flow(unit, IdString64("anims/missing").id));
    // Each of the four inputs needs the animation, so each logs its own error and none fires.
    for (u32 e = 0; e < 4; ++e)
        flow.evaluate_node(flow_reference(0, e));
    EXPECT_TRUE(fired(rig).empty());
    ASSERT_EQ(log.errors.size(), 4u);
    // A search with rfind from position 0 can only match at the very start, so this tests the
    // prefix and leaves the rest of the message open.
    EXPECT_EQ(log.errors[0].rfind("Flow: Animation not loaded: `", 0), 0u) << log.errors[0];
}

// PlaySimpleAnimation: start 48, end 52, speed 56, unit 60, animation 64, time 80, loop 84 (slot 5 starts at the
// largest float, which starts at the start frame).
FlowDesc simple_flow(u32 type, Unit *unit, f32 start, f32 end, std::vector<u32> slots = {})
{
    // The two types differ in layout: the play type has the stored time as slot 5 and loop as slot
    // 6, while the play-stop type has no time and loop as slot 5. They also differ in outputs, one
    // against two.
    const bool play = type == types::PLAY_SIMPLE_ANIMATION;
    // An empty list stands for the type's usual slots. A test that passes its own list must follow
    // that type's order.
    if (slots.empty())
        slots = play ? std::vector<u32>{48, 52, U, 60, 64, 80, 84} : std::vector<u32>{48, 52, U, 60, 64, 84};
    FlowDesc flow = one_node_flow(type, slots, play ? 1 : 2, TEMPLATE);
    put<f32>(flow, 48, start);
    put<f32>(flow, 52, end);
    put<u32>(flow, 60, unit->handle);
    put_id64(flow, 64, IdString64("wave").id);
    put<f32>(flow, 80, std::numeric_limits<f32>::max());
    return flow;
}

const SimpleAnimationSlot *playback(World &world, const Unit &unit)
{
    // Finds the playback by the address of the unit's scene graph and returns the first match, or
    // null when nothing plays on the unit. The pointer leads into the player's own slots, so the
    // tests ask again after an update or a stop instead of keeping it.
    const SimpleAnimationPlayer &player = *world.simple_animation_player();
    for (u32 i = 0; i < player.slot_count(); ++i)
        if (player.slot(i).scene_graph == &unit.scene_graph)
            return &player.slot(i);
    return nullptr;
}

TEST_F(AnimationNodesTest, ASimpleAnimationPlaysItsFramesAndReportsItsEndOnceInALaterFrame)
{
    Unit *unit = spawn();
    // The second argument to run is the unit the flow belongs to, which need not be the unit that
    // is animated.
    FlowInstance &flow = run(simple_flow(types::PLAY_SIMPLE_ANIMATION, unit, 30.0f, 60.0f), unit);
    flow.evaluate_node(flow_reference(0, 0));
    const SimpleAnimationSlot *slot = playback(*world, *unit);
    ASSERT_NE(slot, nullptr);
    // The slots hold frames and the player seconds, at 30 frames a second: 30 / 30 = 1 and 60 / 30
    // = 2.
    EXPECT_FLOAT_EQ(slot->options.from, 1.0f);
    EXPECT_FLOAT_EQ(slot->options.to, 2.0f);
    EXPECT_FLOAT_EQ(slot->current_time, 1.0f);
    // At the play the time slot already receives the end time. A stop replaces it with the time
    // reached.
    EXPECT_FLOAT_EQ(value_at<f32>(flow, 80), 2.0f);
    EXPECT_TRUE(fired(rig).empty()) << "nothing fires at the play";
    u32 frames = 0;
    // The limit of 100 frames makes a report that never comes fail the check below instead of
    // looping forever.
    while (fired(rig).empty() && frames < 100) {
        world->update(0.1f, 0.1f);
        ++frames;
    }
    EXPECT_EQ(fired(rig), std::vector<u32>{0});
    // One second of animation in steps of 0.1 takes at least ten updates, so an earlier report
    // would be wrong.
    EXPECT_GE(frames, 10u);
    for (u32 i = 0; i < 5; ++i)
        world->update(0.1f, 0.1f);
    EXPECT_EQ(fired(rig), std::vector<u32>{0}) << "once";
}

TEST_F(AnimationNodesTest, ASimpleAnimationOfAUnitThatDiedReportsNothing)
{
    Unit *unit = spawn();
    Unit *other = spawn();
    // The flow belongs to the other unit, which dies; the animated unit lives on.
    FlowInstance &flow = run(simple_flow(types::PLAY_SIMPLE_ANIMATION, unit, 0.0f, 3.0f), other);
    flow.evaluate_node(flow_reference(0, 0));
    world->destroy_unit(other);
    // Frames 0 to 3 last 0.1 seconds, so five updates of 0.1 run well past the end and leave time
    // for a deferred report.
    for (u32 i = 0; i < 5; ++i)
        world->update(0.1f, 0.1f);
    EXPECT_EQ(playback(*world, *unit), nullptr) << "it ended";
    EXPECT_TRUE(fired(rig).empty());

    // The other case: the animated unit owns the flow and is destroyed itself while the animation
    // plays.
    FlowInstance &own = run(simple_flow(types::PLAY_SIMPLE_ANIMATION, unit, 0.0f, 3.0f), unit);
    own.evaluate_node(flow_reference(0, 0));
    world->destroy_unit(unit);
    for (u32 i = 0; i < 5; ++i)
        world->update(0.1f, 0.1f);
    EXPECT_TRUE(fired(rig).empty());
}

TEST_F(AnimationNodesTest, PlayWhilePlayingForwardDoesNothingAndStopThenPlayResumesAtTheStoredTime)
{
    Unit *unit = spawn();
    FlowInstance &flow = run(simple_flow(types::PLAY_SIMPLE_ANIMATION, unit, 0.0f, 60.0f), unit);
    flow.evaluate_node(flow_reference(0, 0));
    // The updates add up to at most 0.75 of the 2 seconds, so the animation is still under way at
    // the next inputs.
    world->update(0.5f, 0.5f);
    world->update(0.25f, 0.25f);
    // Kept as a value, because the stop below takes the playback away.
    const f32 reached = playback(*world, *unit)->current_time;
    EXPECT_GT(reached, 0.0f);
    flow.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(playback(*world, *unit)->current_time, reached) << "a second play leaves it running";
    // Input 1 stops: the playback goes and the time it had reached is written to slot 80, where
    // the next play picks it up instead of the start frame.
    flow.evaluate_node(flow_reference(0, 1));
    EXPECT_EQ(playback(*world, *unit), nullptr);
    EXPECT_EQ(value_at<f32>(flow, 80), reached);
    flow.evaluate_node(flow_reference(0, 0));
    ASSERT_NE(playback(*world, *unit), nullptr);
    EXPECT_EQ(playback(*world, *unit)->current_time, reached);
    // Stopping early is not an end, so nothing has been reported.
    EXPECT_TRUE(fired(rig).empty());

    // Without slots 5 and 6 the node neither keeps nor reads a time, and loops never.
    FlowInstance &bare = run(simple_flow(types::PLAY_SIMPLE_ANIMATION, unit, 0.0f, 60.0f,
                                         {48, 52, U, 60, 64, U, U}), unit);
    // The first flow's animation still runs on this unit, and a play on a running animation
    // changes nothing. It has to be stopped first for the play to begin anew, and with no stored
    // time that is at the start frame.
    bare.evaluate_node(flow_reference(0, 1));
    bare.evaluate_node(flow_reference(0, 0));
    ASSERT_NE(playback(*world, *unit), nullptr);
    EXPECT_EQ(playback(*world, *unit)->current_time, 0.0f);
    EXPECT_FALSE(playback(*world, *unit)->options.loop);
}

TEST_F(AnimationNodesTest, AReverseSpeedLogsAndPlaysAtZeroAndTheFrameInputsHoldAFrame)
{
    Unit *unit = spawn();
    LogLines log;
    FlowDesc desc = simple_flow(types::PLAY_SIMPLE_ANIMATION, unit, 0.0f, 60.0f, {48, 52, 56, 60, 64, 80, 84});
    put<f32>(desc, 56, -2.0f);
    FlowInstance &flow = run(desc, unit);
    flow.evaluate_node(flow_reference(0, 0));
    ASSERT_EQ(log.errors, std::vector<std::string>{"Flow: Reverse animation playback not supported"});
    ASSERT_NE(playback(*world, *unit), nullptr);
    // The playback exists but stands still, since a negative speed is replaced by 0 and not by its
    // absolute value.
    EXPECT_EQ(playback(*world, *unit)->options.speed, 0.0f);

    // Input 4 holds the end frame, 60 / 30 = 2 seconds, and input 3 the start frame. Both also
    // write the held time to slot 80.
    flow.evaluate_node(flow_reference(0, 4));
    EXPECT_FLOAT_EQ(playback(*world, *unit)->options.to, 2.0f);
    EXPECT_FLOAT_EQ(value_at<f32>(flow, 80), 2.0f);
    flow.evaluate_node(flow_reference(0, 3));
    EXPECT_EQ(playback(*world, *unit)->options.from, 0.0f);
    EXPECT_EQ(value_at<f32>(flow, 80), 0.0f);
    flow.evaluate_node(flow_reference(0, 2));
    // Counted after all three inputs: together they add one error to that of the first play.
    EXPECT_EQ(log.errors.size(), 2u);
}

TEST_F(AnimationNodesTest, PlayStopFiresAtOnceAndHasNoEnd)
{
    Unit *unit = spawn();
    // The end slot is unconnected, so the 0 put at 52 is not the node's end frame.
    FlowInstance &flow = run(simple_flow(types::PLAY_STOP_SIMPLE_ANIMATION, unit, 30.0f, 0.0f,
                                         {48, U, U, 60, 64, 84}), unit);
    flow.evaluate_node(flow_reference(0, 0));
    // Output 0 answers the play itself here, without any update in between, while the play type
    // keeps its output for the end.
    EXPECT_EQ(fired(rig), std::vector<u32>{0});
    ASSERT_NE(playback(*world, *unit), nullptr);
    EXPECT_FLOAT_EQ(playback(*world, *unit)->options.from, 1.0f);
    // Four seconds of frames, during which the list must not grow.
    for (u32 i = 0; i < 40; ++i)
        world->update(0.1f, 0.1f);
    EXPECT_EQ(fired(rig), std::vector<u32>{0}) << "no completion";
    flow.evaluate_node(flow_reference(0, 1));
    EXPECT_EQ(fired(rig), (std::vector<u32>{0, 1}));
    EXPECT_EQ(playback(*world, *unit), nullptr);
}

TEST_F(AnimationNodesTest, SimpleAnimationsTheUnitLacksDoNothing)
{
    Unit *unit = spawn();
    FlowDesc desc = simple_flow(types::PLAY_STOP_SIMPLE_ANIMATION, unit, 0.0f, 30.0f);
    // Replaces the animation the builder put there with one the unit does not have.
    put_id64(desc, 64, IdString64("dance").id);
    run(desc, unit).evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(playback(*world, *unit), nullptr);
    EXPECT_TRUE(fired(rig).empty());
}

// The data tool compiles these types by the table's ids and ports: each id is one the library registers, with an
// event callback exactly where a node reports something later.
TEST(AnimationNodeTypes, TheTablesRowsNameTheRegisteredTypes)
{
    FlowNodeRig rig;
    register_flow_node_library();
    const char *const names[] = {"TriggerStateMachineEvent", "SetStateMachineConstraintTarget",
                                 "GetStateMachineVariable", "SetStateMachineVariable", "BlendAnimation",
                                 "BlendAnimationOnLayer", "PlaySimpleAnimation", "PlayStopSimpleAnimation",
                                 "PlayLevelStory", "SetLevelSoundScapeSource", "TriggerFlowEventByName",
                                 "PlaySoundEvent", "SetSoundParameterValue", "SetSoundParameter"};
    for (const char *name : names) {
        const FlowNodeType *type = find_flow_node_type(flow_node_types(), name);
        ASSERT_NE(type, nullptr) << name;
        const FlowNodeDescriptor *descriptor = find_flow_node_descriptor(type->id);
        ASSERT_NE(descriptor, nullptr) << name;
        EXPECT_NE(descriptor->trigger, nullptr) << name;
        // Every listed type must have a trigger callback, but an event callback is expected of
        // these three alone. The comparison works both ways, so an extra callback fails as much as
        // a missing one.
        const bool reports = type->name == "PlaySimpleAnimation" || type->name == "PlayLevelStory" ||
                             type->name == "PlaySoundEvent";
        EXPECT_EQ(descriptor->event != nullptr, reports) << name;
    }
    unregister_flow_node_library();
    // The unit nodes leave the check by which spawned flows find their spawner; no other test here wants it.
    set_flow_parent_check(nullptr);
}

} // namespace animation_nodes_test
} // namespace ironfern
