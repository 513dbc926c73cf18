/*
 * Runs generators by walking their modifiers and handing each one to the code for its type.
 * Control goes from run_resource_generators, which gives a layer's generator its own copy of the
 * resource set, through ResourceGeneratorSet::run, which finds the generator by name id, to
 * ResourceGenerator::run and run_modifier. One counter, passed by pointer, is shared by a whole
 * generator run, nested modifiers included, and supplies the part of the sort key that keeps their
 * draws in order. The context is changed on the way down (reports, resources) and put back on the
 * way up.
 */
#include "render/resource_generator_run.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/add_atlas_texture_modifier.h"
#include "render/atlased_shadow_mapping.h"
#include "render/cascaded_shadow_mapping.h"
#include "render/clustered_shading.h"
#include "render/compute_kernel_modifier.h"
#include "render/copy_resource_modifier.h"
#include "render/deferred_shading.h"
#include "render/dynamic_branch_modifier.h"
#include "render/extension_factory_registry.h"
#include "render/fence_modifier.h"
#include "render/find_global_light_modifier.h"
#include "render/fullscreen_pass_modifier.h"
#include "render/generate_mips_modifier.h"
#include "render/mesh_renderer_modifier.h"
#include "render/plugin_modifier.h"
#include "render/render_device.h"
#include "render/render_resource_set.h"
#include "render/resource_generator_set.h"
#include "render/resource_swap_modifier.h"
#include "render/shader_manager.h"
#include "render/stereo_mode_modifier.h"
#include "render/stream_capture.h"

