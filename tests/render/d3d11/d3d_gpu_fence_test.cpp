// GPU fences and frame queries over the stand-in's event queries, which answer "not yet" a set number of polls:
// each fence answers true once, slots come back last freed first, values never handed out read as passed, and the
// device's destruction waits for every fence before it lets go of the queries.
// On the CPU device only (the other tests run on both devices, on_each_device.h):
// - fences_answer_true_once_after_the_gpu_passed_and_their_slots_return_last_freed_first: the stand-in answers "not
//   yet" a set number of polls; a GPU passes a fence when it will.
// - a_fence_the_device_cannot_make_reads_as_passed_and_touches_no_slot: refuses the query through the stand-in's
//   failure injection.
// - destroying_the_device_waits_for_every_outstanding_fence: counts GetData and Flush calls.
// - a_frame_query_is_waited_for_then_released: counts End and GetData calls and refuses a query through failure
//   injection.
#include "d3d_target_bench.h"
#include "on_each_device.h"

namespace ironfern::test {
namespace d3d_gpu_fence_test {

void delay_two(CpuDeviceSettings &s) { s.query_delay = 2; }

class D3DGpuFenceOnEachDevice : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(D3DGpuFenceOnEachDevice);

TEST(D3DGpuFence, fences_answer_true_once_after_the_gpu_passed_and_their_slots_return_last_freed_first)
{
    TargetBench b(D3D_FEATURE_LEVEL_11_0, delay_two);
    D3DRenderDevice &d = *b.device;
    const u32 first = d.insert_gpu_fence(), second = d.insert_gpu_fence();
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 1u);
    for (u32 fence : {second, first}) {
        EXPECT_FALSE(d.gpu_fence_done(fence)) << fence;
        EXPECT_FALSE(d.gpu_fence_done(fence)) << fence;
        EXPECT_TRUE(d.gpu_fence_done(fence)) << fence;
    }
    EXPECT_TRUE(b.bench.messages_in("D3DRenderDevice").empty());
    // Freed 1 then 0: 0 comes back first, and no new query is made for either.
    EXPECT_EQ(d.insert_gpu_fence(), first);
    EXPECT_EQ(d.insert_gpu_fence(), second);
    EXPECT_EQ(b.live(CpuObjectKind::query), 2u);
    EXPECT_EQ(d.insert_gpu_fence(), 2u);
}

TEST_P(D3DGpuFenceOnEachDevice, values_never_handed_out_or_already_answered_read_as_passed_with_a_warning)
{
    TargetBench b;
    D3DRenderDevice &d = *b.device;
    const u32 fence = d.insert_gpu_fence();
    // Once a frame query issued after it has been waited for, the GPU has passed the fence too.
    ID3D11Query *frame = nullptr;
    d.issue_event_query(&frame);
    d.wait_and_release_query(frame);
    EXPECT_TRUE(d.gpu_fence_done(fence));
    struct Case {
        const char *name;
        u32 fence;
    };
    const Case cases[] = {{"past the array", 7}, {"far past the array", 0xfffffff0}, {"already answered", fence}};
    for (const Case &c : cases) {
        b.bench.log.clear();
        EXPECT_TRUE(d.gpu_fence_done(c.fence)) << c.name;
        const std::vector<LoggedMessage> warnings = b.bench.messages_in("D3DRenderDevice");
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        EXPECT_EQ(warnings[0].level, LogLevel::Warning);
    }
    // Answering twice did not free the slot twice: two new fences get two queries.
    EXPECT_NE(d.insert_gpu_fence(), d.insert_gpu_fence());
}

TEST(D3DGpuFence, a_fence_the_device_cannot_make_reads_as_passed_and_touches_no_slot)
{
    TargetBench b;
    b.cpu->fail_creation(CpuObjectKind::query, 1);
    const u32 fence = b.device->insert_gpu_fence();
    EXPECT_EQ(b.bench.messages_in("D3DRenderDevice").size(), 1u);
    b.bench.log.clear();
    EXPECT_TRUE(b.device->gpu_fence_done(fence));
    EXPECT_TRUE(b.bench.messages_in("D3DRenderDevice").empty());
    EXPECT_EQ(b.device->insert_gpu_fence(), 0u);
}

TEST(D3DGpuFence, destroying_the_device_waits_for_every_outstanding_fence)
{
    TargetBench b(D3D_FEATURE_LEVEL_11_0, delay_two);
    for (int i = 0; i < 3; ++i)
        b.device->insert_gpu_fence();
    EXPECT_EQ(TargetBench::calls("GetData"), 0u);
    b.device.reset();
    // Two "not yet" answers and the one that says passed, for each of the three, before anything was let go.
    EXPECT_EQ(TargetBench::calls("GetData"), 9u);
    EXPECT_EQ(TargetBench::calls("Flush"), 1u);
}

TEST(D3DGpuFence, a_frame_query_is_waited_for_then_released)
{
    TargetBench b(D3D_FEATURE_LEVEL_11_0, delay_two);
    ID3D11Query *query = nullptr;
    b.device->issue_event_query(&query);
    ASSERT_NE(query, nullptr);
    EXPECT_EQ(TargetBench::calls("End"), 1u);
    EXPECT_EQ(b.live(CpuObjectKind::query), 1u);
    b.device->wait_and_release_query(query);
    EXPECT_EQ(TargetBench::calls("GetData"), 3u);
    EXPECT_EQ(b.live(CpuObjectKind::query), 0u);
    b.device->wait_and_release_query(nullptr); // a slot of the ring that was never filled

    b.cpu->fail_creation(CpuObjectKind::query, 1);
    query = reinterpret_cast<ID3D11Query *>(1);
    b.device->issue_event_query(&query);
    EXPECT_EQ(query, nullptr);
}

} // namespace d3d_gpu_fence_test
} // namespace ironfern::test
