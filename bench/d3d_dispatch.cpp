// D3DRenderDevice::dispatch of one frame on the CPU render device (logs counting only), on the immediate context
// against deferred contexts recorded by 1, 2, 4 and 8 pool workers, in the same run: nanoseconds per render job for
// frames of 10^3, 10^4 and 10^5 jobs over 20 shaders. Each job names its shader, a declaration, a static vertex and
// index buffer and carries its own constants (uploaded into the pass's constant buffer); jobs are sorted by shader
// within layers of 1000, each opened by a set-up (two targets, depth, viewport, scissor, clear), and spread over four
// render contexts. The table after the runs gives the deferred speed-up over the immediate path.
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
#include "render/draw_record.h"
#include "render/render_globals.h"
#include "render/render_packet.h"
#include "render/render_resource.h"
#include "render/vertex_channel.h"
// The fixture's bytecode writer fills a vector from a braced list, which GCC's release-mode bounds check misreads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "render/d3d11/shader_fixture.h"
#pragma GCC diagnostic pop

#include "support/bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bench_d3d_dispatch {

using namespace ironfern;

const u32 WORKERS[] = {1, 2, 4, 8};
const u32 ENTRIES[] = {1000, 10000, 100000};
constexpr u32 CONTEXTS = 4, SHADERS = 20, LAYER_JOBS = 1000;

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
        D3DResourceManager &manager = device->resource_manager();
        for (u32 i = 0; i < 3; ++i)
            manager.create_resource(&targets[i], nullptr);
        for (u32 i = 0; i < SHADERS; ++i) {
            auto &f = *shaders.emplace_back(std::make_unique<test::ShaderFixture>(g_allocator));
            f.add_programs(1);
            const std::string name = std::to_string(i);
            test::ShaderFixture::set_stage(f.program(0), PROGRAM_VERTEX, "vs" + name, false, {{"POSITION", 0}});
            test::ShaderFixture::set_stage(f.program(0), PROGRAM_PIXEL, "ps" + name);
            const u32 own = f.add_binding(BINDING_CONSTANT_BUFFER, 0);
            f.program(0).stages[PROGRAM_VERTEX].constant_buffers.push_back({own, 64, 0, 0});
            f.write_buffer_reference(0, 0x04ffffff, 32);
            f.create(manager, i + 1);
        }
        VertexDeclaration d{};
        d.handle = (HANDLE_VERTEX_DESCRIPTION << 24) | 1;
        d.slots[0] = {VERTEX_SEMANTIC_POSITION, 2, 0, 0, 0};
        d.channel_count = 1;
        manager.create_resource(&d, nullptr);
        declaration = d.handle;
        std::vector<u8> bytes(300 * 12, 1);
        VertexBufferDescription v{};
        v.handle = (HANDLE_VERTEX_BUFFER << 24) | 1;
        v.fields[0] = GEOMETRY_STATIC;
        v.count = 300;
        v.stride = 12;
        v.data_mode = 2;
        manager.create_buffer_resource(&v, bytes.data());
        vertices = v.handle;
        std::vector<u16> indices(300);
        IndexBufferDescription x{};
        x.handle = (HANDLE_INDEX_BUFFER << 24) | 1;
        x.fields[0] = GEOMETRY_STATIC;
        x.count = 300;
        x.data_mode = 2;
        manager.create_buffer_resource(&x, indices.data());
        index_buffer = x.handle;
    }
    ~Rig()
    {
        frames.clear();
        device->shutdown();
        device.reset();
    }

    // A render job of shader `s` drawing `value`-dependent counts with its own constants.
    void job(RenderContext &c, u64 key, u32 s, u32 value)
    {
        test::ShaderFixture &f = *shaders[s];
        DrawRecord record{};
        record.primitive_type = PRIMITIVE_TRIANGLE_LIST;
        record.primitive_count = 1 + value % 100;
        record.vertex_count = 300;
        record.instance_count = 1;
        const u32 handles[3] = {declaration, vertices, index_buffer};
        record.handle_count = 3;
        record.handle_offset = DrawRecord::HEADER_SIZE;
        record.size = DrawRecord::HEADER_SIZE + 12;
        const u32 at = (record.size + 15) & ~15u;
        record.constants_offset = at;
        record.shader_handle = f.shader_template.handle;
        record.shader_template = &f.shader_template;
        RenderPacket *packet = allocate_render_packet(packets, PACKET_RENDER_JOB, at + f.image.size());
        std::memcpy(packet->payload(), &record, sizeof record);
        std::memcpy(packet->payload() + record.handle_offset, handles, sizeof handles);
        std::memcpy(packet->payload() + at, f.image.data(), f.image.size());
        std::memcpy(packet->payload() + at + 32, &value, 4);
        c.entries().push_back({key, packet, 0});
    }

    // The frame of `entries` jobs, recorded the first time it is asked for.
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
                const u64 layer = u64(i / LAYER_JOBS + 1) << 32;
                RenderContext &c = *contexts[i % CONTEXTS];
                if (i % LAYER_JOBS == 0) {
                    c.begin_commands(layer, GPU_ALL);
                    c.set_viewports(1, &whole);
                    c.set_scissor_rects(1, &rect);
                    c.set_render_target(0, &targets[0], 0, 0);
                    c.set_render_target(1, &targets[1], 0, 0);
                    c.set_depth_stencil_target(&targets[2], 0, 0);
                    c.clear(CLEAR_SURFACE | CLEAR_DEPTH);
                    c.end_commands();
                }
                const u32 s = (i * 7) % SHADERS;
                job(c, layer | u64(s + 1) << 8 | 1, s, i);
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
    std::vector<std::unique_ptr<test::ShaderFixture>> shaders;
    u32 declaration = 0, vertices = 0, index_buffer = 0;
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
    state.counters["ns_per_job"] =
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
    // The figures are the CPU device's unless the environment names another device (test shaders follow it).
    setenv("IRONFERN_RENDER_DEVICE", "cpu", 0);
    memory_startup();
    render_globals_init();
    render_caps().add(IdString32("use_deferred_contexts").id);
    CpuDeviceSettings &settings = cpu_device_settings();
    // The device takes the engine's default allocator, as it does in a game: command lists' memory is given back and
    // taken again every frame, on several threads.
    settings.allocator = nullptr;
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
                "10^4 jobs with 4 workers)\n%10s", "jobs");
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
