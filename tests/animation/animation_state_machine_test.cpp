// State machines over a real blender and clips loaded through a resource manager: set-up, event handling and
// guards, the six transition kinds, timed, end and on-enter/on-exit events, loops with clip choice, blend and
// variable-timed states, and the world's set.
#include "animation/animation_state_machine_set.h"
#include "state_machine_test_rig.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace animation_state_machine_test {

using namespace test;

constexpr u64 ONE = 0xc1, TWO = 0xc2, THREE = 0xc3;
constexpr u32 GO = 0x60, OTHER = 0x61;
using Events = std::vector<u32>;

// TWO is twice as long as ONE and THREE, which the phase and length-ratio checks below rely on.
std::map<u64, AnimationClipDesc> clips()
{
    return {{ONE, clip_with_events(1.0f)}, {TWO, clip_with_events(2.0f)}, {THREE, clip_with_events(1.0f)}};
}

TEST(AnimationStateMachine, SetUpEntersDefaultStatesAndHandsOnEnterEventsToTheFirstUpdate)
{
    StateMachineStateDesc walk = clip_state(ONE);
    // Word 0 holds the constant 0.5, and it reaches the playing clip as its speed, so clip time
    // runs at half the stepped time.
    walk.code = {expression_constant(0.5f), EXPRESSION_END};
    walk.timed_events = {{0.0f, 0x31, TIMED_ON_ENTER}, {0.1f, 0x32, TIMED_EMIT}};
    walk.root_mode = 3;
    walk.bone_mode = 5;
    StateMachineDesc d;
    // Layer 1 has no default state, so nothing plays there until set_states gives it one.
    d.layers = {{{walk}, 0}, {{clip_state(TWO)}, STATE_MACHINE_NONE}};
    d.variable_names = {0x51, 0x52};
    d.variable_defaults = {1.0f, 2.0f};
    d.constraint_target_names = {0x71};
    d.constraint_target_positions = {{1.0f, 2.0f, 3.0f}};
    StateMachineRig rig(d, clips());
    rig.graph.graph.world[0].m[12] = 10.0f; // node 0 sits at x = 10
    AnimationStateMachine &m = rig.start();

    const BlendAnimation *a = rig.playing(0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->clips[0], rig.clip(ONE));
    EXPECT_EQ(a->speed, 0.5f);
    EXPECT_EQ(a->fade_in, 1.0f) << "blend time 0";
    EXPECT_EQ(rig.blender->root_mode, 3u);
    EXPECT_EQ(rig.blender->bone_mode, 5u);
    EXPECT_EQ(m.layer_info(0).length, 1.0f);
    u32 states[3] = {7, 7, 7};
    EXPECT_EQ(m.get_states(states, 3), 2u);
    EXPECT_EQ(states[0], 0u);
    EXPECT_EQ(states[1], STATE_MACHINE_NONE);
    EXPECT_EQ(states[2], 7u);
    EXPECT_TRUE(m.has_event(0x12345)) << "a machine without event names has every event";
    EXPECT_EQ(m.find_variable(0x52), 1u);
    EXPECT_EQ(m.find_variable(0x53), STATE_MACHINE_NONE);
    EXPECT_EQ(m.variables()[1], 2.0f);
    ASSERT_EQ(m.find_constraint_target(0x71), 0u);
    // The target's x of 1 is taken relative to the node at x = 10 and gives 11. It is already so
    // after start, with no step in between, which is why the node is placed before the rig starts.
    EXPECT_EQ(m.constraint_targets()[0].m[12], 11.0f);
    EXPECT_EQ(m.constraint_targets()[0].m[14], 3.0f);

    // On-enter first, then the emit event once the time passes 0.1 (speed 0.5).
    EXPECT_EQ(rig.step(0.1f), Events({0x31}));
    // At speed 0.5 the first step reached 0.05 and this one reaches 0.15, past the event at 0.1.
    // The on-enter event does not come again.
    EXPECT_EQ(rig.step(0.2f), Events({0x32}));
    // set_states leaves layer 0 alone and gives layer 1 its state.
    const u32 wanted[2] = {STATE_MACHINE_NONE, 0};
    m.set_states(wanted, 2);
    m.get_states(states, 2);
    EXPECT_EQ(states[0], 0u);
    EXPECT_EQ(states[1], 0u);
    EXPECT_EQ(rig.playing(1)->clips[0], rig.clip(TWO));
}

