#include "platform/d3d11/cpu_device_settings.h"

namespace ironfern {

const char *cpu_object_kind_name(CpuObjectKind kind)
{
    switch (kind) {
    case CpuObjectKind::buffer: return "ID3D11Buffer";
    case CpuObjectKind::texture2d: return "ID3D11Texture2D";
    case CpuObjectKind::texture3d: return "ID3D11Texture3D";
    case CpuObjectKind::shader_resource_view: return "ID3D11ShaderResourceView";
    case CpuObjectKind::render_target_view: return "ID3D11RenderTargetView";
    case CpuObjectKind::depth_stencil_view: return "ID3D11DepthStencilView";
    case CpuObjectKind::unordered_access_view: return "ID3D11UnorderedAccessView";
    case CpuObjectKind::query: return "ID3D11Query";
    case CpuObjectKind::count: break;
    }
    return "?";
}

CpuDeviceSettings &cpu_device_settings()
{
    static CpuDeviceSettings settings;
    return settings;
}

} // namespace ironfern
