/*
 * Runs the render interface over a D3DRenderDevice and checks what comes out at both ends. Each
 * test fills a RenderInterfaceSetup with a device factory or an adapter enumerator, builds a
 * RenderInterface from it, and reads results back from the interface's own records and, where a
 * device is made, from that device. Window pointers in these tests are ChainWindow objects in
 * disguise, so the window callbacks and the test body share state through them. Render targets are
 * registered through run_callback after the device is initialised and unregistered before the
 * interface goes away.
 */
#include "render/render_interface.h"
#include "on_each_device.h"

#include "d3d_device_bench.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "platform/window/headless_window_backend.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/d3d11/display_adapter_list.h"
#include "render/d3d11/render_target_record.h"
#include "render/d3d11/resource_object.h"
#include "render/pixel_format.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

namespace ironfern {
namespace {

class RenderInterfaceD3DTest : public test::OnEachDeviceOver<test::ThreadingTest> {
protected:
    // Static because it is handed over as the plain create_device callback, whose last argument it
    // ignores. The device takes its memory from the allocator the caller passes in.
    static RenderDevice *make_device(Allocator &allocator, JobManager *job_manager, void *)
    {
        return allocator.make_new<D3DRenderDevice>(job_manager);
    }

    // The result points at the fixture's registry and pool, so a RenderInterface built from it
    // must be destroyed before the fixture; keeping it local to the test body ensures that.
    RenderInterfaceSetup setup()
    {
        RenderInterfaceSetup s;
        s.rendering = true;
        s.thread_registry = &m_registry;
        s.thread_pool = &m_pool;
        s.create_device = make_device;
        return s;
    }

