/*
 * Lets a native plug-in draw at a point in the frame chosen by the sort key. A run finds the
 * plug-in's hooks through the installed look-up, records a command stream that binds targets and
 * viewport, and then records a callback under the same key. The callback's data carries the
 * plug-in's function and its three words, which the trampoline later unpacks into the record it
 * passes on.
 */
#include "render/plugin_modifier.h"

#include "render/modifier_keys.h"
#include "render/render_context.h"
#include "render/render_resource.h"
#include "render/render_resource_set.h"
#include "render/resource_generator_context.h"

#include <cstring>

namespace ironfern {

namespace plugin_modifier_detail {

// One pointer shared by all plugin modifiers and read without a lock, so it may change only while
// no run can be reading it.
PluginRenderLookup g_lookup = nullptr;

} // namespace plugin_modifier_detail

void set_plugin_render_lookup(PluginRenderLookup lookup)
{
    plugin_modifier_detail::g_lookup = lookup;
}

const PluginRenderHooks *find_plugin_render_hooks(u32 plugin_name_id)
{
    return plugin_modifier_detail::g_lookup ? plugin_modifier_detail::g_lookup(plugin_name_id) : nullptr;
}

u64 plugin_callback_trampoline(void *device_context, u64 zero0, u64 zero1, void *data)
{
    // Copied out rather than cast, so the command data needs no particular alignment.
    PluginCallbackData head;
    std::memcpy(&head, data, sizeof head);
    if (!head.function)
        return 0;
    const PluginRenderRecord record{u64(reinterpret_cast<uintptr_t>(device_context)),
                                    zero0,
                                    zero1,
                                    head.plugin_data,
                                    head.render_target,
                                    head.depth_stencil};
    return head.function(&record);
}

void PluginModifier::parse(ConstConfigValue entry)
{
    plugin_name = name_id_of(entry.member("plugin_name"));
    render_target = name_id_of(entry.member("render_target"));
    depth_stencil = name_id_of(entry.member("depth_stencil"));
}

void PluginModifier::run(RenderContext &render_context, u64 key, ResourceGeneratorContext &context) const
{
    // Looked up on each run instead of being kept from parse, so a change in what the look-up
    // returns takes effect at the next run.
    const PluginRenderHooks *plugin = find_plugin_render_hooks(plugin_name);
    if (!plugin || !plugin->render)
        return;
    render_context.begin_commands(key, GPU_ALL);
    if (render_target != 0)
        bind_run_outputs(context, render_context, &render_target, 1);
    if (depth_stencil != 0)
        render_context.set_depth_stencil_target(
            static_cast<const RenderResource *>(find_run_resource(context, depth_stencil)), 0, 0);
    const NormalizedViewport &v = context.viewport;
    // The scissor repeats the viewport's normalized rectangle, so drawing is clipped to the same
    // area.
    const NormalizedRect scissor{v.x, v.y, v.width, v.height};
    render_context.set_viewports(1, &v);
    render_context.set_scissor_rects(1, &scissor);
    render_context.end_commands();

    // Called now, at recording, while the render function runs only when the command executes.
    // Anything the returned pointer refers to must last until then.
    void *prepared = plugin->prepare ? plugin->prepare(&render_context) : nullptr;
    // The plug-in gets the descriptions as the configuration names them, unresolved.
    const auto unresolved = [&](u32 name) {
        // A name that is 0, or one that the resource set does not find, reaches the plug-in as 0.
        return name != 0 && context.resources ? u64(reinterpret_cast<uintptr_t>(context.resources->find(name))) : 0;
    };
    // Zeroed because the whole block is handed over, not just the head; CALLBACK_DATA_SIZE must be
    // at least the size of the head.
    alignas(16) u8 data[RenderContext::CALLBACK_DATA_SIZE] = {};
    const PluginCallbackData head{plugin->render, u64(reinterpret_cast<uintptr_t>(prepared)), unresolved(render_target),
                                  unresolved(depth_stencil)};
    std::memcpy(data, &head, sizeof head);
    render_context.callback(key, plugin_callback_trampoline, data, sizeof data, GPU_ALL);
}

} // namespace ironfern
