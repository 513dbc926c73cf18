// The "state_machine" resource in memory: layers of states with their transitions, event handlers, guards, timed
// events and float expressions, then the machine's event names, variables, blend sets, constraint targets,
// pose-modifier data and ragdoll sets. Loaded on the loader thread into nested Arrays over the loader's allocator
// and read-only afterwards; state machines read it directly and without checks, so the load checks once everything
// an instance relies on (indices, code offsets and expressions, matching counts, modifier records) and refuses a
// resource that breaks any of it, logging "Animation" with the resource's name. What depends on the unit's bones
// (blend set sizes, the aim's end bone) is checked when a machine is set up (state_machine_fits_bones).
//
// Stored format (little-endian, packed; an array is a u32 count then its elements), nine sections in order:
// layers {states, u32 default state}, event names (u32, ascending), variable names (u32), variable defaults (f32),
// blend sets (arrays of f32), constraint target names (u32), constraint target positions (3 f32), modifier data
// (bytes), ragdoll sets {u32 dynamic names, u32 kinematic names}. A state is, in order: u64 name, u32 kind, u64
// clips, f32 clip weights, u32 selection mode, u8 loop, u32 blend mode, event handlers {u32 event, u32 index,
// u8 guarded}, transitions {u32 target, f32 blend time, u32 kind, u32 clip event}, guard switches {u32 code
// offset, ranges {u32 transition, f32 low, f32 high, u8 low exclusive, u8 high exclusive}}, timed events {f32
// time, u32 event, u32 kind}, u32 end event, f32 end lead time, u32 code, u32 weight expressions, u32 speed
// expression, u32 root mode, u32 bone mode, u32 blend set, u32 modifiers, u32 time variable, u32 layer
// suppression mask, u32 ragdoll set.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"

namespace ironfern {

class StreamReader;
struct BonesResource;

inline constexpr u64 STATE_MACHINE_RESOURCE_TYPE = 0xa486d4045106165cull; // IdString64("state_machine")
inline constexpr u32 STATE_MACHINE_NONE = 0xffffffffu;
// Depth of the stack every expression of a machine runs on.
inline constexpr u32 STATE_MACHINE_STACK_SIZE = 32;
// Most clips a blend state mixes.
inline constexpr u32 STATE_MACHINE_MAX_BLEND_CLIPS = 32;

enum StateKind : u32 { STATE_CLIP = 0, STATE_EMPTY = 1, STATE_BLEND = 2, STATE_VARIABLE_TIMED = 3, STATE_RAGDOLL = 4 };
enum TransitionKind : u32 {
    TRANSITION_IMMEDIATE = 0,
    TRANSITION_AT_END = 1,
    TRANSITION_NEAREST_EVENT = 2,
    TRANSITION_NEXT_EVENT = 3,
    TRANSITION_KEEP_PHASE = 4,
    TRANSITION_REVERSE_PHASE = 5,
};
enum TimedEventKind : u32 { TIMED_EMIT = 0, TIMED_TRIGGER = 1, TIMED_ON_EXIT = 2, TIMED_ON_ENTER = 3 };
enum PoseModifierKind : u32 { POSE_MODIFIER_REACH = 0, POSE_MODIFIER_AIM = 1 };

struct EventHandler {
    u32 event;
    u32 index; // a transition, or a guard switch when guarded
    u8 guarded;
};

struct StateTransition {
    u32 target;
    f32 blend_time;
    u32 kind;
    u32 clip_event; // 0: none
};

struct GuardRange {
    u32 transition; // STATE_MACHINE_NONE: the value takes no transition
    f32 low, high;
    u8 low_exclusive, high_exclusive;
};

struct GuardSwitch {
    explicit GuardSwitch(Allocator &allocator) : ranges(allocator) {}
    u32 code_offset = 0;
    Array<GuardRange> ranges;
};

struct TimedEvent {
    f32 time;
    u32 event;
    u32 kind;
};

struct StateMachineState {
    explicit StateMachineState(Allocator &allocator);

    u64 name = 0;
    u32 kind = STATE_EMPTY;
    Array<u64> clips;
    Array<f32> clip_weights; // cumulative, ascending
    u32 selection_mode = 0;
    u8 loop = 0;
    u32 blend_mode = 0;
    Array<EventHandler> event_handlers;
    Array<StateTransition> transitions;
    Array<GuardSwitch> guard_switches;
    Array<TimedEvent> timed_events; // on-enter first, then by time
    u32 end_event = 0;
    f32 end_lead_time = 0.0f;
    Array<u32> code;
    Array<u32> weight_expressions;
    u32 speed_expression = 0;
    u32 root_mode = 0;
    u32 bone_mode = 0;
    u32 blend_set = STATE_MACHINE_NONE;
    Array<u32> modifiers;
    u32 time_variable = 0;
    u32 layer_suppression_mask = 0;
    u32 ragdoll_set = STATE_MACHINE_NONE;
};

struct StateMachineLayer {
    explicit StateMachineLayer(Allocator &allocator) : states(allocator) {}
    Array<StateMachineState> states;
    u32 default_state = STATE_MACHINE_NONE;
};

struct RagdollSet {
    explicit RagdollSet(Allocator &allocator) : dynamic_actors(allocator), kinematic_actors(allocator) {}
    Array<u32> dynamic_actors;
    Array<u32> kinematic_actors;
};

struct AnimationStateMachineResource {
    explicit AnimationStateMachineResource(Allocator &allocator);

    Array<StateMachineLayer> layers;
    Array<u32> event_names;
    Array<u32> variable_names;
    Array<f32> variable_defaults;
    Array<Array<f32>> blend_sets;
    Array<u32> constraint_target_names;
    Array<Vector3> constraint_target_positions;
    Array<u8> modifier_data;
    Array<RagdollSet> ragdoll_sets;

    // The modifier count of the modifier data (0 when it is empty).
    u32 modifier_count() const;
    // Byte offset of modifier i's record in the modifier data.
    u32 modifier_offset(u32 i) const;
};

// Stored sizes of the modifier records: {u32 kind, u32 blend set, u32 constraint target} and, for aim, u32 end bone.
inline constexpr u32 REACH_MODIFIER_BYTES = 12;
inline constexpr u32 AIM_MODIFIER_BYTES = 16;

// Reads the nine sections into out's empty arrays; false with a static reason when the stream runs short.
bool read_animation_state_machine(StreamReader &reader, AnimationStateMachineResource &out, const char *&out_error);
// The invariants an instance relies on; false with a static reason.
bool check_animation_state_machine(const AnimationStateMachineResource &resource, const char *&out_error);
// Blend sets with a weight for every bone and aim end bones among the bones. Logs "Animation" with `name`.
bool state_machine_fits_bones(const AnimationStateMachineResource &resource, const BonesResource &bones,
                              const char *name);

// Resource type callbacks: the header and every array from allocator; null (and a message) for a damaged stream.
void *animation_state_machine_load(void *user_data, u64 name, StreamReader &reader, Allocator &allocator,
                                   void *render_context);
void animation_state_machine_unload(void *user_data, void *resource, Allocator &allocator, void *render_context);

} // namespace ironfern
