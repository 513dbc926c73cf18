// The CPU render device's transfers against the C library doing the same bytes, in the same run:
// - a 1 MiB UpdateSubresource into a staging texture, then Map READ, a copy out and Unmap, against two memcpy calls of
//   1 MiB (in and out); goal: within 1.5x;
// - ClearRenderTargetView of an RGBA16F target at three sizes up to 3840 x 2160, against memset of the same bytes;
//   goal: the clear costs the same at any size (a cleared subresource keeps its value, not bytes, until read).
// Absolute times are noise on a shared machine; the table after the runs gives the ratios.
#include "platform/d3d11/cpu_device.h"
#include "platform/d3d11/d3d11_interfaces.h"

#include "support/bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace bench_cpu_render_device {

using namespace ironfern;

constexpr UINT SIDE = 512; // 512 x 512 x 4 bytes = 1 MiB
// The cast comes first, so the product is formed in std::size_t: 512 * 512 * 4 = 1048576.
constexpr std::size_t BYTES = std::size_t(SIDE) * SIDE * 4;

// main hands its address to the device settings; at namespace scope it outlives the device, which
// main releases before it returns.
bench_support::MallocAllocator g_allocator;
// main fills both pointers before it runs the benchmarks, and the functions below use them without
// a null check.
ID3D11Device *g_device = nullptr;
ID3D11DeviceContext *g_context = nullptr;

