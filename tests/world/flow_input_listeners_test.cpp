// The world's flow input listeners over scripted devices: which nodes are filed, which events a frame of button,
// axis and touch input sends, the level broadcasts, owners removed, and owners destroyed and made by the nodes
// while the lists are walked.
#include "world/flow_input_listeners.h"

#include "foundation/memory.h"
#include "input/input_device_lookup.h"
#include "support/flow_node_rig.h"
#include "support/log_lines.h"
#include "support/scripted_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

namespace ironfern::test {
namespace {

namespace listener_controllers = input_controller_types;

// A node type whose event and trigger record the call and then run the test's hook.
const u32 HOOKED = 0x0b0b0200u;
std::vector<FlowProbeCall> g_calls;
std::function<void(FlowInstance *, const FlowNodeContext *)> g_hook;

void hooked(FlowInstance *instance, const FlowNodeContext *context, void **, u32)
{
    g_calls.push_back({'e', context->node, context->input_event});
    if (g_hook)
        g_hook(instance, context);
}

void put_u32(FlowDesc &flow, u32 offset, u32 value)
{
    if (flow.instance_template.size() < offset + 4)
        flow.instance_template.resize(offset + 4, 0);
    std::memcpy(flow.instance_template.data() + offset, &value, 4);
}
void put_f32(FlowDesc &flow, u32 offset, f32 value)
{
    u32 bits;
    std::memcpy(&bits, &value, 4);
    put_u32(flow, offset, bits);
}

// A node of the hooked type with four slots at base, and three output event lists; with `held` list 2 reaches node
// `target`.
FlowNodeDesc listening_node(u32 base, u32 lists, i32 target_of_last = -1, u32 last = 2)
{
    FlowNodeDesc node;
    node.type = HOOKED;
    node.slots = {base, base + 4, base + 8, base + 12};
    node.output_events.resize(lists);
    if (target_of_last >= 0)
        node.output_events[last] = {flow_reference(u32(target_of_last), 0)};
    return node;
}

class FlowInputListenersTest : public ::testing::Test {
protected:
    FlowInputListenersTest()
    {
        set_flow_node_event(HOOKED, hooked);
        set_flow_node_trigger(HOOKED, hooked);
        g_calls.clear();
        g_hook = nullptr;
    }
    ~FlowInputListenersTest() override { g_hook = nullptr; }

    FlowNodeRig rig;
    ScriptedInput input;
    FlowInputListeners listeners{*default_allocator(), &input.manager};
};

// Nodes 0..3 buttons: 0 any key of the keyboard, held list with targets; 1 key "b"; 2 key "zzz" the keyboard lacks;
// 3 a pad index past the pads; 4 an unconnected controller index; 5 a pulled probe as node 0's held target.
TEST_F(FlowInputListenersTest, ButtonsFireOnPressReleaseAndHoldAndAKeyTheControllerLacksIsLoggedOnceAndNeverFires)
{
    FlowDesc flow;
    for (u32 i = 0; i < 5; ++i)
        flow.nodes.push_back(listening_node(40 + 16 * i, 3, i == 0 ? 5 : -1));
    FlowNodeDesc probe;
    probe.type = FLOW_PROBE;
    flow.nodes.push_back(probe);
    flow.nodes[4].slots[1] = FLOW_WRITER_UNCONNECTED;
    const u32 keys[] = {0, input_id("b"), input_id("zzz"), input_id("a"), 0};
    for (u32 i = 0; i < 5; ++i) {
        put_u32(flow, 40 + 16 * i, i == 3 ? listener_controllers::XBOX_PAD : listener_controllers::KEYBOARD);
        put_f32(flow, 44 + 16 * i, i == 3 ? 4.0f : 0.0f);
        put_u32(flow, 48 + 16 * i, keys[i]);
    }
    put_u32(flow, 120, 0);
    flow.listeners[0] = {0, 1, 2, 3, 4};
    LogLines log;
    FlowNodeRig::Flow &owner = rig.load(flow);
    listeners.register_nodes(owner.instance);
    EXPECT_EQ(listeners.count(FlowInputListeners::BUTTONS), 2u);
    EXPECT_EQ(listeners.count(FlowInputListeners::HELD_BUTTONS), 1u);
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "Flow: Flow button node key value #ID[%08x] is invalid for controller "
                  "`keyboard`",
                  input_id("zzz"));
    EXPECT_EQ(log.warnings, std::vector<std::string>{expected});

