// Test access to the CPU render device: a device made on a TestAllocator with problems recorded instead of logged,
// reading any subresource back as bytes, listing live views with their descriptions, failing the Nth creation of a
// kind, and the live-object report as lines. One fixture per test; the device's thread is the test's thread.
#pragma once

#include "platform/d3d11/cpu_device.h"
#include "platform/d3d11/d3d11_interfaces.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ironfern::test {

struct RecordedProblem {
    std::string call;
    HRESULT result;
    std::string reason;
};

class CpuDeviceProbe {
public:
    // Creates a debug device at the settings' level; `adjust` may change the settings first.
    explicit CpuDeviceProbe(void (*adjust)(CpuDeviceSettings &) = nullptr)
    {
        CpuDeviceSettings &settings = cpu_device_settings();
        m_saved = settings;
        settings = CpuDeviceSettings{};
        settings.allocator = &m_allocator;
        settings.report = [](const CpuDeviceProblem &p, void *user) {
            static_cast<CpuDeviceProbe *>(user)->problems.push_back({p.call, p.result, p.reason});
        };
        settings.report_user = this;
        settings.live_report = [](const char *line, void *user) {
            static_cast<CpuDeviceProbe *>(user)->live_lines.push_back(line);
        };
        settings.live_report_user = this;
        if (adjust)
            adjust(settings);
        D3D_FEATURE_LEVEL level{};
        const HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_DEBUG,
                                             nullptr, 0, D3D11_SDK_VERSION, &device, &level, &context);
        EXPECT_EQ(hr, S_OK);
        cpu = cpu_device_of(device);
        cpu_device_settings() = m_saved;
    }

    ~CpuDeviceProbe()
    {
        if (context)
            context->Release();
        if (device)
            device->Release();
        EXPECT_EQ(m_allocator.live_blocks(), 0u) << "the device leaked memory";
    }

    CpuDeviceProbe(const CpuDeviceProbe &) = delete;
    CpuDeviceProbe &operator=(const CpuDeviceProbe &) = delete;

    // The value of a subresource, rows tightly packed.
    std::vector<std::uint8_t> read(ID3D11Resource *resource, UINT subresource)
    {
        std::vector<std::uint8_t> bytes(cpu->read_subresource(resource, subresource, nullptr, 0));
        cpu->read_subresource(resource, subresource, bytes.data(), bytes.size());
        return bytes;
    }

    struct ViewLine {
        CpuObjectKind kind;
        ID3D11Resource *resource;
        std::uint32_t dimension;
        CpuViewRange range;
        // "ID3D11RenderTargetView format 10 dimension 5 mips 1+1 slices 0+2"
        std::string description;
    };
    std::vector<ViewLine> views()
    {
        std::vector<ViewLine> out;
        cpu->visit_views(
            [](const CpuViewListing &v, void *user) {
                const CpuViewRange &r = v.range;
                std::string text = std::string(cpu_object_kind_name(v.kind)) + " format " + std::to_string(r.format) +
                                   " dimension " + std::to_string(v.dimension) + " mips " +
                                   std::to_string(r.first_mip) + "+" + std::to_string(r.mip_count) + " slices " +
                                   std::to_string(r.first_slice) + "+" + std::to_string(r.slice_count);
                static_cast<std::vector<ViewLine> *>(user)->push_back(
                    {v.kind, v.resource, v.dimension, v.range, std::move(text)});
            },
            &out);
        return out;
    }

    void fail_nth_creation(CpuObjectKind kind, std::uint32_t nth) { cpu->fail_creation(kind, nth); }

    std::vector<std::string> live_report()
    {
        live_lines.clear();
        ID3D11Debug *debug = nullptr;
        EXPECT_EQ(device->QueryInterface(&debug), S_OK);
        debug->ReportLiveDeviceObjects(D3D11_RLDO_DETAIL);
        debug->Release();
        return live_lines;
    }

    TestAllocator &allocator() { return m_allocator; }

    ID3D11Device *device = nullptr;
    ID3D11DeviceContext *context = nullptr;
    CpuDevice *cpu = nullptr;
    std::vector<RecordedProblem> problems;
    std::vector<std::string> live_lines;

private:
    TestAllocator m_allocator{"cpu render device test"};
    CpuDeviceSettings m_saved;
};

} // namespace ironfern::test
