#include "render/copy_resource_modifier.h"

#include "render/modifier_keys.h"
#include "render/resource_generator.h"

namespace ironfern {

namespace copy_resource_detail {

// Element i of a numeric array sets component i; missing elements, and a value that is not an array, keep theirs.
void read_components(ConstConfigValue value, f32 *components, u32 count)
{
    for (u32 i = 0; i < count && i < value.array_size(); ++i)
        components[i] = value.element(i).float_value(components[i]);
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

} // namespace ironfern
