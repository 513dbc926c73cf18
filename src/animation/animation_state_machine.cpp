/*
 * Sets a machine up from its resource, moves layers between states and looks up names. Each change
 * of state goes through enter_state, which runs leave_state on the old state, resets the layer's
 * LayerPlayback, starts the new animation on the blender and records the on-enter events.
 * m_current, m_seeds and m_playback are parallel arrays indexed by layer. Clip choice steps the
 * layer's seed and expressions are handed the same seed, so the order of these calls matters to
 * random results.
 */
#include "animation/animation_state_machine.h"

#include "animation/animation_blender.h"
#include "animation/animation_pose.h"
#include "animation/animation_resource.h"
#include "animation/bones_resource.h"
#include "animation/float_expression.h"
#include "animation/pose_modifiers.h"
#include "foundation/memory.h"
#include "foundation/temp_allocator.h"
#include "resource/resource_manager.h"
#include "scene/matrix_product.h"
#include "scene/scene_graph.h"

#include <cmath>
#include <cstring>

namespace ironfern {
namespace animation_state_machine_detail {

// Steps are plain u32 arithmetic and wrap modulo 2^32. An odd increment and a multiplier one above
// a multiple of 4 make the sequence visit every u32 before it repeats; a replacement pair has to
// keep both properties.
constexpr u32 LCG_MULTIPLIER = 1664525u;
constexpr u32 LCG_INCREMENT = 1013904223u;

// The seeds of new machines' layers, one step per layer, shared by every machine of the process.
u32 next_layer_seed()
{
    static u32 state = 0;
    // The first layer of the process gets 0 * multiplier + increment = 1013904223, and later seeds
    // depend on the order in which machines are built.
    state = state * LCG_MULTIPLIER + LCG_INCREMENT;
    return state;
}

// Negative and NaN speeds and weights count as 0.
f32 not_negative(f32 v) { return v >= 0.0f ? v : 0.0f; }

// Bone-local pose of the unit's graph as it stands: bone i from the first node named like it; node 0 and bones
// without a node are the identity.
void capture_local_pose(const SceneGraph *graph, const BonesResource &bones, AnimationPose &pose)
{
    for (u32 i = 0; i < pose.bone_count(); ++i) {
        const i32 node = graph ? graph->node_index(IdString32::from_id(bones.bone_name(i))) : -1;
        if (node <= 0)
            continue;
        const u32 n = u32(node), parent = graph->parent_of(n);
        // Matrices act on row vectors, so local = world * inverse(parent world): a node at x = 5
        // under an unrotated, unscaled parent at x = 3 gets x = 2. Nodes of another link kind, or
        // without a valid parent, use their world matrix.
        const Matrix4x4 m = graph->link_kind_of(n) == 1 && parent < graph->node_count
                                ? matrix_product(graph->world[n], Matrix4x4::inverse(graph->world[parent]))
                                : graph->world[n];
        pose.positions()[i] = {m.m[12], m.m[13], m.m[14]};
        pose.scales()[i] = signed_row_scale(m);
        // rotation() takes the mirroring out itself.
        pose.rotations()[i] = Matrix4x4::rotation(m);
    }
}

} // namespace animation_state_machine_detail

namespace asmd = animation_state_machine_detail;

void append_animation_event(Array<u8> &records, u32 event, const Unit *unit)
{
    // PAYLOAD_SIZE counts event, reserved and unit (4 + 4 + 8 bytes), not the size and tag in
    // front of them.
    const AnimationEventRecord record = {AnimationEventRecord::PAYLOAD_SIZE, AnimationEventRecord::TAG, event, 0,
                                         u64(reinterpret_cast<uintptr_t>(unit))};
    const u32 at = records.size();
    records.resize(at + sizeof record);
    std::memcpy(records.data() + at, &record, sizeof record);
}

// enter_state, called at the end, evaluates expressions, chooses clips and attaches modifiers, so
// the stack, seeds, variables and modifier context have to be ready before it. m_allocator has to
// stay declared ahead of the arrays built on it.
AnimationStateMachine::AnimationStateMachine(ResourceManager *resource_manager,
                                             const AnimationStateMachineResource *resource, AnimationBlender &blender,
                                             Unit *unit, SceneGraph *graph, const BonesResource *bones,
                                             const RagdollActors &ragdoll)
    : m_unit(unit), m_ragdoll(ragdoll), m_graph(graph), m_bones(bones), m_resource_manager(resource_manager),
      m_resource(resource), m_blender(&blender), m_allocator("AnimationStateMachine", *default_allocator(), 1),
      m_current(m_allocator), m_seeds(m_allocator), m_variables(m_allocator), m_constraint_targets(m_allocator),
      m_stack(m_allocator), m_records(m_allocator), m_playback(m_allocator)
{
    m_stack.resize(STATE_MACHINE_STACK_SIZE);
    const u32 layers = resource->layers.size();
    m_current.resize(layers);
    m_seeds.resize(layers);
    m_playback.resize(layers);
    for (u32 i = 0; i < layers; ++i) {
        m_current[i] = nullptr;
        m_seeds[i] = asmd::next_layer_seed();
        m_playback[i] = LayerPlayback{};
    }
    m_variables.assign(resource->variable_defaults);
    // Target positions are relative to the root and become world positions once, here, with
    // identity rotation. An unrotated, unscaled root at (10, 0, 0) turns (1, 0, 0) into (11, 0,
    // 0).
    const Matrix4x4 root = graph && graph->node_count ? graph->world[0] : Matrix4x4::identity();
    m_constraint_targets.resize(resource->constraint_target_positions.size());
    for (u32 i = 0; i < m_constraint_targets.size(); ++i) {
        const Vector3 &p = resource->constraint_target_positions[i];
        Matrix4x4 target = Matrix4x4::identity();
        for (int c = 0; c < 3; ++c)
            target.m[12 + c] = p.x * root.m[c] + p.y * root.m[4 + c] + p.z * root.m[8 + c] + root.m[12 + c];
        m_constraint_targets[i] = target;
    }
    // Modifiers work in the unit's graph: without one they have nothing to act on.
    if (resource->modifier_count() != 0 && graph && bones)
        m_modifier_context = PoseModifierContext::create(m_allocator, *graph, *bones);
    for (u32 i = 0; i < layers; ++i) {
        const StateMachineLayer &layer = resource->layers[i];
        if (layer.default_state != STATE_MACHINE_NONE)
            enter_state(i, &layer.states[layer.default_state], 0.0f);
    }
}

AnimationStateMachine::~AnimationStateMachine() { destroy(); }

void AnimationStateMachine::destroy()
{
    if (m_destroyed)
        return;
    m_destroyed = true;
    PoseModifierContext::destroy(m_modifier_context);
    m_modifier_context = nullptr;
    m_current.set_capacity(0);
    m_seeds.set_capacity(0);
    m_variables.set_capacity(0);
    m_constraint_targets.set_capacity(0);
    m_stack.set_capacity(0);
    m_records.set_capacity(0);
    m_playback.set_capacity(0);
}

// Each call starts with an empty stack over the shared m_stack and finds its result in slot 0,
// where the next call overwrites it. The seed passed in is the one choose_clip steps for this
// layer.
f32 AnimationStateMachine::evaluate(const StateMachineState &state, u32 offset, u32 layer)
{
    ExpressionStack stack{m_stack.data(), 0, STATE_MACHINE_STACK_SIZE};
    evaluate_float_expression(state.code.data() + offset, m_variables.data(), stack, &m_seeds[layer]);
    return m_stack[0];
}

const AnimationResource *AnimationStateMachine::clip(u64 name) const
{
    return m_resource_manager ? static_cast<const AnimationResource *>(
                                    m_resource_manager->get(AnimationResource::RESOURCE_TYPE, name))
                              : nullptr;
}

// clip_weights are cumulative: clip i owns the range from weights[i - 1] to weights[i], and a
// random r picks the clip whose range it falls in. Mode 2 leaves the previous clip's range out of
// the draw. The result is null if neither the chosen nor the last clip is loaded.
const AnimationResource *AnimationStateMachine::choose_clip(const StateMachineState &state, u32 &seed,
                                                            f32 &length_ratio, const AnimationResource *previous) const
{
    if (state.selection_mode == 0 && previous)
        return previous;
    length_ratio = 1.0f;
    const u32 n = state.clips.size();
    if (n == 1)
        return clip(state.clips[0]);
    const f32 *weights = state.clip_weights.data();
    f32 lo = 0.0f, hi = 0.0f;
    if (previous && state.selection_mode == 2) {
        bool found = false;
        // Finds the range of the previous clip. With weights 0.2, 0.5, 1 and the second clip as
        // previous, lo = 0.2 and hi = 0.5.
        for (u32 i = 0; i < n && !found; ++i) {
            lo = hi;
            hi = weights[i];
            found = clip(state.clips[i]) == previous;
        }
        // An empty range makes w 0, so the draw covers all clips.
        if (!found)
            lo = hi = weights[n - 1];
    }
    const f32 w = hi - lo;
    seed = seed * asmd::LCG_MULTIPLIER + asmd::LCG_INCREMENT;
    // Draws from the length that is left, then steps over the gap. In the example w = 0.3, and a
    // seed of 2^31 gives r = 0.7 * 0.5 = 0.35; that is above lo, so r becomes 0.65 and the third
    // clip is chosen.
    f32 r = ((1.0f - w) * f32(seed)) * 0x1p-32f;
    if (r > lo)
        r += w;
    u32 chosen = n - 1;
    for (u32 i = 0; i < n; ++i) {
        if (r <= weights[i]) {
            chosen = i;
            break;
        }
    }
    const AnimationResource *result = clip(state.clips[chosen]);
    if (!result)
        result = clip(state.clips[n - 1]);
    // Timed events are placed on the first clip's timeline. If it lasts 2 s and the chosen clip 3
    // s, the ratio is 1.5 and an event at 1 s comes due at layer time 1.5 s.
    const AnimationResource *first = clip(state.clips[0]);
    if (result && first && first->length() != 0.0f)
        length_ratio = result->length() / first->length();
    return result;
}

// Puts the bones, as the scene graph has them now, on the blender layer with blend time 0. On
// entering a ragdoll state this holds the pose of that moment; on leaving, it gives the next
// state's crossfade the ragdoll's last pose to start from.
void AnimationStateMachine::hold_captured_pose(u32 layer, const StateMachineState &state)
{
    if (!m_bones)
        return;
    TempAllocator2048 scratch;
    AnimationPose pose(scratch, m_bones->bone_count(), 0, nullptr);
    asmd::capture_local_pose(m_graph, *m_bones, pose);
    const f32 *weights = state.blend_set != STATE_MACHINE_NONE ? m_resource->blend_sets[state.blend_set].data()
                                                               : nullptr;
    m_blender->crossfade_pose(pose.view(), layer, 0.0f, weights, state.layer_suppression_mask);
}

void AnimationStateMachine::ragdoll_actors(const StateMachineState &state, bool make)
{
    // A machine of an entity component has no unit, hence no actors to hand the bones to.
    if (!m_ragdoll.owner)
        return;
    const RagdollSet &set = m_resource->ragdoll_sets[state.ragdoll_set];
    TempAllocator scratch;
    Array<IdString32> dynamic(scratch), kinematic(scratch);
    for (u32 name : set.dynamic_actors)
        dynamic.push_back(IdString32::from_id(name));
    for (u32 name : set.kinematic_actors)
        kinematic.push_back(IdString32::from_id(name));
    if (make)
        m_ragdoll.create(m_ragdoll.owner, dynamic, kinematic);
    else
        m_ragdoll.destroy(m_ragdoll.owner, dynamic, kinematic);
}

// Reads the old state's event cursor, so it has to run before enter_state resets the playback. It
// does not clear m_current; enter_state replaces it.
void AnimationStateMachine::leave_state(u32 layer)
{
    const StateMachineState *state = m_current[layer];
    if (!state)
        return;
    if (state->kind == STATE_RAGDOLL && state->ragdoll_set != STATE_MACHINE_NONE) {
        ragdoll_actors(*state, false);
        hold_captured_pose(layer, *state);
    }
    LayerPlayback &p = m_playback[layer];
    // update stops its cursor at an on-exit event and leaves it for this loop. Emit and trigger
    // events that had not come due are passed over without a record.
    for (; p.event_cursor < state->timed_events.size(); ++p.event_cursor) {
        const TimedEvent &e = state->timed_events[p.event_cursor];
        if (e.kind == TIMED_ON_EXIT)
            append_animation_event(m_records, e.event, m_unit);
    }
}

// Entering the state a layer is already in restarts it, with exit and entry records. state must
// not be null and has to point into this layer's states, since state_index works from the address.
void AnimationStateMachine::enter_state(u32 layer, const StateMachineState *state, f32 blend_time)
{
    leave_state(layer);
    m_current[layer] = state;
    // This also drops a pending transition and clears end_fired. Callers have to copy whatever
    // they still need of the old playback first.
    m_playback[layer] = LayerPlayback{};
    LayerPlayback &p = m_playback[layer];
    const f32 *set_weights =
        state->blend_set != STATE_MACHINE_NONE ? m_resource->blend_sets[state->blend_set].data() : nullptr;
    const bool loop = state->loop != 0;
    switch (state->kind) {
    case STATE_EMPTY:
        m_blender->fade_out_layer(layer, blend_time);
        p.length = EMPTY_STATE_LENGTH;
        break;
    case STATE_CLIP:
    case STATE_VARIABLE_TIMED: {
        const AnimationResource *c = state->kind == STATE_CLIP
                                         ? choose_clip(*state, m_seeds[layer], p.length_ratio, nullptr)
                                         : clip(state->clips[0]);
        // A clip that is not loaded plays nothing; the layer keeps no animation.
        if (c) {
            p.length = c->length();
            p.animation = m_blender->crossfade(*c, layer, blend_time, loop, state->blend_mode, set_weights,
                                               state->layer_suppression_mask);
            if (state->kind == STATE_VARIABLE_TIMED)
                m_blender->set_event_mode(p.animation, 1);
        }
        break;
    }
    case STATE_BLEND: {
        const u32 n = state->clips.size();
        const AnimationResource *clips[STATE_MACHINE_MAX_BLEND_CLIPS];
        f32 weights[STATE_MACHINE_MAX_BLEND_CLIPS], ratios[STATE_MACHINE_MAX_BLEND_CLIPS];
        bool loaded = true;
        for (u32 i = 0; i < n; ++i) {
            clips[i] = clip(state->clips[i]);
            loaded = loaded && clips[i];
            weights[i] = evaluate(*state, state->weight_expressions[i], layer);
        }
        // The reader refuses a blend of no clips; the test says so to the compiler, which reads clips[0] below.
        if (!loaded || n == 0)
            break;
        // The first clip sets the layer's length and the others are measured against it: clips of
        // 2 s and 3 s give 1 and 1.5.
        for (u32 i = 0; i < n; ++i)
            ratios[i] = clips[i]->length() / clips[0]->length();
        p.length = clips[0]->length();
        p.animation = m_blender->crossfade_blend(n, clips, weights, ratios, layer, blend_time, loop,
                                                 state->blend_mode, set_weights, state->layer_suppression_mask);
        break;
    }
    case STATE_RAGDOLL:
        if (state->ragdoll_set != STATE_MACHINE_NONE) {
            ragdoll_actors(*state, true);
            hold_captured_pose(layer, *state);
        }
        break;
    default: break;
    }
    if (state->kind == STATE_CLIP || state->kind == STATE_BLEND || state->kind == STATE_VARIABLE_TIMED) {
        // Both modes belong to the whole blender, so a later entry on another layer can replace
        // them. A layer whose blend set gives bone 0 a weight other than 1 leaves root_mode alone.
        if (!set_weights || set_weights[0] == 1.0f)
            m_blender->root_mode = state->root_mode;
        m_blender->bone_mode = state->bone_mode;
    }
    p.speed = asmd::not_negative(evaluate(*state, state->speed_expression, layer));
    m_blender->set_speed(p.animation, p.speed);
    for (u32 modifier : state->modifiers)
        m_blender->add_callback(p.animation, make_pose_modifier_callback(m_resource->modifier_data, modifier,
                                                                         m_modifier_context, this));
    // On-enter events have to come first in timed_events: the loop stops at the first other kind
    // and leaves the cursor there for update.
    for (; p.event_cursor < state->timed_events.size(); ++p.event_cursor) {
        const TimedEvent &e = state->timed_events[p.event_cursor];
        if (e.kind != TIMED_ON_ENTER)
            break;
        append_animation_event(m_records, e.event, m_unit);
    }
}

void AnimationStateMachine::set_states(const u32 *states, u32 count)
{
    for (u32 i = 0; i < count && i < m_current.size(); ++i)
        if (states[i] != STATE_MACHINE_NONE)
            enter_state(i, &m_resource->layers[i].states[states[i]], 0.0f);
}

u32 AnimationStateMachine::state_index(u32 layer, const StateMachineState *state) const
{
    return state ? u32(state - m_resource->layers[layer].states.data()) : STATE_MACHINE_NONE;
}

// The answer does not depend on capacity: get_states(nullptr, 0) on a machine of three layers
// writes nothing and returns 3.
u32 AnimationStateMachine::get_states(u32 *out, u32 capacity) const
{
    for (u32 i = 0; i < capacity && i < m_current.size(); ++i)
        out[i] = state_index(i, m_current[i]);
    return m_current.size();
}

u32 AnimationStateMachine::get_seeds(u32 *out, u32 capacity) const
{
    for (u32 i = 0; i < capacity && i < m_seeds.size(); ++i)
        out[i] = m_seeds[i];
    return m_seeds.size();
}

u32 AnimationStateMachine::find_variable(u32 name) const
{
    const Array<u32> &names = m_resource->variable_names;
    for (u32 i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return i;
    return STATE_MACHINE_NONE;
}

u32 AnimationStateMachine::find_constraint_target(u32 name) const
{
    const Array<u32> &names = m_resource->constraint_target_names;
    for (u32 i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return i;
    return STATE_MACHINE_NONE;
}

// Binary search for the first name not less than event, which needs event_names in ascending
// order. For names 3, 7, 9 and event 7 the bounds go from 0..3 to 0..1 to 1..1, and names[1]
// matches.
bool AnimationStateMachine::has_event(u32 event) const
{
    const Array<u32> &names = m_resource->event_names;
    if (names.empty())
        return true;
    u32 lo = 0, hi = names.size();
    while (lo < hi) {
        const u32 mid = lo + (hi - lo) / 2;
        if (names[mid] < event)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < names.size() && names[lo] == event;
}

} // namespace ironfern
