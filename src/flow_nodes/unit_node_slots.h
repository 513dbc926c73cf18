// Reads of the slots the unit node types share: a unit slot resolved to its live unit, and values wider than four
// bytes taken only when all of them lie inside the flow's instance data (the compiled data's check proves only a
// slot's first four bytes). Main thread, as every node callback.
#pragma once

#include "flow/flow_value.h"
#include "flow_nodes/flow_slot_bounds.h"
#include "flow_nodes/value_node_slots.h"
#include "foundation/id_string.h"
#include "scene/unit_manager.h"

namespace ironfern {

class Unit;

// The live unit whose handle the slot holds; null for an unconnected slot, handle 0 or a stale handle.
inline Unit *flow_slot_unit(const void *slot)
{
    const UnitHandle handle = read_flow_slot<u32>(slot);
    UnitManager *manager = unit_manager();
    return handle != NO_UNIT_HANDLE && manager ? manager->lookup(handle) : nullptr;
}

// The slots of an action routine (FlowActionFunction), read as a value routine reads its own.
inline ValueNodeOffsets action_slots(const FlowInstance *instance, const u8 *offsets, u32 count)
{
    return ValueNodeOffsets(instance->instance_data, instance->resource->instance_template_size(), offsets, count);
}

// True, with the value, when the slot is connected and the whole value lies in the instance data.
template <class T> bool read_wide_flow_slot(const FlowInstance *instance, const void *slot, T &out)
{
    if (!flow_slot_fits(instance, slot, sizeof(T)))
        return false;
    std::memcpy(&out, slot, sizeof(T));
    return true;
}

// The text of a string slot (at most 127 characters); false when it is unconnected or does not fit.
inline bool read_flow_slot_text(const FlowInstance *instance, const void *slot, char (&out)[FLOW_STRING_CAPACITY])
{
    out[0] = 0;
    if (!flow_slot_fits(instance, slot, sizeof(FlowString)))
        return false;
    read_flow_text(slot, out);
    return true;
}

// A name given as a string slot: the IdString32 of its text.
inline bool read_flow_slot_name(const FlowInstance *instance, const void *slot, u32 &out)
{
    char text[FLOW_STRING_CAPACITY];
    if (!read_flow_slot_text(instance, slot, text))
        return false;
    out = IdString32(text).id;
    return true;
}

// An IdString64 slot, hashing a text it holds; false when it is unconnected or does not fit.
inline bool read_flow_slot_id64(const FlowInstance *instance, const void *slot, u64 &out)
{
    if (!flow_slot_fits(instance, slot, sizeof(FlowId64)))
        return false;
    if (read_flow_slot<u32>(slot) == 0 && !flow_slot_fits(instance, slot, sizeof(FlowString)))
        return false;
    out = flow_id64_of(slot);
    return true;
}

inline void write_flow_id64(const FlowInstance *instance, void *slot, u64 id)
{
    write_wide_flow_slot(instance, slot, FlowId64{1, 0, id});
}

} // namespace ironfern
