#include "render/generate_mips_modifier.h"

#include "render/modifier_keys.h"
#include "render/resource_generator.h"

namespace ironfern {

GenerateMipsModifier::GenerateMipsModifier(Allocator &allocator, ResourceGenerator &owner)
    : Modifier(MODIFIER_GENERATE_MIPS), modifiers(allocator), owner(&owner)
{
}

GenerateMipsModifier::~GenerateMipsModifier() { destroy_modifiers(modifiers.allocator(), modifiers); }

// Levels past MAX_MIP_LEVEL cannot exist (targets are at most 16384 pixels wide); a negative end read as unsigned
// would otherwise make the run loop about four billion times.
u32 GenerateMipsModifier::mip_level(ConstConfigValue value)
{
    const i32 level = i32(value.value);
    return level < 0 ? 0 : level > i32(MAX_MIP_LEVEL) ? MAX_MIP_LEVEL : u32(level);
}

void GenerateMipsModifier::parse(ConstConfigValue entry, ModifierParseArgs &args, u32 depth)
{
    ConstConfigValue target = entry.member("render_target");
    if (!target.is_nil()) {
        render_target = name_id_of(target);
        by_modifiers = false;
        return;
    }
    by_modifiers = true;
    ConstConfigValue range = entry.member("output_mip_range");
    if (range.blob_type() == ConfigBlobType::Integer) {
        first_mip = end_mip = mip_level(range);
    } else if (range.element_type() == u32(ConfigBlobType::Integer) && range.array_size() >= 1) {
        // A one-element range runs nothing: its end is its start.
        first_mip = mip_level(range.element(0));
        end_mip = range.array_size() >= 2 ? mip_level(range.element(1)) : first_mip;
    }
    ResourceGenerator::parse_modifier_list(*owner, modifiers, entry.member("modifiers"), args, depth);
}

} // namespace ironfern
