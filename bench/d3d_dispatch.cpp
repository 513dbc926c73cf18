// D3DRenderDevice::dispatch of one frame on the CPU render device (logs counting only), on the immediate context
// against deferred contexts recorded by 1, 2, 4 and 8 pool workers, in the same run: nanoseconds per sort entry for
// frames of 10^3, 10^4 and 10^5 entries. A frame is layers of one set-up (two targets, depth, viewport, scissor,
// clear) followed by nine command streams of binding packets (a viewport and a scissor rectangle each), spread over
// four render contexts; render jobs take the binding streams' place once the executor runs them. The table after the
// runs gives the deferred speed-up over the immediate path.
// Absolute times are noise on a shared machine; the ratios are the figure.
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/tagged_heap.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "platform/d3d11/cpu_device_settings.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/render_globals.h"
#include "render/render_resource.h"

#include "support/bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bench_d3d_dispatch {

using namespace ironfern;

const u32 WORKERS[] = {1, 2, 4, 8};
const u32 ENTRIES[] = {1000, 10000, 100000};
constexpr u32 CONTEXTS = 4;

bench_support::MallocAllocator g_allocator;
ProxyAllocator *g_locked = nullptr; // made after memory start-up
ThreadRegistry *g_registry = nullptr;

RenderResource target(u32 index, u32 format)
{
    RenderResource d(HANDLE_RENDER_TARGET);
    d.handle = (HANDLE_RENDER_TARGET << 24) | index;
    d.format = format;
    d.width = 1280;
    d.height = 720;
    d.layers = 1;
    d.mip_levels = 1;
    return d;
}

// A device with its own pool of workers (none for the immediate path) and the frames it dispatches.
struct Rig {
    explicit Rig(u32 workers)
    {
        if (workers) {
            pool = std::make_unique<ThreadPool>(*g_locked, workers, *g_registry, 0);
            jobs = std::make_unique<JobManager>(*g_locked, *pool);
        }
        device = std::make_unique<D3DRenderDevice>(jobs.get());
        ok = device->initialize(RenderDeviceSettings());
        for (u32 i = 0; i < 3; ++i)
            device->resource_manager().create_resource(&targets[i], nullptr);
    }
    ~Rig()
    {
        frames.clear();
        device->shutdown();
        device.reset();
    }

    // The frame of `entries` entries, recorded the first time it is asked for.
    std::vector<RenderContext *> frame(u32 entries)
    {
        auto &contexts = frames[entries];
        if (contexts.empty()) {
            for (u32 c = 0; c < CONTEXTS; ++c) {
                contexts.push_back(std::make_unique<RenderContext>(*default_allocator()));
                contexts.back()->set_packet_allocator(packets);
            }
            const NormalizedViewport whole{0, 0, 1, 1, 0, 1};
            const NormalizedRect rect{0, 0, 1, 1};
            for (u32 i = 0; i < entries; ++i) {
                const u64 key = u64(i / 10 + 1) << 32 | (i % 10);
                RenderContext &c = *contexts[i % CONTEXTS];
                if (i % 10 == 0) {
                    c.begin_commands(key, GPU_ALL);
                    c.set_viewports(1, &whole);
                    c.set_scissor_rects(1, &rect);
                    c.set_render_target(0, &targets[0], 0, 0);
                    c.set_render_target(1, &targets[1], 0, 0);
                    c.set_depth_stencil_target(&targets[2], 0, 0);
                    c.clear(CLEAR_SURFACE | CLEAR_DEPTH);
                    c.end_commands();
                } else {
                    const f32 x = 0.1f * f32(i % 10);
                    const NormalizedViewport part{x, 0, 0.1f, 1, 0, 1};
                    const NormalizedRect part_rect{x, 0, 0.1f, 1};
                    c.begin_commands(key, GPU_ALL);
                    c.set_viewports(1, &part);
                    c.set_scissor_rects(1, &part_rect);
                    c.end_commands();
                }
            }
        }
        std::vector<RenderContext *> list;
        for (auto &c : contexts)
            list.push_back(c.get());
        return list;
    }

    std::unique_ptr<ThreadPool> pool;
    std::unique_ptr<JobManager> jobs;
    std::unique_ptr<D3DRenderDevice> device;
    RenderResource targets[3] = {target(0, PIXEL_FORMAT_R8G8B8A8), target(1, PIXEL_FORMAT_R8G8B8A8),
                                 target(2, PIXEL_FORMAT_SHADOW_MAP)};
    TaggedHeap heap{g_allocator, 128, 0x20000};
    TaggedHeapAllocator *packets = heap.acquire_allocator(heap.new_tag());
    std::map<u32, std::vector<std::unique_ptr<RenderContext>>> frames;
    bool ok = false;
};

// One rig at a time (the benchmarks are registered by worker count), so that only one pool's workers exist.
std::unique_ptr<Rig> g_rig;
u32 g_rig_workers = ~0u;

void set_deferred(bool on) { render_caps().find(IdString32("use_deferred_contexts").id)->set_bool(on); }

void dispatch_frame(benchmark::State &state, u32 workers, u32 entries)
{
    if (!g_rig || g_rig_workers != workers) {
        g_rig.reset();
        g_rig = std::make_unique<Rig>(workers);
        g_rig_workers = workers;
    }
    Rig &rig = *g_rig;
    if (!rig.ok) {
        state.SkipWithError("the render device did not initialise");
        return;
    }
    std::vector<RenderContext *> contexts = rig.frame(entries);
    set_deferred(workers != 0);
    for (auto _ : state)
        rig.device->dispatch(u32(contexts.size()), contexts.data(), 0);
    state.counters["ns_per_entry"] =
        benchmark::Counter(double(state.iterations()) * entries, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::string name_of(u32 workers, u32 entries)
{
    return (workers ? "deferred_" + std::to_string(workers) + "_workers/" : std::string("immediate/")) +
           std::to_string(entries);
}

} // namespace bench_d3d_dispatch

int main(int argc, char **argv)
{
    using namespace bench_d3d_dispatch;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    memory_startup();
    render_globals_init();
    render_caps().add(IdString32("use_deferred_contexts").id);
    CpuDeviceSettings &settings = cpu_device_settings();
    settings.allocator = &g_allocator;
    settings.log_mode = CpuLogMode::counters;
    settings.report = [](const CpuDeviceProblem &problem, void *) {
        std::fprintf(stderr, "%s: %s\n", problem.call, problem.reason);
    };
    g_locked = new ProxyAllocator("dispatch bench", g_allocator, 1);
    g_registry = new ThreadRegistry(*g_locked, "renderer");
    for (u32 w : {0u, 1u, 2u, 4u, 8u})
        for (u32 n : ENTRIES)
            benchmark::RegisterBenchmark(name_of(w, n).c_str(), dispatch_frame, w, n)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\ndeferred speed-up over the immediate path (immediate time / deferred time; goal: above 1 from "
                "10^4 entries with 4 workers)\n%10s", "entries");
    for (u32 w : WORKERS)
        std::printf("  %3u workers", w);
    std::printf("\n");
    for (u32 n : ENTRIES) {
        const double immediate = reporter.time_of(name_of(0, n) + "/real_time");
        std::printf("%10u", n);
        for (u32 w : WORKERS) {
            const double deferred = reporter.time_of(name_of(w, n) + "/real_time");
            std::printf("  %11.2f", deferred > 0 ? immediate / deferred : 0.0);
        }
        std::printf("\n");
    }
    g_rig.reset();
    delete g_registry;
    delete g_locked;
    render_globals_shutdown();
    memory_shutdown();
    benchmark::Shutdown();
    return 0;
}
