// A 1 MiB round trip through the render device on Vulkan (lavapipe where no GPU answers) next to the same on the CPU
// device and next to two memcpy calls of 1 MiB: UpdateSubresource into a DEFAULT buffer, CopyResource into a STAGING
// buffer, Map READ, a copy out and Unmap. Goal: the Vulkan device within 3x of the two memcpy calls. Absolute times
// are noise on a shared machine; the lines after the runs give the ratios.
#include "platform/d3d11/cpu_device_settings.h"
#include "platform/d3d11/d3d11_interfaces.h"
#include "platform/vulkan/vulkan_device.h"

#include "support/bench_support.h"
#include "support/device_pair.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace bench_vulkan_render_device {

using namespace ironfern;

constexpr UINT BYTES = 1u << 20;

bench_support::MallocAllocator g_allocator;

using Device = bench_support::BenchDevice;
bench_support::DevicePair g_devices;
Device &g_cpu = g_devices.cpu, &g_vulkan = g_devices.vulkan;

void memcpy_round_trip(benchmark::State &state)
{
    std::vector<std::uint8_t> source(BYTES, 7), middle(BYTES), out(BYTES);
    for (auto _ : state) {
        std::memcpy(middle.data(), source.data(), BYTES);
        std::memcpy(out.data(), middle.data(), BYTES);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * BYTES);
}

void round_trip(benchmark::State &state, Device *d)
{
    std::vector<std::uint8_t> source(BYTES, 7), out(BYTES);
    D3D11_BUFFER_DESC gpu{BYTES, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0, 0};
    D3D11_BUFFER_DESC staging_desc{BYTES, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
    ID3D11Buffer *buffer = nullptr, *staging = nullptr;
    if (!d->device || d->device->CreateBuffer(&gpu, nullptr, &buffer) != S_OK ||
        d->device->CreateBuffer(&staging_desc, nullptr, &staging) != S_OK) {
        state.SkipWithError("no device or buffers refused");
        return;
    }
    for (auto _ : state) {
        d->context->UpdateSubresource(buffer, 0, nullptr, source.data(), 0, 0);
        d->context->CopyResource(staging, buffer);
        D3D11_MAPPED_SUBRESOURCE mapped{};
        d->context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped);
        std::memcpy(out.data(), mapped.pData, BYTES);
        d->context->Unmap(staging, 0);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    staging->Release();
    buffer->Release();
    state.SetBytesProcessed(std::int64_t(state.iterations()) * BYTES);
}

} // namespace bench_vulkan_render_device

int main(int argc, char **argv)
{
    using namespace bench_vulkan_render_device;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!g_devices.open(g_allocator))
        return 1;
    benchmark::RegisterBenchmark("memcpy_round_trip_1MiB", memcpy_round_trip)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("cpu_device_round_trip_1MiB", round_trip, &g_cpu)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("vulkan_device_round_trip_1MiB", round_trip, &g_vulkan)->Unit(benchmark::kMicrosecond);
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double copy = reporter.time_of("memcpy_round_trip_1MiB");
    const double cpu = reporter.time_of("cpu_device_round_trip_1MiB");
    const double vulkan = reporter.time_of("vulkan_device_round_trip_1MiB");
    std::printf("\n1 MiB update + copy + Map READ round trip / two memcpy: CPU device %.2fx, Vulkan device %.2fx "
                "(goal for Vulkan: at most 3x)\n",
                copy > 0 ? cpu / copy : 0.0, copy > 0 ? vulkan / copy : 0.0);
    g_devices.close();
    benchmark::Shutdown();
    return 0;
}
