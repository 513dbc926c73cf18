// D3DRenderDevice::dispatch of 10,000 render jobs of one shader pass with 100 batch keys on the CPU render device
// (logs counting only), on the immediate context: the jobs' keys with the mergeable bit, so the render-job merger
// folds each batch key into one instanced job whose per-instance constants (a matrix and a vector) go into the
// instance buffer, against the same jobs without it, drawn one by one. The table after the runs gives the speed-up
// and the draws of each. Absolute times are noise on a shared machine; the ratios are the figure.
// Three more runs measure the parts of a merged dispatch that no merger can avoid: the dispatch's gather and sort of
// the entries, executing one buffer update of the whole instance data on the stand-in, and reading once every job's
// header fields and instance constants in sorted order (fetched ahead as the merger fetches them).
// A last run gives the device a job manager with a few workers, as a game runs it: the merger's stages then run on
// the pool (process CPU time, real time for the ratio); jobs drawn one by one do not use the pool.
#include "render/d3d11/render_job_merger.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "foundation/tagged_heap.h"
#include "platform/d3d11/cpu_call_log.h"
#include "platform/d3d11/cpu_device_context.h"
#include "platform/d3d11/cpu_device_settings.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/draw_record.h"
#include "render/render_entry_sort.h"
#include "render/render_handle_pool.h"
#include "render/render_packet.h"
#include "render/shader_template_desc.h"

// GCC's optimiser sees false out-of-bounds copies inside std::vector::insert as the test bytecode writer uses it.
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
#include <memory>
#include <string>

namespace bench_render_job_merger {

using namespace ironfern;

constexpr u32 JOBS = 10000;
constexpr u32 BATCH_KEYS = 100;
constexpr u32 CONSTANTS = 96;
constexpr u32 PAYLOAD = CONSTANTS + 128;
constexpr u32 INSTANCE_BYTES = 80; // the pass's stride: a matrix and a vector
constexpr u32 WORKERS = 3;

bench_support::MallocAllocator g_allocator;

struct Workers {
    explicit Workers(u32 count)
        : registry(g_allocator, "bench"), pool(g_allocator, count, registry, 0), jobs(g_allocator, pool)
    {}
    ThreadRegistry registry;
    ThreadPool pool;
    JobManager jobs;
};

struct Rig {
    explicit Rig(JobManager *job_manager)
    {
        device = std::make_unique<D3DRenderDevice>(job_manager);
        device->set_tagged_heap(&heap);
        renew_frame();
        ok = device->initialize(RenderDeviceSettings());
        if (!ok)
            return;
        shader = std::make_unique<test::ShaderFixture>(*default_allocator());
        shader->add_programs(1);
        ShaderPassDesc &pass = shader->desc.passes[0];
        pass.merge = 1;
        pass.instance_variables.push_back({0, 0, 64});
        pass.instance_variables.push_back({64, 64, 16});
        pass.instance_stride = 80;
        pass.buffer_handle_offset = 96;
        pass.first_element_offsets[0] = 100;
        test::ShaderFixture::set_stage(shader->program(0), PROGRAM_VERTEX, "vs");
        test::ShaderFixture::set_stage(shader->program(0), PROGRAM_PIXEL, "ps");
        const u32 handle =
            shader->create(device->resource_manager(), device->handle_pool().allocate_index(HANDLE_SHADER) & 0xffffff);
        for (bool mergeable : {true, false}) {
            RenderContext *context = device->new_render_context();
            for (u32 i = 0; i < JOBS; ++i) {
                // Objects at various depths (bits 3 up), so one batch key's jobs lie apart in the sorted list.
                const u64 key = u64(1) << 40 | (mergeable ? SORT_KEY_MERGEABLE : 0) | u64((i * 7919) & 0xffff) << 3 | 1;
                context->entries().push_back({key, job(handle, i), ENTRY_RENDER_JOB | QUEUE_GRAPHICS | GPU_ALL});
            }
            (mergeable ? merged : unmerged) = context;
        }
    }
    ~Rig()
    {
        device->release_render_context(merged);
        device->release_render_context(unmerged);
        device->shutdown();
        device.reset();
        shader.reset();
    }

    RenderPacket *job(u32 shader_handle, u32 i)
    {
        RenderPacket *packet = allocate_render_packet(jobs, PACKET_RENDER_JOB, PAYLOAD);
        char *payload = packet->payload();
        std::memset(payload, 0, PAYLOAD);
        DrawRecord record{};
        record.primitive_count = 10;
        record.vertex_count = 30;
        record.instance_count = 1;
        record.handle_offset = DrawRecord::HEADER_SIZE;
        record.size = DrawRecord::HEADER_SIZE;
        record.batch_key = i64(i % BATCH_KEYS);
        record.constants_offset = CONSTANTS;
        record.shader_handle = shader_handle;
        record.shader_template = &shader->shader_template;
        std::memcpy(payload, &record, sizeof record);
        for (u32 k = 0; k < 32; ++k) {
            const f32 value = f32(i + k);
            std::memcpy(payload + CONSTANTS + 4 * k, &value, 4);
        }
        return packet;
    }

