/*
 * Picks one of two nested modifier lists at each run and executes it. The settings and capability
 * tables are tested first, then the shading environment scalars, and the first mismatch selects
 * the fail list. Parsing and running of nested entries go back through the owning generator's
 * machinery, and the nested modifiers share the caller's run counter, which can end a list early.
 */
#include "render/dynamic_branch_modifier.h"

#include "foundation/id_string.h"
#include "render/render_globals.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"
#include "render/resource_generator_run.h"
#include "render/shader_variable_block.h"

#include <cstring>

namespace ironfern {

DynamicBranchModifier::DynamicBranchModifier(Allocator &allocator, ResourceGenerator &owner)
    : Modifier(MODIFIER_DYNAMIC_BRANCH), owner(&owner), pass_modifiers(allocator), fail_modifiers(allocator)
{}

DynamicBranchModifier::~DynamicBranchModifier()
{
    // The arrays hold plain pointers, so the nested modifiers have to be destroyed before the
    // arrays themselves go.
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
    // The shorter key counts only when the longer one is nil; the two lists are not merged.
    ResourceGenerator::parse_modifier_list(*owner, pass_modifiers, pass.is_nil() ? entry.member("pass") : pass, args,
                                           depth);
    ResourceGenerator::parse_modifier_list(*owner, fail_modifiers, fail.is_nil() ? entry.member("fail") : fail, args,
                                           depth);
}

bool DynamicBranchModifier::holds(ResourceGeneratorContext &context) const
{
    // The namespace is spelled out because the condition members of the same names hide these
    // functions here.
    if (!ironfern::render_settings().matches(render_settings) || !ironfern::render_caps().matches(render_caps))
        return false;
    // With nothing to compare, the branch holds even in a run without variables, and no miss is
    // reported.
    const u32 members = shading_environment.member_count();
    if (members == 0)
        return true;
    if (!context.variables) {
        report_run_miss(context, REPORT_VARIABLES, 0,
                        "A dynamic_branch tests shading environment variables in a run that has none; it takes its "
                        "fail list");
        return false;
    }
    for (u32 i = 0; i < members; ++i) {
        ConstConfigValue wanted = shading_environment.member_value(i);
        f32 value;
        // Scalars are stored as floats, so true is compared as 1.0 and an integer 3 as 3.0.
        if (wanted.blob_type() == ConfigBlobType::Bool)
            value = wanted.value != 0 ? 1.0f : 0.0f;
        else if (wanted.blob_type() == ConfigBlobType::Integer || wanted.blob_type() == ConfigBlobType::Float)
            value = wanted.float_value(0.0f);
        else
            return false;
        const i32 index =
            context.variables->find(SHADER_VARIABLE_SCALAR, IdString32(shading_environment.member_name(i)).id);
        const void *stored = index < 0 ? nullptr : context.variables->value_pointer(SHADER_VARIABLE_SCALAR, index);
        if (!stored)
            return false;
        f32 current;
        std::memcpy(&current, stored, 4);
        // The comparison is exact, without tolerance: a stored 0.49 fails a wanted 0.5, and a NaN
        // fails against everything.
        if (current != value)
            return false;
    }
    return true;
}

void DynamicBranchModifier::run(RenderContext &render_context, u64 base_key, u32 *counter,
                                ResourceGeneratorContext &context)
{
    // The conditions are evaluated once, before the loop, so a nested modifier that changes a
    // variable cannot switch lists halfway through.
    Array<Modifier *> &list = holds(context) ? pass_modifiers : fail_modifiers;
    for (Modifier *m : list) {
        // Tested before each modifier: once the counter is spent, the rest of the list is dropped
        // for this run.
        if (run_counter_spent(context, counter))
            return;
        run_modifier(*owner, *m, render_context, base_key, counter, context, 0);
        *counter += 1;
    }
}

} // namespace ironfern
