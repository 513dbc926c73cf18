// Helpers every node type of the library reads and writes its slots and static block through, so that compiled
// data cannot make a node read or write outside what it was given: output events past the type's count are not
// fired, texts are read within their 128 bytes, floats become integers clamped to the i32 range (NaN gives 0),
// unconnected (null) slots are never written, and static-block fields are read only inside the block.
// Main thread, as every node callback.
#pragma once

#include "flow/flow_instance.h"
#include "script/flow_string.h"

#include <cmath>
#include <cstring>

namespace ironfern {

// Fires output event k when the type has more than k output events.
inline void fire_flow_output(FlowInstance *instance, const FlowNodeContext *context, u32 k, u32 output_count)
{
    if (k < output_count)
        instance->fire_output_event(context, k);
}

// The value at a slot (zero when unconnected).
template <class T> T read_flow_slot(const void *slot)
{
    T value{};
    if (slot)
        std::memcpy(&value, slot, sizeof(T));
    return value;
}

// Writes the value when the slot is connected.
template <class T> void write_flow_slot(void *slot, const T &value)
{
    if (slot)
        std::memcpy(slot, &value, sizeof(T));
}

// The text of a string slot, at most 127 characters and always terminated, into out (128 bytes); empty when
// unconnected.
inline void read_flow_text(const void *slot, char (&out)[FLOW_STRING_CAPACITY])
{
    out[0] = 0;
    if (!slot)
        return;
    std::memcpy(out, static_cast<const u8 *>(slot) + 4, FLOW_STRING_CAPACITY - 1);
    out[FLOW_STRING_CAPACITY - 1] = 0;
}

// A float as an integer: truncated toward zero, clamped to the i32 range, NaN giving 0.
inline i32 flow_float_to_int(f32 value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0f)
        return 2147483647;
    if (value <= -2147483648.0f)
        return i32(-2147483647 - 1);
    return i32(value);
}

// The size of a node's static block, from its context: the bytes between the slots array's last entry and the
// output event lists. The block pointer is slots[slot_count] (null for an empty block).
inline u32 flow_static_size(void *const *slots, u32 slot_count, const FlowNodeContext *context)
{
    const u8 *block = static_cast<const u8 *>(slots[slot_count]);
    return block && context ? u32(context->output_events - block) : 0;
}

// The field of the static block at offset, or its default when the block is shorter than offset + sizeof(T).
template <class T> T read_flow_static(const void *block, u32 block_size, u32 offset, T fallback = T{})
{
    if (!block || u64(offset) + sizeof(T) > block_size)
        return fallback;
    T value;
    std::memcpy(&value, static_cast<const u8 *>(block) + offset, sizeof(T));
    return value;
}

} // namespace ironfern
