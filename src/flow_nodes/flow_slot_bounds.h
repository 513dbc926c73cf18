// Writes of values wider than four bytes into a node's slot: the compiled data's check proves only the slot's first
// four bytes inside the flow's instance data, so a Vector3 or a string is written only when all of it fits there.
// Main thread, as every node callback.
#pragma once

#include "flow/flow_instance.h"
#include "flow/flow_node_routines.h"

namespace ironfern {

// Whether `bytes` bytes at the slot lie inside the instance's own data (false for an unconnected slot).
inline bool flow_slot_fits(const FlowInstance *instance, const void *slot, u32 bytes)
{
    if (!slot || !instance || !instance->resource || !instance->instance_data)
        return false;
    const u8 *at = static_cast<const u8 *>(slot), *begin = instance->instance_data;
    return at >= begin && u64(at - begin) + bytes <= instance->resource->instance_template_size();
}

template <class T> void write_wide_flow_slot(const FlowInstance *instance, void *slot, const T &value)
{
    if (flow_slot_fits(instance, slot, sizeof(T)))
        write_flow_slot<T>(slot, value);
}

// A string slot set to id 0 and the text (at most 127 characters, terminated).
void write_flow_text(const FlowInstance *instance, void *slot, const char *text);

} // namespace ironfern
