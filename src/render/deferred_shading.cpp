/*
 * Lights the scene by drawing one proxy mesh per visible light that clustered shading has not
 * already taken. Parsing the settings prepares, for each light type, a reusable draw record and
 * two shaders, one of them for shadowed lights. A run rebinds the light variables for the current
 * layer, records the render targets, splits the lights into shadowed and plain ones sorted by
 * volume, and gives each its own sort key. draw_light then records a copy of the proxy's draw and
 * writes the light's values into that copy's constants. Parsing has to come first, since without
 * light types nothing is drawn.
 */
#include "render/deferred_shading.h"

#include "foundation/allocator.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/clustered_shading.h"
#include "render/draw_record.h"
#include "render/mesh_geometry.h"
#include "render/modifier_keys.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_device.h"
#include "render/render_globals.h"
#include "render/render_light.h"
#include "render/render_material.h"
#include "render/render_resource.h"
#include "render/render_variable.h"
#include "render/render_world.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"
#include "render/shader_manager.h"
#include "render/shader_template.h"
#include "render/shader_template_desc.h"
#include "render/unit_resource.h"
#include "render/unit_templates.h"
#include "resource/resource_manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ironfern {

namespace deferred_shading_detail {

constexpr const char *CATEGORY = "ResourceGenerator";
constexpr u32 MATERIAL_CACHE_ROOM = 100;
const u32 DEFERRED_SHADOWS = IdString32("deferred_local_lights_cast_shadows").id;

// One light waiting to be drawn. The index among the visible lights is stored because sorting
// loses it and the atlas is looked up by it.
struct DeferredLightEntry {
    const RenderLight *light;
    f32 volume;
    u32 index;
};

// Places the sub-pass number from bit 30 upwards, so number 3 adds 0xc0000000. The base key must
// have those bits clear, because they are combined with an or.
u64 sub_pass_key(u64 base_key, u32 n)
{
    return base_key | u64(n) << 30;
}

void empty_stream(RenderContext &render_context, u64 key)
{
    render_context.begin_commands(key, GPU_ALL);
    render_context.end_commands();
}

// Shadows count as off when the globals are not set up yet, the variable is missing or it is not a
// bool.
bool shadows_setting()
{
    if (!render_globals_initialized())
        return false;
    const RenderVariable *v = render_settings().find(DEFERRED_SHADOWS);
    return v && v->kind() == RenderVariableKind::Bool && v->bool_value();
}

// The first mesh with the name wins, and its geometry can itself be null; parse treats that like a
// missing mesh.
const MeshGeometry *find_proxy_mesh(const UnitResource &unit, u32 name)
{
    for (const MeshTemplate *t : unit.meshes)
        if (t && t->name == name)
            return t->geometry;
    return nullptr;
}

// Builds the draw that all lights of one type share; 36 indices give 12 triangles. The record
// comes from the given allocator and belongs to the light type's entry, which frees it in the
// destructor or when it is parsed again.
DrawRecord *make_proxy(Allocator &allocator, const MeshGeometry &g)
{
    DrawRecord header;
    std::memset(&header, 0, sizeof header);
    header.primitive_type = PRIMITIVE_TRIANGLE_LIST;
    header.primitive_count = g.index_buffer.index_count / 3;
    header.vertex_count = g.vertex_buffer.vertex_count;
    header.instance_count = 1;
    const u32 handles[3] = {g.vertex_buffer.handle, g.index_buffer.handle, g.declaration.handle};
    return DrawRecord::create(allocator, header, handles, 3);
}

// Volume of the axis-aligned bounds, not of the light's exact shape; it serves only to order the
// lights.
f32 light_volume(const LightDescription &d)
{
    Vector4 min{0, 0, 0, 1}, max{0, 0, 0, 1};
    light_volume_bounds(d, min, max);
    return (max.x - min.x) * (max.y - min.y) * (max.z - min.z);
}

bool lights_anything(const LightDescription &d)
{
    // Filters out lights that would add nothing. Equal falloff start and end pass, and
    // light_falloff keeps that case from dividing by zero.
    return (d.flags & (LIGHT_DISABLED | LIGHT_BAKED)) == 0 && d.intensity != 0.0f &&
           d.color[0] + d.color[1] + d.color[2] != 0.0f && d.falloff_end != 0.0f && !(d.falloff_end < d.falloff_start);
}

// The atlas view of light m is active: its first view, or for an omni light any of its six.
bool atlas_view_active(const ClusterAtlas *atlas, u32 m, u32 type)
{
    if (!atlas || m >= atlas->first_view_count)
        return false;
    const u32 faces = type == LIGHT_TYPE_OMNI ? 6 : 1;
    for (u32 k = 0; k < faces; ++k) {
        const u64 v = u64(atlas->first_view[m]) + k;
        if (v < atlas->view_count && atlas->views[v].active)
            return true;
    }
    return false;
}

// Scales the three axis rows to length 1, so (0, 3, 4) becomes (0, 0.6, 0.8), and leaves the
// position row alone. An axis of length 0 stays as it is, to avoid a division by zero. The light's
// size reaches the shader through light_proxy_scale instead.
Matrix4x4 normalised_pose(const Matrix4x4 &pose)
{
    Matrix4x4 r = pose;
    for (u32 row = 0; row < 3; ++row) {
        f32 *axis = r.m + 4 * row;
        const f32 length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
        if (length > 0.0f)
            for (u32 c = 0; c < 3; ++c)
                axis[c] /= length;
    }
    return r;
}

// What the draws of one run share. The warned flag lives here so that a missing proxy or shader is
// logged once per run and not for each light.
struct RunState {
    RenderContext &render_context;
    const ResourceGeneratorContext &context;
    const ClusterAtlas *atlas;
    LightVariableCache &cache;
    i32 layer;
    bool warned;
};

} // namespace deferred_shading_detail

