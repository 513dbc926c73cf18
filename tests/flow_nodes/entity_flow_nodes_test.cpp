// The entity-flow and entity-spawn nodes driving the flows of an entity's flow components in a world: pushes and
// pulls over every component, id maps both ways, outputs raised by components the node does not list, the spawn
// node's input numbering, and links left behind by a flow whose owner went first.
#include "flow_nodes/engine_event_nodes.h"
#include "foundation/id_string.h"
#include "script/flow_string.h"
#include "support/log_lines.h"
#include "writers/entity_flow_block_writer.h"

#include "entity_world_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ironfern::test {
namespace entity_flow_nodes_test {

namespace types = entity_node_types;

constexpr u32 VALUE = 0x1001, INPUT = 0x1002;
// A type nothing registers: the holder of the interface's tables is never run.
constexpr u32 HOLDER = 0x0b0b00ffu;
constexpr u32 KEY_A = 0xa1, KEY_B = 0xb2;

// A component's flow: the external event reaches a probe (node 0) that raises the port through node 1; VALUE and
// INPUT are stored floats at 44 and 48.
std::vector<u8> component_flow(u32 event, u32 port, f32 value)
{
    FlowDesc desc;
    FlowNodeDesc probe, raise;
    probe.type = FLOW_PROBE;
    probe.output_events = {{flow_reference(1, 0)}};
    raise.type = engine_event_node_types::RAISE_SUBFLOW_OUTPUT_A;
    raise.slots = {40};
    desc.nodes = {probe, raise};
    desc.externals = {{event, flow_reference(0, 0)}};
    desc.outputs = {{VALUE, 44, 5, -1}, {INPUT, 48, 5, -1}};
    desc.instance_template.assign(52, 0);
    std::memcpy(desc.instance_template.data() + 40, &port, 4);
    std::memcpy(desc.instance_template.data() + 44, &value, 4);
    return write_flow(desc).bytes;
}

// The calling flow: node 0 of the type with the entity (or resource, entity) slots from 40, node 1 holding the
// tables, node 2 a probe on each output event; 56 and 60 are the pushed and pulled floats.
FlowDesc caller(u32 type, u32 outputs)
{
    FlowDesc desc;
    FlowNodeDesc node, holder, probe;
    node.type = type;
    node.slots = type == types::SPAWN_ENTITY ? std::vector<u32>{40, 44} : std::vector<u32>{44};
    for (u32 k = 0; k < outputs; ++k)
        node.output_events.push_back({flow_reference(2, k)});
    holder.type = HOLDER;
    probe.type = FLOW_PROBE;
    probe.output_events = {{}};
    desc.nodes = {node, holder, probe};
    desc.instance_template.assign(64, 0);
    return desc;
}

class EntityFlowNodesTest : public ::testing::Test, public EntityWorldFixture {
protected:
    EntityFlowNodesTest() { register_engine_event_nodes(); }