    InputDevice &keyboard = *input.keyboard;
    const u32 a = keyboard.button_index(input_id("a")), b = keyboard.button_index(input_id("b"));
    struct Frame {
        std::function<void()> change;
        std::vector<FlowProbeCall> calls;
    } frames[] = {
        {[&] { keyboard.set_button(a, 1.0f); }, {{'e', 0, 0}, {'e', 0, 2}}},
        {[&] { keyboard.set_button(b, 0.5f); }, {{'e', 0, 0}, {'e', 1, 0}, {'e', 0, 2}}},
        {[] {}, {{'e', 0, 2}}},
        {[&] { keyboard.set_button(a, 0.0f); }, {{'e', 0, 1}, {'e', 0, 2}}},
        {[&] { keyboard.set_button(b, 0.0f); }, {{'e', 0, 1}, {'e', 1, 1}}},
        {[] {}, {}},
    };
    for (u32 f = 0; f < std::size(frames); ++f) {
        g_calls.clear();
        input.end_frame();
        frames[f].change();
        listeners.update();
        EXPECT_EQ(g_calls, frames[f].calls) << "frame " << f;
    }
    EXPECT_EQ(log.warnings.size(), 1u);
}

// Axis node slot 3 keeps what the node last wrote, as the axis node does: the device's value under its dead zone.
TEST_F(FlowInputListenersTest, AnAxisBackAtCentreGivesOneEventMoreThanItsFramesOffCentreAfterItsDeadZone)
{
    FlowDesc flow;
    // Slot 3 holds a Vector3: nodes are 24 bytes apart.
    flow.nodes = {listening_node(40, 1), listening_node(64, 1), listening_node(88, 1)};
    const u32 axes[] = {input_id("left"), input_id("missing"), 0};
    for (u32 i = 0; i < 3; ++i) {
        put_u32(flow, 40 + 24 * i, listener_controllers::XBOX_PAD_ALIAS);
        put_f32(flow, 44 + 24 * i, 2.7f);
        put_u32(flow, 48 + 24 * i, axes[i]);
    }
    put_u32(flow, 108, 0);
    flow.listeners[1] = {0, 1, 2};
    FlowNodeRig::Flow &owner = rig.load(flow);
    listeners.register_nodes(owner.instance);
    ASSERT_EQ(listeners.count(FlowInputListeners::AXES), 1u);
    InputDevice &pad = *input.pads[2];
    const u32 left = pad.axis_index(input_id("left"));
    pad.set_dead_zone(left, {0, 0.25f});
    g_hook = [&](FlowInstance *instance, const FlowNodeContext *) {
        const Vector3 value = pad.axis(left);
        std::memcpy(instance->instance_data + 52, &value, sizeof value);
    };
    const f32 raw[] = {0.2f, 0.8f, 0.8f, -0.5f, 0.1f, 0.0f, 0.0f};
    const u32 fires[] = {0, 1, 1, 1, 1, 0, 0};
    for (u32 f = 0; f < std::size(raw); ++f) {
        g_calls.clear();
        pad.set_axis(left, {raw[f], 0, 0});
        listeners.update();
        EXPECT_EQ(g_calls.size(), fires[f]) << "frame " << f;
    }
}

// One node of the touch list with every kind of output target; the hook records the contact index written.
TEST_F(FlowInputListenersTest, TouchesWriteTheContactIndexAndFireByKindOnTheSimulatedPanel)
{
    FlowDesc flow;
    FlowNodeDesc touch;
    touch.type = HOOKED;
    touch.slots = {40, 44};
    touch.output_events.resize(5);
    for (u32 k = 0; k < 5; ++k)
        touch.output_events[k] = {flow_reference(1, k)};
    FlowNodeDesc seen;
    seen.type = HOOKED;
    flow.nodes = {touch, seen};
    put_f32(flow, 40, 3.0f); // no panel 3 but the simulated one answers for any index
    put_f32(flow, 44, -1.0f);
    flow.listeners[2] = {0};
    FlowNodeRig::Flow &owner = rig.load(flow);
    listeners.register_nodes(owner.instance);
    EXPECT_EQ(listeners.count(FlowInputListeners::TOUCHES), 1u);
    EXPECT_EQ(listeners.count(FlowInputListeners::TOUCHES_STILL), 1u);
    std::vector<std::pair<u32, f32>> fired; // output event, contact index in slot 1
    g_hook = [&](FlowInstance *instance, const FlowNodeContext *context) {
        fired.push_back({context->input_event, FlowNodeRig::read_f32(instance->instance_data + 44)});
    };
    TouchPanel &panel = *input.virtual_panel;
    panel.contact(2) = {true, 1, 0, {1, 1}, {0, 0}, 1, 0};
    panel.contact(5) = {true, 0, 0, {1, 1}, {0.5f, 0}, 1, 0};
    panel.contact(7) = {true, 0, 1, {1, 1}, {0, 0}, 1, 0};
    listeners.update();
    const std::vector<std::pair<u32, f32>> expected = {{0, 2}, {1, 7}, {2, 2}, {2, 5}, {2, 7}, {3, 5}, {4, 2}, {4, 7}};
    EXPECT_EQ(fired, expected);
    // Without the simulated panel nothing is read.
    input.manager.devices.virtual_touch_panel = nullptr;
    fired.clear();
    listeners.update();
    EXPECT_TRUE(fired.empty());
}

// Sub-flow plumbing as the owners do it: an outer flow whose node 1 runs `inner`, laid out behind the outer data.
struct NestedFlow {
    std::vector<u64> data;
    FlowCallbackContext context;
    FlowInstance instance;
};

FlowDesc level_listener_flow(u32 loaded_nodes)
{
    FlowDesc flow;
    for (u32 i = 0; i < loaded_nodes; ++i) {
        FlowNodeDesc node;
        node.type = HOOKED;
        flow.nodes.push_back(node);
        flow.externals.push_back({FlowInputListeners::LEVEL_LOADED_EVENT, flow_reference(i, i)});
        flow.listeners[4].push_back(i);
    }
    flow.instance_template.assign(40, 0);
    return flow;
}

TEST_F(FlowInputListenersTest, EveryRegisteringInstanceHearsTheLevelBroadcastOnceAndRemovingOneOwnerKeepsTheOthers)
{
    // Two owners of one resource (two levels of one level resource), each flow with two level-loaded nodes.
    FlowNodeRig::Flow &first = rig.load(level_listener_flow(2));
    FlowNodeRig::Flow &second = rig.load(level_listener_flow(2));
    FlowCallbackContext first_context, second_context;
    first.instance.context = &first_context;
    second.instance.context = &second_context;
    // A third owner whose sub-flow holds the level nodes (its own flow none).
    const FlowResource *inner = rig.keep(write_flow(level_listener_flow(1)).bytes, "inner");
    ASSERT_NE(inner, nullptr);
    FlowDesc outer;
    FlowNodeDesc pad, sub;
    pad.type = HOOKED;
    sub.type = HOOKED;
    sub.static_block = flow_subflow_prefix(1);
    outer.nodes = {pad, sub};
    outer.subflows = {1};
    outer.instance_template.assign(40, 0);
    const FlowResource *outer_resource = rig.keep(write_flow(outer).bytes, "outer");
    ASSERT_NE(outer_resource, nullptr);
    const u32 extra = FlowResource::resolve_subflows(
        *outer_resource, [](void *user, u64) { return static_cast<const FlowResource *>(user); },
        const_cast<FlowResource *>(inner));
    NestedFlow nested;
    nested.data.assign((40 + extra + 7) / 8 + 1, 0);
    u8 *bytes = reinterpret_cast<u8 *>(nested.data.data());
    u8 *cursor = bytes + 40;
    FlowResource::layout_subflow_data(*outer_resource, cursor, bytes);
    FlowResource::bind_subflow_data(*outer_resource, bytes, &nested.context, nullptr);
    nested.instance = {outer_resource, bytes, &nested.context};

    listeners.register_nodes(first.instance);
    listeners.register_nodes(second.instance);
    listeners.register_nodes(nested.instance);
    EXPECT_EQ(listeners.count(FlowInputListeners::LEVEL_LOADED), 3u);
    listeners.broadcast_level_loaded();
    // Each flow runs the event once on each of its nodes, in registration order.
    std::vector<const u8 *> data;
    g_hook = [&](FlowInstance *instance, const FlowNodeContext *) { data.push_back(instance->instance_data); };
    g_calls.clear();
    listeners.broadcast_level_loaded();
    EXPECT_EQ(g_calls, (std::vector<FlowProbeCall>{{'e', 0, 0}, {'e', 1, 1}, {'e', 0, 0}, {'e', 1, 1}, {'e', 0, 0}}));
    ASSERT_EQ(data.size(), 5u);
    EXPECT_EQ(data[4], nested.instance.subflow_instance(0).instance_data);
    // Other broadcasts reach nobody here.
    g_calls.clear();
    listeners.broadcast_level_update();
    listeners.broadcast_level_shutdown();
    EXPECT_TRUE(g_calls.empty());

    // Removing the flow-component-like owner without unit or level takes its sub-flow's record and leaves the rest.
    listeners.remove_owner(nested.instance);
    EXPECT_EQ(listeners.count(FlowInputListeners::LEVEL_LOADED), 2u);
    listeners.remove_owner(first.instance);
    data.clear();
    listeners.broadcast_level_loaded();
    EXPECT_EQ(data, (std::vector<const u8 *>{second.instance.instance_data, second.instance.instance_data}));
}

// Owners that a node removes and registers while the lists are walked: each record present at the start runs
// once, a removed one not after its removal, and the compacted lists keep the rest.
TEST_F(FlowInputListenersTest, NodesThatRemoveTheirOwnerOrRegisterNewOwnersDuringAWalkNeitherSkipNorRepeatARecord)
{
    auto any_key_flow = [] {
        FlowDesc flow;
        flow.nodes = {listening_node(40, 3)};
        put_u32(flow, 40, listener_controllers::KEYBOARD);
        put_f32(flow, 44, 0.0f);
        put_u32(flow, 48, 0);
        put_u32(flow, 52, 0);
        flow.listeners[0] = {0};
        flow.listeners[4] = {0};
        flow.externals = {{FlowInputListeners::LEVEL_LOADED_EVENT, flow_reference(0, 5)}};
        return flow;
    };
    constexpr u32 OWNERS = 6;
    std::vector<std::vector<u64>> data(OWNERS + 4);
    std::vector<FlowInstance> owners;
    const FlowResource *resource = rig.keep(write_flow(any_key_flow()).bytes);
    ASSERT_NE(resource, nullptr);
    auto make_owner = [&] {
        std::vector<u64> &block = data[owners.size()];
        block.assign((resource->instance_template_size() + 7) / 8, 0);
        std::memcpy(block.data(), resource->instance_template(), resource->instance_template_size());
        owners.push_back({resource, reinterpret_cast<u8 *>(block.data())});
        return owners.back();
    };
    for (u32 i = 0; i < OWNERS; ++i)
        listeners.register_nodes(make_owner());
    std::vector<const u8 *> heard;
    u32 spawned = 0;
    // Owners by index: a new owner's block may take the address a freed one had, so the freed are marked.
    std::vector<bool> freed(OWNERS + 4, false);
    auto index_of = [&](const u8 *bytes) {
        for (u32 i = u32(owners.size()); i-- > 0;)
            if (!freed[i] && owners[i].instance_data == bytes)
                return i;
        return ~0u;
    };
    g_hook = [&](FlowInstance *instance, const FlowNodeContext *) {
        heard.push_back(instance->instance_data);
        const u32 who = index_of(instance->instance_data);
        // Owner 1 destroys itself (its data is freed at once, as a flow component's is) and owner 4; owner 2 makes
        // two new listening owners.
        if (who == 1 || who == 4) {
            listeners.remove_owner(owners[1]);
            listeners.remove_owner(owners[4]);
            std::vector<u64>().swap(data[who]);
            freed[who] = true;
        }
        if (who == 2 && spawned == 0) {
            spawned = 2;
            listeners.register_nodes(make_owner());
            listeners.register_nodes(make_owner());
        }
    };
    input.keyboard->set_button(0, 1.0f);
    listeners.update();
    // Owners 0..3 and 5, then the two new ones; 4 was removed before its turn; each pressed once, no release.
    const std::vector<const u8 *> expected = {owners[0].instance_data, owners[1].instance_data, owners[2].instance_data,
                                              owners[3].instance_data, owners[5].instance_data, owners[6].instance_data,
                                              owners[7].instance_data};
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(listeners.count(FlowInputListeners::BUTTONS), 6u);
    // The same during a broadcast: owner 2's hook makes no more owners, owner 1 is gone.
    heard.clear();
    listeners.broadcast_level_loaded();
    EXPECT_EQ(heard,
              (std::vector<const u8 *>{owners[0].instance_data, owners[2].instance_data, owners[3].instance_data,
                                       owners[5].instance_data, owners[6].instance_data, owners[7].instance_data}));
}

TEST_F(FlowInputListenersTest, NodesWithoutAControllerOrPanelOrIndexAreNotFiledAndAVanishedControllerIsSkipped)
{
    FlowDesc flow;
    for (u32 i = 0; i < 4; ++i)
        flow.nodes.push_back(listening_node(40 + 16 * i, 3));
    // 0: controller type 0; 1: an unknown controller type; 2: the mouse, any key (filed); 3: the second pad.
    const u32 types[] = {0, 0x1234u, listener_controllers::MOUSE, listener_controllers::XBOX_PAD};
    for (u32 i = 0; i < 4; ++i) {
        put_u32(flow, 40 + 16 * i, types[i]);
        put_f32(flow, 44 + 16 * i, i == 3 ? 1.0f : NAN);
        put_u32(flow, 48 + 16 * i, 0);
    }
    put_u32(flow, 104, 0);
    flow.listeners[0] = {0, 1, 2, 3};
    flow.listeners[2] = {3};
    flow.nodes[3].slots[0] = FLOW_WRITER_UNCONNECTED;
    FlowNodeRig::Flow &owner = rig.load(flow);
    listeners.register_nodes(owner.instance);
    EXPECT_EQ(listeners.count(FlowInputListeners::BUTTONS), 1u);
    EXPECT_EQ(listeners.count(FlowInputListeners::TOUCHES), 0u);
    input.mouse->set_button(0, 1.0f);
    input.manager.devices.mouse = nullptr;
    listeners.update();
    EXPECT_TRUE(g_calls.empty());
    input.manager.devices.mouse = input.mouse.get();
    listeners.update();
    EXPECT_EQ(g_calls, (std::vector<FlowProbeCall>{{'e', 2, 0}}));
}

} // namespace
} // namespace ironfern::test
