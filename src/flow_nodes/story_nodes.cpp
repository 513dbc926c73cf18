/*
 * Lets a flow play, stop and reverse a level's stories, switch the level's sound scape items and
 * raise an event of its own flow by name. The story node keeps the id of the story it started as a
 * float in slot 5, and its later stop and reverse inputs act on that id. Markers the story passes
 * return as deferred events numbered from 3, which the event callback passes on to the output of
 * the same number.
 */
#include "flow_nodes/animation_nodes.h"

#include "flow/flow_node_routines.h"
#include "flow_nodes/deferred_node_event.h"
#include "flow_nodes/unit_node_slots.h"
#include "flow_nodes/value_node_slots.h"
#include "world/level.h"
#include "world/storyteller.h"
#include "world/world.h"

#include <cstring>

namespace ironfern {
namespace story_nodes_detail {

constexpr u32 STORY_OUTPUTS = 3;
constexpr f32 NO_STORY_ID = -1.0f;

// The bound matters because slots[count] is not a slot but the node's static block.
void *slot_at(void **slots, u32 count, u32 i) { return i < count ? slots[i] : nullptr; }

Level *level_of(const FlowInstance *instance) { return instance->context ? instance->context->level : nullptr; }

// May be null even for a live level, so callers test it before use.
Storyteller *storyteller_of(const Level &level) { return level.world().storyteller(); }

// Story i's event-marker id, when the instance data holds it.
bool story_event_id(const FlowInstance *instance, const PlayLevelStoryBlock &block, u32 i, u32 &out)
{
    // The sum is taken in 64 bits so a large offset cannot wrap past the check. With events at
    // 100, story event 2 lies at 108 and needs at least 112 bytes of data.
    const u64 at = u64(block.events) + 4ull * i;
    if (at + 4 > instance->resource->instance_template_size())
        return false;
    std::memcpy(&out, instance->instance_data + at, 4);
    return true;
}

// Starts the story, applies the connected settings to it, fires output 0 and then hooks up the
// markers. A missing level or a story that fails to start leaves -1 in slot 5, and output 0 still
// fires.
void play(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count, Level *level,
          const PlayLevelStoryBlock &block)
{
    const ValueNodeSlots s(instance, slots, count);
    const i32 played = level ? level->play_story_at(block.story) : -1;
    s.write<f32>(5, played < 0 ? NO_STORY_ID : f32(played));
    Storyteller *storyteller = level && played >= 0 ? storyteller_of(*level) : nullptr;
    if (storyteller) {
        const u32 id = u32(played);
        if (s.connected(0))
            storyteller->set_time(id, s.read<f32>(0));
        if (s.connected(1))
            storyteller->set_speed(id, s.read<f32>(1));
        char mode[FLOW_STRING_CAPACITY];
        if (read_flow_slot_text(instance, slot_at(slots, count, 2), mode)) {
            static const char *const MODES[] = {"none", "loop", "ping_pong"};
            // The index of the matching text is the mode passed on, so "ping_pong" gives 2; any
            // other text leaves the story's mode as it is.
            for (u32 m = 0; m < 3; ++m)
                if (std::strcmp(mode, MODES[m]) == 0)
                    storyteller->set_loop_mode(id, m);
        }
        // One connected end is enough to set a range; without slot 4 the range runs to the story's
        // length.
        if (s.connected(3) || s.connected(4))
            storyteller->set_loop_range(id, s.read<f32>(3), s.connected(4) ? s.read<f32>(4) : storyteller->length(id));
    }
    fire_flow_output(instance, context, 0, STORY_OUTPUTS);
    if (!storyteller)
        return;
    // The node's output events past the first three report the markers; the input event names the output.
    for (u32 i = 0; i < block.event_count && i < 0xffffu - STORY_OUTPUTS; ++i) {
        u32 track = 0;
        // Offsets only grow with i, so once one lies outside the data the rest do too.
        if (!story_event_id(instance, block, i, track))
            break;
        DeferredNodeEvent record;
        // Marker i is recorded as input event 3 + i. The loop's limit keeps i at 65531 or less, so
        // the largest number is 65534 and the u16 cast loses nothing.
        make_deferred_node_event(record, instance, context, context->node, u16(STORY_OUTPUTS + i),
                                 deliver_deferred_node_event);
        storyteller->set_track_callback(u32(played), track, story_event_callback(record));
    }
}

void play_level_story(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    PlayLevelStoryBlock block;
    const void *static_block = slots[count];
    const u32 size = flow_static_size(slots, count, context);
    // A block without a story makes the node do nothing for every input, stop and reverse
    // included.
    block.story = read_flow_static<u32>(static_block, size, 0, PlayLevelStoryBlock::NO_STORY);
    block.event_count = read_flow_static<u32>(static_block, size, 4);
    block.events = read_flow_static<u32>(static_block, size, 8);
    if (block.story == PlayLevelStoryBlock::NO_STORY)
        return;
    Level *level = level_of(instance);
    u32 id = 0;
    const bool has_id = flow_float_id(s.read<f32>(5, NO_STORY_ID), id);
    switch (context->input_event) {
    case 0:
        play(instance, context, slots, count, level, block);
        return;
    case 1:
        // Output 1 fires and the slot is cleared even when there was nothing to stop.
        if (level && has_id && storyteller_of(*level))
            storyteller_of(*level)->stop(id);
        s.write<f32>(5, NO_STORY_ID);
        fire_flow_output(instance, context, 1, STORY_OUTPUTS);
        return;
    case 2:
        // Unlike stop, reversing with no story stored fires no output.
        if (s.read<f32>(5, NO_STORY_ID) == NO_STORY_ID)
            return;
        if (level && has_id && storyteller_of(*level)) {
            Storyteller &storyteller = *storyteller_of(*level);
            // Negating the current speed makes the input a toggle: 1.5 becomes -1.5 and the next
            // trigger restores 1.5.
            storyteller.set_speed(id, -storyteller.speed(id));
        }
        fire_flow_output(instance, context, 2, STORY_OUTPUTS);
        return;
    default:
        return;
    }
}

// A story passing one of the node's markers: the marker's output, 3 and up, within the node's outputs.
void play_level_story_event(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    const u32 size = flow_static_size(slots, count, context);
    const u32 markers = read_flow_static<u32>(slots[count], size, 4);
    instance->refresh_from_parent();
    // The limit keeps 3 + markers from wrapping. A node with 2 markers has 5 outputs, so input
    // events 3 and 4 reach the marker outputs.
    if (markers < 0xffffu)
        fire_flow_output(instance, context, context->input_event, STORY_OUTPUTS + markers);
}

void set_level_sound_scape_source(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    const i32 source = s.read<i32>(0, -1);
    Level *level = level_of(instance);
    // An unconnected slot reads as -1, and negative values must be turned away before the cast to
    // u32 makes them large indices.
    if (source < 0 || !level)
        return;
    // Inputs 0 and 1 select the state of the same number, and any later input selects 2.
    const u32 state = context->input_event == 0 ? 0 : context->input_event == 1 ? 1 : 2;
    level->set_sound_scape_item_state(u32(source), state);
}

void trigger_flow_event_by_name(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    u32 name = 0;
    // The text is hashed to an IdString32 and raised on this same flow instance; an unreadable
    // slot raises nothing.
    if (read_flow_slot_name(instance, slot_at(slots, count, 0), name))
        instance->trigger_event(name);
}

} // namespace story_nodes_detail

// Only the story node gets an event callback, because its markers arrive after the trigger has
// returned.
void register_story_nodes()
{
    namespace snd = story_nodes_detail;
    namespace types = animation_node_types;
    set_flow_node_trigger(types::PLAY_LEVEL_STORY, snd::play_level_story);
    set_flow_node_event(types::PLAY_LEVEL_STORY, snd::play_level_story_event);
    set_flow_node_trigger(types::SET_LEVEL_SOUND_SCAPE_SOURCE, snd::set_level_sound_scape_source);
    set_flow_node_trigger(types::TRIGGER_FLOW_EVENT_BY_NAME, snd::trigger_flow_event_by_name);
}

} // namespace ironfern
