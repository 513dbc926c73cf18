// A DXGI test bench: a CPU device (CpuDeviceProbe), a headless window system as the window bridge, DXGI settings
// that allocate from a TestAllocator, present to no sink and collect the live-object report as lines. Restores the
// process-wide settings when it goes and checks that nothing DXGI made is left.
#pragma once

#include "platform/d3d11/dxgi_factory.h"
#include "platform/d3d11/dxgi_interfaces.h"
#include "platform/d3d11/swap_chain.h"
#include "platform/window/headless_window_backend.h"
#include "support/cpu_device_probe.h"

#include <string>
#include <vector>

namespace ironfern::test {

class DxgiFixture {
public:
    explicit DxgiFixture(void (*adjust_device)(CpuDeviceSettings &) = nullptr) : probe(adjust_device)
    {
        m_saved = dxgi_settings();
        DxgiSettings &s = dxgi_settings();
        s = DxgiSettings{};
        s.allocator = &allocator;
        s.bridge = &windows;
        s.sink = PresentSinkKind::none;
        s.live_report = [](const char *line, void *user) {
            static_cast<DxgiFixture *>(user)->m_live_lines.push_back(line);
        };
        s.live_report_user = this;
    }

    ~DxgiFixture()
    {
        for (int k = 0; k < int(DxgiObjectKind::count); ++k)
            EXPECT_EQ(live_dxgi_objects(DxgiObjectKind(k)), 0u) << dxgi_object_kind_name(DxgiObjectKind(k));
        dxgi_settings() = m_saved;
    }

    IDXGIFactory1 *factory()
    {
        IDXGIFactory1 *f = nullptr;
        EXPECT_EQ(CreateDXGIFactory1(&f), S_OK);
        return f;
    }

    NativeWindow window(i32 width, i32 height)
    {
        WindowDesc desc;
        desc.title = "dxgi";
        desc.rect = {100, 50, width, height};
        return windows.create_window(desc);
    }

    static DXGI_SWAP_CHAIN_DESC chain_desc(NativeWindow window)
    {
        DXGI_SWAP_CHAIN_DESC d{};
        d.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        d.SampleDesc = {1, 0};
        d.BufferUsage = DXGI_USAGE_SHADER_INPUT | DXGI_USAGE_RENDER_TARGET_OUTPUT;
        d.BufferCount = 2;
        d.OutputWindow = window;
        d.Windowed = 1;
        d.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
        d.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH;
        return d;
    }

    // The lines of report_live_dxgi_objects that start with `prefix`.
    std::vector<std::string> live_lines(const std::string &prefix = "live ")
    {
        m_live_lines.clear();
        report_live_dxgi_objects();
        std::vector<std::string> out;
        for (const std::string &line : m_live_lines)
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line);
        return out;
    }

    TestAllocator allocator{"dxgi test"};
    HeadlessWindowBackend windows{allocator};
    CpuDeviceProbe probe;

private:
    DxgiSettings m_saved;
    std::vector<std::string> m_live_lines;
};

} // namespace ironfern::test