TEST(AnimationStateMachine, EventsPickTransitionsThroughHandlersAndGuardRanges)
{
    // Layer 0: state 0 handles GO by a guard on variable 0: (1, 2] -> state 1, [2, 3] -> none, else nothing; a
    // second GO handler goes to state 2 unguarded. Layer 1 handles GO too.
    StateMachineStateDesc idle = clip_state(ONE);
    idle.code = {expression_constant(1.0f), EXPRESSION_END, expression_variable(0), EXPRESSION_END};
    idle.transitions = {{1, 0.0f, TRANSITION_IMMEDIATE}, {2, 0.0f, TRANSITION_IMMEDIATE}};
    idle.guards = {{2, {{0, 1.0f, 2.0f, 1, 0}, {0xffffffffu, 2.0f, 3.0f, 1, 0}}}};
    // Handlers are tried in order. The first is guarded and uses guard switch 0; only when that
    // yields no transition does the second take transition 1, which leads to state 2.
    idle.handlers = {{GO, 0, 1}, {GO, 1, 0}};
    StateMachineStateDesc other = clip_state(TWO);
    other.transitions = {{1, 0.0f, TRANSITION_IMMEDIATE}};
    other.handlers = {{GO, 0, 0}};
    StateMachineDesc d;
    d.layers = {{{idle, clip_state(TWO), clip_state(THREE)}, 0}, {{other, clip_state(THREE)}, 0}};
    d.variable_names = {0x51};
    d.variable_defaults = {0.0f};
    d.event_names = {0x10, GO, OTHER};
    struct Case {
        f32 value;
        u32 layer0_state;
    } cases[] = {
        {2.0f, 1},  // inside (1, 2]
        {1.0f, 2},  // low exclusive: falls through to the next handler
        {2.5f, 2},  // a range without a transition fails the handler
        {-4.0f, 2}, // no range
    };
    for (const Case &c : cases) {
        StateMachineRig rig(d, clips());
        AnimationStateMachine &m = rig.start();
        EXPECT_TRUE(m.has_event(0x10) && m.has_event(GO) && m.has_event(OTHER));
        // The misses lie between two names, above the last and below the first, the places where a
        // search in ascending names could go wrong.
        EXPECT_FALSE(m.has_event(0x11) || m.has_event(0x62) || m.has_event(0));
        m.trigger_event(OTHER, nullptr);
        u32 states[2];
        m.get_states(states, 2);
        EXPECT_EQ(states[0], 0u) << "an event no handler names changes nothing";
        m.variables()[0] = c.value;
        m.trigger_event(GO, nullptr);
        m.get_states(states, 2);
        EXPECT_EQ(states[0], c.layer0_state) << c.value;
        EXPECT_EQ(states[1], 1u) << "every layer takes the event";
    }
}

