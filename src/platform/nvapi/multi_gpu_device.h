// The multi-GPU device the vendor library hands out for VR rendering over two linked GPUs: calls that reach only
// the GPUs of a mask (bit 0 GPU 0, bit 1 GPU 1). The library's own object; the device that asked for it ends it
// with Destroy. Never made on this platform (NvAPI_D3D11_CreateMultiGPUDevice fails), so code that uses it
// compiles and stays unreachable. The immediate context's thread.
#pragma once

#include "platform/d3d11/d3d11_interfaces.h"

namespace ironfern {

class ID3D11MultiGPUDevice {
public:
    virtual void Destroy() = 0;
    // The GPUs that the context's following commands reach.
    virtual void SetGPUMask(ID3D11DeviceContext *context, std::uint32_t gpu_mask) = 0;
    // Per shader stage (0 vertex ... 5 compute) and GPU.
    virtual void SetConstantBuffers(ID3D11DeviceContext *context, std::uint32_t stage, std::uint32_t gpu_mask,
                                    std::uint32_t first_slot, std::uint32_t count, ID3D11Buffer *const *buffers) = 0;
    virtual void SetViewports(ID3D11DeviceContext *context, std::uint32_t gpu_mask, std::uint32_t count,
                              const D3D11_VIEWPORT *viewports) = 0;
    virtual void SetScissorRects(ID3D11DeviceContext *context, std::uint32_t gpu_mask, std::uint32_t count,
                                 const RECT *rects) = 0;
    virtual void CopySubresourceRegion(ID3D11DeviceContext *context, ID3D11Resource *destination,
                                       std::uint32_t destination_subresource, std::uint32_t source_gpu,
                                       std::uint32_t destination_gpu_mask, std::uint32_t x, std::uint32_t y,
                                       std::uint32_t z, ID3D11Resource *source, std::uint32_t source_subresource,
                                       const D3D11_BOX *source_box) = 0;

protected:
    ~ID3D11MultiGPUDevice() = default;
};

} // namespace ironfern
