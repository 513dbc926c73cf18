/*
 * Checks the table that maps a node's type id to its callbacks, and what dispatch hands to those
 * callbacks when it runs a node from a loaded flow. Some tests create, fill and destroy the table
 * by hand; the others register on top of a FlowNodeRig and run nodes of a flow it loads. Callbacks
 * are plain function pointers without user data, so they report through file-scope vectors and a
 * counter. A test that runs its nodes in rounds has to clear these before each round.
 */
#include "flow/flow_instance.h"
#include "flow/flow_node_registry.h"
#include "support/flow_node_rig.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <vector>

namespace ironfern::test {
namespace {

const u32 UNKNOWN = 0x00c0ffeeu;

// The empty callbacks exist for their addresses: tests compare the stored pointers and never need
// a body to run. The two triggers let a replaced registration be told from the first.
void trigger_a(FlowInstance *, const FlowNodeContext *, void **, u32) {}
void trigger_b(FlowInstance *, const FlowNodeContext *, void **, u32) {}
void event_a(FlowInstance *, const FlowNodeContext *, void **, u32) {}
void nested_a(FlowInstance *, FlowInstance *, void **) {}

// Divides by the constant and not by a live table's bucket_count(), so ids that collide here need
// not collide once a table has grown.
u32 bucket_of(u32 type)
{
    return U32KeyHash::hash(type) % FLOW_NODE_TABLE_BUCKETS;
}

// n type ids that share the bucket of the first.
std::vector<u32> colliding_types(u32 n)
{
    // The first id is both a result and the bucket to match, so the list holds at least one id
    // even for n of 0.
    std::vector<u32> out{0x1000u};
    for (u32 t = 0x1001u; out.size() < n; ++t)
        if (bucket_of(t) == bucket_of(out[0]))
            out.push_back(t);
    return out;
}

TEST(FlowNodeRegistry, EachDispatchOfAnUnknownTypeLogsItsTextAndCallsNothing)
{
    FlowNodeRig rig;
    FlowDesc desc;
    FlowNodeDesc node;
    node.type = UNKNOWN;
    node.output_events = {{}};
    desc.nodes = {node};
    desc.externals = {{1, flow_reference(0, 0)}};
    FlowNodeRig::Flow &flow = rig.load(desc);
    ASSERT_NE(flow.instance.resource, nullptr);
    // The record is taken straight from the resource so that each call_ function can be tried by
    // itself, without going through an event or an external id.
    const u8 *record = flow.instance.resource->node(0);

    // Starts after the load, so the exact comparison below covers the four dispatch calls alone.
    LogLines log;
    flow.instance.call_trigger(record, 0);
    flow.instance.call_event(record, 0);
    flow.instance.call_set_variable(record, 5, nullptr);
    // Set nested takes two instances; a copy is enough for the second because no callback is found
    // to receive it.
    FlowInstance child = flow.instance;
    FlowInstance::call_set_nested(&flow.instance, &child, record);
    // The id is printed as eight hex digits with its leading zeros kept: 0x00c0ffee reads
    // 00c0ffee. The vector comparison also fixes the order and allows one error per call.
    const std::string prefix = "Flow: Function descriptor for node type: `#ID[00c0ffee]` not found when calling ";
    EXPECT_EQ(log.errors, (std::vector<std::string>{prefix + "trigger", prefix + "event callback",
                                                    prefix + "set variable", prefix + "set nested"}));
    EXPECT_TRUE(rig.calls.empty());
}

TEST(FlowNodeRegistry, SettersFillOneCallbackEachAndTheLastRegistrationWins)
{
    create_flow_node_descriptor_table();
    set_flow_node_event(7, event_a);
    const FlowNodeDescriptor *entry = find_flow_node_descriptor(7);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->event, event_a);
    EXPECT_EQ(entry->trigger, nullptr);
    EXPECT_EQ(entry->set_variable, nullptr);
    EXPECT_EQ(entry->set_nested, nullptr);
    set_flow_node_trigger(7, trigger_a);
    set_flow_node_trigger(7, trigger_b);
    set_flow_node_set_nested(7, nested_a);
    // Looked up again instead of reusing the earlier pointer, since a registration may grow the
    // table. The event set at the start must still be there: each setter touches its own callback
    // only.
    entry = find_flow_node_descriptor(7);
    EXPECT_EQ(entry->trigger, trigger_b);
    EXPECT_EQ(entry->event, event_a);
    EXPECT_EQ(entry->set_nested, nested_a);
    // Type 8 was never registered; removing it must be harmless and leave type 7 in place.
    remove_flow_node_type(8);
    EXPECT_NE(find_flow_node_descriptor(7), nullptr);
    remove_flow_node_type(7);
    EXPECT_EQ(find_flow_node_descriptor(7), nullptr);
    destroy_flow_node_descriptor_table();
    EXPECT_EQ(flow_node_descriptor_table(), nullptr);
    // Without a table nothing is stored and nothing is found.
    set_flow_node_trigger(7, trigger_a);
    EXPECT_EQ(find_flow_node_descriptor(7), nullptr);
}

TEST(FlowNodeRegistry, RemovingAnyTypeOfAChainKeepsTheOthersReachable)
{
    // Four ids in one bucket, each removed in turn from a new table, so the cases cover the first
    // registered, the last and those between.
    const std::vector<u32> chain = colliding_types(4);
    for (u32 removed = 0; removed < chain.size(); ++removed) {
        create_flow_node_descriptor_table();
        for (u32 type : chain)
            set_flow_node_trigger(type, trigger_a);
        remove_flow_node_type(chain[removed]);
        // Exactly one lookup may fail per round. With removed at 1, for example, chain[1] is gone
        // while chain[0], chain[2] and chain[3] must still be found.
        for (u32 i = 0; i < chain.size(); ++i)
            EXPECT_EQ(find_flow_node_descriptor(chain[i]) != nullptr, i != removed) << "removed " << removed;
        // A freed slot is reused by the next new type of the chain.
        set_flow_node_trigger(0x7777u, trigger_b);
        EXPECT_NE(find_flow_node_descriptor(0x7777u), nullptr);
        destroy_flow_node_descriptor_table();
    }
}

TEST(FlowNodeRegistry, PastItsSpareSlotsTheTableGrowsAndKeepsEveryType)
{
    create_flow_node_descriptor_table();
    FlowNodeDescriptorTable &table = *flow_node_descriptor_table();
    EXPECT_EQ(table.bucket_count(), 640u);
    // A new table has 726 - 640 = 86 slots beyond its buckets.
    EXPECT_EQ(table.slot_count(), 726u);
    std::vector<u32> types;
    // Ends on the spare count and not after a fixed number of types, because how soon the spare
    // slots run out depends on how the ids hash. The ids used are kept for the final lookup.
    for (u32 type = 1; table.spare() > 0; ++type) {
        set_flow_node_trigger(type, trigger_a);
        types.push_back(type);
    }
    EXPECT_EQ(table.bucket_count(), 640u);
    // With no spare slot left, one more type makes the table grow, from 640 buckets to 2 * 640 + 1
    // = 1281. The id is far above those counted up from 1, so it is sure to be new.
    set_flow_node_event(0xfffffff0u, event_a);
    types.push_back(0xfffffff0u);
    // Fetched afresh instead of through the reference above, so the checks do not rely on growth
    // leaving the table object where it was.
    EXPECT_EQ(flow_node_descriptor_table()->bucket_count(), 1281u);
    EXPECT_EQ(flow_node_descriptor_table()->slot_count(), 1281u + 474u);
    for (u32 type : types)
        EXPECT_NE(find_flow_node_descriptor(type), nullptr) << type;
    destroy_flow_node_descriptor_table();
}

// Slots as the callback sees them.
std::vector<void *> g_seen_slots;
void capture_slots(FlowInstance *, const FlowNodeContext *, void **slots, u32 count)
{
    // Reads one entry past count: the array ends with the static block's pointer, so a callback
    // with 3 slots sees 4 entries. The pointers are borrowed and mean something only while the
    // flow is loaded.
    g_seen_slots.assign(slots, slots + count + 1);
}

TEST(FlowNodeRegistry, UnconnectedSlotsAndAnEmptyStaticBlockReachTheCallbackAsNull)
{
    FlowNodeRig rig;
    set_flow_node_trigger(0x5107u, capture_slots);
    FlowDesc desc;
    FlowNodeDesc with_block, without_block;
    with_block.type = without_block.type = 0x5107u;
    with_block.slots = {40, FLOW_WRITER_UNCONNECTED, 44};
    with_block.static_block = {1, 2, 3, 4};
    without_block.slots = {FLOW_WRITER_UNCONNECTED};
    desc.nodes = {with_block, without_block};
    desc.externals = {{1, flow_reference(1, 0)}};
    // 48 bytes leave room for one four-byte value at each of the offsets 40 and 44 named by the
    // slots.
    desc.instance_template.resize(48);
    FlowNodeRig::Flow &flow = rig.load(desc);
    ASSERT_NE(flow.instance.resource, nullptr);

    flow.instance.evaluate_node(flow_reference(0, FLOW_WRITER_PULLED));
    ASSERT_EQ(g_seen_slots.size(), 4u);
    EXPECT_EQ(g_seen_slots[0], flow.instance.instance_data + 40);
    EXPECT_EQ(g_seen_slots[1], nullptr);
    EXPECT_EQ(g_seen_slots[2], flow.instance.instance_data + 44);
    ASSERT_NE(g_seen_slots[3], nullptr);
    // Byte 2 of the block {1, 2, 3, 4} is 3, which shows that the last pointer leads to the
    // block's own contents.
    EXPECT_EQ(static_cast<const u8 *>(g_seen_slots[3])[2], 3u);

    flow.instance.evaluate_node(flow_reference(1, FLOW_WRITER_PULLED));
    // One null for the unconnected slot and one for the empty static block.
    EXPECT_EQ(g_seen_slots, (std::vector<void *>{nullptr, nullptr}));
}


// What a value routine was handed, offsets read out.
struct ValueCall {
    // The base of the instance data, not a slot's address: a value routine gets offsets and must
    // add them itself, after checking for an unconnected one.
    u8 *data;
    u64 size;
    std::vector<u32> offsets;
    bool operator==(const ValueCall &) const = default;
};
std::vector<ValueCall> g_value_calls;
u32 g_wrapper_calls = 0;
void record_value(u8 *data, u64 size, const u8 *offsets, u32 count)
{
    ValueCall call{data, size, {}};
    // The offsets come as raw bytes, four per slot, so they are read one by one and copied out
    // instead of being kept as a pointer into the caller's memory.
    for (u32 i = 0; i < count; ++i)
        call.offsets.push_back(flow_read_u32(offsets + 4 * i));
    g_value_calls.push_back(call);
}
void wrapping_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    ++g_wrapper_calls;
    // Only slot pointers are passed on, yet the routine must see the original offsets, so a null
    // pointer has to come back as FLOW_UNCONNECTED.
    flow_value_node_trigger(instance, context, slots, count);
}