    // The merger's packets of a dispatch live in the frame's tag: a new tag for every dispatch.
    void renew_frame()
    {
        if (frame) {
            heap.free_tag(frame_tag);
            heap.release_tag(frame_tag);
            heap.release_allocator(frame);
        }
        frame_tag = heap.new_tag();
        frame = heap.acquire_allocator(frame_tag);
        device->set_frame_packet_allocator(frame);
    }

    u64 draws()
    {
        const CpuCallLog &log = cpu_context_of(device->immediate_context())->call_log();
        return log.count(CpuContextCall::Draw) + log.count(CpuContextCall::DrawInstanced) +
               log.count(CpuContextCall::DrawIndexed) + log.count(CpuContextCall::DrawIndexedInstanced);
    }

    TaggedHeap heap{g_allocator, 128, 0x20000};
    TaggedHeapAllocator *jobs = heap.acquire_allocator(heap.new_tag());
    u64 frame_tag = 0;
    TaggedHeapAllocator *frame = nullptr;
    std::unique_ptr<D3DRenderDevice> device;
    std::unique_ptr<test::ShaderFixture> shader;
    RenderContext *merged = nullptr;
    RenderContext *unmerged = nullptr;
    bool ok = false;
};

std::unique_ptr<Rig> g_rig;
std::unique_ptr<Workers> g_workers;
std::unique_ptr<Rig> g_rig_with_workers;
double g_draws_per_dispatch[2] = {0, 0};

void dispatch_jobs(benchmark::State &state, bool mergeable, Rig *on)
{
    Rig &rig = *on;
    if (!rig.ok) {
        state.SkipWithError("the render device did not initialise");
        return;
    }
    RenderContext *context = mergeable ? rig.merged : rig.unmerged;
    const u64 before = rig.draws();
    u64 dispatches = 0;
    for (auto _ : state) {
        rig.device->dispatch(1, &context, 0);
        rig.renew_frame();
        ++dispatches;
    }
    g_draws_per_dispatch[mergeable ? 0 : 1] = double(rig.draws() - before) / double(dispatches ? dispatches : 1);
    state.counters["draws"] = g_draws_per_dispatch[mergeable ? 0 : 1];
    state.counters["ns_per_job"] = benchmark::Counter(double(state.iterations()) * JOBS,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The dispatch's own gather and sort of the mergeable jobs' entries, with scratch kept between runs as the device
// keeps it.
void floor_dispatch_sort(benchmark::State &state)
{
    Rig &rig = *g_rig;
    RenderEntrySort sorter(g_allocator);
    Array<RenderContextEntry> sorted(g_allocator);
    for (auto _ : state) {
        sorter.gather_and_sort(&rig.merged, 1, sorted);
        benchmark::DoNotOptimize(sorted.data());
    }
}

// A dispatch of nothing but one update of the instance buffer with every instance's bytes.
void floor_buffer_update(benchmark::State &state)
{
    Rig &rig = *g_rig;
    const RawBufferDescription &buffer = rig.device->merger()->buffer();
    for (auto _ : state) {
        RenderContext *context = rig.device->new_render_context();
        context->reserve_buffer_update(&buffer, 0, 0, JOBS * INSTANCE_BYTES, nullptr, 0, 0);
        rig.device->dispatch(1, &context, 0);
        rig.device->release_render_context(context);
        rig.renew_frame();
    }
}

// Every job's header fields and its instance constants read once, in the sorted order, fetched state.range(0) jobs
// ahead (0: not at all).
void floor_read_jobs(benchmark::State &state)
{
    Rig &rig = *g_rig;
    Array<RenderContextEntry> sorted(g_allocator);
    for (const RenderContextEntry &e : rig.merged->entries())
        sorted.push_back(e);
    RenderDevice::radix_sort(sorted);
    const u32 ahead_by = u32(state.range(0));
    for (auto _ : state) {
        u64 bits = 0;
        u64 keys = 0;
        const u32 n = sorted.size();
        for (u32 i = 0; i < n; ++i) {
            if (ahead_by && i + ahead_by < n) {
                const char *ahead = reinterpret_cast<const char *>(sorted[i + ahead_by].packet);
                for (u32 at = 0; at < sizeof(RenderPacket) + CONSTANTS + INSTANCE_BYTES; at += 64)
                    __builtin_prefetch(ahead + at);
            }
            const RenderPacket *packet = sorted[i].packet;
            const char *payload = reinterpret_cast<const char *>(packet) + packet->payload_offset;
            DrawRecord record;
            std::memcpy(&record, payload, sizeof record);
            keys += u64(record.batch_key) + record.shader_handle + packet->kind + packet->size;
            // Folded by xor: a chain of float additions would cost more than the reads it is there to measure.
            const char *constants = payload + record.constants_offset;
            for (u32 k = 0; k < INSTANCE_BYTES / 8; ++k) {
                u64 word;
                std::memcpy(&word, constants + 8 * k, 8);
                bits ^= word;
            }
        }
        benchmark::DoNotOptimize(bits);
        benchmark::DoNotOptimize(keys);
    }
}

} // namespace bench_render_job_merger

int main(int argc, char **argv)
{
    using namespace bench_render_job_merger;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The draws are counted in the CPU device's call log: the engine's device choice must make that device.
    setenv("IRONFERN_RENDER_DEVICE", "cpu", 1);
    memory_startup();
    CpuDeviceSettings &settings = cpu_device_settings();
    settings.allocator = &g_allocator;
    settings.log_mode = CpuLogMode::counters;
    settings.report = [](const CpuDeviceProblem &problem, void *) {
        std::fprintf(stderr, "%s: %s\n", problem.call, problem.reason);
    };
    g_rig = std::make_unique<Rig>(nullptr);
    g_workers = std::make_unique<Workers>(WORKERS);
    g_rig_with_workers = std::make_unique<Rig>(&g_workers->jobs);
    benchmark::RegisterBenchmark("merged/10000", dispatch_jobs, true, g_rig.get())->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("unmerged/10000", dispatch_jobs, false, g_rig.get())->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("merged_with_workers/10000", dispatch_jobs, true, g_rig_with_workers.get())
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
    benchmark::RegisterBenchmark("floor/dispatch_sort/10000", floor_dispatch_sort)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("floor/buffer_update/800000", floor_buffer_update)->Unit(benchmark::kMillisecond);
    for (int ahead : {0, 8, 16, 32, 64})
        benchmark::RegisterBenchmark("floor/read_jobs/10000", floor_read_jobs)->Arg(ahead)->Unit(benchmark::kMillisecond);
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double merged = reporter.time_of("merged/10000"), unmerged = reporter.time_of("unmerged/10000");
    const double merged_cpu = reporter.cpu_time_of("merged/10000");
    const double unmerged_cpu = reporter.cpu_time_of("unmerged/10000");
    const double fewer = g_draws_per_dispatch[0] > 0 ? g_draws_per_dispatch[1] / g_draws_per_dispatch[0] : 0.0;
    std::printf(
        "\nmerged dispatch of %u jobs with %u batch keys against unmerged (goal: at least 5x faster, 100x fewer "
        "draws)\n  speed-up %.2fx (CPU time %.2fx)   draws %.0f merged, %.0f unmerged (%.1fx fewer)\n",
        JOBS, BATCH_KEYS, merged > 0 ? unmerged / merged : 0.0, merged_cpu > 0 ? unmerged_cpu / merged_cpu : 0.0,
        g_draws_per_dispatch[0], g_draws_per_dispatch[1], fewer);
    // The quickest read of the jobs, whatever the distance it fetches ahead by.
    double read = 0;
    for (int ahead : {0, 8, 16, 32, 64}) {
        const double t = reporter.cpu_time_of("floor/read_jobs/10000/" + std::to_string(ahead));
        if (t > 0 && (read == 0 || t < read))
            read = t;
    }
    const double floor_cpu =
        reporter.cpu_time_of("floor/dispatch_sort/10000") + reporter.cpu_time_of("floor/buffer_update/800000") + read;
    if (floor_cpu > 0 && merged_cpu > 0)
        std::printf("  unavoidable part of a merged dispatch (sort + buffer update + one read of the jobs): %.3f ms CPU, "
                    "%.0f%% of merged; the goal allows %.3f ms, the floor alone gives at most %.2fx\n",
                    floor_cpu, 100.0 * floor_cpu / merged_cpu, unmerged_cpu / 5, unmerged_cpu / floor_cpu);
    const char *const with_workers_name = "merged_with_workers/10000/process_time/real_time";
    const double with_workers = reporter.time_of(with_workers_name);
    if (with_workers > 0 && unmerged > 0)
        std::printf("  with a job manager of %u workers: merged %.3f ms real (%.3f ms CPU of the process), %.2fx faster "
                    "than unmerged in real time\n",
                    WORKERS, with_workers, reporter.cpu_time_of(with_workers_name), unmerged / with_workers);
    g_rig_with_workers.reset();
    g_workers.reset();
    g_rig.reset();
    memory_shutdown();
    return 0;
}
