/*
 * Constructs the buffer and texture objects, giving the device's accounting a byte count worked
 * out from the description alone; the bytes themselves exist only after initialize has run on the
 * object's data.
 */
#include "platform/d3d11/cpu_resources.h"

namespace ironfern {

CpuBuffer::CpuBuffer(CpuDevice &device, Allocator &allocator, const D3D11_BUFFER_DESC &desc)
    : CpuObject(device, CpuObjectKind::buffer, desc.ByteWidth), m_desc(desc), m_data(allocator)
{}

CpuTexture1D::CpuTexture1D(CpuDevice &device, Allocator &allocator, const D3D11_TEXTURE1D_DESC &desc)
    : CpuObject(device, CpuObjectKind::texture1d,
                CpuResourceData::layout_size(desc.Format, desc.Width, 1, 1, desc.MipLevels, desc.ArraySize)),
      m_desc(desc), m_data(allocator)
{}

// The layout knows nothing of samples, so the accounted size is multiplied here: 64x64 at 4 bytes
// a pixel and 4 samples counts as 65536 bytes, not 16384. A count of 0 is taken as 1.
CpuTexture2D::CpuTexture2D(CpuDevice &device, Allocator &allocator, const D3D11_TEXTURE2D_DESC &desc)
    : CpuObject(device, CpuObjectKind::texture2d,
                CpuResourceData::layout_size(desc.Format, desc.Width, desc.Height, 1, desc.MipLevels, desc.ArraySize) *
                    (desc.SampleDesc.Count ? desc.SampleDesc.Count : 1)),
      m_desc(desc), m_data(allocator)
{}

CpuTexture3D::CpuTexture3D(CpuDevice &device, Allocator &allocator, const D3D11_TEXTURE3D_DESC &desc)
    : CpuObject(device, CpuObjectKind::texture3d,
                CpuResourceData::layout_size(desc.Format, desc.Width, desc.Height, desc.Depth, desc.MipLevels, 1)),
      m_desc(desc), m_data(allocator)
{}

CpuResourceData *cpu_resource_data(ID3D11Resource *resource)
{
    return cpu_resource_lookup(resource, nullptr);
}

bool cpu_resource_facts(ID3D11Resource *resource, CpuResourceFacts *out)
{
    return cpu_resource_lookup(resource, out) != nullptr;
}

} // namespace ironfern
