/*
 * Carries a call to a flow node from the time an engine system is given work until that system
 * reports back. make_deferred_node_event fills a record, and one of three converters copies its
 * payload as raw bytes into the engine's own callback structure. When the callback fires, the
 * bytes are copied out again and the node event runs if the owner still lives. Nothing is
 * allocated, so the record may be a local and a callback that never fires leaks nothing.
 */
#include "flow_nodes/deferred_node_event.h"

#include "animation/simple_animation_player.h"
#include "scene/unit_manager.h"
#include "world/level.h"

#include <cstring>

namespace ironfern {
namespace deferred_node_event_detail {

bool alive(UnitHandle handle)
{
    const UnitManager *manager = unit_manager();
    return handle != NO_UNIT_HANDLE && manager && manager->is_alive(handle);
}

// The sound system calls with the playing event as well, which the node does not need.
void deliver_sound_completion(void *state, const PlayingEvent &)
{
    DeferredNodeEvent record;
    std::memcpy(&record.payload, state, sizeof record.payload);
    // The sound system's callback type carries no pointer of ours: the payload names the function to call.
    void (*callback)(void *);
    // The function pointer lies directly behind the payload, where sound_event_callback put it;
    // the two layouts have to change together.
    std::memcpy(&callback, static_cast<const u8 *>(state) + sizeof record.payload, sizeof callback);
    if (callback)
        callback(&record.payload);
}

} // namespace deferred_node_event_detail

namespace dne = deferred_node_event_detail;

void make_deferred_node_event(DeferredNodeEvent &out, FlowInstance *instance, const FlowNodeContext *context,
                              u16 node, u16 input_event, void (*callback)(void *payload))
{
    out.callback = callback;
    out.payload.instance = *instance;
    UnitHandle owner = instance->unit ? instance->unit_handle : NO_UNIT_HANDLE;
    // A flow without a unit borrows its level's unit as the owner, so that its record has
    // something whose life can be checked.
    if (!instance->unit && instance->context && instance->context->level) {
        const UnitHandle level_unit = instance->context->level->level_unit_handle();
        owner = dne::alive(level_unit) ? level_unit : NO_UNIT_HANDLE;
    }
    out.payload.owner = owner;
    out.payload.context_word = context ? u32(context->node) | u32(context->input_event) << 16 : 0;
    // Node 7 with input event 2 packs to 0x00020007.
    out.payload.reference = u32(node) | u32(input_event) << 16;
}

void deliver_deferred_node_event(void *payload)
{
    // The event runs on a local copy, so the engine's buffer is neither changed nor needed while
    // the node executes.
    DeferredNodeEventPayload record;
    std::memcpy(&record, payload, sizeof record);
    if (dne::alive(record.owner))
        record.instance.node_event(record.reference);
}

EventCallback story_event_callback(const DeferredNodeEvent &record)
{
    EventCallback out;
    out.function = record.callback;
    std::memcpy(out.payload, &record.payload, sizeof record.payload);
    return out;
}

SoundEventCallback sound_event_callback(const DeferredNodeEvent &record)
{
    // Stricter than the check in the header, since the state also has to hold the function
    // pointer.
    static_assert(sizeof(DeferredNodeEventPayload) + sizeof(record.callback) <= sizeof(SoundEventCallback::state));
    SoundEventCallback out;
    if (!record.callback)
        return out;
    out.function = dne::deliver_sound_completion;
    std::memcpy(out.state, &record.payload, sizeof record.payload);
    std::memcpy(out.state + sizeof record.payload, &record.callback, sizeof record.callback);
    return out;
}

void set_simple_animation_completion(SimpleAnimationOptions &options, const DeferredNodeEvent &record)
{
    // Checked here because the header only declares SimpleAnimationOptions and cannot take the
    // size of its members.
    static_assert(sizeof(DeferredNodeEventPayload) <= sizeof(SimpleAnimationOptions::callback_data));
    options.end_callback = record.callback;
    std::memcpy(options.callback_data, &record.payload, sizeof record.payload);
}

} // namespace ironfern
