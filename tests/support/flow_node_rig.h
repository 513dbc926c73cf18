// A rig for flow tests: while it lives the node-type table exists with the probe types below registered, every
// probe call is recorded in order, and flows described for the flow writer are written, checked and given instance
// data. Only one rig at a time (the probes reach it through a global); main thread. Header-only: the test program
// links the flow library.
//   FlowNodeRig rig;  FlowNodeRig::Flow &flow = rig.load(desc);  flow.instance.trigger_event(id);  rig.calls ...
#pragma once

#include "flow/flow_instance.h"
#include "flow/flow_node_registry.h"
#include "flow/flow_resource.h"
#include "writers/flow_writer.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace ironfern::test {

// Records every callback; its event fires output event 0; its set-variable callback copies a float value into
// slot 0 when connected.
inline constexpr u32 FLOW_PROBE = 0x0b0b0001u;
// Pulled-data node: slot 2 = slot 0 + slot 1 (floats; an unconnected input reads 0). Recorded too.
inline constexpr u32 FLOW_PROBE_ADD = 0x0b0b0002u;
// Event: fires the output event whose index is the input event it was reached through. Recorded.
inline constexpr u32 FLOW_PROBE_RELAY = 0x0b0b0003u;

struct FlowProbeCall {
    char kind; // 't' trigger, 'e' event, 'v' set variable, 'n' nested
    u32 node;
    u32 input_event; // for 'v': the value type
    bool operator==(const FlowProbeCall &o) const
    {
        return kind == o.kind && node == o.node && input_event == o.input_event;
    }
};

class FlowNodeRig {
public:
    struct Flow {
        std::vector<u64> storage; // 8-byte aligned resource bytes
        std::vector<u64> data;    // instance data
        FlowInstance instance;
        const FlowResource *resource() const { return reinterpret_cast<const FlowResource *>(storage.data()); }
    };

    std::vector<FlowProbeCall> calls;
    bool recording = true;

    FlowNodeRig()
    {
        rig() = this;
        create_flow_node_descriptor_table();
        set_flow_node_trigger(FLOW_PROBE, probe_trigger);
        set_flow_node_event(FLOW_PROBE, probe_event);
        set_flow_node_set_variable(FLOW_PROBE, probe_set_variable);
        set_flow_node_set_nested(FLOW_PROBE, probe_set_nested);
        set_flow_node_trigger(FLOW_PROBE_ADD, add_trigger);
        set_flow_node_event(FLOW_PROBE_RELAY, relay_event);
    }
    ~FlowNodeRig()
    {
        destroy_flow_node_descriptor_table();
        rig() = nullptr;
    }
    FlowNodeRig(const FlowNodeRig &) = delete;
    FlowNodeRig &operator=(const FlowNodeRig &) = delete;

    // Copies the bytes into aligned storage and checks them; null when refused.
    const FlowResource *keep(const std::vector<u8> &bytes, const char *name = "rig")
    {
        std::vector<u64> &storage = m_resources.emplace_back((bytes.size() + 7) / 8 + 1, 0);
        std::memcpy(storage.data(), bytes.data(), bytes.size());
        auto *data = reinterpret_cast<u8 *>(storage.data());
        return validate_flow_resource(data, bytes.size(), name) ? reinterpret_cast<const FlowResource *>(data)
                                                                : nullptr;
    }

    // Writes, checks and instantiates a flow without sub-flows (the template copied, context as given).
    Flow &load(const FlowDesc &desc, FlowCallbackContext *context = nullptr)
    {
        Flow &flow = m_flows.emplace_back();
        const FlowWritten written = write_flow(desc);
        flow.storage.assign((written.bytes.size() + 7) / 8 + 1, 0);
        std::memcpy(flow.storage.data(), written.bytes.data(), written.bytes.size());
        auto *bytes = reinterpret_cast<u8 *>(flow.storage.data());
        if (!validate_flow_resource(bytes, written.bytes.size(), "rig"))
            return flow;
        const FlowResource *resource = flow.resource();
        flow.data.assign((resource->instance_template_size() + 7) / 8, 0);
        std::memcpy(flow.data.data(), resource->instance_template(), resource->instance_template_size());
        flow.instance.resource = resource;
        flow.instance.instance_data = reinterpret_cast<u8 *>(flow.data.data());
        flow.instance.context = context;
        return flow;
    }

    static f32 read_f32(const void *at)
    {
        f32 value = 0;
        if (at)
            std::memcpy(&value, at, 4);
        return value;
    }

private:
    static FlowNodeRig *&rig()
    {
        static FlowNodeRig *current = nullptr;
        return current;
    }
    static void record(char kind, u32 node, u32 detail)
    {
        if (rig() && rig()->recording)
            rig()->calls.push_back({kind, node, detail});
    }
    static void probe_trigger(FlowInstance *, const FlowNodeContext *context, void **, u32)
    {
        record('t', context->node, context->input_event);
    }
    static void probe_event(FlowInstance *instance, const FlowNodeContext *context, void **, u32)
    {
        record('e', context->node, context->input_event);
        instance->fire_output_event(context, 0);
    }
    static void probe_set_variable(FlowInstance *instance, void **slots, u32 type, const void *value)
    {
        // The node's index is not passed to this callback: the instance's first slot tells which node.
        (void)instance;
        record('v', 0, type);
        if (slots[0] && value && type == 5)
            std::memcpy(slots[0], value, 4);
    }
    static void probe_set_nested(FlowInstance *, FlowInstance *, void **) { record('n', 0, 0); }
    static void add_trigger(FlowInstance *, const FlowNodeContext *context, void **slots, u32 count)
    {
        record('t', context->node, context->input_event);
        if (count < 3 || !slots[2])
            return;
        const f32 sum = read_f32(slots[0]) + read_f32(slots[1]);
        std::memcpy(slots[2], &sum, 4);
    }
    static void relay_event(FlowInstance *instance, const FlowNodeContext *context, void **, u32)
    {
        record('e', context->node, context->input_event);
        instance->fire_output_event(context, context->input_event);
    }

    std::deque<Flow> m_flows;
    std::deque<std::vector<u64>> m_resources;
};

} // namespace ironfern::test
