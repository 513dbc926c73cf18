// The sinks of presented frames: PNG files of exactly the presented bytes, written only into the given directory
// under the sink's own names and never over a file someone else made; and an SDL window under the dummy driver.
#include "dxgi_fixture.h"

#include "platform/window/sdl_window_backend.h"
#include "support/temp_directory.h"

#include <filesystem>
#include <stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ironfern::test {
namespace present_sink_test {

// Presents frames through swap chains and checks what arrives on disk or in a window. PngBench
// does the common setup: a window, a factory, a chain and a view of its back buffer. A test then
// sets the sink on the CPU chain behind the API object, clears, presents and lists the directory.
// Files are named after the present's number, which starts at 0 for a chain and also advances when
// no file is written. A sink that fails raises a counter and leaves the result of Present alone.
struct PngBench {
    PngBench(i32 width, i32 height)
    {
        window = bench.window(width, height);
        factory = bench.factory();
        DXGI_SWAP_CHAIN_DESC d = DxgiFixture::chain_desc(window);
        EXPECT_EQ(factory->CreateSwapChain(bench.probe.device, &d, &chain), S_OK);
        // A borrowed pointer to the object behind chain. It takes no Release and is valid only
        // while chain lives.
        cpu = cpu_swap_chain_of(chain);
        ID3D11Texture2D *t = nullptr;
        EXPECT_EQ(chain->GetBuffer(0, &t), S_OK);
        EXPECT_EQ(bench.probe.device->CreateRenderTargetView(t, nullptr, &view), S_OK);
        // The view keeps the texture alive, so the reference from GetBuffer can go at once.
        t->Release();
    }
    // This body runs before the members are destroyed, so the device inside bench still exists
    // while the view and the chain are released.
    ~PngBench()
    {
        view->Release();
        chain->Release();
        factory->Release();
    }
    void clear(float r, float g, float b, float a)
    {
        const float colour[4] = {r, g, b, a};
        bench.probe.context->ClearRenderTargetView(view, colour);
    }
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(directory.path()))
            names.push_back(entry.path().filename().string());
        // A directory iterator promises no order, so the names are sorted to compare with a fixed
        // list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared first, so it is ready before the constructor body uses it and is destroyed after
    // the directory.
    DxgiFixture bench;
    TempDirectory directory;
    NativeWindow window = 0;
    IDXGIFactory1 *factory = nullptr;
    IDXGISwapChain *chain = nullptr;
    CpuSwapChain *cpu = nullptr;
    ID3D11RenderTargetView *view = nullptr;
};

TEST(PngPresentSink, a_cleared_buffer_gives_a_file_of_exactly_that_colour)
{
    PngBench p(33, 17); // odd sizes catch a row pitch taken for the width
    ASSERT_TRUE(p.cpu->set_sink(PresentSinkKind::png, p.directory.path().c_str(), 1));
    // 128/255 becomes exactly 128 in an 8-bit channel. The four channels are not all alike, so
    // swapped red and blue would show.
    p.clear(1.0f, 128.0f / 255.0f, 0.0f, 1.0f);
    // The test present does not use up a number either: the real present after it still writes
    // frame 000000.
    ASSERT_EQ(p.chain->Present(0, DXGI_PRESENT_TEST), S_OK);
    EXPECT_TRUE(p.files().empty()); // a test present writes nothing
    ASSERT_EQ(p.chain->Present(1, 0), S_OK);
    ASSERT_EQ(p.files(), std::vector<std::string>{"frame_000000.png"});

    const std::string png = p.directory.read("frame_000000.png");
    int width = 0, height = 0, channels = 0;
    // The final 4 asks for four channels per pixel whatever the file holds, which the index
    // arithmetic below relies on.
    unsigned char *pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char *>(png.data()), int(png.size()),
                                                  &width, &height, &channels, 4);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(width, 33);
    EXPECT_EQ(height, 17);
    // Wrong pixels are summed up, so a bad image gives one failure and not up to 33 * 17 = 561.
    std::size_t wrong = 0;
    for (int i = 0; i < width * height; ++i)
        wrong += pixels[4 * i] != 255 || pixels[4 * i + 1] != 128 || pixels[4 * i + 2] != 0 || pixels[4 * i + 3] != 255;
    EXPECT_EQ(wrong, 0u);
    stbi_image_free(pixels);
}

