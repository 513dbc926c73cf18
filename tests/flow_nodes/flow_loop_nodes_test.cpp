// ForLoop and WhileLoop: the index each body run sees, the completed event, the cap of 16384 iterations with its
// one log line, and a while loop whose condition is recomputed by its input node before each iteration. Every loop
// runs on a thread with a 256 KiB stack, so a loop that deepened the stack per iteration would crash.
#include "flow_nodes/flow_control_nodes.h"
#include "os/thread.h"

#include "flow_node_test_flows.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace ironfern::test::flow_loop_nodes_test {

namespace types = flow_control_node_types;

// Records slot 0 as a float at each trigger.
constexpr u32 RECORD_FLOAT = 0x0b0b0156u;
// Pulled: writes 1 into slot 0 while its counter (slot 1, an integer) is above 0, counting it down; else 0.
constexpr u32 COUNT_DOWN = 0x0b0b0157u;
std::vector<f32> g_recorded;

void record_float(FlowInstance *, const FlowNodeContext *, void **slots, u32 count)
{
    if (count >= 1 && slots[0]) {
        f32 value;
        std::memcpy(&value, slots[0], 4);
        g_recorded.push_back(value);
    }
}

void count_down(FlowInstance *, const FlowNodeContext *, void **slots, u32 count)
{
    if (count < 2)
        return;
    i32 left;
    std::memcpy(&left, slots[1], 4);
    const u32 condition = left > 0 ? 1 : 0;
    if (left > 0)
        --left;
    std::memcpy(slots[0], &condition, 4);
    std::memcpy(slots[1], &left, 4);
}

// A loop body: records its index (slot 0) and fires output 0. Registered as an action routine or as a plain
// trigger; in mode RETYPE, the run at index 2 gives the type a trigger of its own, which records 1000 + the index.
constexpr u32 BODY = 0x0b0b0158u;
enum class BodyMode { Record, Retype };
BodyMode g_body_mode = BodyMode::Record;

void body_run(FlowInstance *instance, const FlowNodeContext *context, const void *index);

void retyped_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    if (count >= 1 && slots[0]) {
        f32 value;
        std::memcpy(&value, slots[0], 4);
        g_recorded.push_back(1000 + value);
    }
    instance->fire_output_event(context, 0);
}

void body_run(FlowInstance *instance, const FlowNodeContext *context, const void *index)
{
    f32 value = 0;
    if (index)
        std::memcpy(&value, index, 4);
    g_recorded.push_back(value);
    if (g_body_mode == BodyMode::Retype && value == 2)
        set_flow_node_trigger(BODY, retyped_trigger);
    instance->fire_output_event(context, 0);
}

void body_trigger(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    body_run(instance, context, count >= 1 ? slots[0] : nullptr);
}

void body_action(FlowInstance *instance, const FlowNodeContext *context, const u8 *offsets, u32 count)
{
    const u32 offset = count >= 1 ? flow_read_u32(offsets) : FLOW_UNCONNECTED;
    body_run(instance, context, offset == FLOW_UNCONNECTED ? nullptr : instance->instance_data + offset);
}

// Runs the work on a thread with a 256 KiB stack and waits for it.
void on_small_stack(const std::function<void()> &work)
{
    const StartedThread thread =
        start_thread([](void *argument) { (*static_cast<const std::function<void()> *>(argument))(); }, nullptr,
                     const_cast<std::function<void()> *>(&work), THREAD_PRIORITY_NORMAL, 256 * 1024);
    ASSERT_NE(thread.handle, INVALID_THREAD_HANDLE);
    wait_thread(thread.handle);
}

class FlowLoopNodesTest : public ::testing::Test {
protected:
    FlowLoopNodesTest()
    {
        register_flow_control_nodes();
        set_flow_node_trigger(RECORD_FLOAT, record_float);
        set_flow_node_trigger(COUNT_DOWN, count_down);
        g_recorded.clear();
    }

