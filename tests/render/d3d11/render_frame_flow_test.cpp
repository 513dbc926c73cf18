// The render interface's frame flow over the Direct3D device on the CPU stand-in, whose event queries answer "not
// yet" a set number of polls: a hundred frames of two worlds in the application's order, and frame stacking.
// On the CPU device only (the other tests run on both devices, on_each_device.h):
// - both tests: the stand-in answers frame queries after a set number of polls, which the tests count (GetData calls,
//   frames in flight).
#include "render/render_interface.h"

#include "render/frame_flow_worlds.h"
#include "d3d_device_bench.h"
#include "foundation/tagged_heap.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "platform/d3d11/cpu_device_settings.h"
#include "platform/window/headless_window_backend.h"
#include "render/d3d11/d3d_render_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace ironfern {
namespace render_frame_flow_test {

// What the application's window gives the device: its native window and its client size.
struct TestWindow {
    NativeWindow native = 0;
    u32 width = 0, height = 0;
};

TestWindow *of(Window *window) { return reinterpret_cast<TestWindow *>(window); }

const SwapChainWindowFunctions k_functions{
    [](Window *w) -> u64 { return of(w)->native; },
    [](Window *w, u32 &width, u32 &height) {
        width = of(w)->width;
        height = of(w)->height;
        return true;
    },
    [](Window *, i32, i32) {},
};

std::atomic<u64> g_get_data{0};

class RenderFrameFlowTest : public test::ThreadingTest {
protected:
    explicit RenderFrameFlowTest() { g_get_data = 0; }

    void start(u32 query_delay)
    {
        cpu_device_settings().query_delay = query_delay;
        cpu_device_settings().context_call_hook = [](const char *call, void *) {
            if (std::strcmp(call, "GetData") == 0)
                ++g_get_data;
        };
        dxgi_settings().bridge = &m_windows;
        RenderInterfaceSetup setup;
        setup.rendering = true;
        setup.thread_registry = &m_registry;
        setup.thread_pool = &m_pool;
        setup.create_device = [](Allocator &allocator, JobManager *jobs, void *) -> RenderDevice * {
            D3DRenderDevice *device = allocator.make_new<D3DRenderDevice>(jobs);
            device->set_window_functions(k_functions);
            return device;
        };
        ri = std::make_unique<RenderInterface>(setup);
        ri->initialize_device(RenderDeviceSettings{});
        WindowDesc desc;
        desc.rect = {0, 0, 64, 32};
        m_window = {m_windows.create_window(desc), 64, 32};
        swap_chain = ri->create_swap_chain(reinterpret_cast<Window *>(&m_window), false);
        ASSERT_EQ(swap_chain, 0);
    }

    void stop()
    {
        ri->destroy_swap_chain(reinterpret_cast<Window *>(&m_window), swap_chain);
        ri.reset();
        m_windows.destroy_window(m_window.native);
    }

    ThreadPool m_pool{m_locked, 0, m_registry, 0};
    test::D3DDeviceBench m_bench;
    test::TestAllocator m_window_memory{"windows"};
    HeadlessWindowBackend m_windows{m_window_memory};
    TestWindow m_window;
    std::unique_ptr<RenderInterface> ri;
    i32 swap_chain = -1;
};

TEST_F(RenderFrameFlowTest, AHundredFramesOfTwoWorldsHandOverEveryFrameChangedOrNotAndRecycleEveryFramesMemory)
{
    for (u32 delay : {0u, 3u}) {
        SCOPED_TRACE(delay);
        start(delay);
        test::FrameWorlds worlds;
        RenderedWorld *busy = worlds.add(*ri), *calm = worlds.add(*ri);
        RenderWorld *busy_side = ri->find_render_world(busy), *calm_side = ri->find_render_world(calm);
        u32 max_pending = 0;
        for (u32 frame = 0; frame < 100; ++frame) {
            test::FrameWorlds::change(*busy);
            if (frame % 10 == 0)
                test::FrameWorlds::change(*calm);
            // The application's order, with a view of the busy world every other frame.
            ri->render_world(busy, 0.0f, 0.016f, 0);
            ri->render_world(calm, 0.0f, 0.016f, 0);
            ri->plugin_render_hook();
            if (frame % 2 == 0)
                ri->render_world_view(busy, 0, 0, 0, u32(swap_chain));
            ri->present(swap_chain);
            ri->render_all_worlds(0);
            ri->frame_update(0.016f);
            ri->finish();
            max_pending = std::max(max_pending, ri->pending_device_tags());
            ASSERT_EQ(ri->frame_allocator_count(), 0u) << "frame " << frame;
        }
        EXPECT_EQ(busy_side->frame_states_applied, 100u);
        EXPECT_EQ(calm_side->frame_states_applied, 100u) << "a world that changed nothing is handed off all the same";
        EXPECT_EQ(busy_side->frame_number, 99u);
        EXPECT_LE(max_pending, delay + 2);
        // Tag ids are reused, so the highest ever handed out bounds how many were live at once: two main-thread
        // tags and two device tags of frames changing hands, the pending device tags and at most three resource
        // contexts of one command (a hundred frames without reuse would pass a hundred).
        const u64 next_tag = ri->tagged_heap()->new_tag();
        EXPECT_LE(next_tag, delay + 10);
        ri->tagged_heap()->release_tag(next_tag);
        worlds.release_all(*ri);
        stop();
        EXPECT_TRUE(m_bench.messages_in("RenderInterface").empty());
        EXPECT_TRUE(m_bench.messages_in("D3DRenderDevice").empty());
    }
}

TEST_F(RenderFrameFlowTest, FrameStackingZeroWaitsForEachPresentAndNoLimitNeverWaits)
{
    start(3);
    test::FrameWorlds worlds;
    RenderedWorld *world = worlds.add(*ri);
    struct Case {
        u32 count;
        u64 polls_per_present;
    };
    const Case cases[] = {
        {0, 4},          // the frame just presented: three "not yet" and the answer
        {0xffffffff, 0}, // no queries at all
    };
    for (const Case &c : cases) {
        ri->set_max_frame_stacking(c.count);
        for (int i = 0; i < 3; ++i) {
            ri->render_world_view(world, 0, 0, 0, u32(swap_chain));
            const u64 before = g_get_data;
            const i32 changes = ri->window_events().pending_display_changes.load();
            ri->present(swap_chain);
            ri->finish();
            EXPECT_EQ(g_get_data - before, c.polls_per_present) << c.count;
            EXPECT_EQ(ri->window_events().pending_display_changes.load(), changes + 1) << "a present is counted";
        }
        // A present without a rendered view posts nothing, so it polls nothing either, and counts nothing.
        ri->set_max_frame_stacking(0);
        const u64 before = g_get_data;
        const i32 changes = ri->window_events().pending_display_changes.load();
        ri->present(swap_chain);
        ri->finish();
        EXPECT_EQ(g_get_data, before);
        EXPECT_EQ(ri->window_events().pending_display_changes.load(), changes);
    }
    worlds.release_all(*ri);
    stop();
    EXPECT_TRUE(m_bench.messages_in("RenderInterface").empty());
}

} // namespace render_frame_flow_test
} // namespace ironfern
