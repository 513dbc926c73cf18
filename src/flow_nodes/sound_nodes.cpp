/*
 * Plays sound events from a flow and adjusts the ones that are playing. The play node picks a
 * source, triggers the event on the world's sound interface and stores the playing id as a float
 * in its slot 4; a later stop, or a parameter node wired to that value, finds the sound through
 * it. The end of a sound comes back later as a deferred event that re-enters the node as an input
 * event and fires its third output. Without a sound interface, triggers return without firing an
 * output.
 */
#include "flow_nodes/animation_nodes.h"

#include "flow/flow_node_routines.h"
#include "flow_nodes/deferred_node_event.h"
#include "flow_nodes/unit_node_slots.h"
#include "flow_nodes/value_node_slots.h"
#include "sound/sonella_world_interface.h"
#include "world/unit.h"
#include "world/world.h"

#include <cstring>

namespace ironfern {
namespace sound_nodes_detail {

// Output 0 fires after a play, 1 after a stop and 2 when the sound finishes.
constexpr u32 PLAY_OUTPUTS = 3;
constexpr f32 NOT_PLAYING = -1.0f;

void *slot_at(void **slots, u32 count, u32 i) { return i < count ? slots[i] : nullptr; }

// The world's sound interface; none for a flow without a world and for a world made without sound.
SonellaWorldInterface *sound_of(const FlowInstance *instance)
{
    World *world = instance->context ? instance->context->world : nullptr;
    SonellaWorldInterface *sound = world ? world->sound_world() : nullptr;
    // An interface that was asked to be disabled counts as none, so callers need only the null
    // check.
    return sound && !sound->requested_disabled() ? sound : nullptr;
}

// Whether output event list k of the node has a target, read within the checked resource.
bool output_connected(const FlowInstance *instance, const FlowNodeContext *context, u32 k)
{
    // The lists lie back to back, each a u32 count followed by that many 4-byte entries, so list k
    // is reached by stepping over the earlier ones. With counts 2, 0, 1 the third list starts at
    // byte 12 + 4 = 16.
    const u8 *begin = instance->resource->bytes(), *end = begin + instance->resource->checked_size();
    const u8 *list = context->output_events;
    if (!list || list < begin || list > end)
        return false;
    for (u32 i = 0;; ++i) {
        if (end - list < 4)
            return false;
        u32 n;
        std::memcpy(&n, list, 4);
        if (i == k)
            return n != 0;
        // Dividing the bytes left, rather than multiplying n, keeps a huge count from wrapping;
        // past this check the step below cannot pass the end.
        if (u64(end - list - 4) / 4 < n)
            return false;
        list += 4 + 4ull * n;
    }
}

// A connected unit slot wins over a position, and a position over the default source. out_dead
// tells a unit that is gone from a source the sound interface refused: the first ends the trigger
// silently, the second still fires output 0.
u32 play_source(const FlowInstance *instance, SonellaWorldInterface &sound, void **slots, u32 count, bool &out_dead)
{
    const ValueNodeSlots s(instance, slots, count);
    out_dead = false;
    if (s.connected(1)) {
        Unit *unit = flow_slot_unit(slots[1]);
        if (!unit) {
            out_dead = true;
            return SOUND_REFUSED;
        }
        u64 name = 0;
        i32 node = 0;
        // The upper 32 bits of a 64-bit id serve as the IdString32. An unconnected name or an
        // unknown node ends up as node 0.
        if (read_flow_slot_id64(instance, slot_at(slots, count, 2), name))
            node = unit->scene_graph.node_index(IdString32::from_id(u32(name >> 32)));
        return sound.source_for_unit(unit->handle, unit->scene_graph, node < 0 ? 0 : node);
    }
    if (s.connected(3, sizeof(Vector3))) {
        const Vector3 p = s.read<Vector3>(3);
        Matrix4x4 pose = Matrix4x4::identity();
        // Elements 12 to 14 hold the translation; the rotation stays identity.
        pose.m[12] = p.x;
        pose.m[13] = p.y;
        pose.m[14] = p.z;
        return sound.create_source_at_pose(pose);
    }
    return sound.default_source();
}

void play_sound_event(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    SonellaWorldInterface *sound = sound_of(instance);
    if (!sound)
        return;
    if (context->input_event == 1) {
        u32 id = 0;
        // Only a value that converts to an id is stopped, but the slot is reset and output 1 fires
        // either way.
        if (flow_float_id(s.read<f32>(4, NOT_PLAYING), id))
            sound->stop(id);
        s.write<f32>(4, NOT_PLAYING);
        fire_flow_output(instance, context, 1, PLAY_OUTPUTS);
        return;
    }
    if (context->input_event != 0)
        return;
    u64 event = 0;
    read_flow_slot_id64(instance, slot_at(slots, count, 0), event);
    bool dead = false;
    const u32 source = play_source(instance, *sound, slots, count, dead);
    if (dead)
        return;
    const u32 id = source == SOUND_REFUSED ? SOUND_REFUSED : sound->trigger_event(u32(event >> 32), source, nullptr);
    // The slot is written before output 0 fires, so nodes run by that output already read the new
    // id, or -1 after a refusal.
    s.write<f32>(4, id == SOUND_REFUSED ? NOT_PLAYING : f32(id));
    fire_flow_output(instance, context, 0, PLAY_OUTPUTS);
    // The finish callback is set only for a sound that started and when something is wired to
    // output 2.
    if (id == SOUND_REFUSED || !output_connected(instance, context, 2))
        return;
    DeferredNodeEvent record;
    make_deferred_node_event(record, instance, context, context->node, 2, deliver_deferred_node_event);
    sound->set_event_callback(id, sound_event_callback(record));
}

// The finish, delivered through the node's deferred event as input event 2.
void play_sound_event_event(FlowInstance *instance, const FlowNodeContext *context, void **, u32)
{
    // The finish arrives outside the trigger that started the sound, so the instance is refreshed
    // from its parent before the nodes behind the output run.
    instance->refresh_from_parent();
    fire_flow_output(instance, context, context->input_event, PLAY_OUTPUTS);
}

// The playing id of slot 0 when every slot is connected and the world has sound.
SonellaWorldInterface *parameter_target(const FlowInstance *instance, void **slots, u32 count, u32 &out_id)
{
    const ValueNodeSlots s(instance, slots, count);
    SonellaWorldInterface *sound = sound_of(instance);
    if (!sound || !s.connected(0) || !s.connected(1) || !s.connected(2))
        return nullptr;
    return flow_float_id(s.read<f32>(0), out_id) ? sound : nullptr;
}

// Sets a parameter whose value is itself an id: slot 2 names the parameter and the upper half of
// slot 1's 64-bit id is the value. The slots are indexed directly because parameter_target has
// already found them connected.
void set_sound_parameter_value(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    u32 id = 0;
    u64 value = 0;
    SonellaWorldInterface *sound = parameter_target(instance, slots, count, id);
    if (sound && read_flow_slot_id64(instance, slots[1], value))
        sound->set_parameter_id(id, read_flow_slot<u32>(slots[2]), u32(value >> 32));
}

void set_sound_parameter(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    u32 id = 0;
    if (SonellaWorldInterface *sound = parameter_target(instance, slots, count, id))
        sound->set_parameter(id, read_flow_slot<u32>(slots[2]), read_flow_slot<f32>(slots[1]));
}

} // namespace sound_nodes_detail

// Only the play node needs an event callback beside its trigger, since the parameter nodes finish
// their work at once.
void register_sound_nodes()
{
    namespace snd = sound_nodes_detail;
    namespace types = animation_node_types;
    set_flow_node_trigger(types::PLAY_SOUND_EVENT, snd::play_sound_event);
    set_flow_node_event(types::PLAY_SOUND_EVENT, snd::play_sound_event_event);
    set_flow_node_trigger(types::SET_SOUND_PARAMETER_VALUE, snd::set_sound_parameter_value);
    set_flow_node_trigger(types::SET_SOUND_PARAMETER, snd::set_sound_parameter);
}

} // namespace ironfern