TEST(AnimationStateMachine, PhaseTransitionsCarryThePlaybackPhaseIntoTheTarget)
{
    // The source clip lasts 1 s and the target 2 s. After 0.25 s the phase is 0.25, which lands at
    // 0.5 in the target when kept and at 0.75 x 2 = 1.5 when reversed. A phase of 0.75 in the
    // event's parameters replaces the played one and also gives 1.5.
    struct Case {
        u32 kind;
        bool with_phase;
        f32 elapsed, expected;
    } cases[] = {
        {TRANSITION_KEEP_PHASE, false, 0.25f, 0.5f},
        {TRANSITION_KEEP_PHASE, true, 0.25f, 1.5f},
        {TRANSITION_KEEP_PHASE, false, 0.0f, 0.0f},
        {TRANSITION_REVERSE_PHASE, false, 0.25f, 1.5f},
    };
    for (const Case &c : cases) {
        StateMachineStateDesc from = clip_state(ONE);
        from.transitions = {{1, 0.0f, c.kind}};
        from.handlers = {{GO, 0, 0}};
        StateMachineDesc d;
        d.layers = {{{from, clip_state(TWO)}, 0}};
        StateMachineRig rig(d, clips());
        AnimationStateMachine &m = rig.start();
        if (c.elapsed > 0.0f)
            rig.step(c.elapsed);
        // The phase travels in the third word as the raw bits of a float, so it has to be cast by
        // bits and not converted; converting 0.75 to u32 would give 0.
        const u32 parameters[3] = {1, 0, std::bit_cast<u32>(0.75f)};
        m.trigger_event(GO, c.with_phase ? parameters : nullptr);
        // A step of 0 runs an update without moving time, so the start position can be compared as
        // it was set.
        rig.step(0.0f);
        EXPECT_EQ(m.layer_info(0).length, 2.0f);
        EXPECT_FLOAT_EQ(f32(m.layer_info(0).time), c.expected) << c.kind << " " << c.elapsed;
        EXPECT_FLOAT_EQ(f32(rig.blender->time_and_loops(m.playback(0).animation).time), c.expected);
    }
}

TEST(AnimationStateMachine, AnAtEndTransitionWaitsForThePlaybackLeftBeforeTheEnd)
{
    StateMachineStateDesc from = clip_state(ONE);
    // An at-end transition starts its blend time before the clip ends: with 0.3 on a 1 s clip, at
    // 0.7.
    from.transitions = {{1, 0.3f, TRANSITION_AT_END}};
    from.handlers = {{GO, 0, 0}};
    // On-exit events are tied to leaving the state and not to their time: playback has reached 0.8
    // when the transition comes, and the event at 0.9 still fires.
    from.timed_events = {{0.9f, 0x44, TIMED_ON_EXIT}};
    StateMachineStateDesc to = clip_state(TWO);
    to.timed_events = {{0.0f, 0x45, TIMED_ON_ENTER}};
    StateMachineDesc d;
    d.layers = {{{from, to}, 0}};
    StateMachineRig rig(d, clips());
    AnimationStateMachine &m = rig.start();
    rig.step(0.2f);
    m.trigger_event(GO, nullptr);
    EXPECT_TRUE(m.playback(0).pending);
    // 0.5 s of playback are left before the transition: 0.2 + 0.2 is not enough, 0.2 more is.
    u32 state;
    for (f32 dt : {0.2f, 0.2f}) {
        rig.step(dt);
        m.get_states(&state, 1);
        EXPECT_EQ(state, 0u);
    }
    // Carries playback from 0.6 to 0.8, past the start of the transition at 0.7. The new fade is
    // charged the whole step of 0.2, not just the 0.1 beyond that mark.
    rig.step(0.2f);
    m.get_states(&state, 1);
    EXPECT_EQ(state, 1u);
    EXPECT_EQ(rig.playing(0)->clips[0], rig.clip(TWO));
    EXPECT_FLOAT_EQ(rig.playing(0)->fade_in_left, 0.1f) << "the transition's 0.3 less the 0.2 just advanced";
    // On-exit of the state left, then on-enter of the new one, both in the next update.
    EXPECT_EQ(rig.step(0.0f), Events({0x44, 0x45}));
}