TEST(PngPresentSink, writes_every_nth_present_and_on_request)
{
    PngBench p(4, 4);
    ASSERT_TRUE(p.cpu->set_sink(PresentSinkKind::png, p.directory.path().c_str(), 3));
    // These are presents 0 to 4. With every third one due, 0 and 3 are written.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(p.chain->Present(0, 0), S_OK);
    // The request covers one present only: 5 gets a file, 6 gets one because it is a multiple of
    // 3, and 7 gets none.
    p.cpu->capture_next();
    ASSERT_EQ(p.chain->Present(0, 0), S_OK); // present 5: asked for
    ASSERT_EQ(p.chain->Present(0, 0), S_OK); // present 6: its turn
    ASSERT_EQ(p.chain->Present(0, 0), S_OK);
    EXPECT_EQ(p.files(), (std::vector<std::string>{"frame_000000.png", "frame_000003.png", "frame_000005.png",
                                                   "frame_000006.png"}));
    // Every 0: only on request.
    ASSERT_TRUE(p.cpu->set_sink(PresentSinkKind::png, p.directory.path().c_str(), 0));
    // This is present 8 and writes nothing. Setting the sink again did not restart the numbering,
    // so the requested one after it is 9.
    ASSERT_EQ(p.chain->Present(0, 0), S_OK);
    p.cpu->capture_next();
    ASSERT_EQ(p.chain->Present(0, 0), S_OK);
    // The four files from before and the one just requested.
    EXPECT_EQ(p.files().size(), 5u);
    EXPECT_TRUE(p.directory.exists("frame_000009.png"));
    EXPECT_EQ(p.cpu->counters().sink_failures, 0u);
}

TEST(PngPresentSink, never_replaces_or_follows_what_it_did_not_make)
{
    PngBench p(4, 4);
    TempDirectory elsewhere;
    elsewhere.write("target", "precious");
    // Takes the name that present 0 will want.
    p.directory.write("frame_000000.png", "someone else's");
    // Takes the name for present 1 with a link to a file outside the directory. A sink that
    // followed it would overwrite "precious".
    ASSERT_EQ(symlink((elsewhere / "target").c_str(), (p.directory / "frame_000001.png").c_str()), 0);
    ASSERT_TRUE(p.cpu->set_sink(PresentSinkKind::png, p.directory.path().c_str(), 1));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(p.chain->Present(0, 0), S_OK) << "a sink failure is not the present's";
    EXPECT_EQ(p.directory.read("frame_000000.png"), "someone else's");
    EXPECT_EQ(elsewhere.read("target"), "precious");
    EXPECT_EQ(p.files(), (std::vector<std::string>{"frame_000000.png", "frame_000001.png", "frame_000002.png"}));
    // Presents 0 and 1 found their names taken and wrote nothing. Present 2 found its name free,
    // and the three presents are still counted.
    EXPECT_EQ(p.cpu->counters().sink_failures, 2u);
    EXPECT_EQ(p.cpu->counters().presents, 3u);
}

TEST(PngPresentSink, a_directory_that_cannot_be_opened_keeps_the_old_sink)
{
    PngBench p(4, 4);
    p.directory.write("plain", "not a directory");
    // The old sink shows frames in the window, so the frame count below can tell whether it
    // survived the failed changes.
    ASSERT_TRUE(p.cpu->set_sink(PresentSinkKind::window, nullptr, 0));
    EXPECT_FALSE(p.cpu->set_sink(PresentSinkKind::png, (p.directory / "missing").c_str(), 1));
    EXPECT_FALSE(p.cpu->set_sink(PresentSinkKind::png, (p.directory / "plain").c_str(), 1));
    EXPECT_FALSE(p.cpu->set_sink(PresentSinkKind::png, nullptr, 1));
    ASSERT_EQ(p.chain->Present(0, 0), S_OK);
    EXPECT_EQ(p.bench.windows.find(p.window)->frames_shown, 1u);
    EXPECT_EQ(p.files(), std::vector<std::string>{"plain"});
}

