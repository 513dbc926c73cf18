// The render interface's frame flow with the renderer thread running over a device that draws nothing:
// - a fence round trip (insert_fence, then wait_fence with the renderer idle) against a std::condition_variable
//   ping-pong between two threads (one wake-up each way), the floor for any hand-off between two sleeping threads;
// - an idle frame with ten unchanged worlds (each world's hand-over, the plug-in hook, a present with no view,
//   render_all_worlds, the frame update and a fence wait), against the same ping-pong.
// Goal: the round trip within 2x of the ping-pong. Ratios use the medians of five interleaved repetitions unless the
// command line sets its own; the machine load is printed before and after, since both sides sleep and wake threads.

#include "entity/entity_manager.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "render/render_device.h"
#include "render/render_interface.h"
#include "render/render_world_proxy.h"
#include "support/bench_support.h"
#include "world/world.h"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bench_render_frame_flow {

using namespace ironfern;

// Executes every command and draws nothing.
class IdleDevice : public RenderDevice {
public:
    bool initialize(const RenderDeviceSettings &) override { return true; }
    void shutdown() override {}
    void present(i32) override {}
    i32 create_swap_chain(Window *, bool) override { return 0; }
    void destroy_swap_chain(i32) override {}
    i32 find_swap_chain(Window *) override { return -1; }
    void resize_swap_chain(Window *, u32, u32) override {}
    void change_display_mode(Window *) override {}
    void set_fullscreen(Window *, bool, u32) override {}
    void resize_window(Window *, u32, u32) override {}
    void set_vsync(i32, bool) override {}
    void read_back(RenderResource *, void *, u32, u32, u32, u32, u32) override {}
    void allocate_and_read_back(RenderResource *, Allocator &, void **, u32, u32, u32, u32) override {}
    void execute_resource_contexts(u32, RenderResourceContext **, u32) override {}
    void dispatch(u32, RenderContext **, u32) override {}
    void export_settings(RenderVariableTable &, RenderVariableTable &, RenderVariableTable &) override {}
};

// Points at the allocator local to main's inner block. It must be set before a Renderer is built,
// because the member initialisers dereference it.
ProxyAllocator *g_allocator = nullptr;
std::unique_ptr<ThreadRegistry> g_registry;

// Member order matters: jobs takes pool by reference, so pool is constructed first and destroyed
// last.
struct Renderer {
    ThreadPool pool{*g_allocator, 0, *g_registry, 0};
    JobManager jobs{*g_allocator, pool};
    std::unique_ptr<RenderInterface> ri;
    std::vector<World *> worlds;

    // All setup happens here, before the caller's timed loop starts. A count of 0 gives an
    // interface with no worlds, which is what the fence benchmark uses.
    explicit Renderer(u32 world_count)
    {
        RenderInterfaceSetup setup;
        setup.rendering = true;
        setup.thread_registry = g_registry.get();
        setup.thread_pool = &pool;
        setup.job_manager = &jobs;
        setup.create_device = [](Allocator &allocator, JobManager *, void *) -> RenderDevice * {
            return allocator.make_new<IdleDevice>();
        };
        ri = std::make_unique<RenderInterface>(setup);
        ri->initialize_device(RenderDeviceSettings{});
        WorldConfig config{};
        config.disable_physics = 1;
        config.disable_sound = 1;
        for (u32 i = 0; i < world_count; ++i) {
            // The pair is split: the proxy goes to the World's constructor, the render world to
            // register_world, which ties the two together again.
            const RenderWorldPair side = ri->create_render_world(true);
            World *world = default_allocator()->make_new<World>(nullptr, jobs, *side.proxy, nullptr, nullptr,
                                                                nullptr, nullptr, nullptr, config, nullptr, nullptr,
                                                                nullptr);
            ri->register_world(world, side.render_world);
            worlds.push_back(world);
        }
        ri->finish();
    }
    ~Renderer()
    {
        for (World *world : worlds) {
            default_allocator()->make_delete(world);
            ri->unregister_world(world);
        }
        // The interface was handed pointers to pool and jobs, so it goes while both still exist.
        ri.reset();
    }
};

void fence_round_trip(benchmark::State &state)
{
    Renderer renderer(0);
    // Each iteration waits for the fence it has just inserted, so no two fences are ever
    // outstanding and each pass is one full round trip.
    for (auto _ : state)
        renderer.ri->wait_fence(renderer.ri->insert_fence());
    state.SetItemsProcessed(state.iterations());
}

