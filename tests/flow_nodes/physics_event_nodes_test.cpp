// The physics event nodes: records copied into their slots with handles resolved (a stale one gives null and unit
// 0), the output of the input event within the type's outputs, contacts delivered by the world to both units' flows
// (synthetic and simulated), the level trigger volume's switch, and the refresh of a node inside a sub-flow.
#include "physics_nodes_fixture.h"

#include "world/level.h"

#include <cstring>

namespace ironfern::test {
namespace {

using PhysicsEventNodesTest = PhysicsNodesTest;

struct Record {
    std::vector<u8> bytes = std::vector<u8>(80, 0);
    Record &handle(u32 offset, const PhysicsHandle &h)
    {
        h.store(bytes.data() + offset);
        return *this;
    }
    template <class T> Record &put(u32 offset, const T &value)
    {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
        return *this;
    }
};

TEST_F(PhysicsEventNodesTest, AContactRecordFillsTheSlotsAndFiresThePhasesOutput)
{
    Unit *a = spawn(MIXED), *b = spawn(CRATE);
    Actor *mine = a->actors[DYNAMIC], *other = b->actors[0];
    FlowNodeRig::Flow &flow = single(physics_types::ACTOR_CONTACT, {48, 56, 64, 68, 80, 92, 96});
    Record record;
    record.handle(0, physics().actor_handle(mine)).handle(16, physics().actor_handle(other));
    record.put(32, Vector3{1, 2, 3}).put(44, Vector3{0, 0, 1}).put(56, -0.01f).put(60, Vector3{0, 0, 50});
    for (u32 phase : {0u, 1u}) {
        record.put(72, phase);
        rig.calls.clear();
        flow.instance.set_node_variable(0, 0, record.bytes.data());
        flow.instance.node_event(0 | phase << 16);
        EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1, phase}}));
        EXPECT_EQ(read_at<Actor *>(flow, 48), mine);
        EXPECT_EQ(read_at<Actor *>(flow, 56), other);
        EXPECT_EQ(read_at<u32>(flow, 64), b->handle);
        EXPECT_TRUE(near(read_at<Vector3>(flow, 68), {1, 2, 3}));
        EXPECT_TRUE(near(read_at<Vector3>(flow, 80), {0, 0, 1}));
        EXPECT_EQ(read_at<f32>(flow, 92), -0.01f);
        EXPECT_TRUE(near(read_at<Vector3>(flow, 96), {0, 0, 50}));
    }
    // An ended touch carries no contact point, whatever the record holds.
    record.put(72, 2u);
    flow.instance.set_node_variable(0, 0, record.bytes.data());
    EXPECT_TRUE(near(read_at<Vector3>(flow, 68), {0, 0, 0}));
    EXPECT_TRUE(near(read_at<Vector3>(flow, 80), {0, 0, 0}));
    EXPECT_EQ(read_at<f32>(flow, 92), 0.0f);
    EXPECT_TRUE(near(read_at<Vector3>(flow, 96), {0, 0, 0}));
    // A number past the type's three outputs fires nothing, though the node's data lists more.
    rig.calls.clear();
    flow.instance.node_event(0 | 3u << 16);
    EXPECT_TRUE(rig.calls.empty());
    // A value of another type is no record: the slots are left alone.
    const f32 number = 4.0f;
    flow.instance.set_node_variable(0, 5, &number);
    EXPECT_EQ(read_at<Actor *>(flow, 48), mine);
    // The other actor's unit gone: its handle is stale, the slots read null and 0.
    world->destroy_unit(b);
    flow.instance.set_node_variable(0, 0, record.bytes.data());
    EXPECT_EQ(read_at<Actor *>(flow, 56), nullptr);
    EXPECT_EQ(read_at<u32>(flow, 64), 0u);
    EXPECT_EQ(read_at<Actor *>(flow, 48), mine);
}