    ThreadPool m_pool{m_locked, 0, m_registry, 0};
    test::D3DDeviceBench m_bench;
};
IRONFERN_ON_EACH_DEVICE(RenderInterfaceD3DTest);

// A headless window as the device and the render interface reach it: native window, client size, and the
// handlers the render interface gave it.
struct ChainWindow {
    NativeWindow native = 0;
    u32 width = 0, height = 0;
    // Null means that no handlers are attached; the tests read it to tell attachment from removal
    // or refusal.
    RenderWindowResizeHandler resize = nullptr;
    void *events = nullptr;
};

// Valid only for pointers that as_window made from a ChainWindow; any other Window would be read
// as the wrong type.
ChainWindow &of(Window *window) { return *reinterpret_cast<ChainWindow *>(window); }
Window *as_window(ChainWindow &window) { return reinterpret_cast<Window *>(&window); }

RenderDevice *make_windowed_device(Allocator &allocator, JobManager *job_manager, void *)
{
    auto *device = allocator.make_new<D3DRenderDevice>(job_manager);
    SwapChainWindowFunctions functions;
    functions.native_window = [](Window *w) -> u64 { return of(w).native; };
    // Answers from the fields as they are at the time of the call, so a test has to change width
    // and height before it reports a resize.
    functions.client_size = [](Window *w, u32 &width, u32 &height) {
        width = of(w).width;
        height = of(w).height;
        return true;
    };
    device->set_window_functions(functions);
    return device;
}

struct TargetCall {
    D3DRenderDevice *device;
    RenderResource *target;
};

// The data holds the bytes of a TargetCall pointer, not a TargetCall. Copying them out with memcpy
// assumes no alignment of the buffer, and the TargetCall itself has to live until the callback has
// run.
void register_target(void *data)
{
    TargetCall *address;
    std::memcpy(&address, data, sizeof address);
    auto &call = *address;
    call.device->register_render_target(call.target, nullptr);
}

void unregister_target(void *data)
{
    TargetCall *address;
    std::memcpy(&address, data, sizeof address);
    auto &call = *address;
    call.device->unregister_render_target(call.target, nullptr);
}

TEST_P(RenderInterfaceD3DTest, TheDirect3DDeviceComesAndGoesWithTheRendererThread)
{
    // Taken before the interface exists and compared after the inner scope has destroyed it, so
    // anything the device, the context or the renderer thread kept would show as a difference.
    const u64 before = default_allocator()->total_allocated();
    u32 thread_id = 0;
    {
        RenderInterfaceSetup setup;
        setup.rendering = true;
        setup.thread_registry = &m_registry;
        setup.thread_pool = &m_pool;
        setup.create_device = make_device;
        RenderInterface ri(setup);
        ASSERT_TRUE(ri.has_device());
        // Saved in the outer variable because the registration is checked again once the interface
        // is gone.
        thread_id = ri.renderer_thread_id();
        EXPECT_STREQ(m_registry.thread_name(thread_id), "renderer");
        RenderDeviceSettings settings{};
        ri.initialize_device(settings);
        auto &device = static_cast<D3DRenderDevice &>(ri.active_device());
        EXPECT_NE(device.device(), nullptr);
        RenderResourceContext *context = ri.new_resource_context();
        ASSERT_NE(context, nullptr);
        ri.flush_resource_context(context);
        ri.flush_renderer();
    }
    EXPECT_FALSE(m_registry.is_registered(thread_id));
    EXPECT_EQ(default_allocator()->total_allocated(), before);
    EXPECT_TRUE(m_bench.messages_in("D3DRenderDevice").empty());
    EXPECT_TRUE(m_bench.messages_in("RenderInterface").empty());
}

TEST_P(RenderInterfaceD3DTest, ResizingOneOfTwoWindowsRemakesItsRelativeTargetsAtTheNewSizeAndLeavesTheOthers)
{
    // The allocator and the window backend are declared before the interface, so they outlive the
    // swap chains made on their windows.
    test::TestAllocator memory{"windows"};
    HeadlessWindowBackend windows(memory);
    dxgi_settings().bridge = &windows;
    RenderInterfaceSetup s = setup();
    s.create_device = make_windowed_device;
    // Storing the handler and its events pointer in the window lets the test call the handler
    // itself, as a window system would.
    s.window_functions.add_handlers = [](Window *w, RenderWindowResizeHandler resize, RenderWindowKeyHandler,
                                         void *events) {
        of(w).resize = resize;
        of(w).events = events;
    };
    s.window_functions.remove_handlers = [](Window *w, RenderWindowResizeHandler, RenderWindowKeyHandler, void *) {
        of(w).resize = nullptr;
    };
    RenderInterface ri(s);
    ri.initialize_device(RenderDeviceSettings{});
    auto &device = static_cast<D3DRenderDevice &>(ri.active_device());
    // Follows the back buffer at half its size, so each swap chain needs an instance of its own:
    // 160x100 for a 320x200 window, 320x240 for a 640x480 one.
    RenderResource half(HANDLE_RELATIVE_RENDER_TARGET);
    half.format = PIXEL_FORMAT_R16G16B16A16F;
    half.follows = device.back_buffer_proxy();
    half.width_scale = 0.5f;
    half.height_scale = 0.5f;
    half.mip_limit = 1;
    TargetCall call{&device, &half};
    TargetCall *register_target_call = &call;
    ri.run_callback(register_target, &register_target_call, sizeof register_target_call);

    // The size is given twice on purpose: the backend window has its rectangle, while client_size
    // answers from the ChainWindow, and the two must agree.
    ChainWindow a{windows.create_window({"a", {0, 0, 320, 200}}), 320, 200};
    ChainWindow b{windows.create_window({"b", {0, 0, 640, 480}}), 640, 480};
    // The return value is the chain's index, which the later lookups and destroy calls use.
    ASSERT_EQ(ri.create_swap_chain(as_window(a), false), 0);
    ASSERT_EQ(ri.create_swap_chain(as_window(b), false), 1);
    ASSERT_NE(a.resize, nullptr);
    ChainWindow refused{windows.create_window({"refused", {0, 0, 64, 64}}), 64, 64};
    // Arms a failure for the next swap chain. The refused window must get index -1 and no
    // handlers, and the lists must still count two windows.
    dxgi_fail_creation(DxgiObjectKind::swap_chain, 1, E_OUTOFMEMORY);
    EXPECT_EQ(ri.create_swap_chain(as_window(refused), false), -1);
    EXPECT_EQ(refused.resize, nullptr);
    EXPECT_EQ(ri.windows().size(), 2u);
    EXPECT_EQ(ri.rendered_flags().size(), 2u);
    EXPECT_EQ(ri.swap_chain_targets().size(), 4u);
    EXPECT_EQ(m_bench.messages_in("D3DRenderDevice").size(), 1u);

    a.width = 120;
    a.height = 60;
    a.resize(a.events, as_window(a), 0, 0, 120, 60); // unannounced: returns once the renderer has resized

    // What the device made, read back from its textures, and what the render interface recorded.
    auto texture_size = [&](i32 chain) {
        // Goes from the shared description to this chain's instance, then through its handle to
        // the texture. The description starts zeroed, so a missing link gives 0x0 and a failed
        // comparison instead of a null access.
        RenderResource *instance = device.resolve_render_target(&half, chain);
        const RenderTargetRecord *record = instance ? device.resource_manager().render_target(instance->handle) : nullptr;
        D3D11_TEXTURE2D_DESC d{};
        if (record && record->resource && record->resource->resource())
            static_cast<ID3D11Texture2D *>(record->resource->resource())->GetDesc(&d);
        return std::make_pair(u32(d.Width), u32(d.Height));
    };
    // Half of the new 120x60; the second window's 320x240 shows that its chain was left alone.
    EXPECT_EQ(texture_size(0), std::make_pair(60u, 30u));
    EXPECT_EQ(texture_size(1), std::make_pair(320u, 240u));
    const std::pair<u32, u32> records[] = {{ri.swap_chain_target(half, 0).width, ri.swap_chain_target(half, 0).height},
                                           {ri.swap_chain_target(half, 1).width, ri.swap_chain_target(half, 1).height}};
    EXPECT_EQ(records[0], std::make_pair(60u, 30u));
    EXPECT_EQ(records[1], std::make_pair(320u, 240u));
    u32 width = 0, height = 0;
    ri.window_resolution(0, width, height);
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(120u, 60u));
    ri.window_resolution(1, width, height);
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(640u, 480u));