// A value routine is run by dispatch from the record's offsets, and by a trigger call from the slots array with the
// same offsets; a trigger registered later takes its place in dispatch and may still run it.
TEST(FlowNodeRegistry, AValueRoutineRunsFromTheRecordOrTheSlotsArrayUntilATriggerReplacesIt)
{
    FlowNodeRig rig;
    const u32 type = 0x5108u;
    set_flow_node_value(type, record_value);
    const FlowNodeDescriptor *entry = find_flow_node_descriptor(type);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->trigger, flow_value_node_trigger);
    EXPECT_EQ(entry->value, record_value);
    FlowDesc desc;
    FlowNodeDesc node;
    node.type = type;
    node.slots = {44, FLOW_WRITER_UNCONNECTED, 40};
    node.static_block = {1, 2, 3, 4};
    desc.nodes = {node};
    desc.instance_template.resize(48);
    FlowNodeRig::Flow &flow = rig.load(desc);
    ASSERT_NE(flow.instance.resource, nullptr);
    // The size is that of the whole instance data. The offsets keep slot order, 44 before 40, so
    // sorting or dropping the unconnected entry would show.
    const ValueCall expected{flow.instance.instance_data, 48, {44, FLOW_UNCONNECTED, 40}};

    // The plain round must come first, as the wrapper stays registered once set. Each round runs
    // the node pulled, through input event 2 and by a direct trigger call. The wrapper counts 0
    // and then 3 runs, while the routine sees the same three calls both times.
    for (const bool wrapped : {false, true}) {
        if (wrapped)
            set_flow_node_trigger(type, wrapping_trigger);
        g_value_calls.clear();
        g_wrapper_calls = 0;
        flow.instance.evaluate_node(flow_reference(0, FLOW_WRITER_PULLED));
        flow.instance.evaluate_node(flow_reference(0, 2));
        flow.instance.call_trigger(flow.instance.resource->node(0), flow_reference(0, 0));
        EXPECT_EQ(g_value_calls, (std::vector<ValueCall>{expected, expected, expected})) << wrapped;
        EXPECT_EQ(g_wrapper_calls, wrapped ? 3u : 0u);
    }
}

