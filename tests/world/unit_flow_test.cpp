// Units whose resource embeds a flow: the check at load, the prepared instance data with its sub-flows, and the
// unit's flow running.
#include "support/flow_node_rig.h"
#include "support/log_lines.h"
#include "world/flow_input_listeners.h"
#include "world/unit_flow.h"
#include "world_frame_fixture.h"

#include <gtest/gtest.h>

namespace ironfern::test {
namespace {

const u32 OPEN = 0x0be4u;

class UnitFlowTest : public WorldFrameTest {
protected:
    // A unit whose flow has a probe answering OPEN and a sub-flow node naming `subflow`, with 48-byte defaults.
    UnitResource *flowing(u64 subflow, const std::vector<u8> &flow_bytes = {})
    {
        UnitResourceDesc desc = tree_unit(1, false);
        FlowDesc flow;
        FlowNodeDesc probe, sub;
        probe.type = FLOW_PROBE;
        probe.output_events = {{}};
        sub.type = FLOW_PROBE;
        sub.static_block = flow_subflow_prefix(subflow);
        sub.output_events = {{}};
        flow.nodes = {probe, sub};
        flow.subflows = {1};
        flow.externals = {{OPEN, flow_reference(0, 4)}};
        flow.instance_template.assign(48, 0);
        desc.flow_resource = flow_bytes.empty() ? write_flow(flow).bytes : flow_bytes;
        desc.flow_data.assign(48, 0);
        desc.flow_data[44] = 0x5a;
        UnitResource *unit = resource(desc, 0x77);
        const char *error = nullptr;
        checked = check_unit_flow(*unit, "units/door", error);
        return unit;
    }
    bool checked = false;
    FlowNodeRig rig;
};

TEST_F(UnitFlowTest, AUnitRunsItsFlowWithItsSubflowsLaidOutAndBound)
{
    UnitResource *r = flowing(IdString64("flows/missing").id);
    ASSERT_TRUE(checked);
    // Before the resource is resolved a flow with sub-flows has no room for them: its units run nothing.
    EXPECT_EQ(unit_flow_resource(*r), nullptr);
    LogLines log;
    resolve_unit_flow(nullptr, r, *manager);
    EXPECT_EQ(r->flow_resolved, 1u);
    // The missing sub-flow stays inert with one error and takes no data.
    EXPECT_EQ(log.errors.size(), 1u);
    ASSERT_EQ(r->flow_instance_data.size(), 48u);
    ASSERT_NE(unit_flow_resource(*r), nullptr);

    Unit *unit = spawn(r);
    ASSERT_NE(unit, nullptr);
    ASSERT_EQ(unit->flow_data_size(), 48u);
    EXPECT_EQ(unit->flow_data()[44], 0x5au);
    unit->flow_event(OPEN);
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'e', 0, 4}}));
    const FlowInstance instance = unit->flow_instance();
    EXPECT_EQ(instance.unit, unit);
    EXPECT_EQ(instance.context, &unit->flow_context);
    EXPECT_EQ(instance.subflow_instance(0).resource, nullptr);
}

TEST_F(UnitFlowTest, AFlowThatFailsItsCheckOrDoesNotFitItsDefaultsFailsTheUnit)
{
    LogLines log;
    flowing(0, {1, 2, 3});
    EXPECT_FALSE(checked);
    EXPECT_EQ(log.errors.size(), 1u);
    FlowDesc other;
    other.instance_template.assign(64, 0);
    flowing(0, write_flow(other).bytes);
    EXPECT_FALSE(checked);
    // A unit without a flow keeps its flow data as bytes and runs nothing.
    UnitResource *plain = resource(tree_unit(1, true), 0x78);
    const char *error = nullptr;
    EXPECT_TRUE(check_unit_flow(*plain, "units/plain", error));
    Unit *unit = spawn(plain);
    unit->flow_event(OPEN);
    EXPECT_TRUE(rig.calls.empty());
}

// A flow of one node, with a level-loaded listener when `listens`, and a sub-flow node when `subflow` names one.
FlowDesc listening_flow(bool listens, u64 subflow)
{
    FlowDesc flow;
    FlowNodeDesc probe;
    probe.type = FLOW_PROBE;
    probe.output_events = {{}};
    flow.nodes = {probe};
    if (listens)
        flow.listeners[4] = {0};
    if (subflow) {
        FlowNodeDesc sub = probe;
        sub.static_block = flow_subflow_prefix(subflow);
        flow.subflows = {1};
        flow.nodes.push_back(sub);
    }
    flow.instance_template.assign(48, 0);
    return flow;
}

