/*
 * Turns a configuration entry into slices and light settings, then each run finds the light's
 * direction and bias and hands the drawing to render_cascades. parse stores materials, variables
 * and targets as name ids, and run looks its own up again every time, so no pointer into the
 * material or variable stores outlives a run. run uses one source of light, chosen by which of
 * light_material and light_variable are set. A source that yields nothing ends the run before
 * render_cascades is reached, which leaves counter where it was.
 */
#include "render/cascaded_shadow_mapping.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/cascaded_shadow_kernel.h"
#include "render/modifier_keys.h"
#include "render/render_light.h"
#include "render/render_material_lookup.h"
#include "render/render_world.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"
#include "render/shader_instance.h"
#include "render/shader_variable_block.h"

#include <cmath>
#include <cstring>

namespace ironfern {

namespace cascaded_shadow_mapping_detail {

// Numbers stored as integers or decimals; anything else leaves value alone.
void read_number(ConstConfigValue v, f32 &value)
{
    if (v.blob_type() == ConfigBlobType::Integer || v.blob_type() == ConfigBlobType::Float)
        value = v.float_value(value);
}

// A nil value leaves the id already held, so an absent key neither clears a name nor turns it into
// the id of nothing.
void read_name(ConstConfigValue v, u32 &name)
{
    if (!v.is_nil())
        name = name_id_of(v);
}

void read_slice(ConstConfigValue e, CascadeSlice &slice)
{
    // A named range takes precedence: when "depth_range" is present, "depth_start" and "depth_end"
    // are not even read.
    ConstConfigValue range = e.member("depth_range");
    if (!range.is_nil()) {
        slice.depth_range = name_id_of(range);
    } else {
        read_number(e.member("depth_start"), slice.depth_start);
        read_number(e.member("depth_end"), slice.depth_end);
    }
    read_name(e.member("output"), slice.output);
    read_name(e.member("output_color"), slice.output_color);
    read_name(e.member("cutter_material"), slice.cutter_material);
    read_name(e.member("mask_material"), slice.mask_material);
    ConstConfigValue clear = e.member("clear");
    // Only a boolean false switches the clear off; any other value keeps it.
    slice.clear = clear.blob_type() == ConfigBlobType::Bool ? clear.bool_value(true) : true;
    read_name(e.member("expose_world_to_shadow"), slice.expose_world_to_shadow);
    read_name(e.member("expose_vp_min"), slice.expose_vp_min);
    read_name(e.member("expose_vp_max"), slice.expose_vp_max);
    read_name(e.member("expose_rotation"), slice.expose_rotation);
    read_name(e.member("expose_scale"), slice.expose_scale);
    read_name(e.member("expose_bias"), slice.expose_bias);
    read_name(e.member("expose_shadow_depth_bias"), slice.expose_shadow_depth_bias);
    // Elements past the fourth are ignored. A shorter array, or an element that is not a number,
    // leaves the matching fractions as they were.
    ConstConfigValue viewport = e.member("viewport");
    for (u32 k = 0; k < 4 && k < viewport.array_size(); ++k)
        read_number(viewport.element(k), slice.viewport[k]);
}

} // namespace cascaded_shadow_mapping_detail

CascadedShadowMapping::CascadedShadowMapping(Allocator &allocator)
    : Modifier(MODIFIER_CASCADED_SHADOW_MAPPING), slices(allocator), mask_buffer(allocator)
{}

void CascadedShadowMapping::parse(ConstConfigValue entry, const ModifierParseArgs &args)
{
    using namespace cascaded_shadow_mapping_detail;
    ConstConfigValue direction = entry.member("light_direction");
    if (direction.blob_type() == ConfigBlobType::String) {
        const char *text = direction.string_value();
        // The text splits at its first colon, and the variable ends at a second colon or at the
        // end of the text: "sky:sun_dir:x" gives material "sky" and variable "sun_dir", and drops
        // "x". The parts are not null-terminated, so their lengths are passed along. Text without
        // a colon sets light_variable only.
        if (const char *colon = std::strchr(text, ':')) {
            light_material = IdString32::from_data(u32(colon - text), text).id;
            const char *second = colon + 1;
            const char *end = std::strchr(second, ':');
            light_variable = IdString32::from_data(u32(end ? end - second : std::strlen(second)), second).id;
        } else {
            light_variable = IdString32::from_data(u32(std::strlen(text)), text).id;
        }
    }
    read_name(entry.member("user_shadow_depth_bias"), depth_bias_variable);

    ConstConfigValue pad = entry.member("padding");
    if (pad.blob_type() == ConfigBlobType::Integer || pad.blob_type() == ConfigBlobType::Float) {
        // The sign is tested on the float value, so -0.5 is refused instead of being cut to 0, and
        // a NaN fails the comparison and is refused too. A refused value leaves padding unchanged.
        const f32 value = pad.float_value(0.0f);
        if (value >= 0.0f)
            padding = u32(pad.int_value(0) < 0 ? 0 : pad.int_value(0));
        else
            log_warning("ResourceGenerator",
                        format_message("A cascaded_shadow_mapping of resource generator \"%s\" has a negative "
                                       "padding (%g); it keeps %u texels",
                                       args.generator_name, double(value), padding));
    }
    read_number(entry.member("light_extrusion_distance"), light_extrusion_distance);

    ConstConfigValue list = entry.member("slices");
    if (list.is_array()) {
        const u32 n = list.array_size();
        // The old size marks where new slices begin: going from 2 to 4 entries gives slices 2 and
        // 3 their defaults, while 0 and 1 keep their fields for read_slice to write over. A
        // shorter list drops the tail.
        const u32 before = slices.size();
        slices.resize(n);
        for (u32 i = before; i < n; ++i)
            slices[i] = CascadeSlice{};
        for (u32 i = 0; i < n; ++i) {
            read_slice(list.element(i), slices[i]);
            // The slice stays in the array, so the ones after it keep their index and with it
            // their pass number.
            if (slices[i].output == 0)
                log_warning("ResourceGenerator",
                            format_message("Slice %u of a cascaded_shadow_mapping of resource generator \"%s\" names "
                                           "no \"output\"; it is never drawn",
                                           i, args.generator_name));
        }
    }
}

Vector3 normalized_light_direction(const Vector3 &v)
{
    const f32 length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    // Written as a negated comparison so that a NaN length also gives zero. {0, -2, 0} has length
    // 2 and becomes {0, -1, 0}.
    if (!(length >= 1e-4f))
        return {0, 0, 0};
    return {v.x / length, v.y / length, v.z / length};
}

void CascadedShadowMapping::run(u64 base_key, u32 *counter, ResourceGeneratorContext &context)
{
    Vector3 direction{0, 0, 0};
    f32 bias = CASCADE_DEFAULT_DEPTH_BIAS;
    // light_material is tested first because the "material:variable" form sets both ids. In this
    // branch bias keeps its default even when depth_bias_variable is set.
    if (light_material != 0) {
        const ShaderInstance *material = find_render_material(context.materials, light_material);
        if (!material || !material->get_vector3(light_variable, direction)) {
            report_run_miss(context, REPORT_MATERIAL, light_material,
                            format_message("A cascaded_shadow_mapping takes its light direction from variable %s of "
                                           "material %s, which the run lacks; no cascade is drawn",
                                           format_id32(IdString32::from_id(light_variable)),
                                           format_id32(IdString32::from_id(light_material))));
            return;
        }
    } else if (light_variable == 0) {
        const RenderWorld *world = context.render_world;
        // Order in visible_lights decides: the first light that is both directional and
        // shadow-casting wins, and the search stops there. Without a render world the list is not
        // searched, and the run ends as if no sun were in view.
        const RenderLight *sun = nullptr;
        if (world)
            for (const RenderLight *light : world->visible_lights)
                if (light && light->description.type == RenderLight::TYPE_DIRECTIONAL &&
                    (light->description.flags & RenderLight::CASTS_SHADOWS)) {
                    sun = light;
                    break;
                }
        if (!sun)
            return; // no shadow-casting sun in view this frame
        // Elements 4 to 6 are the pose's second row, its Y axis, which serves as the light
        // direction here.
        const Matrix4x4 pose = normalized_node_pose(sun->scene_graph, sun->node, sun->pose);
        direction = {pose.m[4], pose.m[5], pose.m[6]};
        bias = sun->description.shadow_depth_bias;
    } else {
        const void *value =
            context.variables ? context.variables->find_value(SHADER_VARIABLE_VECTOR3, light_variable) : nullptr;
        // Past this test context.variables is known to be non-null, since a null one gives a null
        // value; the bias lookup below depends on that.
        if (!value) {
            report_run_miss(context, REPORT_VARIABLES, light_variable,
                            format_message("A cascaded_shadow_mapping takes its light direction from global variable "
                                           "%s, which the run lacks; no cascade is drawn",
                                           format_id32(IdString32::from_id(light_variable))));
            return;
        }
        std::memcpy(&direction, value, sizeof direction);
        // The bias is optional: a variable that is not named, or not found, leaves the default
        // without a report, unlike a missing direction.
        if (depth_bias_variable != 0)
            if (const void *b = context.variables->find_value(SHADER_VARIABLE_SCALAR, depth_bias_variable))
                std::memcpy(&bias, b, sizeof bias);
    }
    // The direction is normalized here for all three sources. One that is too short arrives as
    // zero, which render_cascades accepts.
    render_cascades(*this, base_key, counter, normalized_light_direction(direction), context, bias,
                    light_extrusion_distance);
}

} // namespace ironfern
