// The sub-flow node over a parent flow that embeds a small flow: enabling and disabling, input events forwarded
// after the parent's values are pushed, pulls that copy outputs back and fire nothing, ports raised by the embedded
// flow (the last position naming a port wins), the nested refresh, and blocks whose flag or lists lie outside the
// resource or the data, which leave the node inert with one error.
#include "flow_nodes/subflow_node.h"
#include "foundation/id_string.h"

#include "flow_node_test_flows.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

namespace ironfern::test::subflow_node_test {

// Records slot 0 as a float, and slot 1's text, at each trigger.
constexpr u32 RECORD = 0x0b0b0162u;
struct Seen {
    f32 value;
    std::string text;
};
std::vector<Seen> g_seen;
void record(FlowInstance *, const FlowNodeContext *, void **slots, u32 count)
{
    if (count < 2)
        return;
    FlowString text;
    std::memcpy(&text, slots[1], sizeof text);
    g_seen.push_back({FlowNodeRig::read_f32(slots[0]), std::string(text.text, strnlen(text.text, 128))});
}

const u64 INNER_NAME = 0x1a2b3c4d;
const u32 EVENT_A = 0xa0a0a0a0u, EVENT_B = 0xb0b0b0b0u;
const u32 IN_VALUE = 0x100u, IN_TEXT = 0x200u, OUT_VALUE = 0x300u, NOT_THERE = 0x400u;

// The embedded flow: EVENT_A reaches the probe (node 0) whose done event runs the recorder (node 1), which reads
// the pushed value (40) and text (44); OUT_VALUE is at 176.
FlowDesc inner_flow()
{
    FlowDesc flow;
    FlowNodeDesc probe, recorder;
    probe.type = FLOW_PROBE;
    probe.output_events = {{flow_reference(1, 0)}};
    recorder.type = RECORD;
    recorder.slots = {40, 44};
    flow.nodes = {probe, recorder};
    flow.externals = {{EVENT_A, flow_reference(0, 0)}};
    flow.outputs = {{IN_VALUE, 40, 5}, {IN_TEXT, 44, 7}, {OUT_VALUE, 176, 5}};
    flow.instance_template.assign(180, 0);
    return flow;
}

// Parent data: the enabled flag at 40, the value pushed at 44, the text pushed at 48, the pulled output at 180.
constexpr u32 FLAG = 40, VALUE = 44, TEXT = 48, PULLED = 180, PARENT_SIZE = 184;

// What a test may break in the node's static block.
struct Block {
    u32 flag = FLAG;
    // Cut the block to this many bytes (0: keep it whole).
    u32 static_size = 0;
    // Added to the offset of one list of the interface: 0 input ids, 1 ports, 2 pushes, 3 pulls.
    u32 bad_list = ~0u;
    u32 bad_offset = 0;
    bool listed = true;
};

// Node 0 the sub-flow node (two input events, three ports: 5, 7 and 5 again with junk above the low half), its
// output event k reaching the probe (node 1) through input event k. The lists follow the 56 bytes in the block.
std::vector<u8> parent_bytes(const Block &b)
{
    FlowDesc flow;
    FlowNodeDesc sub, probe;
    sub.type = subflow_node_types::SUB_FLOW;
    sub.output_events = {{flow_reference(1, 0)}, {flow_reference(1, 1)}, {flow_reference(1, 2)}};
    const std::vector<u32> ids = {EVENT_A, EVENT_B}, ports = {5, 7, 0x30005};
    const std::vector<u32> pushes = {IN_VALUE, VALUE, 4, IN_TEXT, TEXT, 132, NOT_THERE, VALUE, 4, IN_VALUE,
                                     FLOW_WRITER_UNCONNECTED, 4};
    const std::vector<u32> pulls = {OUT_VALUE, PULLED, 4, NOT_THERE, PULLED, 4};
    std::vector<u32> words(14 + ids.size() + ports.size() + pushes.size() + pulls.size(), 0);
    sub.static_block = flow_subflow_prefix(INNER_NAME, std::vector<u8>(4 * words.size() - 20, 0));
    probe.type = FLOW_PROBE;
    probe.output_events = {{}};
    flow.nodes = {sub, probe};
    flow.subflows = {0};
    flow.instance_template.assign(PARENT_SIZE, 0);
    // An unlisted node carries a resource pointer of its own, which must never be followed.
    if (!b.listed) {
        flow.subflows.clear();
        sub.static_block = flow_subflow_prefix(INNER_NAME, std::vector<u8>(4 * words.size() - 20, 0));
        std::memset(sub.static_block.data() + 8, 0x41, 8);
    }
    const u32 at = write_flow(flow).offsets.at("node[0].static");
    // The block with its lists, now that its place in the resource is known.
    u32 cursor = 56;
    auto list = [&](const std::vector<u32> &values) {
        const u32 offset = at + cursor;
        std::memcpy(sub.static_block.data() + cursor, values.data(), 4 * values.size());
        cursor += 4 * u32(values.size());
        return offset;
    };
    u32 offsets[4] = {list(ids), list(ports), list(pushes), list(pulls)};
    if (b.bad_list < 4)
        offsets[b.bad_list] += b.bad_offset;
    const u32 fields[9] = {b.flag,     2,          offsets[0], 3, offsets[1], u32(pushes.size() / 3), offsets[2],
                           u32(pulls.size() / 3), offsets[3]};
    std::memcpy(sub.static_block.data() + 20, fields, sizeof fields);
    if (b.static_size != 0)
        sub.static_block.resize(b.static_size);
    flow.nodes[0] = sub;
    flow.instance_template[FLAG] = 1;
    return write_flow(flow).bytes;
}

class SubflowNodeTest : public ::testing::Test {
protected:
    SubflowNodeTest()
    {
        register_subflow_node();
        set_flow_node_trigger(RECORD, record);
        g_seen.clear();
    }

