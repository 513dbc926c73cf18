// The input nodes and the device lookup over scripted devices, in a world whose input manager holds them.
#include "flow_nodes/input_nodes.h"

#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "input/input_device_lookup.h"
#include "render/render_world_proxy.h"
#include "scene/unit_manager.h"
#include "support/flow_node_rig.h"
#include "support/scripted_input.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace ironfern::test {
namespace {

namespace input_types = input_node_types;
namespace input_controllers = input_controller_types;

// Each row goes through find_input_device. The keyboard, mouse and simulated panel rows carry odd
// indices (7, -3 and 9) and still match, so the index plays no part for them. Pads and the real
// touch panel need an index that names a device: the pad alias with 3 gives pad 3, while 4 and -1
// give null. A type that isn't known gives null as well.
TEST(FindInputDevice, ControllerTypesAndIndicesPickTheirDevice)
{
    ScriptedInput input;
    InputManager *m = &input.manager;
    const InputDevice *pad0 = input.pads[0].get(), *pad3 = input.pads[3].get();
    struct Case {
        u32 type;
        i32 index;
        const InputDevice *device;
    } cases[] = {
        {input_controllers::KEYBOARD, 7, input.keyboard.get()},
        {input_controllers::MOUSE, -3, input.mouse.get()},
        {input_controllers::XBOX_PAD, 0, pad0},
        {input_controllers::XBOX_PAD_ALIAS, 3, pad3},
        {input_controllers::XBOX_PAD, 4, nullptr},
        {input_controllers::XBOX_PAD, -1, nullptr},
        {input_controllers::PS4_PAD, 0, nullptr},
        {input_controllers::PS4_PAD_ALIAS, 0, nullptr},
        {input_controllers::TOUCH_PANEL, 0, input.touch_panel.get()},
        {input_controllers::TOUCH_PANEL, 1, nullptr},
        {input_controllers::VIRTUAL_TOUCH_PANEL, 9, input.virtual_panel.get()},
        {input_controllers::PEN_PRESSURE, 0, nullptr},
        {0x12345678u, 0, nullptr},
    };
    for (const Case &c : cases)
        EXPECT_EQ(find_input_device(c.type, c.index, m), c.device) << std::hex << c.type << std::dec << " " << c.index;
    // KEYBOARD ignores its index, so the null here can only come from the missing manager.
    EXPECT_EQ(find_input_device(input_controllers::KEYBOARD, 0, nullptr), nullptr);

    // The default call gets the simulated panel even at index 5, and so does "win32" at 0. With
    // "android" the index counts: 0 gives the real panel, 1 and -1 give null.
    EXPECT_EQ(select_touch_panel(m, 5), input.virtual_panel.get());
    EXPECT_EQ(select_touch_panel(m, 0, "win32"), input.virtual_panel.get());
    EXPECT_EQ(select_touch_panel(m, 0, "android"), input.touch_panel.get());
    EXPECT_EQ(select_touch_panel(m, 1, "android"), nullptr);
    EXPECT_EQ(select_touch_panel(m, -1, "android"), nullptr);
    EXPECT_EQ(select_touch_panel(nullptr, 0), nullptr);
}

TEST(AxisDeadZone, RadialPerComponentAndRawModes)
{
    // The length is 1, as 0.36 + 0.64 = 1, so the radial rescale (1 - 0.2) / (1 - 0.2) leaves the
    // vector as it was.
    const Vector3 raw{0.6f, -0.8f, 0.0f};
    const Vector3 radial = apply_axis_dead_zone(raw, {0, 0.2f});
    EXPECT_NEAR(radial.x, 0.6f, 1e-6f);
    EXPECT_NEAR(radial.y, -0.8f, 1e-6f);
    // The length is about 0.14, below 0.2, so the whole vector is dropped.
    const Vector3 inside = apply_axis_dead_zone({0.1f, 0.1f, 0}, {0, 0.2f});
    EXPECT_EQ(inside.x, 0.0f);
    EXPECT_EQ(inside.y, 0.0f);
    // Mode 1 treats the components separately: (0.6 - 0.2) / 0.8 = 0.5, -0.1 falls inside the
    // zone, and 2.0 would give 2.25 but is held at 1.
    const Vector3 each = apply_axis_dead_zone({0.6f, -0.1f, 2.0f}, {1, 0.2f});
    EXPECT_NEAR(each.x, 0.5f, 1e-6f);
    EXPECT_EQ(each.y, 0.0f);
    EXPECT_NEAR(each.z, 1.0f, 1e-6f);
    // Mode 7 is neither radial nor per component, so the value passes through even though 0.5 is a
    // large zone.
    const Vector3 same = apply_axis_dead_zone(raw, {7, 0.5f});
    EXPECT_EQ(same.y, raw.y);
    // A zone of the whole range, or NaN, leaves nothing rather than dividing by zero.
    for (f32 size : {1.0f, NAN}) {
        const Vector3 none = apply_axis_dead_zone(raw, {0, size});
        // A NaN result would fail these comparisons too, because NaN equals nothing.
        EXPECT_EQ(none.x, 0.0f);
        EXPECT_EQ(none.y, 0.0f);
    }
}

// Builds a world around the scripted input manager and hands it to the nodes through context. The
// members are declared in the order they depend on each other: the allocator comes before the
// registry, pool and job manager that take it, and C++ destroys them in reverse.
class InputNodesTest : public ::testing::Test {
protected:
    InputNodesTest()
    {
        register_input_nodes();
        // The unit manager is created before the world and outlives it; the destructor undoes the
        // two in reverse.
        create_unit_manager();
        world = default_allocator()->make_new<World>(nullptr, job_manager, proxy, nullptr, nullptr, nullptr,
                                                     &input.manager, nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
        context.world = world;
    }
    ~InputNodesTest() override
    {
        // The world is deleted in the destructor body, while the job manager, proxy and input
        // manager it was given are still alive as members.
        default_allocator()->make_delete(world);
        destroy_unit_manager();
    }

    static void put(FlowDesc &flow, u32 offset, const void *value, u32 size)
    {
        // The template grows on demand and the gap is filled with zeros, so the highest offset
        // written sets the size of the instance data. The axis test relies on this to make an
        // output fit or not fit.
        if (flow.instance_template.size() < offset + size)
            flow.instance_template.resize(offset + size, 0);
        std::memcpy(flow.instance_template.data() + offset, value, size);
    }
    static void put_u32(FlowDesc &flow, u32 offset, u32 value) { put(flow, offset, &value, 4); }
    static void put_f32(FlowDesc &flow, u32 offset, f32 value) { put(flow, offset, &value, 4); }
    static Vector3 vector_at(const FlowNodeRig::Flow &flow, u32 offset)
    {
        Vector3 v;
        // Copying raw bytes means the offset needs no alignment, but nothing checks the bounds:
        // the data must reach offset + 12.
        std::memcpy(&v, flow.instance.instance_data + offset, sizeof v);
        return v;
    }

    FlowNodeRig rig;
    ProxyAllocator thread_allocator{"input_nodes_test_threads", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    RenderWorldProxy proxy;
    ScriptedInput input;
    World *world = nullptr;
    FlowCallbackContext context;
};

// Node 0 of the type with the given slots; its output events 0..2 reach probes 1..3.
FlowDesc one_node(u32 type, std::vector<u32> slots, u32 outputs)
{
    FlowDesc flow;
    FlowNodeDesc node;
    node.type = type;
    node.slots = std::move(slots);
    for (u32 k = 0; k < outputs; ++k)
        node.output_events.push_back({flow_reference(1 + k, 0)});
    // Node 0 has to go in first, because the references above already count on the probes being
    // nodes 1 and up.
    flow.nodes.push_back(node);
    for (u32 k = 0; k < outputs; ++k) {
        FlowNodeDesc probe;
        probe.type = FLOW_PROBE;
        flow.nodes.push_back(probe);
    }
    // The slots in these tests start at byte 40, right after this zeroed block, and the put
    // helpers extend it from there.
    flow.instance_template.assign(40, 0);
    return flow;
}

TEST_F(InputNodesTest, AButtonNodeReadsTheButtonAndFiresItsInputsEventEvenForAButtonTheDeviceLacks)
{
    const u32 a = input.keyboard->button_index(input_id("a"));
    input.keyboard->set_button(a, 0.75f);
    // The last three rows expect 0 for different reasons: a name the keyboard lacks, a button slot
    // that isn't connected, and a pad index with no pad behind it.
    struct Case {
        u32 controller;
        f32 index;
        u32 button;
        bool button_connected;
        f32 value;
    } cases[] = {
        {input_controllers::KEYBOARD, 0, input_id("a"), true, 0.75f},
        {input_controllers::KEYBOARD, 0, input_id("zzz"), true, 0.0f},
        {input_controllers::KEYBOARD, 0, input_id("a"), false, 0.0f},
        {input_controllers::XBOX_PAD, 9, input_id("a"), true, 0.0f},
    };
    for (const Case &c : cases) {
        for (u32 type : input_types::INPUT_BUTTON)
            for (u32 event = 0; event < 3; ++event) {
                SCOPED_TRACE(testing::Message() << std::hex << type << " " << c.button << " event " << event);
                FlowDesc flow = one_node(type, {40, 44, c.button_connected ? 48u : FLOW_WRITER_UNCONNECTED, 52}, 3);
                put_u32(flow, 40, c.controller);
                put_f32(flow, 44, c.index);
                // The name is stored even when the slot is unconnected, so a node that read byte
                // 48 regardless would return 0.75 and fail the third row.
                put_u32(flow, 48, c.button);
                // 9 is a marker: the rows expecting 0 pass only if the node overwrites it.
                put_f32(flow, 52, 9.0f);
                FlowNodeRig::Flow &owner = rig.load(flow, &context);
                rig.calls.clear();
                owner.instance.node_event(flow_reference(0, event));
                EXPECT_EQ(FlowNodeRig::read_f32(owner.instance.instance_data + 52), c.value);
                // Input event n leaves through output event n and reaches probe 1 + n, once; event
                // 2, for example, calls probe 3.
                EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1 + event, 0}}));
            }
    }
}

