// A resource manager over an initialised Direct3D device (the CPU stand-in, or the Vulkan device when the
// environment names it), with texture descriptions built in one line, subresources read back as bytes and objects
// counted by kind. Going away it destroys the manager first and checks that neither
// the manager's memory nor any texture, view or input layout is left.
#pragma once

#include "d3d_device_bench.h"
#include "device_readings.h"

#include "platform/d3d11/cpu_device.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/render_resource_context.h"

#include <memory>
#include <vector>

namespace ironfern::test {

inline TextureHeader texture_header(u32 index, PixelFormat format, u32 type, u32 width, u32 height, u32 layers,
                                    u32 mips)
{
    TextureHeader h{};
    h.handle = (HANDLE_TEXTURE << 24) | index;
    h.core.format = format;
    h.core.image_type = type;
    h.core.width = width;
    h.core.height = height;
    h.core.layers = layers;
    h.core.mip_levels = mips;
    return h;
}

class ResourceBench {
public:
    // `device_allocator`, when given, serves the Direct3D device in place of the bench's device memory (one that
    // several threads may use at once, say).
    explicit ResourceBench(Allocator *device_allocator) : ResourceBench(D3D_FEATURE_LEVEL_11_0, device_allocator) {}
    explicit ResourceBench(D3D_FEATURE_LEVEL level_cap = D3D_FEATURE_LEVEL_11_0, Allocator *device_allocator = nullptr)
        : bench(level_cap)
    {
        if (device_allocator)
            cpu_device_settings().allocator = vulkan_device_settings().allocator = device_allocator;
        EXPECT_TRUE(device.initialize(RenderDeviceSettings()));
        manager = std::make_unique<D3DResourceManager>(device, memory);
        cpu = cpu_device_of(device.device());
        expect_requested_kind(device.device());
    }
    ~ResourceBench()
    {
        manager.reset();
        EXPECT_EQ(memory.live_blocks(), 0u) << "the resource manager leaked";
        for (CpuObjectKind kind : {CpuObjectKind::texture2d, CpuObjectKind::texture3d,
                                   CpuObjectKind::shader_resource_view, CpuObjectKind::input_layout})
            EXPECT_EQ(counts(kind).live, 0u) << "a device object outlived the manager";
    }

    ObjectCounts counts(CpuObjectKind kind) const { return object_counts(device.device(), kind); }
    u64 refusals() const { return refusal_count(device.device()); }
    std::vector<u8> read_resource(ID3D11Resource *resource, u32 subresource)
    {
        return read_subresource(device.device(), device.immediate_context(), resource, subresource);
    }
    std::vector<u8> read(u32 handle, u32 subresource)
    {
        TextureRecord *record = manager->texture(handle);
        EXPECT_TRUE(record && record->texture && record->texture->resource());
        return record && record->texture ? read_resource(record->texture->resource(), subresource) : std::vector<u8>{};
    }
    void create(const TextureHeader &h, const std::vector<const void *> *pointers = nullptr)
    {
        Array<const void *> data(memory);
        if (pointers)
            for (const void *p : *pointers)
                data.push_back(p);
        manager->create_resource(&h, pointers ? &data : nullptr);
    }

    D3DDeviceBench bench;
    TestAllocator memory{"resource manager"};
    D3DRenderDevice device{nullptr};
    std::unique_ptr<D3DResourceManager> manager;
    CpuDevice *cpu = nullptr; // null on the Vulkan device
};

} // namespace ironfern::test
