/*
 * Supplies the text name for each kind of object the device accounts and owns the one process-wide
 * settings object. The two functions share no state, and the names are string literals, so a
 * caller may keep the pointer for as long as it likes.
 */
#include "platform/d3d11/cpu_device_settings.h"

namespace ironfern {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added kind. The count marker and values outside the enum leave the switch and give "?",
// never null.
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
    case CpuObjectKind::vertex_shader: return "ID3D11VertexShader";
    case CpuObjectKind::hull_shader: return "ID3D11HullShader";
    case CpuObjectKind::domain_shader: return "ID3D11DomainShader";
    case CpuObjectKind::geometry_shader: return "ID3D11GeometryShader";
    case CpuObjectKind::pixel_shader: return "ID3D11PixelShader";
    case CpuObjectKind::compute_shader: return "ID3D11ComputeShader";
    case CpuObjectKind::input_layout: return "ID3D11InputLayout";
    case CpuObjectKind::rasterizer_state: return "ID3D11RasterizerState";
    case CpuObjectKind::depth_stencil_state: return "ID3D11DepthStencilState";
    case CpuObjectKind::blend_state: return "ID3D11BlendState";
    case CpuObjectKind::sampler_state: return "ID3D11SamplerState";
    case CpuObjectKind::command_list: return "ID3D11CommandList";
    case CpuObjectKind::deferred_context: return "ID3D11DeviceContext";
    case CpuObjectKind::texture1d: return "ID3D11Texture1D";
    case CpuObjectKind::count: break;
    }
    return "?";
}

// Built on the first call, which the language makes thread-safe; later reads and writes through
// the returned reference take no lock.
CpuDeviceSettings &cpu_device_settings()
{
    static CpuDeviceSettings settings;
    return settings;
}

} // namespace ironfern