TEST_F(InputNodesTest, AnAxisNodeWritesTheDeadZonedValueOnlyWhenItFitsAndFires)
{
    InputDevice &pad = *input.pads[1];
    const u32 right = pad.axis_index(input_id("right"));
    pad.set_axis(right, {0.0f, 0.6f, 0.0f});
    // Per-component mode with a zone of 0.2 turns 0.6 into (0.6 - 0.2) / 0.8 = 0.5, so the y
    // checked below tells the filtered value from the raw one.
    pad.set_dead_zone(right, {1, 0.2f});
    FlowDesc flow = one_node(input_types::INPUT_AXIS[2], {40, 44, 48, 52}, 1);
    put_u32(flow, 40, input_controllers::XBOX_PAD);
    put_f32(flow, 44, 1.0f);
    put_u32(flow, 48, input_id("right"));
    // Writing four bytes at 60 brings the data to 64 bytes, exactly enough for the twelve-byte
    // output at 52.
    put_f32(flow, 60, 0.0f);
    FlowNodeRig::Flow &owner = rig.load(flow, &context);
    owner.instance.node_event(flow_reference(0, 0));
    const Vector3 v = vector_at(owner, 52);
    EXPECT_EQ(v.x, 0.0f);
    EXPECT_NEAR(v.y, 0.5f, 1e-6f);
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1, 0}}));

    // Its output slot in the last four bytes of the data: a Vector3 does not fit and is not written.
    FlowDesc tight = one_node(input_types::INPUT_AXIS[0], {40, 44, 48, 52}, 1);
    put_u32(tight, 40, input_controllers::XBOX_PAD);
    put_f32(tight, 44, 1.0f);
    put_u32(tight, 48, input_id("right"));
    put_f32(tight, 52, 3.0f);
    FlowNodeRig::Flow &small = rig.load(tight, &context);
    // The case means something only if the data ends at 56, eight bytes short of what the output
    // needs.
    ASSERT_EQ(small.resource()->instance_template_size(), 56u);
    rig.calls.clear();
    small.instance.node_event(flow_reference(0, 0));
    // The stick's x is 0, so even a partial write would have replaced the 3.
    EXPECT_EQ(FlowNodeRig::read_f32(small.instance.instance_data + 52), 3.0f);
    EXPECT_EQ(rig.calls.size(), 1u);
}

