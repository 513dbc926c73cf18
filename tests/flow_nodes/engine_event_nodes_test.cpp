// The switchable event nodes, the gate, the entity subject events and sub-flow outputs, run through the runtime's
// dispatch with probes behind them.
#include "flow_nodes/engine_event_nodes.h"

#include "support/flow_node_rig.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ironfern::test {
namespace {

namespace types = engine_event_node_types;

class EngineEventNodesTest : public ::testing::Test {
protected:
    EngineEventNodesTest() { register_engine_event_nodes(); }

    static u32 word(const FlowNodeRig::Flow &flow, u32 offset)
    {
        u32 value;
        std::memcpy(&value, flow.instance.instance_data + offset, 4);
        return value;
    }

    FlowNodeRig rig;
};

const u32 OTHER = 0x5eu;

// Node 0 of the given type with its slot at 40, outputs 0..2 each to a probe (nodes 1..3); externals name node 0
// under OTHER through input events 0 and 2.
FlowDesc switchable(u32 type)
{
    FlowDesc flow;
    FlowNodeDesc event;
    event.type = type;
    event.slots = {40};
    event.output_events = {{flow_reference(1, 0)}, {flow_reference(2, 0)}, {flow_reference(3, 0)}};
    flow.nodes.push_back(event);
    for (int i = 0; i < 3; ++i) {
        FlowNodeDesc probe;
        probe.type = FLOW_PROBE;
        probe.output_events = {{}};
        flow.nodes.push_back(probe);
    }
    flow.externals = {{type, flow_reference(0, 0)}, {OTHER, flow_reference(0, 2)}};
    flow.instance_template.assign(44, 0);
    return flow;
}

TEST_F(EngineEventNodesTest, SwitchableEventsAreDisabledByAnyInputButZeroAndFireTheEntrysInputEvent)
{
    for (u32 type : {types::LEVEL_UPDATE_EVENT, types::EXTERNAL_EVENT_A, types::LEVEL_LOADED_EVENT}) {
        SCOPED_TRACE(type);
        rig.calls.clear();
        FlowNodeRig::Flow &flow = rig.load(switchable(type));
        FlowInstance &instance = flow.instance;
        instance.trigger_event(type);
        EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1, 0}}));
        // An entry with input event 2 fires output event 2.
        rig.calls.clear();
        instance.trigger_event(OTHER);
        EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 3, 0}}));

        // Input 1 disables: later events fire nothing; input 0 enables again; a pull disables too.
        for (u32 input : {1u, FLOW_PULLED}) {
            instance.evaluate_node(flow_reference(0, input));
            EXPECT_EQ(word(flow, 40), 1u);
            rig.calls.clear();
            instance.trigger_event(type);
            instance.trigger_event(OTHER);
            EXPECT_TRUE(rig.calls.empty());
            instance.evaluate_node(flow_reference(0, 0));
            EXPECT_EQ(word(flow, 40), 0u);
            instance.trigger_event(type);
            EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1, 0}}));
        }
    }
}

TEST_F(EngineEventNodesTest, AGateStartingClosedPassesOnlyWhileOpen)
{
    FlowDesc desc;
    FlowNodeDesc gate, probe;
    gate.type = types::GATE;
    gate.slots = {40};
    gate.output_events = {{flow_reference(1, 0)}};
    probe.type = FLOW_PROBE;
    probe.output_events = {{}};
    desc.nodes = {gate, probe};
    desc.instance_template.assign(44, 0);
    FlowNodeRig::Flow &flow = rig.load(desc);
    struct Step {
        u32 input;
        u32 open_after;
        bool fires;
    } steps[] = {
        {0, 0, false}, {1, 1, false}, {0, 1, true},  {3, 0, false}, {0, 0, false}, {3, 1, false},
        {0, 1, true},  {FLOW_PULLED, 1, false}, {7, 1, false}, {2, 0, false}, {0, 0, false},
    };
    for (u32 i = 0; i < std::size(steps); ++i) {
        rig.calls.clear();
        flow.instance.evaluate_node(flow_reference(0, steps[i].input));
        EXPECT_EQ(word(flow, 40), steps[i].open_after) << "step " << i;
        EXPECT_EQ(!rig.calls.empty(), steps[i].fires) << "step " << i;
    }
    // Any non-zero state counts as open, and toggling it closes the gate, whatever the flow data started it at.
    for (u32 start : {0x80000000u, 5u}) {
        std::memcpy(flow.instance.instance_data + 40, &start, 4);
        flow.instance.evaluate_node(flow_reference(0, 3));
        EXPECT_EQ(word(flow, 40), 0u) << start;
    }
}