namespace ironfern {

bool run_counter_spent(ResourceGeneratorContext &context, const u32 *counter)
{
    // The limit itself is still allowed: 511 << 46 fills bits 46 to 54, while 512 << 46 would set
    // bit 55.
    if (*counter <= MAX_RUN_COUNTER)
        return false;
    // The name id is a fixed 0, so all overruns share one report key: a set logs the first of
    // them, whichever generator caused it, and stays quiet until its reports are cleared.
    report_run_miss(context, REPORT_COUNTER, 0,
                    format_message("A resource generator dispatches more than %u modifiers in one run (nested ones and "
                                   "mip levels counted); the rest are skipped, their sort keys would reach into the "
                                   "next layer's",
                                   MAX_RUN_COUNTER));
    return true;
}

// Dispatches on type() with unchecked casts, so a modifier's type must match its class. Modifiers
// that can use several keys get base_key and the counter and build keys themselves; those that
// record under one key get the finished key; those that only change the context get neither. An
// unknown type does nothing, yet its caller still moves the counter on.
void run_modifier(ResourceGenerator &, Modifier &modifier, RenderContext &render_context, u64 base_key, u32 *counter,
                  ResourceGeneratorContext &context, u32 output_mip_level)
{
    // ResourceGenerator::run makes the same test before each call. It is repeated here for
    // modifiers that are dispatched from inside another one, where the counter may have passed the
    // limit since.
    if (run_counter_spent(context, counter))
        return;
    const u64 key = modifier_sort_key(base_key, *counter);
    switch (modifier.type()) {
    case MODIFIER_DYNAMIC_BRANCH:
        static_cast<DynamicBranchModifier &>(modifier).run(render_context, base_key, counter, context);
        return;
    case MODIFIER_FULLSCREEN_PASS:
        static_cast<FullscreenPassModifier &>(modifier).run(render_context, key, context, output_mip_level);
        return;
    case MODIFIER_MESH_RENDERER:
        static_cast<MeshRendererModifier &>(modifier).run(render_context, key, context);
        return;
    case MODIFIER_GENERATE_MIPS:
        static_cast<GenerateMipsModifier &>(modifier).run(render_context, base_key, counter, context);
        return;
    case MODIFIER_PLUGIN: static_cast<PluginModifier &>(modifier).run(render_context, key, context); return;
    case MODIFIER_COMPUTE_KERNEL:
        static_cast<ComputeKernelModifier &>(modifier).run(render_context, key, context);
        return;
    case MODIFIER_RESOURCE_SWAP: static_cast<ResourceSwapModifier &>(modifier).run(context); return;
    case MODIFIER_FIND_GLOBAL_LIGHT: static_cast<FindGlobalLightModifier &>(modifier).run(context); return;
    case MODIFIER_FENCE: static_cast<FenceModifier &>(modifier).run(render_context, key); return;
    case MODIFIER_COPY_RESOURCE:
        static_cast<CopyResourceModifier &>(modifier).run(render_context, key, context);
        return;
    case MODIFIER_EXTENSION:
        run_extension_modifier(modifier, render_context, base_key, counter, context, output_mip_level);
        return;
    case MODIFIER_NV_SET_SINGLE_PASS_STEREO_MODE:
        static_cast<StereoModeModifier &>(modifier).run(render_context, key);
        return;
    case MODIFIER_ADD_ATLAS_TEXTURE: static_cast<AddAtlasTextureModifier &>(modifier).run(context); return;
    case MODIFIER_CLUSTERED_SHADING: static_cast<ClusteredShading &>(modifier).run(render_context, context); return;
    case MODIFIER_CASCADED_SHADOW_MAPPING:
        static_cast<CascadedShadowMapping &>(modifier).run(base_key, counter, context);
        return;
    case MODIFIER_ATLASED_SHADOW_MAPPING:
        static_cast<AtlasedShadowMapping &>(modifier).run(render_context, key, context);
        return;
    case MODIFIER_DEFERRED_SHADING: static_cast<DeferredShading &>(modifier).run(render_context, key, context); return;
    case MODIFIER_STREAM_CAPTURE: static_cast<StreamCapture &>(modifier).capture(render_context, key, context); return;
    default: return;
    }
}

void run_extension_modifier(Modifier &modifier, RenderContext &render_context, u64 base_key, u32 *counter,
                            ResourceGeneratorContext &context, u32 output_mip_level)
{
    auto &m = static_cast<ExtensionModifier &>(modifier);
    const ExtensionFactory *factory = extension_factory(m.factory_index());
    if (!factory || !factory->run)
        return;
    // The key is worked out once from the counter at entry. A factory that advances the counter
    // has to derive its further keys from the new value, as args.key does not follow. args lives
    // on this stack frame, so the factory must not keep its address.
    ExtensionRunArgs args{m.data(), &render_context, modifier_sort_key(base_key, *counter),
                          counter,  &context,        output_mip_level};
    factory->run(&args);
}

// Returns the counter after the last modifier, not the number of modifiers: three plain ones use
// 1, 2 and 3, and the result is 4. If nothing could be recorded the result is the starting value
// 1, which still differs from the 0 that the set returns for an unknown name.
u32 ResourceGenerator::run(u64 base_key, ResourceGeneratorContext &context)
{
    u32 counter = 1;
    if (!context.render_contexts)
        return counter;
    if (context.render_contexts->empty()) {
        RenderContext *fresh = context.device ? context.device->new_render_context() : nullptr;
        if (!fresh)
            return counter; // nothing to record into (the device logged why)
        // The fresh context starts at the layer named "default". Without a shader manager the
        // index is -1, for which run_layer_binding finds no binding.
        fresh->set_render_layer_index(
            context.shader_manager ? context.shader_manager->layer_index(IdString32("default").id) : -1);
        fresh->set_layer_config(context.layer_config, context.resources);
        context.render_contexts->push_back(fresh);
    }
    // The reference is to the context itself and not to its slot in the array, so it stays valid
    // if a modifier adds contexts and the array grows.
    RenderContext &render_context = *(*context.render_contexts)[0];
    for (Modifier *m : m_modifiers) {
        if (run_counter_spent(context, &counter))
            break;
        run_modifier(*this, *m, render_context, base_key, &counter, context, 0);
        // Added on top of whatever nested modifiers have already added, so the next modifier sorts
        // behind all of them.
        counter += 1;
    }
    return counter;
}

u32 ResourceGeneratorSet::run(u32 name_id, u64 base_key, ResourceGeneratorContext &context)
{
    // A context that already has reports, as in a run started from within another run, keeps them.
    // Only the call that put the set's reports in takes them out again, so the context does not
    // keep a pointer into the set afterwards.
    const bool own_reports = !context.reports;
    if (own_reports)
        context.reports = &m_reports;
    u32 counter = 0;
    if (ResourceGenerator *generator = find(name_id))
        counter = generator->run(base_key, context);
    else
        report_run_miss(context, REPORT_GENERATOR, name_id,
                        format_message("No resource generator is named %s; its run is skipped",
                                       format_id32(IdString32::from_id(name_id))));
    if (own_reports)
        context.reports = nullptr;
    return counter;
}

void run_resource_generators(const LayerConfig &layers, ResourceGeneratorSet &set, ResourceGeneratorContext &context)
{
    RenderResourceSet *previous = context.resources;
    // A fresh copy per layer, so what one layer's generator swaps the next does not see; one set emptied and
    // refilled keeps its storage from layer to layer.
    RenderResourceSet scratch(set.allocator());
    for (const Layer &layer : layers) {
        if (layer.resource_generator == 0)
            continue;
        scratch.clear();
        // With no set in the context, the generator still gets an empty one instead of null.
        if (previous)
            scratch.add_all(*previous);
        // Restored after each layer, so the context never keeps the address of scratch once this
        // function returns.
        context.resources = &scratch;
        set.run(layer.resource_generator, layer.sort_key, context);
        context.resources = previous;
    }
}

} // namespace ironfern