TEST_F(InputNodesTest, TouchNodesReadTheSimulatedPanelAtAnyIndexAndAContactOutsideTheSlotsReadsNothing)
{
    TouchPanel &panel = *input.virtual_panel;
    // Three slots far apart are active, so a count of 3 can't come from the highest slot in use.
    // Slot 63 is the last one that reads as a contact; 64 is tried below.
    panel.contact(3) = {true, 0, 0, {10, 20}, {1, -2}, 0.5f, TouchPanel::EDGE_LEFT};
    panel.contact(4) = {true, 0, 0, {0, 0}, {0, 0}, 0, 3};
    panel.contact(63) = {true, 0, 0, {5, 6}, {0, 0}, 1, TouchPanel::EDGE_BOTTOM};
    panel.set_primary_contact(3);

    FlowDesc count = one_node(input_types::TOUCH_CONTACT_COUNT, {40, 44}, 0);
    // Panel index 7 still reaches the simulated panel, and the -1 stored in the output must be
    // replaced.
    put_f32(count, 40, 7.0f);
    put_f32(count, 44, -1.0f);
    FlowNodeRig::Flow &counter = rig.load(count, &context);
    counter.instance.evaluate_node(flow_reference(0, FLOW_PULLED));
    EXPECT_EQ(FlowNodeRig::read_f32(counter.instance.instance_data + 44), 3.0f);

    // Slots: 0 panel, 1 contact, 2 the output at 48 (room for a string).
    struct Result {
        Vector3 location, delta;
        f32 pressure;
        std::string edge;
        u32 primary;
    };
    // Loads a fresh one-node flow for each node type, pulls it once and gathers the outputs, so no
    // result can carry over from one contact to the next.
    auto read = [&](f32 contact) {
        Result r{};
        auto run = [&](u32 type) -> FlowNodeRig::Flow & {
            FlowDesc flow = one_node(type, {40, 44, 48}, 0);
            put_f32(flow, 40, 0.0f);
            put_f32(flow, 44, contact);
            // The data ends at 48 before this, so the whole output area of 132 bytes is filled
            // with 0xee. An output the node skipped would show that pattern instead of a plausible
            // zero.
            flow.instance_template.resize(48 + 132, 0xee);
            FlowNodeRig::Flow &f = rig.load(flow, &context);
            f.instance.evaluate_node(flow_reference(0, FLOW_PULLED));
            return f;
        };
        r.location = vector_at(run(input_types::TOUCH_CONTACT_LOCATION), 48);
        r.delta = vector_at(run(input_types::TOUCH_CONTACT_DELTA), 48);
        r.pressure = FlowNodeRig::read_f32(run(input_types::TOUCH_CONTACT_PRESSURE).instance.instance_data + 48);
        FlowNodeRig::Flow &edge = run(input_types::TOUCH_CONTACT_EDGE);
        u32 id = 1;
        std::memcpy(&id, edge.instance.instance_data + 48, 4);
        EXPECT_EQ(id, 0u);
        // The text follows the four-byte id and is read up to its terminator, which the node has
        // to write itself because the filler holds no zero byte.
        r.edge = reinterpret_cast<const char *>(edge.instance.instance_data + 52);
        std::memcpy(&r.primary, run(input_types::IS_PRIMARY_TOUCH_CONTACT).instance.instance_data + 48, 4);
        return r;
    };
    // The contact number arrives as a float and its fraction is cut off: 3.9 reads slot 3.
    const Result three = read(3.9f);
    EXPECT_EQ(three.location.x, 10.0f);
    EXPECT_EQ(three.location.y, 20.0f);
    EXPECT_EQ(three.location.z, 0.0f);
    EXPECT_EQ(three.delta.y, -2.0f);
    EXPECT_EQ(three.pressure, 0.5f);
    EXPECT_EQ(three.edge, "LEFT");
    EXPECT_EQ(three.primary, 1u);
    // Slot 4 stores 3 as its edge, which reads as "none".
    EXPECT_EQ(read(4).edge, "none");
    EXPECT_EQ(read(4).primary, 0u);
    EXPECT_EQ(read(63).edge, "BOTTOM");
    // 64 is one past the last slot. NaN and 1e20 have no defined conversion to a 32-bit integer in
    // C++, and these rows require them to read as no contact.
    for (f32 outside : {64.0f, -1.0f, NAN, 1e20f}) {
        SCOPED_TRACE(outside);
        const Result r = read(outside);
        EXPECT_EQ(r.location.x, 0.0f);
        EXPECT_EQ(r.pressure, 0.0f);
        EXPECT_EQ(r.edge, "none");
        EXPECT_EQ(r.primary, 0u);
    }
    // Without the simulated panel the count is 0.
    input.manager.devices.virtual_touch_panel = nullptr;
    // The flow was loaded while the panel was there and its output still holds 3, so a 0 shows
    // that the panel is looked up again at evaluation.
    counter.instance.evaluate_node(flow_reference(0, FLOW_PULLED));
    EXPECT_EQ(FlowNodeRig::read_f32(counter.instance.instance_data + 44), 0.0f);
}

