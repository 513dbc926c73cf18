// The creation rules of the CPU render device: each check answers the API's code and the rule that failed, so a
// refusal can be counted and reported. Views also get their description completed (when none was given) and the
// range of subresources they cover. Pure checks, any thread; they never touch the resource's bytes.
#pragma once

#include "platform/d3d11/cpu_views.h"

namespace ironfern {

struct CreationVerdict {
    HRESULT result;     // S_OK when the description may be created
    const char *reason; // the rule that failed, null when accepted
};

// What a view's rules check of its resource. Buffers: width is the byte width, format UNKNOWN; one-dimensional
// textures: height 1.
struct ResourceShape {
    D3D11_RESOURCE_DIMENSION dimension;
    DXGI_FORMAT format;
    std::uint32_t width, height, depth, mips, slices, samples;
    bool cube;
    UINT binds, misc, stride;
    // A swap chain's back buffer: it alone may be seen through the sRGB partner of its format.
    bool back_buffer;
};

// Lets the view rules read the resources of another device, so both devices enforce the same rules. A source
// answers false for resources that are not its own. Up to four sources; adding one twice keeps one. Any thread.
using ResourceShapeSource = bool (*)(ID3D11Resource *resource, ResourceShape *out_shape);
void add_resource_shape_source(ResourceShapeSource source);

// Full mip chain length of an extent.
std::uint32_t full_mip_count(std::uint32_t width, std::uint32_t height, std::uint32_t depth);

// A resource of more bytes than the API's resource-size limit (2048 MiB) is refused, whatever memory is free.
CreationVerdict check_resource_size(std::uint64_t bytes);
CreationVerdict check_buffer(const D3D11_BUFFER_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial_data);
// Fills *out_mips with the mip count actually made (MipLevels 0 means the full chain).
CreationVerdict check_texture1d(const D3D11_TEXTURE1D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial_data,
                                D3D_FEATURE_LEVEL level, std::uint32_t *out_mips);
CreationVerdict check_texture2d(const D3D11_TEXTURE2D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial_data,
                                D3D_FEATURE_LEVEL level, std::uint32_t *out_mips);
CreationVerdict check_texture3d(const D3D11_TEXTURE3D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial_data,
                                D3D_FEATURE_LEVEL level, std::uint32_t *out_mips);

CreationVerdict check_shader_resource_view(ID3D11Resource *resource, const D3D11_SHADER_RESOURCE_VIEW_DESC *desc,
                                           D3D11_SHADER_RESOURCE_VIEW_DESC *out_desc, CpuViewRange *out_range);
CreationVerdict check_render_target_view(ID3D11Resource *resource, const D3D11_RENDER_TARGET_VIEW_DESC *desc,
                                         D3D11_RENDER_TARGET_VIEW_DESC *out_desc, CpuViewRange *out_range);
CreationVerdict check_depth_stencil_view(ID3D11Resource *resource, const D3D11_DEPTH_STENCIL_VIEW_DESC *desc,
                                         D3D11_DEPTH_STENCIL_VIEW_DESC *out_desc, CpuViewRange *out_range);
CreationVerdict check_unordered_access_view(ID3D11Resource *resource, const D3D11_UNORDERED_ACCESS_VIEW_DESC *desc,
                                            D3D11_UNORDERED_ACCESS_VIEW_DESC *out_desc, CpuViewRange *out_range);

CreationVerdict check_query(const D3D11_QUERY_DESC *desc);
// The bytes GetData writes for a query of an accepted kind.
UINT query_data_size(D3D11_QUERY kind);

} // namespace ironfern
