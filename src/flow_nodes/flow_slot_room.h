// Reads and writes of slot values longer than 4 bytes (vectors, quaternions, identifiers, texts). The check of a
// compiled flow guarantees 4 bytes of instance data at each connected slot and no more: a longer value is read and
// written only when the flow's own data holds it at the slot, and a text is read up to the end of the data when
// that comes before its 128 bytes. Main thread, as every node callback.
#pragma once

#include "flow/flow_instance.h"
#include "flow/flow_value.h"
#include "foundation/id_string.h"

#include <cstring>

namespace ironfern {

// Bytes of the instance's own data at and after the slot; 0 for a null slot or one outside that data.
inline u32 flow_slot_room(const FlowInstance &instance, const void *slot)
{
    if (!slot || !instance.resource || !instance.instance_data)
        return 0;
    const u8 *at = static_cast<const u8 *>(slot), *begin = instance.instance_data;
    const u32 size = instance.resource->instance_template_size();
    if (at < begin || at >= begin + size)
        return 0;
    return u32(begin + size - at);
}

// The slot when the data holds `bytes` there, else null (as if unconnected).
inline void *flow_slot_holding(const FlowInstance &instance, void *slot, u32 bytes)
{
    return flow_slot_room(instance, slot) >= bytes ? slot : nullptr;
}

// The text of a string value at the slot (after its u32 id): at most 127 characters, ending where the data ends;
// empty for an unconnected slot.
inline void read_flow_text_within(const FlowInstance &instance, const void *slot, char (&out)[FLOW_STRING_CAPACITY])
{
    std::memset(out, 0, sizeof out);
    const u32 room = flow_slot_room(instance, slot);
    if (room <= 4)
        return;
    const u32 bytes = room - 4 < FLOW_STRING_CAPACITY - 1 ? room - 4 : FLOW_STRING_CAPACITY - 1;
    std::memcpy(out, static_cast<const u8 *>(slot) + 4, bytes);
}

// The IdString32 of the text of a string value at the slot, read as read_flow_text_within reads it, hashed in place.
inline u32 flow_text_id32_within(const FlowInstance &instance, const void *slot)
{
    const u32 room = flow_slot_room(instance, slot);
    const u8 *text = static_cast<const u8 *>(slot) + 4;
    const u32 limit = room <= 4 ? 0 : room - 4 < FLOW_STRING_CAPACITY - 1 ? room - 4 : FLOW_STRING_CAPACITY - 1;
    const void *end = limit ? std::memchr(text, 0, limit) : nullptr;
    const u32 length = end ? u32(static_cast<const u8 *>(end) - text) : limit;
    return IdString32::from_data(length, text).id;
}

// The IdString64 an identifier value at the slot stands for (its id when its flag is set, else the hash of the
// text it holds), read within the data; 0 when the data does not hold its 16 bytes.
inline u64 flow_id64_within(const FlowInstance &instance, const void *slot)
{
    if (flow_slot_room(instance, slot) < sizeof(FlowId64))
        return 0;
    u32 hashed;
    std::memcpy(&hashed, slot, 4);
    if (hashed) {
        u64 id;
        std::memcpy(&id, static_cast<const u8 *>(slot) + FLOW_STRING_ID_OFFSET, 8);
        return id;
    }
    char text[FLOW_STRING_CAPACITY];
    read_flow_text_within(instance, slot, text);
    return IdString64(text).id;
}

} // namespace ironfern
