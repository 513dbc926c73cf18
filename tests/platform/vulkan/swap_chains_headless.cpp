// Swap chains of the Vulkan device over windows that cannot have a surface (the headless window system): buffer 0
// is a real texture of the device, presents read it back into the CPU device's sinks (PNG files checked by
// decoding them), and resizes, full screen, occlusion and refusals follow the CPU device's chain.
#include "compiled_shaders.h"
#include "device_pair.h"

#include "platform/d3d11/dxgi_settings.h"
#include "platform/vulkan/vulkan_dxgi_factory.h"
#include "platform/vulkan/vulkan_swap_chain.h"
#include "platform/window/headless_window_backend.h"
#include "support/temp_directory.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stb_image.h>

namespace ironfern::test {
namespace vulkan_headless_chain_test {

// A Vulkan device, its factory, a headless window and a chain over it; frames go nowhere until a test says.
struct ChainBench {
    // Declared before the window system, which is built on it, and so destroyed after it. Both
    // outlive the destructor's body, where the chain and the factory that use them are released.
    TestAllocator dxgi_allocator{"vulkan chains"};
    HeadlessWindowBackend windows{dxgi_allocator};
    // Copied while the bench is constructed, before open() replaces the process-wide settings, so
    // the destructor can put them back even when open() fails.
    DxgiSettings saved = dxgi_settings();
    RenderDevice vulkan;
    IDXGIFactory1 *factory = nullptr;
    NativeWindow window = 0;
    IDXGISwapChain *chain = nullptr;
    VulkanSwapChain *vk = nullptr;
    TempDirectory directory;
    // Taken before a device exists, so messages from creating it count against the test as well.
    std::uint64_t messages_before = vulkan_validation_messages();

    // Builds the device, factory, window and chain in that order. A missing driver or factory
    // returns false with a reason, for the caller to skip or fail on, while a chain that cannot be
    // created is a test failure. Whatever was made before a false return is left to the
    // destructor.
    bool open(std::string *reason, i32 width, i32 height, DXGI_FORMAT format = DXGI_FORMAT_R8G8B8A8_UNORM,
              UINT samples = 1)
    {
        // Starts from defaults so that nothing set by an earlier test carries over, then routes
        // allocation and windows to this bench before the factory and chain are made.
        dxgi_settings() = DxgiSettings{};
        dxgi_settings().allocator = &dxgi_allocator;
        dxgi_settings().bridge = &windows;
        dxgi_settings().sink = PresentSinkKind::none;
        if (!make_vulkan_device(vulkan, reason))
            return false;
        const char *why = nullptr;
        if (vulkan_create_dxgi_factory(&factory, &why) != S_OK) {
            *reason = why ? why : "no factory";
            return false;
        }
        WindowDesc w;
        w.rect = {10, 20, width, height};
        window = windows.create_window(w);
        // The buffer's width and height stay zero, which makes the chain take the window's client
        // area: a 33 by 17 window gives 33 by 17 frames.
        DXGI_SWAP_CHAIN_DESC d{};
        d.BufferDesc.Format = format;
        d.SampleDesc = {samples, 0};
        d.BufferUsage = DXGI_USAGE_SHADER_INPUT | DXGI_USAGE_RENDER_TARGET_OUTPUT;
        d.BufferCount = 2;
        d.OutputWindow = window;
        d.Windowed = 1;
        d.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
        EXPECT_EQ(factory->CreateSwapChain(vulkan.device, &d, &chain), S_OK);
        // The same chain seen as its implementation, for calls the DXGI interface lacks, such as
        // set_sink and counters. It holds no reference of its own here, so it must not be used
        // once `chain` is released.
        vk = vulkan_swap_chain_of(chain);
        return vk != nullptr;
    }
    // Releases from the chain down to the device. The null checks cover an open() that stopped
    // early and a test that released the chain itself. The checks use EXPECT because Google Test's
    // fatal assertions cannot be used in a destructor.
    ~ChainBench()
    {
        if (chain)
            chain->Release();
        if (factory)
            factory->Release();
        vulkan.release();
        // Comes after the releases, so an interface a test forgot to release shows up here under
        // the name of its kind.
        for (int k = 0; k < int(DxgiObjectKind::count); ++k)
            EXPECT_EQ(live_dxgi_objects(DxgiObjectKind(k)), 0u) << dxgi_object_kind_name(DxgiObjectKind(k));
        dxgi_settings() = saved;
        // Last, so that validation messages raised during teardown are counted too.
        expect_validation_silent(messages_before);
    }
    // Fetches buffer 0 anew on each call, so it stays right after a resize. Both references are
    // dropped before returning, since one left on the buffer would make a later ResizeBuffers
    // fail. The null description gives the view the buffer's own format.
    void clear(const float colour[4])
    {
        ID3D11Texture2D *t = nullptr;
        ASSERT_EQ(chain->GetBuffer(0, &t), S_OK);
        ID3D11RenderTargetView *view = nullptr;
        ASSERT_EQ(vulkan.device->CreateRenderTargetView(t, nullptr, &view), S_OK);
        vulkan.context->ClearRenderTargetView(view, colour);
        view->Release();
        t->Release();
    }
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(directory.path()))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no promised order. The zero-padded frame numbers make name order
        // the order of presents.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Width, height and the pixels of a frame file that differ from `rgba`.
    void expect_frame(const std::string &name, int width, int height, const std::uint8_t rgba[4])
    {
        const std::string png = directory.read(name);
        int w = 0, h = 0, channels = 0;
        // The final 4 asks for RGBA whatever the file holds, so a pixel is 4 bytes in the loop
        // below; `channels` receives the file's own count.
        unsigned char *pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char *>(png.data()),
                                                      int(png.size()), &w, &h, &channels, 4);
        ASSERT_NE(pixels, nullptr) << name;
        EXPECT_EQ(w, width) << name;
        EXPECT_EQ(h, height) << name;
        // Counts wrong pixels and reports once, rather than printing a failure for each of them.
        // The loop runs over the decoded size, so a frame of the wrong size is still read within
        // its bounds.
        std::size_t wrong = 0;
        for (int i = 0; i < w * h; ++i)
            wrong += !std::equal(rgba, rgba + 4, pixels + 4 * i);
        EXPECT_EQ(wrong, 0u) << name;
        stbi_image_free(pixels);
    }
};

