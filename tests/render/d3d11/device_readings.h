// What a test reads of either render device without reaching into it: the count of live and made objects of a kind, the
// count of refused creations, and a subresource's bytes (rows tightly packed, depth slices one after the other). The
// CPU device answers from its own accounting and memory; the Vulkan device from its counters and, for bytes, through
// a staging copy mapped for reading on the immediate context, as a game would read it back. The device's thread only.
#pragma once

#include "platform/d3d11/cpu_device.h"
#include "platform/d3d11/dxgi_format_table.h"
#include "platform/vulkan/render_device_choice.h"
#include "platform/vulkan/vulkan_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace ironfern::test {

struct ObjectCounts {
    std::uint64_t live = 0;
    std::uint64_t created = 0; // the CPU device also counts refused creations; the Vulkan device only made ones
};

inline ObjectCounts object_counts(ID3D11Device *device, CpuObjectKind kind)
{
    if (CpuDevice *cpu = cpu_device_of(device))
        return {cpu->counters(kind).live, cpu->counters(kind).created};
    if (VulkanDevice *vulkan = vulkan_device_of(device))
        return {vulkan->counters(kind).live, vulkan->counters(kind).created};
    ADD_FAILURE() << "no render device to count objects on";
    return {};
}

// Creations the device refused, whatever the call.
inline std::uint64_t refusal_count(ID3D11Device *device)
{
    if (CpuDevice *cpu = cpu_device_of(device))
        return cpu->refusals();
    if (VulkanDevice *vulkan = vulkan_device_of(device))
        return vulkan->refusals();
    ADD_FAILURE() << "no render device to count refusals on";
    return 0;
}

// Fails the calling test when `device` is not of the kind IRONFERN_RENDER_DEVICE names (the CPU device when unset).
inline void expect_requested_kind(ID3D11Device *device)
{
    RenderDeviceKind kind = RenderDeviceKind::cpu;
    render_device_requested(&kind);
    EXPECT_EQ(vulkan_device_of(device) != nullptr, kind == RenderDeviceKind::vulkan)
        << "the render device is not of the kind the environment names";
}