TEST(AnimationStateMachine, ATransitionNamingAClipEventWaitsForThatEvent)
{
    constexpr u32 STEP = 0x91, LAND = 0x92;
    StateMachineStateDesc run = clip_state(ONE);
    // The last number is the clip event to wait for. Transition 0 needs LAND to be the clip's next
    // event, transition 1 names STEP, and the handlers offer them in that order.
    run.transitions = {{1, 0.0f, TRANSITION_IMMEDIATE, LAND}, {2, 0.0f, TRANSITION_NEXT_EVENT, STEP}};
    run.handlers = {{GO, 0, 0}, {GO, 1, 0}};
    StateMachineDesc d;
    d.layers = {{{run, clip_state(TWO), clip_state(THREE)}, 0}};
    std::map<u64, AnimationClipDesc> c = clips();
    c[ONE] = clip_with_events(1.0f, {{0.5f, STEP}, {0.8f, LAND}});
    c[ONE].events_in_stream = false;
    StateMachineRig rig(d, c);
    AnimationStateMachine &m = rig.start();
    rig.step(0.1f);
    // LAND is not the next event at 0.1: the second handler waits for STEP at 0.5.
    m.trigger_event(GO, nullptr);
    u32 state;
    m.get_states(&state, 1);
    EXPECT_EQ(state, 0u);
    ASSERT_TRUE(m.playback(0).pending);
    EXPECT_EQ(m.playback(0).pending_clip_event, STEP);
    EXPECT_NEAR(m.playback(0).pending_remaining, 0.4, 1e-6);
    rig.step(0.3f);
    m.get_states(&state, 1);
    EXPECT_EQ(state, 0u);
    // 0.3 of the remaining 0.4 s has gone by, so this step passes STEP at 0.5. State 2 shows the
    // second handler's transition ran; the first would have led to state 1.
    rig.step(0.2f);
    m.get_states(&state, 1);
    EXPECT_EQ(state, 2u);
}

TEST(AnimationStateMachine, TimedTriggersFireOneAPerUpdateAndTheEndEventOncePerEntry)
{
    constexpr u32 A = 0xa0, B = 0xb0, END = 0xe0;
    constexpr u64 LONG = 0xc9;
    // A 10-second clip whose end event is due after 0.9 s; the pending at-end transitions the triggers make stay
    // pending, and their targets tell which trigger fired.
    StateMachineStateDesc s = clip_state(LONG);
    // Two triggers are due at the same time: an update fires one and leaves the cursor on the
    // next, so B has to wait for the following step.
    s.timed_events = {{0.2f, A, TIMED_TRIGGER}, {0.2f, B, TIMED_TRIGGER}, {0.5f, 0x55, TIMED_EMIT}};
    s.end_event = END;
    s.end_lead_time = 9.1f;
    // A newer pending transition replaces the older one, so pending_target names the trigger that
    // fired last.
    s.transitions = {{1, 0.0f, TRANSITION_AT_END}, {2, 0.0f, TRANSITION_AT_END}, {3, 0.0f, TRANSITION_AT_END}};
    s.handlers = {{A, 0, 0}, {B, 1, 0}, {END, 2, 0}};
    StateMachineDesc d;
    d.layers = {{{s, clip_state(TWO), clip_state(THREE), clip_state(TWO)}, 0}};
    std::map<u64, AnimationClipDesc> c = clips();
    c[LONG] = clip_with_events(10.0f);
    StateMachineRig rig(d, c);
    AnimationStateMachine &m = rig.start();
    rig.step(0.25f);
    EXPECT_EQ(m.playback(0).pending_target, 1u) << "A fired";
    EXPECT_EQ(m.playback(0).event_cursor, 1u) << "B waits at the cursor";
    rig.step(0.1f);
    EXPECT_EQ(m.playback(0).pending_target, 2u) << "B fired in the next update";
    EXPECT_EQ(rig.step(0.2f), Events({0x55}));
    rig.step(0.3f); // 0.85: not yet within the lead time of the end
    EXPECT_FALSE(m.playback(0).end_fired);
    rig.step(0.1f);
    EXPECT_TRUE(m.playback(0).end_fired);
    EXPECT_EQ(m.playback(0).pending_target, 3u);
    // Sets the target back to 2 by hand. The next step is still within the lead time, at 1.05 s,
    // so a second end event would turn it into 3 again.
    m.trigger_event(B, nullptr);
    rig.step(0.1f);
    EXPECT_EQ(m.playback(0).pending_target, 2u) << "the end event fires once per entry";
}