TEST_F(UnitFlowTest, AUnitFilesTheListenersOfItsFlowAndItsSubflowsAndDropsThemWhenDestroyed)
{
    const FlowResource *quiet = rig.keep(write_flow(listening_flow(false, 0)).bytes, "quiet");
    const FlowResource *loud = rig.keep(write_flow(listening_flow(true, 0)).bytes, "loud");
    ASSERT_TRUE(quiet && loud);
    struct Case {
        bool own;
        const FlowResource *subflow;
        u32 filed;
    };
    const Case cases[] = {{false, nullptr, 0}, {true, nullptr, 1}, {false, quiet, 0}, {false, loud, 1}, {true, loud, 2}};
    FlowInputListeners &listeners = *world->flow_input_listeners();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.own << " " << (c.subflow == loud));
        UnitResourceDesc desc = tree_unit(1, false);
        desc.flow_resource = write_flow(listening_flow(c.own, c.subflow ? 5 : 0)).bytes;
        desc.flow_data.assign(48, 0);
        UnitResource *r = resource(desc, 0x79);
        const char *error = nullptr;
        ASSERT_TRUE(check_unit_flow(*r, "units/listening", error));
        resolve_unit_flow(
            *r, [](void *user, u64) { return static_cast<const FlowResource *>(user); },
            const_cast<FlowResource *>(c.subflow));
        Unit *units[2] = {spawn(r), spawn(r)};
        EXPECT_EQ(listeners.count(FlowInputListeners::LEVEL_LOADED), 2 * c.filed);
        world->destroy_unit(units[0]);
        EXPECT_EQ(listeners.count(FlowInputListeners::LEVEL_LOADED), c.filed);
        world->destroy_unit(units[1]);
        EXPECT_EQ(listeners.count(FlowInputListeners::LEVEL_LOADED), 0u);
    }
}

TEST_F(UnitFlowTest, AUnitsSubflowsNestedOrNotAreBoundAsTheFlowsOwnBindingBindsThem)
{
    // Two sub-flow nodes in the unit's flow, the second naming a flow that holds a sub-flow of its own; one name that
    // nothing answers stays unresolved.
    const u64 LEAF = 1, MIDDLE = 2, MISSING = 3;
    const auto template_of = [](FlowDesc flow, u32 size, u8 fill) {
        flow.instance_template.assign(size, fill);
        return flow;
    };
    const FlowResource *leaf = rig.keep(write_flow(template_of(listening_flow(false, 0), 56, 0x11)).bytes, "leaf");
    const FlowResource *middle =
        rig.keep(write_flow(template_of(listening_flow(false, LEAF), 64, 0x22)).bytes, "middle");
    ASSERT_TRUE(leaf && middle);
    FlowDesc outer = listening_flow(false, LEAF);
    FlowNodeDesc second = outer.nodes[1], third = outer.nodes[1];
    second.static_block = flow_subflow_prefix(MIDDLE);
    third.static_block = flow_subflow_prefix(MISSING);
    outer.nodes.push_back(second);
    outer.nodes.push_back(third);
    outer.subflows = {1, 2, 3};
    UnitResourceDesc desc = tree_unit(1, false);
    desc.flow_resource = write_flow(outer).bytes;
    desc.flow_data.assign(48, 0x33);
    UnitResource *r = resource(desc, 0x7a);
    const char *error = nullptr;
    ASSERT_TRUE(check_unit_flow(*r, "units/nested", error));
    const FlowResource *by_name[] = {nullptr, leaf, middle};
    LogLines log;
    resolve_unit_flow(
        *r,
        [](void *user, u64 name) { return name < 3 ? static_cast<const FlowResource **>(user)[name] : nullptr; },
        by_name);
    ASSERT_EQ(r->flow_instance_data.size(), 48u + 56 + 64 + 56);

    Unit *units[2] = {spawn(r), spawn(r)};
    for (Unit *unit : units) {
        std::vector<u8> expected(r->flow_instance_data.data(),
                                 r->flow_instance_data.data() + r->flow_instance_data.size());
        // The same bytes at the unit's address, bound by the flow's own walk.
        std::vector<u8> bound(unit->flow_data(), unit->flow_data() + unit->flow_data_size());
        std::memcpy(unit->flow_data(), expected.data(), expected.size());
        clear_flow_data_header(unit->flow_data());
        FlowResource::bind_subflow_data(*unit_flow_resource(*r), unit->flow_data(), &unit->flow_context, unit);
        EXPECT_EQ(bound, std::vector<u8>(unit->flow_data(), unit->flow_data() + unit->flow_data_size()));
        const FlowInstance instance = unit->flow_instance();
        FlowInstance nested;
        ASSERT_TRUE(instance.subflow_instance(1).subflow_instance(0).parent_instance(nested));
        EXPECT_EQ(nested.instance_data, instance.subflow_instance(1).instance_data);
        EXPECT_EQ(nested.unit, unit);
    }
}

} // namespace
} // namespace ironfern::test