// What an action routine was handed: its instance, its context and its offsets read out.
struct ActionCall {
    FlowInstance *instance;
    u32 type;
    u16 node, input_event;
    // Compared by address, so a copy of the lists with equal contents would not match.
    const u8 *output_events;
    std::vector<u32> offsets;
    bool operator==(const ActionCall &) const = default;
};
std::vector<ActionCall> g_action_calls;
void record_action(FlowInstance *instance, const FlowNodeContext *context, const u8 *offsets, u32 count)
{
    ActionCall call{instance, context->type, context->node, context->input_event, context->output_events, {}};
    for (u32 i = 0; i < count; ++i)
        call.offsets.push_back(flow_read_u32(offsets + 4 * i));
    g_action_calls.push_back(call);
}
void wrapping_action_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    ++g_wrapper_calls;
    flow_action_node_trigger(instance, context, slots, count);
}

// An action routine is run by dispatch from the record's offsets, and by a trigger call from the slots array, with
// the same offsets and context (its output lists included); a trigger registered later takes its place in dispatch
// and may still run it.
TEST(FlowNodeRegistry, AnActionRoutineRunsFromTheRecordOrTheSlotsArrayUntilATriggerReplacesIt)
{
    FlowNodeRig rig;
    const u32 type = 0x5109u;
    set_flow_node_action(type, record_action);
    const FlowNodeDescriptor *entry = find_flow_node_descriptor(type);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->trigger, flow_action_node_trigger);
    EXPECT_EQ(entry->action, record_action);
    FlowDesc desc;
    FlowNodeDesc first, second;
    first.type = second.type = type;
    first.slots = {44, FLOW_WRITER_UNCONNECTED, 40};
    first.static_block = {1, 2, 3, 4, 5};
    // The first output event leads to node 1, but record_action fires no outputs, so node 1 never
    // runs and adds no calls.
    first.output_events = {{flow_reference(1, 0)}, {}};
    second.slots = {FLOW_WRITER_UNCONNECTED};
    desc.nodes = {first, second};
    desc.instance_template.resize(48);
    FlowNodeRig::Flow &flow = rig.load(desc);
    ASSERT_NE(flow.instance.resource, nullptr);
    FlowInstance *instance = &flow.instance;
    // Output lists lie past the static block: the first holds one reference.
    const u8 *lists = flow.instance.resource->node(0) + 12 + 3 * 4 + 5;
    // The lists start 12 + 3 * 4 + 5 = 29 bytes into the record, where the first u32 is the entry
    // count of output event 0. The five-byte static block makes this position no multiple of four,
    // hence the read through flow_read_u32.
    ASSERT_EQ(flow_read_u32(lists), 1u);
    const std::vector<u32> offsets{44, FLOW_UNCONNECTED, 40};
    // In the order of the three runs below: the writer's pulled mark arrives as FLOW_PULLED, then
    // come input events 2 and 0.
    const std::vector<ActionCall> expected{
        {instance, type, 0, FLOW_PULLED, lists, offsets},
        {instance, type, 0, 2, lists, offsets},
        {instance, type, 0, 0, lists, offsets},
    };

    for (const bool wrapped : {false, true}) {
        if (wrapped)
            set_flow_node_trigger(type, wrapping_action_trigger);
        g_action_calls.clear();
        g_wrapper_calls = 0;
        flow.instance.evaluate_node(flow_reference(0, FLOW_WRITER_PULLED));
        flow.instance.evaluate_node(flow_reference(0, 2));
        flow.instance.call_trigger(flow.instance.resource->node(0), flow_reference(0, 0));
        EXPECT_EQ(g_action_calls, expected) << wrapped;
        EXPECT_EQ(g_wrapper_calls, wrapped ? 3u : 0u);
    }
}

} // namespace
} // namespace ironfern::test
