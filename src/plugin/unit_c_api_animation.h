// The animation entries of the Unit C API, shared by the Unit script module and native plug-ins: a unit's bones,
// its animation blender (crossfades, root and bone modes, bones level of detail, curve values), its animation state
// machine (events, variables, constraint targets, layer states and seeds) and the world's simple animation player.
// Handles resolve as in unit_c_api.h. A dead unit, a unit without the blender or state machine an entry needs, an
// index outside the machine's variables, constraint targets or layers, and a simple-animation group the unit's
// resource lacks reach nothing: getters answer their empty value (0, -1, false, null, a count of 0) and setters
// change nothing; the entries that can be refused say so through their result. Only a simple-animation clip or
// node map that does not fit its unit is logged here ("Animation"); the script bindings name the function in their
// warnings. Main thread only.
//   if (unit_c_api_has_animation_blender(u))
//       id = unit_c_api_crossfade_animation(u, clip_name, nullptr, 0, 0.2f, true, false);
#pragma once

#include "foundation/math_types.h"
#include "scene/unit_handle.h"

namespace ironfern {

// The bone names (IdString32) of the unit's "bones" resource in stored order; null and 0 when it has none.
struct UnitBonesList {
    const u32 *names;
    u32 count;
};

// Per-layer values of a state machine: values[i] for layer i (i below 32), count the layer count, which may exceed
// 32. A state value of 0xffffffff is a layer without a state.
struct AnimationStateRecord {
    static constexpr u32 CAPACITY = 32;
    static constexpr u32 NO_STATE = 0xffffffffu;
    u32 values[CAPACITY];
    u32 count;
};

// The parameters of one event: count 0 or 1, then the pair (key, value). Key 0 is the phase that transitions keeping
// or reversing the phase use in place of the playing one; other keys have no effect.
struct AnimationEventParameters {
    u32 count;
    u32 key;
    f32 value;
};

// A state-machine layer's playback: its running time and the length of the clip it plays (1e37 for a state without
// one clip length).
struct AnimationLayerInfo {
    f32 length;
    f64 time;
};

// The three merge options of a unit; the blender's clip players take them.
struct AnimationMergeOptions {
    f32 max_start_time;
    f32 max_drift;
    f32 clock_fidelity;
};

UnitBonesList unit_c_api_bones(UnitHandle unit);

// --- Blender --------------------------------------------------------------------------------------------------
bool unit_c_api_has_animation_blender(UnitHandle unit);
// The loaded "animation" resource of that name started on the layer (weight and speed 1) fading the layer's others
// out over blend_time; answers its id, 0 (no animation has it) when the unit has no blender or the clip is not
// loaded. name_text (may be null) is ignored.
u32 unit_c_api_crossfade_animation(UnitHandle unit, u64 animation, const char *name_text, u32 layer, f32 blend_time,
                                   bool loop, bool offset);
bool unit_c_api_is_crossfading_animation(UnitHandle unit);
// An id that names no animation changes nothing. clamp keeps the time inside each clip's length.
void unit_c_api_crossfade_animation_set_time(UnitHandle unit, u32 id, f32 time, bool clamp);
void unit_c_api_crossfade_animation_set_speed(UnitHandle unit, u32 id, f32 speed);
// TransformMask values 0..7; 0 without a blender. The setters keep the low three bits.
u32 unit_c_api_animation_root_mode(UnitHandle unit);
u32 unit_c_api_animation_bone_mode(UnitHandle unit);
void unit_c_api_set_animation_root_mode(UnitHandle unit, u32 mode);
void unit_c_api_set_animation_bone_mode(UnitHandle unit, u32 mode);
// The root node's local pose as the blender wants it: with root mode 0 the root motion of the last update is
// applied to it (the blender left the node alone); otherwise the node already took it. False without a blender.
bool unit_c_api_animation_wanted_root_pose(UnitHandle unit, Matrix4x4 *out);
// The bone count of that entry of the bones resource's level-of-detail table, 0 past its end.
void unit_c_api_set_bones_lod(UnitHandle unit, u32 lod);
// The blended value of component index of (object, curve); false (out untouched) when the blend has no such curve.
bool unit_c_api_animation_get_curve_value(UnitHandle unit, u32 object, u32 curve, u32 index, f32 *out);
// Stored on the unit and given to its blender, when it has one; false for a dead unit.
bool unit_c_api_set_animation_merge_options(UnitHandle unit, f32 max_start_time, f32 max_drift, f32 clock_fidelity);
bool unit_c_api_animation_merge_options(UnitHandle unit, AnimationMergeOptions *out);
// The length in seconds of the loaded "animation" resource of that name; -1 when it is not loaded.
f64 unit_c_api_animation_length(u64 animation);

// --- Simple animations ----------------------------------------------------------------------------------------
// Plays the group's node map over the unit resource's simple-animation clip between from and to (3.4028235e38:
// not given), then keeps the unit updating. False (nothing played) for a dead unit, a group the resource lacks, or
// a clip or node map that does not fit the unit.
bool unit_c_api_play_simple_animation(UnitHandle unit, f32 from, f32 to, f32 speed, bool loop, u32 group);
// False for a dead unit or a group the resource lacks.
bool unit_c_api_stop_simple_animation(UnitHandle unit, u32 group, const char *group_text);

// --- State machine --------------------------------------------------------------------------------------------
bool unit_c_api_has_animation_state_machine(UnitHandle unit);
// From the unit resource's "state_machine" resource, when the unit has none.
void unit_c_api_enable_animation_state_machine(UnitHandle unit);
void unit_c_api_disable_animation_state_machine(UnitHandle unit);
// Replaces the machine by one of the named resource (none when it is not loaded).
void unit_c_api_set_animation_state_machine(UnitHandle unit, u64 state_machine, const char *name_text);
bool unit_c_api_has_animation_event(UnitHandle unit, u32 event);
// False without a state machine.
bool unit_c_api_animation_event(UnitHandle unit, u32 event, const char *event_text);
// False without a state machine; a count above 1 is taken as 1.
bool unit_c_api_animation_event_with_parameters(UnitHandle unit, u32 event, const char *event_text,
                                                const AnimationEventParameters &parameters);
i32 unit_c_api_animation_find_variable(UnitHandle unit, u32 name, const char *name_text);
bool unit_c_api_animation_has_variable(UnitHandle unit, u32 name);
// False (out untouched) outside the variables.
bool unit_c_api_animation_get_variable(UnitHandle unit, u32 index, f32 *out);
bool unit_c_api_animation_set_variable(UnitHandle unit, u32 index, f32 value);
i32 unit_c_api_animation_find_constraint_target(UnitHandle unit, u32 name, const char *name_text);
bool unit_c_api_animation_has_constraint_target(UnitHandle unit, u32 name);
// Points into the machine; good until the machine changes or goes. Null outside the targets.
const Matrix4x4 *unit_c_api_animation_get_constraint_target(UnitHandle unit, u32 index);
// The whole matrix; its translation row (w kept); its rotation rows from the quaternion (translation kept, w 1).
bool unit_c_api_animation_set_constraint_target(UnitHandle unit, u32 index, const Matrix4x4 &target);
bool unit_c_api_animation_set_constraint_target_position(UnitHandle unit, u32 index, const Vector3 &position);
bool unit_c_api_animation_set_constraint_target_rotation(UnitHandle unit, u32 index, const Quaternion &rotation);
// Each layer below min(count, layers, 32) whose value is not NO_STATE enters that state at once; a state index
// outside its layer leaves the layer alone. False without a state machine.
bool unit_c_api_animation_set_state(UnitHandle unit, const AnimationStateRecord &states);
// Count 0 without a state machine.
AnimationStateRecord unit_c_api_animation_get_state(UnitHandle unit);
bool unit_c_api_animation_set_seeds(UnitHandle unit, const AnimationStateRecord &seeds);
AnimationStateRecord unit_c_api_animation_get_seeds(UnitHandle unit);
bool unit_c_api_animation_layer_info(UnitHandle unit, u32 layer, AnimationLayerInfo *out);

} // namespace ironfern
