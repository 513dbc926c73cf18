// Flow sources compiled by the data tool against a table of node types: the same bytes as the flow writer's
// description of the graph, units that embed a flow, and refused sources named by file, line and key.
#include "flow_source.h"
#include "unit_source.h"

#include "flow/flow_resource.h"
#include "foundation/id_string.h"
#include "writers/flow_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ironfern::data_tool {
namespace flow_source_test {

std::vector<u8> bytes_of(const std::string &text) { return std::vector<u8>(text.begin(), text.end()); }

// Two kinds of node: a value node (inputs a and b, output sum, both floats) and an action (input event run,
// output events done and failed, a float input and a bool output, 8 bytes of static block).
const std::vector<test::FlowNodeType> TYPES = {
    {"Add", 0xadd, {{"a", 5}, {"b", 5}}, {{"sum", 5}}, {}, {}, 0, false},
    {"Act", 0xac7, {{"value", 5}}, {{"ok", 6}}, {"run", "stop"}, {"done", "failed"}, 8, false},
    {"Sub", 0x5b, {}, {}, {"in"}, {"out"}, 24, true},
};

// Places in the template are handed out to output ports in node order, from 40 on at 4 bytes
// apiece: sum at 40, act's ok at 44, next's ok at 48, which ends the template at 52.
TEST(FlowSource, CompilesToTheBytesOfTheWritersDescription)
{
    // "act.done" feeds two targets, and "next.stop" is the second input event of its type, so both
    // the order of targets and the numbering of events are put to the test.
    std::vector<u8> bytes = bytes_of(R"(
        nodes = [
            { name = "sum", type = "Add" }
            { name = "act", type = "Act", inputs = { value = "sum.sum" } }
            { name = "next", type = "Act" }
            { name = "inner", type = "Sub", flow = "flows/inner" }
        ]
        events = [ { from = "act.done", to = "next.stop" }, { from = "act.done", to = "inner.in" } ]
        externals = [ { event = "open", to = "act.run" } ]
        outputs = [ { name = "total", from = "sum.sum" } ]
    )");
    // TYPES is passed in place of the library's table, so the expected bytes do not change when
    // the library's nodes do.
    ASSERT_TRUE(compile_flow_source("flows/door.flow", bytes, TYPES));

    using test::flow_reference;
    test::FlowDesc desc;
    test::FlowNodeDesc sum, act, next, inner;
    sum.type = 0xadd;
    // Slots list the input ports first and then the output ports, in the order of the type.
    // Nothing feeds a and b, so only the third slot has a place.
    sum.slots = {test::FLOW_WRITER_UNCONNECTED, test::FLOW_WRITER_UNCONNECTED, 40};
    act.type = next.type = 0xac7;
    // The input shares the place of the output it reads: both sum's third slot and act's first
    // hold 40, and no copy is made.
    act.slots = {40, 44};
    // Add has no input events, so nothing would ever run it by an event; act therefore lists it to
    // be pulled first.
    act.inputs = {flow_reference(0, test::FLOW_WRITER_PULLED)};
    act.static_block = next.static_block = std::vector<u8>(8, 0);
    // The first list belongs to "done" and keeps the source's order, next.stop as (2, 1) before
    // inner.in as (3, 0); the empty one belongs to "failed".
    act.output_events = {{flow_reference(2, 1), flow_reference(3, 0)}, {}};
    next.slots = {test::FLOW_WRITER_UNCONNECTED, 48};
    next.output_events = {{}, {}};
    inner.type = 0x5b;
    // A node that drives another flow stores that flow's id in its static block. Its index also
    // goes into desc.subflows below, here 3.
    inner.static_block = test::flow_subflow_prefix(IdString64("flows/inner").id, {0, 0, 0, 0});
    inner.output_events = {{}};
    desc.nodes = {sum, act, next, inner};
    desc.subflows = {3};
    desc.externals = {{IdString32("open").id, flow_reference(1, 0)}};
    // The last field is the node to pull when the output is read: node 0, since Add is a value
    // node. An action node's output would have -1 there.
    desc.outputs = {{IdString32("total").id, 40, 5, i32(flow_reference(0, 0))}};
    desc.instance_template.assign(52, 0);
    EXPECT_EQ(bytes, test::write_flow(desc).bytes);

    std::vector<u64> aligned(bytes.size() / 8 + 1);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    EXPECT_TRUE(validate_flow_resource(reinterpret_cast<u8 *>(aligned.data()), bytes.size(), "flows/door"));
}

// Two nodes of the same event type each get an entry of their own in the externals, so one engine
// event reaches both.
TEST(FlowSource, EngineEventNodesOfTheLibraryAreRegisteredUnderTheirTypeIds)
{
    // The library's table: the engine reaches a spawned-event node by its type id without an externals entry; a
    // gate behind it and a named output of its unit.
    std::vector<u8> bytes = bytes_of(R"(
        nodes = [
            { name = "gate", type = "Gate" }
            { name = "spawned", type = "UnitSpawnedEvent" }
            { name = "again", type = "UnitSpawnedEvent" }
        ]
        events = [ { from = "spawned.out", to = "gate.open" } ]
        externals = [ { event = "close", to = "gate.close" } ]
        outputs = [ { name = "spawned", from = "spawned.unit" } ]
    )");
    ASSERT_TRUE(compile_flow_source("flows/crate.flow", bytes));

    using test::flow_reference;
    const u32 SPAWNED = 0xc72f6848u;
    test::FlowDesc desc;
    test::FlowNodeDesc gate, spawned, again;
    gate.type = 0x251c333fu;
    // Places follow the order of the nodes and not of their use: the gate at 40, the spawned nodes
    // at 44 and 48, the end at 52.
    gate.slots = {40};
    gate.output_events = {{}};
    spawned.type = again.type = SPAWNED;
    spawned.slots = {44};
    again.slots = {48};
    spawned.output_events = {{flow_reference(0, 1)}};
    again.output_events = {{}};
    desc.nodes = {gate, spawned, again};
    // The entries made for the event nodes come first, in node order, and the one written in the
    // source follows. The key of the former is the type id itself, of the latter the hash of the
    // event's name.
    desc.externals = {{SPAWNED, flow_reference(1, 0)}, {SPAWNED, flow_reference(2, 0)},
                      {IdString32("close").id, flow_reference(0, 2)}};
    // The event node has no input events and so counts as a value node, which is why the output
    // names node 1 as the one to pull.
    desc.outputs = {{IdString32("spawned").id, 44, 1, i32(flow_reference(1, 0))}};
    desc.instance_template.assign(52, 0);
    EXPECT_EQ(bytes, test::write_flow(desc).bytes);
}

// Covers blocks whose size and words come from the library's node types: the expected bytes are
// spelled out by hand, so a change of either layout has to be made here too.
TEST(FlowSource, EntitySpawnNodesCompileWithTheirInputWordsAndAnEmptyEntityFlowBlock)
{
    std::vector<u8> bytes = bytes_of(R"(
        nodes = [
            { name = "spawn", type = "SpawnEntity" }
            { name = "entity", type = "EntityFlow", inputs = { entity = "spawn.entity" } }
        ]
        events = [ { from = "spawn.spawned", to = "spawn.unspawn" } ]
    )");
    ASSERT_TRUE(compile_flow_source("flows/spawner.flow", bytes));

    using test::flow_reference;
    test::FlowDesc desc;
    test::FlowNodeDesc spawn, entity;
    spawn.type = 0x78e4576du;
    spawn.slots = {test::FLOW_WRITER_UNCONNECTED, 40};
    // Spawn input 0, unspawn input 1, spawned output 0, unspawned output 1; no forwarded inputs, outputs or values.
    spawn.static_block.assign(60, 0);
    // Only the first 16 of the 60 bytes are set; the rest must stay zero for a node that forwards
    // nothing.
    const u32 words[] = {0, 1, 0, 1};
    std::memcpy(spawn.static_block.data(), words, sizeof words);
    // The node's first output event leads to its own second input event, so a reference may point
    // back to the node it starts from.
    spawn.output_events = {{flow_reference(0, 1)}, {}};
    entity.type = 0xebe6e7dcu;
    // The spawned entity is read as the spawn node left it: pulling an action node would run it.
    entity.slots = {40};
    // The block is there even though nothing is forwarded: 44 zero bytes, not an empty block.
    entity.static_block.assign(44, 0);
    desc.nodes = {spawn, entity};
    // Only the spawned entity needs a place, so the template is 40 + 4 = 44 bytes.
    desc.instance_template.assign(44, 0);
    EXPECT_EQ(bytes, test::write_flow(desc).bytes);
}

TEST(FlowSource, AUnitEmbedsItsFlowWithTheTemplateAsDefaults)
{
    // Compiled by itself first, to have the bytes to look for. With no nodes in it the table of
    // types makes no difference, so the unit's own compile, which takes no table, must give the
    // same bytes.
    std::vector<u8> empty_flow = bytes_of("nodes = []");
    ASSERT_TRUE(compile_flow_source("flows/empty.flow", empty_flow, TYPES));
    std::vector<u8> unit = bytes_of("nodes = [{ name = \"root\" }]\nflow = { nodes = [] }");
    ASSERT_TRUE(compile_unit_source("units/box.unit", unit));
    // The unit's bytes hold the compiled flow and its 40-byte template.
    const auto found = std::search(unit.begin(), unit.end(), empty_flow.begin(), empty_flow.end());
    // The flow is searched for as one unbroken run, so embedding must not change any byte of it,
    // offsets included.
    EXPECT_NE(found, unit.end());
}

TEST(FlowSource, ConstantInputValuesTakePlacesOfTheirOwnHoldingTheValue)
{
    // A float, a Vector3, an id and a text; an input an output feeds reads the output.
    const std::vector<test::FlowNodeType> types = {
        {"Put", 0x907, {{"f", 5}, {"v", 4}, {"id", 8}, {"s", 7}, {"fed", 5}}, {{"out", 5}}, {"in"}, {}, 0, false},
    };
    std::vector<u8> bytes = bytes_of(R"(
        nodes = [
            { name = "p", type = "Put", inputs = { fed = "p.out" },
              values = { f = 2.5, v = [1, 2, 3], id = "units/crate", s = "lid" } }
        ]
    )");
    // Compiled with the table of this test, whose single type has one input for each kind of
    // value.
    ASSERT_TRUE(compile_flow_source("flows/put.flow", bytes, types));
    // The fields are read through FlowResource below, which needs aligned memory, so the bytes are
    // copied into 64-bit words first.
    std::vector<u64> aligned(bytes.size() / 8 + 1);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    auto *data = reinterpret_cast<u8 *>(aligned.data());
    ASSERT_TRUE(validate_flow_resource(data, bytes.size(), "flows/put"));
    const auto &flow = *reinterpret_cast<const FlowResource *>(data);
    const u8 *node = flow.node(0);
    // Five inputs and one output make six slots, which start 12 bytes into the node.
    u32 slots[6];
    std::memcpy(slots, node + 12, sizeof slots);
    const u8 *t = flow.instance_template();
    f32 f, v[3];
    u32 flag;
    u64 id;
    std::memcpy(&f, t + slots[0], 4);
    std::memcpy(v, t + slots[1], 12);
    // An id value is a word of 1, four bytes of gap and then the 64-bit hash, so the hash is read
    // 8 bytes in.
    std::memcpy(&flag, t + slots[2], 4);
    std::memcpy(&id, t + slots[2] + 8, 8);
    EXPECT_EQ(f, 2.5f);
    EXPECT_EQ(v[2], 3.0f);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(id, IdString64("units/crate").id);
    // The characters of a text start 4 bytes into its value, after a word of their own, and end
    // with a zero that the comparison relies on.
    EXPECT_STREQ(reinterpret_cast<const char *>(t + slots[3] + 4), "lid");
    // "fed" is connected to the node's own output, so both slots name one place and no constant is
    // stored for it.
    EXPECT_EQ(slots[4], slots[5]);
}

// The rows follow one another, so the position 4, 5, 6 in the last row must come out as elements
// 12, 13 and 14.
TEST(FlowSource, APoseInputTakesAMatrixOfSixteenNumbers)
{
    std::vector<u8> bytes = bytes_of(R"(
        nodes = [
            { name = "place", type = "SetUnitWorldPose",
              values = { pose = [1, 0, 0, 0,  0, 1, 0, 0,  0, 0, 1, 0,  4, 5, 6, 1] } }
        ]
    )");
    ASSERT_TRUE(compile_flow_source("flows/place.flow", bytes));
    std::vector<u64> aligned(bytes.size() / 8 + 1);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    auto *data = reinterpret_cast<u8 *>(aligned.data());
    ASSERT_TRUE(validate_flow_resource(data, bytes.size(), "flows/place"));
    const auto &flow = *reinterpret_cast<const FlowResource *>(data);
    u32 slots[2];
    std::memcpy(slots, flow.node(0) + 12, sizeof slots);
    f32 pose[16];
    // Checked before the copy because a slot without a place holds a huge offset; the 64 bytes of
    // the matrix must lie wholly inside the template.
    ASSERT_LE(slots[1] + sizeof pose, flow.instance_template_size());
    std::memcpy(pose, flow.instance_template() + slots[1], sizeof pose);
    EXPECT_EQ(pose[0], 1.0f);
    EXPECT_EQ(pose[12], 4.0f);
    EXPECT_EQ(pose[14], 6.0f);
    EXPECT_EQ(pose[15], 1.0f);
}

// Walks the node by hand: the slots, then the static block, then the interface inside that block,
// with its list of ports at the block's end.
TEST(FlowSource, ASpawnNodesInterfaceNamesItsTwoPortsInsideTheFlow)
{
    std::vector<u8> bytes = bytes_of(R"(
        nodes = [
            { name = "loaded", type = "LevelLoadedEvent" }
            { name = "spawn", type = "SpawnUnitAtPose", values = { unit_name = "units/crate" } }
        ]
        events = [ { from = "loaded.out", to = "spawn.spawn" } ]
    )");
    ASSERT_TRUE(compile_flow_source("flows/spawn.flow", bytes));
    std::vector<u64> aligned(bytes.size() / 8 + 1);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    auto *data = reinterpret_cast<u8 *>(aligned.data());
    ASSERT_TRUE(validate_flow_resource(data, bytes.size(), "flows/spawn"));
    const auto &flow = *reinterpret_cast<const FlowResource *>(data);
    const u8 *node = flow.node(1);
    // One word packs two sizes: the low 8 bits count the slots and the rest is the size of the
    // static block in bytes.
    const u32 slots = flow_read_u32(node + 8) & 0xffu;
    // The block follows the slots directly, so its start depends on how many there are, at 4 bytes
    // a slot after the 12 bytes of header.
    const u8 *block = node + 12 + 4 * slots;
    EXPECT_EQ(flow_read_u32(node + 8) >> 8, 104u);
    const u32 ports = flow_read_u32(block + 64 + 12);
    EXPECT_EQ(flow_read_u32(block + 64 + 8), 2u);
    // The offset of the ports counts from the start of the flow and not of the block. They lie 96
    // bytes into the block, and two ports of 4 bytes end it at 104, the size checked above.
    EXPECT_EQ(ports, u32(block + 96 - data));
    EXPECT_EQ(flow_read_u32(data + ports), 0xfffeu);
    EXPECT_EQ(flow_read_u32(data + ports + 4), 0xffffu);
}

// The value types in the messages come from TYPES, 5 for act's input and 6 for its "ok" output.
// Line breaks are put into the sources to move a fault onto a line of its own, so that the number
// reported is that of the key and not of the node's start.
TEST(FlowSource, RefusedSourcesNameTheFileTheLineAndTheKey)
{
    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"nodes = [\n{ name = \"a\", type = \"Mul\" }]", "bad.flow:2: nodes[0].type: unknown node type \"Mul\""},
        {"nodes = [{ name = \"a\", type = \"Add\" }\n{ name = \"b\", type = \"Act\",\n inputs = { val = \"a.sum\" } }]",
         "bad.flow:3: nodes[1].inputs.val: no input port \"val\" on node type \"Act\""},
        {"nodes = [{ name = \"a\", type = \"Add\" }\n{ name = \"b\", type = \"Act\", inputs = { value = \"a.total\" } }]",
         "nodes[1].inputs.value: no output port \"total\" on node type \"Add\""},
        {"nodes = [{ name = \"a\", type = \"Act\" }]\nevents = [{ from = \"a.done\",\n to = \"a.go\" }]",
         "bad.flow:3: events[0].to: no input event \"go\" on node type \"Act\""},
        {"nodes = [{ name = \"a\", type = \"Act\" }]\nexternals = [{ event = \"open\", to = \"b.run\" }]",
         "bad.flow:2: externals[0].to: no node named \"b\""},
        {"nodes = [{ name = \"a\", type = \"Act\" }]\noutputs = [{ name = \"x\", from = \"a\" }]",
         "outputs[0].from: \"a\" is not \"<node>.<port>\""},
        {"nodes = [{ name = \"a\", type = \"Sub\" }]", "bad.flow:1: nodes[0]: \"flow\" is missing"},
        {"nodes = [{ name = \"a\", type = \"Add\", flow = \"x\" }]", "nodes[0].flow: node type \"Add\" drives no"},
        {"nodes = [{ name = \"a\", type = \"Add\" }\n{ name = \"a\", type = \"Add\" }]",
         "bad.flow:2: nodes[1].name: a second node named \"a\""},
        {"node = []", "bad.flow:1: node: unknown key"},
        {"nodes = [{ name = \"a\", type = \"Act\" }\n{ name = \"b\", type = \"Act\", inputs = { value = \"a.ok\" } }]",
         "bad.flow:2: nodes[1].inputs.value: an input of value type 5 cannot read an output of value type 6"},
        {"nodes = [{ name = \"a\", type = \"Act\",\n values = { value = \"x\" } }]",
         "bad.flow:2: nodes[0].values.value: not a value of value type 5"},
        {"nodes = [{ name = \"a\", type = \"Act\", values = { amount = 1 } }]",
         "nodes[0].values.amount: no input port \"amount\" on node type \"Act\""},
    };
    // A case passes only when the compile returns false and the message is found; the source and
    // the whole error text are printed on failure, as the loop has no other sign of which case it
    // was.
    for (const auto &c : cases) {
        std::vector<u8> bytes = bytes_of(c.text);
        testing::internal::CaptureStderr();
        const bool compiled = compile_flow_source("bad.flow", bytes, TYPES);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(compiled) << c.text;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << "\nstderr: " << err;
    }
    // A unit whose flow names an unknown type fails with the flow's key.
    std::vector<u8> unit = bytes_of("nodes = [{ name = \"root\" }]\nflow = { nodes = [\n{ name = \"a\", type = \"X\" }] }");
    // The same fault inside a unit: the key gains the prefix "flow." and the line counts from the
    // start of the unit's file, here 3, not from the start of the flow.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(compile_unit_source("units/bad.unit", unit));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("units/bad.unit:3: flow.nodes[0].type: unknown node type"),
              std::string::npos);
}