TEST(AnimationStateMachine, LoopsRestartTimedEventsAndSelectionModeTwoAlternatesClips)
{
    StateMachineStateDesc s;
    s.kind = STATE_CLIP;
    // Both clips last 1 s, so loops and the event at 0.5 fall at the same times whichever clip is
    // chosen.
    s.clips = {ONE, THREE};
    s.clip_weights = {0.5f, 1.0f};
    s.selection_mode = 2;
    s.timed_events = {{0.5f, 0x55, TIMED_EMIT}};
    StateMachineDesc d;
    d.layers = {{{s}, 0}};
    StateMachineRig rig(d, clips());
    AnimationStateMachine &m = rig.start();
    const AnimationResource *previous = rig.playing(0)->clips[0];
    u32 emits = 0, loops = 0;
    for (u32 k = 0; k < 24; ++k) {
        for (u32 e : rig.step(0.25f))
            emits += e == 0x55;
        if (m.playback(0).loops == loops)
            continue;
        loops = m.playback(0).loops;
        EXPECT_NE(rig.playing(0)->clips[0], previous) << "loop " << loops;
        previous = rig.playing(0)->clips[0];
    }
    EXPECT_GE(loops, 4u);
    EXPECT_GE(emits, loops) << "every loop emits again";
}

TEST(AnimationStateMachine, BlendAndVariableTimedStatesFollowTheirExpressionsAndVariables)
{
    StateMachineStateDesc mix;
    mix.kind = STATE_BLEND;
    mix.clips = {ONE, TWO};
    mix.code = {expression_variable(0), EXPRESSION_END, expression_constant(0.25f), EXPRESSION_END,
                expression_constant(1.0f), EXPRESSION_END};
    mix.weight_expressions = {0, 2};
    mix.speed_expression = 4;
    StateMachineStateDesc scrub;
    scrub.kind = STATE_VARIABLE_TIMED;
    scrub.clips = {TWO};
    scrub.time_variable = 0;
    scrub.timed_events = {{0.1f, 0x55, TIMED_EMIT}, {0.2f, 0x56, TIMED_TRIGGER}};
    StateMachineDesc d;
    d.layers = {{{mix}, 0}, {{scrub}, 0}};
    d.variable_names = {0x51};
    d.variable_defaults = {-0.5f};
    StateMachineRig rig(d, clips());
    AnimationStateMachine &m = rig.start();
    EXPECT_EQ(rig.playing(0)->clip_weights[0], -0.5f) << "entry hands the weight on unclamped";
    EXPECT_EQ(rig.playing(0)->length_ratios[1], 2.0f);
    EXPECT_TRUE(rig.step(0.1f).empty());
    EXPECT_EQ(rig.playing(0)->clip_weights[0], 0.0f) << "the update clamps it";
    EXPECT_EQ(rig.playing(0)->clip_weights[1], 0.25f);
    // Speed 0 keeps the clock from moving this clip; the variable alone sets its time.
    EXPECT_EQ(rig.playing(1)->speed, 0.0f);
    // 1.5 lies inside the 2 s clip and is used as it is; 5.0 is held at the clip's end, 2.0.
    for (f32 v : {1.5f, 5.0f}) {
        m.variables()[0] = v;
        EXPECT_TRUE(rig.step(0.1f).empty()) << "no emits or triggers by variable time";
        EXPECT_FLOAT_EQ(f32(rig.blender->time_and_loops(m.playback(1).animation).time), v < 2.0f ? v : 2.0f);
    }
}