// A contact node compiled with fewer slots than its type has: the record fills those it has and nothing else, though
// its set-variable callback is not told how many there are.
TEST_F(PhysicsEventNodesTest, AContactNodeWithFewerSlotsWritesOnlyThoseItHas)
{
    Unit *a = spawn(MIXED);
    FlowNodeRig::Flow &flow = single(physics_types::ACTOR_CONTACT, {48, 56});
    std::memset(flow.instance.instance_data + 40, 0xab, 400 - 40);
    Record record;
    record.handle(0, physics().actor_handle(a->actors[DYNAMIC])).handle(16, physics().actor_handle(a->actors[STATIC]));
    record.put(32, Vector3{1, 2, 3}).put(44, Vector3{0, 0, 1}).put(60, Vector3{0, 0, 50});
    flow.instance.set_node_variable(0, 0, record.bytes.data());
    EXPECT_EQ(read_at<Actor *>(flow, 48), a->actors[DYNAMIC]);
    EXPECT_EQ(read_at<Actor *>(flow, 56), a->actors[STATIC]);
    for (u32 at = 64; at < 400; ++at)
        ASSERT_EQ(flow.instance.instance_data[at], 0xab) << at;
}

TEST_F(PhysicsEventNodesTest, TriggerAndMoverRecordsResolveTheirObjectsAndUnits)
{
    Unit *a = spawn(MIXED), *walker = spawn(WALKER), *other_walker = spawn(WALKER);
    Actor *trigger = a->actors[STATIC], *entering = a->actors[DYNAMIC];
    FlowNodeRig::Flow &flow = single(physics_types::ACTOR_TRIGGER, {40, 48, 56});
    Record record;
    record.handle(0, physics().actor_handle(trigger)).handle(16, physics().actor_handle(entering)).put(32, 1u);
    flow.instance.set_node_variable(0, 0, record.bytes.data());
    flow.instance.node_event(0 | 1u << 16);
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1, 1}}));
    EXPECT_EQ(read_at<u32>(flow, 40), a->handle);
    EXPECT_EQ(read_at<Actor *>(flow, 48), entering);
    EXPECT_EQ(read_at<Actor *>(flow, 56), trigger);
    // Entered by an actor that belongs to no unit: unit 0, and the event still fires.
    entering->unit = nullptr;
    rig.calls.clear();
    flow.instance.set_node_variable(0, 0, record.bytes.data());
    flow.instance.node_event(0);
    entering->unit = a;
    EXPECT_EQ(read_at<u32>(flow, 40), 0u);
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1, 0}}));

    Mover *mover = walker->current_mover, *other = other_walker->current_mover;
    FlowNodeRig::Flow &hit = single(physics_types::MOVER_HIT_ACTOR, {40, 48, 56, 64, 76, 88, 100});
    Record touch;
    touch.handle(0, physics().mover_pool().handle(mover)).handle(16, physics().actor_handle(entering));
    touch.put(32, Vector3{1, 1, 1}).put(44, Vector3{0, 1, 0}).put(56, Vector3{0, 0, -1}).put(68, 0.25f);
    hit.instance.set_node_variable(0, 0, touch.bytes.data());
    EXPECT_EQ(read_at<u32>(hit, 40), a->handle);
    EXPECT_EQ(read_at<Actor *>(hit, 48), entering);
    EXPECT_EQ(read_at<Mover *>(hit, 56), mover);
    EXPECT_TRUE(near(read_at<Vector3>(hit, 64), {1, 1, 1}));
    EXPECT_TRUE(near(read_at<Vector3>(hit, 76), {0, 1, 0}));
    EXPECT_TRUE(near(read_at<Vector3>(hit, 88), {0, 0, -1}));
    EXPECT_EQ(read_at<f32>(hit, 100), 0.25f);
    // The mover types have one output: a stored number past it fires nothing.
    rig.calls.clear();
    hit.instance.node_event(0 | 1u << 16);
    EXPECT_TRUE(rig.calls.empty());
    // The actor's unit destroyed in the same frame: a null actor and unit 0.
    world->destroy_unit(a);
    hit.instance.set_node_variable(0, 0, touch.bytes.data());
    EXPECT_EQ(read_at<Actor *>(hit, 48), nullptr);
    EXPECT_EQ(read_at<u32>(hit, 40), 0u);

    FlowNodeRig::Flow &movers = single(physics_types::MOVER_HIT_MOVER, {40, 48, 56});
    Record bump;
    bump.handle(0, physics().mover_pool().handle(mover)).handle(16, physics().mover_pool().handle(other));
    movers.instance.set_node_variable(0, 0, bump.bytes.data());
    EXPECT_EQ(read_at<u32>(movers, 40), other_walker->handle);
    EXPECT_EQ(read_at<Mover *>(movers, 48), other);
    EXPECT_EQ(read_at<Mover *>(movers, 56), mover);
}

