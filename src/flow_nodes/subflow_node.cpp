#include "flow_nodes/subflow_node.h"

#include "flow/flow_node_routines.h"
#include "foundation/log.h"

namespace ironfern {
namespace subflow_node_detail {

// What a node's static block gives, once checked against the parent's resource and data.
struct SubflowNode {
    const u8 *block;
    const u8 *output_events;
    u8 *enabled;
    FlowSubflowInterface interface;
};

bool table_inside(const FlowResource &resource, u32 offset, u32 count, u32 entry_size)
{
    return count == 0 || u64(offset) + u64(count) * entry_size <= resource.checked_size();
}

// Nodes already reported, so that a bad node says so once rather than at every event that reaches it.
struct Reported {
    const FlowResource *resource;
    u32 node;
};
Reported g_reported[64];
u32 g_reported_count = 0;

[[gnu::cold]] void report(const FlowInstance &parent, u32 node, const char *reason)
{
    const u32 kept = g_reported_count < std::size(g_reported) ? g_reported_count : u32(std::size(g_reported));
    for (u32 i = 0; i < kept; ++i)
        if (g_reported[i].resource == parent.resource && g_reported[i].node == node)
            return;
    g_reported[g_reported_count++ % std::size(g_reported)] = {parent.resource, node};
    log_error("Flow", format_message("SubFlow node %u is left inert: %s", node, reason));
}

// The node's block, flag and interface, read from its record in the parent's resource; false (reported) when any
// of them lies outside the resource or outside the parent's own data past its header.
bool read_subflow_node(const FlowInstance &parent, u32 node, SubflowNode &out)
{
    if (!parent.resource || !parent.instance_data || node >= parent.resource->node_count())
        return false;
    const FlowResource &resource = *parent.resource;
    const u8 *record = resource.node(node);
    const u32 packed = flow_read_u32(record + 8), slots = packed & 0xffu, size = packed >> 8;
    // The runtime writes the sub-flow prefix right after the packed word: a record with slots would put it elsewhere.
    if (slots != 0 || size < SUBFLOW_STATIC_SIZE) {
        report(parent, node, "its record has slots or its static block is too short");
        return false;
    }
    out.block = record + 12 + 4 * slots;
    out.output_events = out.block + size;
    std::memcpy(&out.interface, out.block + SUBFLOW_INTERFACE_OFFSET, sizeof out.interface);
    const u32 flag = flow_read_u32(out.block + SUBFLOW_ENABLED_OFFSET);
    if (flag < FlowResource::PARENT_LINK_SIZE || u64(flag) + 4 > resource.instance_template_size()) {
        report(parent, node, "its enabled flag lies outside the flow's data");
        return false;
    }
    const FlowSubflowInterface &in = out.interface;
    if (!table_inside(resource, in.input_events, in.input_event_count, 4) ||
        !table_inside(resource, in.output_events, in.output_event_count, 4) ||
        !table_inside(resource, in.pushes, in.push_count, 12) || !table_inside(resource, in.pulls, in.pull_count, 12)) {
        report(parent, node, "its interface lists lie outside the resource");
        return false;
    }
    // Only the runtime writes the embedded flow's resource pointer and data offset, and only into the nodes of the
    // sub-flow list: in any other node those bytes are the resource's own.
    bool listed = false;
    for (u32 i = 0; i < resource.subflow_count() && !listed; ++i)
        listed = resource.subflow_node(i) == node;
    if (!listed) {
        report(parent, node, "it is not on the flow's sub-flow list");
        return false;
    }
    out.enabled = parent.instance_data + flag;
    return true;
}

void subflow_trigger(FlowInstance *instance, const FlowNodeContext *context, void **, u32)
{
    SubflowNode node;
    if (!read_subflow_node(*instance, context->node, node))
        return;
    const u32 n = node.interface.input_event_count, e = context->input_event;
    if (read_flow_slot<u32>(node.enabled) != 0 && e != n && e != n + 1) {
        FlowInstance child = instance->child_instance(node.block);
        if (e == FLOW_PULLED) {
            instance->pull_values(&child, &node.interface);
            return;
        }
        instance->push_values(&child, &node.interface);
        if (e < n)
            child.trigger_event(flow_read_u32(instance->resource->bytes() + node.interface.input_events + 4 * e));
        return;
    }
    if (e == n)
        write_flow_slot<u32>(node.enabled, 1);
    else if (e == n + 1)
        write_flow_slot<u32>(node.enabled, 0);
}

void subflow_event(FlowInstance *instance, const FlowNodeContext *context, void **, u32)
{
    SubflowNode node;
    if (!read_subflow_node(*instance, context->node, node))
        return;
    const u8 *ports = instance->resource->bytes() + node.interface.output_events;
    u32 position = ~0u;
    for (u32 k = 0; k < node.interface.output_event_count; ++k)
        if ((flow_read_u32(ports + 4 * k) & 0xffffu) == context->input_event)
            position = k;
    if (position == ~0u)
        return;
    FlowInstance child = instance->child_instance(node.block);
    instance->pull_values(&child, &node.interface);
    instance->fire_output_list(node.output_events, position);
}

void subflow_nested(FlowInstance *parent, FlowInstance *child, void **)
{
    if (!child || !child->instance_data)
        return;
    FlowDataHeader header;
    std::memcpy(&header, child->instance_data, sizeof header);
    SubflowNode node;
    if (read_subflow_node(*parent, header.node_index, node))
        parent->push_values(child, &node.interface);
}

} // namespace subflow_node_detail

void register_subflow_node()
{
    namespace d = subflow_node_detail;
    set_flow_node_trigger(subflow_node_types::SUB_FLOW, d::subflow_trigger);
    set_flow_node_event(subflow_node_types::SUB_FLOW, d::subflow_event);
    set_flow_node_set_nested(subflow_node_types::SUB_FLOW, d::subflow_nested);
}

void unregister_subflow_node() {}

} // namespace ironfern
