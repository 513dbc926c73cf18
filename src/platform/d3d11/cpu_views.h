// The four view kinds of the CPU render device. A view holds a reference on its resource, its description as given
// (or as derived from the resource when none was given) and the resolved range of subresources it covers.
// Used on the device's thread.
#pragma once

#include "platform/d3d11/cpu_object.h"

namespace ironfern {

// The subresources a view covers; for a volume, the depth range of its mip; for a buffer, the element range.
struct CpuViewRange {
    DXGI_FORMAT format;
    std::uint32_t first_mip, mip_count;
    std::uint32_t first_slice, slice_count;
    std::uint32_t first_depth, depth_count;
    std::uint32_t first_element, element_count;
};

template <class Interface, class Desc> class CpuView : public CpuObject<Interface> {
public:
    CpuView(CpuDevice &device, CpuObjectKind kind, ID3D11Resource *resource, const Desc &desc,
            const CpuViewRange &range)
        : CpuObject<Interface>(device, kind, 0), m_resource(resource), m_desc(desc), m_range(range)
    {
        m_resource->AddRef();
    }
    ~CpuView() override { m_resource->Release(); }

    void GetResource(ID3D11Resource **out) override
    {
        if (!out)
            return;
        *out = m_resource;
        m_resource->AddRef();
    }
    void GetDesc(Desc *out) override { *out = m_desc; }

    ID3D11Resource *resource() const { return m_resource; }
    const CpuViewRange &range() const { return m_range; }
    const Desc &desc() const { return m_desc; }

private:
    ID3D11Resource *m_resource;
    Desc m_desc;
    CpuViewRange m_range;
};

using CpuShaderResourceView = CpuView<ID3D11ShaderResourceView, D3D11_SHADER_RESOURCE_VIEW_DESC>;
using CpuRenderTargetView = CpuView<ID3D11RenderTargetView, D3D11_RENDER_TARGET_VIEW_DESC>;
using CpuDepthStencilView = CpuView<ID3D11DepthStencilView, D3D11_DEPTH_STENCIL_VIEW_DESC>;
using CpuUnorderedAccessView = CpuView<ID3D11UnorderedAccessView, D3D11_UNORDERED_ACCESS_VIEW_DESC>;

} // namespace ironfern
