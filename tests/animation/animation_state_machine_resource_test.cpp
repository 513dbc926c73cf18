// The "state_machine" resource from its bytes: packed records read field by field, refusal of short streams and of
// machines that break what an instance relies on, the bones check at set-up, and unload freeing everything.
#include "animation/animation_state_machine_resource.h"
#include "animation/bones_resource.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "support/log_lines.h"
#include "writers/state_machine_writer.h"

#include <functional>
#include <gtest/gtest.h>

namespace ironfern {
namespace state_machine_resource_test {

using namespace test;

// Wraps the bytes in a stream and reader and runs the resource loader on them. The result is null
// when the machine is refused; otherwise the caller owns it and has to pass it to
// animation_state_machine_unload with the same allocator. The id 0x5e given here is the one the
// error messages below print as #ID[000000000000005e].
AnimationStateMachineResource *load(const std::vector<u8> &bytes, Allocator &allocator)
{
    SharedRef<InputStream> memory =
        SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
    StreamReader reader(allocator, memory);
    return static_cast<AnimationStateMachineResource *>(
        animation_state_machine_load(nullptr, 0x5e, reader, allocator, nullptr));
}

// Two layers; the first state has handlers, guards and timed events so that packed records follow each other.
StateMachineDesc full_machine()
{
    StateMachineStateDesc walk;
    walk.name = 0x1111;
    walk.kind = 0;
    walk.clips = {0xa1, 0xa2};
    // Cumulative weights, one per clip, and not shares: 0.5 then 1.0 gives either clip half of the
    // range.
    walk.clip_weights = {0.5f, 1.0f};
    walk.selection_mode = 2;
    walk.blend_mode = 1;
    // Each handler is an event, an index and a guarded flag. 0x10 goes straight to transition 0;
    // 0x20 is guarded, so its index 0 picks a guard switch instead.
    walk.handlers = {{0x10, 0, 0}, {0x20, 0, 1}};
    walk.transitions = {{1, 0.3f, 1, 0}, {0, 0.1f, 4, 0x77}};
    // The guard evaluates the expression at word 2 of the code, which is variable 0, and compares
    // it with two ranges: (1, 2] takes transition 1, and [2, 3) has 0xffffffff for no transition.
    walk.guards = {{2, {{1, 1.0f, 2.0f, 1, 0}, {0xffffffffu, 2.0f, 3.0f, 0, 1}}}};
    walk.timed_events = {{0.0f, 0x30, 3}, {0.5f, 0x31, 0}};
    walk.end_event = 0x40;
    walk.end_lead_time = 0.1f;
    // Two expressions share this array and are named by the word they start at: 0 for the
    // constant, 2 for the variable. Each runs to its own end word, and a start of 4 or more lies
    // outside the code.
    walk.code = {expression_constant(1.0f), EXPRESSION_END, expression_variable(0), EXPRESSION_END};
    walk.root_mode = 3;
    walk.blend_set = 0;
    walk.modifiers = {0};
    walk.layer_suppression_mask = 0x6;
    StateMachineStateDesc idle;
    idle.name = 0x2222;
    StateMachineStateDesc blend;
    blend.kind = 2;
    blend.clips = {0xb1, 0xb2};
    // One start word per clip: the first weight is the constant 0.5, the second is variable 0.
    blend.weight_expressions = {0, 2};
    blend.code = {expression_constant(0.5f), EXPRESSION_END, expression_variable(0), EXPRESSION_END};
    StateMachineStateDesc fall;
    fall.kind = 4;
    fall.ragdoll_set = 0;

    StateMachineDesc d;
    // The second layer has 0xffffffff as its default state, which the loader accepts as none; any
    // other value has to be an index into the layer's states.
    d.layers = {{{walk, idle}, 0}, {{blend, fall}, 0xffffffffu}};
    d.event_names = {0x10, 0x20, 0x30};
    d.variable_names = {0x51};
    d.variable_defaults = {0.25f};
    // One weight per bone, so this set fits a unit with two bones; the bones test at the end
    // depends on that length.
    d.blend_sets = {{1.0f, 0.5f}};
    d.constraint_target_names = {0x61};
    d.constraint_target_positions = {{1.0f, 2.0f, 3.0f}};
    d.modifier_data = write_pose_modifiers({{1, 0, 0, 1}});
    d.ragdoll_sets = {{{0x71, 0x72}, {0x73}}};
    return d;
}

TEST(StateMachineResource, LoadsEveryFieldInStreamOrderAndUnloadFreesAll)
{
    ProxyAllocator allocator("state_machine_resource_test", *default_allocator(), 1);
    AnimationStateMachineResource *m = load(write_state_machine(full_machine()), allocator);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->layers.size(), 2u);
    const StateMachineState &walk = m->layers[0].states[0];
    EXPECT_EQ(walk.name, 0x1111u);
    EXPECT_EQ(walk.clips[1], 0xa2u);
    EXPECT_EQ(walk.selection_mode, 2u);
    EXPECT_EQ(walk.loop, 1u);
    EXPECT_EQ(walk.blend_mode, 1u);
    ASSERT_EQ(walk.event_handlers.size(), 2u);
    EXPECT_EQ(walk.event_handlers[1].event, 0x20u);
    EXPECT_EQ(walk.event_handlers[1].guarded, 1u);
    EXPECT_EQ(walk.transitions[1].clip_event, 0x77u);
    EXPECT_EQ(walk.transitions[0].blend_time, 0.3f);
    ASSERT_EQ(walk.guard_switches[0].ranges.size(), 2u);
    // This range follows another packed record, so a wrong record size would shift its fields and
    // show up here.
    const GuardRange &second = walk.guard_switches[0].ranges[1];
    EXPECT_EQ(second.transition, 0xffffffffu);
    EXPECT_EQ(second.low, 2.0f);
    EXPECT_EQ(second.high_exclusive, 1u);
    EXPECT_EQ(walk.timed_events[1].event, 0x31u);
    EXPECT_EQ(walk.end_lead_time, 0.1f);
    EXPECT_EQ(walk.code.size(), 4u);
    EXPECT_EQ(walk.root_mode, 3u);
    // full_machine leaves bone_mode unset, so 7 is the value a state description starts with.
    EXPECT_EQ(walk.bone_mode, 7u);
    EXPECT_EQ(walk.modifiers[0], 0u);
    EXPECT_EQ(walk.layer_suppression_mask, 0x6u);
    EXPECT_EQ(m->layers[0].states[1].name, 0x2222u);
    EXPECT_EQ(m->layers[1].default_state, 0xffffffffu);
    EXPECT_EQ(m->layers[1].states[0].weight_expressions[1], 2u);
    EXPECT_EQ(m->variable_defaults[0], 0.25f);
    EXPECT_EQ(m->blend_sets[0][1], 0.5f);
    EXPECT_EQ(m->constraint_target_positions[0].z, 3.0f);
    EXPECT_EQ(m->modifier_count(), 1u);
    EXPECT_EQ(m->ragdoll_sets[0].dynamic_actors[1], 0x72u);
    EXPECT_EQ(m->ragdoll_sets[0].kinematic_actors[0], 0x73u);
    animation_state_machine_unload(nullptr, m, allocator, nullptr);
    EXPECT_EQ(allocator.live_blocks(), 0u);
    // Unloading null has to be accepted as a no-op.
    animation_state_machine_unload(nullptr, nullptr, allocator, nullptr);
}

TEST(StateMachineResource, AMachineWithoutLayersOrModifiersLoads)
{
    ProxyAllocator allocator("state_machine_resource_test_empty", *default_allocator(), 1);
    // A machine without modifiers can be written in two ways, with no modifier data at all or with
    // the writer's output for an empty list; both have to give a modifier count of 0.
    for (const std::vector<u8> &modifiers : {std::vector<u8>{}, write_pose_modifiers({})}) {
        StateMachineDesc d;
        d.modifier_data = modifiers;
        AnimationStateMachineResource *m = load(write_state_machine(d), allocator);
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(m->layers.empty());
        EXPECT_EQ(m->modifier_count(), 0u);
        animation_state_machine_unload(nullptr, m, allocator, nullptr);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(StateMachineResource, AShortStreamIsRefusedWithoutLeaking)
{
    ProxyAllocator allocator("state_machine_resource_test_short", *default_allocator(), 1);
    const std::vector<u8> whole = write_state_machine(full_machine());
    // Each cut from 0 bytes to one short of the whole is tried, so a load can stop inside any
    // field; whatever was built up to there has to be released before null comes back.
    for (size_t size = 0; size < whole.size(); ++size) {
        LogLines log;
        EXPECT_EQ(load(std::vector<u8>(whole.begin(), whole.begin() + long(size)), allocator), nullptr) << size;
        ASSERT_FALSE(log.errors.empty()) << size;
        // rfind with position 0 tests only for a prefix: the reason after it depends on where the
        // cut falls.
        EXPECT_EQ(log.errors.back().rfind("Animation: State machine `#ID[000000000000005e]` is damaged: ", 0), 0u)
            << log.errors.back();
        EXPECT_EQ(allocator.live_blocks(), 0u) << size;
    }
    // A layer count near 2^32 allocates nothing for it.
    std::vector<u8> huge = whole;
    // Byte 3 is the top byte of the little-endian layer count at the start of the stream, so 2
    // turns into 0xff000002, about 4.28 billion layers.
    huge[3] = 0xff;
    LogLines log;
    EXPECT_EQ(load(huge, allocator), nullptr);
    // The peak covers this allocator's whole life, so the 64 KiB limit also holds for the cut
    // streams loaded above.
    EXPECT_LT(allocator.peak_bytes(), 65536u);
}

TEST(StateMachineResource, MachinesBreakingWhatInstancesRelyOnAreRefused)
{
    using Edit = std::function<void(StateMachineDesc &)>;
    // The spelled-out reference return type matters: without it the lambda would return a copy and
    // the edits would be lost.
    auto walk = [](StateMachineDesc &d) -> StateMachineStateDesc & { return d.layers[0].states[0]; };
    const std::vector<u32> deep = [] {
        // 33 constants with no operator between them leave 33 values on the stack, one more than
        // the limit of 32.
        std::vector<u32> code(33, expression_constant(1.0f));
        code.push_back(EXPRESSION_END);
        return code;
    }();
    // Each edit is applied to a new copy of the valid full machine, and the reason is the exact
    // end of the message logged for it.
    struct Case {
        const char *reason;
        Edit edit;
    } cases[] = {
        {"a layer's default state is not one of its states", [](StateMachineDesc &d) { d.layers[0].default_state = 2; }},
        {"a transition leads to a state outside its layer", [&](StateMachineDesc &d) { walk(d).transitions[0].target = 2; }},
        {"an event handler names a transition or guard the state does not have",
         [&](StateMachineDesc &d) { walk(d).handlers[1].index = 1; }},
        {"a guard range names a transition the state does not have",
         [&](StateMachineDesc &d) { walk(d).guards[0].ranges[0].transition = 2; }},
        {"an expression starts outside its state's code", [&](StateMachineDesc &d) { walk(d).speed_expression = 4; }},
        {"an expression has no end word", [&](StateMachineDesc &d) { walk(d).code[3] = expression_constant(2.0f); }},
        {"an expression needs more than 32 stack entries", [&](StateMachineDesc &d) { walk(d).code = deep; }},
        {"an expression names a variable the machine does not have",
         [&](StateMachineDesc &d) { walk(d).code[2] = expression_variable(1); }},
        {"an operator has too few operands",
         [&](StateMachineDesc &d) { walk(d).code[0] = expression_operator(0); }},
        {"the variable defaults do not match the variable names",
         [](StateMachineDesc &d) { d.variable_defaults.push_back(0.0f); }},
        {"the constraint target positions do not match their names",
         [](StateMachineDesc &d) { d.constraint_target_positions.clear(); }},
        {"the event names are not in ascending order", [](StateMachineDesc &d) { d.event_names = {0x20, 0x10}; }},
        {"a clip state needs a clip, and a cumulative weight per clip when it has several",
         [&](StateMachineDesc &d) { walk(d).clip_weights.pop_back(); }},
        {"a clip state needs a clip, and a cumulative weight per clip when it has several",
         [&](StateMachineDesc &d) { walk(d).clips.clear(); }},
        {"a blend state needs 1 to 32 clips and a weight expression per clip",
         [](StateMachineDesc &d) { d.layers[1].states[0].weight_expressions.pop_back(); }},
        {"a blend state needs 1 to 32 clips and a weight expression per clip",
         [](StateMachineDesc &d) {
             // 33 clips with 33 weight expressions, so the counts agree and the limit of 32 is
             // what refuses it; expression start 0 is valid for each.
             d.layers[1].states[0].clips.assign(33, 0xb1);
             d.layers[1].states[0].weight_expressions.assign(33, 0);
         }},
        {"a variable-timed state needs a clip and a variable of the machine",
         [&](StateMachineDesc &d) { walk(d).kind = 3; walk(d).time_variable = 1; }},
        {"a ragdoll state names a ragdoll set the machine does not have",
         [](StateMachineDesc &d) { d.layers[1].states[1].ragdoll_set = 1; }},
        {"a state names a blend set the machine does not have", [&](StateMachineDesc &d) { walk(d).blend_set = 1; }},
        {"a state names a pose modifier the machine does not have", [&](StateMachineDesc &d) { walk(d).modifiers = {1}; }},
        {"a pose modifier names a blend set or constraint target the machine does not have",
         [](StateMachineDesc &d) { d.modifier_data = write_pose_modifiers({{0, 0, 1}}); }},
        {"a pose modifier lies outside the modifier data",
         [](StateMachineDesc &d) { d.modifier_data.resize(d.modifier_data.size() - 1); }},
        {"the pose modifier offsets run past the modifier data", [](StateMachineDesc &d) { d.modifier_data[0] = 9; }},
    };
    ProxyAllocator allocator("state_machine_resource_test_invariants", *default_allocator(), 1);
    for (const Case &c : cases) {
        StateMachineDesc d = full_machine();
        c.edit(d);
        LogLines log;
        EXPECT_EQ(load(write_state_machine(d), allocator), nullptr) << c.reason;
        ASSERT_EQ(log.errors.size(), 1u) << c.reason;
        EXPECT_EQ(log.errors[0], std::string("Animation: State machine `#ID[000000000000005e]` is damaged: ") + c.reason);
        EXPECT_EQ(allocator.live_blocks(), 0u);
    }
}

TEST(StateMachineResource, BlendSetsAndAimBonesAreHeldAgainstTheUnitsBones)
{
    ProxyAllocator allocator("state_machine_resource_test_bones", *default_allocator(), 1);
    AnimationStateMachineResource *m = load(write_state_machine(full_machine()), allocator);
    ASSERT_NE(m, nullptr);
    // Bone counts 2 (fits: two weights, aim end bone 1), 3 (the blend set is short) and 1 (the end bone is past).
    const u32 two[] = {2, 0, 0xa, 0xb};
    // The first word is the bone count and the words from index 2 on are one per bone; the array
    // is read directly as the resource's bytes.
    const u32 three[] = {3, 0, 0xa, 0xb, 0xc};
    const u32 one[] = {1, 0, 0xa};
    LogLines log;
    EXPECT_TRUE(state_machine_fits_bones(*m, *reinterpret_cast<const BonesResource *>(two), "walker"));
    EXPECT_TRUE(log.errors.empty());
    EXPECT_FALSE(state_machine_fits_bones(*m, *reinterpret_cast<const BonesResource *>(three), "walker"));
    EXPECT_EQ(log.errors.back(), "Animation: State machine `walker` has a blend set of 2 weights for 3 bones");
    // Cut to one weight to agree with the single bone, otherwise the set's length would be a
    // mismatch too. What is left to refuse is the aim: bone 1, where index 0 is the last.
    m->blend_sets[0].resize(1);
    EXPECT_FALSE(state_machine_fits_bones(*m, *reinterpret_cast<const BonesResource *>(one), "walker"));
    EXPECT_EQ(log.errors.back(), "Animation: State machine `walker` aims bone 1 of 1 bones");
    animation_state_machine_unload(nullptr, m, allocator, nullptr);
}

} // namespace state_machine_resource_test
} // namespace ironfern