namespace dshading = deferred_shading_detail;

// Any text other than "spot" or "box" counts as omni, a misspelt name included.
u32 deferred_light_type_number(ConstConfigValue name)
{
    const char *text = name.string_value();
    if (std::strcmp(text, "spot") == 0)
        return LIGHT_TYPE_SPOT;
    if (std::strcmp(text, "box") == 0)
        return LIGHT_TYPE_BOX;
    return LIGHT_TYPE_OMNI;
}

DeferredShading::DeferredShading(Allocator &allocator_in)
    : Modifier(MODIFIER_DEFERRED_SHADING), allocator(&allocator_in), light_types(allocator_in)
{}

// The proxies must go back to the allocator that parse took them from.
DeferredShading::~DeferredShading()
{
    for (LightTypeEntry &entry : light_types) {
        for (ShaderInstance &shader : entry.shaders)
            shader.release();
        if (entry.proxy)
            allocator->deallocate(entry.proxy);
    }
}

void DeferredShading::parse(ConstConfigValue settings, ModifierParseArgs &args)
{
    ConstConfigValue output = settings.member("output");
    if (output.array_size() > OUTPUT_SLOTS)
        log_warning(dshading::CATEGORY,
                    format_message("deferred_shading in generator %s names %u outputs; only the first %u "
                                   "are bound",
                                   args.generator_name, output.array_size(), OUTPUT_SLOTS));
    for (u32 j = 0; j < output.array_size() && j < OUTPUT_SLOTS; ++j)
        outputs[j] = name_id_of(output.element(j));
    ConstConfigValue depth = settings.member("depth_stencil_target");
    if (!depth.is_nil())
        depth_stencil_target = name_id_of(depth);
    ConstConfigValue atlas = settings.member("atlased_shadow_mapping_modifier");
    // An id of 0 stands for no modifier, and run tests for it before searching.
    atlas_name = atlas.is_nil() ? 0 : name_id_of(atlas);
    ConstConfigValue clustered = settings.member("clustered_shading_modifier");
    clustered_name = clustered.is_nil() ? 0 : name_id_of(clustered);

    ConstConfigValue geometry = settings.member("proxy_geometry");
    const UnitResource *unit = nullptr;
    // Without a name or a resource manager the unit stays null, and then every listed light type
    // ends in the warning below.
    if (geometry.blob_type() == ConfigBlobType::String) {
        proxy_geometry = IdString64(geometry.string_value()).id;
        if (args.resource_manager)
            unit = static_cast<const UnitResource *>(
                args.resource_manager->get(UnitResource::RESOURCE_TYPE, proxy_geometry));
    }

    ConstConfigValue types = settings.member("light_types");
    // Indexed by type number: as large as the largest number listed, whatever the elements' count.
    u32 size = 0;
    // A list with only a box light still makes room for all lower type numbers; those entries get
    // no proxy, and draw_light skips their lights.
    for (u32 i = 0; i < types.array_size(); ++i)
        size = std::max(size, deferred_light_type_number(types.element(i).member("type")) + 1);
    // Only ever grows, so parsing a shorter list does not drop entries that still own a proxy.
    if (size > light_types.size())
        light_types.resize(size);
    for (u32 i = 0; i < types.array_size(); ++i) {
        ConstConfigValue element = types.element(i);
        ConstConfigValue type = element.member("type");
        LightTypeEntry &entry = light_types[deferred_light_type_number(type)];
        entry.proxy_mesh = name_id_of(element.member("proxy_mesh"));
        // The entry may already own a proxy, from an earlier parse or from the same type listed
        // twice. Freeing it first avoids a leak, and the later element wins.
        if (entry.proxy) {
            allocator->deallocate(entry.proxy);
            entry.proxy = nullptr;
        }
        const MeshGeometry *mesh =
            unit && entry.proxy_mesh ? dshading::find_proxy_mesh(*unit, entry.proxy_mesh) : nullptr;
        if (mesh)
            entry.proxy = dshading::make_proxy(*allocator, *mesh);
        else
            log_warning(dshading::CATEGORY,
                        format_message("deferred_shading in generator %s: light type \"%s\" has no proxy "
                                       "mesh (\"%s\" in unit resource \"%s\"); its lights are not drawn",
                                       args.generator_name, type.string_value(),
                                       element.member("proxy_mesh").string_value(), geometry.string_value()));
        // The position in this array is the shader slot, so the order has to agree with
        // PLAIN_SHADER and SHADOW_SHADER.
        const char *keys[2] = {"lighting_shader", "lighting_and_shadow_shader"};
        for (u32 slot = 0; slot < 2; ++slot) {
            ConstConfigValue shader = element.member(keys[slot]);
            if (args.shader_manager && shader.blob_type() == ConfigBlobType::String)
                args.shader_manager->bind_shader(IdString32(shader.string_value()).id, entry.shaders[slot]);
        }
    }
}

