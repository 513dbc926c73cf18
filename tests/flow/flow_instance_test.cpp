#include "flow/flow_instance.h"
#include "flow/flow_value.h"
#include "support/flow_node_rig.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ironfern::test {
namespace {

using Calls = std::vector<FlowProbeCall>;
const u32 PULLED = FLOW_WRITER_PULLED;

FlowNodeDesc probe(std::vector<u32> inputs = {}, std::vector<std::vector<u32>> outputs = {{}})
{
    FlowNodeDesc node;
    node.type = FLOW_PROBE;
    node.inputs = std::move(inputs);
    node.output_events = std::move(outputs);
    return node;
}

FlowNodeDesc relay(std::vector<std::vector<u32>> outputs)
{
    FlowNodeDesc node;
    node.type = FLOW_PROBE_RELAY;
    node.output_events = std::move(outputs);
    return node;
}

FlowNodeDesc add(u32 a, u32 b, u32 out, std::vector<u32> inputs = {})
{
    FlowNodeDesc node;
    node.type = FLOW_PROBE_ADD;
    node.slots = {a, b, out};
    node.inputs = std::move(inputs);
    return node;
}

std::vector<u8> floats_template(std::vector<f32> values)
{
    std::vector<u8> bytes(40 + 4 * values.size(), 0);
    std::memcpy(bytes.data() + 40, values.data(), 4 * values.size());
    return bytes;
}

TEST(FlowInstance, InputsArePulledDepthFirstBeforeTheNodeRuns)
{
    FlowNodeRig rig;
    FlowDesc desc;
    desc.nodes = {probe({flow_reference(1, PULLED), flow_reference(3, PULLED)}), probe({flow_reference(2, PULLED)}),
                  probe(), probe()};
    desc.externals = {{1, flow_reference(0, 0)}};
    FlowNodeRig::Flow &flow = rig.load(desc);
    flow.instance.evaluate_node(flow_reference(0, 3));
    EXPECT_EQ(rig.calls, (Calls{{'t', 2, 0xffff}, {'t', 1, 0xffff}, {'t', 3, 0xffff}, {'t', 0, 3}}));
}

// Pulling node 0 of a chain of length nodes, twice: each pass runs the nodes deepest first, once each, up to the pull
// limit, and a chain past it is cut with one error.
void expect_chain_runs_deepest_first(FlowNodeRig &rig, FlowNodeRig::Flow &flow, u32 length, const std::string &label)
{
    const u32 runs = length < FLOW_MAX_PULL_NESTING ? length : FLOW_MAX_PULL_NESTING;
    Calls expected;
    for (u32 i = runs; i-- > 0;)
        expected.push_back({'t', i, 0xffff});
    for (u32 pass = 0; pass < 2; ++pass) {
        LogLines log;
        rig.calls.clear();
        flow.instance.evaluate_node(flow_reference(0, PULLED));
        EXPECT_EQ(rig.calls, expected) << label << " pass " << pass;
        ASSERT_EQ(log.errors.size(), length > FLOW_MAX_PULL_NESTING ? 1u : 0u) << label;
        if (!log.errors.empty())
            EXPECT_NE(log.errors[0].find("nest deeper than 4096"), std::string::npos) << log.errors[0];
    }
}

// A chain of pulls, node i reading node i + 1, runs deepest first, each node once, however long; past the pull
// limit the deepest nodes are cut with one error and the rest still run.
TEST(FlowInstance, APulledChainRunsDeepestFirstAndIsCutAtThePullLimit)
{
    for (const u32 length : {1u, 16u, 17u, 32u, 33u, 40u, 65u, FLOW_MAX_PULL_NESTING, FLOW_MAX_PULL_NESTING + 3}) {
        FlowNodeRig rig;
        FlowDesc desc;
        for (u32 i = 0; i < length; ++i)
            desc.nodes.push_back(i + 1 < length ? probe({flow_reference(i + 1, PULLED)}) : probe());
        expect_chain_runs_deepest_first(rig, rig.load(desc), length, std::to_string(length));
    }
}

// A value routine that records its run as a trigger of the node whose index its slot 0 names (40 + 4 per node).
constexpr u32 RECORDING_VALUE = 0x0b0b00f1u;
FlowNodeRig *g_value_rig = nullptr;
void record_value_run(u8 *, u64, const u8 *offsets, u32 count)
{
    if (count > 0 && g_value_rig)
        g_value_rig->calls.push_back({'t', (flow_read_u32(offsets) - 40) / 4, 0xffff});
}

// Value routines and other triggers mixed in one pulled chain run in the same order and are cut at the same depth
// as probes alone, on every pass: the depth a chain of value routines takes is all given back.
TEST(FlowInstance, APulledChainOfValueRoutinesAndTriggersKeepsItsOrderAndDepth)
{
    for (const u32 length : {2u, 40u, 100u, FLOW_MAX_PULL_NESTING, FLOW_MAX_PULL_NESTING + 3}) {
        for (const u32 probe_every : {1000u, 3u, 31u}) {
            FlowNodeRig rig;
            g_value_rig = &rig;
            set_flow_node_value(RECORDING_VALUE, record_value_run);
            FlowDesc desc;
            for (u32 i = 0; i < length; ++i) {
                FlowNodeDesc node = i % probe_every == 1 ? probe() : FlowNodeDesc{};
                if (node.type != FLOW_PROBE) {
                    node.type = RECORDING_VALUE;
                    node.slots = {40 + 4 * i};
                }
                if (i + 1 < length)
                    node.inputs = {flow_reference(i + 1, PULLED)};
                desc.nodes.push_back(node);
            }
            desc.instance_template.assign(40 + 4 * length, 0);
            expect_chain_runs_deepest_first(rig, rig.load(desc), length,
                                            std::to_string(length) + " probe every " + std::to_string(probe_every));
            g_value_rig = nullptr;
        }
    }
}

// A chain whose links name an input event counts those against the events' depth, from wherever a link sits in the
// chain: past it the deeper nodes are cut with one error, and each node still runs with its own input event.
TEST(FlowInstance, AChainWithEventLinksIsCutAtTheEventLimit)
{
    struct Case {
        u32 length;
        // Links from this node on name input event 2; the ones before it are pulls.
        u32 first_event_link;
    };
    for (const Case c : {Case{40, 39}, Case{40, 1}, Case{FLOW_MAX_NESTING + 5, 1}, Case{FLOW_MAX_NESTING + 40, 30}}) {
        FlowNodeRig rig;
        FlowDesc desc;
        auto input_event = [&](u32 i) { return i >= c.first_event_link ? 2u : PULLED; };
        for (u32 i = 0; i < c.length; ++i)
            desc.nodes.push_back(i + 1 < c.length ? probe({flow_reference(i + 1, input_event(i + 1))}) : probe());
        FlowNodeRig::Flow &flow = rig.load(desc);
        const u32 event_links = c.length - c.first_event_link;
        const u32 runs = event_links <= FLOW_MAX_NESTING ? c.length : c.first_event_link + FLOW_MAX_NESTING;
        Calls expected;
        for (u32 i = runs; i-- > 0;)
            expected.push_back({'t', i, i == 0 ? 0xffffu : input_event(i)});
        LogLines log;
        flow.instance.evaluate_node(flow_reference(0, PULLED));
        EXPECT_EQ(rig.calls, expected) << c.length << " from " << c.first_event_link;
        ASSERT_EQ(log.errors.size(), event_links > FLOW_MAX_NESTING ? 1u : 0u) << c.length;
        if (!log.errors.empty())
            EXPECT_NE(log.errors[0].find("Flow events nest deeper than 256"), std::string::npos) << log.errors[0];
    }
}

TEST(FlowInstance, AnOutputEventRunsItsTargetsInStoredOrderWithTheirInputEvents)
{
    FlowNodeRig rig;
    FlowDesc desc;
    desc.nodes = {relay({{flow_reference(2, 0), flow_reference(1, 5), flow_reference(3, 0)}, {}}),
                  probe({flow_reference(3, PULLED)}), probe(), probe()};
    FlowNodeRig::Flow &flow = rig.load(desc);
    flow.instance.node_event(flow_reference(0, 0));
    EXPECT_EQ(rig.calls, (Calls{{'e', 0, 0}, {'t', 2, 0}, {'t', 3, 0xffff}, {'t', 1, 5}, {'t', 3, 0}}));
    // Output event 1 is empty; event 7 lies past the node's lists and past the data: nothing runs.
    rig.calls.clear();
    flow.instance.node_event(flow_reference(0, 1));
    flow.instance.node_event(flow_reference(0, 7));
    EXPECT_EQ(rig.calls, (Calls{{'e', 0, 1}, {'e', 0, 7}}));
    // References past the node count reach nothing.
    rig.calls.clear();
    flow.instance.node_event(flow_reference(4, 0));
    flow.instance.set_node_variable(9, 5, nullptr);
    EXPECT_TRUE(rig.calls.empty());
}

TEST(FlowInstance, ANamedOutputRunsItsOwnerAndItsInputsOnEveryReadAndAStoredOneRunsNothing)
{
    FlowNodeRig rig;
    FlowDesc desc;
    // Node 1 adds the template's 2 and 3 at 40 and 44 into 48; it pulls probe 2 first.
    desc.nodes = {probe(), add(40, 44, 48, {flow_reference(2, PULLED)}), probe()};
    desc.outputs = {{9, 48, 5, i32(flow_reference(1, 0))}, {7, 40, 5, -1}};
    desc.instance_template = floats_template({2.0f, 3.0f, 0.0f});
    FlowNodeRig::Flow &flow = rig.load(desc);

    u32 type = 99;
    const u8 *stored = flow.instance.get_output(7, &type);
    EXPECT_EQ(stored, flow.instance.instance_data + 40);
    EXPECT_EQ(type, 5u);
    EXPECT_TRUE(rig.calls.empty());

    for (int read = 0; read < 2; ++read)
        EXPECT_EQ(FlowNodeRig::read_f32(flow.instance.get_output(9, &type)), 5.0f);
    EXPECT_EQ(rig.calls, (Calls{{'t', 2, 0xffff}, {'t', 1, 0xffff}, {'t', 2, 0xffff}, {'t', 1, 0xffff}}));

    for (u32 missing : {0u, 8u, 10u}) {
        EXPECT_EQ(flow.instance.get_output(missing, &type), nullptr);
        EXPECT_EQ(type, 0u);
    }
}

TEST(FlowInstance, AnExternalIdRunsEveryEntryInTableOrderAndIdsOutsideTheTableRunNone)
{
    FlowNodeRig rig;
    FlowDesc desc;
    desc.nodes = {probe(), probe(), probe(), probe()};
    desc.externals = {{3, flow_reference(0, 0)}, {5, flow_reference(2, 1)}, {5, flow_reference(1, 0)},
                      {5, flow_reference(3, 2)}, {9, flow_reference(0, 4)}};
    FlowNodeRig::Flow &flow = rig.load(desc);
    flow.instance.trigger_event(5);
    EXPECT_EQ(rig.calls, (Calls{{'e', 2, 1}, {'e', 1, 0}, {'e', 3, 2}}));
    rig.calls.clear();
    for (u32 id : {0u, 4u, 10u, 0xffffffffu})
        flow.instance.trigger_event(id);
    EXPECT_TRUE(rig.calls.empty());

    const f32 value = 4.5f;
    flow.instance.set_variable(5, 5, &value);
    EXPECT_EQ(rig.calls, (Calls{{'v', 0, 5}, {'v', 0, 5}, {'v', 0, 5}}));
}

u32 g_loop_runs = 0;
void loop_back(FlowInstance *instance, const FlowNodeContext *context, void **, u32)
{
    ++g_loop_runs;
    instance->fire_output_event(context, 0);
}
// The same as an action routine, which dispatch runs on a path of its own.
void loop_back_action(FlowInstance *instance, const FlowNodeContext *context, const u8 *, u32)
{
    ++g_loop_runs;
    instance->fire_output_event(context, 0);
}

// The cycle's node runs its trigger callback, or its action routine.
void register_loop(bool action)
{
    if (action)
        set_flow_node_action(0x100bu, loop_back_action);
    else
        set_flow_node_trigger(0x100bu, loop_back);
    set_flow_node_event(0x100bu, loop_back);
}

// A flow of the cycle's node alone, its output leading back to itself once per entry of targets.
FlowNodeRig::Flow &load_loop(FlowNodeRig &rig, bool action, u32 targets)
{
    register_loop(action);
    FlowDesc desc;
    FlowNodeDesc node;
    node.type = 0x100bu;
    node.output_events = {std::vector<u32>(targets, flow_reference(0, 0))};
    desc.nodes = {node};
    return rig.load(desc);
}

TEST(FlowInstance, AnEventCycleIsCutAtTheNestingLimitWithOneError)
{
    for (const bool action : {false, true}) {
        FlowNodeRig rig;
        FlowNodeRig::Flow &flow = load_loop(rig, action, 1);
        LogLines log;
        g_loop_runs = 0;
        flow.instance.node_event(flow_reference(0, 0));
        EXPECT_EQ(g_loop_runs, FLOW_MAX_NESTING) << action;
        ASSERT_EQ(log.errors.size(), 1u) << action;
        EXPECT_NE(log.errors[0].find("nest deeper than 256"), std::string::npos) << log.errors[0];
        // The count unwound: the next event runs as deep again, and so does a trigger from outside.
        g_loop_runs = 0;
        flow.instance.node_event(flow_reference(0, 0));
        EXPECT_EQ(g_loop_runs, FLOW_MAX_NESTING) << action;
        g_loop_runs = 0;
        flow.instance.evaluate_node(flow_reference(0, 0));
        EXPECT_EQ(g_loop_runs, FLOW_MAX_NESTING) << action;
        EXPECT_EQ(log.errors.size(), 3u) << action;
        EXPECT_FALSE(flow_node_runs_spent());
    }
}

// An event that fans out to itself twice doubles at every level: within the nesting limit alone that would never end.
TEST(FlowInstance, AFanningOutCycleEndsAtTheRunLimitWithOneError)
{
    std::vector<u32> runs;
    for (const bool action : {false, true}) {
        FlowNodeRig rig;
        FlowNodeRig::Flow &flow = load_loop(rig, action, 2);
        rig.recording = false;
        LogLines log;
        g_loop_runs = 0;
        flow.instance.node_event(flow_reference(0, 0));
        EXPECT_LE(g_loop_runs, FLOW_MAX_NODE_RUNS);
        EXPECT_GT(g_loop_runs, FLOW_MAX_NODE_RUNS / 2);
        ASSERT_EQ(log.errors.size(), 1u);
        runs.push_back(g_loop_runs);
        // The limit is per outermost evaluation: the next event runs as many again.
        g_loop_runs = 0;
        flow.instance.node_event(flow_reference(0, 0));
        EXPECT_EQ(g_loop_runs, runs.back()) << action;
    }
    // Both ways of running the node count and cut alike.
    EXPECT_EQ(runs[0], runs[1]);
}

// An action node that reads nothing, pulled or triggered, as an action routine or as a trigger callback: it records
// the input event it was reached through.
constexpr u32 LEAF = 0x100cu;
std::vector<u32> g_leaf_events;
void leaf_trigger(FlowInstance *, const FlowNodeContext *context, void **, u32)
{
    g_leaf_events.push_back(context->input_event);
}
void leaf_action(FlowInstance *, const FlowNodeContext *context, const u8 *, u32)
{
    g_leaf_events.push_back(context->input_event);
}

// A leaf reached from outside, or through input lists of two or more entries (one call per entry), runs on a short
// path as an action routine: it must be refused at the same depth and run count, with the same one report and the
// same input events, as the same node run as a trigger callback.
TEST(FlowInstance, ALeafActionRunsAndIsCutAsATriggerIs)
{
    struct Case {
        const char *label;
        // A chain of this many probes, probe i pulling probe i + 1 and then the leaf `leaves` times (the last probe
        // only the leaf); 0: the leaf alone, evaluated from outside with the input event.
        u32 probes;
        u32 leaves;
        u32 input_event;
        const char *error; // a part of the one report expected, or null for none
    };
    const Case cases[] = {
        {"triggered from outside", 0, 0, 3, nullptr},
        {"pulled from outside", 0, 0, PULLED, nullptr},
        {"pulled within the depth", 40, 1, PULLED, nullptr},
        {"pulled past the depth", FLOW_MAX_PULL_NESTING + 2, 1, PULLED, "nest deeper than 4096"},
        {"pulled past the run count", 100, 700, PULLED, "reached 65536 nodes"},
    };
    for (const Case &c : cases) {
        std::vector<std::vector<u32>> events;
        std::vector<size_t> errors;
        for (const bool action : {false, true}) {
            FlowNodeRig rig;
            rig.recording = false;
            if (action)
                set_flow_node_action(LEAF, leaf_action);
            else
                set_flow_node_trigger(LEAF, leaf_trigger);
            FlowDesc desc;
            const u32 leaf = c.probes;
            for (u32 i = 0; i < c.probes; ++i) {
                std::vector<u32> inputs;
                if (i + 1 < c.probes)
                    inputs.push_back(flow_reference(i + 1, PULLED));
                inputs.insert(inputs.end(), c.leaves, flow_reference(leaf, PULLED));
                if (inputs.size() == 1)
                    inputs.push_back(flow_reference(leaf, PULLED));
                desc.nodes.push_back(probe(inputs));
            }
            FlowNodeDesc node;
            node.type = LEAF;
            desc.nodes.push_back(node);
            FlowNodeRig::Flow &flow = rig.load(desc);
            // Run once first: dispatch then knows the type when the first deep run reaches it.
            flow.instance.evaluate_node(flow_reference(leaf, 3));
            LogLines log;
            g_leaf_events.clear();
            flow.instance.evaluate_node(c.probes ? flow_reference(0, PULLED) : flow_reference(leaf, c.input_event));
            // Everything taken was given back: the next evaluation starts afresh.
            EXPECT_FALSE(flow_node_runs_spent()) << c.label;
            events.push_back(g_leaf_events);
            errors.push_back(log.errors.size());
            if (c.error) {
                ASSERT_EQ(log.errors.size(), 1u) << c.label << " " << action;
                EXPECT_NE(log.errors[0].find(c.error), std::string::npos) << log.errors[0];
            } else {
                EXPECT_TRUE(log.errors.empty()) << c.label << " " << action;
            }
            ASSERT_FALSE(g_leaf_events.empty()) << c.label;
            for (const u32 event : g_leaf_events)
                ASSERT_EQ(event, c.input_event) << c.label;
            remove_flow_node_type(LEAF);
        }
        EXPECT_EQ(events[0].size(), events[1].size()) << c.label;
        EXPECT_EQ(errors[0], errors[1]) << c.label;
    }
}

TEST(FlowInstance, AnInstanceWithoutAResourceOrParentDoesNothing)
{
    FlowNodeRig rig;
    FlowInstance empty;
    empty.trigger_event(1);
    empty.node_event(0);
    empty.evaluate_node(0);
    empty.refresh_outputs();
    empty.refresh_from_parent();
    EXPECT_EQ(empty.get_output(1), nullptr);
    FlowDesc desc;
    desc.nodes = {probe()};
    FlowNodeRig::Flow &flow = rig.load(desc);
    // A top-level flow's data header names no parent.
    flow.instance.refresh_from_parent();
    FlowInstance parent;
    EXPECT_FALSE(flow.instance.parent_instance(parent));
    EXPECT_TRUE(rig.calls.empty());
}

TEST(FlowValues, CopiesKeepStringsTerminatedHashIdsAndNeverPassTheTypesSize)
{
    u8 source[132], destination[140];
    std::memset(source, 'x', sizeof source);
    std::memset(destination, 0xee, sizeof destination);
    copy_flow_value(7, 132, source, destination);
    EXPECT_EQ(destination[0], 0u);
    EXPECT_EQ(std::strlen(reinterpret_cast<const char *>(destination + 4)), 127u);
    EXPECT_EQ(destination[132], 0xeeu);

    FlowString text{};
    std::strcpy(text.text, "door");
    FlowId64 id{};
    copy_flow_value(8, 16, &text, &id);
    EXPECT_EQ(id.hashed, 1u);
    EXPECT_EQ(id.id, IdString64("door").id);
    const FlowId64 hashed{1, 0, 0x1234};
    copy_flow_value(8, 16, &hashed, &id);
    EXPECT_EQ(id.id, 0x1234u);
    copy_flow_value(8, 16, nullptr, &id);
    EXPECT_EQ(id.id, 0u);

    // A size from another flow's entry is cut to the type's own.
    const f32 wide[4] = {1, 2, 3, 4};
    f32 narrow[4] = {0, 0, 0, 0};
    copy_flow_value(5, 16, wide, narrow);
    EXPECT_EQ(narrow[0], 1.0f);
    EXPECT_EQ(narrow[1], 0.0f);
    EXPECT_EQ(flow_value_size(4), 12u);
    EXPECT_EQ(flow_value_size(17), 0u);
}

// A node driving another flow: pushes its slots into the other flow's outputs and pulls them back.
struct Transfer {
    u32 output_id, data_offset, size;
};

TEST(FlowInstance, PushSkipsUnconnectedEntriesAndPullCopiesComputedOutputs)
{
    FlowNodeRig rig;
    // The other flow: outputs 1 (float at 40, stored) and 2 (float at 48 computed by an adder of 40 and 44).
    FlowDesc other_desc;
    other_desc.nodes = {add(40, 44, 48)};
    other_desc.outputs = {{1, 40, 5, -1}, {2, 48, 5, i32(flow_reference(0, 0))}};
    other_desc.instance_template = floats_template({0.0f, 10.0f, 0.0f});
    FlowNodeRig::Flow &other = rig.load(other_desc);

    // This flow: a node whose static block holds the interface and its entry tables. The block's place is known
    // after a first write; the layout does not change when only its contents do.
    FlowDesc desc;
    FlowNodeDesc driver;
    driver.type = FLOW_PROBE;
    driver.static_block.resize(32 + 3 * 12);
    driver.output_events = {{}};
    desc.nodes = {driver};
    desc.instance_template = floats_template({7.0f, 0.0f, 0.0f});
    const u32 block = write_flow(desc).offsets.at("node[0].static");
    const FlowSubflowInterface interface{0, 0, 0, 0, 2, block + 32, 1, block + 56};
    const Transfer entries[3] = {{1, 40, 4}, {2, 0xffffffffu, 4}, {2, 44, 64}};
    std::memcpy(desc.nodes[0].static_block.data(), &interface, 32);
    std::memcpy(desc.nodes[0].static_block.data() + 32, entries, sizeof entries);
    FlowNodeRig::Flow &self = rig.load(desc);
    ASSERT_NE(self.instance.resource, nullptr);

    self.instance.push_values(&other.instance, &interface);
    EXPECT_EQ(FlowNodeRig::read_f32(other.instance.instance_data + 40), 7.0f);
    EXPECT_EQ(FlowNodeRig::read_f32(other.instance.instance_data + 48), 0.0f);
    EXPECT_TRUE(rig.calls.empty()); // stored output 1 ran nothing; entry 2 was skipped
    self.instance.pull_values(&other.instance, &interface);
    EXPECT_EQ(FlowNodeRig::read_f32(self.instance.instance_data + 44), 17.0f);
    // The 64-byte size was cut to a float's 4 bytes.
    EXPECT_EQ(FlowNodeRig::read_f32(self.instance.instance_data + 48), 0.0f);
}

} // namespace
} // namespace ironfern::test
