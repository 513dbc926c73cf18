/*
 * Turns the omni and spot lights visible to a camera into the buffers and shader constants that
 * clustered shading reads. A run gathers the usable lights, writes their light and shadow records
 * straight into reserved buffer memory, marks the clusters each light reaches in one of six block
 * lists, and packs those lists. The sum of the marks sizes the reference buffer, so every light
 * has to be inserted before packing starts. A light's position in the gathered array is its number
 * in the light records and in the lists, while its index among the visible lights serves only to
 * find its shadow views. A view without usable lights sets cs_active to false and ends there.
 */
#include "render/clustered_shading.h"

#include "foundation/hash_map.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "render/atlased_shadow_mapping.h"
#include "render/light_cluster_assignment.h"
#include "render/modifier_keys.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_globals.h"
#include "render/render_light.h"
#include "render/render_resource_set.h"
#include "render/render_world.h"
#include "render/resource_generator_context.h"
#include "render/shader_variable_block.h"
#include "scene/matrix_product.h"

#include <cmath>
#include <cstring>

namespace ironfern {

namespace clustered_shading_detail {

// Indexed by ClusteredShading::Content: parse uses the position of a match as the content number,
// so the order must follow the enum.
const u32 CONTENT_IDS[ClusteredShading::CONTENTS] = {
    IdString32("cluster_data").id, IdString32("light_index").id, IdString32("light_data").id,
    IdString32("light_shadow_matrices").id};
// Parallel to CONTENT_IDS. The reference format is 16 bits wide, matching the u16 values that the
// packing writes.
constexpr u32 CONTENT_FORMATS[ClusteredShading::CONTENTS] = {BUFFER_R32G32UINT, BUFFER_R16UINT, BUFFER_R32G32B32A32F,
                                                             BUFFER_R32G32B32A32F};

const u32 CS_ACTIVE = IdString32("cs_active").id;
const u32 CS_CLUSTER_SIZE_IN_PIXELS = IdString32("cs_cluster_size_in_pixels").id;
const u32 CS_CLUSTER_MAX_DEPTH_INV_MAX_DEPTH = IdString32("cs_cluster_max_depth_inv_max_depth").id;
const u32 CS_SHADOW_ATLAS_SIZE = IdString32("cs_shadow_atlas_size").id;
const u32 CS_CLUSTER_SIZES = IdString32("cs_cluster_sizes").id;
const u32 CS_CAMERA_VIEW_PROJ = IdString32("cs_camera_view_proj").id;
const u32 FORWARD_SHADOWS = IdString32("forward_local_lights_cast_shadows").id;
const u32 DEFERRED_SHADOWS = IdString32("deferred_local_lights_cast_shadows").id;

// Grids up to this many clusters share one table of the spot lights' cluster spheres per run.
constexpr u32 MAX_SHARED_SPHERES = 65536;
// Shadow record indices are i16 in the light records.
constexpr u32 MAX_SHADOW_RECORDS = 32767;

// "width", "height" and "layers": an integer kept within 1..256, else 2.
u32 grid_size(ConstConfigValue value)
{
    // A float or a missing value is not rounded or clamped; it gives 2.
    if (value.blob_type() != ConfigBlobType::Integer)
        return 2;
    // 0 becomes 1, 24 stays 24 and 300 becomes 256. The lower bound keeps later divisions by the
    // grid size off zero; the upper one limits the cluster data to 256 × 256 × 256 × 8 =
    // 134,217,728 bytes, which fits a u32.
    const i32 v = value.int_value(2);
    return v < 1 ? 1 : v > i32(ClusteredShading::MAX_GRID_SIZE) ? ClusteredShading::MAX_GRID_SIZE : u32(v);
}

// The result says whether the setting exists as a boolean, not what it holds; out is left
// untouched on false.
bool setting_bool(u32 name, bool &out)
{
    const RenderVariable *v = render_settings().find(name);
    if (!v || v->kind() != RenderVariableKind::Bool)
        return false;
    out = v->bool_value();
    return true;
}

// The forward setting decides whenever it exists, even when it is false and the deferred one is
// true. The deferred setting counts only in its absence, and with neither there are no shadows.
bool shadow_setting()
{
    if (!render_globals_initialized())
        return false;
    bool value = false;
    if (setting_bool(FORWARD_SHADOWS, value) || setting_bool(DEFERRED_SHADOWS, value))
        return value;
    return false;
}

// Whole pixels of a viewport extent, 0 for anything that is not a positive finite size.
f32 whole_pixels(f32 v)
{
    // 1279.7 gives 1279 and 0.5 gives 0. NaN fails both comparisons and so gives 0 too.
    return v >= 1.0f && v < 1.0e9f ? std::trunc(v) : 0.0f;
}

// Row vector times matrix, with the translation in elements 12 to 14: w = 1 moves a point, w = 0
// turns a direction without shifting it. The fourth component is not computed, so this suits view
// matrices, not projections.
Vector3 transform(Vector3 p, f32 w, const Matrix4x4 &m)
{
    const f32 *a = m.m;
    return {p.x * a[0] + p.y * a[4] + p.z * a[8] + w * a[12], p.x * a[1] + p.y * a[5] + p.z * a[9] + w * a[13],
            p.x * a[2] + p.y * a[6] + p.z * a[10] + w * a[14]};
}

void put_f32(u8 *out, u32 offset, f32 v)
{
    std::memcpy(out + offset, &v, 4);
}
void put_i16(u8 *out, u32 offset, i16 v)
{
    std::memcpy(out + offset, &v, 2);
}

// The view index of face (0 for a spot light) of light m when the atlas drew it, else -1.
i64 drawn_view(const ClusterAtlas &atlas, u32 m, u32 face)
{
    if (m >= atlas.first_view_count)
        return -1;
    // The sum is made in 64 bits so that a huge first view cannot wrap: 0xffffffff + 1 would be
    // view 0 in 32 bits, but here it fails the range test.
    const u64 view = u64(atlas.first_view[m]) + face;
    return view < atlas.view_count && atlas.views[view].active ? i64(view) : -1;
}

} // namespace clustered_shading_detail

using namespace clustered_shading_detail;

// cluster_allocator is declared ahead of the arrays that draw from it, so it is built before them
// and destroyed after them. Keep that order in the class.
ClusteredShading::ClusteredShading(Allocator &allocator)
    : Modifier(MODIFIER_CLUSTERED_SHADING), cluster_allocator("ClusterAllocator", allocator, 1),
      lights(cluster_allocator), light_indices(cluster_allocator), m_spot_spheres(cluster_allocator)
{
    for (ClusterLightList *&list : lists)
        list = cluster_allocator.make_new<ClusterLightList>(cluster_allocator);
    if (render_globals_initialized()) {
        render_globals_register_debug_state("debug_draw_light_cluster_rects", "");
        render_globals_register_debug_state("debug_draw_fullscreen_clusters", "");
        render_globals_register_debug_state("debug_draw_affected_clusters", "");
    }
}

// The lists came from make_new and go back while cluster_allocator is still alive. GPU buffers are
// not released here, since that takes a resource context; release_buffers does it.
ClusteredShading::~ClusteredShading()
{
    for (ClusterLightList *list : lists)
        cluster_allocator.make_delete(list);
}

void ClusteredShading::parse(ConstConfigValue entry, RenderResourceContext *resources)
{
    ConstConfigValue depth = entry.member("cluster_max_depth");
    // Integers are accepted as well, so a depth written without a decimal point still counts.
    if (depth.blob_type() == ConfigBlobType::Float || depth.blob_type() == ConfigBlobType::Integer)
        cluster_max_depth = depth.float_value(cluster_max_depth);
    // An absent entry keeps the current name; a name of 0 makes run skip the atlas lookup.
    if (!entry.member("atlased_shadow_mapping_modifier").is_nil())
        atlas_name = name_id_of(entry.member("atlased_shadow_mapping_modifier"));
    if (!entry.member("registry_name").is_nil())
        registry_name = name_id_of(entry.member("registry_name"));
    ConstConfigValue list = entry.member("buffers");
    for (u32 i = 0; i < list.array_size(); ++i) {
        ConstConfigValue element = list.element(i);
        ConstConfigValue content_value = element.member("content");
        if (content_value.blob_type() != ConfigBlobType::String)
            continue;
        const u32 content_id = IdString32(content_value.string_value()).id;
        u32 content = 0;
        // Ends at CONTENTS when no id matches, and the element is then ignored.
        while (content < CONTENTS && CONTENT_IDS[content] != content_id)
            ++content;
        if (content == CONTENTS)
            continue;
        ClusterBuffer &buffer = buffers[content];
        // A content declared twice replaces the first buffer, whose GPU object would otherwise never be released.
        if (resources && buffer.name)
            resources->release(&buffer.description);
        // A nonzero name marks the content as declared; release_buffers and has_buffer both rely
        // on it.
        buffer.name = name_id_of(element.member("name"));
        buffer.description = RawBufferDescription{};
        buffer.description.element_format = CONTENT_FORMATS[content];
        buffer.description.updatable = 2;
        // The grid comes from the cluster_data element alone. Without one it keeps its size, 2 × 2
        // × 2 by default.
        if (content == CLUSTER_DATA) {
            columns = grid_size(element.member("width"));
            rows = grid_size(element.member("height"));
            slices = grid_size(element.member("layers"));
        }
        // No byte size is set here, because it depends on the view: run sets it just before
        // reserving each update.
        if (resources)
            resources->allocate(&buffer.description);
    }
}

void ClusteredShading::release_buffers(RenderResourceContext *resources)
{
    if (!resources)
        return;
    for (ClusterBuffer &buffer : buffers)
        if (buffer.name)
            resources->release(&buffer.description);
}

bool ClusteredShading::has_buffer(u32 content) const
{
    // Both a name and a handle whose low 24 bits are not all ones are required. Otherwise run
    // reserves no memory for the content and publish does not bind it.
    return buffers[content].name != 0 && (buffers[content].description.handle & 0xffffffu) != 0xffffffu;
}

// Fills two parallel arrays: entry i of lights is the visible light numbered by entry i of
// light_indices. Both are cleared before the early return, so a run without a world or camera
// leaves no lights of an earlier view behind.
u32 ClusteredShading::gather(const ResourceGeneratorContext &context)
{
    lights.clear();
    light_indices.clear();
    m_gather_limited = false;
    const RenderWorld *world = context.render_world;
    if (!world || !context.camera)
        return 0;
    for (u32 m = 0; m < world->visible_lights.size(); ++m) {
        const RenderLight *light = world->visible_lights[m];
        if (!light)
            continue;
        const LightDescription &d = light->description;
        // A light without colour or intensity would use up references and light nothing. Equal
        // falloff distances pass this test; the record writer bounds their difference from below.
        if ((d.type != LIGHT_TYPE_OMNI && d.type != LIGHT_TYPE_SPOT) || light->material ||
            (d.flags & (LIGHT_DISABLED | LIGHT_BAKED)) || d.intensity == 0.0f ||
            d.color[0] + d.color[1] + d.color[2] == 0.0f || d.falloff_end == 0.0f || d.falloff_end < d.falloff_start)
            continue;
        // Tested after the filter, so only usable lights count and exactly 16383 of them raise no
        // flag. The last index, 16382, makes reference 65,528, which still fits 16 bits.
        if (lights.size() >= MAX_LIGHTS) {
            m_gather_limited = true;
            break;
        }
        lights.push_back(light);
        light_indices.push_back(m);
    }
    return lights.size();
}

void ClusteredShading::run(RenderContext &render_context, ResourceGeneratorContext &context)
{
    ClusterAtlas atlas;
    const bool found = atlas_name != 0 && find_cluster_atlas(context, atlas_name, atlas);
    run(render_context, context, found ? &atlas : nullptr);
}

void ClusteredShading::run(RenderContext &render_context, ResourceGeneratorContext &context, const ClusterAtlas *atlas)
{
    // Entered before the lights are counted, so that later modifiers find this one even for an
    // empty view.
    if (registry_name && context.modifier_registry)
        context.modifier_registry->get_or_insert(registry_name) = this;
    const u32 n = gather(context);
    bool limited = m_gather_limited;
    if (ShaderVariableBlock *block = context.variables) {
        // The layout is finalized only when the variable was missing, and before its value is set.
        if (block->find(SHADER_VARIABLE_BOOLEAN, CS_ACTIVE) < 0) {
            block->add_variable({SHADER_VARIABLE_BOOLEAN, 1, CS_ACTIVE});
            block->finalize_layout();
        }
        // Set ahead of the early return, so that an empty view says false instead of keeping the
        // value of an earlier run.
        block->set_bool_by_name(CS_ACTIVE, n != 0);
    }
    if (n == 0)
        return;
    // The camera cannot be null here: gather returns 0 without one, and the run has then already
    // ended.
    const RenderCamera &camera = *context.camera;

    u8 *light_data = nullptr;
    u8 *shadow_data = nullptr;
    if (has_buffer(LIGHT_DATA)) {
        buffers[LIGHT_DATA].description.size = LIGHT_RECORD_SIZE * n;
        light_data = static_cast<u8 *>(
            render_context.reserve_buffer_update(&buffers[LIGHT_DATA].description, 0, 0, 0xffffffffu, nullptr, 0, 0));
    }
    if (has_buffer(LIGHT_SHADOW_MATRICES)) {
        // Room for six faces per light, the most an omni light can use, because the drawn views
        // are not counted yet: 10 lights reserve 10 × 6 × 80 = 4,800 bytes.
        buffers[LIGHT_SHADOW_MATRICES].description.size = 6 * SHADOW_RECORD_SIZE * n;
        shadow_data = static_cast<u8 *>(render_context.reserve_buffer_update(
            &buffers[LIGHT_SHADOW_MATRICES].description, 0, 0, 0xffffffffu, nullptr, 0, 0));
    }

    const f32 slice_depth = cluster_max_depth / f32(slices);
    const Matrix4x4 inverse_projection = Matrix4x4::inverse(camera.projection);
    TempAllocator scratch;
    Array<Vector4> planes(scratch);
    // Each axis has one more boundary plane than cells, hence the 3. A 16 × 8 × 24 grid needs 17 +
    // 9 + 25 = 51 planes, with the rows starting at 17 and the slices at 26. The pointers below
    // lead into this array, so it must not be resized after them.
    planes.resize(columns + rows + slices + 3);
    Vector4 *column_planes = planes.data();
    Vector4 *row_planes = column_planes + columns + 1;
    Vector4 *slice_planes = row_planes + rows + 1;
    cluster_planes(inverse_projection, camera.near_range, slice_depth, columns, rows, slices, column_planes, row_planes,
                   slice_planes);

    const ClusterBlockCounts blocks = ClusterBlockCounts::of(columns, rows, slices);
    // Every list is emptied before the first insertion, or marks of the previous view would be
    // packed again.
    for (ClusterLightList *list : lists)
        list->reset(blocks.total());
    ClusterBlockSlots slots(scratch, blocks.total());
    const bool shadows = atlas && shadow_setting();
    // The spot lights' cluster spheres depend on the projection, the near range and the grid only: worked out when
    // one of those changes, unless the grid is so large that the lights are likely to visit fewer clusters than it has.
    const u32 clusters = columns * rows * slices;
    // Views with omni lights only never pay for the sphere table.
    bool spots = false;
    for (u32 i = 0; i < n && !spots; ++i)
        spots = lights[i]->description.type == LIGHT_TYPE_SPOT;
    // Lists what the table was built from, with a constant 1 at the end to mark a filled key. Any
    // new input of spot_cluster_spheres has to be added here, or a stale table would be reused.
    const f32 key[8] = {camera.projection.m[0], camera.projection.m[9], camera.near_range, cluster_max_depth,
                        f32(columns), f32(rows), f32(slices), 1.0f};
    const bool shared_spheres = spots && clusters <= MAX_SHARED_SPHERES;
    // One key serves the whole modifier, so runs that alternate between two projections rebuild
    // the table each time. The key is stored only after the table is filled.
    if (shared_spheres && std::memcmp(key, m_sphere_key, sizeof(key)) != 0) {
        m_spot_spheres.resize(clusters);
        spot_cluster_spheres(camera.near_range, cluster_max_depth, camera.projection, columns, rows, slices,
                             m_spot_spheres.data());
        std::memcpy(m_sphere_key, key, sizeof(key));
    }

    u32 records = 0;
    // 64 bits because the sum can pass 32: a 256 × 256 × 256 grid has 16,777,216 clusters, and 256
    // lights marking all of them, spread over several lists, would reach 2^32.
    u64 marked = 0;
    for (u32 i = 0; i < n; ++i) {
        const RenderLight &light = *lights[i];
        const LightDescription &d = light.description;
        const u32 m = light_indices[i];
        const bool spot = d.type == LIGHT_TYPE_SPOT;
        bool shadowed = false;
        // One drawn face is enough to call the light shadowed. This is settled ahead of the
        // records because it also picks the light's list further down.
        if (shadows && (d.flags & LIGHT_CASTS_SHADOWS))
            for (u32 face = 0; face < (spot ? 1u : 6u) && !shadowed; ++face)
                shadowed = drawn_view(*atlas, m, face) >= 0;

        const Matrix4x4 pose = normalized_node_pose(light.scene_graph, light.node, light.pose);
        const Vector3 position{pose.m[12], pose.m[13], pose.m[14]};
        // The light shines along the second axis of its pose, elements 4 to 6.
        const Vector3 direction{pose.m[4], pose.m[5], pose.m[6]};
        // -1 stands for a face without a shadow record. If only faces 0 and 2 of an omni light are
        // drawn and 5 records exist already, the result is 5, -1, 6, -1, -1, -1.
        i16 faces[6] = {-1, -1, -1, -1, -1, -1};
        for (u32 face = 0; shadowed && face < (spot ? 1u : 6u); ++face) {
            const i64 view = drawn_view(*atlas, m, face);
            if (view < 0)
                continue;
            // Checked before the record is written, so the highest index handed out is 32766,
            // within an i16. Faces past the limit keep -1.
            if (records >= MAX_SHADOW_RECORDS) {
                limited = true;
                continue;
            }
            if (shadow_data) {
                u8 *record = shadow_data + SHADOW_RECORD_SIZE * records;
                std::memcpy(record, atlas->views[view].world_to_atlas.m, 64);
                put_f32(record, 64, atlas->views[view].depth_bias);
                // 64 bytes of matrix, 4 of bias and these 12 zero bytes make up
                // SHADOW_RECORD_SIZE. The shader's stride depends on that sum.
                std::memset(record + 68, 0, 12);
            }
            faces[face] = i16(records++);
        }
        if (light_data) {
            u8 *out = light_data + LIGHT_RECORD_SIZE * i;
            // Clearing matters for spot lights: nothing below writes bytes 56 to 59 of their
            // records.
            std::memset(out, 0, LIGHT_RECORD_SIZE);
            std::memcpy(out, &position, 12);
            // The direction is spread over the fourth component of three groups of 16 bytes, at
            // offsets 12, 28 and 44, behind the position, the colour and the falloff values.
            put_f32(out, 12, direction.x);
            for (u32 c = 0; c < 3; ++c)
                put_f32(out, 16 + 4 * c, d.color[c] * d.intensity);
            put_f32(out, 28, direction.y);
            put_f32(out, 32, d.falloff_start);
            // The inverse length of the falloff range: 2 to 10 gives 0.125. Equal distances give
            // 10,000 instead of a division by zero.
            put_f32(out, 36, 1.0f / std::fmax(d.falloff_end - d.falloff_start, 0.0001f));
            put_f32(out, 40, 1.0f);
            put_f32(out, 44, direction.z);
            if (spot) {
                const f32 cos_end = std::cos(d.spot_angle_end / 2.0f);
                // Cosine × scale + offset runs from 0 at the outer cone to 1 at the inner one. The
                // angles are full angles in radians, hence the halves. With an inner angle of 0
                // and an outer one of 120 degrees the cosines are 1 and 0.5, so scale is 2 and
                // offset is -1, and a cosine of 0.75 gives 0.5.
                const f32 scale = 1.0f / std::fmax(std::cos(d.spot_angle_start / 2.0f) - cos_end, 0.0001f);
                put_f32(out, 48, scale);
                put_f32(out, 52, -(scale * cos_end));
                put_i16(out, 62, faces[0]);
            } else {
                // The six i16 face indices take bytes 48 to 59, where a spot light keeps its cone
                // values. A spot light's single index goes to byte 62, which is -1 here.
                std::memcpy(out + 48, faces, 12);
                put_i16(out, 62, -1);
            }
            put_i16(out, 60, i16(d.slot));
        }

        Vector3 centre = transform(position, 1.0f, camera.view);
        f32 radius = d.falloff_end;
        Vector3 view_direction{0, 0, 0};
        if (spot) {
            const f32 c = std::cos(d.spot_angle_end / 2.0f);
            // The sphere through the cone's tip and the rim of its base, centred on the axis one
            // radius from the tip. For a falloff end of 10 and a full angle of 60 degrees, c × c
            // is 0.75 and the radius 6.67; at 90 degrees it is 10. It grows without bound towards
            // 180 degrees.
            radius = d.falloff_end / (2.0f * c * c);
            view_direction = transform(direction, 0.0f, camera.view);
            centre = {centre.x + view_direction.x * radius, centre.y + view_direction.y * radius,
                      centre.z + view_direction.z * radius};
        }
        const ClusterScreenRect rect = sphere_screen_rect(centre, radius, camera.projection, camera.near_range);
        LightClusterRecord record;
        std::memcpy(record.rect, rect.rect, sizeof(record.rect));
        std::memcpy(record.depth_range, rect.depth, sizeof(record.depth_range));
        // The gathered index, not m, so that a packed reference leads to the light record written
        // at the same i.
        record.light_index = i;
        record.columns = columns;
        record.rows = rows;
        record.slices = slices;
        record.clusters_per_slice = columns * rows;
        record.max_depth = cluster_max_depth;
        // The light's own position in view space; for a spot light the centre used for the
        // rectangle has been moved along the cone.
        record.position = transform(position, 1.0f, camera.view);
        record.light = &d;
        record.column_planes = column_planes;
        record.slice_planes = slice_planes;
        record.row_planes = row_planes;
        // Null when the grid is above MAX_SHARED_SPHERES or the view has no spot light. The table
        // then holds nothing valid for this grid and must not be passed on.
        record.cluster_spheres = shared_spheres ? m_spot_spheres.data() : nullptr;
        // A slot takes precedence over shadows: a light that has one goes to a with-slot list
        // whether or not it is shadowed.
        const u32 kind = d.slot != LIGHT_NO_SLOT ? (spot ? CLUSTER_LIST_SPOT_WITH_SLOT : CLUSTER_LIST_OMNI_WITH_SLOT)
                         : spot                  ? (shadowed ? CLUSTER_LIST_SPOT_SHADOWED : CLUSTER_LIST_SPOT)
                                                 : (shadowed ? CLUSTER_LIST_OMNI_SHADOWED : CLUSTER_LIST_OMNI);
        marked += spot ? insert_spot_light(record, view_direction, camera.near_range, camera.projection, *lists[kind],
                                           blocks, slots)
                       : insert_omni_light(record, *lists[kind], blocks, slots);
    }

    // Also the capacity given to the packing, so the buffer and the limit agree: 70,000 marks
    // reserve 65,535 references, or 131,070 bytes.
    const u32 references = marked < CLUSTER_MAX_REFERENCES ? u32(marked) : CLUSTER_MAX_REFERENCES;
    u32 *cluster_data = nullptr;
    u16 *light_index = nullptr;
    // Reserved even when nothing was marked, since each cluster still needs its entry to say that
    // it has no lights.
    if (has_buffer(CLUSTER_DATA)) {
        buffers[CLUSTER_DATA].description.size = columns * rows * slices * 8;
        cluster_data = static_cast<u32 *>(render_context.reserve_buffer_update(&buffers[CLUSTER_DATA].description, 0,
                                                                               0, 0xffffffffu, nullptr, 0, 0));
    }
    // Without references there would be zero bytes to reserve; the pointer stays null and the
    // packing skips this output.
    if (has_buffer(LIGHT_INDEX) && references) {
        buffers[LIGHT_INDEX].description.size = 2 * references;
        light_index = static_cast<u16 *>(render_context.reserve_buffer_update(&buffers[LIGHT_INDEX].description, 0,
                                                                              0, 0xffffffffu, nullptr, 0, 0));
    }
    // Must follow the order of ClusterListKind, as the packing tells the lists apart by position
    // alone.
    const ClusterLightList *const packed[CLUSTER_LIST_COUNT] = {lists[0], lists[1], lists[2],
                                                                lists[3], lists[4], lists[5]};
    const ClusterPackResult result =
        pack_cluster_lists(packed, columns, rows, slices, cluster_data, light_index, references);
    if (limited || slots.list_full || result.capped)
        log_warning("ClusteredShading",
                    format_message("Clustered shading of this view leaves out what its buffers cannot hold:%s%s%s",
                                   limited ? " lights past the first 16383 (or shadow records past 32767)" : "",
                                   slots.list_full ? " lights past 255 on one block of clusters" : "",
                                   result.capped ? " cluster references past 65535" : ""));
    publish(context, atlas);
}

// Works in two passes: whatever the block lacks is declared and the layout finalized once, then
// all values are set by name. A block that already has everything keeps its layout.
void ClusteredShading::publish(ResourceGeneratorContext &context, const ClusterAtlas *atlas)
{
    ShaderVariableBlock *block = context.variables;
    if (!block)
        return;
    const RenderCamera &camera = *context.camera;
    struct Declared {
        u32 type, name;
    };
    // Each type must match the setter used for that name further down.
    const Declared variables[] = {{SHADER_VARIABLE_VECTOR4, CS_CLUSTER_SIZE_IN_PIXELS},
                                  {SHADER_VARIABLE_VECTOR2, CS_CLUSTER_MAX_DEPTH_INV_MAX_DEPTH},
                                  {SHADER_VARIABLE_VECTOR4, CS_SHADOW_ATLAS_SIZE},
                                  {SHADER_VARIABLE_VECTOR4, CS_CLUSTER_SIZES},
                                  {SHADER_VARIABLE_MATRIX4X4, CS_CAMERA_VIEW_PROJ}};
    bool declared = false;
    for (const Declared &v : variables)
        if (block->find(v.type, v.name) < 0) {
            block->add_variable({v.type, 1, v.name});
            declared = true;
        }
    for (u32 c = 0; c < CONTENTS; ++c)
        if (has_buffer(c) && block->find_resource(buffers[c].name) < 0) {
            block->add_resource(buffers[c].name);
            declared = true;
        }
    if (declared)
        block->finalize_layout();
    const f32 tile_width = whole_pixels(camera.width) / f32(columns);
    const f32 tile_height = whole_pixels(camera.height) / f32(rows);
    // The third component turns depth into a slice number: with 32 slices over a depth of 4000 it
    // is 0.008, so depth 1000 falls in slice 8.
    block->set_vector4_by_name(CS_CLUSTER_SIZE_IN_PIXELS,
                               {1.0f / tile_width, 1.0f / tile_height, f32(slices) / cluster_max_depth, 0.0f});
    block->set_vector2_by_name(CS_CLUSTER_MAX_DEPTH_INV_MAX_DEPTH, cluster_max_depth, 1.0f / cluster_max_depth);
    block->set_vector4_by_name(CS_SHADOW_ATLAS_SIZE,
                               {atlas ? f32(atlas->width) : 0.0f, atlas ? f32(atlas->height) : 0.0f, 0.0f, 0.0f});
    // The strides of a cluster number counted along rows, then slices. In a 16 × 8 grid they are
    // 16 and 128, so cluster (3, 2, 1) is number 3 + 2 × 16 + 128 = 163.
    block->set_vector4_by_name(CS_CLUSTER_SIZES, {f32(columns), f32(columns * rows), 0.0f, 0.0f});
    block->set_matrix4x4_by_name(CS_CAMERA_VIEW_PROJ, matrix_product(camera.view, camera.projection));
    for (u32 c = 0; c < CONTENTS; ++c)
        if (has_buffer(c))
            block->set_resource_by_name(buffers[c].name, buffers[c].description.handle);
}

bool find_cluster_atlas(const ResourceGeneratorContext &context, u32 name, ClusterAtlas &out)
{
    // Reset first, so every false return leaves an atlas with no views and null pointers.
    out = ClusterAtlas{};
    if (!context.modifier_registry)
        return false;
    const u32 slot = context.modifier_registry->find(name);
    if (slot == HashMap<u32, Modifier *>::END)
        return false;
    const Modifier *modifier = context.modifier_registry->value(slot);
    // Only the atlased shadow modifier publishes shadow views; another modifier under the name offers no atlas.
    if (!modifier || modifier->type() != MODIFIER_ATLASED_SHADOW_MAPPING)
        return false;
    // The cast is valid only because of the type test above; keep the two together.
    const auto &shadows = static_cast<const AtlasedShadowMapping &>(*modifier);
    out.width = shadows.atlas_width();
    out.height = shadows.atlas_height();
    // The pointers are borrowed from the shadow modifier, so its view arrays must stay alive and
    // unresized while the atlas is in use.
    out.first_view = shadows.first_view().data();
    out.first_view_count = shadows.first_view().size();
    out.views = shadows.views().data();
    out.view_count = shadows.views().size();
    return true;
}

} // namespace ironfern
