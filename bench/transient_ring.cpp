// Transient geometry streamed through a context executor's vertex ring on the CPU render device, against memcpy of
// the same bytes, in the same run: each append copies one 1 KiB block of vertices (64 vertices of 16 bytes) after
// the previous one and the ring is rewound every 1 MiB, as a frame's present does; the memcpy side copies the block
// to the same advancing offset of a 1 MiB buffer. Goal: the ring moves at least 50 % of memcpy's bytes per second.
// Absolute times are noise on a shared machine; the line after the runs gives the ratio of the medians of five
// interleaved repetitions unless the command line sets its own.
#include "foundation/memory.h"
#include "platform/d3d11/cpu_device_context.h"
#include "platform/d3d11/cpu_device_settings.h"
#include "render/d3d11/d3d_context_executor.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"

#include "support/bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace bench_transient_ring {

using namespace ironfern;

constexpr u32 BLOCK = 1024;
constexpr u32 FRAME = 1u << 20;

bench_support::MallocAllocator g_allocator;
D3DRenderDevice *g_device = nullptr;

void memcpy_blocks(benchmark::State &state)
{
    std::vector<u8> source(BLOCK, 7), target(FRAME);
    u32 position = 0;
    for (auto _ : state) {
        std::memcpy(target.data() + position, source.data(), BLOCK);
        position = position + BLOCK == FRAME ? 0 : position + BLOCK;
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * BLOCK);
}

void ring_appends(benchmark::State &state)
{
    std::vector<u8> source(BLOCK, 7);
    BufferRecord record;
    record.transient = 1;
    record.live = 1;
    record.transient_data = source.data();
    record.format = 16;
    record.count = BLOCK / 16;
    D3DContextExecutor executor(*g_device, g_device->resource_manager(), g_allocator);
    executor.set_context(g_device->immediate_context());
    u32 appended = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(executor.vertex_ring().append(record));
        if ((appended += BLOCK) == FRAME) {
            executor.rewind_transient_rings();
            appended = 0;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * BLOCK);
}

} // namespace bench_transient_ring

int main(int argc, char **argv)
{
    using namespace bench_transient_ring;
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    memory_startup();
    CpuDeviceSettings &settings = cpu_device_settings();
    settings.allocator = &g_allocator;
    settings.log_mode = CpuLogMode::counters;
    settings.report = [](const CpuDeviceProblem &problem, void *) {
        std::fprintf(stderr, "%s: %s\n", problem.call, problem.reason);
    };
    int result = 0;
    {
        D3DRenderDevice device(nullptr);
        g_device = &device;
        if (!device.initialize(RenderDeviceSettings())) {
            std::fprintf(stderr, "the render device did not initialise\n");
            result = 1;
        } else {
            benchmark::RegisterBenchmark("memcpy_1KiB_blocks", memcpy_blocks);
            benchmark::RegisterBenchmark("ring_append_1KiB_blocks", ring_appends);
            bench_support::RecordingReporter reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
            const double copy = reporter.time_of("memcpy_1KiB_blocks");
            const double ring = reporter.time_of("ring_append_1KiB_blocks");
            const double copy_cpu = reporter.cpu_time_of("memcpy_1KiB_blocks");
            const double ring_cpu = reporter.cpu_time_of("ring_append_1KiB_blocks");
            std::printf("\nring append throughput / memcpy throughput (goal: at least 50 %%):\n"
                        "  by real time %.0f %%, by CPU time %.0f %%\n",
                        ring > 0 ? 100.0 * copy / ring : 0.0, ring_cpu > 0 ? 100.0 * copy_cpu / ring_cpu : 0.0);
        }
        device.shutdown();
        g_device = nullptr;
    }
    memory_shutdown();
    benchmark::Shutdown();
    return result;
}
