/*
 * Turns a list of layers into command streams on the recording thread, one stream for each layer
 * that can be opened, at the layer's sort key. Within a stream, viewport and scissor come first,
 * then targets, and the clear last, since chained packets keep their recording order. Target names
 * go through the resource set and then the device's aliases. The table of names already reported
 * is shared by all contexts and has its own lock.
 */
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "os/critical_section.h"
#include "render/layer_config.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_device.h"
#include "render/render_resource.h"
#include "render/render_resource_set.h"

namespace ironfern {

namespace layer_setup_detail {

// Set-up runs every frame on several threads; a missing name is reported the first time only. Past the table's
// size further names go unreported rather than allocating on a recording thread.
void report_missing_target(u32 name)
{
    static CriticalSection lock;
    static u32 reported[256];
    static u32 count = 0;
    lock.enter();
    bool seen = false;
    for (u32 i = 0; i < count && !seen; ++i)
        seen = reported[i] == name;
    const bool report = !seen && count < 256;
    if (report)
        reported[count++] = name;
    // The decision is held in a local, so formatting and logging run outside the lock and do not
    // hold up other recording threads.
    lock.leave();
    if (report)
        log_error("RenderContext", format_message("A layer names render target %s, which the resource set lacks; "
                                                  "it is bound as none",
                                                  format_id32(IdString32::from_id(name))));
}

RenderResource *resolve_target(RenderDevice &device, const RenderResourceSet &resources, u32 name)
{
    // Name 0 means no target and is not reported; a name that the set lacks also gives null, but
    // is logged.
    if (name == 0)
        return nullptr;
    auto *r = static_cast<RenderResource *>(resources.find(name));
    if (!r) {
        report_missing_target(name);
        return nullptr;
    }
    return device.resolve_render_target(r);
}

} // namespace layer_setup_detail

void RenderContext::record_layer_setup(RenderDevice &device, const RenderResourceSet &resources,
                                       const Array<Layer> &layers, const NormalizedViewport *viewport, bool stereo,
                                       u32 view_count)
{
    using namespace layer_setup_detail;
    const NormalizedViewport v = viewport ? *viewport : NormalizedViewport{0, 0, 1.0f, 1.0f, 0, 0};
    for (const Layer &layer : layers) {
        const bool stereo_layer = stereo && layer.resource_generator == 0;
        if (stereo_layer) {
            // The end key is the layer's key with its low bits filled with ones, which puts the
            // stereo switch-off at the far end of the layer's key range.
            set_stereo_viewports(device.stereo_mode(), layer.sort_key, layer.sort_key | 0x7fffffffffffffull, v);
            // A mode that opens no stream leaves nothing to chain the following packets to, so the
            // layer is skipped. The test relies on the previous layer having closed its stream.
            if (!in_command_stream())
                continue;
        } else {
            begin_commands(layer.sort_key, GPU_ALL);
            set_viewports(1, &v);
            const NormalizedRect rect{v.x, v.y, v.width, v.height};
            set_scissor_rects(1, &rect);
        }
        set_view_count(view_count);
        u32 slot = 0;
        for (; slot < LAYER_RENDER_TARGET_SLOTS && layer.render_targets[slot] != 0; ++slot)
            set_render_target(slot, resolve_target(device, resources, layer.render_targets[slot]), 0, 0);
        // The counter carries on from the first zero name: with names A, B, 0, C, slots 0 and 1
        // are bound and the rest, C's included, get null, so no target of an earlier layer stays
        // bound there.
        for (; slot < LAYER_RENDER_TARGET_SLOTS; ++slot)
            set_render_target(slot, nullptr, 0, 0);
        set_depth_stencil_target(resolve_target(device, resources, layer.depth_stencil_target), 0, 0);
        set_max_resolve_count(layer.max_resolve_count);
        if (layer.invalidate_targets)
            mark_invalidate_targets(0xbeeff00du);
        if (layer.clear_flags != 0)
            clear(layer.clear_flags);
        if (stereo_layer)
            end_commands_ref(this);
        else
            end_commands();
    }
}

void RenderContext::record_layer_setup(RenderDevice &device, const RenderResourceSet &resources,
                                       const Array<Layer> &layers, const RenderCamera &camera)
{
    const NormalizedViewport viewport{camera.viewport[0], camera.viewport[1], camera.viewport[2],
                                      camera.viewport[3], camera.viewport[4], camera.viewport[5]};
    // Both answers come from the same device mode, so the view count matches the choice of stereo.
    record_layer_setup(device, resources, layers, &viewport, RenderCamera::is_stereo(&camera, device.stereo_mode()),
                       RenderCamera::view_count(&camera, device.stereo_mode()));
}

} // namespace ironfern
