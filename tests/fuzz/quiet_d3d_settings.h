// The CPU render device and DXGI stand-ins set up as the Direct3D fuzz targets run them: their memory from the
// target's checked allocators, no problem or live-object reports, no present sink. Whatever the target changes in
// either settings block on top of this is put back with the rest when the object goes.
#pragma once

#include "foundation/allocator.h"
#include "platform/d3d11/cpu_device_settings.h"
#include "platform/d3d11/dxgi_settings.h"

namespace ironfern::fuzz {

class QuietD3DSettings {
public:
    QuietD3DSettings(Allocator &device_memory, Allocator &dxgi_memory)
        : m_device(cpu_device_settings()), m_dxgi(dxgi_settings()), m_kept_device(m_device), m_kept_dxgi(m_dxgi)
    {
        m_device.allocator = &device_memory;
        m_device.report = [](const CpuDeviceProblem &, void *) {};
        m_device.live_report = [](const char *, void *) {};
        m_dxgi.allocator = &dxgi_memory;
        m_dxgi.sink = PresentSinkKind::none;
        m_dxgi.live_report = [](const char *, void *) {};
    }
    ~QuietD3DSettings()
    {
        m_device = m_kept_device;
        m_dxgi = m_kept_dxgi;
    }
    QuietD3DSettings(const QuietD3DSettings &) = delete;
    QuietD3DSettings &operator=(const QuietD3DSettings &) = delete;

    CpuDeviceSettings &device() { return m_device; }
    DxgiSettings &dxgi() { return m_dxgi; }

private:
    CpuDeviceSettings &m_device;
    DxgiSettings &m_dxgi;
    const CpuDeviceSettings m_kept_device;
    const DxgiSettings m_kept_dxgi;
};

} // namespace ironfern::fuzz
