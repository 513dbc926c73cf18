// The application nodes over a stand-in application, and without one.
#include "flow_nodes/application_nodes.h"

#include "support/flow_node_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace ironfern::test {
namespace {

namespace app_types = application_node_types;

class FakeApplication final : public FlowApplication {
public:
    void window_resolution(u32 &out_width, u32 &out_height) override
    {
        out_width = width;
        out_height = height;
    }
    f64 running_time() const override { return time; }
    void request_quit(i32 exit_code) override { quits.push_back(exit_code); }

    u32 width = 1920, height = 1080;
    f64 time = 0.0;
    std::vector<i32> quits;
};

class ApplicationNodesTest : public ::testing::Test {
protected:
    ApplicationNodesTest() { register_application_nodes(); }
    // The destructor body runs before the members are destroyed, so the binding is gone before the
    // application it points to.
    ~ApplicationNodesTest() override { bind_flow_application(nullptr); }

    // Node 0 of the type with the given slots over a 200-byte template whose bytes past the header are 0xee.
    FlowNodeRig::Flow &one(u32 type, std::vector<u32> slots, f32 input = 0.0f)
    {
        // The input always goes to offset 40, but the node sees it only if 40 is among the slots.
        FlowDesc flow;
        FlowNodeDesc node;
        node.type = type;
        node.slots = std::move(slots);
        flow.nodes = {node};
        flow.instance_template.assign(200, 0xee);
        std::memcpy(flow.instance_template.data() + 40, &input, 4);
        return rig.load(flow);
    }
    static f32 f32_at(const FlowNodeRig::Flow &flow, u32 offset)
    {
        return FlowNodeRig::read_f32(flow.instance.instance_data + offset);
    }
    static std::string text_at(const FlowNodeRig::Flow &flow, u32 offset)
    {
        // A text is a 4-byte id followed by its characters up to a zero. The id starts at 1 so
        // that the check for 0 depends on what was copied.
        u32 id = 1;
        std::memcpy(&id, flow.instance.instance_data + offset, 4);
        EXPECT_EQ(id, 0u);
        return reinterpret_cast<const char *>(flow.instance.instance_data + offset + 4);
    }
    static void pull(FlowNodeRig::Flow &flow) { flow.instance.evaluate_node(flow_reference(0, FLOW_PULLED)); }

    FlowNodeRig rig;
    FakeApplication application;
};

TEST_F(ApplicationNodesTest, WindowResolutionIsTheApplicationsOr1280By720AndLeavesAnUnconnectedSlotAlone)
{
    FlowNodeRig::Flow &alone = one(app_types::WINDOW_RESOLUTION, {44, 48});
    pull(alone);
    EXPECT_EQ(f32_at(alone, 44), 1280.0f);
    EXPECT_EQ(f32_at(alone, 48), 720.0f);
    // The same flow is pulled again, which shows that the binding is looked up at each evaluation
    // and not kept from the first.
    bind_flow_application(&application);
    pull(alone);
    EXPECT_EQ(f32_at(alone, 44), 1920.0f);
    EXPECT_EQ(f32_at(alone, 48), 1080.0f);
    FlowNodeRig::Flow &width_only = one(app_types::WINDOW_RESOLUTION, {44, FLOW_WRITER_UNCONNECTED});
    pull(width_only);
    EXPECT_EQ(f32_at(width_only, 44), 1920.0f);
    u32 untouched;
    std::memcpy(&untouched, width_only.instance.instance_data + 48, 4);
    EXPECT_EQ(untouched, 0xeeeeeeeeu);
}

TEST_F(ApplicationNodesTest, QuitTruncatesItsCodeTowardZeroAndClampsNaNAndHugeValues)
{
    bind_flow_application(&application);
    // An unconnected input gives 0 although 7 lies at offset 40. The last code is written as a
    // subtraction because 2147483648 does not fit an i32 before the minus is applied.
    struct Case {
        f32 input;
        bool connected;
        i32 code;
    } cases[] = {{2.9f, true, 2}, {-1.5f, true, -1},         {7.0f, false, 0},
                 {NAN, true, 0},  {1e20f, true, 2147483647}, {-1e20f, true, i32(-2147483647 - 1)}};
    for (const Case &c : cases) {
        // Emptied for each case, so that the comparison also proves there was exactly one request.
        application.quits.clear();
        FlowNodeRig::Flow &quit =
            one(app_types::QUIT_APPLICATION, {c.connected ? 40u : FLOW_WRITER_UNCONNECTED}, c.input);
        quit.instance.evaluate_node(flow_reference(0, 3));
        EXPECT_EQ(application.quits, std::vector<i32>{c.code}) << c.input;
    }
    // Without an application nothing is asked of anyone.
    bind_flow_application(nullptr);
    application.quits.clear();
    one(app_types::QUIT_APPLICATION, {40}, 1.0f).instance.evaluate_node(flow_reference(0, 0));
    EXPECT_TRUE(application.quits.empty());
}

TEST_F(ApplicationNodesTest, TimeIsTheSameTwiceInAFrameAndGrowsByTheStep)
{
    bind_flow_application(&application);
    // 10.5 is exact in f32, so it can be compared for equality.
    application.time = 10.5;
    FlowNodeRig::Flow &time = one(app_types::APPLICATION_TIME, {44});
    pull(time);
    const f32 first = f32_at(time, 44);
    pull(time);
    EXPECT_EQ(f32_at(time, 44), first);
    EXPECT_EQ(first, 10.5f);
    application.time += 0.016;
    pull(time);
    // 10.516 is not exact: neighbouring f32 values near 10 lie about 9.5e-7 apart, so rounding
    // costs up to half of that, within the tolerance.
    EXPECT_NEAR(f32_at(time, 44) - first, 0.016f, 1e-6f);
}

TEST_F(ApplicationNodesTest, PlatformUnderBothIdsIsWin32AndTheBuildIsRelease)
{
    for (u32 type : {app_types::PLATFORM_NAME, app_types::PLATFORM_NAME_ALIAS}) {
        FlowNodeRig::Flow &platform = one(type, {44});
        pull(platform);
        EXPECT_EQ(text_at(platform, 44), "win32");
    }
    FlowNodeRig::Flow &build = one(app_types::BUILD_CONFIGURATION, {44});
    pull(build);
    EXPECT_EQ(text_at(build, 44), "release");
    // A string slot too near the end of the data is not written.
    FlowNodeRig::Flow &tight = one(app_types::PLATFORM_NAME, {180});
    pull(tight);
    u32 untouched;
    std::memcpy(&untouched, tight.instance.instance_data + 180, 4);
    EXPECT_EQ(untouched, 0xeeeeeeeeu);
}

} // namespace
} // namespace ironfern::test
