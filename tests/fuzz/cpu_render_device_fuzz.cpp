// The CPU render device driven by a program of calls (tests/support/cpu_device_ops.h): the engine's data reaches
// the descriptions it is asked to create, so none may crash it, read outside a buffer or leave an object alive.
// The device runs with a 16 MiB budget.
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "support/cpu_device_ops.h"

IRONFERN_FUZZ_TARGET(cpu_render_device)
{
    using namespace ironfern;
    // Every object the input made is released by its end: the allocator fails the target on a block left live.
    fuzz::CheckedAllocator allocator("cpu_render_device");
    CpuDeviceSettings &settings = cpu_device_settings();
    const CpuDeviceSettings kept = settings;
    settings.allocator = &allocator;
    settings.memory_budget = 16u << 20;
    settings.report = [](const CpuDeviceProblem &, void *) {};
    settings.live_report = [](const char *, void *) {};
    ID3D11Device *device = nullptr;
    ID3D11DeviceContext *context = nullptr;
    if (D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device,
                          nullptr, &context) == S_OK) {
        test::run_cpu_device_ops(device, context, data, size);
        context->Release();
        device->Release();
    }
    settings = kept;
}