TEST_F(InputNodesTest, EnablingTheSimulatedPanelFollowsItsInputAndUnconnectedDisablesAndResetsIt)
{
    VirtualTouchPanel &panel = *input.virtual_panel;
    FlowDesc on = one_node(input_types::ENABLE_SIMULATED_TOUCH_PANEL, {40}, 1);
    put_u32(on, 40, 1);
    rig.load(on, &context).instance.evaluate_node(flow_reference(0, 0));
    EXPECT_TRUE(panel.enabled());
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1, 0}}));
    // An active contact gives the disabling run something to clear; without it the count of 0
    // below would prove nothing.
    panel.contact(1).active = true;
    rig.calls.clear();
    // An unconnected input counts as false. The node is entered through event 2 this time, yet it
    // still leaves by its one output.
    rig.load(one_node(input_types::ENABLE_SIMULATED_TOUCH_PANEL, {FLOW_WRITER_UNCONNECTED}, 1), &context)
        .instance.evaluate_node(flow_reference(0, 2));
    EXPECT_FALSE(panel.enabled());
    EXPECT_EQ(panel.contact_count(), 0u);
    EXPECT_EQ(rig.calls, (std::vector<FlowProbeCall>{{'t', 1, 0}}));
    // Without a world the node still fires.
    rig.calls.clear();
    // Loading without a context leaves the node no world in which to find a panel.
    rig.load(on).instance.evaluate_node(flow_reference(0, 0));
    EXPECT_EQ(rig.calls.size(), 1u);
}

} // namespace
} // namespace ironfern::test
