// Swap chains over headless windows: buffer 0 follows the client size, presents reach the sink unless the window
// cannot be seen or the call only tests, ResizeBuffers waits for every outside reference to the buffer, and the
// fullscreen state and ResizeTarget reach the window system.
#include "dxgi_fixture.h"

#include "platform/d3d11/dxgi_output.h"

#include <functional>

namespace ironfern::test {
namespace swap_chain_test {

// One window, one factory and one swap chain on the fixture's device, released together at the end
// of a test. The constructor uses EXPECT because gtest's ASSERT macros return from the function,
// which a constructor does not allow.
struct ChainBench {
    // `adjust` goes straight to the fixture, so a test can change the device settings before the
    // device and the chain exist. It is a plain function pointer: a lambda passed here must not
    // capture.
    explicit ChainBench(i32 width = 64, i32 height = 48, void (*adjust)(CpuDeviceSettings &) = nullptr) : bench(adjust)
    {
        window = bench.window(width, height);
        factory = bench.factory();
        DXGI_SWAP_CHAIN_DESC d = DxgiFixture::chain_desc(window);
        EXPECT_EQ(factory->CreateSwapChain(bench.probe.device, &d, &chain), S_OK);
        // A second pointer to the same chain, for the counters, sink and occlusion switches the
        // DXGI interface does not have. The destructor has no release for it, so it must not be
        // used once `chain` is gone.
        cpu = cpu_swap_chain_of(chain);
    }
    ~ChainBench()
    {
        // A test may release the chain early, but must then set `chain` to null or it would be
        // released twice.
        if (chain)
            chain->Release();
        factory->Release();
    }
    // GetBuffer adds a reference for the caller, so each use of this helper needs a matching
    // Release. A forgotten one would make a later ResizeBuffers fail.
    ID3D11Texture2D *buffer()
    {
        ID3D11Texture2D *t = nullptr;
        EXPECT_EQ(chain->GetBuffer(0, &t), S_OK);
        return t;
    }
    // Dereferences the lookup directly, so the window must still exist. The occlusion test
    // destroys its window and therefore calls `find` itself.
    const HeadlessWindow &record() { return *bench.windows.find(window); }