namespace deferred_shading_detail {

// Records the draw of one light. The caller must have checked that the light's type lies inside
// light_types, because it is used as an index straight away.
void draw_light(const DeferredShading &modifier, RunState &state, const DeferredLightEntry &item, u64 key, u32 slot)
{
    const RenderLight &light = *item.light;
    const LightTypeEntry &entry = modifier.light_types[light.description.type];
    const RenderMaterial *material = light.material;
    // A light's own material replaces the type's shader in either slot, so the slot then makes no
    // difference to the instance chosen.
    const ShaderInstance &instance = material ? material->instance : entry.shaders[slot];
    const ShaderInstanceLayer *pass = state.layer < 0 ? nullptr : instance.layer(u32(state.layer));
    if (!entry.proxy || !pass || !pass->shader_template || !pass->block) {
        if (!state.warned)
            log_warning(CATEGORY, format_message("deferred_shading: a light of type %u has no proxy mesh or no shader "
                                                 "for the running layer; such lights are not drawn",
                                                 light.description.type));
        state.warned = true;
        return;
    }
    const LightVariableBinding *bindings = entry.bindings[slot];
    u32 count = entry.binding_count[slot];
    // The entry's bindings were made from the type's own shader. A material's pass can lay out its
    // constants differently, so it needs bindings of its own.
    if (material) {
        const LightVariableCache::Entry &cached = state.cache.find_or_add(*pass);
        bindings = cached.bindings;
        count = cached.count;
    }

    LightShadingInput input;
    input.pose = normalised_pose(light.world_matrix());
    input.shadow_matrix = Matrix4x4::identity();
    input.light = light.description;
    input.entry_word = 0xffff;
    input.atlas = state.atlas;
    input.index = item.index;
    // Matrix and bias come from the light's first atlas view. When either index is out of range,
    // the identity matrix and a bias of 0 remain.
    if (const ClusterAtlas *atlas = state.atlas; atlas && item.index < atlas->first_view_count) {
        const u32 v = atlas->first_view[item.index];
        if (v < atlas->view_count) {
            input.shadow_matrix = atlas->views[v].world_to_atlas;
            input.depth_bias = atlas->views[v].depth_bias;
        }
    }

    u64 pass_filter = 0;
    u64 sort_key = key;
    if (material) {
        pass_filter = material->shader_pass_flags;
        const ShaderTemplateDesc *desc = pass->shader_template->desc;
        // A nonzero mode makes the draw go out with key 0 instead of the light's sub-pass key.
        if (desc && desc->pass_key_mode != 0)
            sort_key = 0;
    }
    DrawRecord *job = state.render_context.render(*entry.proxy, pass, sort_key, pass_filter, 0.0f, GPU_ALL);
    // Without a job or without constants there is nowhere to write the light's values.
    if (!job || !job->constants_offset)
        return;
    // The job's own copy takes the values, so the pass's image (a light material's, shared with its other users)
    // keeps what was set on it; the light's values go last and win over anything the draw filled in.
    apply_run_variables(state.context, *job, *pass, material, input.pose);
    // A copy of the block description with only its data pointer moved to the job, so offsets and
    // size still come from the pass. The job's constants must therefore be at least as large as
    // the pass's data image.
    ShaderDataBlock constants = *pass->block;
    constants.data = reinterpret_cast<char *>(job) + job->constants_offset;
    apply_light_variables(bindings, count, constants, input);
}

} // namespace deferred_shading_detail

