/*
 * Builds mip levels during a run, either with one device call or by running nested modifiers level
 * by level. parse chooses the form and records it in by_modifiers, which run then follows. Both
 * forms take their sort keys from the caller's counter, and the nested loop moves that counter on
 * as it records. During the loop the context borrows a temporary variable block, and the outer
 * block is put back after each level.
 */
#include "render/generate_mips_modifier.h"

#include "render/modifier_keys.h"
#include "render/render_context.h"
#include "render/render_resource.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"
#include "render/resource_generator_run.h"
#include "render/shader_variable_block.h"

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
    // Read as signed first, so -1 becomes level 0 and 40 becomes 16.
    const i32 level = i32(value.value);
    return level < 0 ? 0 : level > i32(MAX_MIP_LEVEL) ? MAX_MIP_LEVEL : u32(level);
}

void GenerateMipsModifier::parse(ConstConfigValue entry, ModifierParseArgs &args, u32 depth)
{
    // A named target wins: the range and the nested list of the same entry are then not read.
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

void GenerateMipsModifier::run(RenderContext &render_context, u64 base_key, u32 *counter,
                               ResourceGeneratorContext &context)
{
    // This form uses one key and leaves the counter as it found it; a target that is not found
    // records nothing.
    if (!by_modifiers) {
        if (const void *target = find_run_resource(context, render_target))
            render_context.generate_mips(static_cast<const RenderResource *>(target),
                                         modifier_sort_key(base_key, *counter), GPU_ALL);
        return;
    }
    ShaderVariableBlock *outer = context.variables;
    // The end is exclusive: a range of [1, 4] runs levels 1, 2 and 3.
    for (u32 level = first_mip; level < end_mip && !run_counter_spent(context, counter); ++level) {
        ShaderVariableBlock block(owner->allocator());
        if (outer)
            block.merge_declarations(*outer);
        // Declarations come before finalize_layout and values after it, because a value needs its
        // variable's place in the finished layout.
        block.add_variable({SHADER_VARIABLE_INTEGER, 1, SOURCE_MIP_VARIABLE});
        block.finalize_layout();
        if (outer)
            block.copy_matching_values(*outer);
        block.set_integer_by_name(SOURCE_MIP_VARIABLE, i32(level - 1));
        context.variables = &block;
        for (Modifier *m : modifiers) {
            if (run_counter_spent(context, counter))
                break;
            run_modifier(*owner, *m, render_context, base_key, counter, context, level);
            *counter += 1;
        }
        // The block dies at the end of this iteration, so the context must stop pointing at it
        // here, also after the early break.
        context.variables = outer;
    }
}

} // namespace ironfern
