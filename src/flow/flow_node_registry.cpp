/*
 * Keeps one process-wide table from node type to its callbacks, with a small memo in front of it
 * that copies the function pointers dispatch needs. The setters reach the table through entry_of,
 * which moves the generation on and empties the memo before an entry is handed out for writing, so
 * stale pointers are not kept. Value and action routines are registered behind adapter triggers
 * that turn slot pointers into offsets within the instance data. The table must be created first:
 * until then setters do nothing and lookups give null.
 */
#include "flow/flow_node_registry.h"

#include "flow/flow_instance.h"
#include "foundation/memory.h"

#include <cstdint>

namespace ironfern {
namespace flow_node_registry_detail {

FlowNodeDescriptorTable *g_table = nullptr;
// Starts at 1 so that a saved generation still at its initial 0, as in an unresolved
// FlowRepeatedNode, does not match.
u32 g_generation = 1;

constinit DispatchMemoTable g_dispatch_memo;
constexpr DispatchMemoTable EMPTY_MEMO;
// Whether an entry was remembered since the memo was last emptied.
bool g_memo_filled = false;

// The table changes: the generation moves on and the memo forgets everything.
void table_changes()
{
    ++g_generation;
    // The generation has moved even when this returns early, since holders outside the memo
    // compare it too; only the copy over the memo is saved, which matters when many types are
    // registered in a row.
    if (!g_memo_filled)
        return;
    g_dispatch_memo = EMPTY_MEMO;
    g_memo_filled = false;
}

const DispatchMemo *remember_flow_node_descriptor(u32 type)
{
    const FlowNodeDescriptor *descriptor = find_flow_node_descriptor(type);
    // An unknown type is not remembered: it is looked for (and reported by dispatch) every time.
    if (!descriptor)
        return nullptr;
    // Direct-mapped by the low bits of the type: types 5 and 5 + DISPATCH_MEMO_SIZE share an entry
    // and the later one replaces the earlier. The mask needs the size to be a power of two.
    DispatchMemo &memo = g_dispatch_memo.entries[type & (DISPATCH_MEMO_SIZE - 1)];
    g_memo_filled = true;
    // The value and action routines are copied only while their adapter is still the trigger. A
    // later set_flow_node_trigger leaves the old routine in the descriptor, and it must not run in
    // place of the new trigger.
    memo = {type,
            descriptor->trigger,
            descriptor->event,
            descriptor->set_variable,
            descriptor->trigger == flow_value_node_trigger ? descriptor->value : nullptr,
            descriptor->trigger == flow_action_node_trigger ? descriptor->action : nullptr};
    return &memo;
}

// Inserts the type if it is new. The caller writes through the pointer at once, before a lookup
// could fill the memo again with the old callbacks.
FlowNodeDescriptor *entry_of(u32 type)
{
    if (!g_table)
        return nullptr;
    table_changes();
    return &g_table->get_or_insert(type);
}

} // namespace flow_node_registry_detail

namespace fnrd = flow_node_registry_detail;

FlowNodeDescriptorTable *flow_node_descriptor_table() { return fnrd::g_table; }

void create_flow_node_descriptor_table()
{
    // A second call keeps the existing table and its registrations.
    if (fnrd::g_table)
        return;
    Allocator *allocator = default_allocator();
    if (!allocator)
        return;
    fnrd::table_changes();
    fnrd::g_table =
        allocator->make_new<FlowNodeDescriptorTable>(FLOW_NODE_TABLE_BUCKETS, FLOW_NODE_TABLE_SPARE, *allocator);
}

void destroy_flow_node_descriptor_table()
{
    if (!fnrd::g_table)
        return;
    fnrd::table_changes();
    // Fetched before the delete, because the table that names its allocator is what gets
    // destroyed.
    Allocator &allocator = fnrd::g_table->allocator();
    fnrd::g_table->clear();
    allocator.make_delete(fnrd::g_table);
    fnrd::g_table = nullptr;
}

void set_flow_node_trigger(u32 type, FlowTriggerFunction trigger)
{
    if (FlowNodeDescriptor *entry = fnrd::entry_of(type))
        entry->trigger = trigger;
}

void set_flow_node_event(u32 type, FlowTriggerFunction event)
{
    if (FlowNodeDescriptor *entry = fnrd::entry_of(type))
        entry->event = event;
}

void set_flow_node_set_variable(u32 type, FlowSetVariableFunction set_variable)
{
    if (FlowNodeDescriptor *entry = fnrd::entry_of(type))
        entry->set_variable = set_variable;
}

void set_flow_node_set_nested(u32 type, FlowSetNestedFunction set_nested)
{
    if (FlowNodeDescriptor *entry = fnrd::entry_of(type))
        entry->set_nested = set_nested;
}

void set_flow_node_value(u32 type, FlowValueFunction value)
{
    if (FlowNodeDescriptor *entry = fnrd::entry_of(type)) {
        // The last registration decides the trigger: a later call for an action or a plain trigger
        // on the same type replaces this adapter.
        entry->trigger = flow_value_node_trigger;
        entry->value = value;
    }
}

namespace flow_node_registry_detail {

// The slot offsets of a slots array (at most FLOW_MAX_SLOTS of them): null and anything outside the data (a static
// block, a caller's own bytes) is no slot of the data. Answers the count.
u32 offsets_of(const FlowInstance &instance, void **slots, u32 slot_count, u32 (&offsets)[FLOW_MAX_SLOTS])
{
    const u8 *data = instance.instance_data;
    const u64 size = instance.resource->instance_template_size();
    const u32 count = slot_count < FLOW_MAX_SLOTS ? slot_count : FLOW_MAX_SLOTS;
    for (u32 i = 0; i < count; ++i) {
        // The unsigned subtraction lets one comparison reject both sides: with size 64, a slot at
        // data + 16 gives 16, while one at data - 8 wraps to a huge number and becomes
        // FLOW_UNCONNECTED.
        const u64 offset = u64(reinterpret_cast<uintptr_t>(slots[i]) - reinterpret_cast<uintptr_t>(data));
        offsets[i] = slots[i] && offset < size ? u32(offset) : FLOW_UNCONNECTED;
    }
    return count;
}

} // namespace flow_node_registry_detail

void flow_value_node_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 slot_count)
{
    const FlowNodeDescriptor *descriptor = context ? find_flow_node_descriptor(context->type) : nullptr;
    if (!descriptor || !descriptor->value || !instance || !instance->resource || !slots)
        return;
    u32 offsets[FLOW_MAX_SLOTS];
    // Only the first count offsets are written; the rest of the array stays uninitialised, so the
    // routine must keep to count.
    const u32 count = fnrd::offsets_of(*instance, slots, slot_count, offsets);
    descriptor->value(instance->instance_data, instance->resource->instance_template_size(),
                      reinterpret_cast<const u8 *>(offsets), count);
}

