// A Vulkan swap chain on a real window: Xvfb as the X server, SDL's x11 driver, lavapipe drawing to it. The screen
// is read back with ImageMagick's import and the window's pixels compared with the clear colour and a triangle,
// through two resizes and a turn in full screen. Skipped, with the reason, where no X server or import can run.
#include "compiled_shaders.h"
#include "device_pair.h"

#include "platform/d3d11/dxgi_settings.h"
#include "platform/vulkan/vulkan_dxgi_factory.h"
#include "platform/vulkan/vulkan_surface_presenter.h"
#include "platform/vulkan/vulkan_swap_chain.h"
#include "platform/window/sdl_window_backend.h"
#include "support/temp_directory.h"
#include "support/xvfb_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

// SDL's X11 driver leaves a block of libdbus behind at exit; it is not ours.
extern "C" const char *__lsan_default_suppressions()
{
    // LeakSanitizer calls this by name and drops leaks whose call stack matches the pattern, so
    // leaks from other modules are still reported.
    return "leak:libdbus-1.so\n";
}

namespace ironfern::test {
namespace vulkan_x11_chain_test {

// The position goes through untouched with z 0 and w 1, so vertices are given directly in clip
// space and no constant buffer is needed.
const char *k_vertex = R"(
float4 main(float2 position : POSITION) : SV_Position { return float4(position, 0, 1); }
)";
const char *k_red = R"(
float4 main(float4 p : SV_Position) : SV_Target { return float4(1, 0, 0, 1); }
)";

// Pixels are packed three bytes each, row after row from the top, with no padding. `at` checks no
// bounds, so callers keep x and y inside the picture. With a width of 640, pixel (2, 1) starts at
// byte (640 + 2) * 3 = 1926.
struct Screen {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    const std::uint8_t *at(int x, int y) const { return &rgb[(std::size_t(y) * width + x) * 3]; }
};

// The X screen as import writes it: a binary PPM.
bool grab(const std::string &display, const std::string &path, Screen &out)
{
    // Taking the root window makes picture coordinates equal to screen coordinates, and a depth of
    // 8 gives one byte per sample, which the reader below relies on.
    const std::string command = "import -display " + display + " -window root -depth 8 ppm:" + path + " 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return false;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maximum = 0;
    in >> magic >> out.width >> out.height >> maximum;
    // One whitespace byte separates the header from the pixels and `>>` leaves it in the stream.
    // Without this, each sample would be read one byte off.
    in.get();
    // `maximum` starts at 0, so a header cut short before it is refused here as well.
    if (magic != "P6" || maximum != 255 || out.width <= 0 || out.height <= 0)
        return false;
    out.rgb.resize(std::size_t(out.width) * out.height * 3);
    // A read that gets fewer bytes than asked sets the stream's fail bit, so a truncated picture
    // makes the function return false.
    in.read(reinterpret_cast<char *>(out.rgb.data()), std::streamsize(out.rgb.size()));
    return bool(in);
}

// Colours are compared as text so that a failed expectation prints both of them. The casts to int
// matter: a uint8_t would be streamed as a character.
std::string colour_at(const Screen &s, int x, int y)
{
    const std::uint8_t *p = s.at(x, y);
    std::ostringstream text;
    text << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
    return text.str();
}

