/*
 * Works out the size, format and mip count of a render target that follows another resource. The
 * followed resource is looked up through the device and, if it follows something itself, is
 * resolved first, so sizes flow from the end of the chain back to the descriptor.
 */
#include "render/render_resource.h"

#include "render/render_device.h"

#include <cmath>

namespace ironfern {

// The kind goes in the top byte and the low 24 bits are all ones, meaning no index yet: kind 2
// gives 0x02ffffff.
RenderResource::RenderResource(u32 kind) : handle(kind << 24 | NO_INDEX) {}

void RenderResource::resolve_relative_size(RenderResource &descriptor, RenderDevice &device)
{
    if (!descriptor.follows)
        return;
    RenderResource *f = device.resolve_render_target(descriptor.follows, descriptor.alias_map);
    if (!f)
        return;
    // Chains are short; a cycle would be a configuration fault, cut it at a fixed depth.
    static thread_local u32 depth = 0;
    // The depth counter is shared by the nested calls on this thread, so it has to go up before
    // the call and down after it.
    if (f->type() == 2 && f->follows && depth < 64) {
        ++depth;
        resolve_relative_size(*f, device);
        --depth;
    }
    // Saved first because the next line overwrites it; a descriptor that names a format keeps it,
    // and only FORMAT_NONE inherits.
    u32 own_format = descriptor.format;
    descriptor.format = f->format;
    descriptor.image_type = f->image_type;
    descriptor.further = f->further;
    descriptor.layers = f->layers;
    if (own_format != FORMAT_NONE)
        descriptor.format = own_format;
    f64 w = std::floor(f64(f->width) * f64(descriptor.width_scale));
    f64 h = std::floor(f64(f->height) * f64(descriptor.height_scale));
    auto clamp = [](f64 v) -> u32 { return v < 1 ? 1u : v > 4294967295.0 ? 0xffffffffu : u32(v); };
    descriptor.width = clamp(w);
    descriptor.height = clamp(h);
    // Counts the halvings of the larger side down to 1: 1920 x 1080 gives 11 levels, which
    // mip_limit may cut.
    u32 largest = descriptor.width > descriptor.height ? descriptor.width : descriptor.height;
    u32 levels = 1;
    while (largest >>= 1)
        ++levels;
    descriptor.mip_levels = levels < descriptor.mip_limit ? levels : descriptor.mip_limit;
    descriptor.sample_count = f->sample_count;
    descriptor.sample_quality = f->sample_quality;
}

} // namespace ironfern
