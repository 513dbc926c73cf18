// The context executor over the stand-in device: what reaches the context (counted by call name and read back
// with the context's getters) for targets, viewports, scissors, clears, stream output, UAVs, callbacks and
// compute-to-graphics switches, and hostile packets that must change nothing.
#include "d3d_target_bench.h"
#include "on_each_device.h"
#include "executor_packets.h"

#include "render/d3d11/d3d_context_executor.h"

namespace ironfern::test {
namespace d3d_context_executor_test {

// Feeds hand-built packets to a context executor and checks what its output-merger state and the
// Direct3D context hold afterwards. Packets mostly just record wanted state and mark it dirty;
// apply, which draws and dispatches would need first, turns it into context calls, so the tests
// call apply themselves. Checks by call count are made where the device counts calls, while checks
// through getters and read-back run on both devices.
enum : u32 { IMAGE_2D = 0 };

// A device with its immediate executor and a packet list. The executor belongs to the device, so
// it is borrowed here and fetched in the constructor body, once the device exists.
struct Bench {
    Bench() { executor = b.device->immediate_executor(); }
    // Makes the target and returns its description. Packets carry the description's address, so
    // the caller keeps it alive until the packet has run.
    RenderResource target(u32 index, u32 width, u32 height, u32 mips = 1, PixelFormat format = PIXEL_FORMAT_R8G8B8A8)
    {
        RenderResource d = target_description(index, format, IMAGE_2D, width, height, 1, mips);
        EXPECT_NE(b.create(d), nullptr);
        return d;
    }
    D3D11_VIEWPORT viewport() const
    {
        UINT n = 1;
        // Zeroed so that a context with no viewport set reads as zeros.
        D3D11_VIEWPORT v{};
        b.device->immediate_context()->RSGetViewports(&n, &v);
        return v;
    }
    D3D11_RECT scissor() const
    {
        UINT n = 1;
        D3D11_RECT r{};
        b.device->immediate_context()->RSGetScissorRects(&n, &r);
        return r;
    }
    // The getter adds a reference to each view it returns, and both are dropped here. The pointer
    // handed back therefore holds no reference and serves for comparison with a view that the
    // manager still owns.
    ID3D11DepthStencilView *bound_depth() const
    {
        ID3D11RenderTargetView *view = nullptr;
        ID3D11DepthStencilView *depth = nullptr;
        b.device->immediate_context()->OMGetRenderTargets(1, &view, &depth);
        if (view)
            view->Release();
        if (depth)
            depth->Release();
        return depth;
    }