TEST(PngPresentSink, the_settings_choose_the_sink_of_new_chains)
{
    DxgiFixture bench;
    TempDirectory directory;
    // The sink settings are filled in before CreateSwapChain, as the chain picks them up when it
    // is made and set_sink is not called here.
    dxgi_settings().sink = PresentSinkKind::png;
    dxgi_settings().png_directory = directory.path().c_str();
    dxgi_settings().png_every = 2;
    const NativeWindow window = bench.window(8, 8);
    IDXGIFactory1 *factory = bench.factory();
    DXGI_SWAP_CHAIN_DESC d = DxgiFixture::chain_desc(window);
    IDXGISwapChain *chain = nullptr;
    ASSERT_EQ(factory->CreateSwapChain(bench.probe.device, &d, &chain), S_OK);
    // With every second present due, numbers 0 and 2 are written and 1 is not.
    for (int i = 0; i < 4; ++i)
        chain->Present(0, 0);
    EXPECT_TRUE(directory.exists("frame_000000.png"));
    EXPECT_FALSE(directory.exists("frame_000001.png"));
    EXPECT_TRUE(directory.exists("frame_000002.png"));
    chain->Release();
    factory->Release();
}

TEST(SdlPresentSink, the_dummy_driver_window_shows_a_hundred_frames)
{
    TestAllocator window_allocator{"sdl windows"};
    WindowBackend *sdl = create_sdl_window_backend(window_allocator, "dummy");
    ASSERT_NE(sdl, nullptr);
    {
        // The inner block destroys the fixture before the window backend is deleted at the end.
        DxgiFixture bench;
        dxgi_settings().bridge = nullptr; // the installed window backend's bridge
        dxgi_settings().sink = PresentSinkKind::window;
        set_window_backend(sdl);
        WindowDesc desc;
        desc.title = "frames";
        desc.rect = {0, 0, 96, 64};
        const NativeWindow window = sdl->create_window(desc);
        ASSERT_NE(window, 0u);
        IDXGIFactory1 *factory = bench.factory();
        DXGI_SWAP_CHAIN_DESC d = DxgiFixture::chain_desc(window);
        IDXGISwapChain *chain = nullptr;
        ASSERT_EQ(factory->CreateSwapChain(bench.probe.device, &d, &chain), S_OK);
        ID3D11Texture2D *t = nullptr;
        ASSERT_EQ(chain->GetBuffer(0, &t), S_OK);
        D3D11_TEXTURE2D_DESC td;
        t->GetDesc(&td);
        EXPECT_EQ(td.Width, 96u);
        EXPECT_EQ(td.Height, 64u);
        t->Release();
        // Alternates sync intervals 0 and 1, so immediate and synchronised presents both reach the
        // window.
        for (UINT frame = 0; frame < 100; ++frame)
            ASSERT_EQ(chain->Present(frame % 2, 0), S_OK) << frame;
        // A resize in the middle gives the window a texture of the new size.
        ASSERT_EQ(chain->ResizeBuffers(0, 50, 30, DXGI_FORMAT_UNKNOWN, 0), S_OK);
        ASSERT_EQ(chain->Present(1, 0), S_OK);
        const SwapChainCounters &n = cpu_swap_chain_of(chain)->counters();
        // The 100 presents of the loop and the one after the resize: the counter carries on
        // through ResizeBuffers.
        EXPECT_EQ(n.presents, 101u);
        EXPECT_EQ(n.sink_failures, 0u);
        chain->Release();
        factory->Release();
        // The window goes after the chain that presents to it, and the backend is uninstalled
        // before it is deleted below, so no global pointer to it is left.
        sdl->destroy_window(window);
        set_window_backend(nullptr);
    }
    window_allocator.make_delete(sdl);
}

} // namespace present_sink_test
} // namespace ironfern::test
