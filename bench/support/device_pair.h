// The two render devices the device benchmarks compare, made on one allocator: the CPU device (required) and the
// Vulkan device (absent, with a line saying why, where no driver answers). Main thread only.
#pragma once

#include "platform/d3d11/cpu_device_settings.h"
#include "platform/d3d11/d3d11_interfaces.h"
#include "platform/vulkan/vulkan_device.h"

#include <cstdio>

namespace bench_support {

struct BenchDevice {
    ironfern::ID3D11Device *device = nullptr;
    ironfern::ID3D11DeviceContext *context = nullptr;
};

struct DevicePair {
    BenchDevice cpu, vulkan;

    // False when the CPU device could not be made.
    bool open(ironfern::Allocator &allocator)
    {
        using namespace ironfern;
        cpu_device_settings().allocator = &allocator;
        vulkan_device_settings().allocator = &allocator;
        if (D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &cpu.device,
                              nullptr, &cpu.context) != S_OK)
            return false;
        const char *reason = nullptr;
        if (vulkan_create_device(0, 0, nullptr, 0, &vulkan.device, nullptr, &vulkan.context, &reason) != S_OK)
            std::printf("no Vulkan device: %s\n", reason ? reason : "unknown");
        return true;
    }

    // Releases both; called before the benchmark library shuts down (not at exit, after the driver's own teardown).
    void close()
    {
        for (BenchDevice *d : {&cpu, &vulkan}) {
            if (d->context)
                d->context->Release();
            if (d->device)
                d->device->Release();
            *d = {};
        }
    }
};

} // namespace bench_support