    TargetBench b;
    D3DContextExecutor *executor = nullptr;
    PacketList packets;
};

class D3DContextExecutorTest : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(D3DContextExecutorTest);

// Setting a target marks the state dirty and the first apply makes one OMSetRenderTargets call.
// Setting it again finds the same target, stays unmarked, and the second apply adds no call.
TEST_P(D3DContextExecutorTest, the_same_target_twice_marks_nothing_and_makes_no_call)
{
    Bench t;
    ASSERT_NE(t.executor, nullptr);
    RenderResource a = t.target(0, 64, 32);
    t.packets.set_target(*t.executor, 0, &a);
    EXPECT_TRUE(t.executor->output_merger().targets_dirty());
    const u64 before = TargetBench::calls("OMSetRenderTargets");
    // The result tells whether compute UAVs were dropped; none are bound here, so it is false.
    EXPECT_FALSE(t.executor->output_merger().apply(false, nullptr));
    if (TargetBench::counts_calls())
        EXPECT_EQ(TargetBench::calls("OMSetRenderTargets"), before + 1);
    EXPECT_NE(t.executor->output_merger().bound_view(0), nullptr);

    t.packets.set_target(*t.executor, 0, &a);
    EXPECT_FALSE(t.executor->output_merger().targets_dirty());
    t.executor->output_merger().apply(false, nullptr);
    if (TargetBench::counts_calls())
        EXPECT_EQ(TargetBench::calls("OMSetRenderTargets"), before + 1);
    // An absolute count, not a difference: one call over both applies.
    if (TargetBench::counts_calls())
        EXPECT_EQ(TargetBench::calls("RSSetViewports"), 1u) << "only the first apply re-applied the viewports";
}

// Fractions are scaled by the size of the bound mip and floored. At mip 1, 1280 x 720 is 640 x
// 360, so x 0.25 gives 160 and width 0.5 gives 320; the scissor's right edge is 160 + 320 = 480.
TEST_P(D3DContextExecutorTest, viewports_and_scissors_become_floored_pixels_of_the_bound_target)
{
    struct Size {
        u32 width, height, mips;
    };
    struct Case {
        const char *name;
        Size colour, depth; // width 0: none
        u32 mip;
        NormalizedViewport viewport;
        NormalizedRect rect;
        D3D11_VIEWPORT pixels;
        D3D11_RECT rect_pixels;
    };
    // In the last row 33.3 and 33.7 both become 33, where rounding would make the width 34. The
    // scissor's right edge is 1.9 + 50 = 51.9, floored to 51, and its height of 0 leaves top and
    // bottom both at 99.
    const Case cases[] = {
        {"1280 x 720 at mip 1", {1280, 720, 2}, {0, 0, 0}, 1, {0.25f, 0, 0.5f, 1, 0, 1}, {0.25f, 0, 0.5f, 1},
         {160, 0, 320, 360, 0, 1}, {160, 0, 480, 360}},
        {"depth only: the depth target's size", {0, 0, 0}, {640, 480, 1}, 0, {0.5f, 0.5f, 0.5f, 0.5f, 0.25f, 0.75f},
         {0.1f, 0.1f, 0.5f, 0.5f}, {320, 240, 320, 240, 0.25f, 0.75f}, {64, 48, 384, 288}},
        {"fractions floor", {100, 100, 1}, {0, 0, 0}, 0, {0.333f, 0.5f, 0.337f, 0.999f, 0, 1},
         {0.019f, 0.999f, 0.5f, 0.0f}, {33, 50, 33, 99, 0, 1}, {1, 99, 51, 99}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new bench for each row, so no target or viewport carries over from the one before.
        Bench t;
        // A width of 0 gives a bare description that the guards below keep from being bound.
        RenderResource colour = c.colour.width ? t.target(0, c.colour.width, c.colour.height, c.colour.mips)
                                               : RenderResource(HANDLE_RENDER_TARGET);
        RenderResource depth = c.depth.width ? t.target(1, c.depth.width, c.depth.height, 1, PIXEL_FORMAT_SHADOW_MAP)
                                             : RenderResource(HANDLE_RENDER_TARGET);
        if (c.colour.width)
            t.packets.set_target(*t.executor, 0, &colour, 0, c.mip);
        if (c.depth.width)
            t.packets.set_depth(*t.executor, &depth, 0, c.mip);
        t.packets.set_viewport(*t.executor, c.viewport);
        t.packets.set_scissor(*t.executor, c.rect);
        t.executor->output_merger().apply(false, nullptr);
        const D3D11_VIEWPORT v = t.viewport();
        EXPECT_EQ(v.TopLeftX, c.pixels.TopLeftX);
        EXPECT_EQ(v.TopLeftY, c.pixels.TopLeftY);
        EXPECT_EQ(v.Width, c.pixels.Width);
        EXPECT_EQ(v.Height, c.pixels.Height);
        EXPECT_EQ(v.MinDepth, c.pixels.MinDepth);
        EXPECT_EQ(v.MaxDepth, c.pixels.MaxDepth);
        const D3D11_RECT r = t.scissor();
        EXPECT_EQ(r.left, c.rect_pixels.left);
        EXPECT_EQ(r.top, c.rect_pixels.top);
        EXPECT_EQ(r.right, c.rect_pixels.right);
        EXPECT_EQ(r.bottom, c.rect_pixels.bottom);
    }
}

// The executor has to keep the fractions, not the pixels. Half of 1920 is 960; once the 960 x 540
// target is applied, the same packet gives 480 x 270 and the scissor runs from 480, 270 to 960,
// 540.
TEST_P(D3DContextExecutorTest, a_target_change_reapplies_viewports_and_scissors_at_the_next_apply)
{
    Bench t;
    RenderResource big = t.target(0, 1920, 1080), small = t.target(1, 960, 540);
    t.packets.set_target(*t.executor, 0, &big);
    t.packets.set_viewport(*t.executor, {0, 0, 0.5f, 0.5f, 0, 1});
    t.packets.set_scissor(*t.executor, {0.5f, 0.5f, 0.5f, 0.5f});
    t.executor->output_merger().apply(false, nullptr);
    EXPECT_EQ(t.viewport().Width, 960.0f);

    t.packets.set_target(*t.executor, 0, &small);
    EXPECT_EQ(t.viewport().Width, 960.0f) << "nothing is re-applied before the next apply";
    t.executor->output_merger().apply(false, nullptr);
    EXPECT_EQ(t.viewport().Width, 480.0f);
    EXPECT_EQ(t.viewport().Height, 270.0f);
    const D3D11_RECT r = t.scissor();
    EXPECT_EQ(r.left, 480);
    EXPECT_EQ(r.top, 270);
    EXPECT_EQ(r.right, 960);
    EXPECT_EQ(r.bottom, 540);
}

// Slots 0 and 2 are bound and slot 1 is left empty, so a colour clear stops after slot 0. The
// depth target is cleared by its own flags, whatever the gap.
TEST_P(D3DContextExecutorTest, clears_colour_targets_up_to_the_first_gap_and_depth_and_stencil_by_flag)
{
    struct Case {
        u32 flags;
        u64 colour_clears, depth_clears;
        bool first_cleared;
    };
    // Flag 1 clears colour. Flags 2 and 4 go to the depth target and share one
    // ClearDepthStencilView call, so 6 and 2 both count one and 7 counts one of each kind.
    const Case cases[] = {{1, 1, 0, true}, {6, 0, 1, false}, {2, 0, 1, false}, {7, 1, 1, true}, {0, 0, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        Bench t;
        RenderResource first = t.target(0, 4, 4), third = t.target(2, 4, 4);
        RenderResource depth = t.target(3, 4, 4, 1, PIXEL_FORMAT_SHADOW_MAP);
        // In R8G8B8A8 red fills byte 0 of a pixel and blue byte 2, the bytes checked below. Both
        // read 0 when no clear reached the target.
        const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
        std::memcpy(first.clear_color, red, sizeof red);
        std::memcpy(third.clear_color, blue, sizeof blue);
        t.packets.set_target(*t.executor, 0, &first);
        t.packets.set_target(*t.executor, 2, &third);
        t.packets.set_depth(*t.executor, &depth);
        const u64 colour = TargetBench::calls("ClearRenderTargetView");
        const u64 depth_clears = TargetBench::calls("ClearDepthStencilView");
        t.packets.clear(*t.executor, c.flags);
        if (TargetBench::counts_calls())
            EXPECT_EQ(TargetBench::calls("ClearRenderTargetView") - colour, c.colour_clears);
        if (TargetBench::counts_calls())
            EXPECT_EQ(TargetBench::calls("ClearDepthStencilView") - depth_clears, c.depth_clears);
        const std::vector<u8> pixels = t.b.read(t.b.manager().render_target(first.handle)->resource->resource(), 0);
        EXPECT_EQ(pixels[0], c.first_cleared ? 255 : 0);
        const std::vector<u8> untouched =
            t.b.read(t.b.manager().render_target(third.handle)->resource->resource(), 0);
        EXPECT_EQ(untouched[2], 0) << "the target after the gap is never cleared";
    }
}

// Vertex buffer 4 is not created here, so the slot resolves to no buffer. The first packet still
// marks the state and costs one SOSetTargets call; the repeat compares equal and costs none.
TEST_P(D3DContextExecutorTest, a_repeated_stream_output_packet_marks_nothing)
{
    Bench t;
    t.packets.run(*t.executor, 24, StreamOutputPayload{1, (HANDLE_VERTEX_BUFFER << 24) | 4, 16});
    EXPECT_TRUE(t.executor->output_merger().stream_output_dirty());
    t.executor->output_merger().apply_stream_output(false);
    EXPECT_FALSE(t.executor->output_merger().stream_output_dirty());
    const u64 calls = TargetBench::calls("SOSetTargets");
    if (TargetBench::counts_calls())
        EXPECT_EQ(calls, 1u);
    t.packets.run(*t.executor, 24, StreamOutputPayload{1, (HANDLE_VERTEX_BUFFER << 24) | 4, 16});
    EXPECT_FALSE(t.executor->output_merger().stream_output_dirty());
    t.executor->output_merger().apply_stream_output(false);
    if (TargetBench::counts_calls())
        EXPECT_EQ(TargetBench::calls("SOSetTargets"), calls);
    // Rebound with every slot none: nothing to set.
    t.executor->output_merger().apply_stream_output(true);
    if (TargetBench::counts_calls())
        EXPECT_EQ(TargetBench::calls("SOSetTargets"), calls);
}

struct CallbackSeen {
    void *context = nullptr;
    u8 first = 0, last = 0;
    u32 calls = 0;
};
// The callback is a plain function, so it leaves what it saw here. Reset before each run, because
// the values would otherwise survive from the last one.
CallbackSeen g_seen;

// Reads bytes 0 and 127, the two ends of the 128 bytes that the executor has to provide however
// short the packet is.
u64 record_callback(void *context, u64, u64, void *data)
{
    g_seen.context = context;
    g_seen.first = static_cast<u8 *>(data)[0];
    g_seen.last = static_cast<u8 *>(data)[127];
    ++g_seen.calls;
    return 0;
}

// A callback gets the raw context and may change any state on it. The executor therefore clears
// the context and forgets its own caches, so that setting the same target again counts as a
// change.
TEST_P(D3DContextExecutorTest, after_a_callback_everything_is_bound_again)
{
    Bench t;
    RenderResource a = t.target(0, 16, 16);
    t.packets.set_target(*t.executor, 0, &a);
    t.executor->output_merger().apply(false, nullptr);
    // Any value other than -1 would do; it makes the reset to -1 visible.
    t.executor->job_cache().topology = 4;
    const u64 om = TargetBench::calls("OMSetRenderTargets"), clear_state = TargetBench::calls("ClearState");

    // The payload layout: the function pointer first, then the data the callback receives.
    struct {
        RenderCallbackFunction function;
        u8 data[128];
    } callback{record_callback, {}};
    callback.data[0] = 7;
    callback.data[127] = 9;
    g_seen = {};
    t.packets.run(*t.executor, 20, callback);
    EXPECT_EQ(g_seen.calls, 1u);
    EXPECT_EQ(g_seen.context, t.b.device->immediate_context());
    EXPECT_EQ(g_seen.first, 7);
    EXPECT_EQ(g_seen.last, 9);
    if (TargetBench::counts_calls())
        EXPECT_EQ(TargetBench::calls("ClearState"), clear_state + 1);
    EXPECT_EQ(t.executor->job_cache().topology, -1);
    EXPECT_EQ(t.executor->output_merger().bound_view(0), nullptr);

    // A callback packet cut short still hands 128 bytes, the missing ones zero.
    g_seen = {};
    // The payload is cut to 9 bytes: an 8-byte function pointer and one byte of data. The 7
    // arrives, while the 9 at the far end is lost and reads as zero.
    t.packets.run(*t.executor, 20, callback, 9);
    EXPECT_EQ(g_seen.first, 7);
    EXPECT_EQ(g_seen.last, 0);

    t.packets.set_target(*t.executor, 0, &a);
    EXPECT_TRUE(t.executor->output_merger().targets_dirty());
    t.executor->output_merger().apply(false, nullptr);
    // One call in all since the first apply: the callbacks unbound the target without
    // OMSetRenderTargets, and the rebind made the one.
    if (TargetBench::counts_calls())
        EXPECT_EQ(TargetBench::calls("OMSetRenderTargets"), om + 1);
}

// The range runs from the first used slot to the last: 5 - 2 + 1 = 4 views from slot 2, with slots
// 3 and 4 as empty entries inside it.
TEST_P(D3DContextExecutorTest, uavs_in_slots_2_and_5_bind_first_slot_2_count_4)
{
    Bench t;
    RenderResource a = t.target(0, 8, 8), b = t.target(1, 8, 8);
    const RenderTargetRecord *ra = t.b.manager().render_target(a.handle), *rb = t.b.manager().render_target(b.handle);
    ASSERT_TRUE(ra->unordered_access_view && rb->unordered_access_view);
    const RenderTargetRecord *targets[6] = {nullptr, nullptr, ra, nullptr, nullptr, rb};
    D3DOutputMergerState &om = t.executor->output_merger();
    om.set_unordered_access_views(6, targets, nullptr);
    EXPECT_EQ(om.first_uav_slot(), 2u);
    EXPECT_EQ(om.uav_count(), 4u);
    EXPECT_EQ(om.uav(3), nullptr);
    EXPECT_EQ(om.uav(4), nullptr);
    om.apply(true, nullptr);
    // Counted from slot 0, so 2 + 4 = 6, unlike uav_count, which starts at the first used slot.
    EXPECT_EQ(om.bound_uav_count(), 6u);
    ID3D11UnorderedAccessView *bound[6] = {};
    t.b.device->immediate_context()->CSGetUnorderedAccessViews(0, 6, bound);
    EXPECT_EQ(bound[2], ra->unordered_access_view.get());
    EXPECT_EQ(bound[5], rb->unordered_access_view.get());
    EXPECT_EQ(bound[3], nullptr);
    EXPECT_EQ(bound[4], nullptr);
    // The getter added a reference to each view it returned.
    for (ID3D11UnorderedAccessView *v : bound)
        if (v)
            v->Release();

    // Back to graphics: the compute UAVs are dropped, and said so.
    om.clear_unordered_access_views();
    // True reports that this apply dropped compute UAVs.
    EXPECT_TRUE(om.apply(false, nullptr));
    EXPECT_EQ(om.bound_uav_count(), 0u);
}

// The risk is in the dirty flag: the compute apply consumes it while leaving no target bound. The
// following graphics apply finds nothing marked, yet has to bind colour and depth again.
TEST_P(D3DContextExecutorTest, a_graphics_job_after_a_compute_job_has_its_depth_view)
{
    Bench t;
    RenderResource colour = t.target(0, 8, 8), depth = t.target(1, 8, 8, 1, PIXEL_FORMAT_SHADOW_MAP);
    t.packets.set_target(*t.executor, 0, &colour);
    t.packets.set_depth(*t.executor, &depth);
    D3DOutputMergerState &om = t.executor->output_merger();
    ID3D11DepthStencilView *expected = t.b.manager().render_target(depth.handle)->depth_stencil_views[0].get();
    // The compute job takes the pending target change: it unbinds every target and forgets the depth view.
    om.apply(true, nullptr);
    EXPECT_EQ(t.bound_depth(), nullptr);
    EXPECT_FALSE(om.targets_dirty());
    om.apply(false, nullptr);
    EXPECT_EQ(om.bound_depth_view(), expected);
    EXPECT_EQ(t.bound_depth(), expected);
    EXPECT_NE(om.bound_view(0), nullptr);
}

// Colour is bound at mip 1 of two, and the depth target has a single mip. Taking the depth view by
// the colour mip would index past its one view.
TEST_P(D3DContextExecutorTest, the_depth_view_is_the_one_of_the_depth_mip_whatever_the_colour_mip)
{
    Bench t;
    RenderResource colour = t.target(0, 16, 16, 2), depth = t.target(1, 16, 16, 1, PIXEL_FORMAT_SHADOW_MAP);
    t.packets.set_target(*t.executor, 0, &colour, 0, 1);
    t.packets.set_depth(*t.executor, &depth, 0, 0);
    t.executor->output_merger().apply(false, nullptr);
    EXPECT_EQ(t.bound_depth(), t.b.manager().render_target(depth.handle)->depth_stencil_views[0].get());
    EXPECT_EQ(t.executor->output_merger().bound_view(0),
              t.b.manager().render_target(colour.handle)->render_target_views[1].get());
}

// Three ways to name no target: a handle whose target was released, an index far beyond those
// made, and a null description. Each has to unbind the slot rather than keep the old view.
TEST_P(D3DContextExecutorTest, a_target_that_names_nothing_binds_none)
{
    Bench t;
    RenderResource a = t.target(0, 8, 8);
    RenderResource gone = t.target(1, 8, 8);
    t.b.manager().release_resource(&gone);
    RenderResource past = target_description(0xfffffe, PIXEL_FORMAT_R8G8B8A8, IMAGE_2D, 8, 8, 1, 1);
    t.packets.set_target(*t.executor, 0, &a);
    t.executor->output_merger().apply(false, nullptr);
    const RenderResource *const nothings[] = {&gone, &past, nullptr};
    for (const RenderResource *nothing : nothings) {
        // Bound again before each case, so that the slot has a view to lose.
        t.packets.set_target(*t.executor, 0, &a);
        t.executor->output_merger().apply(false, nullptr);
        t.packets.set_target(*t.executor, 0, nothing);
        t.executor->output_merger().apply(false, nullptr);
        EXPECT_EQ(t.executor->output_merger().bound_view(0), nullptr);
        EXPECT_EQ(t.executor->output_merger().bound_view_count(), 0u);
    }
}

// A known state is set and applied first. Each bad packet then runs alone and has to leave the
// dirty flags, context calls, viewport, allowance, multiplier and bound view as they were.
TEST_P(D3DContextExecutorTest, out_of_range_and_short_packets_change_nothing)
{
    Bench t;
    RenderResource a = t.target(0, 64, 64), depth = t.target(1, 64, 64, 1, PIXEL_FORMAT_SHADOW_MAP);
    t.packets.set_target(*t.executor, 0, &a);
    t.packets.set_depth(*t.executor, &depth);
    t.packets.set_viewport(*t.executor, {0, 0, 0.5f, 0.5f, 0, 1});
    t.executor->output_merger().apply(false, nullptr);

    struct Case {
        const char *name;
        RenderPacket *packet;
    };
    PacketList &p = t.packets;
    u8 zeros[128] = {};
    // Each packet breaks one rule. Seven viewports fit their 8 + 7 * 24 bytes, so the count itself
    // must be refused; two viewports need 56 bytes and have 32. The list offset 0xfffffff0 plus 24
    // wraps to 8 in 32 bits, so a bounds check on such a sum would let it through. The mip packets
    // carry bare handles whose top byte is the kind of resource.
    std::vector<Case> cases = {
        {"colour index 8", p.add(11, TargetPayload{8, 0, &a, 0, 0, 0}, 28)},
        {"colour slice past the views", p.add(11, TargetPayload{0, 0, &a, 0, 1, 0}, 28)},
        {"colour mip past the views", p.add(11, TargetPayload{0, 0, &a, 0, 0, 3}, 28)},
        {"depth mip past the views", p.add(12, DepthPayload{&depth, 0, 0, 5}, 20)},
        {"seven viewports", p.add(13, ViewportsPayload{7, 8, {}}, 8 + 7 * 24)},
        {"viewports past the packet", p.add(13, ViewportsPayload{2, 8, {}}, 8 + 24)},
        {"viewport list offset past the packet", p.add(13, ViewportsPayload{1, 0xfffffff0u, {}}, 8 + 24)},
        {"scissor count 2^32 - 1", p.add(14, RectsPayload{0xffffffffu, 8, {}}, 8 + 16)},
        {"stream-output slot 4", p.add(24, StreamOutputPayload{4, 5u << 24, 0})},
        {"mips of a texture", p.add(19, u32(0x00000001))},
        {"mips of a vertex buffer", p.add(19, u32(0x05000001))},
        {"mips of a target never made", p.add(19, u32(0x01000077))},
        {"mips of a handle past the array", p.add(19, u32(0x01fffffe))},
        {"inline raw data past the packet", p.add(4, zeros, 40)},
        {"texture pointers past the packet", p.add(3, zeros, 40)},
        {"kind 26", p.add(26, zeros, 16)},
        {"kind 255", p.add(255, zeros, 16)},
    };
    {
        // The payload is 40 bytes and the inline data is said to start at byte 40, so not one of
        // the 1000 bytes is there.
        u32 words[10] = {(HANDLE_RAW_BUFFER << 24) | 1, 1000};
        words[8] = 40; // inline data offset
        cases.push_back({"raw buffer size past the packet", p.add(4, words, 40)});
        u32 texture[10] = {0};
        // 2^28 pointers of 8 bytes would take 2^31 bytes, starting at the very end of a 40-byte
        // payload.
        texture[8] = 0x10000000; // pointer count
        texture[9] = 40;
        cases.push_back({"2^28 texture pointers", p.add(3, texture, 40)});
    }
    // Three bytes are too short for the kinds tried here. Kind 23 is left out because it is valid
    // without a payload, as the next test runs it.
    for (u32 kind = 0; kind <= 25; ++kind)
        if (kind != 16 && kind != 17 && kind != 21 && kind != 23)
            cases.push_back({"payload of 3 bytes", p.add(kind, zeros, 3)});
    RenderPacket *inverted = p.add(11, TargetPayload{0, 0, nullptr, 0, 0, 0}, 28);
    // Changed after the packet is built, since add writes a valid offset.
    inverted->payload_offset = inverted->size + 8; // the payload would start past the packet
    cases.push_back({"payload offset past the packet", inverted});

    const D3D11_VIEWPORT viewport = t.viewport();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + std::string(" of kind ") + std::to_string(c.packet->kind));
        // The counts of all calls by name are compared, so a stray call of a kind the test did not
        // foresee also shows.
        const std::map<std::string, u64> calls = context_calls();
        t.packets.run(*t.executor, c.packet);
        D3DOutputMergerState &om = t.executor->output_merger();
        EXPECT_FALSE(om.targets_dirty());
        EXPECT_FALSE(om.stream_output_dirty());
        // Applying afterwards shows that the packet left nothing pending that would surface at the
        // next draw.
        EXPECT_EQ(om.apply(false, nullptr), false);
        if (TargetBench::counts_calls())
            EXPECT_EQ(context_calls(), calls);
        EXPECT_EQ(t.executor->viewport_count(), 1u);
        EXPECT_EQ(t.viewport().Width, viewport.Width);
        // -1 and 1 are the values before any packet of kind 18 or 22 has run.
        EXPECT_EQ(t.executor->copy_allowance(), -1);
        EXPECT_EQ(t.executor->instance_multiplier(), 1u);
        EXPECT_EQ(om.bound_view(0), t.b.manager().render_target(a.handle)->render_target_views[0].get());
    }
}

// Kind 18 sets the copy allowance and kind 22 the instance multiplier. Kind 23 takes its input
// from the flags; with one GPU the mask stays 0 for each of the three flag words, and each packet
// costs one Flush.
TEST_P(D3DContextExecutorTest, allowance_multiplier_and_the_gpu_mask_without_a_multi_gpu_device)
{
    Bench t;
    t.packets.run(*t.executor, 18, i32(3));
    t.packets.run(*t.executor, 22, u32(2));
    EXPECT_EQ(t.executor->copy_allowance(), 3);
    EXPECT_EQ(t.executor->instance_multiplier(), 2u);
    for (u32 flags : {0x02000000u, 0xff000000u, 0x03000021u})
        t.packets.run(*t.executor, t.packets.add(23, nullptr, 0), flags);
    EXPECT_EQ(t.executor->gpu_mask(), 0);
    if (TargetBench::counts_calls())
        EXPECT_EQ(TargetBench::calls("Flush"), 3u);
}

// A second executor over the same manager records a clear into a deferred context. The target
// stays zero until the immediate context plays the list, after which its green byte is 255.
TEST_P(D3DContextExecutorTest, a_deferred_executor_finishes_a_command_list_the_immediate_context_runs)
{
    Bench t;
    RenderResource a = t.target(0, 4, 4);
    const float green[4] = {0, 1, 0, 1};
    std::memcpy(a.clear_color, green, sizeof green);
    ID3D11DeviceContext *deferred = nullptr;
    ASSERT_EQ(t.b.device->device()->CreateDeferredContext(0, &deferred), S_OK);
    {
        D3DContextExecutor executor(*t.b.device, t.b.manager(), t.b.device->resource_manager().allocator());
        executor.set_context(deferred);
        t.packets.set_target(executor, 0, &a);
        t.packets.clear(executor, 1);
        // Closes the recording; the command list exists from here on.
        executor.finish_command_list();
        ASSERT_NE(executor.command_list(), nullptr);
        // Adds one pending layout so that the merge has something to drain; the count has to
        // return to 0.
        executor.add_pending_input_layout(0x09000003, nullptr, nullptr);
        executor.merge_input_layouts();
        EXPECT_EQ(executor.pending_input_layouts(), 0u);
        EXPECT_EQ(t.b.read(t.b.manager().render_target(a.handle)->resource->resource(), 0)[1], 0)
            << "nothing happens before the list runs";
        // Played inside the block, while the executor that holds the list is still alive.
        t.b.device->immediate_context()->ExecuteCommandList(executor.command_list(), 0);
    }
    EXPECT_EQ(t.b.read(t.b.manager().render_target(a.handle)->resource->resource(), 0)[1], 255);
    deferred->Release();
}

} // namespace d3d_context_executor_test
} // namespace ironfern::test