void set_flow_node_action(u32 type, FlowActionFunction action)
{
    if (FlowNodeDescriptor *entry = fnrd::entry_of(type)) {
        entry->trigger = flow_action_node_trigger;
        entry->action = action;
    }
}

void flow_action_node_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 slot_count)
{
    const FlowNodeDescriptor *descriptor = context ? find_flow_node_descriptor(context->type) : nullptr;
    if (!descriptor || !descriptor->action || !instance || !instance->resource || !slots)
        return;
    u32 offsets[FLOW_MAX_SLOTS];
    const u32 count = fnrd::offsets_of(*instance, slots, slot_count, offsets);
    descriptor->action(instance, context, reinterpret_cast<const u8 *>(offsets), count);
}

void remove_flow_node_type(u32 type)
{
    if (!fnrd::g_table)
        return;
    // Done before the removal, so a remembered copy of the removed type's callbacks cannot be
    // dispatched afterwards.
    fnrd::table_changes();
    fnrd::g_table->remove(type);
}

const FlowNodeDescriptor *find_flow_node_descriptor(u32 type)
{
    if (!fnrd::g_table)
        return nullptr;
    const u32 slot = fnrd::g_table->find(type);
    return slot == FlowNodeDescriptorTable::END ? nullptr : &fnrd::g_table->value(slot);
}

} // namespace ironfern
