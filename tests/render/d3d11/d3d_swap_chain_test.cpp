// Swap chains of the Direct3D device over the stand-in's DXGI with headless windows (and, for the frame sink, an
// SDL window under the dummy driver): slots, presents under occlusion, resizes with the targets sized from the
// chain, the fullscreen operations, destruction, and a hundred cleared frames written as PNG files.
// On the CPU device only (the other tests run on both devices, on_each_device.h):
// - an_occluded_window_tests_its_presents_and_keeps_its_rings_until_it_shows_again: reads the flags of the stand-in
//   chain's presents.
// - a_removed_device_is_logged_once_and_the_chain_is_not_taken_for_occluded: removes the device through the stand-in's
//   switch.
#include "d3d_target_bench.h"
#include "on_each_device.h"
#include "executor_packets.h"

#include "foundation/tagged_heap.h"
#include "platform/d3d11/swap_chain.h"
#include "platform/window/headless_window_backend.h"
#include "platform/window/sdl_window_backend.h"
#include "render/render_handle_pool.h"
#include "render/d3d11/d3d_context_executor.h"
#include "support/temp_directory.h"

#include <stb_image.h>

namespace ironfern::test {
namespace d3d_swap_chain_test {

// What the application's window gives the device: its native window and its client size (which the test sets).
struct TestWindow {
    // Zero stands for no native window, and create_swap_chain answers -1 for it.
    NativeWindow native = 0;
    u32 width = 0, height = 0;
    // Written only by the centring callback in k_functions, so a test can read back the size the
    // device asked for.
    i32 centred_width = 0, centred_height = 0;
};

// The device is handed a TestWindow under the name of a Window. That holds only while nobody reads
// it as a real Window, so every access goes through the callbacks below, which cast it back.
TestWindow *of(Window *window) { return reinterpret_cast<TestWindow *>(window); }
Window *as_window(TestWindow &window) { return reinterpret_cast<Window *>(&window); }

// The callbacks through which the device learns about a window: native handle, client size and
// centring. The size comes from the TestWindow fields and not from the backend's rectangle, so a
// test can make the two differ on purpose.
const SwapChainWindowFunctions k_functions{
    [](Window *w) -> u64 { return of(w)->native; },
    [](Window *w, u32 &width, u32 &height) {
        width = of(w)->width;
        height = of(w)->height;
        return true;
    },
    [](Window *w, i32 width, i32 height) {
        of(w)->centred_width = width;
        of(w)->centred_height = height;
    },
};

class ChainBench {
public:
    explicit ChainBench(WindowPresentBridge *bridge)
    {
        // The call counts are global and would carry over from the previous test.
        context_calls().clear();
        cpu_device_settings().context_call_hook = [](const char *call, void *) { ++context_calls()[call]; };
        // Set before the device is created. A null bridge selects that of the installed window
        // backend.
        dxgi_settings().bridge = bridge;
        device = std::make_unique<D3DRenderDevice>(nullptr);
        EXPECT_TRUE(device->initialize(RenderDeviceSettings()));
        device->set_tagged_heap(&heap);
        device->set_window_functions(k_functions);
    }
    // Releases the device while the heap it was handed and the bench are still alive.
    ~ChainBench() { device.reset(); }

    // Gives the backend's window and the record the same size to begin with. The result is
    // returned by value, and the caller must keep it in place afterwards: the device stores its
    // address in the chain's record and in the back buffer's follows field.
    TestWindow window(HeadlessWindowBackend &windows, u32 width, u32 height)
    {
        WindowDesc desc;
        desc.rect = {0, 0, i32(width), i32(height)};
        return {windows.create_window(desc), width, height};
    }
    // Goes from the slot to its back buffer and by that resource's handle to the manager's record.
    // Answers null when the index has no record or the slot has no back buffer.
    const RenderTargetRecord *back_buffer(i32 index)
    {
        SwapChainRecord *record = device->swap_chain_at(index);
        return record && record->back_buffer ? device->resource_manager().render_target(record->back_buffer->handle)
                                             : nullptr;
    }
    // A null anywhere along the way gives an all-zero description, so a missing texture shows up
    // as a failed size comparison and not as a crash. The cast requires the resource to be a 2D
    // texture.
    static D3D11_TEXTURE2D_DESC texture_of(const RenderTargetRecord *record)
    {
        D3D11_TEXTURE2D_DESC d{};
        if (record && record->resource && record->resource->resource())
            static_cast<ID3D11Texture2D *>(record->resource->resource())->GetDesc(&d);
        return d;
    }

