// A bench for render targets on the Direct3D device (the CPU stand-in, or the Vulkan device when the environment
// names it): the device's own resource manager, render target descriptions in one line, subresources read as bytes
// and objects counted by kind; on the CPU stand-in also its views of one resource as short lines
// ("RTV 28/4 m1+1 s0+1": kind, format/dimension, mips and slices) and every context call counted by name (the
// device's destruction included). Going away it destroys the device and checks nothing it made is left.
#pragma once

#include "d3d_device_bench.h"
#include "device_readings.h"

#include "platform/d3d11/cpu_device.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ironfern::test {

inline RenderResource target_description(u32 index, PixelFormat format, u32 image_type, u32 width, u32 height,
                                         u32 depth, u32 mips, u32 samples = 1)
{
    RenderResource d(HANDLE_RENDER_TARGET);
    d.handle = (HANDLE_RENDER_TARGET << 24) | index;
    d.format = format;
    d.image_type = image_type;
    d.width = width;
    d.height = height;
    d.layers = depth;
    d.mip_levels = mips;
    d.sample_count = samples;
    return d;
}

// Call counts by API name, shared by every bench of the process (the hook is a plain function).
inline std::map<std::string, u64> &context_calls()
{
    static std::map<std::string, u64> calls;
    return calls;
}

class TargetBench {
public:
    explicit TargetBench(D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0,
                         void (*adjust)(CpuDeviceSettings &) = nullptr)
        : bench(level)
    {
        context_calls().clear();
        CpuDeviceSettings &settings = cpu_device_settings();
        settings.context_call_hook = [](const char *call, void *) { ++context_calls()[call]; };
        if (adjust)
            adjust(settings);
        device = std::make_unique<D3DRenderDevice>(nullptr);
        EXPECT_TRUE(device->initialize(RenderDeviceSettings()));
        cpu = cpu_device_of(device->device());
        expect_requested_kind(device->device());
    }
    ~TargetBench()
    {
        device.reset();
        context_calls().clear();
    }

    D3DResourceManager &manager() { return device->resource_manager(); }
    RenderTargetRecord *create(RenderResource &d)
    {
        manager().create_resource(&d, nullptr);
        return manager().render_target(d.handle);
    }
    static u64 calls(const char *name)
    {
        auto it = context_calls().find(name);
        return it == context_calls().end() ? 0 : it->second;
    }
    ObjectCounts counts(CpuObjectKind kind) const { return object_counts(device->device(), kind); }
    u64 live(CpuObjectKind kind) const { return counts(kind).live; }

    std::vector<u8> read(ID3D11Resource *resource, u32 subresource)
    {
        return read_subresource(device->device(), device->immediate_context(), resource, subresource);
    }

    // The CPU stand-in's only.
    std::vector<std::string> views_of(const ResourceObject *object)
    {
        if (!cpu) {
            ADD_FAILURE() << "only the CPU stand-in lists its views";
            return {};
        }
        struct Visit {
            ID3D11Resource *resource;
            std::vector<std::string> lines;
        } visit{object ? object->resource() : nullptr, {}};
        cpu->visit_views(
            [](const CpuViewListing &v, void *user) {
                auto &out = *static_cast<Visit *>(user);
                if (!v.resource || v.resource != out.resource)
                    return;
                const char *kind = v.kind == CpuObjectKind::shader_resource_view   ? "SRV"
                                   : v.kind == CpuObjectKind::render_target_view   ? "RTV"
                                   : v.kind == CpuObjectKind::depth_stencil_view   ? "DSV"
                                   : v.kind == CpuObjectKind::unordered_access_view ? "UAV"
                                                                                    : "?";
                const CpuViewRange &r = v.range;
                out.lines.push_back(std::string(kind) + " " + std::to_string(r.format) + "/" +
                                    std::to_string(v.dimension) + " m" + std::to_string(r.first_mip) + "+" +
                                    std::to_string(r.mip_count) + " s" + std::to_string(r.first_slice) + "+" +
                                    std::to_string(r.slice_count));
            },
            &visit);
        return visit.lines;
    }

    // The stand-in's views of `object` are `lines`; on the Vulkan device, which lists no views, the device holds as
    // many live views of each kind as the lines name (for a bench whose only views are that object's).
    void expect_views(const ResourceObject *object, const std::vector<std::string> &lines)
    {
        if (cpu) {
            EXPECT_EQ(views_of(object), lines);
            return;
        }
        const std::pair<const char *, CpuObjectKind> kinds[] = {
            {"SRV", CpuObjectKind::shader_resource_view},
            {"RTV", CpuObjectKind::render_target_view},
            {"DSV", CpuObjectKind::depth_stencil_view},
            {"UAV", CpuObjectKind::unordered_access_view}};
        for (const auto &[name, kind] : kinds) {
            u64 expected = 0;
            for (const std::string &line : lines)
                expected += line.compare(0, 3, name) == 0;
            EXPECT_EQ(live(kind), expected) << name << " views";
        }
    }
    // Calls counted by name on the stand-in; the Vulkan device counts none (a check of them is the stand-in's).
    static bool counts_calls()
    {
        RenderDeviceKind kind = RenderDeviceKind::cpu;
        render_device_requested(&kind);
        return kind == RenderDeviceKind::cpu;
    }

    D3DDeviceBench bench;
    std::unique_ptr<D3DRenderDevice> device;
    CpuDevice *cpu = nullptr; // null on the Vulkan device
};

} // namespace ironfern::test
