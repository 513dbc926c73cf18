// One unit's animation state machine: drives the unit's blender from a "state_machine" resource (checked when it
// loaded, so nothing here checks it again). Each layer is in at most one state; entering a state starts its
// animation on the blender layer of the same index. Events pick transitions through the current states' handlers
// and guards, and update advances every layer's time, fires timed and end events, loops clips, re-evaluates blend
// weights and speeds and takes pending transitions. Event records (AnimationEventRecord) of transitions made between
// updates wait in the machine and reach the output of the next update. Made by the world's AnimationStateMachineSet
// or by the state-machine component; destroyed before the blender it drives. Main thread only.
#pragma once

#include "animation/animation_state_machine_resource.h"
#include "animation/ragdoll_actors.h"
#include "foundation/array.h"
#include "foundation/instance_counter.h"
#include "foundation/proxy_allocator.h"

namespace ironfern {

class AnimationBlender;
class ResourceManager;
class SceneGraph;
class Unit;
struct AnimationResource;
struct BonesResource;
struct PoseModifierContext;

// One event for a unit's flow, appended to a byte array that may hold records of other kinds.
struct AnimationEventRecord {
    static constexpr u32 TAG = 0x15b691b2u;
    static constexpr u32 PAYLOAD_SIZE = 16;

    u32 payload_size;
    u32 tag;
    u32 event; // IdString32
    u32 reserved;
    u64 unit; // Unit address
};
static_assert(sizeof(AnimationEventRecord) == 24, "animation event records are 24 bytes");

// Appends a record for the event and unit to records.
void append_animation_event(Array<u8> &records, u32 event, const Unit *unit);

// Playback of one layer; the values after a state is entered are the defaults.
struct LayerPlayback {
    u32 animation = 0xffffffffu; // the blender's animation id
    f32 length = 3.4028235e38f;
    f64 time = 0.0;
    u32 loops = 0;
    u32 event_cursor = 0;
    u8 end_fired = 0;
    f32 length_ratio = 1.0f;
    f32 speed = 1.0f;
    f64 pending_remaining = 0.0;
    u32 pending_target = 0;
    f32 pending_blend = 0.0f;
    u32 pending_clip_event = 0;
    u8 pending = 0;
};

class AnimationStateMachine : public InstanceCounter<AnimationStateMachine> {
public:
    static constexpr u64 RESOURCE_TYPE = STATE_MACHINE_RESOURCE_TYPE;
    // Length of an empty state: long enough never to end.
    static constexpr f32 EMPTY_STATE_LENGTH = 1e37f;

    // Sets the machine up and enters every layer's default state. graph and unit may be null and ragdoll empty
    // (the state-machine component has no unit); ragdoll states make and destroy the unit's actors through ragdoll.
    // bones has at least the weights the resource's blend sets hold (the caller checked it with
    // state_machine_fits_bones).
    AnimationStateMachine(ResourceManager *resource_manager, const AnimationStateMachineResource *resource,
                          AnimationBlender &blender, Unit *unit, SceneGraph *graph, const BonesResource *bones,
                          const RagdollActors &ragdoll = {});
    ~AnimationStateMachine();
    AnimationStateMachine(const AnimationStateMachine &) = delete;
    AnimationStateMachine &operator=(const AnimationStateMachine &) = delete;

    // Frees everything without leaving the current states (no on-exit records). The destructor calls it.
    void destroy();

    void enter_state(u32 layer, const StateMachineState *state, f32 blend_time);
    // Layer i enters states[i] with blend time 0, except where it is 0xffffffff; count is at most the layer count.
    void set_states(const u32 *states, u32 count);
    // The current state index of each layer up to capacity (0xffffffff: none); answers the layer count.
    u32 get_states(u32 *out, u32 capacity) const;
    u32 get_seeds(u32 *out, u32 capacity) const;
    struct LayerInfo {
        f32 length;
        f64 time;
    };
    LayerInfo layer_info(u32 layer) const { return {m_playback[layer].length, m_playback[layer].time}; }
    u32 find_variable(u32 name) const;
    u32 find_constraint_target(u32 name) const;
    // True for every event when the machine names none.
    bool has_event(u32 event) const;

    // parameters: null, or a u32 count and count pairs {u32 key, f32 value} (key 0: the phase of kinds 4 and 5).
    void trigger_event(u32 event, const void *parameters);
    // Appends this step's records (and those waiting since the last one) to out.
    void update(f32 dt, Array<u8> &out);
    // A time above 0 moves the layer there; the timed events up to it are passed over.
    void set_layer_time(u32 layer, f32 time);

    // Plain arrays that callers read and write by index.
    Array<f32> &variables() { return m_variables; }
    Array<Matrix4x4> &constraint_targets() { return m_constraint_targets; }
    const Array<Matrix4x4> &constraint_targets() const { return m_constraint_targets; }
    Array<u32> &seeds() { return m_seeds; }
    const LayerPlayback &playback(u32 layer) const { return m_playback[layer]; }
    const StateMachineState *current_state(u32 layer) const { return m_current[layer]; }
    // Records made since the last update.
    const Array<u8> &records() const { return m_records; }

    const AnimationStateMachineResource *resource() const { return m_resource; }
    AnimationBlender &blender() const { return *m_blender; }
    SceneGraph *scene_graph() const { return m_graph; }
    const BonesResource *bones() const { return m_bones; }
    ResourceManager *resource_manager() const { return m_resource_manager; }
    Unit *unit() const { return m_unit; }
    PoseModifierContext *modifier_context() const { return m_modifier_context; }

private:
    void leave_state(u32 layer);
    f32 evaluate(const StateMachineState &state, u32 offset, u32 layer);
    const AnimationResource *clip(u64 name) const;
    const AnimationResource *choose_clip(const StateMachineState &state, u32 &seed, f32 &length_ratio,
                                         const AnimationResource *previous) const;
    void hold_captured_pose(u32 layer, const StateMachineState &state);
    // Makes (entering) or takes away (leaving) the unit's actors that a ragdoll state names.
    void ragdoll_actors(const StateMachineState &state, bool make);
    // The transition the state's handlers pick for the event in this layer; STATE_MACHINE_NONE for none.
    u32 pick_transition(u32 layer, const StateMachineState &state, u32 event);
    void take_transition(u32 layer, const StateMachineState &state, const StateTransition &transition,
                         const void *parameters);
    u32 state_index(u32 layer, const StateMachineState *state) const;

    Unit *m_unit;
    RagdollActors m_ragdoll;
    SceneGraph *m_graph;
    const BonesResource *m_bones;
    PoseModifierContext *m_modifier_context = nullptr;
    ResourceManager *m_resource_manager;
    const AnimationStateMachineResource *m_resource;
    AnimationBlender *m_blender;
    ProxyAllocator m_allocator;
    Array<const StateMachineState *> m_current;
    Array<u32> m_seeds;
    Array<f32> m_variables;
    Array<Matrix4x4> m_constraint_targets;
    Array<f32> m_stack;
    Array<u8> m_records;
    Array<LayerPlayback> m_playback;
    bool m_destroyed = false;
};

} // namespace ironfern