// One window and one chain go through the whole test: draw, read the screen, resize, repeat, then
// full screen and back. Each change of size is followed by a pump and ResizeBuffers before the
// next frame is drawn.
TEST(VulkanSwapChainX11, a_window_shows_the_clear_colour_and_a_triangle_through_resizes_and_full_screen)
{
    if (!on_path("import"))
        GTEST_SKIP() << "ImageMagick's import is not installed: no way to read the X screen";
    XvfbServer server;
    std::string reason;
    if (!server.start(reason))
        GTEST_SKIP() << reason;
    // SDL's x11 driver finds its server through DISPLAY, so it has to be set before the backend is
    // created. The import command gets the display as an argument instead.
    setenv("DISPLAY", server.display().c_str(), 1);
    TestAllocator window_allocator("x11 windows");
    WindowBackend *backend = create_sdl_window_backend(window_allocator, "x11");
    ASSERT_NE(backend, nullptr);
    TempDirectory directory;
    // Taken before the device exists, so the check at the end covers the messages from creation
    // through to destruction.
    const std::uint64_t messages = vulkan_validation_messages();
    {
        // Declared first in this scope and so destroyed last, after the device that is declared
        // below it.
        TestAllocator dxgi_allocator("x11 chains");
        // The settings are shared state and are about to point at this scope's allocator and this
        // test's backend, so the previous values are kept and put back at the end.
        const DxgiSettings saved = dxgi_settings();
        dxgi_settings() = DxgiSettings{};
        dxgi_settings().allocator = &dxgi_allocator;
        dxgi_settings().bridge = backend->present_bridge();
        dxgi_settings().sink = PresentSinkKind::window;
        RenderDevice vulkan;
        IRONFERN_VULKAN_DEVICE_OR_SKIP(vulkan);
        IDXGIFactory1 *factory = nullptr;
        ASSERT_EQ(vulkan_create_dxgi_factory(&factory, nullptr), S_OK);

        WindowDesc w;
        w.title = "vulkan";
        w.rect = {40, 30, 160, 120};
        // Without a border the window's contents start at the rect's own corner, so the pixel
        // checks can use the rect's numbers as screen coordinates.
        w.bordered = false;
        const NativeWindow window = backend->create_window(w);
        ASSERT_NE(window, 0u);
        backend->pump_events();
        // Width and height stay 0, which in DXGI means the size of the output window, here
        // 160x120.
        DXGI_SWAP_CHAIN_DESC d{};
        d.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        d.SampleDesc = {1, 0};
        d.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
        d.BufferCount = 2;
        d.OutputWindow = window;
        d.Windowed = 1;
        d.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
        IDXGISwapChain *chain = nullptr;
        ASSERT_EQ(factory->CreateSwapChain(vulkan.device, &d, &chain), S_OK);
        VulkanSwapChain *vk = vulkan_swap_chain_of(chain);
        // The chain is made on the thread that created the backend, so its surface is expected at
        // once. The other test covers a chain made elsewhere.
        ASSERT_NE(vk->surface(), nullptr) << "the window gave no Vulkan surface";

        // A red triangle over the lower-left half of a blue clear.
        const std::vector<std::uint8_t> vs = compiled_shader(k_vertex, ShaderStage::vertex);
        const std::vector<std::uint8_t> ps = compiled_shader(k_red, ShaderStage::pixel);
        ID3D11VertexShader *v = nullptr;
        ID3D11PixelShader *p = nullptr;
        ASSERT_EQ(vulkan.device->CreateVertexShader(vs.data(), vs.size(), nullptr, &v), S_OK);
        ASSERT_EQ(vulkan.device->CreatePixelShader(ps.data(), ps.size(), nullptr, &p), S_OK);
        vulkan.keep(v);
        vulkan.keep(p);
        const D3D11_INPUT_ELEMENT_DESC element{
            "POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0};
        ID3D11InputLayout *layout = nullptr;
        ASSERT_EQ(vulkan.device->CreateInputLayout(&element, 1, vs.data(), vs.size(), &layout), S_OK);
        vulkan.keep(layout);
        // Top left, bottom right and bottom left in clip space, where y points up. The long edge
        // is the window's falling diagonal.
        const float corners[6] = {-1, 1, 1, -1, -1, -1};
        const D3D11_BUFFER_DESC vertex_desc{sizeof corners, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
        const D3D11_SUBRESOURCE_DATA vertex_data{corners, 0, 0};
        ID3D11Buffer *vertices = nullptr;
        ASSERT_EQ(vulkan.device->CreateBuffer(&vertex_desc, &vertex_data, &vertices), S_OK);
        vulkan.keep(vertices);
        // With culling off the triangle is drawn whatever its winding. The single 1 is
        // DepthClipEnable; scissoring and multisampling stay off.
        D3D11_RASTERIZER_DESC raster{D3D11_FILL_SOLID, D3D11_CULL_NONE, 0, 0, 0, 0, 1, 0, 0, 0};
        ID3D11RasterizerState *rasterizer = nullptr;
        ASSERT_EQ(vulkan.device->CreateRasterizerState(&raster, &rasterizer), S_OK);
        vulkan.keep(rasterizer);

        // Draws and presents one picture at the given size, which must be the size of the current
        // back buffer. Buffer and view are fetched anew on each call, because ResizeBuffers
        // replaces what they refer to.
        const auto frame = [&](UINT width, UINT height) {
            ID3D11Texture2D *buffer = nullptr;
            ASSERT_EQ(chain->GetBuffer(0, &buffer), S_OK);
            ID3D11RenderTargetView *view = nullptr;
            ASSERT_EQ(vulkan.device->CreateRenderTargetView(buffer, nullptr, &view), S_OK);
            // The view holds its own reference to the texture, so this one can go right away.
            buffer->Release();
            const float blue[4] = {0, 0, 1, 1};
            vulkan.context->ClearRenderTargetView(view, blue);
            vulkan.context->OMSetRenderTargets(1, &view, nullptr);
            const D3D11_VIEWPORT viewport{0, 0, float(width), float(height), 0, 1};
            vulkan.context->RSSetViewports(1, &viewport);
            vulkan.context->RSSetState(rasterizer);
            vulkan.context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
            vulkan.context->IASetInputLayout(layout);
            // One vertex is two 4-byte floats, hence 8 bytes.
            const UINT stride = 8, offset = 0;
            vulkan.context->IASetVertexBuffers(0, 1, &vertices, &stride, &offset);
            vulkan.context->VSSetShader(v, nullptr, 0);
            vulkan.context->PSSetShader(p, nullptr, 0);
            vulkan.context->Draw(3, 0);
            // The chain's buffer is held by nothing else when it is resized.
            vulkan.context->OMSetRenderTargets(0, nullptr, nullptr);
            view->Release();
            for (int i = 0; i < 2; ++i) // the second makes sure the first reached the screen
                ASSERT_EQ(chain->Present(1, 0), S_OK);
        };
        // The window's corners: lower left inside the triangle (red), upper right outside it (blue).
        const auto expect_window = [&](int x, int y, int width, int height, const char *what) {
            // Two points lie near opposite corners and two nearer the diagonal, so a picture of
            // the wrong size or turned upside down fails. For 160x120 at (40, 30) the third point
            // is (80, 105): 75 rows down, where the diagonal at that column is 30 rows down, so it
            // is red. The fourth is (160, 75): 45 rows down against 90, so it is blue.
            Screen screen;
            ASSERT_TRUE(grab(server.display(), directory / "screen.ppm", screen)) << what;
            EXPECT_EQ(colour_at(screen, x + 6, y + height - 6), "255,0,0") << what << ": the triangle";
            EXPECT_EQ(colour_at(screen, x + width - 6, y + 6), "0,0,255") << what << ": the clear colour";
            EXPECT_EQ(colour_at(screen, x + width / 4, y + height / 2 + height / 8), "255,0,0") << what;
            EXPECT_EQ(colour_at(screen, x + width * 3 / 4, y + height / 2 - height / 8), "0,0,255") << what;
        };
        // Where the window system put the window: the box of the pixels that are not the screen's black.
        const auto expect_window_somewhere = [&](const char *what) {
            Screen screen;
            ASSERT_TRUE(grab(server.display(), directory / "screen.ppm", screen)) << what;
            // The box starts inside out. On an all-black screen `right - left` stays negative and
            // the size checks below fail with their message.
            int left = screen.width, top = screen.height, right = -1, bottom = -1;
            for (int y = 0; y < screen.height; ++y)
                for (int x = 0; x < screen.width; ++x)
                    if (colour_at(screen, x, y) != "0,0,0") {
                        left = std::min(left, x);
                        right = std::max(right, x);
                        top = std::min(top, y);
                        bottom = std::max(bottom, y);
                    }
            ASSERT_GE(right - left, 16) << what << ": no window on the screen";
            ASSERT_GE(bottom - top, 16) << what << ": no window on the screen";
            // `right` and `bottom` are the last coloured pixels themselves, hence the + 1: columns
            // 40 to 199 make a width of 160.
            expect_window(left, top, right - left + 1, bottom - top + 1, what);
        };
        // ResizeTarget changes the window, the pump lets the backend take in the new size, and
        // ResizeBuffers then follows it. Its zeros and DXGI_FORMAT_UNKNOWN mean the window's size,
        // the same buffer count and the same format.
        const auto resize = [&](UINT width, UINT height) {
            DXGI_MODE_DESC target{};
            target.Width = width;
            target.Height = height;
            ASSERT_EQ(chain->ResizeTarget(&target), S_OK);
            backend->pump_events();
            ASSERT_EQ(chain->ResizeBuffers(0, 0, 0, DXGI_FORMAT_UNKNOWN, 0), S_OK);
            DXGI_SWAP_CHAIN_DESC made;
            chain->GetDesc(&made);
            // The size was never passed to ResizeBuffers, so a match shows that the chain read it
            // from the window.
            EXPECT_EQ(made.BufferDesc.Width, width);
            EXPECT_EQ(made.BufferDesc.Height, height);
        };

        frame(160, 120);
        expect_window(40, 30, 160, 120, "first frame");
        resize(200, 100);
        frame(200, 100);
        // The origin stays (40, 30): a resize is expected to leave the window's upper left corner
        // in place.
        expect_window(40, 30, 200, 100, "after the first resize");
        resize(120, 90);
        frame(120, 90);
        expect_window(40, 30, 120, 90, "after the second resize");

        ASSERT_EQ(chain->SetFullscreenState(1, nullptr), S_OK);
        backend->pump_events();
        ASSERT_EQ(chain->ResizeBuffers(0, 0, 0, DXGI_FORMAT_UNKNOWN, 0), S_OK);
        DXGI_SWAP_CHAIN_DESC full;
        // The full-screen size depends on the window system, so it is read back from the chain and
        // the frame is drawn at that size.
        chain->GetDesc(&full);
        EXPECT_EQ(full.Windowed, 0);
        frame(full.BufferDesc.Width, full.BufferDesc.Height);
        // Xvfb has no window manager to make the window cover the screen: the frame is shown wherever the window
        // system keeps the window, stretched to its size.
        expect_window_somewhere("full screen");
        ASSERT_EQ(chain->SetFullscreenState(0, nullptr), S_OK);
        backend->pump_events();
        ASSERT_EQ(chain->ResizeBuffers(0, 0, 0, DXGI_FORMAT_UNKNOWN, 0), S_OK);
        chain->GetDesc(&full);
        frame(full.BufferDesc.Width, full.BufferDesc.Height);
        expect_window_somewhere("back in a window");
        // The sizes certain to count are 160x120, 200x100 and 120x90. The full-screen switches may
        // add more, hence "at least".
        EXPECT_GE(vk->surface()->builds(), 3u); // one per size the window had
        // Every present up to here used interval 1, which waits for the refresh.
        EXPECT_EQ(vk->surface()->mode(), VK_PRESENT_MODE_FIFO_KHR);
        // Interval 0 takes a mode that does not wait for the refresh, where the driver has one (lavapipe on X11
        // has IMMEDIATE).
        ASSERT_EQ(chain->Present(0, 0), S_OK);
        EXPECT_EQ(vk->surface()->mode(), VK_PRESENT_MODE_IMMEDIATE_KHR);

        // A window closed under the chain shows nothing; the chain still goes cleanly.
        backend->destroy_window(window);
        backend->pump_events();
        // DXGI_STATUS_OCCLUDED is a success code, so a caller that only tests for failure carries
        // on.
        EXPECT_EQ(chain->Present(1, 0), DXGI_STATUS_OCCLUDED);
        chain->Release();
        factory->Release();
        // Objects go in the reverse of the order they were made in.
        for (auto it = vulkan.made.rbegin(); it != vulkan.made.rend(); ++it)
            (*it)->Release();
        // The pointers are dead now; emptying the list keeps them from being released a second
        // time.
        vulkan.made.clear();
        // Asked while the device still exists, and after everything made from it has been
        // released, so the count has to be zero.
        EXPECT_EQ(vulkan_device_of(vulkan.device)->live_objects(), 0u) << "the live report is not empty";
        vulkan.release();
        dxgi_settings() = saved;
    }
    // The backend goes after the inner scope because the chain reached the window through the
    // backend's bridge.
    window_allocator.make_delete(backend);
    expect_validation_silent(messages);
}

// Two threads share the work: one makes the chain, draws and presents, while this one only pumps.
// Presents have to succeed before a surface exists, and frames have to show once the pump has
// provided one.
TEST(VulkanSwapChainX11, a_chain_made_on_another_thread_shows_frames_once_the_window_system_made_its_surface)
{
    if (!on_path("import"))
        GTEST_SKIP() << "ImageMagick's import is not installed: no way to read the X screen";
    XvfbServer server;
    std::string reason;
    if (!server.start(reason))
        GTEST_SKIP() << reason;
    setenv("DISPLAY", server.display().c_str(), 1);
    TestAllocator window_allocator("x11 windows");
    WindowBackend *backend = create_sdl_window_backend(window_allocator, "x11");
    ASSERT_NE(backend, nullptr);
    TempDirectory directory;
    const std::uint64_t messages = vulkan_validation_messages();
    {
        TestAllocator dxgi_allocator("x11 chains");
        const DxgiSettings saved = dxgi_settings();
        dxgi_settings() = DxgiSettings{};
        dxgi_settings().allocator = &dxgi_allocator;
        dxgi_settings().bridge = backend->present_bridge();
        dxgi_settings().sink = PresentSinkKind::window;
        RenderDevice vulkan;
        IRONFERN_VULKAN_DEVICE_OR_SKIP(vulkan);
        IDXGIFactory1 *factory = nullptr;
        ASSERT_EQ(vulkan_create_dxgi_factory(&factory, nullptr), S_OK);
        WindowDesc w;
        w.title = "vulkan";
        w.rect = {20, 20, 100, 80};
        w.bordered = false;
        const NativeWindow window = backend->create_window(w);
        ASSERT_NE(window, 0u);
        backend->pump_events();

        // The render thread makes the chain and presents; the window system's thread only pumps.
        std::atomic<bool> done{false};
        // The starting values are the failing ones, so if the chain cannot be made, the checks
        // after the join report it. These plain variables are read only after the join; `done` is
        // atomic because it is polled while the thread runs.
        bool surface_before_pump = true, surface_in_the_end = false;
        Screen screen;
        bool grabbed = false;
        std::thread render([&] {
            DXGI_SWAP_CHAIN_DESC d{};
            d.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
            d.SampleDesc = {1, 0};
            d.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
            d.BufferCount = 2;
            d.OutputWindow = window;
            d.Windowed = 1;
            d.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
            IDXGISwapChain *chain = nullptr;
            if (factory->CreateSwapChain(vulkan.device, &d, &chain) == S_OK) {
                VulkanSwapChain *vk = vulkan_swap_chain_of(chain);
                surface_before_pump = vk->surface() != nullptr;
                ID3D11Texture2D *buffer = nullptr;
                chain->GetBuffer(0, &buffer);
                ID3D11RenderTargetView *view = nullptr;
                vulkan.device->CreateRenderTargetView(buffer, nullptr, &view);
                buffer->Release();
                const float green[4] = {0, 1, 0, 1};
                vulkan.context->ClearRenderTargetView(view, green);
                view->Release();
                // Waits for the pump with a limit: 2000 rounds of at least a millisecond, so two
                // seconds or more. Each Present must return S_OK although there may be nothing to
                // show it on yet.
                for (int i = 0; i < 2000 && !vk->surface(); ++i) {
                    EXPECT_EQ(chain->Present(1, 0), S_OK);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                surface_in_the_end = vk->surface() != nullptr;
                // The loop above can end without a present to the new surface, so the frame is
                // presented again before the screen is read.
                for (int i = 0; i < 2; ++i)
                    EXPECT_EQ(chain->Present(1, 0), S_OK);
                // Read while the chain is still alive and the other thread is still pumping.
                grabbed = grab(server.display(), directory / "screen.ppm", screen);
                chain->Release();
            }
            // Set outside the `if`, so a chain that could not be made also ends the pump loop.
            done = true;
        });
        // Joining straight away would leave nobody to pump, and the render thread would use up its
        // rounds without a surface.
        while (!done) {
            backend->pump_events();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        render.join();
        EXPECT_FALSE(surface_before_pump) << "a surface was made off the window system's thread";
        ASSERT_TRUE(surface_in_the_end) << "the window system's pump made no surface";
        ASSERT_TRUE(grabbed);
        // The window covers columns 20 to 119 and rows 20 to 99, so the two points lie just inside
        // opposite corners.
        EXPECT_EQ(colour_at(screen, 25, 25), "0,255,0");
        EXPECT_EQ(colour_at(screen, 115, 95), "0,255,0");

        factory->Release();
        vulkan.release();
        backend->destroy_window(window);
        dxgi_settings() = saved;
    }
    window_allocator.make_delete(backend);
    expect_validation_silent(messages);
}

} // namespace vulkan_x11_chain_test
} // namespace ironfern::test