    // The parent with its embedded flow laid out and bound after it.
    void build(const Block &block = {})
    {
        inner = rig.keep(write_flow(inner_flow()).bytes, "inner");
        outer = rig.keep(parent_bytes(block), "outer");
        ASSERT_NE(inner, nullptr);
        ASSERT_NE(outer, nullptr);
        const u32 extra = FlowResource::resolve_subflows(
            *outer, [](void *user, u64) { return static_cast<const FlowResource *>(user); },
            const_cast<FlowResource *>(inner));
        data.assign((PARENT_SIZE + extra) / 8 + 1, 0);
        u8 *bytes = reinterpret_cast<u8 *>(data.data());
        std::memcpy(bytes, outer->instance_template(), PARENT_SIZE);
        u8 *cursor = bytes + PARENT_SIZE;
        FlowResource::layout_subflow_data(*outer, cursor, bytes);
        FlowResource::bind_subflow_data(*outer, bytes, &context, nullptr);
        parent.resource = outer;
        parent.instance_data = bytes;
        parent.context = &context;
        child = parent.subflow_instance(0);
        if (!block.listed) {
            // No embedded data was laid out: a stand-in with the embedded flow's template, which nothing may reach.
            stand_in.assign(PARENT_SIZE / 8, 0);
            child.resource = inner;
            child.instance_data = reinterpret_cast<u8 *>(stand_in.data());
        }
        ASSERT_NE(child.resource, nullptr);
    }
    void run(u32 input_event)
    {
        rig.calls.clear();
        g_seen.clear();
        parent.evaluate_node(flow_reference(0, input_event));
    }
    // Triggers the sub-flow node, as the embedded flow's output node does.
    void raise(u32 port)
    {
        rig.calls.clear();
        FlowInstance delivery = parent;
        delivery.source_resource = child.resource;
        delivery.source_data = child.instance_data;
        delivery.node_event(flow_reference(0, port));
    }
    bool enabled() const { return value_at<u32>(parent, FLAG) != 0; }

    FlowNodeRig rig;
    FlowCallbackContext context;
    const FlowResource *inner = nullptr, *outer = nullptr;
    std::vector<u64> data, stand_in;
    FlowInstance parent, child;
};

TEST_F(SubflowNodeTest, EnabledItPushesValuesBeforeTheEmbeddedEventRuns)
{
    build();
    put_value(parent, VALUE, 2.5f);
    put_value(parent, TEXT, flow_text("lid"));
    run(0);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].value, 2.5f);
    EXPECT_EQ(g_seen[0].text, "lid");
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'e', 0, 0}})) << "the embedded probe only";
    // Input event 1 pushes too, but runs an event the embedded flow does not carry.
    put_value(parent, VALUE, 3.5f);
    run(1);
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(value_at<f32>(child, 40), 3.5f);
    // A pushed text keeps 127 characters.
    put_value(parent, TEXT, flow_text(std::string(128, 'w')));
    run(0);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].text, std::string(127, 'w'));
}

