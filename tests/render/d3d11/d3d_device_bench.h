// A bench for the Direct3D device: the render device (the CPU device, or the Vulkan device when
// IRONFERN_RENDER_DEVICE names it) and DXGI on test allocators, a small adapter table (an adapter with two outputs and
// a render-only one; on the Vulkan device its outputs are the first Vulkan adapter's), the log recorded, and
// capability tables to export into. Going away it restores the process-wide settings and checks that nothing DXGI or
// Direct3D made is left alive.
#pragma once

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "platform/d3d11/cpu_device_settings.h"
#include "platform/d3d11/dxgi_settings.h"
#include "platform/vulkan/vulkan_device.h"
#include "render/render_variable.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ironfern::test {

inline const DxgiModeEntry k_bench_modes[] = {{1280, 720, 60, 1}, {1920, 1080, 60, 1}};
inline const DxgiOutputEntry k_bench_outputs[] = {
    {u"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, k_bench_modes, 2, 0},
    {u"\\\\.\\DISPLAY2", {1920, 0, 3200, 720}, k_bench_modes, 1, 1},
};
inline const DxgiAdapterEntry k_bench_adapters[] = {
    {u"Primary GPU", 0x1002, 0x73bf, 8ull << 30, k_bench_outputs, 2},
    {u"Render-only GPU", 0x10de, 0x1eb8, 4ull << 30, nullptr, 0},
};
inline const DxgiAdapterTable k_bench_table{k_bench_adapters, 2};

struct LoggedMessage {
    LogLevel level;
    std::string category, text;
};

class D3DDeviceBench {
public:
    explicit D3DDeviceBench(D3D_FEATURE_LEVEL level_cap = D3D_FEATURE_LEVEL_11_0)
    {
        m_saved_device = cpu_device_settings();
        CpuDeviceSettings &device = cpu_device_settings();
        device = CpuDeviceSettings{};
        device.allocator = &device_memory;
        device.level_cap = level_cap;
        device.report = [](const CpuDeviceProblem &, void *) {};
        device.live_report = [](const char *, void *) {};

        m_saved_vulkan = vulkan_device_settings();
        vulkan_device_settings().allocator = &device_memory;
        vulkan_device_settings().live_report = [](const char *, void *) {};

        m_saved_dxgi = dxgi_settings();
        DxgiSettings &dxgi = dxgi_settings();
        dxgi = DxgiSettings{};
        dxgi.allocator = &dxgi_memory;
        dxgi.adapters = &k_bench_table;
        dxgi.sink = PresentSinkKind::none;
        dxgi.live_report = [](const char *, void *) {};

        set_log_sink(
            [](LogLevel level, const char *category, const char *text, void *user) {
                static_cast<D3DDeviceBench *>(user)->log.push_back({level, category, text});
            },
            this);
    }

    ~D3DDeviceBench()
    {
        set_log_sink(nullptr, nullptr);
        for (int k = 0; k < int(DxgiObjectKind::count); ++k)
            EXPECT_EQ(live_dxgi_objects(DxgiObjectKind(k)), 0u) << dxgi_object_kind_name(DxgiObjectKind(k));
        EXPECT_EQ(device_memory.live_blocks(), 0u) << "a Direct3D device or object is still alive";
        EXPECT_EQ(dxgi_memory.live_blocks(), 0u);
        cpu_device_settings() = m_saved_device;
        vulkan_device_settings() = m_saved_vulkan;
        dxgi_settings() = m_saved_dxgi;
    }

    D3DDeviceBench(const D3DDeviceBench &) = delete;
    D3DDeviceBench &operator=(const D3DDeviceBench &) = delete;

    std::vector<LoggedMessage> messages_in(const char *category) const
    {
        std::vector<LoggedMessage> out;
        for (const LoggedMessage &m : log)
            if (m.category == category)
                out.push_back(m);
        return out;
    }

    static u32 id(const char *name) { return IdString32(name).id; }

    TestAllocator device_memory{"cpu device"};
    TestAllocator dxgi_memory{"dxgi"};
    std::vector<LoggedMessage> log;

private:
    CpuDeviceSettings m_saved_device;
    VulkanDeviceSettings m_saved_vulkan;
    DxgiSettings m_saved_dxgi;
};

} // namespace ironfern::test
