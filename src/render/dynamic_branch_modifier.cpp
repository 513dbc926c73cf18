#include "render/dynamic_branch_modifier.h"

#include "render/resource_generator.h"

namespace ironfern {

DynamicBranchModifier::DynamicBranchModifier(Allocator &allocator, ResourceGenerator &owner)
    : Modifier(MODIFIER_DYNAMIC_BRANCH), owner(&owner), pass_modifiers(allocator), fail_modifiers(allocator)
{}

DynamicBranchModifier::~DynamicBranchModifier()
{
    destroy_modifiers(pass_modifiers.allocator(), pass_modifiers);
    destroy_modifiers(fail_modifiers.allocator(), fail_modifiers);
}

void DynamicBranchModifier::parse(ConstConfigValue entry, ModifierParseArgs &args, u32 depth)
{
    render_settings = entry.member("render_settings");
    render_caps = entry.member("render_caps");
    shading_environment = entry.member("shading_environment");
    ConstConfigValue pass = entry.member("pass_modifiers");
    ConstConfigValue fail = entry.member("fail_modifiers");
    ResourceGenerator::parse_modifier_list(*owner, pass_modifiers, pass.is_nil() ? entry.member("pass") : pass, args,
                                           depth);
    ResourceGenerator::parse_modifier_list(*owner, fail_modifiers, fail.is_nil() ? entry.member("fail") : fail, args,
                                           depth);
}

} // namespace ironfern