    // Node 0 the loop; its body (output 0) runs node 2, which records the float at `recorded`, and its completed
    // event (output 1) reaches the probe (node 1) through input event 1.
    FlowDesc loop_flow(u32 type, const std::vector<u32> &slots, u32 recorded, u32 template_size)
    {
        FlowDesc flow = one_node_flow(type, slots, 2, template_size);
        flow.nodes[0].output_events[0] = {flow_reference(2, 0)};
        FlowNodeDesc record;
        record.type = RECORD_FLOAT;
        record.slots = {recorded};
        flow.nodes.push_back(record);
        return flow;
    }

    FlowNodeRig rig;
};

TEST_F(FlowLoopNodesTest, ForLoopWritesEachIndexThenCompletes)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const struct {
        f32 start, end, step;
        u32 runs;        // body runs
        f32 last;        // the index the last body run saw
        bool logged;
    } cases[] = {
        {0, 2, 1, 3, 2, false},        {3, 2, 1, 0, 0, false},     {0, 2, 0, FLOW_LOOP_CAP, 0, true},
        {0, 2, -1, FLOW_LOOP_CAP, -16383, true}, {0.5f, 2, 0.5f, 4, 2, false}, {-1, 1e9f, 1, FLOW_LOOP_CAP, 16382, true},
        {0, 2, nan, FLOW_LOOP_CAP, nan, true},   {nan, 2, 1, FLOW_LOOP_CAP, nan, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " to " << c.end << " by " << c.step);
        FlowInstance &loop = rig.load(loop_flow(types::FOR_LOOP, {40, 44, 48, 52}, 52, 56)).instance;
        put_value(loop, 40, c.start);
        put_value(loop, 44, c.end);
        put_value(loop, 48, c.step);
        g_recorded.clear();
        rig.calls.clear();
        LogLines log;
        on_small_stack([&] { loop.evaluate_node(flow_reference(0, 0)); });
        EXPECT_EQ(g_recorded.size(), c.runs);
        if (!g_recorded.empty() && !std::isnan(c.last))
            EXPECT_EQ(g_recorded.back(), c.last);
        EXPECT_EQ(fired(rig), std::vector<u32>{1}) << "completed fires once, after the cap too";
        EXPECT_EQ(log.errors, c.logged ? std::vector<std::string>{"Flow: Flow For Loop node exceeded max allowed "
                                                                   "iterations of 16384"}
                                       : std::vector<std::string>{});
    }
    // The first three indices of 0 to 2 by 1.
    FlowInstance &loop = rig.load(loop_flow(types::FOR_LOOP, {40, 44, 48, 52}, 52, 56)).instance;
    put_value(loop, 44, 2.0f);
    put_value(loop, 48, 1.0f);
    g_recorded.clear();
    loop.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(g_recorded, (std::vector<f32>{0, 1, 2}));

    // A body of two nodes runs both, in order, at each index.
    FlowDesc twice_desc = loop_flow(types::FOR_LOOP, {40, 44, 48, 52}, 52, 56);
    twice_desc.nodes[0].output_events[0] = {flow_reference(2, 0), flow_reference(2, 0)};
    FlowInstance &twice = rig.load(twice_desc).instance;
    put_value(twice, 44, 1.0f);
    put_value(twice, 48, 1.0f);
    g_recorded.clear();
    twice.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(g_recorded, (std::vector<f32>{0, 0, 1, 1}));

    // An unconnected index: the body still runs at each index, and nothing is written.
    FlowInstance &blind = rig.load(loop_flow(types::FOR_LOOP, {40, 44, 48, FLOW_UNCONNECTED}, 52, 56)).instance;
    put_value(blind, 44, 2.0f);
    put_value(blind, 48, 1.0f);
    put_value(blind, 52, -5.0f);
    g_recorded.clear();
    blind.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(g_recorded, (std::vector<f32>{-5, -5, -5}));

    // Neither output connected: nothing runs.
    FlowInstance &idle = rig.load(one_node_flow(types::FOR_LOOP, {40, 44, 48, 52}, 2, 56, {}, {7})).instance;
    put_value(idle, 44, 2.0f);
    put_value(idle, 48, 1.0f);
    put_value(idle, 52, -5.0f);
    idle.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(value_at<f32>(idle, 52), -5.0f);
}

