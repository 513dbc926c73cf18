// Small flows for the node library's tests: one node under test (node 0) whose output event k reaches a probe
// (node 1) through the probe's input event k, so the probe's recorded calls list the events fired, in order.
#pragma once

#include "flow/flow_value.h"

#include "support/flow_node_rig.h"

#include <cstring>
#include <string>
#include <vector>

namespace ironfern::test {

// outputs: how many output event lists node 0 has; connected: which of them reach the probe (all when empty).
inline FlowDesc one_node_flow(u32 type, const std::vector<u32> &slots, u32 outputs, u32 template_size,
                              const std::vector<u8> &static_block = {}, const std::vector<u32> &connected = {})
{
    FlowDesc flow;
    FlowNodeDesc node, probe;
    node.type = type;
    node.slots = slots;
    node.static_block = static_block;
    for (u32 k = 0; k < outputs; ++k) {
        bool on = connected.empty();
        for (u32 c : connected)
            on = on || c == k;
        node.output_events.push_back(on ? std::vector<u32>{flow_reference(1, k)} : std::vector<u32>{});
    }
    probe.type = FLOW_PROBE;
    probe.output_events = {{}};
    flow.nodes = {node, probe};
    flow.instance_template.assign(template_size, 0);
    return flow;
}

// The input events through which the probe (node 1) was triggered, in order.
inline std::vector<u32> fired(const FlowNodeRig &rig)
{
    std::vector<u32> out;
    for (const FlowProbeCall &call : rig.calls)
        if (call.kind == 't' && call.node == 1)
            out.push_back(call.input_event);
    return out;
}

template <class T> void put_value(FlowInstance &instance, u32 offset, const T &value)
{
    std::memcpy(instance.instance_data + offset, &value, sizeof(T));
}

template <class T> T value_at(const FlowInstance &instance, u32 offset)
{
    T value;
    std::memcpy(&value, instance.instance_data + offset, sizeof(T));
    return value;
}

inline FlowString flow_text(const std::string &text)
{
    FlowString value{};
    std::memcpy(value.text, text.data(), text.size() < 128 ? text.size() : 128);
    return value;
}

inline std::string text_at(const FlowInstance &instance, u32 offset)
{
    const FlowString value = value_at<FlowString>(instance, offset);
    return std::string(value.text, strnlen(value.text, sizeof value.text));
}

} // namespace ironfern::test
