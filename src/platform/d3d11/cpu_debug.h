// The debug interface of a CPU render device made with D3D11_CREATE_DEVICE_DEBUG: part of the device (its
// references are the device's) and only a door to CpuDevice::report_live_objects. Device's thread.
#pragma once

#include "platform/d3d11/d3d11_interfaces.h"

namespace ironfern {

class CpuDevice;

class CpuDebug final : public ID3D11Debug {
public:
    explicit CpuDebug(CpuDevice &device) : m_device(device) {}
    ~CpuDebug() override = default;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT ReportLiveDeviceObjects(UINT flags) override;

private:
    CpuDevice &m_device;
};

} // namespace ironfern
