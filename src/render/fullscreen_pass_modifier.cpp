/*
 * Turns one entry of the render configuration into a pass description and a quad, and draws that
 * pass on request. parse fills the members; run copies the description, adds what only the run
 * knows (mip level, instance count, material or shader) and hands the copy to
 * FullscreenPassState::render. The description holds bare pointers into the three name arrays, so
 * parse has to come before run and the arrays must not change in between.
 */
#include "render/fullscreen_pass_modifier.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/modifier_keys.h"
#include "render/render_material.h"
#include "render/render_material_lookup.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"
#include "render/run_resource_binding.h"
#include "render/shader_manager.h"

namespace ironfern {

FullscreenPassModifier::FullscreenPassModifier(Allocator &allocator)
    : Modifier(MODIFIER_FULLSCREEN_PASS), allocator(&allocator), input(allocator), uav(allocator), output(allocator),
      shader(allocator)
{
}

FullscreenPassModifier::~FullscreenPassModifier()
{
    shader.release();
}

void FullscreenPassModifier::parse(ConstConfigValue entry, ModifierParseArgs &args)
{
    material = name_id_of(entry.member("material"));
    // Id 0 stands for no material, and only then is the pass's own shader bound; run makes the
    // same test to choose between the two.
    if (material == 0)
        bind_modifier_shader(entry, shader, args.shader_manager);

    ConstConfigValue depth = entry.member("depth_stencil_target");
    if (!depth.is_nil())
        description.depth_stencil_target = name_id_of(depth);
    description.respect_dest_viewport = entry.member("respect_dest_viewport").bool_value(true);
    description.respect_src_viewport = entry.member("respect_src_viewport").bool_value(true);
    ConstConfigValue rect = entry.member("dest_rect");
    const u32 element_type = rect.element_type();
    // Fewer than four numbers leave the quad over the whole destination, as an absent member does.
    if (rect.array_size() >= 4 &&
        (element_type == u32(ConfigBlobType::Float) || element_type == u32(ConfigBlobType::Integer))) {
        // The rectangle is given in fractions of the whole target, so the run's viewport must not
        // shrink it again. This overrides the member read above and has to come after it. A
        // dest_rect of 0.5, 0, 0.5, 1 covers the right half of the target.
        description.respect_dest_viewport = false;
        has_dest_rect = true;
    }
    description.clear_flags = parse_modifier_clear_flags(entry.member("clear_flags"));

    const FullscreenRect dest = has_dest_rect ? FullscreenRect{rect.element(0).float_value(0.0f),
                                                               rect.element(1).float_value(0.0f),
                                                               rect.element(2).float_value(0.0f),
                                                               rect.element(3).float_value(0.0f)}
                                              : FullscreenRect{};
    FullscreenPassState::create(pass_state, *allocator, args.resource_context, has_dest_rect ? &dest : nullptr);

    // An integer of -3 becomes 0, which run draws as one instance; a string is kept as an id until
    // run looks it up.
    ConstConfigValue count = entry.member("instances");
    if (count.blob_type() == ConfigBlobType::Integer)
        instances = i32(count.value) > 0 ? count.value : 0; // a negative count would ask for ~4 billion instances
    else if (count.blob_type() == ConfigBlobType::String)
        instances = name_id_of(count);
    parse_name_list(entry.member("input"), ' ', input);
    parse_name_list(entry.member("uav"), ' ', uav);
    parse_name_list(entry.member("output"), ' ', output);
    warn_past_bound_resources("fullscreen_pass", args.generator_name, input.size(), uav.size());

    // The pointers are taken once the three lists are filled, since an array that grows may move
    // its storage.
    description.inputs = input.data();
    description.input_count = input.size();
    description.uavs = uav.data();
    description.uav_count = uav.size();
    description.outputs = output.data();
    description.output_count = output.size();
}

void FullscreenPassModifier::run(RenderContext &render_context, u64 key, ResourceGeneratorContext &context,
                                 u32 output_mip_level)
{
    const RenderMaterial *material_object = nullptr;
    if (material != 0) {
        material_object = context.materials ? context.materials->find(material) : nullptr;
        // Named values are plain 64-bit numbers; the one found here has to be the address of a
        // live RenderMaterial.
        if (!material_object && context.named_values) {
            const u32 slot = context.named_values->find(material);
            if (slot != HashMap<u32, u64>::END)
                material_object = reinterpret_cast<const RenderMaterial *>(uintptr_t(context.named_values->value(slot)));
        }
        if (!material_object) {
            report_run_miss(context, REPORT_MATERIAL, material,
                            format_message("A fullscreen_pass names material %s, which the run finds neither among its "
                                           "materials nor in its named values; the pass is skipped",
                                           format_id32(IdString32::from_id(material))));
            // Nothing has been recorded yet, so a skipped pass does not clear its targets either.
            return;
        }
    }
    u32 count = instances;
    if (context.named_values) {
        const u32 slot = context.named_values->find(instances);
        if (slot != HashMap<u32, u64>::END)
            count = u32(context.named_values->value(slot));
    }
    // The mip level, count and material go into a copy, so the parsed description serves the next
    // run unchanged.
    FullscreenPassDescription pass = description;
    pass.output_mip_level = output_mip_level;
    pass.instance_count = count == 0 ? 1 : count;
    pass.material = material_object;
    pass.shader = material_object ? nullptr : &shader;
    FullscreenPassState::render(pass_state, pass, render_context, key, context);
}

} // namespace ironfern