TEST_F(SubflowNodeTest, InputsNAndNPlusOneSwitchItAndForwardNothing)
{
    build();
    put_value(parent, VALUE, 1.0f);
    put_value(child, 176, 9.0f);
    const struct {
        u32 input;
        bool enabled_after;
        bool forwards; // the embedded event ran, with the pushed value
        bool pulls;
    } steps[] = {
        {3, false, false, false}, {0, false, false, false}, {FLOW_PULLED, false, false, false},
        {2, true, false, false},  {2, true, false, false},  {0, true, true, false},
        {FLOW_PULLED, true, false, true}, {3, false, false, false}, {1, false, false, false},
    };
    for (u32 i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        put_value(parent, VALUE, f32(10 + i));
        put_value(parent, PULLED, -1.0f);
        const f32 before = value_at<f32>(child, 40);
        run(steps[i].input);
        EXPECT_EQ(enabled(), steps[i].enabled_after);
        EXPECT_EQ(g_seen.size(), steps[i].forwards ? 1u : 0u);
        EXPECT_EQ(value_at<f32>(child, 40), steps[i].forwards ? f32(10 + i) : before) << "pushed only to forward";
        EXPECT_EQ(value_at<f32>(parent, PULLED), steps[i].pulls ? 9.0f : -1.0f);
        if (steps[i].pulls)
            EXPECT_TRUE(rig.calls.empty()) << "a pull fires nothing";
    }
}

TEST_F(SubflowNodeTest, RaisedPortsFireTheLastPositionNamingThemAfterCopyingTheOutputs)
{
    build();
    put_value(parent, FLAG, u32(0)); // the event callback does not look at the flag
    const struct {
        u32 port;
        std::vector<FlowProbeCall> calls;
    } cases[] = {
        {5, {{'t', 1, 2}}},
        {7, {{'t', 1, 1}}},
        {9, {}},
        {3, {}},
    };
    for (const auto &c : cases) {
        put_value(child, 176, f32(c.port));
        put_value(parent, PULLED, -1.0f);
        raise(c.port);
        EXPECT_EQ(rig.calls, c.calls) << c.port;
        EXPECT_EQ(value_at<f32>(parent, PULLED), c.calls.empty() ? -1.0f : f32(c.port)) << c.port;
    }
}

TEST_F(SubflowNodeTest, TheNestedRefreshPushesTheParentsCurrentValues)
{
    build();
    put_value(parent, VALUE, 6.0f);
    put_value(parent, TEXT, flow_text("fresh"));
    child.refresh_from_parent();
    EXPECT_EQ(value_at<f32>(child, 40), 6.0f);
    EXPECT_EQ(text_at(child, 44), "fresh");
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(SubflowNodeTest, AFlagOrListOutsideTheResourceOrTheDataLeavesTheNodeInertWithOneError)
{
    const struct {
        const char *what;
        Block block;
        const char *reason;
    } cases[] = {
        {"flag in the header", {0}, "its enabled flag lies outside the flow's data"},
        {"flag at the end", {PARENT_SIZE - 2}, "its enabled flag lies outside the flow's data"},
        {"flag far away", {0xfffffffeu}, "its enabled flag lies outside the flow's data"},
        {"short block", {FLAG, 52}, "its record has slots or its static block is too short"},
        {"input ids past the resource", {FLAG, 0, 0, 0x100000}, "its interface lists lie outside the resource"},
        {"ports past the resource", {FLAG, 0, 1, 0x40000000u}, "its interface lists lie outside the resource"},
        {"pushes past the resource", {FLAG, 0, 2, 0x100000}, "its interface lists lie outside the resource"},
        {"pulls past the resource", {FLAG, 0, 3, 0x7ffffff0u}, "its interface lists lie outside the resource"},
        {"not a listed sub-flow", {FLAG, 0, ~0u, 0, false}, "it is not on the flow's sub-flow list"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogLines log;
        build(c.block);
        put_value(parent, VALUE, 4.0f);
        for (u32 input : {2u, 0u, FLOW_PULLED, 3u, 0u})
            run(input);
        raise(5);
        child.refresh_from_parent();
        EXPECT_TRUE(g_seen.empty());
        EXPECT_TRUE(rig.calls.empty());
        EXPECT_EQ(value_at<f32>(child, 40), 0.0f);
        ASSERT_EQ(log.errors.size(), 1u);
        EXPECT_EQ(log.errors[0], std::string("Flow: SubFlow node 0 is left inert: ") + c.reason);
    }
}

} // namespace ironfern::test::subflow_node_test
