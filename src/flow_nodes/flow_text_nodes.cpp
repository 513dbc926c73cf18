// The text helpers of the flow-control group and its print node. Every text is read within its 128 bytes and the
// flow's data, so a value without a terminator gives its first 127 characters; a text is written only where the
// data holds all of it.
#include "flow/flow_node_routines.h"
#include "flow_nodes/flow_control_nodes.h"
#include "flow_nodes/flow_slot_room.h"
#include "foundation/log.h"

#include <cstdio>

namespace ironfern {
namespace flow_control_nodes_detail {

// The text goes straight to a %s format, so it must not be null; the callers here pass local
// arrays.
void write_flow_text(const FlowInstance &instance, void *slot, const char *text)
{
    if (!flow_slot_holding(instance, slot, sizeof(FlowString)))
        return;
    // Zeroing gives the value id 0 and clears the bytes after the text, so nothing of the slot's
    // former string survives the copy.
    FlowString value{};
    std::snprintf(value.text, sizeof value.text, "%s", text);
    std::memcpy(slot, &value, sizeof value);
}

void string_concat(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    if (count < 3)
        return;
    // Two texts of 127 characters and a terminator take 255 of the 256 bytes, so the join itself
    // never cuts. The write does: texts of 100 and 60 characters store all of the first and 27 of
    // the second.
    char a[FLOW_STRING_CAPACITY], b[FLOW_STRING_CAPACITY], joined[2 * FLOW_STRING_CAPACITY] = {};
    // With either input unconnected the result is empty, not the other text.
    if (slots[0] && slots[1]) {
        read_flow_text_within(*instance, slots[0], a);
        read_flow_text_within(*instance, slots[1], b);
        std::snprintf(joined, sizeof joined, "%s%s", a, b);
    }
    write_flow_text(*instance, slots[2], joined);
}

// Both absent counts as equal; one absent as different.
bool texts_equal(const FlowInstance &instance, void **slots)
{
    if (!slots[0] || !slots[1])
        return !slots[0] && !slots[1];
    char a[FLOW_STRING_CAPACITY], b[FLOW_STRING_CAPACITY];
    // Only null slots count as absent: a connected slot with no text bytes left in the data reads
    // as empty and equals an empty text.
    read_flow_text_within(instance, slots[0], a);
    read_flow_text_within(instance, slots[1], b);
    return std::strcmp(a, b) == 0;
}

void string_equals(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    if (count >= 3)
        write_flow_slot<u32>(slots[2], texts_equal(*instance, slots) ? 1u : 0u);
}

void string_not_equals(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    if (count >= 3)
        write_flow_slot<u32>(slots[2], texts_equal(*instance, slots) ? 0u : 1u);
}

// Counts bytes before the terminator, at most 127, and stores them as a float: "abc" gives 3.0, an
// unconnected slot 0.0.
void string_length(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    if (count < 2)
        return;
    char text[FLOW_STRING_CAPACITY];
    read_flow_text_within(*instance, slots[0], text);
    write_flow_slot<f32>(slots[1], f32(std::strlen(text)));
}

// Only the text is carried over: the source's id is skipped and the target gets id 0. An
// unconnected source empties the target.
void string_copy(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    if (count < 2)
        return;
    char text[FLOW_STRING_CAPACITY];
    read_flow_text_within(*instance, slots[0], text);
    write_flow_text(*instance, slots[1], text);
}

void print(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    // A slot beyond the count is treated as unconnected, and reads as an empty text below.
    const void *first = count >= 1 ? slots[0] : nullptr, *second = count >= 2 ? slots[1] : nullptr;
    if (first || second) {
        char a[FLOW_STRING_CAPACITY], b[FLOW_STRING_CAPACITY], line[2 * FLOW_STRING_CAPACITY];
        read_flow_text_within(*instance, first, a);
        read_flow_text_within(*instance, second, b);
        std::snprintf(line, sizeof line, "%s%s", a, b);
        log_info("Flow", line);
    }
    // Fires even when nothing was logged, so the flow continues past a print node without inputs.
    fire_flow_output(instance, context, 0, 1);
}

void register_flow_text_nodes()
{
    namespace t = flow_control_node_types;
    set_flow_node_trigger(t::STRING_CONCAT, string_concat);
    set_flow_node_trigger(t::STRING_EQUALS, string_equals);
    set_flow_node_trigger(t::STRING_NOT_EQUALS, string_not_equals);
    set_flow_node_trigger(t::STRING_LENGTH, string_length);
    // Several node types share the one copy routine.
    for (u32 type : t::STRING_COPY)
        set_flow_node_trigger(type, string_copy);
    set_flow_node_trigger(t::PRINT, print);
}

} // namespace flow_control_nodes_detail
} // namespace ironfern
