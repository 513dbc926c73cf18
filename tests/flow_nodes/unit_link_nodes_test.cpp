// Unspawning through the immediate flow events, linking and unlinking units by node name, and the unit queries.
#include "unit_nodes_fixture.h"

namespace ironfern::test {
namespace {

namespace link_types = unit_node_types;

const IdString64 BOX("units/box");
const IdString64 SHELF("units/shelf");

class UnitLinkNodesTest : public UnitNodesTest {
protected:
    UnitLinkNodesTest()
    {
        // Both resources have the same contents, so only the resource name tells the two units
        // apart.
        load({{BOX.id, scene_graph_only_unit()}, {SHELF.id, scene_graph_only_unit()}});
        box = world->spawn_unit(BOX, IdString64(), Matrix4x4::identity(), 0, nullptr, false, IdString64());
        shelf = world->spawn_unit(SHELF, IdString64(), Matrix4x4::identity(), 0, nullptr, false, IdString64());
    }
    // Node 0 of the type with the slots and static block, its outputs 0 and 1 to probes 1 and 2.
    FlowNodeRig::Flow &single(u32 type, std::vector<u32> slots, std::vector<u8> block = {})
    {
        // Both probes are built alike. A recorded call tells them apart by node index: 1 for
        // output 0 and 2 for output 1.
        FlowDesc desc;
        FlowNodeDesc node, probe;
        node.type = type;
        node.slots = std::move(slots);
        node.static_block = std::move(block);
        node.output_events = {{flow_reference(1, 0)}, {flow_reference(2, 0)}};
        probe.type = FLOW_PROBE;
        probe.output_events = {{}};
        desc.nodes = {node, probe, probe};
        desc.instance_template.assign(128, 0);
        return world_flow(desc);
    }
    Unit *box = nullptr;
    Unit *shelf = nullptr;
};

TEST_F(UnitLinkNodesTest, UnspawnUnitFiresAtOnceAndTheUnitGoesAtTheNextFlush)
{
    FlowNodeRig::Flow &flow = single(link_types::UNSPAWN_UNIT, {40});
    write_at(flow, 40, box->handle);
    // Copied first, because the unit is gone after the flush and box may no longer be read.
    const UnitHandle handle = box->handle;
    flow.instance.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1, 0}}));
    // The output has already fired while the unit still resolves. Only the flush below removes it.
    EXPECT_NE(unit_manager()->lookup(handle), nullptr);
    world->flush_immediate_flow_events();
    EXPECT_EQ(unit_manager()->lookup(handle), nullptr);
    // A stale unit queues nothing and fires nothing.
    rig.calls.clear();
    // Slot 40 still holds the old handle, which no longer resolves.
    flow.instance.evaluate_node(flow_reference(0, 0));
    EXPECT_TRUE(rig.calls.empty());
}

// Lays out the static block of the link node: the child's node name in bytes 0 to 3 and the
// parent's in bytes 4 to 7.
std::vector<u8> node_names(u32 child, u32 parent)
{
    std::vector<u8> block(8);
    put_u32(block, 0, child);
    put_u32(block, 4, parent);
    return block;
}

TEST_F(UnitLinkNodesTest, LinkUnitLinksByNodeNameAndFiresOnlyItsTwoOutputs)
{
    // One row per evaluation: the two node names, the input, whether the box must end up under the
    // shelf, and the exact probe calls expected.
    struct Case {
        u32 child_node, parent_node, input;
        bool linked;
        std::vector<FlowProbeCall> calls;
    } cases[] = {
        {0, 0x9999, 0, false, {}},               // the parent lacks the node: nothing
        {0x9999, 0, 0, false, {}},               // nor the child
        {0, 0x1002, 0, true, {{'t', 1, 0}}},     // root under the shelf's second node
        {0, 0, 1, false, {{'t', 2, 0}}},         // unlink fires 1
        {0, 0, FLOW_PULLED, false, {}},          // a pull unlinks and fires nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        // Each row starts unlinked, so a link left by an earlier row cannot decide the result.
        world->unlink_unit(box);
        // Rows with a non-zero input start linked. Their expected false then proves that the node
        // itself removed the link.
        if (c.input != 0)
            world->link_unit(box, 0, shelf, 0);
        FlowNodeRig::Flow &flow = single(link_types::LINK_UNIT, {40, 44}, node_names(c.child_node, c.parent_node));
        write_at(flow, 40, box->handle);
        write_at(flow, 44, shelf->handle);
        rig.calls.clear();
        flow.instance.evaluate_node(flow_reference(0, c.input));
        EXPECT_EQ(box->parent == shelf, c.linked);
        EXPECT_EQ(rig.calls, c.calls);
    }
}

TEST_F(UnitLinkNodesTest, QueriesTellLiveUnitsAndTheirResource)
{
    FlowNodeRig::Flow &of = single(link_types::IS_UNIT_OF_RESOURCE, {40, 44, 60});
    FlowNodeRig::Flow &alive = single(link_types::IS_UNIT_ALIVE, {40, 44});
    write_at(of, 40, box->handle);
    write_at(alive, 40, box->handle);
    for (auto [name, expected] : {std::pair{BOX, 1u}, std::pair{SHELF, 0u}}) {
        // The leading 1 marks the id as already hashed, so the resource name's id is passed as it
        // is.
        write_at(of, 44, FlowId64{1, 0, name.id});
        // 7 is neither answer, so the check passes only if the pull writes the slot.
        write_at(of, 60, 7u);
        of.instance.evaluate_node(flow_reference(0, FLOW_PULLED));
        EXPECT_EQ(read_at<u32>(of, 60), expected);
    }
    alive.instance.evaluate_node(flow_reference(0, FLOW_PULLED));
    EXPECT_EQ(read_at<u32>(alive, 44), 1u);
    // Takes effect at once, with no flush. Both flows keep the old handle in slot 40, and from
    // here on it must count as not alive and of no resource.
    world->destroy_unit(box);
    alive.instance.evaluate_node(flow_reference(0, FLOW_PULLED));
    EXPECT_EQ(read_at<u32>(alive, 44), 0u);
    of.instance.evaluate_node(flow_reference(0, FLOW_PULLED));
    EXPECT_EQ(read_at<u32>(of, 60), 0u);
}

} // namespace
} // namespace ironfern::test