// A macro because FAIL and GTEST_SKIP return from the function they stand in, which has to be the
// test itself. In CI a missing driver is a failure, so these tests cannot quietly stop running
// there. The arguments after the bench go to open(), with format and sample count optional.
#define OPEN_OR_SKIP(bench, ...)                                                                                       \
    do {                                                                                                               \
        std::string reason_;                                                                                           \
        if (!(bench).open(&reason_, __VA_ARGS__)) {                                                                    \
            if (std::getenv("CI"))                                                                                     \
                FAIL() << "no Vulkan driver in CI: " << reason_;                                                       \
            GTEST_SKIP() << "no Vulkan driver (install mesa-vulkan-drivers for lavapipe): " << reason_;                \
        }                                                                                                              \
    } while (0)

TEST(VulkanHeadlessChain, a_cleared_buffer_reaches_the_png_sink_in_its_size_and_colour)
{
    struct Case {
        const char *what;
        DXGI_FORMAT format;
        UINT samples;
    };
    const Case cases[] = {{"unorm", DXGI_FORMAT_R8G8B8A8_UNORM, 1},
                          {"srgb", DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, 1},
                          {"4x multisampled, resolved", DXGI_FORMAT_R8G8B8A8_UNORM, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ChainBench b;
        OPEN_OR_SKIP(b, 33, 17, c.format, c.samples); // odd sizes catch a row pitch taken for the width
        // The 2 has every second present written: of presents 0 to 4, files appear for 0, 2 and 4.
        ASSERT_TRUE(b.vk->set_sink(PresentSinkKind::png, b.directory.path().c_str(), 2));
        // Channels of 0 and 1 are the same bytes in an sRGB view; red and blue apart catch swapped channels.
        const float colour[4] = {0.0f, 0.0f, 1.0f, 1.0f};
        b.clear(colour);
        EXPECT_EQ(b.chain->Present(0, DXGI_PRESENT_TEST), S_OK);
        EXPECT_TRUE(b.files().empty()); // a test present writes nothing
        for (UINT interval = 0; interval <= 4; ++interval)
            ASSERT_EQ(b.chain->Present(interval, 0), S_OK) << interval;
        // Sync intervals end at 4. The refused call does not use up a frame number, so the next
        // present is number 5.
        EXPECT_EQ(b.chain->Present(5, 0), DXGI_ERROR_INVALID_CALL);
        // Present 5 is odd and would be passed over by the every-second rule; the request gets it
        // written anyway.
        b.vk->capture_next();
        ASSERT_EQ(b.chain->Present(1, 0), S_OK); // present 5: asked for
        EXPECT_EQ(b.files(), (std::vector<std::string>{"frame_000000.png", "frame_000002.png", "frame_000004.png",
                                                       "frame_000005.png"}));
        const std::uint8_t expected[4] = {0, 0, 255, 255};
        b.expect_frame("frame_000005.png", 33, 17, expected);
        const SwapChainCounters &counters = b.vk->counters();
        // Five presents from the loop and the captured one. The test present has its own counter,
        // and the refused one appears in neither.
        EXPECT_EQ(counters.presents, 6u);
        EXPECT_EQ(counters.test_presents, 1u);
        EXPECT_EQ(counters.sink_failures, 0u);
        EXPECT_EQ(counters.last_sync_interval, 1u);
    }
}

// One triangle covering the viewport, made from the vertex index alone, in linear mid-grey.
const char *k_covering_vertex = R"(
float4 main(uint id : SV_VertexID) : SV_Position
{
    return float4(id == 2 ? 3.0 : -1.0, id == 1 ? 3.0 : -1.0, 0, 1); // clockwise, as the default rasterizer keeps
}
)";
const char *k_half_pixel = R"(
float4 main(float4 p : SV_Position) : SV_Target { return float4(0.5, 0.5, 0.5, 1); }
)";

