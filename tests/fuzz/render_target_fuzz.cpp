// Render targets on the Direct3D device, from descriptions the render configuration (outside data) decides: the
// input is a program of 16-byte steps that create targets of any format, kind, size, slice and mip count, binding,
// usage and sampling, read them back (into exact blocks and into buffers of any stated size), write them from
// buffers of exactly the description's pixels, copy them through the copy cache and release them. Nothing may
// crash, read or write outside a block, or leave a device object or a block alive when the device goes. The stand-in
// device runs with a 16 MiB budget.
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "quiet_d3d_settings.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"

#include <cstring>

namespace ironfern::fuzz::render_target_fuzz {

constexpr u32 SLOTS = 8;
constexpr u64 MAX_WRITE_BYTES = 1u << 20;

void run(D3DRenderDevice &device, Allocator &allocator, const u8 *data, size_t size)
{
    D3DResourceManager &manager = device.resource_manager();
    RenderResource targets[SLOTS] = {RenderResource(HANDLE_RENDER_TARGET), RenderResource(HANDLE_RENDER_TARGET),
                                     RenderResource(HANDLE_RENDER_TARGET), RenderResource(HANDLE_RENDER_TARGET),
                                     RenderResource(HANDLE_RENDER_TARGET), RenderResource(HANDLE_RENDER_TARGET),
                                     RenderResource(HANDLE_RENDER_TARGET), RenderResource(HANDLE_RENDER_TARGET)};
    for (size_t at = 0; at + 16 <= size; at += 16) {
        const u8 *s = data + at;
        RenderResource &t = targets[s[1] % SLOTS];
        const u32 mip = s[14] % 18, slice = s[15] % 9;
        switch (s[0] % 6) {
        case 0: {
            t = RenderResource(s[1] & 0x80 ? HANDLE_BACK_BUFFER : HANDLE_RENDER_TARGET);
            t.handle = (t.type() << 24) | (s[1] % SLOTS);
            t.format = s[2] % 40;
            t.image_type = s[3] % 4;
            t.width = u32(s[4]) | u32(s[5]) << 8;
            t.height = u32(s[6]) | u32(s[7]) << 8;
            t.layers = s[8];
            t.mip_levels = s[9] % 17;
            t.creation_flags[0] = s[10] % 3;
            t.creation_flags[1] = s[11] % 33;
            t.creation_flags[2] = s[12] % 4;
            t.sample_count = s[13] % 9;
            t.sample_quality = s[13] >> 6;
            manager.create_resource(&t, nullptr);
            break;
        }
        case 1: {
            void *block = nullptr;
            device.allocate_and_read_back(&t, allocator, &block, s[2] & 1, mip, slice, 0);
            allocator.deallocate(block);
            break;
        }
        case 2: {
            const u32 stated = u32(s[4]) | u32(s[5]) << 8 | u32(s[6]) << 16;
            const u32 bytes = stated < (1u << 20) ? stated : 1u << 20;
            void *block = allocator.allocate(bytes ? bytes : 1, 4).pointer;
            device.read_back(&t, block, bytes, s[2] & 1, mip, slice, 0);
            allocator.deallocate(block);
            break;
        }
        case 3: {
            // The caller's side of the contract: exactly the description's pixels.
            const u64 bytes = u64(pixel_format_bits_per_pixel(t.format) / 8) * (t.width ? t.width : 1) * t.height;
            if (bytes == 0 || bytes > MAX_WRITE_BYTES)
                break;
            void *block = allocator.allocate(bytes, 4).pointer;
            std::memset(block, s[2], bytes);
            device.write_render_target(t, block);
            allocator.deallocate(block);
            break;
        }
        case 4:
            if (RenderTargetRecord *record = manager.render_target(t.handle)) {
                i32 allowance = s[2] & 1 ? -1 : 1;
                manager.render_target_copy(device.immediate_context(), allowance, t, *record);
            }
            break;
        default: manager.release_resource(&t.handle); break;
        }
    }
    manager.copy_cache().clear();
}

} // namespace ironfern::fuzz::render_target_fuzz

IRONFERN_FUZZ_TARGET(render_target)
{
    using namespace ironfern;
    fuzz::CheckedAllocator allocator("render_target");
    fuzz::QuietD3DSettings quiet(allocator, allocator);
    quiet.device().memory_budget = 16u << 20;
    D3DRenderDevice device(nullptr);
    if (device.initialize(RenderDeviceSettings()))
        fuzz::render_target_fuzz::run(device, allocator, data, size);
}