TEST(AnimationStateMachine, ARagdollStateHoldsTheGraphsPoseAsBoneLocals)
{
    StateMachineStateDesc fall;
    fall.kind = STATE_RAGDOLL;
    fall.ragdoll_set = 0;
    fall.timed_events = {{0.0f, 0x41, TIMED_ON_EXIT}};
    StateMachineDesc d;
    d.layers = {{{fall}, 0}};
    d.ragdoll_sets = {{{0x71}, {}}};
    StateMachineRig rig(d, clips(), 4);
    SceneGraph &g = rig.graph.graph;
    // Node 1 mirrors x and sits at (1, 2, 3); node 2 is a child of node 1, one step along y; no node names bone 3.
    g.world[1] = {{-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1}};
    g.links[2] = (1u << 16) | 1u;
    g.world[2] = {{-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 3, 3, 1}};
    g.names[3] = IdString32::from_id(999);
    // Moves node 0 away from the origin; its bone must still come out at 0, because the root bone
    // ignores the matrix of its node.
    g.world[0].m[12] = 7.0f;
    AnimationStateMachine &m = rig.start();
    const BlendAnimation *held = rig.blender->layers()[0].animations.data();
    ASSERT_EQ(rig.blender->layers()[0].animations.size(), 1u);
    // No clips: the animation in the layer carries only a held pose, and the playback has no
    // animation handle to go with it.
    EXPECT_EQ(held->clip_count, 0u);
    EXPECT_EQ(m.playback(0).animation, STATE_MACHINE_NONE);
    // For the mirrored node, diag(-1, 1, 1) is split into scales of -1 on all axes and the
    // rotation diag(1, -1, -1). That is a half turn about x, so w = cos 90 degrees = 0.
    struct Expected {
        Vector3 position, scale;
        f32 rotation_w;
    } expected[4] = {
        {{0, 0, 0}, {1, 1, 1}, 1.0f},   // node 0: identity whatever its matrix
        {{1, 2, 3}, {-1, -1, -1}, 0.0f}, // mirrored: all scales negated, half a turn
        {{0, 1, 0}, {1, 1, 1}, 1.0f},   // relative to its mirrored parent: no mirroring left
        {{0, 0, 0}, {1, 1, 1}, 1.0f},   // no node
    };
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_NEAR(held->pose_positions[i].x, expected[i].position.x, 1e-6f) << i;
        EXPECT_NEAR(held->pose_positions[i].y, expected[i].position.y, 1e-6f) << i;
        EXPECT_NEAR(held->pose_scales[i].x, expected[i].scale.x, 1e-6f) << i;
        EXPECT_NEAR(held->pose_scales[i].z, expected[i].scale.z, 1e-6f) << i;
        // A quaternion and its negative are the same rotation, so the sign of w is left out.
        EXPECT_NEAR(std::fabs(held->pose_rotations[i].w), expected[i].rotation_w, 1e-6f) << i;
    }
}

TEST(AnimationStateMachine, TheSetUpdatesInOrderAndDestroyKeepsTheOthers)
{
    StateMachineStateDesc s = clip_state(ONE);
    s.timed_events = {{0.0f, 0x31, TIMED_ON_ENTER}};
    StateMachineDesc d;
    d.layers = {{{s}, 0}};
    StateMachineRig rig(d, clips());
    // Counted before the set exists, so that the comparison at the end sees only the machines the
    // set made.
    const u32 live = AnimationStateMachine::live_count();
    {
        AnimationStateMachineSet set(rig.resources.get());
        // The units serve as tags here: the integers 8, 16 and 24 come back in the unit field of
        // the event records.
        Unit *units[3] = {reinterpret_cast<Unit *>(uintptr_t(8)), reinterpret_cast<Unit *>(uintptr_t(16)),
                          reinterpret_cast<Unit *>(uintptr_t(24))};
        AnimationStateMachine *made[3];
        for (u32 i = 0; i < 3; ++i)
            made[i] = set.create(rig.resource(), *rig.blender, units[i], &rig.graph.graph, as_bones(rig.bones));
        // Removing the middle machine has to close the gap without reordering: the third moves to
        // index 1 and updates after the first.
        set.destroy(made[1]);
        ASSERT_EQ(set.count(), 2u);
        EXPECT_EQ(set.machine(1), made[2]);
        set.update(0.1f);
        const Array<u8> &records = set.event_buffer();
        ASSERT_EQ(records.size(), 48u);
        AnimationEventRecord r[2];
        std::memcpy(r, records.data(), 48);
        EXPECT_EQ(r[0].unit, 8u);
        EXPECT_EQ(r[1].unit, 24u);
        EXPECT_EQ(r[1].event, 0x31u);
    }
    EXPECT_EQ(AnimationStateMachine::live_count(), live);
}

} // namespace animation_state_machine_test
} // namespace ironfern