TEST_F(EngineEventNodesTest, EntityEventsSetEverySlotOfTheIdBeforeAnyFires)
{
    // Two spawned-event nodes, each firing a probe through its own input event.
    FlowDesc desc;
    for (u32 i = 0; i < 2; ++i) {
        FlowNodeDesc event;
        event.type = types::ENTITY_SPAWNED_EVENT;
        event.slots = {40 + 4 * i};
        event.output_events = {{flow_reference(2, i)}};
        desc.nodes.push_back(event);
        desc.externals.push_back({types::ENTITY_SPAWNED_EVENT, flow_reference(i, 0)});
    }
    FlowNodeDesc probe;
    probe.type = FLOW_PROBE;
    probe.output_events = {{}};
    desc.nodes.push_back(probe);
    desc.instance_template.assign(48, 0);
    FlowNodeRig::Flow &flow = rig.load(desc);
    const u32 entity = 0x00400007u;
    flow.instance.set_variable(types::ENTITY_SPAWNED_EVENT, 0x9831ca89u, &entity);
    EXPECT_EQ(word(flow, 40), entity);
    EXPECT_EQ(word(flow, 44), entity);
    flow.instance.trigger_event(types::ENTITY_SPAWNED_EVENT);
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 2, 0}, {'t', 2, 1}}));
    // A null value, and a value of another type, leave the slots alone.
    flow.instance.set_variable(types::ENTITY_SPAWNED_EVENT, 0x9831ca89u, nullptr);
    const f32 number = 2.5f;
    flow.instance.set_variable(types::ENTITY_SPAWNED_EVENT, 5, &number);
    EXPECT_EQ(word(flow, 40), entity);
    EXPECT_EQ(word(flow, 44), entity);
}

// Records the instance a sub-flow node's event is delivered on.
struct Delivery {
    u32 input_event = 0xffffffffu;
    FlowInstance instance;
};
Delivery g_delivery;
const u32 SUBFLOW_NODE = 0x0b0b0077u;
void record_delivery(FlowInstance *instance, const FlowNodeContext *context, void **, u32)
{
    g_delivery = {context->input_event, *instance};
}

TEST_F(EngineEventNodesTest, RaiseSubflowOutputDeliversThePortToTheParentsNodeAndDoesNothingAtTopLevel)
{
    set_flow_node_event(SUBFLOW_NODE, record_delivery);
    g_delivery = {};
    const u64 INNER = 0x1234;
    // The inner flow: node 0 raises the port read from slot 40 (5, with junk above the low 16 bits); node 1 is a
    // pulled probe on the refresh list.
    FlowDesc inner;
    FlowNodeDesc raise, refreshed;
    raise.type = types::RAISE_SUBFLOW_OUTPUT_A;
    raise.slots = {40};
    refreshed.type = FLOW_PROBE;
    refreshed.output_events = {{}};
    inner.nodes = {raise, refreshed};
    inner.refresh = {flow_reference(1, FLOW_PULLED)};
    inner.instance_template.assign(44, 0);
    const u32 port = 0x70005;
    std::memcpy(inner.instance_template.data() + 40, &port, 4);

    // At top level nothing happens, not even the refresh.
    FlowNodeRig::Flow &alone = rig.load(inner);
    alone.instance.evaluate_node(flow_reference(0, 0));
    EXPECT_TRUE(rig.calls.empty());
    EXPECT_EQ(g_delivery.input_event, 0xffffffffu);

    const FlowResource *inner_resource = rig.keep(write_flow(inner).bytes, "inner");
    ASSERT_NE(inner_resource, nullptr);
    FlowDesc outer;
    FlowNodeDesc pad, sub;
    pad.type = FLOW_PROBE;
    pad.output_events = {{}};
    sub.type = SUBFLOW_NODE;
    sub.static_block = flow_subflow_prefix(INNER);
    outer.nodes = {pad, sub};
    outer.subflows = {1};
    outer.instance_template.assign(40, 0);
    const FlowResource *outer_resource = rig.keep(write_flow(outer).bytes, "outer");
    ASSERT_NE(outer_resource, nullptr);
    const u32 extra = FlowResource::resolve_subflows(
        *outer_resource, [](void *user, u64) { return static_cast<const FlowResource *>(user); },
        const_cast<FlowResource *>(inner_resource));
    std::vector<u64> data((40 + extra + 7) / 8 + 1, 0);
    u8 *bytes = reinterpret_cast<u8 *>(data.data());
    u8 *cursor = bytes + 40;
    FlowResource::layout_subflow_data(*outer_resource, cursor, bytes);
    FlowCallbackContext context;
    FlowResource::bind_subflow_data(*outer_resource, bytes, &context, nullptr);
    FlowInstance parent;
    parent.resource = outer_resource;
    parent.instance_data = bytes;
    parent.context = &context;
    parent.entity = 0x99;
    FlowInstance child = parent.subflow_instance(0);
    ASSERT_NE(child.resource, nullptr);

    child.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1, FLOW_PULLED}}));
    EXPECT_EQ(g_delivery.input_event, 5u);
    EXPECT_EQ(g_delivery.instance.resource, outer_resource);
    EXPECT_EQ(g_delivery.instance.instance_data, bytes);
    EXPECT_EQ(g_delivery.instance.context, &context);
    EXPECT_EQ(g_delivery.instance.entity, 0x99u);
    EXPECT_EQ(g_delivery.instance.source_resource, inner_resource);
    EXPECT_EQ(g_delivery.instance.source_data, child.instance_data);
}

} // namespace
} // namespace ironfern::test
