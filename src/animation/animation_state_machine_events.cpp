/*
 * Turns events into state changes and advances the layers in time. trigger_event asks
 * pick_transition for each layer's transition and hands it to take_transition, which either enters
 * the target at once or stores it as pending in the layer's playback. update counts pending
 * transitions down and enters their targets when the time has run out. It copies the waiting
 * records out first, so on-enter and on-exit records made by state changes during an update come
 * out with the next one. Since enter_state resets the playback, code here copies old values before
 * calling it.
 */
#include "animation/animation_blender.h"
#include "animation/animation_resource.h"
#include "animation/animation_state_machine.h"

#include <cstring>

namespace ironfern {
namespace animation_state_machine_events_detail {

// Each end can be open or closed, so neighbouring ranges can share a bound: with [0, 1) and [1,
// 2], the value 1 falls only in the second. NaN falls in no range.
bool in_range(const GuardRange &r, f32 v)
{
    const bool above = r.low_exclusive ? v > r.low : v >= r.low;
    const bool below = r.high_exclusive ? v < r.high : v <= r.high;
    return above && below;
}

struct Phase {
    bool given;
    f32 value;
};

// Key 0 of a parameter block {u32 count, count × {u32 key, f32 value}}.
Phase phase_parameter(const void *parameters)
{
    if (!parameters)
        return {false, 0.0f};
    const u8 *bytes = static_cast<const u8 *>(parameters);
    u32 count;
    std::memcpy(&count, bytes, 4);
    for (u32 i = 0; i < count; ++i) {
        u32 key;
        f32 value;
        // Pair i has its key at 4 + 8i and its value at 8 + 8i, so pair 1 is read at 12 and 16.
        // memcpy lets the block have any alignment.
        std::memcpy(&key, bytes + 4 + 8 * u64(i), 4);
        std::memcpy(&value, bytes + 8 + 8 * u64(i), 4);
        if (key == 0)
            return {true, value};
    }
    return {false, 0.0f};
}

} // namespace animation_state_machine_events_detail

namespace asme = animation_state_machine_events_detail;

u32 AnimationStateMachine::pick_transition(u32 layer, const StateMachineState &state, u32 event)
{
    for (const EventHandler &h : state.event_handlers) {
        if (h.event != event)
            continue;
        // Without a guard h.index is a transition; with one it is a guard switch, whose first
        // range holding the value names the transition. A failed guard or clip-event test moves on
        // to the next handler, so the order of handlers is their priority.
        u32 index = h.index;
        if (h.guarded) {
            const GuardSwitch &guard = state.guard_switches[h.index];
            const f32 v = evaluate(state, guard.code_offset, layer);
            index = STATE_MACHINE_NONE;
            for (const GuardRange &r : guard.ranges) {
                if (asme::in_range(r, v)) {
                    index = r.transition;
                    break;
                }
            }
            if (index == STATE_MACHINE_NONE)
                continue;
        }
        const StateTransition &t = state.transitions[index];
        if (t.clip_event != 0) {
            const LayerPlayback &p = m_playback[layer];
            f32 q = 1.0f;
            const AnimationResource *c = m_blender->dominant_clip(p.animation, q);
            // q turns layer time into the dominant clip's time. Without a clip the id found is 0,
            // which cannot equal a non-zero clip_event, so the handler is passed over.
            const f32 at = f32(p.time) * q;
            const AnimationEvent found = !c ? AnimationEvent{0.0f, 0}
                                         : t.kind == TRANSITION_NEAREST_EVENT
                                             ? AnimationResource::nearest_event(*c, at, state.loop != 0)
                                             : AnimationResource::next_event(*c, at, state.loop != 0);
            if (found.id != t.clip_event)
                continue;
        }
        return index;
    }
    return STATE_MACHINE_NONE;
}

void AnimationStateMachine::take_transition(u32 layer, const StateMachineState &, const StateTransition &t,
                                            const void *parameters)
{
    const StateMachineState *target = &m_resource->layers[layer].states[t.target];
    const bool target_loops = target->loop != 0;
    LayerPlayback &p = m_playback[layer];
    // Copied now, because enter_state resets the playback that p refers to.
    const f64 time = p.time;
    const f32 length = p.length, b = t.blend_time;
    f32 q = 1.0f;
    const AnimationResource *c = nullptr;
    if (t.kind == TRANSITION_NEAREST_EVENT || t.kind == TRANSITION_NEXT_EVENT)
        c = m_blender->dominant_clip(p.animation, q);
    switch (t.kind) {
    case TRANSITION_IMMEDIATE: enter_state(layer, target, b); break;
    case TRANSITION_AT_END:
        p.pending = 1;
        p.pending_target = t.target;
        p.pending_blend = b;
        p.pending_clip_event = 0;
        // Leaves room for the blend before the end: length 2, blend 0.5 and time 1.2 leave 0.3. A
        // negative rest makes update take the transition at its next check.
        p.pending_remaining = f64(length - b) - time;
        break;
    case TRANSITION_NEAREST_EVENT: {
        const AnimationEvent e =
            c ? AnimationResource::nearest_event(*c, f32(time) * q, target_loops) : AnimationEvent{0.0f, 0};
        enter_state(layer, target, b);
        f32 q2 = 1.0f;
        const AnimationResource *c2 = m_blender->dominant_clip(m_playback[layer].animation, q2);
        const AnimationEvent e2 =
            c2 ? AnimationResource::find_event(*c2, e.id, 0.0f, target_loops) : AnimationEvent{0.0f, 0};
        // Starts the new state at its own occurrence of the old clip's event. Dividing by q2 goes
        // from clip time back to layer time.
        set_layer_time(layer, e2.time / q2);
        break;
    }
    case TRANSITION_NEXT_EVENT: {
        const AnimationEvent e =
            c ? AnimationResource::next_event(*c, f32(time) * q, target_loops) : AnimationEvent{0.0f, 0};
        f32 at = e.time / q;
        // An event behind the current time is met one length later: with length 2, time 1.5 and an
        // event at 0.4, at becomes 2.4 and 0.9 remain.
        if (!(f64(at) >= time))
            at = at + length;
        p.pending = 1;
        p.pending_target = t.target;
        p.pending_blend = b;
        p.pending_clip_event = e.id;
        p.pending_remaining = f64(at) - time;
        break;
    }
    case TRANSITION_KEEP_PHASE:
    case TRANSITION_REVERSE_PHASE: {
        const asme::Phase given = asme::phase_parameter(parameters);
        f64 phase = time / f64(length);
        if (t.kind == TRANSITION_REVERSE_PHASE)
            phase = 1.0 - phase;
        // A given phase replaces the computed one after the reversal, so it is not reversed
        // itself. Time 0.5 of length 2 is phase 0.25, or 0.75 reversed; a target of length 4 then
        // starts at 1 or 3.
        if (given.given)
            phase = given.value;
        enter_state(layer, target, b);
        set_layer_time(layer, f32(f64(m_playback[layer].length) * phase));
        break;
    }
    default: break;
    }
}

void AnimationStateMachine::trigger_event(u32 event, const void *parameters)
{
    for (u32 layer = 0; layer < m_current.size(); ++layer) {
        const StateMachineState *state = m_current[layer];
        if (!state)
            continue;
        const u32 index = pick_transition(layer, *state, event);
        if (index != STATE_MACHINE_NONE)
            take_transition(layer, *state, state->transitions[index], parameters);
    }
}

void AnimationStateMachine::set_layer_time(u32 layer, f32 time)
{
    if (!(time > 0.0f))
        return;
    LayerPlayback &p = m_playback[layer];
    p.time = time;
    m_blender->set_time(p.animation, time, false);
    m_blender->set_event_mode(p.animation, 2);
    const StateMachineState *state = m_current[layer];
    if (!state)
        return;
    // Converts to the timeline of timed_events, as update does. The cursor only moves forward
    // here, so an earlier time does not bring passed events back.
    const f32 d = f32(p.time) / p.length_ratio;
    while (p.event_cursor < state->timed_events.size() && !(state->timed_events[p.event_cursor].time > d))
        ++p.event_cursor;
}

void AnimationStateMachine::update(f32 dt, Array<u8> &out)
{
    if (!m_records.empty()) {
        const u32 at = out.size();
        out.resize(at + m_records.size());
        std::memcpy(out.data() + at, m_records.data(), m_records.size());
        m_records.clear();
    }
    for (u32 layer = 0; layer < m_current.size(); ++layer) {
        const StateMachineState *state = m_current[layer];
        if (!state)
            continue;
        const bool timed_by_variable = state->kind == STATE_VARIABLE_TIMED;
        LayerPlayback &p = m_playback[layer];
        if (state->kind == STATE_BLEND) {
            f32 weights[STATE_MACHINE_MAX_BLEND_CLIPS];
            for (u32 i = 0; i < state->weight_expressions.size(); ++i) {
                const f32 w = evaluate(*state, state->weight_expressions[i], layer);
                weights[i] = w >= 0.0f ? w : 0.0f;
            }
            m_blender->set_clip_weights(p.animation, weights);
        } else if (timed_by_variable) {
            const f32 v = m_variables[state->time_variable];
            m_blender->set_time(p.animation, v > p.length ? p.length : (v > 0.0f ? v : 0.0f), false);
        }
        const f32 ratio = m_blender->length_ratio(p.animation);
        // dt 0.03 at speed 1 and ratio 1.5 adds 0.02. A ratio that is not above 0 leaves the time
        // where it is.
        if (ratio > 0.0f)
            p.time += f64(dt * p.speed / ratio);

        // At most one trigger per layer and update; the next waits at the cursor.
        u32 triggered = 0;
        bool has_trigger = false;
        const f32 d = f32(p.time) / p.length_ratio;
        const Array<TimedEvent> &events = state->timed_events;
        while (p.event_cursor < events.size() && !(d < events[p.event_cursor].time)) {
            const TimedEvent &e = events[p.event_cursor];
            // Stays at the cursor for leave_state, which records it.
            if (e.kind == TIMED_ON_EXIT)
                break;
            if (e.kind == TIMED_TRIGGER && !timed_by_variable) {
                if (has_trigger)
                    break;
                triggered = e.event;
                has_trigger = true;
            } else if (e.kind == TIMED_EMIT && !timed_by_variable) {
                append_animation_event(out, e.event, m_unit);
            }
            ++p.event_cursor;
        }
        // Waits for an update without a timed trigger. end_fired is cleared only by entering a
        // state, so a looping state sends its end event once per entry. With length 2 and lead
        // time 0.25 it is due once time passes 1.75.
        if (!p.end_fired && !has_trigger && p.time > f64(p.length - state->end_lead_time)) {
            p.end_fired = 1;
            triggered = state->end_event;
            has_trigger = triggered != 0;
        }
        if (p.time > p.length) {
            const AnimationPlayer::Time now = m_blender->time_and_loops(p.animation);
            // The blender's loop count decides whether the layer wrapped; while it is unchanged,
            // time runs on past the length. Rewinding the cursor lets timed events fire again in
            // the new loop, but on-enter events are then passed without a record.
            if (now.loops != p.loops) {
                p.time = now.time;
                p.loops = now.loops;
                p.event_cursor = 0;
                if (state->kind == STATE_CLIP && state->clips.size() > 1 && state->selection_mode != 0) {
                    const AnimationResource *previous = m_blender->dominant_clip(p.animation, p.length_ratio);
                    const AnimationResource *c = choose_clip(*state, m_seeds[layer], p.length_ratio, previous);
                    if (c) {
                        p.length = c->length();
                        m_blender->switch_clip(p.animation, *c, true);
                    }
                }
            }
        }
        const f32 speed = evaluate(*state, state->speed_expression, layer);
        p.speed = timed_by_variable ? 0.0f : (speed >= 0.0f ? speed : 0.0f);
        m_blender->set_speed(p.animation, p.speed);

        // Comes after this layer's time and speed are settled, because it can change the state of
        // any layer, this one included. From here on state may no longer be the current one.
        if (has_trigger)
            trigger_event(triggered, nullptr);
        // The trigger may have entered another state, which ends any pending transition.
        LayerPlayback &after = m_playback[layer];
        if (after.pending) {
            // With 0.02 remaining, dt 0.03 at speed 1 gives -0.01 and the transition is taken;
            // exactly 0 waits for another update.
            after.pending_remaining -= f64(dt * after.speed);
            if (!(after.pending_remaining >= 0.0)) {
                // Both are needed after enter_state has replaced the current state and reset the
                // playback.
                const StateMachineState *left = m_current[layer];
                const u32 clip_event = after.pending_clip_event;
                enter_state(layer, &m_resource->layers[layer].states[after.pending_target], after.pending_blend);
                if (clip_event != 0) {
                    f32 q = 1.0f;
                    const AnimationResource *c = m_blender->dominant_clip(m_playback[layer].animation, q);
                    const AnimationEvent e =
                        c ? AnimationResource::find_event(*c, clip_event, 0.0f, left->loop != 0) : AnimationEvent{0, 0};
                    set_layer_time(layer, e.time / q);
                }
            }
        }
    }
    // The blender's own events go out last and are then cleared, so each is passed on once.
    for (u32 event : m_blender->events)
        append_animation_event(out, event, m_unit);
    m_blender->events.clear();
}

} // namespace ironfern
