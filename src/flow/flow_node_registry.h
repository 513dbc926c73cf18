// The process-wide table of flow node types: up to four callbacks per 32-bit type id, filled at start-up by the
// node library and by plug-ins, and looked up on every node dispatch. Main thread only, no lock; registration,
// removal and lookup do nothing (lookups find nothing) while the table does not exist.
#pragma once

#include "foundation/hash_map.h"

namespace ironfern {

struct FlowInstance;

// What trigger and event callbacks are told about the node they run for. Lives on the dispatcher's stack.
struct FlowNodeContext {
    u32 type;
    u16 node;
    // The input event through which the node was reached; FLOW_PULLED when its data is pulled.
    u16 input_event;
    // The node's output event lists, just past its static block.
    const u8 *output_events;
};

using FlowTriggerFunction = void (*)(FlowInstance *instance, const FlowNodeContext *context, void **slots,
                                     u32 slot_count);
using FlowSetVariableFunction = void (*)(FlowInstance *instance, void **slots, u32 type, const void *value);
using FlowSetNestedFunction = void (*)(FlowInstance *parent, FlowInstance *child, void **slots);
// The whole work of a node type that only reads its slots and writes results to them (no events, no context, the
// same whatever the input event): data holds size bytes of instance data, offsets the node's count slot offsets
// (unaligned u32: FLOW_UNCONNECTED for an unconnected slot, the others only known to leave 4 bytes in the data).
// Dispatch runs it without building a slots array.
using FlowValueFunction = void (*)(u8 *data, u64 size, const u8 *offsets, u32 count);
// The trigger of an action node type read from the node's slot offsets (as a value routine reads them: unaligned
// u32, FLOW_UNCONNECTED or an offset whose first 4 bytes lie in the instance data) rather than from a slots array,
// with the instance and the node's context as a trigger gets them. Dispatch runs it without building the array.
using FlowActionFunction = void (*)(FlowInstance *instance, const FlowNodeContext *context, const u8 *offsets,
                                    u32 count);

struct FlowNodeDescriptor {
    FlowTriggerFunction trigger;
    FlowTriggerFunction event;
    FlowSetVariableFunction set_variable;
    FlowSetNestedFunction set_nested;
    // Set with set_flow_node_value; dispatch runs it only while trigger is flow_value_node_trigger.
    FlowValueFunction value;
    // Set with set_flow_node_action; dispatch runs it only while trigger is flow_action_node_trigger.
    FlowActionFunction action;
};

using FlowNodeDescriptorTable = HashMap<u32, FlowNodeDescriptor, U32KeyHash>;

// Sized to hold the whole node library without a rehash.
inline constexpr u32 FLOW_NODE_TABLE_BUCKETS = 640;
inline constexpr u32 FLOW_NODE_TABLE_SPARE = 86;

// Null until created and after it is destroyed.
FlowNodeDescriptorTable *flow_node_descriptor_table();

// Creates the table from the default allocator (null stays null when that fails); destroying empties and frees it.
void create_flow_node_descriptor_table();
void destroy_flow_node_descriptor_table();

// Each stores one callback of the type, inserting a zero-filled entry first when the type is new; a later call for
// the same type and callback replaces the earlier one.
void set_flow_node_trigger(u32 type, FlowTriggerFunction trigger);
void set_flow_node_event(u32 type, FlowTriggerFunction event);
void set_flow_node_set_variable(u32 type, FlowSetVariableFunction set_variable);
void set_flow_node_set_nested(u32 type, FlowSetNestedFunction set_nested);
// Stores the value routine and flow_value_node_trigger as the type's trigger. A later trigger of its own takes the
// routine's place in dispatch (a wrapper may still run it through flow_value_node_trigger).
void set_flow_node_value(u32 type, FlowValueFunction value);
// The trigger of value node types: runs the type's value routine over the slots array, whose entries outside the
// instance data count as unconnected.
void flow_value_node_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 slot_count);
// Stores the action routine and flow_action_node_trigger as the type's trigger; as with value routines, a later
// trigger of its own takes the routine's place in dispatch.
void set_flow_node_action(u32 type, FlowActionFunction action);
// The trigger of action node types: runs the type's action routine over the slots array, whose entries outside the
// instance data count as unconnected.
void flow_action_node_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 slot_count);
// Erases every callback of the type; an unknown type is left alone.
void remove_flow_node_type(u32 type);

// The type's entry, or null. The pointer stays valid until the table next changes.
const FlowNodeDescriptor *find_flow_node_descriptor(u32 type);
// Changes whenever a type is registered or removed and when the table is created or destroyed, so that a caller
// may keep an entry pointer for as long as it stays the same.
namespace flow_node_registry_detail {
extern u32 g_generation;

// Dispatch asks for the same few hundred types over and over: each type is looked up in the table once and then
// found in a direct-mapped memo by its low bits (type ids are hashes) and one compare. The callbacks dispatch calls
// are copied in, so a hit costs no further load before the call; value is the type's value routine while its
// trigger is flow_value_node_trigger, else null. Every change to the table empties the memo (when anything was
// remembered since it was last emptied): an empty entry holds a type whose low bits are not its index, which no
// lookup matches. An unknown type is never remembered.
struct DispatchMemo {
    u32 type = 0;
    FlowTriggerFunction trigger = nullptr;
    FlowTriggerFunction event = nullptr;
    FlowSetVariableFunction set_variable = nullptr;
    FlowValueFunction value = nullptr;
    // The type's action routine while its trigger is flow_action_node_trigger, else null.
    FlowActionFunction action = nullptr;
};
static_assert(sizeof(DispatchMemo) == 48);
inline constexpr u32 DISPATCH_MEMO_SIZE = 1024;
struct DispatchMemoTable {
    DispatchMemo entries[DISPATCH_MEMO_SIZE];
    // Every entry empty.
    constexpr DispatchMemoTable()
    {
        for (u32 i = 0; i < DISPATCH_MEMO_SIZE; ++i)
            entries[i].type = ~i;
    }
};
extern DispatchMemoTable g_dispatch_memo;
const DispatchMemo *remember_flow_node_descriptor(u32 type);
} // namespace flow_node_registry_detail
inline u32 flow_node_table_generation() { return flow_node_registry_detail::g_generation; }

// The trigger, event and set-variable callbacks of find_flow_node_descriptor, through the memo: null for an unknown
// type, else a copy that stays valid until the next dispatch lookup.
inline const flow_node_registry_detail::DispatchMemo *dispatch_flow_node_callbacks(u32 type)
{
    namespace d = flow_node_registry_detail;
    const d::DispatchMemo &memo = d::g_dispatch_memo.entries[type & (d::DISPATCH_MEMO_SIZE - 1)];
    if (memo.type == type) [[likely]]
        return &memo;
    return d::remember_flow_node_descriptor(type);
}

} // namespace ironfern
