// The record by which an engine system that finishes something later (a simple animation reaching its end, a story
// passing an event marker, a sound event ending) calls one flow node back: the node's running instance copied by
// value, the handle of the unit that owns it, and the node reference to deliver. The record travels as the
// 120-byte payload an engine callback carries (EventCallback, SimpleAnimationOptions, SoundEventCallback), its
// function given the payload's address. It is delivered only while the owner unit lives, since the instance copy
// points into that owner's flow data. Main thread only.
//   DeferredNodeEvent record;
//   make_deferred_node_event(record, instance, context, context->node, 2, deliver_deferred_node_event);
//   world->sound_world()->set_event_callback(id, sound_event_callback(record));
#pragma once

#include "flow/flow_instance.h"
#include "sound/sonella_system.h"
#include "world/storyteller.h"

namespace ironfern {

struct SimpleAnimationOptions;

// What the callback is given the address of.
struct DeferredNodeEventPayload {
    FlowInstance instance;
    // The instance's unit; for one without a unit the unit of its context's level when that lives; else 0 (such a
    // record is never delivered).
    UnitHandle owner;
    // The creating call's node index (low half) and input event (high half).
    u32 context_word;
    // Node index in the low 16 bits, input event in the high 16 bits.
    u32 reference;
};

struct DeferredNodeEvent {
    void (*callback)(void *payload);
    DeferredNodeEventPayload payload;
};

static_assert(sizeof(DeferredNodeEventPayload) <= sizeof(EventCallback::payload));
static_assert(sizeof(DeferredNodeEventPayload) <= sizeof(SoundEventCallback::state));

void make_deferred_node_event(DeferredNodeEvent &out, FlowInstance *instance, const FlowNodeContext *context,
                              u16 node, u16 input_event, void (*callback)(void *payload));

// The node event of the record's reference on its instance copy, when the owner unit still lives; otherwise nothing.
void deliver_deferred_node_event(void *payload);

// The record in the form each keeper takes it.
EventCallback story_event_callback(const DeferredNodeEvent &record);
SoundEventCallback sound_event_callback(const DeferredNodeEvent &record);
void set_simple_animation_completion(SimpleAnimationOptions &options, const DeferredNodeEvent &record);

} // namespace ironfern