    // Declared first, so it is built before the members that depend on it and destroyed last: the
    // destructor body releases the chain and the factory while the device and the window system
    // are still there.
    DxgiFixture bench;
    NativeWindow window = 0;
    IDXGIFactory1 *factory = nullptr;
    IDXGISwapChain *chain = nullptr;
    CpuSwapChain *cpu = nullptr;
};

TEST(SwapChain, buffer_zero_is_rgba8_of_the_client_size_and_a_device_texture)
{
    ChainBench c(200, 120);
    ID3D11Texture2D *t = c.buffer();
    D3D11_TEXTURE2D_DESC d;
    t->GetDesc(&d);
    EXPECT_EQ(d.Width, 200u);
    EXPECT_EQ(d.Height, 120u);
    EXPECT_EQ(d.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
    // The whole flag word is compared, so an extra bind flag fails as well as a missing one.
    EXPECT_EQ(d.BindFlags, UINT(D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE));
    // Asking again must give the same pointer with one more reference, not a second texture. That
    // reference is returned at once, while `t` is kept to the end.
    ID3D11Texture2D *again = nullptr;
    ASSERT_EQ(c.chain->GetBuffer(0, &again), S_OK);
    EXPECT_EQ(again, t);
    again->Release();
    // Starts as a non-null junk value, so the null check below proves that the failing call
    // cleared the pointer.
    ID3D11Texture2D *other = reinterpret_cast<ID3D11Texture2D *>(1);
    EXPECT_EQ(c.chain->GetBuffer(1, &other), DXGI_ERROR_INVALID_CALL);
    EXPECT_EQ(other, nullptr);
    DXGI_SWAP_CHAIN_DESC desc;
    ASSERT_EQ(c.chain->GetDesc(&desc), S_OK);
    EXPECT_EQ(desc.BufferDesc.Width, 200u);
    // The description reports two buffers although index 1 was refused above and the device has
    // one live texture below: the count is kept as part of the description, not as textures.
    EXPECT_EQ(desc.BufferCount, 2u);
    EXPECT_TRUE(desc.Windowed);
    EXPECT_EQ(c.bench.probe.cpu->counters(CpuObjectKind::texture2d).live, 1u);
    t->Release();
}

TEST(SwapChain, creation_checks_its_description)
{
    ChainBench c;
    // Each case takes a valid description and changes only what it names, so the result can be put
    // down to that change.
    struct Case {
        const char *what;
        std::function<void(DXGI_SWAP_CHAIN_DESC &)> change;
        HRESULT expected;
    };
    // The numeric cases sit just outside what DXGI defines: 17 is one above its limit of 16
    // buffers, and 2 is a gap in the swap effects, which go 0, 1, 3, 4. An unsuitable format
    // answers E_INVALIDARG, the other cases DXGI_ERROR_INVALID_CALL.
    const Case cases[] = {
        {"a window the window system does not know", [](DXGI_SWAP_CHAIN_DESC &d) { d.OutputWindow = 999; },
         DXGI_ERROR_INVALID_CALL},
        {"no window", [](DXGI_SWAP_CHAIN_DESC &d) { d.OutputWindow = 0; }, DXGI_ERROR_INVALID_CALL},
        {"a format no display shows", [](DXGI_SWAP_CHAIN_DESC &d) { d.BufferDesc.Format = DXGI_FORMAT_R32_FLOAT; },
         E_INVALIDARG},
        {"no buffers", [](DXGI_SWAP_CHAIN_DESC &d) { d.BufferCount = 0; }, DXGI_ERROR_INVALID_CALL},
        {"more buffers than DXGI allows", [](DXGI_SWAP_CHAIN_DESC &d) { d.BufferCount = 17; }, DXGI_ERROR_INVALID_CALL},
        {"a flip model with one buffer",
         [](DXGI_SWAP_CHAIN_DESC &d) {
             // Two fields change here because one buffer is wrong only in combination with a flip
             // model, which needs at least two.
             d.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
             d.BufferCount = 1;
         },
         DXGI_ERROR_INVALID_CALL},
        {"an unknown swap effect", [](DXGI_SWAP_CHAIN_DESC &d) { d.SwapEffect = DXGI_SWAP_EFFECT(2); },
         DXGI_ERROR_INVALID_CALL},
        {"an unknown flag", [](DXGI_SWAP_CHAIN_DESC &d) { d.Flags = 0x800; }, DXGI_ERROR_INVALID_CALL},
    };
    for (const Case &k : cases) {
        DXGI_SWAP_CHAIN_DESC d = DxgiFixture::chain_desc(c.window);
        k.change(d);
        // Junk again, to show that a refused creation writes null to the caller's pointer.
        IDXGISwapChain *chain = reinterpret_cast<IDXGISwapChain *>(1);
        EXPECT_EQ(c.factory->CreateSwapChain(c.bench.probe.device, &d, &chain), k.expected) << k.what;
        EXPECT_EQ(chain, nullptr) << k.what;
    }
    DXGI_SWAP_CHAIN_DESC d = DxgiFixture::chain_desc(c.window);
    IDXGISwapChain *chain = nullptr;
    // The two null arguments have different answers: a missing device is E_INVALIDARG, a missing
    // description DXGI_ERROR_INVALID_CALL.
    EXPECT_EQ(c.factory->CreateSwapChain(nullptr, &d, &chain), E_INVALIDARG);
    EXPECT_EQ(c.factory->CreateSwapChain(c.bench.probe.device, nullptr, &chain), DXGI_ERROR_INVALID_CALL);
    // The one live chain is the bench's own, so none of the refused creations left an object
    // behind.
    EXPECT_EQ(live_dxgi_objects(DxgiObjectKind::swap_chain), 1u);
}

TEST(SwapChain, failed_creations_leave_nothing_behind)
{
    ChainBench c;
    DXGI_SWAP_CHAIN_DESC d = DxgiFixture::chain_desc(c.window);
    IDXGISwapChain *chain = nullptr;
    // Two separate points of failure, armed one after the other: first the chain object itself,
    // then the texture behind it. Both answer E_OUTOFMEMORY, so the live counts at the end are
    // what shows that each was undone.
    dxgi_fail_creation(DxgiObjectKind::swap_chain, 1, E_OUTOFMEMORY);
    EXPECT_EQ(c.factory->CreateSwapChain(c.bench.probe.device, &d, &chain), E_OUTOFMEMORY);
    // The device refusing the back buffer fails the chain with the device's answer.
    c.bench.probe.fail_nth_creation(CpuObjectKind::texture2d, 1);
    EXPECT_EQ(c.factory->CreateSwapChain(c.bench.probe.device, &d, &chain), E_OUTOFMEMORY);
    EXPECT_EQ(chain, nullptr);
    // One chain and one texture are the bench's own pair. A higher count would mean that a failed
    // creation kept its chain object or its buffer.
    EXPECT_EQ(live_dxgi_objects(DxgiObjectKind::swap_chain), 1u);
    EXPECT_EQ(c.bench.probe.cpu->counters(CpuObjectKind::texture2d).live, 1u);
}

TEST(SwapChain, test_presents_show_nothing_and_counters_keep_interval_and_flags)
{
    ChainBench c;
    // Sends presents to the headless window, whose record then counts the frames and remembers
    // whether the last one was synchronised.
    c.cpu->set_sink(PresentSinkKind::window, nullptr, 0);
    EXPECT_EQ(c.chain->Present(0, DXGI_PRESENT_TEST), S_OK);
    EXPECT_EQ(c.record().frames_shown, 0u);
    // Interval 1 must arrive at the window as vsync on, and interval 0 in the later present as
    // vsync off.
    EXPECT_EQ(c.chain->Present(1, 0), S_OK);
    EXPECT_EQ(c.record().frames_shown, 1u);
    EXPECT_TRUE(c.record().last_vsync);
    EXPECT_EQ(c.bench.windows.last_frame_width(), 64u);
    EXPECT_EQ(c.chain->Present(0, DXGI_PRESENT_DO_NOT_SEQUENCE), S_OK);
    EXPECT_FALSE(c.record().last_vsync);
    // A reference, not a copy: the check after the two refused presents reads the counters as they
    // are by then.
    const SwapChainCounters &n = c.cpu->counters();
    // The two are the interval 1 present and the DO_NOT_SEQUENCE one. The test present has its own
    // counter and is not included.
    EXPECT_EQ(n.presents, 2u);
    EXPECT_EQ(n.test_presents, 1u);
    EXPECT_EQ(n.last_sync_interval, 0u);
    EXPECT_EQ(n.last_flags, DXGI_PRESENT_DO_NOT_SEQUENCE);
    // DXGI sync intervals run from 0 to 4, so 5 is the first one out of range. Refused presents
    // must leave the count at 2.
    EXPECT_EQ(c.chain->Present(5, 0), DXGI_ERROR_INVALID_CALL);
    EXPECT_EQ(c.chain->Present(0, 0x100), DXGI_ERROR_INVALID_CALL);
    EXPECT_EQ(n.presents, 2u);
}

TEST(SwapChain, occlusion_follows_the_window_and_the_forced_flag)
{
    ChainBench c;
    c.cpu->set_sink(PresentSinkKind::window, nullptr, 0);
    // The steps run in order on one chain and each starts from the state the previous one left, so
    // an occluding step is followed by the one that undoes it. Destroying the window cannot be
    // undone and has to come last.
    struct Step {
        const char *what;
        std::function<void()> act;
        HRESULT expected;
    };
    const Step steps[] = {
        {"visible", [] {}, S_OK},
        {"minimised", [&] { c.bench.windows.set_minimized(c.window, true); }, DXGI_STATUS_OCCLUDED},
        {"restored", [&] { c.bench.windows.set_minimized(c.window, false); }, S_OK},
        {"hidden", [&] { c.bench.windows.set_visible(c.window, false); }, DXGI_STATUS_OCCLUDED},
        {"shown", [&] { c.bench.windows.set_visible(c.window, true); }, S_OK},
        {"forced", [&] { c.cpu->force_occluded(true); }, DXGI_STATUS_OCCLUDED},
        {"released", [&] { c.cpu->force_occluded(false); }, S_OK},
        {"destroyed", [&] { c.bench.windows.destroy_window(c.window); }, DXGI_STATUS_OCCLUDED},
    };
    // Running total of frames the window should have shown: it goes up by one for each S_OK step
    // and stays put for an occluded one, giving 1, 1, 2, 2, 3, 3, 4.
    std::uint32_t shown = 0;
    for (const Step &s : steps) {
        s.act();
        // The occluded window's test present answers the same, so a caller can wait for it to come back.
        EXPECT_EQ(c.chain->Present(0, DXGI_PRESENT_TEST), s.expected) << s.what;
        EXPECT_EQ(c.chain->Present(0, 0), s.expected) << s.what;
        // After the last step the window is gone and `find` gives null, so there is no frame count
        // left to compare.
        if (const HeadlessWindow *w = c.bench.windows.find(c.window)) {
            shown += s.expected == S_OK;
            EXPECT_EQ(w->frames_shown, shown) << s.what;
        }
    }
    // Four steps are occluded (minimised, hidden, forced, destroyed) and each presents twice. The
    // test presents are not counted, hence 4 and not 8.
    EXPECT_EQ(c.cpu->counters().occluded_presents, 4u);
}

TEST(SwapChain, resize_buffers_waits_for_every_reference_to_buffer_zero)
{
    ChainBench c(64, 48);
    ID3D11Texture2D *t = c.buffer();
    ID3D11RenderTargetView *view = nullptr;
    // The view keeps its own reference to the texture, so the buffer stays in use after `t` is
    // released.
    ASSERT_EQ(c.bench.probe.device->CreateRenderTargetView(t, nullptr, &view), S_OK);
    t->Release();
    // Only the view holds it now (beside the chain).
    EXPECT_EQ(c.chain->ResizeBuffers(0, 100, 80, DXGI_FORMAT_UNKNOWN, 0), DXGI_ERROR_INVALID_CALL);
    // With the view gone, the next attempt is blocked by a direct texture reference instead, the
    // second way a caller can hold the buffer.
    view->Release();
    ID3D11Texture2D *held = c.buffer();
    EXPECT_EQ(c.chain->ResizeBuffers(0, 100, 80, DXGI_FORMAT_UNKNOWN, 0), DXGI_ERROR_INVALID_CALL);
    held->Release();
    // A buffer count of 0 and DXGI_FORMAT_UNKNOWN mean "keep the current one": the checks below
    // still find 2 buffers and RGBA8.
    ASSERT_EQ(c.chain->ResizeBuffers(0, 100, 80, DXGI_FORMAT_UNKNOWN, 0), S_OK);
    DXGI_SWAP_CHAIN_DESC d;
    c.chain->GetDesc(&d);
    EXPECT_EQ(d.BufferDesc.Width, 100u);
    EXPECT_EQ(d.BufferDesc.Height, 80u);
    EXPECT_EQ(d.BufferCount, 2u);
    EXPECT_EQ(d.BufferDesc.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
    // The texture has to be fetched again after a resize, since the old one belonged to the old
    // size. It must also be released before the next resize, which would otherwise be refused.
    ID3D11Texture2D *fresh = c.buffer();
    D3D11_TEXTURE2D_DESC td;
    fresh->GetDesc(&td);
    EXPECT_EQ(td.Width, 100u);
    EXPECT_EQ(td.Height, 80u);
    fresh->Release();
    // Zero sizes take the client area; the old buffer is gone.
    c.bench.windows.set_window_rect(c.window, {0, 0, 30, 20});
    ASSERT_EQ(c.chain->ResizeBuffers(3, 0, 0, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, 0), S_OK);
    c.chain->GetDesc(&d);
    EXPECT_EQ(d.BufferDesc.Width, 30u);
    EXPECT_EQ(d.BufferDesc.Height, 20u);
    EXPECT_EQ(d.BufferCount, 3u);
    EXPECT_EQ(d.BufferDesc.Format, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB);
    // Still one live texture after two successful resizes, so each replaced buffer was destroyed.
    EXPECT_EQ(c.bench.probe.cpu->counters(CpuObjectKind::texture2d).live, 1u);
    EXPECT_EQ(c.chain->ResizeBuffers(0, 0, 0, DXGI_FORMAT_R32_FLOAT, 0), E_INVALIDARG);
}

TEST(SwapChain, fullscreen_state_and_resize_target_reach_the_window_system)
{
    ChainBench c(640, 480);
    // Both outputs start with the opposite of the expected answer, so the call has to write them.
    BOOL fullscreen = 1;
    IDXGIOutput *target = reinterpret_cast<IDXGIOutput *>(1);
    ASSERT_EQ(c.chain->GetFullscreenState(&fullscreen, &target), S_OK);
    EXPECT_FALSE(fullscreen);
    EXPECT_EQ(target, nullptr);

    DXGI_MODE_DESC mode{
        800, 600, {0, 0}, DXGI_FORMAT_UNKNOWN, DXGI_MODE_SCANLINE_ORDER_UNSPECIFIED, DXGI_MODE_SCALING_UNSPECIFIED};
    // The window rectangle takes the size of the mode exactly, with nothing added for a frame.
    ASSERT_EQ(c.chain->ResizeTarget(&mode), S_OK);
    EXPECT_EQ(c.record().rect.width, 800);
    EXPECT_EQ(c.record().rect.height, 600);
    mode.Height = 0; // keeps the height
    mode.Width = 720;
    ASSERT_EQ(c.chain->ResizeTarget(&mode), S_OK);
    EXPECT_EQ(c.record().rect.width, 720);
    EXPECT_EQ(c.record().rect.height, 600);
    EXPECT_EQ(c.chain->ResizeTarget(nullptr), DXGI_ERROR_INVALID_CALL);

    // No target is named, and the window is expected to go fullscreen on display 0.
    ASSERT_EQ(c.chain->SetFullscreenState(1, nullptr), S_OK);
    EXPECT_TRUE(c.record().fullscreen);
    EXPECT_EQ(c.record().fullscreen_display, 0u);
    // Counted while the chain holds the output it went fullscreen on. This is the baseline for the
    // two checks on output lifetime further down.
    const std::uint64_t outputs = live_dxgi_objects(DxgiObjectKind::output);
    IDXGIOutput *first = nullptr, *second = nullptr;
    ASSERT_EQ(c.chain->GetFullscreenState(&fullscreen, &first), S_OK);
    EXPECT_TRUE(fullscreen);
    ASSERT_NE(first, nullptr);
    // Either pointer may be null; this call asks for the output alone.
    ASSERT_EQ(c.chain->GetFullscreenState(nullptr, &second), S_OK);
    // Each call is a reference of the caller's: releasing both leaves the chain's own.
    first->Release();
    second->Release();
    EXPECT_EQ(live_dxgi_objects(DxgiObjectKind::output), outputs);
    DXGI_SWAP_CHAIN_DESC d;
    c.chain->GetDesc(&d);
    EXPECT_FALSE(d.Windowed);

    ASSERT_EQ(c.chain->SetFullscreenState(0, nullptr), S_OK);
    EXPECT_FALSE(c.record().fullscreen);
    EXPECT_EQ(c.record().rect.width, 720); // the window rectangle comes back
    // One fewer than the baseline: leaving fullscreen also drops the chain's own reference to its
    // output.
    EXPECT_EQ(live_dxgi_objects(DxgiObjectKind::output), outputs - 1);
}

TEST(SwapChain, fullscreen_on_a_display_the_window_system_refuses_changes_nothing)
{
    const WCHAR name[] = u"second";
    // The settings take just a pointer to the table, so the table and its arrays must outlive its
    // use. Declared before `c`, they are destroyed after it.
    const DxgiOutputEntry outputs[] = {{name, {0, 0, 1920, 1080}, nullptr, 0, 0},
                                       {name, {1920, 0, 3840, 1080}, nullptr, 0, 1}};
    const DxgiAdapterEntry adapters[] = {{name, 0, 0, 0, outputs, 2}};
    const DxgiAdapterTable table{adapters, 1};
    ChainBench c;
    dxgi_settings().adapters = &table;
    // Made after the table is installed, and used to reach the second of the two outputs listed
    // there.
    IDXGIFactory1 *factory = c.bench.factory();
    IDXGIAdapter *adapter = nullptr;
    ASSERT_EQ(factory->EnumAdapters(0, &adapter), S_OK);
    IDXGIOutput *second = nullptr;
    ASSERT_EQ(adapter->EnumOutputs(1, &second), S_OK);
    // The refusal must leave both sides as they were: the chain still reports windowed, and the
    // window's record is not fullscreen.
    EXPECT_EQ(c.chain->SetFullscreenState(1, second), DXGI_ERROR_NOT_CURRENTLY_AVAILABLE);
    BOOL fullscreen = 1;
    c.chain->GetFullscreenState(&fullscreen, nullptr);
    EXPECT_FALSE(fullscreen);
    EXPECT_FALSE(c.record().fullscreen);
    second->Release();
    adapter->Release();
    factory->Release();
}

TEST(SwapChain, a_chain_released_in_fullscreen_gives_the_window_back)
{
    ChainBench c(320, 200);
    ASSERT_EQ(c.chain->SetFullscreenState(1, nullptr), S_OK);
    // The last reference goes while the chain is still fullscreen, so the release itself has to
    // restore the window. Setting the pointer to null keeps the bench from releasing it again.
    c.chain->Release();
    c.chain = nullptr;
    EXPECT_FALSE(c.record().fullscreen);
    EXPECT_EQ(c.record().rect.width, 320);
}

TEST(SwapChain, a_removed_device_fails_presents_resizes_and_new_chains)
{
    ChainBench c;
    // From here on every call below must report the removal, including a test present, which shows
    // nothing anyway.
    c.bench.probe.cpu->remove_device();
    EXPECT_EQ(c.chain->Present(0, 0), DXGI_ERROR_DEVICE_REMOVED);
    EXPECT_EQ(c.chain->Present(0, DXGI_PRESENT_TEST), DXGI_ERROR_DEVICE_REMOVED);
    EXPECT_EQ(c.chain->ResizeBuffers(0, 0, 0, DXGI_FORMAT_UNKNOWN, 0), DXGI_ERROR_DEVICE_REMOVED);
    DXGI_SWAP_CHAIN_DESC d = DxgiFixture::chain_desc(c.window);
    IDXGISwapChain *chain = nullptr;
    EXPECT_EQ(c.factory->CreateSwapChain(c.bench.probe.device, &d, &chain), DXGI_ERROR_DEVICE_REMOVED);
    // Presents that fail because of the removal do not count as presents.
    EXPECT_EQ(c.cpu->counters().presents, 0u);
}

TEST(SwapChain, strict_mode_fills_a_presented_buffer_with_the_pattern)
{
    // A 4x2 buffer of 4-byte pixels is 32 bytes, few enough to compare whole.
    ChainBench c(4, 2, [](CpuDeviceSettings &s) {
        s.strict = true;
        s.discard_pattern = 0xAB;
    });
    ID3D11Texture2D *t = c.buffer();
    ID3D11RenderTargetView *view = nullptr;
    ASSERT_EQ(c.bench.probe.device->CreateRenderTargetView(t, nullptr, &view), S_OK);
    const float red[4] = {1, 0, 0, 1};
    c.bench.probe.context->ClearRenderTargetView(view, red);
    // Shows that the clear reached the buffer, so the pattern found after Present cannot have been
    // there before.
    EXPECT_EQ(c.bench.probe.read(t, 0)[0], 0xFF);
    ASSERT_EQ(c.chain->Present(0, 0), S_OK);
    // Present must overwrite all 32 bytes, so code that relies on the old contents after a present
    // shows up. The texture and view may stay held: unlike a resize, a present does not need them
    // released.
    EXPECT_EQ(c.bench.probe.read(t, 0), std::vector<std::uint8_t>(4 * 2 * 4, 0xAB));
    view->Release();
    t->Release();
}

TEST(SwapChain, window_association_takes_known_windows_and_flags)
{
    ChainBench c;
    CpuDxgiFactory *f = cpu_dxgi_factory_of(c.factory);
    ASSERT_EQ(c.factory->MakeWindowAssociation(c.window, DXGI_MWA_NO_WINDOW_CHANGES | DXGI_MWA_NO_ALT_ENTER), S_OK);
    EXPECT_EQ(f->associated_window(), c.window);
    // NO_WINDOW_CHANGES is 1 and NO_ALT_ENTER is 2, together 3.
    EXPECT_EQ(f->association_flags(), 3u);
    // DXGI's association flags are 1, 2 and 4, so 8 is the first undefined bit. Neither this call
    // nor the unknown window may disturb the association made above.
    EXPECT_EQ(c.factory->MakeWindowAssociation(c.window, 8), DXGI_ERROR_INVALID_CALL);
    EXPECT_EQ(c.factory->MakeWindowAssociation(12345, 0), DXGI_ERROR_INVALID_CALL);
    EXPECT_EQ(f->associated_window(), c.window);
    // Window 0 is accepted, unlike an unknown window, and clears the association.
    ASSERT_EQ(c.factory->MakeWindowAssociation(0, 0), S_OK);
    EXPECT_EQ(f->associated_window(), 0u);
}

TEST(SwapChain, back_buffers_take_srgb_views_that_encode_clears_and_other_textures_refuse_them)
{
    ChainBench c(4, 2);
    ID3D11Device *device = c.bench.probe.device;
    // Resized buffers are back buffers too.
    ASSERT_EQ(c.chain->ResizeBuffers(0, 3, 2, DXGI_FORMAT_UNKNOWN, 0), S_OK);
    ID3D11Texture2D *t = c.buffer();
    struct Case {
        DXGI_FORMAT view;
        std::uint8_t byte; // linear 0.5 as stored
    };
    // The same clear through both views of one texture: 0.5 * 255 = 127.5 is stored as 128, while
    // the sRGB curve first gives 0.7354, and 0.7354 * 255 = 187.5 is stored as 188.
    for (const Case &k : {Case{DXGI_FORMAT_R8G8B8A8_UNORM, 128}, Case{DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, 188}}) {
        SCOPED_TRACE(k.view);
        D3D11_RENDER_TARGET_VIEW_DESC d{};
        d.Format = k.view;
        d.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
        ID3D11RenderTargetView *view = nullptr;
        ASSERT_EQ(device->CreateRenderTargetView(t, &d, &view), S_OK);
        const float half[4] = {0.5f, 0.5f, 0.5f, 0.5f};
        c.bench.probe.context->ClearRenderTargetView(view, half);
        const std::vector<std::uint8_t> bytes = c.bench.probe.read(t, 0);
        // Bytes 0 and 2 are red and blue of the first pixel.
        EXPECT_EQ(bytes[0], k.byte);
        EXPECT_EQ(bytes[2], k.byte);
        EXPECT_EQ(bytes[3], 128); // alpha is never encoded
        view->Release();
    }
    D3D11_SHADER_RESOURCE_VIEW_DESC srv{};
    srv.Format = DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
    srv.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    srv.Texture2D.MipLevels = 1;
    ID3D11ShaderResourceView *sampled = nullptr;
    ASSERT_EQ(device->CreateShaderResourceView(t, &srv, &sampled), S_OK);
    sampled->Release();
    // Only the partner format, and only on back buffers.
    D3D11_RENDER_TARGET_VIEW_DESC other{};
    // UINT has the same 32-bit layout but is not the sRGB partner of the buffer's format, so
    // sharing the layout is not enough.
    other.Format = DXGI_FORMAT_R8G8B8A8_UINT;
    other.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
    ID3D11RenderTargetView *view = nullptr;
    EXPECT_EQ(device->CreateRenderTargetView(t, &other, &view), E_INVALIDARG);
    t->Release();
    // Same format and bind flags as a back buffer, so the refusals below can come only from this
    // texture not being one.
    D3D11_TEXTURE2D_DESC plain{};
    plain.Width = plain.Height = 4;
    plain.MipLevels = plain.ArraySize = 1;
    plain.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    plain.SampleDesc.Count = 1;
    plain.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    ID3D11Texture2D *texture = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&plain, nullptr, &texture), S_OK);
    // The view descriptions that the back buffer accepted are now tried on the ordinary texture:
    // the sRGB format for the target, and `srv` unchanged for sampling.
    other.Format = DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
    EXPECT_EQ(device->CreateRenderTargetView(texture, &other, &view), E_INVALIDARG);
    EXPECT_EQ(device->CreateShaderResourceView(texture, &srv, &sampled), E_INVALIDARG);
    texture->Release();
}

} // namespace swap_chain_test
} // namespace ironfern::test
