/*
 * Reads three stereo settings from a configuration entry and later records them as one
 * render-context command; without a parse, run records the member defaults.
 */
#include "render/stereo_mode_modifier.h"

#include "render/render_context.h"

namespace ironfern {

namespace stereo_mode_detail {

// The type must be exactly Integer: a number stored as another type is not converted but replaced
// by the fallback.
u32 integer_member(ConstConfigValue entry, const char *name, u32 fallback)
{
    ConstConfigValue v = entry.member(name);
    return v.blob_type() == ConfigBlobType::Integer ? v.value : fallback;
}

} // namespace stereo_mode_detail

void StereoModeModifier::parse(ConstConfigValue entry)
{
    num_views = stereo_mode_detail::integer_member(entry, "num_views", 1);
    render_target_index_offset = stereo_mode_detail::integer_member(entry, "render_target_index_offset", 1);
    independent_viewport_mask = entry.member("independent_viewport_mask").bool_value(false);
}

void StereoModeModifier::run(RenderContext &render_context, u64 key) const
{
    render_context.set_single_pass_stereo_mode(key, GPU_ALL, num_views, render_target_index_offset,
                                               independent_viewport_mask ? 1 : 0);
}

} // namespace ironfern