    // Window b is still destroyed as index 1 after chain 0 has gone, so removing a chain must not
    // renumber the others.
    ri.destroy_swap_chain(as_window(a), 0);
    ri.destroy_swap_chain(as_window(b), 1);
    EXPECT_EQ(a.resize, nullptr);
    TargetCall *unregister_target_call = &call;
    ri.run_callback(unregister_target, &unregister_target_call, sizeof unregister_target_call);
    // The target and its TargetCall were declared after the interface and are destroyed before it,
    // so the renderer has to be done with them here.
    ri.flush_renderer();
    EXPECT_EQ(m_bench.messages_in("D3DRenderDevice").size(), 1u) << "only the refused chain";
}

// On the Vulkan device the adapters are the physical devices, the first showing the stand-in's displays.
TEST_P(RenderInterfaceD3DTest, DisplayAdaptersAreTheStandInsListedOnceWithEachOutputsResolutions)
{
    RenderInterfaceSetup s = setup();
    s.enumerate_display_adapters = enumerate_display_adapters;
    RenderInterface ri(s);
    const DisplayAdapterList &list = ri.display_adapters();
    const u32 adapters = on_vulkan() ? vulkan_adapter_count() : 2u;
    ASSERT_EQ(list.size(), adapters) << "the factory's adapters";
    // The address of the first entry is compared with that of a second request; equal addresses
    // mean the same list was handed out.
    const DisplayAdapterInfo *first = list.begin();
    EXPECT_EQ(ri.display_adapters().size(), adapters);
    EXPECT_EQ(ri.display_adapters().begin(), first) << "kept, not listed again";

    std::vector<std::vector<std::pair<u32, u32>>> outputs;
    for (const DisplayOutputModes &modes : list[0].outputs) {
        outputs.emplace_back();
        for (const DisplayResolution &r : modes)
            outputs.back().emplace_back(r.width, r.height);
    }
    EXPECT_EQ(outputs, (std::vector<std::vector<std::pair<u32, u32>>>{{{1280, 720}, {1920, 1080}}, {{1280, 720}}}));
    if (!on_vulkan())
        EXPECT_STREQ(list[0].name.c_str(), "Primary GPU");
    for (u32 i = 1; i < list.size(); ++i)
        EXPECT_TRUE(list[i].outputs.empty()) << i;
}

} // namespace
} // namespace ironfern