TEST(FlowSource, InputPortsTakeValuesAndActionNodesAreReadWithoutBeingRun)
{
    // A loop (an action node: it has input events) feeds a setter; its index is read as the loop left it. A getter
    // (a value node) feeds a named output and is pulled when the output is read.
    std::vector<u8> bytes = bytes_of(R"(
        nodes = [
            { name = "loop", type = "ForLoop", values = { end = 3, step = 0.5 } }
            { name = "store", type = "SetFloatVariable", inputs = { value = "loop.index" },
              values = { name = "count", scope = -2 } }
            { name = "read", type = "GetIdVariable", values = { name = "id", scope = 1 } }
            { name = "pick", type = "RandomEvent" }
            { name = "where", type = "SetVector3Variable", values = { value = [1, 2, 3.5] } }
            { name = "on", type = "SetBoolVariable", values = { value = true } }
        ]
        events = [ { from = "loop.body", to = "store.set" } ]
        outputs = [ { name = "index", from = "loop.index" }, { name = "read", from = "read.value" } ]
    )");
    // Uses the library's own table, so the slot positions read below are those of its node types.
    ASSERT_TRUE(compile_flow_source("flows/count.flow", bytes));
    std::vector<u64> aligned(bytes.size() / 8 + 1);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    // The pointer is formed before the check but not read until the validator has accepted the
    // bytes.
    auto *resource = reinterpret_cast<const FlowResource *>(aligned.data());
    ASSERT_TRUE(validate_flow_resource(reinterpret_cast<u8 *>(aligned.data()), bytes.size(), "flows/count"));
    const u8 *base = resource->bytes();
    auto word = [&](const u8 *at) { return flow_read_u32(at); };
    // Values are checked by following two steps: a node's slot gives an offset, and the offset is
    // looked up in this copy of the template.
    const std::vector<u8> data = flow_template_of(bytes);
    auto data_word = [&](u32 offset) { return flow_read_u32(data.data() + offset); };
    auto data_float = [&](u32 offset) {
        f32 value;
        std::memcpy(&value, data.data() + offset, 4);
        return value;
    };
    // The loop: start unconnected, end and step given values after every output port of the flow's nodes.
    const u8 *loop = resource->node(0);
    // The slots of the loop are start, end, step and index at 12, 16, 20 and 24 bytes; the place
    // of the index is kept to compare with the setter's input.
    const u32 index = word(loop + 24);
    EXPECT_EQ(word(loop + 12), 0xffffffffu);
    EXPECT_EQ(data_float(word(loop + 16)), 3.0f);
    EXPECT_EQ(data_float(word(loop + 20)), 0.5f);
    // The setter reads the index in place: no input list.
    const u8 *store = resource->node(1);
    // An empty input list means nothing is pulled before the setter runs. Pulling the loop here
    // would run it again in the middle of its own body.
    EXPECT_EQ(word(store + 4), 0u);
    EXPECT_EQ(word(store + 12), index);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(data.data() + word(store + 16) + 4)), "count");
    // A text given as a constant has 0 in its first word; the characters follow 4 bytes in.
    EXPECT_EQ(data_word(word(store + 16)), 0u) << "a text value's id";
    EXPECT_EQ(i32(data_word(word(store + 20))), -2);
    const u8 *read = resource->node(2);
    EXPECT_EQ(data_word(word(read + 16)), 1u);
    // RandomEvent starts with no choice: -1.
    EXPECT_EQ(data_word(word(resource->node(3) + 12)), 0xffffffffu);
    // The third component, 8 bytes into the vector; 3.5 is exact in a float, so comparing for
    // equality holds.
    EXPECT_EQ(data_float(word(resource->node(4) + 12) + 8), 3.5f);
    EXPECT_EQ(data_word(word(resource->node(5) + 12)), 1u);
    // Named outputs: the loop's is stored (owner -1), the getter's is computed.
    const u8 *outputs = base + resource->word(FlowResource::OUTPUTS);
    // Entries are 16 bytes, the name's hash first and the node to pull in the last word. They are
    // told apart by name, so the check does not depend on their order in the table.
    for (u32 i = 0; i < 2; ++i) {
        const u8 *entry = outputs + 16 * i;
        const bool is_index = word(entry) == IdString32("index").id;
        EXPECT_EQ(i32(word(entry + 12)), is_index ? -1 : i32(test::flow_reference(2, 0)));
    }
}

