// Event queries answer after the settable delay or at Flush; calls with null or out-of-range arguments are counted,
// reported and change nothing.
#include "support/cpu_device_probe.h"
#include "support/manual_clock.h"

#include <functional>

namespace ironfern::test {
namespace {

// Makes queries and faulty calls on the CPU device's context and checks the answers, the count of
// ignored calls and the problem list. The query delay is counted in GetData polls and not in time,
// so the tests need no waiting: End starts the count, polls use it up and Flush ends it early. The
// queries come with a reference that the test must release. The last test runs a table of bad
// calls against one texture and checks after each that its contents are untouched.
ID3D11Query *event_query(ID3D11Device *device)
{
    const D3D11_QUERY_DESC d{D3D11_QUERY_EVENT, 0};
    ID3D11Query *q = nullptr;
    EXPECT_EQ(device->CreateQuery(&d, &q), S_OK);
    return q;
}

TEST(CpuDeviceQueries, get_data_answers_s_false_for_the_delay_then_s_ok)
{
    CpuDeviceProbe probe([](CpuDeviceSettings &s) { s.query_delay = 3; });
    ID3D11Query *q = event_query(probe.device);
    probe.context->End(q);
    BOOL done = 0;
    // With a delay of 3, polls 0 to 2 answer S_FALSE and the fourth poll, after the loop, answers
    // S_OK.
    for (int poll = 0; poll < 3; ++poll)
        EXPECT_EQ(probe.context->GetData(q, &done, sizeof done, 0), S_FALSE) << poll;
    // While the query is pending the caller's variable is left as it was.
    EXPECT_EQ(done, 0);
    EXPECT_EQ(probe.context->GetData(q, &done, sizeof done, 0), S_OK);
    EXPECT_EQ(done, 1);
    // Ending it again starts a new delay.
    probe.context->End(q);
    // A null pointer with size 0 asks for the status only.
    EXPECT_EQ(probe.context->GetData(q, nullptr, 0, 0), S_FALSE);
    q->Release();
}

TEST(CpuDeviceQueries, flush_completes_pending_queries)
{
    // The delay is far longer than the few polls made here, so only Flush can complete the
    // queries.
    CpuDeviceProbe probe([](CpuDeviceSettings &s) { s.query_delay = 1000; });
    ID3D11Query *first = event_query(probe.device);
    ID3D11Query *second = event_query(probe.device);
    probe.context->End(first);
    probe.context->End(second);
    EXPECT_EQ(probe.context->GetData(first, nullptr, 0, 0), S_FALSE);
    probe.context->Flush();
    EXPECT_EQ(probe.context->GetData(first, nullptr, 0, 0), S_OK);
    // The second query was never polled before, so Flush completed it by itself.
    EXPECT_EQ(probe.context->GetData(second, nullptr, 0, 0), S_OK);
    // A query never ended cannot complete: refused rather than "not yet", so no caller polls forever.
    ID3D11Query *idle = event_query(probe.device);
    EXPECT_EQ(probe.context->GetData(idle, nullptr, 0, 0), E_INVALIDARG);
    first->Release();
    second->Release();
    idle->Release();
}

TEST(CpuDeviceQueries, timestamps_read_the_process_clock_and_the_disjoint_query_its_rate)
{
    // Declared before the probe, so the manual clock is in place before the device exists and is
    // removed after it.
    ScopedManualClock clock;
    CpuDeviceProbe probe([](CpuDeviceSettings &s) { s.query_delay = 1; });
    ID3D11Query *queries[3] = {};
    const D3D11_QUERY kinds[3] = {D3D11_QUERY_TIMESTAMP_DISJOINT, D3D11_QUERY_TIMESTAMP, D3D11_QUERY_TIMESTAMP};
    for (int i = 0; i < 3; ++i) {
        const D3D11_QUERY_DESC d{kinds[i], 0};
        ASSERT_EQ(probe.device->CreateQuery(&d, &queries[i]), S_OK);
    }
    // The disjoint query brackets the others with Begin and End; a timestamp takes End alone.
    probe.context->Begin(queries[0]);
    const std::uint64_t start = clock.counter();
    probe.context->End(queries[1]);
    clock.advance_microseconds(250);
    probe.context->End(queries[2]);
    probe.context->End(queries[0]);
    UINT64 first = 0, second = 0;
    // Starts with Disjoint set to 1, so reading 0 later shows that the device filled it in.
    D3D11_QUERY_DATA_TIMESTAMP_DISJOINT disjoint{0, 1};
    // This poll uses up the delay of 1. The next one therefore fails for its size, 4 bytes where a
    // timestamp has 8, and the one after succeeds.
    EXPECT_EQ(probe.context->GetData(queries[1], &first, sizeof first, 0), S_FALSE) << "the delay holds for timestamps";
    EXPECT_EQ(probe.context->GetData(queries[1], &first, sizeof(BOOL), 0), E_INVALIDARG) << "an event's size";
    EXPECT_EQ(probe.context->GetData(queries[1], &first, sizeof first, 0), S_OK);
    probe.context->Flush();
    EXPECT_EQ(probe.context->GetData(queries[2], &second, sizeof second, 0), S_OK);
    EXPECT_EQ(probe.context->GetData(queries[0], &disjoint, sizeof disjoint, 0), S_OK);
    EXPECT_EQ(first, start);
    // 250 microseconds gave 250 ticks, so the manual clock counts one tick per microsecond.
    EXPECT_EQ(second, start + 250);
    EXPECT_EQ(disjoint.Frequency, ManualClock::FREQUENCY);
    EXPECT_EQ(disjoint.Disjoint, 0);
    EXPECT_EQ(queries[0]->GetDataSize(), sizeof disjoint);
    const D3D11_QUERY_DESC occlusion{D3D11_QUERY(1), 0};
    ID3D11Query *refused = nullptr;
    EXPECT_EQ(probe.device->CreateQuery(&occlusion, &refused), E_INVALIDARG);
    for (ID3D11Query *q : queries)
        q->Release();
}

TEST(CpuDeviceBadCalls, null_and_out_of_range_arguments_are_counted_and_ignored)
{
    CpuDeviceProbe probe;
    ID3D11DeviceContext *context = probe.context;
    // 4 by 4 pixels of 4 bytes make 64 bytes in a single mip level. With no initial data the
    // texture is expected to read as zeros.
    D3D11_TEXTURE2D_DESC d{
        4, 4, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0};
    ID3D11Texture2D *t = nullptr;
    ASSERT_EQ(probe.device->CreateTexture2D(&d, nullptr, &t), S_OK);
    // Starts with values that are not zero, so an update that got through would change the
    // texture.
    const std::uint8_t pixels[64] = {1, 2, 3};
    const float colour[4] = {1, 1, 1, 1};
    // The right edge is 5 on a texture 4 wide; past_depth has its back edge at 2 where a 2D
    // texture has depth 1.
    const D3D11_BOX outside{0, 0, 0, 5, 4, 1};
    const D3D11_BOX past_depth{0, 0, 0, 4, 4, 2};
    // Filled with junk, so the null pointer expected at the end shows that the refused Map cleared
    // it.
    D3D11_MAPPED_SUBRESOURCE mapped{reinterpret_cast<void *>(std::uintptr_t(1)), 7, 7};

    struct Case {
        const char *what;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"clear of a null render-target view", [&] { context->ClearRenderTargetView(nullptr, colour); }},
        {"clear of a null depth-stencil view",
         [&] { context->ClearDepthStencilView(nullptr, D3D11_CLEAR_DEPTH, 1, 0); }},
        {"copy from a null resource", [&] { context->CopyResource(t, nullptr); }},
        {"copy into a null resource", [&] { context->CopySubresourceRegion(nullptr, 0, 0, 0, 0, t, 0, nullptr); }},
        {"map of a null resource",
         [&] { EXPECT_EQ(context->Map(nullptr, 0, D3D11_MAP_READ, 0, &mapped), E_INVALIDARG); }},
        {"unmap of a null resource", [&] { context->Unmap(nullptr, 0); }},
        {"update with a box past the width", [&] { context->UpdateSubresource(t, 0, &outside, pixels, 16, 0); }},
        {"update with a box past the depth", [&] { context->UpdateSubresource(t, 0, &past_depth, pixels, 16, 0); }},
        {"update of a subresource that does not exist",
         [&] { context->UpdateSubresource(t, 1, nullptr, pixels, 16, 0); }},
        {"update with null data", [&] { context->UpdateSubresource(t, 0, nullptr, nullptr, 16, 0); }},
        {"copy with a source box outside", [&] { context->CopySubresourceRegion(t, 0, 0, 0, 0, t, 0, &outside); }},
        {"copy into itself", [&] { context->CopyResource(t, t); }},
        {"generate mips on a null view", [&] { context->GenerateMips(nullptr); }},
        {"end of a null query", [&] { context->End(nullptr); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t before = probe.cpu->ignored_calls();
        c.call();
        // Exactly one, so a bad call is neither missed nor counted twice.
        EXPECT_EQ(probe.cpu->ignored_calls(), before + 1);
        EXPECT_TRUE(probe.read(t, 0) == std::vector<std::uint8_t>(64, 0)) << "the texture changed";
    }
    EXPECT_EQ(mapped.pData, nullptr);
    // One report for each case, which also means that reading the texture back raised none.
    EXPECT_EQ(probe.problems.size(), std::size(cases));
    t->Release();
}

} // namespace
} // namespace ironfern::test
