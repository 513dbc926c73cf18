/*
 * Each run finds the atlas, picks shadow views for the visible lights, records the clear and the
 * draws, and leaves the view tables for later readers. select_shadow_views yields the records and
 * sort items, which are then sorted, fitted to the atlas and drawn. parse has to succeed first,
 * since run draws nothing until m_usable is set. When a needed piece is missing while lights are
 * visible, run still publishes tables sized for them with the views inactive, so readers can index
 * by light.
 */
#include "render/atlased_shadow_mapping.h"

#include "foundation/hash_map.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "render/light.h"
#include "render/modifier_keys.h"
#include "render/render_context.h"
#include "render/render_device.h"
#include "render/render_light.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/render_resource_set.h"
#include "render/render_world.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"
#include "render/shadow_atlas_budget.h"
#include "render/shadow_light_selection.h"
#include "render/shadow_view_drawing.h"

#include <cstring>

namespace ironfern {

namespace atlased_shadow_mapping_detail {

constexpr const char *TYPE_NAME = "atlased_shadow_mapping";

// A whole number from 1 up, as the config stores whole numbers.
bool positive_integer(ConstConfigValue value, u32 &out)
{
    if (value.blob_type() != ConfigBlobType::Integer || value.int_value(0) < 1)
        return false;
    out = u32(value.int_value(0));
    return true;
}

bool is_render_target(const void *resource)
{
    // The kind sits in the top byte of the 32-bit handle that opens the resource: 0x12000034 gives
    // 0x12.
    u32 handle;
    std::memcpy(&handle, resource, 4);
    const u32 type = handle >> 24;
    return type == HANDLE_RENDER_TARGET || type == HANDLE_RELATIVE_RENDER_TARGET || type == HANDLE_BACK_BUFFER;
}

} // namespace atlased_shadow_mapping_detail

AtlasedShadowMapping::AtlasedShadowMapping(Allocator &allocator)
    : Modifier(MODIFIER_ATLASED_SHADOW_MAPPING), m_allocator(&allocator), m_views(allocator), m_first_view(allocator),
      m_culling_buffer(allocator)
{}

void AtlasedShadowMapping::parse(ConstConfigValue settings, const ModifierParseArgs &args)
{
    using namespace atlased_shadow_mapping_detail;
    // The optional settings are read before the checks, so an inert modifier still has its
    // registry_name and run still registers it.
    ConstConfigValue registry = settings.member("registry_name");
    if (!registry.is_nil())
        registry_name = name_id_of(registry);
    ConstConfigValue pad = settings.member("padding");
    if (!pad.is_nil())
        padding = u32(pad.int_value(0));

    const char *fault = nullptr;
    ConstConfigValue out = settings.member("output");
    ConstConfigValue clear_value = settings.member("clear");
    ConstConfigValue resolution = settings.member("min_max_resolution");
    // The chain stops at the first fault, so one message is logged. A single resolution serves as
    // both limits: [256] gives a minimum and a maximum of 256.
    if (out.blob_type() != ConfigBlobType::String)
        fault = "has no \"output\" naming its atlas";
    else if (clear_value.blob_type() != ConfigBlobType::Bool)
        fault = "has no \"clear\" flag";
    else if (resolution.array_size() == 0 || !positive_integer(resolution.element(0), min_resolution) ||
             !positive_integer(resolution.element(resolution.array_size() > 1 ? 1 : 0), max_resolution))
        fault = "has no \"min_max_resolution\" of one or two whole numbers above 0";
    if (fault) {
        log_modifier_left_out(TYPE_NAME, args.generator_name, format_message("%s; it draws no shadows", fault));
        return;
    }
    output = name_id_of(out);
    clear = clear_value.bool_value(false);
    m_usable = true;
}

void AtlasedShadowMapping::publish_inactive(const RenderLight *const *lights, u32 count)
{
    // Sized for the case that each light is an omni light. Omni, spot, omni gives first views 0, 6
    // and 7, with 13 of the 18 views in use.
    m_views.resize(6 * count);
    m_first_view.resize(count);
    u32 next = 0;
    for (u32 i = 0; i < count; ++i) {
        m_first_view[i] = next;
        next += lights[i]->description.type == LIGHT_TYPE_OMNI ? 6 : 1;
    }
    for (ShadowView &v : m_views)
        v.active = 0;
}

void AtlasedShadowMapping::run(RenderContext &render_context, u64 base_key, ResourceGeneratorContext &context)
{
    using namespace atlased_shadow_mapping_detail;
    RenderResource *atlas = nullptr;
    if (m_usable && context.resources) {
        void *found = context.resources->find(output);
        if (found && is_render_target(found))
            atlas = static_cast<RenderResource *>(found);
    }
    // Registered ahead of the early returns below, so the modifier can be found even in a run that
    // draws nothing.
    if (registry_name && context.modifier_registry)
        context.modifier_registry->get_or_insert(registry_name) = this;

    RenderWorld *world = context.render_world;
    if (!world || world->visible_lights.empty())
        return;
    const RenderLight *const *lights = world->visible_lights.data();
    const u32 count = world->visible_lights.size();
    if (!m_usable || !atlas || !context.camera || !context.device || !context.job_manager ||
        !context.job_manager->thread_pool() || !context.render_contexts) {
        if (m_usable && !atlas && !m_output_reported)
            log_warning(
                "ResourceGenerator",
                format_message("The \"%s\" modifier draws into %s, which the layer's resources lack or which is "
                               "no render target; it draws no shadows",
                               TYPE_NAME, format_id32(IdString32::from_id(output))));
        m_output_reported = m_output_reported || (m_usable && !atlas);
        publish_inactive(lights, count);
        return;
    }

    // Declared before the arrays that allocate from it, so it is destroyed after them.
    TempAllocator temp;
    Array<ShadowRecord> records(temp);
    Array<ShadowSortItem> items(temp);
    u64 sum = select_shadow_views(lights, count, *context.camera, min_resolution, max_resolution, m_views, m_first_view,
                                  records, items);
    // Has to come before atlas_width() and atlas_height() are used below, as both read this copy.
    // The 4 bytes skipped are the handle.
    std::memcpy(m_output_desc, reinterpret_cast<const u8 *>(atlas) + 4, sizeof m_output_desc);
    // With no view selected the run ends before any command, so the atlas is not cleared either.
    if (records.empty())
        return;

    // Bits 30 and up number this run's command blocks: the target setup is 1 and the closing block
    // takes the number draw_shadow_views returns, so a 5 there gives base_key | 0x140000000.
    render_context.begin_commands(base_key | u64(1) << 30, 0xff000000u);
    for (u32 slot = 0; slot < 8; ++slot)
        render_context.set_render_target(slot, nullptr, 0, 0);
    render_context.set_depth_stencil_target(context.device->resolve_render_target(atlas, -1), 0, 0);
    if (clear)
        render_context.clear(2);
    render_context.end_commands();

    // Sorting moves the items alone; the records stay in place. Fitting and drawing both take the
    // items in this order, so the sort has to come first.
    sort_shadow_items(items.data(), items.size());
    sum = fit_shadow_budget(items.data(), items.size(), records.data(), atlas_width(), atlas_height(), sum,
                            min_resolution);

    ShadowViewRun views;
    views.context = &context;
    views.temp = &temp;
    views.allocator = m_allocator;
    views.culling_buffer = &m_culling_buffer;
    views.views = m_views.data();
    views.base_key = base_key;
    views.padding = padding;
    views.atlas_width = atlas_width();
    views.atlas_height = atlas_height();
    const u32 next = draw_shadow_views(records.data(), items.data(), items.size(), views);
    // With a padding of 8, a region of 16 texels loses 8 on both sides and has 0 left, which is
    // why the message names 2 * padding.
    if (views.padding_clamped && !m_padding_reported) {
        m_padding_reported = true;
        log_warning("ResourceGenerator",
                    format_message("The \"%s\" modifier's padding of %u texels leaves no room in regions of %u texels "
                                   "or fewer; it is kept below half of such regions",
                                   TYPE_NAME, padding, 2 * padding));
    }

    render_context.begin_commands(base_key | u64(next) << 30, 0xff000000u);
    render_context.end_commands();
}

} // namespace ironfern
