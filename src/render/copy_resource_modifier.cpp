#include "render/copy_resource_modifier.h"

#include "render/modifier_keys.h"
#include "render/render_context.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"

namespace ironfern {

namespace copy_resource_detail {

// Element i of a numeric array sets component i; missing elements, and a value that is not an array, keep theirs.
void read_components(ConstConfigValue value, f32 *components, u32 count)
{
    for (u32 i = 0; i < count && i < value.array_size(); ++i)
        components[i] = value.element(i).float_value(components[i]);
}

// fraction x size in texels, truncated; fractions from data outside 0..2^32 texels are held at the ends instead of
// overflowing the conversion.
u32 texel(f32 fraction, u32 size)
{
    const f32 v = fraction * f32(size);
    if (!(v > 0.0f))
        return 0;
    return v >= 4294967040.0f ? 0xffffff00u : u32(v);
}

} // namespace copy_resource_detail

bool CopyResourceModifier::parse(ConstConfigValue entry, const ModifierParseArgs &args)
{
    src = name_id_of(entry.member("src"));
    dest = name_id_of(entry.member("dest"));
    if (src == 0 || dest == 0) {
        log_modifier_left_out("copy_resource", args.generator_name,
                              src == 0 ? "names no \"src\" resource" : "names no \"dest\" resource");
        return false;
    }
    copy_resource_detail::read_components(entry.member("src_rect"), src_rect, 4);
    copy_resource_detail::read_components(entry.member("dest_rect"), dest_rect, 2);
    // One GPU each: "all" is not a source or a destination.
    src_gpu = gpu_mask_of(entry.member("src_gpu"), false);
    dest_gpu = gpu_mask_of(entry.member("dest_gpu"), false);
    return true;
}

void CopyResourceModifier::run(RenderContext &render_context, u64 key, ResourceGeneratorContext &context) const
{
    using copy_resource_detail::texel;
    const void *source = find_run_resource(context, src, i32(context.alias_row));
    const void *destination = find_run_resource(context, dest, i32(context.alias_row));
    if (!source || !destination)
        return;
    const RunResourceExtent s = run_resource_extent(source);
    const RunResourceExtent d = run_resource_extent(destination);
    const CopyRegion region{texel(src_rect[0], s.width),
                            texel(src_rect[1], s.height),
                            0,
                            texel(src_rect[0] + src_rect[2], s.width),
                            texel(src_rect[1] + src_rect[3], s.height),
                            1};
    const TexturePosition position{texel(dest_rect[0], d.width), texel(dest_rect[1], d.height), 0};
    render_context.copy_resource(destination, source, key, &region, &position, QUEUE_GRAPHICS, 0, src_gpu, dest_gpu);
}

} // namespace ironfern
