// Writes "state_machine" resources: the layers with their states, then event names, variable names and defaults,
// blend sets, constraint target names and positions, pose-modifier data and ragdoll sets, each array a u32 count
// and its packed little-endian elements, in the order given (nothing is sorted or checked, so tests can write
// damaged machines too). Also builds the modifier blob and float expression code. Plain functions, any thread.
//   StateMachineDesc d;  d.layers.push_back({{clip_state}, 0});  write_state_machine(d);
#pragma once

#include "foundation/types.h"

#include <vector>

namespace ironfern::test {

struct StateMachineHandlerDesc {
    u32 event = 0, index = 0;
    u8 guarded = 0;
};

struct StateMachineTransitionDesc {
    u32 target = 0;
    f32 blend_time = 0.0f;
    u32 kind = 0, clip_event = 0;
};

struct StateMachineRangeDesc {
    u32 transition = 0xffffffffu;
    f32 low = 0.0f, high = 0.0f;
    u8 low_exclusive = 0, high_exclusive = 0;
};

struct StateMachineGuardDesc {
    u32 code_offset = 0;
    std::vector<StateMachineRangeDesc> ranges;
};

struct StateMachineTimedEventDesc {
    f32 time = 0.0f;
    u32 event = 0, kind = 0;
};

// Defaults: an empty state whose code is the speed 1.0 at offset 0.
struct StateMachineStateDesc {
    u64 name = 0;
    u32 kind = 1;
    std::vector<u64> clips;
    std::vector<f32> clip_weights;
    u32 selection_mode = 0;
    u8 loop = 1;
    u32 blend_mode = 0;
    std::vector<StateMachineHandlerDesc> handlers;
    std::vector<StateMachineTransitionDesc> transitions;
    std::vector<StateMachineGuardDesc> guards;
    std::vector<StateMachineTimedEventDesc> timed_events;
    u32 end_event = 0;
    f32 end_lead_time = 0.0f;
    std::vector<u32> code = {0x3f800000u, 0x7fa00000u};
    std::vector<u32> weight_expressions;
    u32 speed_expression = 0;
    u32 root_mode = 0, bone_mode = 7;
    u32 blend_set = 0xffffffffu;
    std::vector<u32> modifiers;
    u32 time_variable = 0;
    u32 layer_suppression_mask = 0;
    u32 ragdoll_set = 0xffffffffu;
};

struct StateMachineLayerDesc {
    std::vector<StateMachineStateDesc> states;
    u32 default_state = 0xffffffffu;
};

struct StateMachinePositionDesc {
    f32 x = 0.0f, y = 0.0f, z = 0.0f;
};

struct StateMachineRagdollDesc {
    std::vector<u32> dynamic_actors, kinematic_actors;
};

struct StateMachineDesc {
    std::vector<StateMachineLayerDesc> layers;
    std::vector<u32> event_names;
    std::vector<u32> variable_names;
    std::vector<f32> variable_defaults;
    std::vector<std::vector<f32>> blend_sets;
    std::vector<u32> constraint_target_names;
    std::vector<StateMachinePositionDesc> constraint_target_positions;
    std::vector<u8> modifier_data;
    std::vector<StateMachineRagdollDesc> ragdoll_sets;
};

std::vector<u8> write_state_machine(const StateMachineDesc &desc);

// A pose modifier record: {kind, blend set, constraint target} and, for aim (kind 1), the end bone.
struct PoseModifierDesc {
    u32 kind = 0, blend_set = 0, constraint_target = 0, end_bone = 0;
};
// The modifier blob: count, one offset per modifier, then the records.
std::vector<u8> write_pose_modifiers(const std::vector<PoseModifierDesc> &modifiers);

// Float expression code words.
u32 expression_constant(f32 value);
u32 expression_variable(u32 index);
u32 expression_operator(u32 opcode);
inline constexpr u32 EXPRESSION_END = 0x7fa00000u;

} // namespace ironfern::test