// Looks up the atlas by name and passes it on. When it is not found the lights are still drawn,
// but none counts as shadowed.
void DeferredShading::run(RenderContext &render_context, u64 base_key, ResourceGeneratorContext &context)
{
    ClusterAtlas atlas;
    const bool found = atlas_name != 0 && find_cluster_atlas(context, atlas_name, atlas);
    run(render_context, base_key, context, found ? &atlas : nullptr);
}

void DeferredShading::run(RenderContext &render_context, u64 base_key, ResourceGeneratorContext &context,
                          const ClusterAtlas *atlas)
{
    // Returns before the set-up stream, so a run without visible lights does not bind the outputs
    // either.
    if (!context.render_world || context.render_world->visible_lights.empty())
        return;
    const Array<RenderLight *> &visible = context.render_world->visible_lights;

    // The lights clustered shading gathered this frame, marked by their index among the visible lights.
    Array<u8> clustered(*allocator);
    clustered.resize(visible.size());
    std::memset(clustered.data(), 0, visible.size());
    if (clustered_name != 0 && context.modifier_registry) {
        const u32 slot = context.modifier_registry->find(clustered_name);
        const Modifier *m = slot == HashMap<u32, Modifier *>::END ? nullptr : context.modifier_registry->value(slot);
        // The name could belong to another kind of modifier, so the type is checked before the
        // cast.
        if (m && m->type() == MODIFIER_CLUSTERED_SHADING) {
            const auto &cs = static_cast<const ClusteredShading &>(*m);
            // An index counts only when the visible list holds the very same light there. If the
            // two lists do not match, the light is drawn here instead of being wrongly left out.
            for (u32 i = 0; i < cs.light_indices.size() && i < cs.lights.size(); ++i)
                if (cs.light_indices[i] < visible.size() && visible[cs.light_indices[i]] == cs.lights[i])
                    clustered[cs.light_indices[i]] = 1;
        }
    }
    const bool cast_shadows = dshading::shadows_setting();
    const i32 layer = render_context.render_layer_index();

    for (LightTypeEntry &entry : light_types)
        for (u32 slot = 0; slot < 2; ++slot) {
            // Cleared first, so a slot whose shader is not bound or has no pass in this layer
            // keeps no bindings from an earlier run.
            entry.binding_count[slot] = 0;
            const ShaderInstance &shader = entry.shaders[slot];
            const ShaderInstanceLayer *pass = layer < 0 ? nullptr : shader.layer(u32(layer));
            // Bound once here for all lights of the type; only lights with a material go through
            // the cache.
            if (shader.state == SHADER_INSTANCE_BOUND && pass && pass->block)
                entry.binding_count[slot] = bind_light_variables(entry.bindings[slot], *pass->block);
        }

    // Set-up stream.
    const RenderCamera *camera = context.camera;
    const u32 stereo_mode = context.device ? context.device->stereo_mode() : 0;
    // Stereo needs both a stereo camera and a device mode from 1 to 3; otherwise a single stream
    // is opened.
    const bool stereo = camera && camera->is_stereo() && stereo_mode >= 1 && stereo_mode <= 3;
    if (stereo)
        render_context.set_stereo_viewports(stereo_mode, base_key, base_key | 0x3fffffffffffull, context.viewport);
    else
        render_context.begin_commands(base_key, GPU_ALL);
    render_context.set_view_count(camera ? camera->view_count(stereo) : 1);
    bind_run_outputs(context, render_context, outputs, OUTPUT_SLOTS);
    // Without a depth target name, a null target is set.
    const void *depth = depth_stencil_target != 0 ? find_run_resource(context, depth_stencil_target) : nullptr;
    render_context.set_depth_stencil_target(static_cast<const RenderResource *>(depth), 0, 0);
    render_context.end_commands();

    Array<dshading::DeferredLightEntry> shadowed(*allocator);
    Array<dshading::DeferredLightEntry> plain(*allocator);
    for (u32 m = 0; m < visible.size(); ++m) {
        const RenderLight *light = visible[m];
        if (!light || !dshading::lights_anything(light->description) || clustered[m])
            continue;
        const LightDescription &d = light->description;
        const dshading::DeferredLightEntry item{light, dshading::light_volume(d), m};
        // A light that fails one of these tests goes to the plain list, so it is still drawn, just
        // without shadows.
        if (cast_shadows && (d.flags & LIGHT_CASTS_SHADOWS) && dshading::atlas_view_active(atlas, m, d.type))
            shadowed.push_back(item);
        else
            plain.push_back(item);
    }
    const auto smaller = [](const dshading::DeferredLightEntry &a, const dshading::DeferredLightEntry &b) {
        return a.volume < b.volume;
    };
    // Smaller volumes come first and so get the lower keys. The order of lights with equal volumes
    // is not fixed.
    std::sort(shadowed.begin(), shadowed.end(), smaller);
    std::sort(plain.begin(), plain.end(), smaller);

    // Lives for this run only. That is enough, because the draws receive copied values and no
    // pointers into it.
    LightVariableCache cache(*allocator, dshading::MATERIAL_CACHE_ROOM);
    dshading::RunState state{render_context, context, atlas, cache, layer, false};
    dshading::empty_stream(render_context, dshading::sub_pass_key(base_key, 1));
    // Number 1 is an empty stream, so lights start at 2. With 2 shadowed and 3 plain lights, the
    // shadowed ones get 2 and 3, empty streams 4 and 5, the plain ones 6 to 8, and a last empty
    // stream 9.
    u32 n = 2;
    for (const dshading::DeferredLightEntry &item : shadowed) {
        // A type that was not configured is skipped without a warning, yet its number is used up,
        // so the keys depend only on the sorted lists.
        if (item.light->description.type < light_types.size())
            dshading::draw_light(*this, state, item, dshading::sub_pass_key(base_key, n), SHADOW_SHADER);
        ++n;
    }
    dshading::empty_stream(render_context, dshading::sub_pass_key(base_key, n));
    dshading::empty_stream(render_context, dshading::sub_pass_key(base_key, n + 1));
    n += 2;
    for (const dshading::DeferredLightEntry &item : plain) {
        if (item.light->description.type < light_types.size())
            dshading::draw_light(*this, state, item, dshading::sub_pass_key(base_key, n), PLAIN_SHADER);
        ++n;
    }
    dshading::empty_stream(render_context, dshading::sub_pass_key(base_key, n));
}

} // namespace ironfern
