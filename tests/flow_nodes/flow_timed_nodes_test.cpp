// Delay, Timer and DeltaTime in a world: events queued on the world's timed flow events fire through the flow
// runtime at the world's next immediate pass or once its time has passed them, and never for a destroyed unit.
#include "flow_nodes/flow_control_nodes.h"

#include "flow_node_test_flows.h"
#include "support/log_lines.h"
#include "world/world_frame_fixture.h"

#include <gtest/gtest.h>

namespace ironfern::test::flow_timed_nodes_test {

namespace types = flow_control_node_types;

class FlowTimedNodesTest : public WorldFrameTest {
protected:
    FlowTimedNodesTest() { register_flow_control_nodes(); }

    // The flow runs in the world's context, or in the unit's when one is given.
    FlowInstance &load(const FlowDesc &desc, Unit *unit = nullptr)
    {
        FlowInstance &instance = rig.load(desc, unit ? &unit->flow_context : &world->flow_context()).instance;
        instance.unit = unit;
        if (unit)
            instance.unit_handle = unit->handle;
        return instance;
    }
    void step(f32 dt) { world->update(dt, dt); }
    u32 ticks() const { return u32(fired(rig).size()); }

    FlowNodeRig rig;
};

TEST_F(FlowTimedNodesTest, DelayFiresAtTheNextImmediatePassOrOnceTimeHasPassedIt)
{
    // Delay at 40 (a slot whose value is set per case), elapsed to the probe.
    FlowInstance &delay = load(one_node_flow(types::DELAY, {40}, 1, 44));
    put_value(delay, 40, 0.0f);
    delay.evaluate_node(flow_reference(0, 0));
    delay.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(ticks(), 0u) << "nothing fires while the trigger runs";
    world->flush_immediate_flow_events();
    EXPECT_EQ(fired(rig), (std::vector<u32>{0, 0})) << "each trigger queues one event";

    rig.calls.clear();
    put_value(delay, 40, 0.5f);
    delay.evaluate_node(flow_reference(0, 0));
    step(0.25f);
    EXPECT_EQ(ticks(), 0u);
    step(0.3f);
    EXPECT_EQ(ticks(), 1u);

    // Absent, the delay is a second.
    rig.calls.clear();
    FlowInstance &plain = load(one_node_flow(types::DELAY, {FLOW_WRITER_UNCONNECTED}, 1, 44));
    plain.evaluate_node(flow_reference(0, 0));
    step(0.9f);
    EXPECT_EQ(ticks(), 0u);
    step(0.2f);
    EXPECT_EQ(ticks(), 1u);
}

TEST_F(FlowTimedNodesTest, EventsOfADestroyedUnitNeverFire)
{
    Unit *unit = spawn(resource(tree_unit(1), 0x7001));
    FlowInstance &delay = load(one_node_flow(types::DELAY, {40}, 1, 44), unit);
    FlowInstance &timer = load(one_node_flow(types::TIMER, {40, 44, 48, 52}, 1, 56), unit);
    put_value(delay, 40, 0.0f);
    delay.evaluate_node(flow_reference(0, 0));
    put_value(delay, 40, 0.5f);
    delay.evaluate_node(flow_reference(0, 0));
    put_value(timer, 40, 0.5f);
    put_value(timer, 44, u32(1));
    timer.evaluate_node(flow_reference(0, 1));
    EXPECT_EQ(ticks(), 1u) << "the start ticks at once";
    world->destroy_unit(unit);
    rig.calls.clear();
    for (int i = 0; i < 4; ++i)
        step(0.5f);
    EXPECT_EQ(ticks(), 0u);
}

// Timer: period at 40, repeat at 44, running at 48, tick count at 52.
TEST_F(FlowTimedNodesTest, TimerTicksOnStartThenEachPeriodWhileRunning)
{
    LogLines log;
    FlowInstance &timer = load(one_node_flow(types::TIMER, {40, 44, 48, 52}, 1, 56));
    put_value(timer, 44, u32(1));
    // A period of 0 is reported and taken as a second, at each tick.
    timer.evaluate_node(flow_reference(0, 1));
    EXPECT_EQ(ticks(), 1u);
    EXPECT_EQ(value_at<u32>(timer, 48), 1u);
    EXPECT_EQ(log.errors,
              std::vector<std::string>{"Flow: Flow Timer Node requires strictly positive time value, current 0.000000"});
    step(0.6f);
    EXPECT_EQ(ticks(), 1u);
    step(0.6f);
    EXPECT_EQ(ticks(), 2u);
    step(1.1f);
    EXPECT_EQ(ticks(), 3u);
    EXPECT_EQ(value_at<f32>(timer, 52), 3.0f);
    EXPECT_EQ(log.errors.size(), 3u);

    // Stop: the count goes to 0 and the pending tick finds the timer stopped.
    timer.evaluate_node(flow_reference(0, 2));
    EXPECT_EQ(value_at<u32>(timer, 48), 0u);
    EXPECT_EQ(value_at<f32>(timer, 52), 0.0f);
    step(1.1f);
    step(1.1f);
    EXPECT_EQ(ticks(), 3u);
    EXPECT_EQ(world->flow_events().timed_count(), 0u);

    // Without repeat a start ticks once.
    put_value(timer, 44, u32(0));
    put_value(timer, 40, 0.25f);
    timer.evaluate_node(flow_reference(0, 1));
    for (int i = 0; i < 4; ++i)
        step(0.5f);
    EXPECT_EQ(ticks(), 4u);
    // A tick reached through input 0 while stopped does nothing.
    timer.evaluate_node(flow_reference(0, 2));
    timer.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(ticks(), 4u);
}

TEST_F(FlowTimedNodesTest, StoppingAndStartingBeforeAPendingTickGivesTwoTicksPerPeriod)
{
    FlowInstance &timer = load(one_node_flow(types::TIMER, {40, 44, 48, 52}, 1, 56));
    put_value(timer, 40, 1.0f);
    put_value(timer, 44, u32(1));
    timer.evaluate_node(flow_reference(0, 1)); // tick, next due at 1.0
    step(0.5f);
    timer.evaluate_node(flow_reference(0, 2));
    timer.evaluate_node(flow_reference(0, 1)); // tick, next due at 1.5
    EXPECT_EQ(ticks(), 2u);
    step(0.6f); // 1.1: the first chain ticks
    EXPECT_EQ(ticks(), 3u);
    step(0.5f); // 1.6: the second chain ticks
    EXPECT_EQ(ticks(), 4u);
    // To 4.6 in steps that fall clear of the due times: the first chain ticks at 2.2, 3.4 and 4.6, the second at
    // 2.8 and 4.0.
    for (int i = 0; i < 10; ++i)
        step(0.3f);
    EXPECT_EQ(ticks(), 9u);
    EXPECT_EQ(world->flow_events().timed_count(), 2u);
}

TEST_F(FlowTimedNodesTest, DeltaTimeIsTheWorldsFrameStep)
{
    FlowInstance &delta = load(one_node_flow(types::DELTA_TIME, {40}, 0, 44));
    step(0.25f);
    delta.evaluate_node(flow_reference(0, FLOW_PULLED));
    EXPECT_EQ(value_at<f32>(delta, 40), 0.25f);
    // A flow without a world reads 0.
    FlowInstance &alone = rig.load(one_node_flow(types::DELTA_TIME, {40}, 0, 44)).instance;
    put_value(alone, 40, 9.0f);
    alone.evaluate_node(flow_reference(0, FLOW_PULLED));
    EXPECT_EQ(value_at<f32>(alone, 40), 0.0f);
}

} // namespace ironfern::test::flow_timed_nodes_test