// The wait trails by one frame: the first pass waits on -1 and inserts fence A, the second waits
// on A and inserts B. The main thread can therefore build one frame while the previous one is
// still being worked on, and a pass is not a full round trip as in fence_round_trip.
void idle_frame(benchmark::State &state)
{
    Renderer renderer(10);
    RenderInterface &ri = *renderer.ri;
    i32 fence = -1;
    for (auto _ : state) {
        for (World *world : renderer.worlds)
            ri.render_world(world, world->time_at_last_render(), world->render_delta_time(), 0);
        ri.plugin_render_hook();
        ri.present(0);
        ri.render_all_worlds(0);
        ri.frame_update(0.016f);
        ri.wait_fence(fence);
        fence = ri.insert_fence();
    }
    // The last pass leaves its fence unwaited. Waiting here, after the timed loop, settles it
    // before the Renderer is destroyed.
    ri.wait_fence(fence);
    // One item is one whole frame, not one world.
    state.SetItemsProcessed(state.iterations());
}

// Both threads share one mutex and take strict turns. The main thread raises sent and sleeps,
// which releases the mutex; the partner copies the number into answered and sleeps in turn. With
// sent at 1 and seen at 0 the partner wakes, sets seen and answered to 1, and the main thread's
// ticket of 1 is matched.
void condition_variable_ping_pong(benchmark::State &state)
{
    std::mutex mutex;
    std::condition_variable to_partner, to_main;
    // Guarded by mutex, as is stop. Because the waits compare these counters, a spurious wake-up
    // or a notify that comes before the wait does no harm.
    u64 sent = 0, answered = 0;
    bool stop = false;
    std::thread partner([&] {
        std::unique_lock<std::mutex> lock(mutex);
        u64 seen = 0;
        for (;;) {
            to_partner.wait(lock, [&] { return stop || sent != seen; });
            if (stop)
                return;
            seen = sent;
            answered = seen;
            // The mutex is still held here, so the main thread can go on only once the partner is
            // back in its wait.
            to_main.notify_one();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(mutex);
        const u64 ticket = ++sent;
        to_partner.notify_one();
        to_main.wait(lock, [&] { return answered == ticket; });
    }
    {
        // Setting stop under the mutex keeps it from slipping between the partner's check of the
        // predicate and its sleep, where the notify would be lost and join would hang.
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    to_partner.notify_one();
    partner.join();
    state.SetItemsProcessed(state.iterations());
}

void print_load(const char *when)
{
    double one = 0, five = 0, fifteen = 0;
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        // A partial read clears all three values, so a half-parsed line is not printed as a load.
        // Without the file, zeros are printed as well.
        if (std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) != 3)
            one = five = fifteen = 0;
        std::fclose(f);
    }
    std::printf("machine load %s: %.2f %.2f %.2f (1, 5, 15 min) on %u hardware threads\n", when, one, five, fifteen,
                std::thread::hardware_concurrency());
}

void print_ratios(const bench_support::RecordingReporter &reporter)
{
    // UseRealTime adds the /real_time suffix to the registered name, so these strings must change
    // along with the registrations in main.
    const double ping_pong = reporter.time_of("condition_variable_ping_pong/real_time");
    const double fence = reporter.time_of("fence_round_trip/real_time");
    const double frame = reporter.time_of("idle_frame/real_time");
    // Ratios need all three times, and ping_pong is the divisor.
    if (ping_pong <= 0 || fence <= 0 || frame <= 0)
        return;
    std::printf("\nMedians: condition_variable ping-pong %.0f ns, fence round trip %.0f ns, idle frame of 10 worlds "
                "%.0f ns\n",
                ping_pong, fence, frame);
    // For example, 9000 ns against 5000 ns gives 1.80, which meets the goal.
    std::printf("  fence round trip / ping-pong: %.2f (goal at most 2.00: %s)\n", fence / ping_pong,
                fence / ping_pong <= 2.0 ? "met" : "NOT met");
    std::printf("  idle frame / ping-pong: %.2f\n", frame / ping_pong);
}

} // namespace bench_render_frame_flow

int main(int argc, char **argv)
{
    using namespace bench_render_frame_flow;
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    memory_startup();
    create_entity_manager();
    {
        // The inner block ends the allocator's life before memory_shutdown, as it is built on the
        // default allocator.
        ProxyAllocator allocator("bench_render_frame_flow", *default_allocator(), 1);
        g_allocator = &allocator;
        g_registry = std::make_unique<ThreadRegistry>(allocator, "main");
        print_load("before");
        // Real time is used because these threads spend much of each pass asleep, which the main
        // thread's CPU time would not show.
        benchmark::RegisterBenchmark("condition_variable_ping_pong", condition_variable_ping_pong)->UseRealTime();
        benchmark::RegisterBenchmark("fence_round_trip", fence_round_trip)->UseRealTime();
        benchmark::RegisterBenchmark("idle_frame", idle_frame)->UseRealTime();
        bench_support::RecordingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        print_ratios(reporter);
        print_load("after");
        benchmark::Shutdown();
        // The registry is a global built on the local allocator, so it must be released before the
        // block ends.
        g_registry.reset();
    }
    destroy_entity_manager();
    memory_shutdown();
    return 0;
}
