// The buffers and textures of the CPU render device: each keeps its creation description and its bytes
// (CpuResourceData). cpu_resource_data() finds the bytes behind any ID3D11Resource of this device and answers null
// for foreign or null objects. Used on the device's thread.
#pragma once

#include "platform/d3d11/cpu_object.h"
#include "platform/d3d11/cpu_resource_data.h"

#include <typeinfo>

namespace ironfern {

// What the device needs of any resource, whatever its dimension.
struct CpuResourceFacts {
    D3D11_RESOURCE_DIMENSION dimension;
    D3D11_USAGE usage;
    UINT bind_flags;
    UINT cpu_access;
    UINT misc_flags;
    UINT sample_count;
};

class CpuBuffer final : public CpuObject<ID3D11Buffer> {
public:
    CpuBuffer(CpuDevice &device, Allocator &allocator, const D3D11_BUFFER_DESC &desc);
    void GetType(D3D11_RESOURCE_DIMENSION *out) override { *out = D3D11_RESOURCE_DIMENSION_BUFFER; }
    void GetDesc(D3D11_BUFFER_DESC *out) override { *out = m_desc; }
    CpuResourceData &data() { return m_data; }
    const D3D11_BUFFER_DESC &desc() const { return m_desc; }

private:
    D3D11_BUFFER_DESC m_desc;
    CpuResourceData m_data;
};

class CpuTexture1D final : public CpuObject<ID3D11Texture1D> {
public:
    CpuTexture1D(CpuDevice &device, Allocator &allocator, const D3D11_TEXTURE1D_DESC &desc);
    void GetType(D3D11_RESOURCE_DIMENSION *out) override { *out = D3D11_RESOURCE_DIMENSION_TEXTURE1D; }
    void GetDesc(D3D11_TEXTURE1D_DESC *out) override { *out = m_desc; }
    CpuResourceData &data() { return m_data; }
    const D3D11_TEXTURE1D_DESC &desc() const { return m_desc; }

private:
    D3D11_TEXTURE1D_DESC m_desc;
    CpuResourceData m_data;
};

class CpuTexture2D final : public CpuObject<ID3D11Texture2D> {
public:
    CpuTexture2D(CpuDevice &device, Allocator &allocator, const D3D11_TEXTURE2D_DESC &desc);
    void GetType(D3D11_RESOURCE_DIMENSION *out) override { *out = D3D11_RESOURCE_DIMENSION_TEXTURE2D; }
    void GetDesc(D3D11_TEXTURE2D_DESC *out) override { *out = m_desc; }
    CpuResourceData &data() { return m_data; }
    const D3D11_TEXTURE2D_DESC &desc() const { return m_desc; }
    // Set once by the swap chain that made it, before the texture is handed out.
    void mark_back_buffer() { m_back_buffer = true; }
    bool back_buffer() const { return m_back_buffer; }

private:
    D3D11_TEXTURE2D_DESC m_desc;
    CpuResourceData m_data;
    bool m_back_buffer = false;
};

class CpuTexture3D final : public CpuObject<ID3D11Texture3D> {
public:
    CpuTexture3D(CpuDevice &device, Allocator &allocator, const D3D11_TEXTURE3D_DESC &desc);
    void GetType(D3D11_RESOURCE_DIMENSION *out) override { *out = D3D11_RESOURCE_DIMENSION_TEXTURE3D; }
    void GetDesc(D3D11_TEXTURE3D_DESC *out) override { *out = m_desc; }
    CpuResourceData &data() { return m_data; }
    const D3D11_TEXTURE3D_DESC &desc() const { return m_desc; }

private:
    D3D11_TEXTURE3D_DESC m_desc;
    CpuResourceData m_data;
};

namespace cpu_resources_detail {

// Every resource class is final, so its exact type decides: one type_info compare per class where a dynamic_cast
// walks the hierarchy (Map and Unmap ask on every call). A foreign object matches none.
template <class T> T *exact(ID3D11Resource *resource)
{
    return typeid(*resource) == typeid(T) ? static_cast<T *>(resource) : nullptr;
}

} // namespace cpu_resources_detail

// The bytes behind a resource of this device and, when out_facts is not null, its facts: null for null or foreign
// resources.
[[gnu::always_inline]] inline CpuResourceData *cpu_resource_lookup(ID3D11Resource *resource,
                                                                   CpuResourceFacts *out_facts)
{
    using cpu_resources_detail::exact;
    if (!resource)
        return nullptr;
    if (auto *b = exact<CpuBuffer>(resource)) {
        const D3D11_BUFFER_DESC &d = b->desc();
        if (out_facts)
            *out_facts = {D3D11_RESOURCE_DIMENSION_BUFFER, d.Usage, d.BindFlags, d.CPUAccessFlags, d.MiscFlags, 1};
        return &b->data();
    }
    if (auto *t = exact<CpuTexture2D>(resource)) {
        const D3D11_TEXTURE2D_DESC &d = t->desc();
        if (out_facts)
            *out_facts = {D3D11_RESOURCE_DIMENSION_TEXTURE2D,
                          d.Usage,
                          d.BindFlags,
                          d.CPUAccessFlags,
                          d.MiscFlags,
                          d.SampleDesc.Count};
        return &t->data();
    }
    if (auto *t = exact<CpuTexture1D>(resource)) {
        const D3D11_TEXTURE1D_DESC &d = t->desc();
        if (out_facts)
            *out_facts = {D3D11_RESOURCE_DIMENSION_TEXTURE1D, d.Usage, d.BindFlags, d.CPUAccessFlags, d.MiscFlags, 1};
        return &t->data();
    }
    if (auto *t = exact<CpuTexture3D>(resource)) {
        const D3D11_TEXTURE3D_DESC &d = t->desc();
        if (out_facts)
            *out_facts = {D3D11_RESOURCE_DIMENSION_TEXTURE3D, d.Usage, d.BindFlags, d.CPUAccessFlags, d.MiscFlags, 1};
        return &t->data();
    }
    return nullptr;
}

CpuResourceData *cpu_resource_data(ID3D11Resource *resource);
// False for null or foreign resources.
bool cpu_resource_facts(ID3D11Resource *resource, CpuResourceFacts *out_facts);

} // namespace ironfern