TEST_F(PhysicsEventNodesTest, TheLevelTriggerVolumeSwitchesItsActorsCollisionAndFiresNothing)
{
    Unit *a = spawn(MIXED);
    Actor *volume = a->actors[DYNAMIC];
    FlowNodeRig::Flow &flow = single(physics_types::LEVEL_TRIGGER_VOLUME, {40, 48, 56});
    // Before the level hands the actor over, inputs are ignored.
    flow.instance.evaluate_node(flow_reference(0, 1));
    EXPECT_TRUE(volume->is_collision_enabled());
    flow.instance.set_node_variable(0, Level::TRIGGER_ACTOR_VALUE_TYPE, volume);
    EXPECT_EQ(read_at<Actor *>(flow, 56), volume);
    body(volume).putToSleep();
    run(flow);
    EXPECT_TRUE(volume->is_collision_enabled());
    flow.instance.evaluate_node(flow_reference(0, 1));
    EXPECT_FALSE(volume->is_collision_enabled());
    EXPECT_FALSE(body(volume).isSleeping());
    flow.instance.evaluate_node(flow_reference(0, 0));
    EXPECT_TRUE(volume->is_collision_enabled());
    EXPECT_TRUE(rig.calls.empty());
    // A trigger record: the entering actor and its unit; without a unit slot 0 keeps what it held.
    Record record;
    record.handle(0, physics().actor_handle(volume)).handle(16, physics().actor_handle(a->actors[STATIC]));
    flow.instance.set_node_variable(0, 0, record.bytes.data());
    EXPECT_EQ(read_at<u32>(flow, 40), a->handle);
    EXPECT_EQ(read_at<Actor *>(flow, 48), a->actors[STATIC]);
    a->actors[STATIC]->unit = nullptr;
    write_at(flow, 40, 77u);
    flow.instance.set_node_variable(0, 0, record.bytes.data());
    a->actors[STATIC]->unit = a;
    EXPECT_EQ(read_at<u32>(flow, 40), 77u);
    flow.instance.node_event(0 | 1u << 16);
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1, 1}}));
}

