// Queued flow events of a world: the timed heap fires by due time once the world time has passed it, the ring in
// queue order within one flush, events of a dead unit or a destroyed level never fire, and firing may queue and
// remove events (checked under ASan).
#include "foundation/log.h"
#include "world_frame_fixture.h"

#include <algorithm>
#include <limits>
#include <random>

namespace ironfern::test {
namespace {

class WorldFlowEventsTest : public WorldFrameTest {
protected:
    WorldFlowEventsTest() { record_flow(world); }

    FlowInstance world_context() const
    {
        FlowInstance c;
        c.context = &world->flow_context();
        return c;
    }
    static FlowInstance unit_context(Unit *unit)
    {
        FlowInstance c;
        c.instance_data = unit->flow_data();
        c.context = &unit->flow_context;
        c.unit = unit;
        return c;
    }
    std::vector<u32> fired_nodes() const
    {
        std::vector<u32> out;
        for (const FlowRecord &r : records)
            if (r.kind == 'n')
                out.push_back(r.value);
        return out;
    }
    void step(f32 dt) { world->update(dt, dt); }
};

TEST_F(WorldFlowEventsTest, TimedEventsFireInDueOrderOnceTheTimeHasPassedThem)
{
    // Reverse order of delays; one due exactly at the first step's time.
    world->queue_flow_event(3.0f, world_context(), 3);
    world->queue_flow_event(2.0f, world_context(), 2);
    world->queue_flow_event(1.0f, world_context(), 1);
    step(1.0f); // time 1: the event due at 1 waits
    EXPECT_TRUE(fired_nodes().empty());
    step(0.5f);
    EXPECT_EQ(fired_nodes(), std::vector<u32>({1}));
    step(2.0f);
    EXPECT_EQ(fired_nodes(), std::vector<u32>({1, 2, 3}));
    EXPECT_EQ(world->flow_events().timed_count(), 0u);
    // A world event's context is handed over as queued: no unit.
    EXPECT_EQ(records[0].target, nullptr);
}

TEST_F(WorldFlowEventsTest, ManyTimedEventsFireSortedByDueTime)
{
    std::mt19937 random(49);
    std::uniform_real_distribution<f32> delay(0.01f, 100.0f);
    std::vector<std::pair<f32, u32>> queued;
    for (u32 i = 0; i < 500; ++i) {
        const f32 d = delay(random);
        queued.push_back({d, i});
        world->queue_flow_event(d, world_context(), i32(i));
        if (i % 7 == 0)
            step(0.25f); // interleave firing with queueing
    }
    for (int i = 0; i < 500; ++i)
        step(0.5f);
    const std::vector<u32> fired = fired_nodes();
    ASSERT_EQ(fired.size(), queued.size());
    // Recompute each event's due time the way it was queued: the world time at queueing plus the delay.
    std::vector<f32> due(queued.size());
    f32 time = 0.0f;
    for (u32 i = 0; i < queued.size(); ++i) {
        due[i] = time + queued[i].first;
        if (i % 7 == 0)
            time += 0.25f;
    }
    for (u32 k = 1; k < fired.size(); ++k)
        EXPECT_LE(due[fired[k - 1]], due[fired[k]]) << "position " << k;
}

TEST_F(WorldFlowEventsTest, ImmediateEventsFireInQueueOrderAndTheRingGrowsKeepingIt)
{
    // The head first moves off slot 0, so growing has to unwrap the ring.
    for (u32 i = 0; i < 5; ++i)
        world->queue_flow_event(0.0f, world_context(), 100 + i32(i));
    world->flush_immediate_flow_events();
    records.clear();
    for (u32 i = 0; i < 16; ++i)
        world->queue_flow_event(i % 2 ? -1.0f : 0.0f, world_context(), i32(i));
    EXPECT_EQ(world->flow_events().ring_slots(), 16u);
    world->queue_flow_event(std::numeric_limits<f32>::quiet_NaN(), world_context(), 16);
    EXPECT_EQ(world->flow_events().ring_slots(), 32u);
    world->flush_immediate_flow_events();
    std::vector<u32> expected(17);
    for (u32 i = 0; i < 17; ++i)
        expected[i] = i;
    EXPECT_EQ(fired_nodes(), expected);
    EXPECT_EQ(world->flow_events().immediate_count(), 0u);
}

TEST_F(WorldFlowEventsTest, AZeroDelayEventFromATimerFiresInTheSameFlushAfterThoseWaiting)
{
    world->queue_flow_event(0.5f, world_context(), 1);
    on_node_event = [this](const FlowInstance &, u32 node) {
        if (node == 1)
            world->queue_flow_event(0.0f, world_context(), 3);
    };
    // Waiting in the ring before the timer fires (queued after the last flush).
    step(0.25f);
    world->queue_flow_event(0.0f, world_context(), 2);
    step(0.5f);
    EXPECT_EQ(fired_nodes(), std::vector<u32>({1, 2, 3}));
}

TEST_F(WorldFlowEventsTest, EventsOfADestroyedUnitNeverFireAndOthersKeepTheirOrder)
{
    // Without flow: a unit with flow would flush the ring from its unspawned notice, while it still lives.
    const UnitResource *r = resource(tree_unit(2), 0x11);
    Unit *doomed = spawn(r);
    Unit *kept = spawn(r);
    world->queue_flow_event(1.0f, unit_context(doomed), 10);
    world->queue_flow_event(3.0f, unit_context(kept), 31);
    world->queue_flow_event(2.0f, unit_context(doomed), 20);
    world->queue_flow_event(1.5f, unit_context(kept), 21);
    world->queue_flow_event(0.0f, unit_context(doomed), 0);
    world->queue_flow_event(0.0f, unit_context(kept), 1);
    world->destroy_unit(doomed);
    EXPECT_EQ(world->flow_events().timed_count(), 2u);
    EXPECT_EQ(world->flow_events().immediate_count(), 1u);
    for (int i = 0; i < 8; ++i)
        step(0.5f);
    EXPECT_EQ(fired_nodes(), std::vector<u32>({1, 21, 31}));
    for (const FlowRecord &rec : records)
        EXPECT_EQ(rec.target, kept);
}

TEST_F(WorldFlowEventsTest, AnEventWhoseUnitHandleNoLongerResolvesIsDropped)
{
    const UnitResource *r = resource(tree_unit(2, true), 0x11);
    Unit *unit = spawn(r);
    FlowInstance context = unit_context(unit);
    world->queue_flow_event(0.0f, context, 5);
    // The unit is parked by the pool: its handle is freed while its memory (and the context's pointer) stays.
    world->remove_pooled_unit(unit);
    world->flush_immediate_flow_events();
    EXPECT_TRUE(fired_nodes().empty());
    world->destroy_pooled_unit(unit);
}

TEST_F(WorldFlowEventsTest, RemovingALevelDropsItsEventsAndKeepsWorldAndUnitEvents)
{
    const UnitResource *r = resource(tree_unit(2, true), 0x11);
    Unit *unit = spawn(r);
    // Levels are identified by their flow contexts' level field; the pointer is never read through.
    alignas(8) static char level_storage[2][8];
    Level *level = reinterpret_cast<Level *>(level_storage[0]);
    Level *other = reinterpret_cast<Level *>(level_storage[1]);
    FlowCallbackContext level_context, other_context;
    level_context.level = level;
    other_context.level = other;
    FlowInstance in_level, in_other;
    in_level.context = &level_context;
    in_other.context = &other_context;
    world->queue_flow_event(1.0f, in_level, 1);
    world->queue_flow_event(2.0f, world_context(), 2);
    world->queue_flow_event(0.5f, in_level, 3);
    world->queue_flow_event(3.0f, unit_context(unit), 4);
    world->queue_flow_event(2.5f, in_other, 5);
    world->queue_flow_event(0.0f, in_level, 6);
    world->queue_flow_event(0.0f, world_context(), 7);
    EXPECT_TRUE(world->remove_level_flow_events(level));
    EXPECT_FALSE(world->remove_level_flow_events(level));
    for (int i = 0; i < 8; ++i)
        step(0.5f);
    EXPECT_EQ(fired_nodes(), std::vector<u32>({7, 2, 5, 4}));
}

TEST_F(WorldFlowEventsTest, FiringMayQueueAndRemoveEventsOfEveryKind)
{
    const UnitResource *r = resource(tree_unit(2, true), 0x11);
    Unit *a = spawn(r);
    Unit *b = spawn(r);
    for (u32 i = 0; i < 4; ++i)
        world->queue_flow_event(0.5f + 0.1f * f32(i), unit_context(b), u32(200 + i));
    world->queue_flow_event(0.1f, unit_context(a), 1);
    u32 queued_from_callback = 0;
    on_node_event = [&](const FlowInstance &context, u32 node) {
        if (node != 1)
            return;
        // Enough events to move both queues' storage while an event is out of them.
        for (u32 i = 0; i < 300; ++i, ++queued_from_callback) {
            world->queue_flow_event(1.0f + f32(i), context, u32(1000 + i));
            world->queue_flow_event(0.0f, context, u32(5000 + i));
        }
        world->destroy_unit(b);
    };
    step(0.25f);
    std::vector<u32> fired = fired_nodes();
    ASSERT_EQ(fired.size(), 301u);
    EXPECT_EQ(fired[0], 1u);
    for (u32 i = 0; i < 300; ++i)
        EXPECT_EQ(fired[1 + i], 5000 + i);
    for (int i = 0; i < 400; ++i)
        step(1.0f);
    fired = fired_nodes();
    EXPECT_EQ(fired.size(), 601u);
    EXPECT_EQ(std::count_if(fired.begin(), fired.end(), [](u32 n) { return n >= 200 && n < 300; }), 0);
}

TEST_F(WorldFlowEventsTest, AFlushOfOverAMillionEventsWarnsOnceAndFiresThemAll)
{
    std::vector<std::string> warnings;
    set_log_sink(
        [](LogLevel level, const char *, const char *text, void *user) {
            if (level == LogLevel::Warning)
                static_cast<std::vector<std::string> *>(user)->push_back(text);
        },
        &warnings);
    const u64 total = WorldFlowEvents::FLUSH_WARNING_COUNT + 10;
    u64 fired = 0;
    WorldFlowActions actions = world->flow_actions();
    struct Loop {
        World *world;
        u64 *fired;
        u64 total;
    } loop{world, &fired, total};
    actions.user = &loop;
    actions.node_event = [](void *user, const FlowInstance &context, u32 node) {
        Loop &l = *static_cast<Loop *>(user);
        if (++*l.fired < l.total)
            l.world->queue_flow_event(0.0f, context, u32(node));
    };
    world->set_flow_actions(actions);
    world->queue_flow_event(0.0f, world_context(), 1);
    world->flush_immediate_flow_events();
    set_log_sink(nullptr, nullptr);
    EXPECT_EQ(fired, total);
    EXPECT_EQ(warnings.size(), 1u);
}

} // namespace
} // namespace ironfern::test
