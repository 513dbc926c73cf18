// Presents per second of a 1280x720 swap chain with no sink (the headless window system: frames go nowhere), on the
// Vulkan render device (lavapipe where no GPU answers) next to the CPU device: with nothing drawn (nothing to submit:
// the cost of the call), and with a clear of the buffer each frame (a submission per frame, and the wait for the
// frame three before it). Reported; no goal.
#include "platform/d3d11/dxgi_factory.h"
#include "platform/d3d11/dxgi_settings.h"
#include "platform/vulkan/vulkan_dxgi_factory.h"
#include "platform/window/headless_window_backend.h"

#include "support/bench_support.h"
#include "support/device_pair.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace bench_vulkan_presents {

using namespace ironfern;

bench_support::MallocAllocator g_allocator;
bench_support::DevicePair g_devices;

struct Target {
    bench_support::BenchDevice *device;
    IDXGIFactory1 *factory;
    bool clear; // a clear of the buffer before each present, so each frame submits work
};

HeadlessWindowBackend *g_windows = nullptr;
NativeWindow g_window = 0;

void presents(benchmark::State &state, Target target)
{
    DXGI_SWAP_CHAIN_DESC d{};
    d.BufferDesc = {1280, 720, {60, 1}, DXGI_FORMAT_R8G8B8A8_UNORM, {}, {}};
    d.SampleDesc = {1, 0};
    d.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    d.BufferCount = 2;
    d.OutputWindow = g_window;
    d.Windowed = 1;
    d.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    IDXGISwapChain *chain = nullptr;
    if (!target.device->device || !target.factory ||
        target.factory->CreateSwapChain(target.device->device, &d, &chain) != S_OK) {
        state.SkipWithError("no device or no swap chain");
        return;
    }
    ID3D11Texture2D *buffer = nullptr;
    ID3D11RenderTargetView *view = nullptr;
    chain->GetBuffer(0, &buffer);
    target.device->device->CreateRenderTargetView(buffer, nullptr, &view);
    buffer->Release();
    const float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    for (auto _ : state) {
        if (target.clear)
            target.device->context->ClearRenderTargetView(view, colour);
        if (chain->Present(0, 0) != S_OK) {
            state.SkipWithError("a present failed");
            break;
        }
    }
    view->Release();
    chain->Release();
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}

} // namespace bench_vulkan_presents

int main(int argc, char **argv)
{
    using namespace bench_vulkan_presents;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!g_devices.open(g_allocator))
        return 1;
    HeadlessWindowBackend windows(g_allocator);
    g_windows = &windows;
    WindowDesc w;
    w.rect = {0, 0, 1280, 720};
    g_window = windows.create_window(w);
    dxgi_settings().allocator = &g_allocator;
    dxgi_settings().bridge = &windows;
    dxgi_settings().sink = PresentSinkKind::none;
    IDXGIFactory1 *cpu_factory = nullptr, *vulkan_factory = nullptr;
    CreateDXGIFactory1(&cpu_factory);
    if (g_devices.vulkan.device)
        vulkan_create_dxgi_factory(&vulkan_factory, nullptr);

    benchmark::RegisterBenchmark("cpu_device_presents_1280x720", presents, Target{&g_devices.cpu, cpu_factory, false})
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("vulkan_device_presents_1280x720", presents,
                                 Target{&g_devices.vulkan, vulkan_factory, false})
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("cpu_device_clear_and_present_1280x720", presents,
                                 Target{&g_devices.cpu, cpu_factory, true})
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("vulkan_device_clear_and_present_1280x720", presents,
                                 Target{&g_devices.vulkan, vulkan_factory, true})
        ->Unit(benchmark::kMicrosecond);
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Times are in microseconds.
    const auto per_second = [&](const char *name) {
        const double t = reporter.time_of(name);
        return t > 0 ? 1e6 / t : 0.0;
    };
    std::printf("\nPresents per second, 1280x720, no sink (reported; no goal):\n"
                "  nothing drawn:      CPU device %.0f, Vulkan device %.0f\n"
                "  a clear each frame: CPU device %.0f, Vulkan device %.0f\n",
                per_second("cpu_device_presents_1280x720"), per_second("vulkan_device_presents_1280x720"),
                per_second("cpu_device_clear_and_present_1280x720"),
                per_second("vulkan_device_clear_and_present_1280x720"));
    if (vulkan_factory)
        vulkan_factory->Release();
    if (cpu_factory)
        cpu_factory->Release();
    g_devices.close();
    benchmark::Shutdown();
    return 0;
}