namespace readings_detail {

// A texture's description made CPU-readable and created through `create` (desc, out); null when refused.
template <class Texture, class Desc, class Create>
ID3D11Resource *staging_texture(ID3D11Resource *resource, Create create)
{
    Desc d;
    static_cast<Texture *>(resource)->GetDesc(&d);
    d.Usage = D3D11_USAGE_STAGING, d.BindFlags = 0, d.CPUAccessFlags = D3D11_CPU_ACCESS_READ, d.MiscFlags = 0;
    Texture *out = nullptr;
    if (create(&d, &out) != S_OK)
        return nullptr;
    return out;
}

// A staging twin of `resource` (same shape, CPU-readable); null when the device refuses it.
inline ID3D11Resource *staging_twin(ID3D11Device *device, ID3D11Resource *resource, D3D11_RESOURCE_DIMENSION kind)
{
    if (kind == D3D11_RESOURCE_DIMENSION_BUFFER) {
        D3D11_BUFFER_DESC d;
        static_cast<ID3D11Buffer *>(resource)->GetDesc(&d);
        d = {d.ByteWidth, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
        ID3D11Buffer *out = nullptr;
        return device->CreateBuffer(&d, nullptr, &out) == S_OK ? out : nullptr;
    }
    if (kind == D3D11_RESOURCE_DIMENSION_TEXTURE1D)
        return staging_texture<ID3D11Texture1D, D3D11_TEXTURE1D_DESC>(
            resource, [&](auto *d, auto **out) { return device->CreateTexture1D(d, nullptr, out); });
    if (kind == D3D11_RESOURCE_DIMENSION_TEXTURE2D)
        return staging_texture<ID3D11Texture2D, D3D11_TEXTURE2D_DESC>(
            resource, [&](auto *d, auto **out) { return device->CreateTexture2D(d, nullptr, out); });
    return staging_texture<ID3D11Texture3D, D3D11_TEXTURE3D_DESC>(
        resource, [&](auto *d, auto **out) { return device->CreateTexture3D(d, nullptr, out); });
}

struct SubresourceShape {
    std::uint64_t row_bytes = 0;
    std::uint32_t rows = 0, depth = 1;
};

inline SubresourceShape subresource_shape(ID3D11Resource *resource, D3D11_RESOURCE_DIMENSION kind, UINT subresource)
{
    const auto level = [](UINT size, UINT mip) { return size >> mip ? size >> mip : 1u; };
    if (kind == D3D11_RESOURCE_DIMENSION_BUFFER) {
        D3D11_BUFFER_DESC d;
        static_cast<ID3D11Buffer *>(resource)->GetDesc(&d);
        return {d.ByteWidth, 1, 1};
    }
    if (kind == D3D11_RESOURCE_DIMENSION_TEXTURE1D) {
        D3D11_TEXTURE1D_DESC d;
        static_cast<ID3D11Texture1D *>(resource)->GetDesc(&d);
        return {format_row_bytes(d.Format, level(d.Width, subresource % d.MipLevels)), 1, 1};
    }
    if (kind == D3D11_RESOURCE_DIMENSION_TEXTURE2D) {
        D3D11_TEXTURE2D_DESC d;
        static_cast<ID3D11Texture2D *>(resource)->GetDesc(&d);
        const UINT mip = subresource % d.MipLevels;
        return {format_row_bytes(d.Format, level(d.Width, mip)), format_row_count(d.Format, level(d.Height, mip)), 1};
    }
    D3D11_TEXTURE3D_DESC d;
    static_cast<ID3D11Texture3D *>(resource)->GetDesc(&d);
    const UINT mip = subresource % d.MipLevels;
    return {format_row_bytes(d.Format, level(d.Width, mip)), format_row_count(d.Format, level(d.Height, mip)),
            level(d.Depth, mip)};
}

} // namespace readings_detail

inline std::vector<std::uint8_t> read_subresource(ID3D11Device *device, ID3D11DeviceContext *context,
                                                  ID3D11Resource *resource, UINT subresource)
{
    std::vector<std::uint8_t> bytes;
    if (!resource)
        return bytes;
    if (CpuDevice *cpu = cpu_device_of(device)) {
        bytes.resize(cpu->read_subresource(resource, subresource, nullptr, 0));
        cpu->read_subresource(resource, subresource, bytes.data(), bytes.size());
        return bytes;
    }
    D3D11_RESOURCE_DIMENSION kind = D3D11_RESOURCE_DIMENSION_UNKNOWN;
    resource->GetType(&kind);
    ID3D11Resource *staging = readings_detail::staging_twin(device, resource, kind);
    if (!staging) {
        ADD_FAILURE() << "no staging copy to read through";
        return bytes;
    }
    context->CopyResource(staging, resource);
    const readings_detail::SubresourceShape shape = readings_detail::subresource_shape(resource, kind, subresource);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (context->Map(staging, subresource, D3D11_MAP_READ, 0, &mapped) == S_OK) {
        bytes.resize(shape.row_bytes * shape.rows * shape.depth);
        std::uint8_t *out = bytes.data();
        for (std::uint32_t z = 0; z < shape.depth; ++z)
            for (std::uint32_t r = 0; r < shape.rows; ++r, out += shape.row_bytes)
                std::memcpy(out, static_cast<const std::uint8_t *>(mapped.pData) + z * mapped.DepthPitch +
                                     r * mapped.RowPitch,
                            shape.row_bytes);
        context->Unmap(staging, subresource);
    } else {
        ADD_FAILURE() << "Map READ of the staging copy failed";
    }
    staging->Release();
    return bytes;
}

} // namespace ironfern::test
