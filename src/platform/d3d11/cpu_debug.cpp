/*
 * Forwards reference counting and the live-object report to the owning device, ignoring the
 * report's flags argument.
 */
#include "platform/d3d11/cpu_debug.h"

#include "platform/d3d11/cpu_device.h"

namespace ironfern {

ULONG CpuDebug::AddRef()
{
    return m_device.AddRef();
}
ULONG CpuDebug::Release()
{
    return m_device.Release();
}

HRESULT CpuDebug::ReportLiveDeviceObjects(UINT)
{
    m_device.report_live_objects();
    return S_OK;
}

} // namespace ironfern