    static void put(FlowNodeRig::Flow &flow, u32 at, u32 value)
    {
        std::memcpy(flow.instance.instance_data + at, &value, 4);
    }
    static void put_f32(FlowNodeRig::Flow &flow, u32 at, f32 value)
    {
        std::memcpy(flow.instance.instance_data + at, &value, 4);
    }
    static u32 word(const FlowNodeRig::Flow &flow, u32 at) { return flow_read_u32(flow.instance.instance_data + at); }
    f32 component_value(u32 instance, u32 at)
    {
        f32 value;
        std::memcpy(&value, flows().instance_data(instance) + at, 4);
        return value;
    }
    std::vector<FlowProbeCall> take()
    {
        std::vector<FlowProbeCall> out;
        out.swap(rig.calls);
        return out;
    }
};

TEST_F(EntityFlowNodesTest, APullPushesIntoAndPullsFromEveryFlowComponentTheLastOneWinning)
{
    const u64 FIRST = IdString64("flows/first").id, SECOND = IdString64("flows/second").id;
    add_flow(FIRST, component_flow(1, 5, 1.0f));
    add_flow(SECOND, component_flow(1, 5, 2.0f));
    const Entity entity = entity_manager()->create(world);
    const u32 older = add_flow_component(entity, 1, KEY_A, FIRST);
    const u32 newer = add_flow_component(entity, 2, KEY_B, SECOND);
    EntityFlowBlockDesc block;
    block.pushes = {{INPUT, 56, 4}};
    block.pulls = {{VALUE, 60, 4}};
    FlowNodeRig::Flow &flow = load_bytes(write_entity_flow(caller(types::ENTITY_FLOW, 0), 0, {}, block, 1).bytes);
    ASSERT_NE(flow.instance.resource, nullptr);
    put(flow, 44, entity);
    put_f32(flow, 56, 7.5f);
    flow.instance.evaluate_node(flow_reference(0, FLOW_PULLED));
    EXPECT_EQ(component_value(older, 48), 7.5f);
    EXPECT_EQ(component_value(newer, 48), 7.5f);
    // Newest first: the older component's value is the one left.
    f32 pulled;
    std::memcpy(&pulled, flow.instance.instance_data + 60, 4);
    EXPECT_EQ(pulled, 1.0f);
}

TEST_F(EntityFlowNodesTest, IdMapsRenameInputsIntoAndPortsOutOfTheComponentsFlow)
{
    const u32 A = 0x2222, B = 0x33;
    const u64 MAPPED = IdString64("flows/mapped").id, OTHER = IdString64("flows/other").id;
    // K's flow listens for B and raises port B; the other component raises port B too, on the same event.
    add_flow(MAPPED, component_flow(B, B, 3.0f));
    add_flow(OTHER, component_flow(B, B, 4.0f));
    const Entity entity = entity_manager()->create(world);
    const u32 mapped = add_flow_component(entity, 1, KEY_A, MAPPED);
    const u32 other = add_flow_component(entity, 2, KEY_B, OTHER);
    EntityFlowBlockDesc block;
    // Input 0 goes to K as A; input 1 names a key the entity lacks.
    block.inputs = {{KEY_A, A}, {0xdead, A}};
    block.outputs = {{KEY_A, A}};
    block.id_maps = {{KEY_A, {A, VALUE}, {B, INPUT}}};
    block.pulls = {{VALUE, 60, 4}};
    FlowNodeRig::Flow &flow = load_bytes(write_entity_flow(caller(types::ENTITY_FLOW, 1), 0, {}, block, 1).bytes);
    put(flow, 44, entity);

    // A becomes B inside K's flow, whose port B comes back as output A; the pull is mapped too (VALUE reads INPUT).
    put_f32(flow, 60, 9.0f);
    flow.instance.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(take(), (std::vector<FlowProbeCall>{{'e', 0, 0}, {'t', 2, 0}}));
    f32 pulled;
    std::memcpy(&pulled, flow.instance.instance_data + 60, 4);
    EXPECT_EQ(pulled, 0.0f);

    // A key the entity does not have: nothing runs.
    flow.instance.evaluate_node(flow_reference(0, 1));
    EXPECT_TRUE(take().empty());

    // The other component's flow, hung under the node by a pull, raises port B: its key is not an output key.
    flow.instance.evaluate_node(flow_reference(0, FLOW_PULLED));
    flows().trigger_flow_event(other, B);
    EXPECT_EQ(take(), (std::vector<FlowProbeCall>{{'e', 0, 0}}));
    // K raising it on its own still reaches the node.
    flows().trigger_flow_event(mapped, B);
    EXPECT_EQ(take(), (std::vector<FlowProbeCall>{{'e', 0, 0}, {'t', 2, 0}}));
}

TEST_F(EntityFlowNodesTest, SpawnEntityNumbersItsForwardedInputsAroundSpawnAndUnspawn)
{
    LogLines log;
    const u32 E0 = 0x10, E1 = 0x11, E2 = 0x12;
    const u64 NAME = IdString64("flows/three").id;
    add_flow(NAME, component_flow(E2, 1, 0.0f));
    const Entity entity = entity_manager()->create(world);
    add_flow_component(entity, 1, KEY_A, NAME);
    EntityFlowBlockDesc block;
    block.inputs = {{KEY_A, E0}, {KEY_A, E1}, {KEY_A, E2}};
    block.outputs = {{KEY_A, 1}};
    // Spawn 2, unspawn 3; outputs: 0 the port, 1 spawned, 3 unspawned.
    FlowDesc desc = caller(types::SPAWN_ENTITY, 4);
    desc.nodes[0].slots = {FLOW_WRITER_UNCONNECTED, 44};
    FlowNodeRig::Flow &flow =
        load_bytes(write_entity_flow(desc, 0, spawn_entity_prefix(2, 3, 1), block, 1).bytes);
    ASSERT_NE(flow.instance.resource, nullptr);

    // Spawning without a resource clears the slot and fires nothing.
    put(flow, 44, entity);
    flow.instance.evaluate_node(flow_reference(0, 2));
    EXPECT_EQ(word(flow, 44), 0u);
    EXPECT_TRUE(take().empty());
    // Unspawning nothing does nothing.
    flow.instance.evaluate_node(flow_reference(0, 3));
    EXPECT_TRUE(take().empty());

    // Input 4 is forwarded input 2: E2 runs, and the port comes back as output 0. Inputs 0 and 1 are E0 and E1,
    // which the flow does not listen for.
    const u32 entity_type = IdString32("entity").id;
    flow.instance.set_node_variable(0, entity_type, &entity);
    EXPECT_EQ(word(flow, 44), entity);
    for (u32 input : {0u, 1u, 5u})
        flow.instance.evaluate_node(flow_reference(0, input));
    EXPECT_TRUE(take().empty());
    flow.instance.evaluate_node(flow_reference(0, 4));
    EXPECT_EQ(take(), (std::vector<FlowProbeCall>{{'e', 0, 0}, {'t', 2, 0}}));

    // Unspawning destroys it and fires the output of the unspawn input's index.
    flow.instance.evaluate_node(flow_reference(0, 3));
    EXPECT_FALSE(entity_manager()->alive(entity));
    EXPECT_EQ(word(flow, 44), 0u);
    EXPECT_EQ(take(), (std::vector<FlowProbeCall>{{'t', 2, 3}}));
    EXPECT_TRUE(log.errors.empty());
}

TEST_F(EntityFlowNodesTest, SpawnEntitySpawnsByNameAndFiresTheSpawnedOutput)
{
    LogLines log;
    EntityFlowBlockDesc block;
    FlowString name{};
    std::strncpy(name.text, "entities/not_loaded", sizeof name.text - 1);
    // The resource slot holds a text; the world has no such entity resource: slot 1 is 0, the error names it.
    FlowDesc desc = caller(types::SPAWN_ENTITY, 2);
    desc.nodes[0].slots = {60, 44};
    desc.instance_template.assign(60 + sizeof(FlowString), 0);
    std::memcpy(desc.instance_template.data() + 60, &name, sizeof name);
    FlowNodeRig::Flow &named =
        load_bytes(write_entity_flow(desc, 0, spawn_entity_prefix(0, 1, 1), block, 1).bytes);
    put(named, 44, 1234);
    named.instance.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(word(named, 44), 0u);
    EXPECT_EQ(take(), (std::vector<FlowProbeCall>{{'t', 2, 1}}));
    EXPECT_FALSE(log.errors.empty());
}

TEST_F(EntityFlowNodesTest, AComponentFlowWhoseCallerWentRaisesPortsToNoOne)
{
    const u32 EVENT = 0x44, FORWARD = 0x45, PORT = 6;
    const u64 TARGET = IdString64("flows/target").id, OWNER = IdString64("flows/owner").id;
    add_flow(TARGET, component_flow(EVENT, PORT, 0.0f));
    const Entity target = entity_manager()->create(world);
    const u32 target_instance = add_flow_component(target, 1, KEY_A, TARGET);

    // The owner's flow holds a spawn node that addresses the target; FORWARD reaches its forwarded input 0.
    EntityFlowBlockDesc block;
    block.inputs = {{KEY_A, EVENT}};
    block.outputs = {{KEY_A, PORT}};
    FlowDesc desc = caller(types::SPAWN_ENTITY, 1);
    desc.nodes[0].slots = {FLOW_WRITER_UNCONNECTED, 44};
    std::memcpy(desc.instance_template.data() + 44, &target, 4);
    desc.externals = {{FORWARD, flow_reference(0, 2)}};
    add_flow(OWNER, write_entity_flow(desc, 0, spawn_entity_prefix(0, 1, 0), block, 1).bytes);
    const Entity owner = entity_manager()->create(world);
    const u32 owner_instance = add_flow_component(owner, 1, KEY_B, OWNER);
    ASSERT_NE(flows().instance_data(owner_instance), nullptr);

    // Through the owner's flow the port comes back to its node's output 0.
    const FlowInstance owner_flow{flows().flow_resource(owner_instance), flows().instance_data(owner_instance),
                                  &world->flow_context()};
    FlowInstance forwarded = owner_flow;
    forwarded.evaluate_node(flow_reference(0, 2));
    EXPECT_EQ(take(), (std::vector<FlowProbeCall>{{'e', 0, 0}, {'t', 2, 0}}));

    // The owner goes first; the target's flow raising the port later reaches nothing (the owner's data is freed).
    entity_manager()->destroy(owner);
    flows().trigger_flow_event(target_instance, EVENT);
    EXPECT_EQ(take(), (std::vector<FlowProbeCall>{{'e', 0, 0}}));

    // A caller outside the component goes the same way once the world is told its data is going.
    FlowNodeRig::Flow &outside = load_bytes(write_entity_flow(desc, 0, spawn_entity_prefix(0, 1, 0), block, 1).bytes);
    outside.instance.evaluate_node(flow_reference(0, 2));
    EXPECT_EQ(take(), (std::vector<FlowProbeCall>{{'e', 0, 0}, {'t', 2, 0}}));
    world->unlink_component_flows(outside.instance.instance_data, outside.instance.resource->instance_template_size());
    flows().trigger_flow_event(target_instance, EVENT);
    EXPECT_EQ(take(), (std::vector<FlowProbeCall>{{'e', 0, 0}}));
}

TEST_F(EntityFlowNodesTest, BlocksWhoseCountsRunPastTheirDataLeaveTheNodeInertWithOneError)
{
    const u64 NAME = IdString64("flows/any").id;
    add_flow(NAME, component_flow(1, 1, 5.0f));
    const Entity entity = entity_manager()->create(world);
    add_flow_component(entity, 1, KEY_A, NAME);
    EntityFlowBlockDesc good;
    good.inputs = {{KEY_A, 1}};
    good.pulls = {{VALUE, 60, 4}};
    const std::vector<u8> bytes = write_entity_flow(caller(types::ENTITY_FLOW, 1), 0, {}, good, 1).bytes;
    const u32 block_at = write_entity_flow(caller(types::ENTITY_FLOW, 1), 0, {}, good, 1).offsets.at("node[0].static");
    struct Case {
        const char *what;
        u32 offset; // into the static block
        u32 value;
    };
    const Case cases[] = {
        {"input count", 0, 0x40000000u},
        {"record count", 8, 3},
        {"interface input count", 12 + 4 + 0, 2},
        {"pull table past the resource", 12 + 4 + 28, 0xfffffff0u},
        {"input table past the resource", 12 + 4 + 4, 0xfffffff0u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> damaged = bytes;
        std::memcpy(damaged.data() + block_at + c.offset, &c.value, 4);
        FlowNodeRig::Flow &flow = load_bytes(damaged);
        ASSERT_NE(flow.instance.resource, nullptr);
        put(flow, 44, entity);
        LogLines log;
        for (u32 input : {0u, FLOW_PULLED, 0u})
            flow.instance.evaluate_node(flow_reference(0, input));
        flow.instance.node_event(flow_reference(0, 1));
        EXPECT_EQ(log.errors.size(), 1u);
        EXPECT_TRUE(take().empty());
    }
}

} // namespace entity_flow_nodes_test
} // namespace ironfern::test