TEST(VulkanHeadlessChain, back_buffers_take_srgb_views_that_encode_clears_and_other_textures_refuse_them)
{
    struct Case {
        const char *what;
        DXGI_FORMAT chain, view;
        UINT samples;
        int byte; // linear 0.5 as presented
    };
    // A unorm view stores 0.5 as 0.5 * 255 = 127.5, rounded to 128. An sRGB view encodes it first:
    // 0.5 becomes about 0.735, and times 255 that is 188. The view decides the byte, not the
    // chain's format, as the last case shows with 128 in an sRGB chain.
    const Case cases[] = {
        {"unorm view", DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM, 1, 128},
        {"srgb view", DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, 1, 188},
        // Multisampled clears go through Vulkan's own clear, which encodes by the image's format.
        {"srgb view, 4x", DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, 4, 188},
        {"unorm view of an srgb chain, 4x", DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ChainBench b;
        OPEN_OR_SKIP(b, 8, 4, c.chain, c.samples);
        // With an interval of 1 both presents below are written, the clear as frame 0 and the draw
        // as frame 1.
        ASSERT_TRUE(b.vk->set_sink(PresentSinkKind::png, b.directory.path().c_str(), 1));
        ID3D11Texture2D *t = nullptr;
        ASSERT_EQ(b.chain->GetBuffer(0, &t), S_OK);
        D3D11_RENDER_TARGET_VIEW_DESC d{};
        d.Format = c.view;
        // The view's dimension has to match the buffer's sample count, so the 4x cases need the
        // multisampled kind.
        d.ViewDimension = c.samples > 1 ? D3D11_RTV_DIMENSION_TEXTURE2DMS : D3D11_RTV_DIMENSION_TEXTURE2D;
        ID3D11RenderTargetView *view = nullptr;
        ASSERT_EQ(b.vulkan.device->CreateRenderTargetView(t, &d, &view), S_OK);
        const std::vector<std::uint8_t> vs_code = compiled_shader(k_covering_vertex, ShaderStage::vertex);
        const std::vector<std::uint8_t> ps_code = compiled_shader(k_half_pixel, ShaderStage::pixel);
        ID3D11VertexShader *vs = nullptr;
        ID3D11PixelShader *ps = nullptr;
        ASSERT_EQ(b.vulkan.device->CreateVertexShader(vs_code.data(), vs_code.size(), nullptr, &vs), S_OK);
        ASSERT_EQ(b.vulkan.device->CreatePixelShader(ps_code.data(), ps_code.size(), nullptr, &ps), S_OK);
        // Once cleared, once drawn: the clear encodes on the way in, the draw through the attachment's format.
        const float half[4] = {0.5f, 0.5f, 0.5f, 1.0f}, black[4] = {0, 0, 0, 1};
        b.vulkan.context->ClearRenderTargetView(view, half);
        ASSERT_EQ(b.chain->Present(0, 0), S_OK);
        // Wipes out the grey of the first frame. Without this, a draw that covered nothing would
        // leave the right colour behind and pass.
        b.vulkan.context->ClearRenderTargetView(view, black);
        b.vulkan.context->OMSetRenderTargets(1, &view, nullptr);
        const D3D11_VIEWPORT viewport{0, 0, 8, 4, 0, 1};
        b.vulkan.context->RSSetViewports(1, &viewport);
        b.vulkan.context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        b.vulkan.context->VSSetShader(vs, nullptr, 0);
        b.vulkan.context->PSSetShader(ps, nullptr, 0);
        // No vertex buffer or input layout is needed, as the shader reads the vertex index alone.
        // Indices 0, 1 and 2 give (-1,-1), (-1,3) and (3,-1), a triangle whose long edge passes
        // through (1,1), so the whole viewport lies inside it.
        b.vulkan.context->Draw(3, 0);
        // Unbinds the view and shaders, so the context keeps no hold on them when the test
        // releases its own references.
        b.vulkan.context->ClearState();
        ASSERT_EQ(b.chain->Present(0, 0), S_OK);
        view->Release();
        vs->Release();
        ps->Release();
        // Shader views of the buffer may choose the format too. The view is created and released
        // without being sampled, and the description is for a single-sampled texture, so the 4x
        // cases leave it out.
        if (c.samples == 1) {
            D3D11_SHADER_RESOURCE_VIEW_DESC srv{};
            srv.Format = c.view;
            srv.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
            srv.Texture2D.MipLevels = 1;
            ID3D11ShaderResourceView *sampled = nullptr;
            ASSERT_EQ(b.vulkan.device->CreateShaderResourceView(t, &srv, &sampled), S_OK);
            sampled->Release();
        }
        t->Release();
        for (const char *frame : {"frame_000000.png", "frame_000001.png"}) {
            const std::string png = b.directory.read(frame);
            int w = 0, h = 0, channels = 0;
            unsigned char *pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char *>(png.data()),
                                                          int(png.size()), &w, &h, &channels, 4);
            ASSERT_NE(pixels, nullptr) << frame;
            std::size_t wrong = 0;
            // Compares red, green and blue; alpha is left out because sRGB encoding does not touch
            // it. A difference of 1 passes, so 187 to 189 are accepted for 188.
            for (int i = 0; i < w * h; ++i)
                for (int ch = 0; ch < 3; ++ch)
                    wrong += std::abs(int(pixels[4 * i + ch]) - c.byte) > 1; // drivers may round the encoding
            EXPECT_EQ(wrong, 0u) << frame << ": first red " << int(pixels[0]);
            stbi_image_free(pixels);
        }
    }
    // An ordinary texture of the same format keeps its one format.
    ChainBench b;
    OPEN_OR_SKIP(b, 8, 4);
    // The same format as the chain's buffer and a render target as well, so what sets it apart is
    // that no chain owns it. The sRGB view that worked above is therefore refused here.
    D3D11_TEXTURE2D_DESC plain{};
    plain.Width = plain.Height = 4;
    plain.MipLevels = plain.ArraySize = 1;
    plain.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    plain.SampleDesc.Count = 1;
    plain.BindFlags = D3D11_BIND_RENDER_TARGET;
    ID3D11Texture2D *texture = nullptr;
    ASSERT_EQ(b.vulkan.device->CreateTexture2D(&plain, nullptr, &texture), S_OK);
    D3D11_RENDER_TARGET_VIEW_DESC d{};
    d.Format = DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
    d.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
    ID3D11RenderTargetView *view = nullptr;
    EXPECT_EQ(b.vulkan.device->CreateRenderTargetView(texture, &d, &view), E_INVALIDARG);
    texture->Release();
}

