/*
 * Checks the small helpers that flow node code uses to convert numbers and to read slots, texts
 * and static data, with inputs at and past their limits. The last test goes through a loaded flow:
 * a handler registered for a test node type fires two outputs, and the probe node they lead to
 * records what arrived in the rig's call list.
 */
#include "flow/flow_node_routines.h"
#include "support/flow_node_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ironfern::test {
namespace {

TEST(FlowNodeRoutines, FloatsBecomeClampedIntegersAndNaNGivesZero)
{
    const struct {
        f32 in;
        i32 out;
    } cases[] = {{0.0f, 0},
                 {2.9f, 2},
                 {-2.9f, -2},
                 {3e9f, std::numeric_limits<i32>::max()},
                 {-3e9f, std::numeric_limits<i32>::min()},
                 {std::numeric_limits<f32>::infinity(), std::numeric_limits<i32>::max()},
                 {-std::numeric_limits<f32>::infinity(), std::numeric_limits<i32>::min()},
                 {std::nanf(""), 0}};
    for (const auto &c : cases)
        EXPECT_EQ(flow_float_to_int(c.in), c.out) << c.in;
}

TEST(FlowNodeRoutines, SlotsTextsAndStaticFieldsStayInsideWhatTheNodeWasGiven)
{
    write_flow_slot<f32>(nullptr, 1.0f); // unconnected: nothing happens
    EXPECT_EQ(read_flow_slot<f32>(nullptr), 0.0f);
    // The source holds no zero byte, so a length of 127 proves that the reader cuts the text and
    // ends it itself.
    u8 string_value[132];
    std::memset(string_value, 'y', sizeof string_value);
    char text[FLOW_STRING_CAPACITY];
    read_flow_text(string_value, text);
    EXPECT_EQ(std::strlen(text), 127u);
    read_flow_text(nullptr, text);
    EXPECT_EQ(text[0], 0);
    // A u32 at offset 4 would need bytes 4 to 7 of this six-byte block, so the default 99 comes
    // back, while a u16 fits exactly in bytes 4 and 5.
    const u8 block[6] = {1, 0, 0, 0, 2, 0};
    EXPECT_EQ(read_flow_static<u32>(block, 6, 0), 1u);
    EXPECT_EQ(read_flow_static<u32>(block, 6, 4, 99u), 99u);
    EXPECT_EQ(read_flow_static<u16>(block, 6, 4), 2u);
    EXPECT_EQ(read_flow_static<u32>(nullptr, 0, 0, 7u), 7u);
}

u32 g_static_size = 0;
void fire_past_count(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    g_static_size = flow_static_size(slots, count, context);
    fire_flow_output(instance, context, 1, 1); // past the type's one output event: nothing fires
    fire_flow_output(instance, context, 0, 1);
}

TEST(FlowNodeRoutines, OnlyOutputEventsBelowTheTypesCountFire)
{
    FlowNodeRig rig;
    set_flow_node_event(0x7e57u, fire_past_count);
    FlowDesc desc;
    FlowNodeDesc node, probe;
    node.type = 0x7e57u;
    node.static_block = {1, 2, 3, 4, 5, 6};
    // Both lists lead to the probe, on events 0 and 1, so a wrongly fired second output would show
    // as an extra call.
    node.output_events = {{flow_reference(1, 0)}, {flow_reference(1, 1)}};
    probe.type = FLOW_PROBE;
    probe.output_events = {{}};
    desc.nodes = {node, probe};
    FlowNodeRig::Flow &flow = rig.load(desc);
    flow.instance.node_event(flow_reference(0, 0));
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1, 0}}));
    EXPECT_EQ(g_static_size, 6u);
}

} // namespace
} // namespace ironfern::test