TEST_F(PhysicsEventNodesTest, TheWorldDeliversAContactToBothUnitsTheSecondSeeingItFromItsSide)
{
    Unit *a = spawn(SENSOR, {0, 0, 0}), *b = spawn(SENSOR, {0, 0, 0.9f});
    Actor *first = a->actors[0], *second = b->actors[0];
    for (Actor *actor : {first, second})
        actor->event_ids[Actor::CONTACT_BEGIN] = 0u << 16 | 0u;
    auto slot = [](Unit *unit, u32 i) { return unit->flow_data() + SENSOR_SLOTS[i]; };
    auto vector_at = [](const u8 *at) {
        Vector3 v;
        std::memcpy(&v, at, sizeof v);
        return v;
    };
    auto actor_at = [](const u8 *at) {
        Actor *actor;
        std::memcpy(&actor, at, sizeof actor);
        return actor;
    };
    Record record;
    record.handle(0, physics().actor_handle(first)).handle(16, physics().actor_handle(second));
    record.put(32, Vector3{0, 0, 0.45f}).put(44, Vector3{0, 0, 1}).put(60, Vector3{0, 0, 20}).put(72, 0u);
    physics().post_event(record.bytes.data(), PhysicsWorld::CONTACT_TAG, 76);
    world->dispatch_physics_events(physics());
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1, 0}, {'t', 1, 0}}));
    EXPECT_EQ(actor_at(slot(a, 0)), first);
    EXPECT_EQ(actor_at(slot(a, 1)), second);
    EXPECT_EQ(read_flow_slot<u32>(slot(a, 2)), b->handle);
    EXPECT_TRUE(near(vector_at(slot(a, 4)), {0, 0, 1}));
    EXPECT_TRUE(near(vector_at(slot(a, 6)), {0, 0, 20}));
    EXPECT_EQ(actor_at(slot(b, 0)), second);
    EXPECT_EQ(actor_at(slot(b, 1)), first);
    EXPECT_EQ(read_flow_slot<u32>(slot(b, 2)), a->handle);
    EXPECT_TRUE(near(vector_at(slot(b, 4)), {0, 0, -1}));
    EXPECT_TRUE(near(vector_at(slot(b, 6)), {0, 0, -20}));

    // The simulation's own contact of the two overlapping boxes reaches both flows the same way.
    rig.calls.clear();
    std::memset(slot(a, 1), 0, 8);
    std::memset(slot(b, 1), 0, 8);
    body(first).wakeUp();
    body(second).wakeUp();
    for (u32 step = 0; step < 10 && rig.calls.empty(); ++step) {
        physics().update(1.0f / 60.0f);
        world->dispatch_physics_events(physics());
    }
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1, 0}, {'t', 1, 0}}));
    EXPECT_EQ(actor_at(slot(a, 1)), second);
    EXPECT_EQ(actor_at(slot(b, 1)), first);
    const Vector3 normal_a = vector_at(slot(a, 4)), normal_b = vector_at(slot(b, 4));
    EXPECT_TRUE(near(normal_a, {-normal_b.x, -normal_b.y, -normal_b.z}));
    EXPECT_GT(std::fabs(normal_a.z), 0.5f);
}

TEST_F(PhysicsEventNodesTest, AnEventNodeInsideASubflowTakesItsParentsValuesFirst)
{
    const u64 INNER = 0x5151;
    FlowDesc inner;
    FlowNodeDesc trigger, probe;
    trigger.type = physics_types::ACTOR_TRIGGER;
    trigger.slots = {40, 48, 56};
    trigger.output_events = {{flow_reference(1, 0)}, {flow_reference(1, 1)}};
    probe.type = FLOW_PROBE;
    probe.output_events = {{}};
    inner.nodes = {trigger, probe};
    inner.instance_template.assign(64, 0);
    const FlowResource *inner_resource = rig.keep(write_flow(inner).bytes, "inner");
    ASSERT_NE(inner_resource, nullptr);
    FlowDesc outer;
    FlowNodeDesc pad, sub;
    pad.type = FLOW_PROBE;
    pad.output_events = {{}};
    // The probe type answers the nested refresh, which it records.
    sub.type = FLOW_PROBE;
    sub.static_block = flow_subflow_prefix(INNER);
    sub.output_events = {{}};
    outer.nodes = {pad, sub};
    outer.subflows = {1};
    outer.instance_template.assign(40, 0);
    const FlowResource *outer_resource = rig.keep(write_flow(outer).bytes, "outer");
    ASSERT_NE(outer_resource, nullptr);
    const u32 extra = FlowResource::resolve_subflows(
        *outer_resource, [](void *user, u64) { return static_cast<const FlowResource *>(user); },
        const_cast<FlowResource *>(inner_resource));
    std::vector<u64> data((40 + extra + 7) / 8 + 1, 0);
    u8 *bytes = reinterpret_cast<u8 *>(data.data());
    u8 *cursor = bytes + 40;
    FlowResource::layout_subflow_data(*outer_resource, cursor, bytes);
    context.world = world;
    FlowResource::bind_subflow_data(*outer_resource, bytes, &context, nullptr);
    FlowInstance parent;
    parent.resource = outer_resource;
    parent.instance_data = bytes;
    parent.context = &context;
    FlowInstance child = parent.subflow_instance(0);
    ASSERT_NE(child.resource, nullptr);
    child.node_event(0 | 1u << 16);
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'n', 0, 0}, {'t', 1, 1}}));
}

} // namespace
} // namespace ironfern::test
