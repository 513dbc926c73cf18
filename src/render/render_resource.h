// The descriptor of a GPU resource: handle, format, size and, for a render target whose size follows another
// resource, the followed resource and the scale factors. Owned by whoever creates the resource (render configuration,
// textures, swap chains); the render device reads it, writes its handle word and resolves following targets.
// Plain data, no lock: filled by one thread, read by the renderer thread after the creation was recorded.
// resolve_relative_size cannot fail: a followed resource the device cannot map leaves the descriptor unchanged.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class RenderDevice;

struct RenderResource {
    static constexpr u32 NO_INDEX = 0xffffff;
    static constexpr u32 FORMAT_NONE = 37;

    explicit RenderResource(u32 kind);

    u32 type() const { return handle >> 24; }
    u32 index() const { return handle & NO_INDEX; }

    // Fills format, size, mip levels and multisampling of a following target from the resource it follows, as the
    // device maps that resource in the descriptor's alias map; a following followed resource is resolved first.
    static void resolve_relative_size(RenderResource &descriptor, RenderDevice &device);

    u32 handle;
    u32 format = FORMAT_NONE;
    u32 image_type = 0;
    u32 further = 0;
    u32 width = 0;
    u32 height = 0;
    u32 layers = 0;
    u32 mip_levels = 0;
    i32 alias_map = -1; // the swap chain whose instance this is; -1: none
    u32 creation_flags[3] = {0, 0, 0};
    u32 sample_count = 1;
    u32 sample_quality = 0;
    f32 clear_color[4] = {0, 0, 0, 0};
    // The followed resource of a kind-2 target; a back buffer keeps its window here.
    RenderResource *follows = nullptr;
    f32 width_scale = 0;
    f32 height_scale = 0;
    u32 mip_limit = 0;
};

static_assert(sizeof(RenderResource) == 96, "the create packets copy 72- and 96-byte prefixes");

} // namespace ironfern