TEST(VulkanHeadlessChain, a_window_without_a_surface_is_shown_the_read_back_pixels)
{
    ChainBench b;
    OPEN_OR_SKIP(b, 24, 10);
    // The window sink writes no files, so it needs neither a directory nor an interval.
    ASSERT_TRUE(b.vk->set_sink(PresentSinkKind::window, nullptr, 0));
    EXPECT_EQ(b.vk->surface(), nullptr); // the headless window system makes no surfaces
    const float colour[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    b.clear(colour);
    ASSERT_EQ(b.chain->Present(1, 0), S_OK);
    EXPECT_EQ(b.windows.find(b.window)->frames_shown, 1u);
    // A sync interval of 1 reaches the window system as a request for vsync.
    EXPECT_TRUE(b.windows.find(b.window)->last_vsync);
    // Both sizes are fatal checks because the loop below indexes 24 * 10 pixels of 4 bytes, 960
    // bytes in all, and a smaller frame would be read past its end.
    ASSERT_EQ(b.windows.last_frame_width(), 24u);
    ASSERT_EQ(b.windows.last_frame_height(), 10u);
    const Array<u8> &frame = b.windows.last_frame();
    std::size_t wrong = 0;
    for (u32 i = 0; i < 24 * 10; ++i)
        wrong += frame[4 * i] != 0 || frame[4 * i + 1] != 255 || frame[4 * i + 2] != 0 || frame[4 * i + 3] != 255;
    EXPECT_EQ(wrong, 0u);
}

TEST(VulkanHeadlessChain, resizes_wait_for_buffer_zero_and_later_frames_have_the_new_size)
{
    ChainBench b;
    OPEN_OR_SKIP(b, 64, 48);
    ASSERT_TRUE(b.vk->set_sink(PresentSinkKind::png, b.directory.path().c_str(), 1));
    const float red[4] = {1, 0, 0, 1};
    b.clear(red);
    ASSERT_EQ(b.chain->Present(0, 0), S_OK); // the read-back is made at 64x48 here
    ID3D11Texture2D *held = nullptr;
    ASSERT_EQ(b.chain->GetBuffer(0, &held), S_OK);
    // The reference in `held` blocks the resize, and the same call succeeds once it is released. A
    // count of 0 and DXGI_FORMAT_UNKNOWN keep the chain's current buffer count and format.
    EXPECT_EQ(b.chain->ResizeBuffers(0, 100, 80, DXGI_FORMAT_UNKNOWN, 0), DXGI_ERROR_INVALID_CALL);
    held->Release();
    ASSERT_EQ(b.chain->ResizeBuffers(0, 100, 80, DXGI_FORMAT_UNKNOWN, 0), S_OK);
    const float green[4] = {0, 1, 0, 1};
    // Buffer 0 is a new texture after the resize, and clear() fetches it again. The present that
    // follows has to read back at 100 by 80, not with the size of the earlier read-back.
    b.clear(green);
    ASSERT_EQ(b.chain->Present(0, 0), S_OK);
    const std::uint8_t expect_red[4] = {255, 0, 0, 255}, expect_green[4] = {0, 255, 0, 255};
    b.expect_frame("frame_000000.png", 64, 48, expect_red);
    b.expect_frame("frame_000001.png", 100, 80, expect_green);
    // Zero sizes take the client area; ResizeTarget asks the window system for it.
    DXGI_MODE_DESC target{};
    target.Width = 30;
    target.Height = 20;
    ASSERT_EQ(b.chain->ResizeTarget(&target), S_OK);
    // The zero sizes pick up the 30 by 20 that ResizeTarget just gave the window, while the count
    // and format change in the same call.
    ASSERT_EQ(b.chain->ResizeBuffers(3, 0, 0, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, 0), S_OK);
    DXGI_SWAP_CHAIN_DESC d;
    ASSERT_EQ(b.chain->GetDesc(&d), S_OK);
    EXPECT_EQ(d.BufferDesc.Width, 30u);
    EXPECT_EQ(d.BufferDesc.Height, 20u);
    EXPECT_EQ(d.BufferCount, 3u);
    // A format that a chain cannot have is refused, even though the device may support it for
    // ordinary textures.
    EXPECT_EQ(b.chain->ResizeBuffers(0, 0, 0, DXGI_FORMAT_R32_FLOAT, 0), E_INVALIDARG);
    // Buffer 0 and nothing else of the chain's is left on the device between presents of a sink that reads.
    auto *device = vulkan_device_of(b.vulkan.device);
    // The buffer has been replaced twice by now, so a count above 1 would mean that an old buffer
    // or a helper texture stayed alive.
    EXPECT_EQ(device->counters(CpuObjectKind::texture2d).live, 1u);
}

TEST(VulkanHeadlessChain, full_screen_occlusion_and_refusals_follow_the_cpu_devices_rules)
{
    ChainBench b;
    OPEN_OR_SKIP(b, 64, 48);
    BOOL fullscreen = 1;
    ASSERT_EQ(b.chain->SetFullscreenState(1, nullptr), S_OK);
    EXPECT_TRUE(b.windows.find(b.window)->fullscreen);
    IDXGIOutput *output = nullptr;
    ASSERT_EQ(b.chain->GetFullscreenState(&fullscreen, &output), S_OK);
    EXPECT_TRUE(fullscreen);
    ASSERT_NE(output, nullptr);
    // GetFullscreenState hands out a reference to the output. Keeping it would fail the live
    // object check in the bench's destructor.
    output->Release();
    DXGI_SWAP_CHAIN_DESC d;
    b.chain->GetDesc(&d);
    // The description follows the current state: the chain was created windowed and now reports
    // otherwise.
    EXPECT_EQ(d.Windowed, 0);
    ASSERT_EQ(b.chain->SetFullscreenState(0, nullptr), S_OK);
    EXPECT_FALSE(b.windows.find(b.window)->fullscreen);

    b.windows.set_minimized(b.window, true);
    // A test present reports occlusion without being counted, which is why the counter checked
    // below is 1 after two occluded calls.
    EXPECT_EQ(b.chain->Present(0, DXGI_PRESENT_TEST), DXGI_STATUS_OCCLUDED);
    EXPECT_EQ(b.chain->Present(0, 0), DXGI_STATUS_OCCLUDED);
    b.windows.set_minimized(b.window, false);
    EXPECT_EQ(b.chain->Present(0, 0), S_OK);
    EXPECT_EQ(b.vk->counters().occluded_presents, 1u);

    // A chain made full screen and released gives the window back.
    ASSERT_EQ(b.chain->SetFullscreenState(1, nullptr), S_OK);
    b.chain->Release();
    // Cleared so that the destructor does not release the chain a second time. `b.vk` still points
    // at the released chain and must not be used from here on.
    b.chain = nullptr;
    EXPECT_FALSE(b.windows.find(b.window)->fullscreen);

    // Descriptions and devices the CPU chain refuses are refused alike.
    DXGI_SWAP_CHAIN_DESC bad{};
    bad.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    bad.SampleDesc = {1, 0};
    bad.BufferCount = 1;
    bad.OutputWindow = b.window;
    // The flip model needs at least two buffers, so a count of 1 is refused. From here each call
    // corrects the previous mistake and makes one new one, so the result can be put down to that
    // one.
    bad.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
    IDXGISwapChain *refused = nullptr;
    EXPECT_EQ(b.factory->CreateSwapChain(b.vulkan.device, &bad, &refused), DXGI_ERROR_INVALID_CALL);
    bad.BufferCount = 2;
    bad.BufferDesc.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    EXPECT_EQ(b.factory->CreateSwapChain(b.vulkan.device, &bad, &refused), E_INVALIDARG);
    bad.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    EXPECT_EQ(b.factory->CreateSwapChain(nullptr, &bad, &refused), E_INVALIDARG);
    // A number the headless window system never handed out as a window. The result is an invalid
    // call rather than an invalid argument, unlike the null device before it.
    bad.OutputWindow = 12345;
    EXPECT_EQ(b.factory->CreateSwapChain(b.vulkan.device, &bad, &refused), DXGI_ERROR_INVALID_CALL);
    // Checked once for the four refusals: the pointer starts null, and a call that stored a chain
    // would have left it set.
    EXPECT_EQ(refused, nullptr);
}

TEST(VulkanHeadlessChain, a_lost_device_fails_presents_resizes_and_new_chains)
{
    ChainBench b;
    OPEN_OR_SKIP(b, 16, 16);
    auto *device = vulkan_device_of(b.vulkan.device);
    // Reports a lost device to the error handling as though a queue submission had returned it, so
    // no real loss is needed. The loss stays with the device, and the calls below fail because of
    // it.
    EXPECT_EQ(device->fail("vkQueueSubmit", VK_ERROR_DEVICE_LOST), DXGI_ERROR_DEVICE_REMOVED);
    EXPECT_EQ(b.chain->Present(0, 0), DXGI_ERROR_DEVICE_REMOVED);
    EXPECT_EQ(b.chain->ResizeBuffers(0, 8, 8, DXGI_FORMAT_UNKNOWN, 0), DXGI_ERROR_DEVICE_REMOVED);
    DXGI_SWAP_CHAIN_DESC d;
    // The description can still be read after the loss. It comes from a chain that was created
    // successfully, so the refusal below is due to the device and not to the description.
    b.chain->GetDesc(&d);
    IDXGISwapChain *refused = nullptr;
    EXPECT_EQ(b.factory->CreateSwapChain(b.vulkan.device, &d, &refused), DXGI_ERROR_DEVICE_REMOVED);
    EXPECT_EQ(refused, nullptr);
}

} // namespace vulkan_headless_chain_test
} // namespace ironfern::test
