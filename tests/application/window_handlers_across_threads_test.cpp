// A window's handler lists changed by the renderer thread while the main thread walks them: through the
// application's window functions (those the render interface uses for a swap chain's resize and Alt+Enter
// handlers), a callback on the render interface's renderer thread adds and takes out a pair on both lists over and
// over, while the main thread pumps a size event and an Alt+Enter key 10,000 times. The game's own handlers, added
// first, must be called exactly once per event, never skipped nor called twice as the other pair comes and goes,
// and at the end the lists hold them alone. Built with ThreadSanitizer, the run must also be clean.
#include "application/render_device_factory.h"
#include "application/window.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "platform/window/headless_window_backend.h"
#include "render/recording_render_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace ironfern::application_test {
namespace window_handlers_across_threads_test {

constexpr u32 PUMPS = 10000;
constexpr u32 VK_RETURN = 0x0d;

struct Counts {
    std::atomic<u32> resized{0};
    std::atomic<u32> display_mode_keys{0};
};

// What the renderer thread's loop needs; the main thread sets pumps_done once it has pumped them all.
struct Churn {
    RenderWindowFunctions functions;
    Window *window = nullptr;
    Counts renderer_counts;
    std::atomic<bool> pumps_done{false};
    u32 rounds = 0; // read after a fence
};

void count_resize(void *counts, Window *, i32, i32, i32, i32)
{
    static_cast<Counts *>(counts)->resized.fetch_add(1, std::memory_order_relaxed);
}

void count_display_mode_key(void *counts, Window *)
{
    static_cast<Counts *>(counts)->display_mode_keys.fetch_add(1, std::memory_order_relaxed);
}

// On the renderer thread: at least PUMPS rounds, and on until the main thread has pumped every event.
void churn_handlers(void *data)
{
    Churn *churn;
    std::memcpy(&churn, data, sizeof churn);
    u32 rounds = 0;
    while (rounds < PUMPS || !churn->pumps_done.load(std::memory_order_acquire)) {
        churn->functions.add_handlers(churn->window, count_resize, count_display_mode_key, &churn->renderer_counts);
        churn->functions.remove_handlers(churn->window, count_resize, count_display_mode_key,
                                         &churn->renderer_counts);
        ++rounds;
    }
    churn->rounds = rounds;
}

RenderDevice *make_recording_device(Allocator &allocator, JobManager *, void *)
{
    return allocator.make_new<test::RecordingRenderDevice>();
}

class WindowHandlersAcrossThreads : public test::ThreadingTest {
protected:
    ThreadPool m_pool{m_locked, 0, m_registry, 0};
};

TEST_F(WindowHandlersAcrossThreads, RendererChangesTheListsWhileTheMainThreadPumps)
{
    HeadlessWindowBackend backend(m_locked);
    set_window_backend(&backend);
    {
        Window window(true, true, false, false);
        ASSERT_TRUE(window.create("handlers", 0, 0, 320, 240, false, 0));
        Counts game;
        window.resize_callbacks().add(count_resize, &game);
        window.alt_enter_callbacks().add(count_display_mode_key, &game);

        RenderInterfaceSetup setup;
        use_d3d_render_device(setup);
        setup.rendering = true;
        setup.thread_registry = &m_registry;
        setup.thread_pool = &m_pool;
        setup.create_device = make_recording_device;
        RenderInterface ri(setup);
        ASSERT_TRUE(ri.rendering_enabled());

        Churn churn;
        churn.functions = setup.window_functions;
        churn.window = &window;
        Churn *address = &churn;
        ASSERT_TRUE(ri.run_callback(churn_handlers, &address, sizeof address));
        for (u32 i = 0; i < PUMPS; ++i) {
            WindowEvent size;
            size.kind = WindowEventKind::Size;
            size.window = window.hwnd();
            size.width = 320 + i32(i % 2);
            size.height = 240;
            backend.post_event(size);
            WindowEvent key;
            key.kind = WindowEventKind::KeyDown;
            key.window = window.hwnd();
            key.virtual_key = VK_RETURN;
            key.alt_held = true;
            backend.post_event(key);
            window.update();
        }
        churn.pumps_done.store(true, std::memory_order_release);
        ri.wait_fence(ri.insert_fence());

        EXPECT_EQ(game.resized.load(), PUMPS);
        EXPECT_EQ(game.display_mode_keys.load(), PUMPS);
        EXPECT_GE(churn.rounds, PUMPS);
        EXPECT_EQ(window.resize_callbacks().size(), 1u) << "the renderer's pair is out again";
        EXPECT_EQ(window.alt_enter_callbacks().size(), 1u);
    }
    set_window_backend(nullptr);
    EXPECT_TRUE(errors().empty());
}

} // namespace window_handlers_across_threads_test
} // namespace ironfern::application_test
