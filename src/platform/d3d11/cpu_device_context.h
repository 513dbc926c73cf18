// The immediate context of the CPU render device, exact on CPU memory: clears packed per view format, updates,
// copies (block-compressed ones by block), maps with a settable row pitch, a 2x2 box filter for GenerateMips, and
// event queries answered after the device's query delay. Part of its device (its references are the device's).
// Device's thread only. A null or foreign object, or a box outside its resource, is counted as an ignored call,
// reported through the device's hook and changes nothing.
#pragma once

#include "platform/d3d11/d3d11_interfaces.h"

namespace ironfern {

class CpuDevice;
class CpuResourceData;

class CpuDeviceContext final : public ID3D11DeviceContext {
public:
    explicit CpuDeviceContext(CpuDevice &device) : m_device(device) {}
    ~CpuDeviceContext() override = default;

    ULONG AddRef() override;
    ULONG Release() override;
    void GetDevice(ID3D11Device **out_device) override;

    void ClearRenderTargetView(ID3D11RenderTargetView *view, const FLOAT colour[4]) override;
    void ClearDepthStencilView(ID3D11DepthStencilView *view, UINT clear_flags, FLOAT depth, UINT8 stencil) override;
    void UpdateSubresource(ID3D11Resource *destination, UINT subresource, const D3D11_BOX *box, const void *data,
                           UINT row_pitch, UINT depth_pitch) override;
    void CopyResource(ID3D11Resource *destination, ID3D11Resource *source) override;
    void CopySubresourceRegion(ID3D11Resource *destination, UINT destination_subresource, UINT x, UINT y, UINT z,
                               ID3D11Resource *source, UINT source_subresource, const D3D11_BOX *source_box) override;
    HRESULT Map(ID3D11Resource *resource, UINT subresource, D3D11_MAP map_type, UINT map_flags,
                D3D11_MAPPED_SUBRESOURCE *out_mapped) override;
    void Unmap(ID3D11Resource *resource, UINT subresource) override;
    void GenerateMips(ID3D11ShaderResourceView *view) override;
    void Begin(ID3D11Asynchronous *async) override;
    void End(ID3D11Asynchronous *async) override;
    HRESULT GetData(ID3D11Asynchronous *async, void *out_data, UINT data_size, UINT flags) override;
    void ClearState() override;
    void Flush() override;

private:
    CpuDevice &m_device;
};

} // namespace ironfern