    TestAllocator heap_memory{"packets"};
    TaggedHeap heap{heap_memory, 4096, 0x20000};
    D3DDeviceBench bench;
    std::unique_ptr<D3DRenderDevice> device;
};

// Declared before the ChainBench in each test that uses it, so the windows outlive the device that
// presents to them.
struct Headless {
    TestAllocator memory{"windows"};
    HeadlessWindowBackend windows{memory};
};

class D3DSwapChainOnEachDevice : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(D3DSwapChainOnEachDevice);

TEST_P(D3DSwapChainOnEachDevice, a_freed_middle_slot_is_reused_and_an_unknown_window_finds_minus_one)
{
    Headless h;
    ChainBench c(&h.windows);
    TestWindow w[4] = {c.window(h.windows, 64, 32), c.window(h.windows, 64, 32), c.window(h.windows, 64, 32),
                       c.window(h.windows, 32, 16)};
    // Empty slots are handed out in order, so the index equals the number of chains made before.
    for (i32 i = 0; i < 3; ++i)
        EXPECT_EQ(c.device->create_swap_chain(as_window(w[i]), false), i);
    EXPECT_EQ(c.device->find_swap_chain(as_window(w[1])), 1);
    EXPECT_EQ(c.device->find_dxgi_swap_chain(as_window(w[1])), c.device->swap_chain_at(1)->swap_chain.get());
    c.device->destroy_swap_chain(1);
    EXPECT_EQ(c.device->find_swap_chain(as_window(w[1])), -1);
    EXPECT_EQ(c.device->find_dxgi_swap_chain(as_window(w[1])), nullptr);
    // The freed slot 1 is taken before a fourth is added, so the slot count stays at 3. This
    // window is 32 wide where the earlier one was 64, so the width below shows that the slot has a
    // new back buffer.
    EXPECT_EQ(c.device->create_swap_chain(as_window(w[3]), false), 1);
    EXPECT_EQ(c.device->swap_chain_slots(), 3u);
    EXPECT_EQ(ChainBench::texture_of(c.back_buffer(1)).Width, 32u);
    EXPECT_EQ(c.device->find_swap_chain(nullptr), -1);
    // A real native window that was never given a chain, unlike the null pointer tried just
    // before.
    TestWindow stranger = c.window(h.windows, 8, 8);
    EXPECT_EQ(c.device->find_swap_chain(as_window(stranger)), -1);
    // Operations on a window or index without a chain do nothing.
    c.device->resize_swap_chain(as_window(stranger), 4, 4);
    c.device->set_fullscreen(as_window(stranger), true, 0);
    c.device->destroy_swap_chain(7);
    c.device->present(-1);
    EXPECT_EQ(c.device->swap_chain_at(7), nullptr);
}

TEST_P(D3DSwapChainOnEachDevice, creation_uses_the_description_and_fails_cleanly)
{
    Headless h;
    ChainBench c(&h.windows);
    TestWindow w = c.window(h.windows, 320, 200);
    const i32 index = c.device->create_swap_chain(as_window(w), false);
    ASSERT_EQ(index, 0);
    DXGI_SWAP_CHAIN_DESC d{};
    c.device->swap_chain_at(index)->swap_chain->GetDesc(&d);
    EXPECT_EQ(d.BufferDesc.Width, 320u);
    EXPECT_EQ(d.BufferDesc.Height, 200u);
    EXPECT_EQ(d.BufferDesc.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(d.BufferUsage, 0x30u);
    EXPECT_EQ(d.BufferCount, 2u);
    EXPECT_EQ(d.SwapEffect, DXGI_SWAP_EFFECT_DISCARD);
    EXPECT_EQ(d.Flags, DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH);
    // The stand-in counts presents; the Vulkan chain does not.
    if (CpuSwapChain *chain = cpu_swap_chain_of(c.device->swap_chain_at(index)->swap_chain.get()))
        EXPECT_EQ(chain->counters().presents, 1u) << "a new chain is presented once";
    // For a chain's back buffer the follows field holds the window's address cast to a resource
    // pointer. It may be compared, as here, but not read as a resource.
    const RenderResource *back = c.device->swap_chain_at(index)->back_buffer;
    EXPECT_EQ(back->type(), u32(HANDLE_BACK_BUFFER));
    EXPECT_EQ(back->follows, reinterpret_cast<RenderResource *>(&w));

    // A value-initialized window has a native handle of 0 and is refused.
    TestWindow no_native{};
    EXPECT_EQ(c.device->create_swap_chain(as_window(no_native), false), -1);
    // Makes the DXGI layer fail the next chain with an out-of-memory result. The checks after it
    // show that a failed creation leaves nothing behind: the window is not found and the slot
    // count is still 1.
    dxgi_fail_creation(DxgiObjectKind::swap_chain, 1, E_OUTOFMEMORY);
    TestWindow refused = c.window(h.windows, 8, 8);
    EXPECT_EQ(c.device->create_swap_chain(as_window(refused), false), -1);
    EXPECT_EQ(c.device->find_swap_chain(as_window(refused)), -1);
    EXPECT_EQ(c.device->swap_chain_slots(), 1u);
}

TEST(D3DSwapChain, an_occluded_window_tests_its_presents_and_keeps_its_rings_until_it_shows_again)
{
    Headless h;
    ChainBench c(&h.windows);
    TestWindow w = c.window(h.windows, 16, 16);
    const i32 index = c.device->create_swap_chain(as_window(w), false);
    CpuSwapChain *chain = cpu_swap_chain_of(c.device->swap_chain_at(index)->swap_chain.get());
    D3DContextExecutor &executor = *c.device->immediate_executor();
    const u8 vertices[64] = {};
    // Four vertices of 16 bytes, the whole 64-byte array. Appending them moves the ring off zero,
    // so its position tells from here on whether a present has rewound it.
    BufferRecord transient;
    transient.transient_data = vertices;
    transient.format = 16;
    transient.count = 4;
    transient.transient = 1;
    executor.vertex_ring().append(transient);
    ASSERT_GT(executor.vertex_ring().position(), 0u);

    h.windows.set_minimized(w.native, true);
    // The chain is not yet known to be occluded, so this is an ordinary present with flags 0. Its
    // result marks the chain occluded, and the ring is not rewound.
    c.device->present(index);
    EXPECT_TRUE(c.device->swap_chain_occluded(index));
    EXPECT_EQ(chain->counters().last_flags, 0u);
    EXPECT_GT(executor.vertex_ring().position(), 0u);
    // Now that the chain is marked, the device only tests whether the window can be seen again.
    c.device->present(index);
    EXPECT_EQ(chain->counters().last_flags, DXGI_PRESENT_TEST);
    EXPECT_TRUE(c.device->swap_chain_occluded(index));
    EXPECT_GT(executor.vertex_ring().position(), 0u);

    h.windows.set_minimized(w.native, false);
    c.device->set_vsync(0, true);
    // Still a test present, because the mark is cleared only by its result. That result also lets
    // the ring rewind to 0; the frame itself is not shown.
    c.device->present(index);
    EXPECT_EQ(chain->counters().last_flags, DXGI_PRESENT_TEST) << "the test present sees the window shown";
    EXPECT_FALSE(c.device->swap_chain_occluded(index));
    EXPECT_EQ(executor.vertex_ring().position(), 0u);
    c.device->present(index);
    EXPECT_EQ(chain->counters().last_flags, 0u);
    EXPECT_EQ(chain->counters().last_sync_interval, 1u);
    // One from the chain's creation and one from the last call. Neither the occluded present nor
    // the two tests were counted.
    EXPECT_EQ(chain->counters().presents, 2u);
}

TEST(D3DSwapChain, a_removed_device_is_logged_once_and_the_chain_is_not_taken_for_occluded)
{
    Headless h;
    ChainBench c(&h.windows);
    TestWindow w = c.window(h.windows, 16, 16);
    const i32 index = c.device->create_swap_chain(as_window(w), false);
    // Reaches past the render device to the CPU device underneath, so that every later present
    // fails.
    cpu_device_of(c.device->device())->remove_device();
    for (int i = 0; i < 3; ++i)
        c.device->present(index);
    EXPECT_FALSE(c.device->swap_chain_occluded(index));
    u32 removed = 0;
    // Adds 1 for each error whose text contains "removed". Three failing presents must leave a
    // single one, and the failure must not set the occluded mark either.
    for (const LoggedMessage &m : c.bench.messages_in("D3DRenderDevice"))
        removed += m.level == LogLevel::Error && m.text.find("removed") != std::string::npos;
    EXPECT_EQ(removed, 1u);
}

TEST_P(D3DSwapChainOnEachDevice, resize_keeps_count_and_format_and_brings_relative_targets_back_at_the_new_size)
{
    Headless h;
    ChainBench c(&h.windows);
    RenderResource half(HANDLE_RELATIVE_RENDER_TARGET);
    half.format = PIXEL_FORMAT_R16G16B16A16F;
    // Follows the proxy and not a particular back buffer, which lets the target be registered
    // before any chain exists. Resolving it for a chain then gives an instance separate from this
    // template.
    half.follows = c.device->back_buffer_proxy();
    half.width_scale = 0.5f;
    half.height_scale = 0.5f;
    half.mip_limit = 1;
    c.device->register_render_target(&half, nullptr);
    TestWindow w = c.window(h.windows, 200, 100);
    const i32 index = c.device->create_swap_chain(as_window(w), false);
    RenderResource *instance = c.device->resolve_render_target(&half, index);
    ASSERT_NE(instance, nullptr);
    ASSERT_NE(instance, &half);
    auto *manager = &c.device->resource_manager();
    // Half of the chain's 200.
    EXPECT_EQ(ChainBench::texture_of(manager->render_target(instance->handle)).Width, 100u);

    c.device->resize_swap_chain(as_window(w), 120, 60);
    DXGI_SWAP_CHAIN_DESC d{};
    c.device->swap_chain_at(index)->swap_chain->GetDesc(&d);
    EXPECT_EQ(d.BufferCount, 2u);
    EXPECT_EQ(d.BufferDesc.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(d.BufferDesc.Width, 120u);
    EXPECT_EQ(c.device->swap_chain_at(index)->back_buffer->width, 120u);
    EXPECT_EQ(c.device->swap_chain_at(index)->back_buffer->height, 60u);
    EXPECT_EQ(ChainBench::texture_of(c.back_buffer(index)).Width, 120u);
    // The instance pointer is kept across the resize but its handle is read again, since the
    // texture behind it has been remade. 120 by 60 at a scale of 0.5 gives 60 by 30.
    const D3D11_TEXTURE2D_DESC relative = ChainBench::texture_of(manager->render_target(instance->handle));
    EXPECT_EQ(relative.Width, 60u);
    EXPECT_EQ(relative.Height, 30u);
    // The local target is destroyed before the device, so the device has to forget it first.
    c.device->unregister_render_target(&half, nullptr);
}

TEST_P(D3DSwapChainOnEachDevice, fullscreen_operations_and_window_resizes)
{
    Headless h;
    ChainBench c(&h.windows);
    TestWindow w = c.window(h.windows, 320, 200);
    const i32 index = c.device->create_swap_chain(as_window(w), false);
    IDXGISwapChain *chain = c.device->swap_chain_at(index)->swap_chain.get();
    // Asks the chain itself, so the answer does not depend on what the device remembers.
    auto fullscreen = [&] {
        BOOL on = 0;
        chain->GetFullscreenState(&on, nullptr);
        return on != 0;
    };
    c.device->set_fullscreen(as_window(w), true, 0);
    ASSERT_TRUE(fullscreen());
    EXPECT_EQ(c.device->output_index(), 0u);
    // The backend's window has grown from 320 to the width of the output.
    EXPECT_EQ(h.windows.find(w.native)->rect.width, 1920);

    // Onto the output it is on already: nothing happens, not even a resize to the window's size.
    w.width = 100;
    c.device->set_fullscreen(as_window(w), true, 0);
    EXPECT_TRUE(fullscreen());
    EXPECT_EQ(h.windows.find(w.native)->rect.width, 1920);
    // An output past the last keeps the device's output but stores the index.
    c.device->set_fullscreen(as_window(w), true, 9);
    EXPECT_EQ(c.device->output_index(), 9u);
    EXPECT_NE(c.device->output(), nullptr);

    c.device->set_fullscreen(as_window(w), false, 0);
    EXPECT_FALSE(fullscreen());
    // Leaving a second time changes nothing.
    c.device->set_fullscreen(as_window(w), false, 0);
    EXPECT_FALSE(fullscreen());

    w.width = 320;
    // Switches to the opposite state on each call: windowed to fullscreen here, and back again
    // below.
    c.device->change_display_mode(as_window(w));
    EXPECT_TRUE(fullscreen());
    c.device->change_display_mode(as_window(w));
    EXPECT_FALSE(fullscreen());

    // Resizes the backend's window and then passes the same size to the centring callback, whose
    // fields were 0 until now.
    c.device->resize_window(as_window(w), 640, 360);
    EXPECT_EQ(w.centred_width, 640);
    EXPECT_EQ(w.centred_height, 360);
    EXPECT_EQ(h.windows.find(w.native)->rect.width, 640);
    EXPECT_EQ(h.windows.find(w.native)->rect.height, 360);
}

TEST_P(D3DSwapChainOnEachDevice, after_destruction_nothing_of_the_chain_is_alive)
{
    Headless h;
    ChainBench c(&h.windows);
    TestWindow w = c.window(h.windows, 64, 64);
    const i32 index = c.device->create_swap_chain(as_window(w), true);
    ASSERT_EQ(index, 0);
    EXPECT_EQ(live_dxgi_objects(DxgiObjectKind::swap_chain), 1u);
    // Taken while the chain exists, so destroying it must return exactly one handle, that of the
    // back buffer.
    const u32 free_before = c.device->handle_pool().free_count();
    c.device->destroy_swap_chain(index);
    EXPECT_EQ(live_dxgi_objects(DxgiObjectKind::swap_chain), 0u);
    EXPECT_EQ(object_counts(c.device->device(), CpuObjectKind::render_target_view).live, 0u);
    EXPECT_EQ(object_counts(c.device->device(), CpuObjectKind::texture2d).live, 0u);
    EXPECT_EQ(c.device->handle_pool().free_count(), free_before + 1) << "the back buffer's handle goes back";
    EXPECT_FALSE(h.windows.find(w.native)->fullscreen);
    // The slot stays reachable after destruction and is only marked free, whereas an index that
    // never had a slot answers null.
    EXPECT_EQ(c.device->swap_chain_at(index)->in_use, 0);
    EXPECT_EQ(c.device->swap_chain_at(index)->window, nullptr);
}

TEST_P(D3DSwapChainOnEachDevice, a_hundred_cleared_frames_reach_the_png_sink_under_the_dummy_driver)
{
    TestAllocator window_memory{"sdl windows"};
    WindowBackend *sdl = create_sdl_window_backend(window_memory, "dummy");
    ASSERT_NE(sdl, nullptr);
    // Declared outside the inner scope, so the written files are still there after the device has
    // gone.
    TempDirectory directory;
    {
        // Installed before the bench, because the null bridge passed there is resolved through the
        // installed backend.
        set_window_backend(sdl);
        ChainBench c(nullptr); // the installed backend's bridge
        dxgi_settings().sink = PresentSinkKind::png;
        dxgi_settings().png_directory = directory.path().c_str();
        dxgi_settings().png_every = 1;
        WindowDesc desc;
        desc.title = "frames";
        desc.rect = {0, 0, 48, 32};
        TestWindow w{sdl->create_window(desc), 48, 32};
        ASSERT_NE(w.native, 0u);
        const i32 index = c.device->create_swap_chain(as_window(w), false);
        ASSERT_EQ(index, 0);
        RenderResource *back = c.device->swap_chain_at(index)->back_buffer;
        const float colour[4] = {0.2f, 0.4f, 0.6f, 1.0f};
        // The clear packet below is given no colour, so it takes the one stored on the back
        // buffer.
        std::memcpy(back->clear_color, colour, sizeof colour);
        PacketList packets;
        D3DContextExecutor &executor = *c.device->immediate_executor();
        for (int frame = 0; frame < 100; ++frame) {
            // The target is bound again in each frame, before the clear that acts on it.
            packets.set_target(executor, 0, back);
            packets.clear(executor, CLEAR_SURFACE);
            c.device->present(index);
        }
        // One present when the chain was created and one for each of the 100 frames.
        if (CpuSwapChain *chain = cpu_swap_chain_of(c.device->swap_chain_at(index)->swap_chain.get()))
            EXPECT_EQ(chain->counters().presents, 101u);
        // Undone in the reverse order: the chain before its window, the window before the backend
        // is uninstalled. The backend is deleted only after the inner scope has destroyed the
        // device.
        c.device->destroy_swap_chain(index);
        sdl->destroy_window(w.native);
        set_window_backend(nullptr);
    }
    window_memory.make_delete(sdl);
    // The last file of the run; the check at the end makes sure that no number 101 follows.
    const std::string png = directory.read("frame_000100.png");
    int width = 0, height = 0, channels = 0;
    unsigned char *pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char *>(png.data()),
                                                  int(png.size()), &width, &height, &channels, 4);
    // Stops the test before the pixel reads if the file was empty or could not be decoded.
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(width, 48);
    EXPECT_EQ(height, 32);
    // Byte offset of the bottom right pixel: (48 * 32 - 1) * 4 = 6140. The step is 4 because the
    // decoder was asked for four channels, whatever the file holds.
    const int last = (width * height - 1) * 4;
    // 0.2 * 255 = 51, and likewise 102, 153 and 255 for the other channels: the clear colour
    // reaches the file without a gamma conversion.
    EXPECT_EQ(pixels[last + 0], 51);
    EXPECT_EQ(pixels[last + 1], 102);
    EXPECT_EQ(pixels[last + 2], 153);
    EXPECT_EQ(pixels[last + 3], 255);
    stbi_image_free(pixels);
    EXPECT_FALSE(directory.exists("frame_000101.png"));
}

} // namespace d3d_swap_chain_test
} // namespace ironfern::test