// These sources go through the library's table and cover values of the wrong kind: a text for a
// number, a fraction for an integer, too few numbers for a vector or a matrix, and a text over the
// limit. The last case gives one port both a value and a connection, which is reported at the
// input and not at the value.
TEST(FlowSource, RefusedValuesNameTheirKey)
{
    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"nodes = [{ name = \"a\", type = \"Delay\", values = { delay = \"soon\" } }]",
         "nodes[0].values.delay: not a value of value type 5"},
        {"nodes = [{ name = \"a\", type = \"Delay\", values = { wait = 1 } }]",
         "nodes[0].values.wait: no input port \"wait\" on node type \"Delay\""},
        {"nodes = [{ name = \"a\", type = \"SetIntVariableA\", values = { value = 1.5 } }]",
         "nodes[0].values.value: not a value of value type 10"},
        {"nodes = [{ name = \"a\", type = \"SetVector3Variable\", values = { value = [1, 2] } }]",
         "nodes[0].values.value: not a value of value type 4"},
        {"nodes = [{ name = \"a\", type = \"SetUnitWorldPose\", values = { pose = [1, 0, 0] } }]",
         "nodes[0].values.pose: not a matrix: an array of 16 numbers, the rows in order"},
        {"nodes = [{ name = \"a\", type = \"Print\", values = { first = \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\" } }]",
         "nodes[0].values.first: a text value holds at most 127 characters"},
        {"nodes = [{ name = \"t\", type = \"DeltaTime\" }\n{ name = \"a\", type = \"Delay\", values = { delay = 1 },"
         " inputs = { delay = \"t.delta_time\" } }]",
         "bad.flow:2: nodes[1].inputs.delay: the input port \"delay\" has a value too"},
    };
    // The message is looked for only after the capture has ended, and within the whole output, so
    // further lines from the compiler do no harm.
    for (const auto &c : cases) {
        std::vector<u8> bytes = bytes_of(c.text);
        testing::internal::CaptureStderr();
        const bool compiled = compile_flow_source("bad.flow", bytes);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(compiled) << c.text;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << "\nstderr: " << err;
    }
}

} // namespace flow_source_test
} // namespace ironfern::data_tool