// The baseline copies through a middle buffer so that it moves the bytes twice, as the device does
// on its way in and out. The vectors are written when built, so first-touch page costs fall
// outside the timed loop.
void memcpy_round_trip(benchmark::State &state)
{
    std::vector<std::uint8_t> source(BYTES, 7), middle(BYTES), out(BYTES);
    for (auto _ : state) {
        std::memcpy(middle.data(), source.data(), BYTES);
        std::memcpy(out.data(), middle.data(), BYTES);
        // Without these two calls the compiler could see that nothing reads the result and drop
        // the copies.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * BYTES);
}

void device_round_trip(benchmark::State &state)
{
    std::vector<std::uint8_t> source(BYTES, 7), out(BYTES);
    // A staging texture takes no bind flags, and Map READ needs the CPU read flag. The texture is
    // made once, outside the timed loop, so its creation is not measured.
    D3D11_TEXTURE2D_DESC d{SIDE,
                           SIDE,
                           1,
                           1,
                           DXGI_FORMAT_R8G8B8A8_UNORM,
                           {1, 0},
                           D3D11_USAGE_STAGING,
                           0,
                           D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE,
                           0};
    ID3D11Texture2D *staging = nullptr;
    if (g_device->CreateTexture2D(&d, nullptr, &staging) != S_OK) {
        state.SkipWithError("texture refused");
        return;
    }
    for (auto _ : state) {
        // A null box means the whole subresource, and the row pitch is 512 * 4 = 2048 bytes; the
        // depth pitch has no meaning for a 2D texture.
        g_context->UpdateSubresource(staging, 0, nullptr, source.data(), SIDE * 4, 0);
        D3D11_MAPPED_SUBRESOURCE mapped{};
        g_context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped);
        std::memcpy(out.data(), mapped.pData, BYTES);
        // The copy has to come before Unmap, which ends the validity of pData, and Unmap before
        // the next iteration's update of the same subresource.
        g_context->Unmap(staging, 0);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    staging->Release();
    state.SetBytesProcessed(std::int64_t(state.iterations()) * BYTES);
}

struct Size {
    UINT width, height;
};
// Benchmarks receive an index into this table as their argument, and main prints with the same
// index. Entry 0 is the reference for the size comparison, so it must stay the smallest label
// printed there, 256x256.
const Size SIZES[] = {{256, 256}, {1920, 1080}, {3840, 2160}};

void memset_target(benchmark::State &state)
{
    const Size size = SIZES[state.range(0)];
    // Four 16-bit channels make 8 bytes a texel: 256 x 256 gives 524288 bytes, 3840 x 2160 gives
    // 66355200.
    std::vector<std::uint8_t> target(std::size_t(size.width) * size.height * 8);
    for (auto _ : state) {
        std::memset(target.data(), 0x3c, target.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
}

void clear_target(benchmark::State &state)
{
    const Size size = SIZES[state.range(0)];
    // The resource is typeless, so the view description below has to name the float format; a null
    // description could not supply one.
    D3D11_TEXTURE2D_DESC d{size.width,
                           size.height,
                           1,
                           1,
                           DXGI_FORMAT_R16G16B16A16_TYPELESS,
                           {1, 0},
                           D3D11_USAGE_DEFAULT,
                           D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE,
                           0,
                           0};
    ID3D11Texture2D *target = nullptr;
    ID3D11RenderTargetView *view = nullptr;
    D3D11_RENDER_TARGET_VIEW_DESC vd{};
    vd.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    vd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
    // The || stops at the first failure, so no view is asked of a texture that was not created.
    if (g_device->CreateTexture2D(&d, nullptr, &target) != S_OK ||
        g_device->CreateRenderTargetView(target, &vd, &view) != S_OK) {
        state.SkipWithError("target refused");
        return;
    }
    float colour[4] = {0.25f, 0.5f, 1.0f, 1.0f};
    for (auto _ : state) {
        // The red channel moves by an exact binary step, 0.25 to 0.2509765625 on the first clear,
        // so successive clears carry different values.
        colour[0] += 1.0f / 1024.0f;
        g_context->ClearRenderTargetView(view, colour);
        benchmark::ClobberMemory();
    }
    view->Release();
    target->Release();
}

} // namespace bench_cpu_render_device

int main(int argc, char **argv)
{
    using namespace bench_cpu_render_device;
    // Initialize removes the flags it knows from argv; whatever is left is reported next and ends
    // the program before a device exists.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The allocator and the report callback are set before D3D11CreateDevice, so they are in place
    // while the device is made.
    CpuDeviceSettings &settings = cpu_device_settings();
    settings.allocator = &g_allocator;
    // Problems go to stderr, apart from the ratio table on stdout.
    settings.report = [](const CpuDeviceProblem &problem, void *) {
        std::fprintf(stderr, "%s: %s\n", problem.call, problem.reason);
    };
    if (D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &g_device,
                          nullptr, &g_context) != S_OK)
        return 1;
    benchmark::RegisterBenchmark("memcpy_round_trip_1MiB", memcpy_round_trip)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("device_round_trip_1MiB", device_round_trip)->Unit(benchmark::kMicrosecond);
    // Arg(i) appends the index to the name, as in clear_rgba16f/2; the table below rebuilds these
    // names to look up the times, so both places must change together.
    for (long i = 0; i < 3; ++i) {
        benchmark::RegisterBenchmark("memset_rgba16f", memset_target)->Arg(i)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("clear_rgba16f", clear_target)->Arg(i)->Unit(benchmark::kMicrosecond);
    }
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double copy = reporter.time_of("memcpy_round_trip_1MiB");
    const double round = reporter.time_of("device_round_trip_1MiB");
    // Ratios with a denominator that is not positive print as 0 instead of dividing by it.
    std::printf("\n1 MiB update + Map READ round trip / two memcpy: %.2fx (goal: at most 1.5x)\n",
                copy > 0 ? round / copy : 0.0);
    const double small_clear = reporter.time_of("clear_rgba16f/0");
    for (long i = 0; i < 3; ++i) {
        char clear_name[32], fill_name[32];
        std::snprintf(clear_name, sizeof clear_name, "clear_rgba16f/%ld", i);
        std::snprintf(fill_name, sizeof fill_name, "memset_rgba16f/%ld", i);
        const double clear = reporter.time_of(clear_name);
        const double fill = reporter.time_of(fill_name);
        // The first ratio is in scientific notation because it can be tiny: 100 ns against 1 ms is
        // 1.00e-04.
        std::printf("RGBA16F %ux%u: clear / memset %.2ex, clear / clear at 256x256 %.2fx (goal: 1x at any size)\n",
                    SIZES[i].width, SIZES[i].height, fill > 0 ? clear / fill : 0.0,
                    small_clear > 0 ? clear / small_clear : 0.0);
    }
    g_context->Release();
    g_device->Release();
    benchmark::Shutdown();
    return 0;
}