// A body of one action node is looked up once per loop: whatever it sets off, it runs as the plain dispatch runs it
// (the same runs in the same order, the same depth, the same cuts and the same one report).
TEST_F(FlowLoopNodesTest, AnActionBodyRunsAsThePlainDispatchRunsIt)
{
    struct Case {
        const char *label;
        f32 end;              // the loop runs 0 to end by 1
        bool action;          // the body's type has an action routine (else only a trigger)
        BodyMode mode;
        u32 children;         // RECORD_FLOAT nodes the body's output 0 reaches
        bool recursive;       // the body's output 0 reaches the body itself
        bool pulled_input;    // the body pulls a RECORD_FLOAT node first
        const char *error;    // a part of the one report expected, or null
        bool capped;          // the loop's own cap is logged
    };
    const Case cases[] = {
        {"records each index", 3, true, BodyMode::Record, 0, false, false, nullptr, false},
        {"triggers further nodes", 3, true, BodyMode::Record, 2, false, false, nullptr, false},
        {"reaches the run limit on a child", 16383, true, BodyMode::Record, 3, false, false, "reached 65536", false},
        {"reaches the run limit on the body", 16383, true, BodyMode::Record, 4, false, false, "reached 65536", false},
        {"runs until the cap", 16383, true, BodyMode::Record, 1, false, false, nullptr, true},
        {"fires itself to the depth limit", 2, true, BodyMode::Record, 0, true, false, "deeper than 256", false},
        {"gets a trigger of its own", 5, true, BodyMode::Retype, 1, false, false, nullptr, false},
        {"pulls an input", 3, true, BodyMode::Record, 1, false, true, nullptr, false},
        {"is not an action node", 3, false, BodyMode::Record, 1, false, false, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<f32> recorded[2];
        std::vector<std::string> errors[2];
        std::vector<u32> completed[2];
        for (const bool fast : {false, true}) {
            remove_flow_node_type(BODY);
            if (fast && c.action)
                set_flow_node_action(BODY, body_action);
            else
                set_flow_node_trigger(BODY, body_trigger);
            g_body_mode = c.mode;
            FlowDesc desc = loop_flow(types::FOR_LOOP, {40, 44, 48, 52}, 52, 56);
            FlowNodeDesc body;
            body.type = BODY;
            body.slots = {52};
            body.output_events = {{}};
            if (c.recursive)
                body.output_events[0].push_back(flow_reference(3, 0));
            for (u32 i = 0; i < c.children; ++i)
                body.output_events[0].push_back(flow_reference(2, 0));
            if (c.pulled_input)
                body.inputs = {flow_reference(2, FLOW_WRITER_PULLED)};
            desc.nodes.push_back(body);
            desc.nodes[0].output_events[0] = {flow_reference(3, 0)};
            FlowInstance &loop = rig.load(desc).instance;
            put_value(loop, 44, c.end);
            put_value(loop, 48, 1.0f);
            g_recorded.clear();
            rig.calls.clear();
            LogLines log;
            loop.evaluate_node(flow_reference(0, 0));
            EXPECT_FALSE(flow_node_runs_spent());
            recorded[fast] = g_recorded;
            errors[fast] = log.errors;
            completed[fast] = fired(rig);
        }
        remove_flow_node_type(BODY);
        EXPECT_EQ(recorded[0], recorded[1]);
        EXPECT_EQ(errors[0], errors[1]);
        EXPECT_EQ(completed[0], completed[1]);
        ASSERT_FALSE(recorded[1].empty());
        EXPECT_EQ(recorded[1].front(), 0.0f);
        const size_t expected_errors = (c.error ? 1 : 0) + (c.capped ? 1 : 0);
        ASSERT_EQ(errors[1].size(), expected_errors);
        if (c.error)
            EXPECT_NE(errors[1][0].find(c.error), std::string::npos) << errors[1][0];
        if (c.capped)
            EXPECT_NE(errors[1].back().find("For Loop node exceeded"), std::string::npos);
        if (!c.error && !c.recursive)
            EXPECT_EQ(recorded[1].size(), size_t(c.end + 1) * (1 + c.children + (c.pulled_input ? 1 : 0)));
    }
}

TEST_F(FlowLoopNodesTest, ANeverEndingWhileLoopStopsPastTheCapKeepingItsCount)
{
    // Condition at 40 (always true until changed), the count at 44, recorded by the body.
    FlowInstance &loop = rig.load(loop_flow(types::WHILE_LOOP, {40, 44}, 44, 48)).instance;
    put_value(loop, 40, u32(1));
    LogLines log;
    on_small_stack([&] { loop.evaluate_node(flow_reference(0, 0)); });
    EXPECT_EQ(g_recorded.size(), FLOW_LOOP_CAP + 1);
    EXPECT_EQ(g_recorded.back(), f32(FLOW_LOOP_CAP + 1));
    EXPECT_TRUE(fired(rig).empty()) << "the cap does not complete";
    EXPECT_EQ(value_at<f32>(loop, 44), f32(FLOW_LOOP_CAP + 1));
    EXPECT_EQ(log.errors, std::vector<std::string>{"Flow: Flow While Loop node exceeded max allowed iterations of 16384"});

    // Starting above the cap: one body run and the message again.
    g_recorded.clear();
    log.clear();
    on_small_stack([&] { loop.evaluate_node(flow_reference(0, 0)); });
    EXPECT_EQ(g_recorded.size(), 1u);
    EXPECT_EQ(log.errors.size(), 1u);

    // The next false condition completes and resets the count.
    put_value(loop, 40, u32(0));
    g_recorded.clear();
    on_small_stack([&] { loop.evaluate_node(flow_reference(0, 0)); });
    EXPECT_TRUE(g_recorded.empty());
    EXPECT_EQ(fired(rig), std::vector<u32>{1});
    EXPECT_EQ(value_at<f32>(loop, 44), 0.0f);
}

TEST_F(FlowLoopNodesTest, AWhileLoopRecomputesItsConditionBeforeEachIteration)
{
    // Node 3 (pulled by the loop) writes the condition at 40 from its counter at 48.
    FlowDesc desc = loop_flow(types::WHILE_LOOP, {40, 44}, 44, 52);
    FlowNodeDesc countdown;
    countdown.type = COUNT_DOWN;
    countdown.slots = {40, 48};
    desc.nodes.push_back(countdown);
    desc.nodes[0].inputs = {flow_reference(3, FLOW_WRITER_PULLED)};
    FlowInstance &loop = rig.load(desc).instance;
    put_value(loop, 48, i32(5));
    LogLines log;
    on_small_stack([&] { loop.evaluate_node(flow_reference(0, 0)); });
    EXPECT_EQ(g_recorded, (std::vector<f32>{1, 2, 3, 4, 5}));
    EXPECT_EQ(fired(rig), std::vector<u32>{1});
    EXPECT_EQ(value_at<f32>(loop, 44), 0.0f);
    EXPECT_TRUE(log.errors.empty());

    // Without a condition, or with neither output connected, nothing runs; with only the body connected a false
    // condition does not complete.
    FlowInstance &blind = rig.load(loop_flow(types::WHILE_LOOP, {FLOW_WRITER_UNCONNECTED, 44}, 44, 48)).instance;
    blind.evaluate_node(flow_reference(0, 0));
    FlowDesc body_only = loop_flow(types::WHILE_LOOP, {40, 44}, 44, 48);
    body_only.nodes[0].output_events[1].clear();
    FlowInstance &partial = rig.load(body_only).instance;
    put_value(partial, 44, 3.0f);
    rig.calls.clear();
    g_recorded.clear();
    partial.evaluate_node(flow_reference(0, 0));
    EXPECT_TRUE(g_recorded.empty());
    EXPECT_TRUE(rig.calls.empty());
    EXPECT_EQ(value_at<f32>(partial, 44), 3.0f);
}

} // namespace ironfern::test::flow_loop_nodes_test
