/*
 * Renders the cascades of a cascaded shadow map: for each slice it fits a light camera around a
 * depth range of the main view, publishes the matrices that shaders read, culls the casters and
 * starts jobs that draw them. render_cascades drives these steps and keeps a slice's state in a
 * SliceWork until its job has ended. CascadeCasterCulling culls the shadow-caster set for the
 * slices together, chunk by chunk on the thread pool, so that a later cascade can drop what an
 * earlier one contains; its wait must follow launch before the results are read. The other sources
 * pass through separate culling stages.
 */
#include "render/cascaded_shadow_kernel.h"

#include "foundation/hash_map.h"
#include "foundation/id_string.h"
#include "foundation/job_decl.h"
#include "foundation/job_manager.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/temp_allocator.h"
#include "render/cascaded_shadow_mapping.h"
#include "render/cullable_soa.h"
#include "render/culling_result.h"
#include "render/frustum_culling.h"
#include "render/occluder_search.h"
#include "render/occlusion_culling.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_device.h"
#include "render/render_globals.h"
#include "render/render_material.h"
#include "render/render_material_lookup.h"
#include "render/render_resource.h"
#include "render/render_variable.h"
#include "render/render_world.h"
#include "render/resource_generator_context.h"
#include "render/resource_generator_run.h"
#include "render/shader_instance.h"
#include "render/shader_manager.h"
#include "render/shader_variable_block.h"
#include "render/shadow_culling_buffer.h"
#include "render/shadow_object_drawing.h"
#include "render/slice_bounding_sphere.h"
#include "scene/matrix_product.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__) && !defined(IRONFERN_SCALAR_FLOAT4)
#define IRONFERN_WIDE_CASCADE_COMPACTION 1
#include <immintrin.h>
#endif

namespace ironfern {

namespace cascaded_shadow_kernel_detail {

// Culling results per slice: slice s owns results[SOURCES * s] onwards. Entry 0 is the
// shadow-caster set, which CascadeCasterCulling handles; the others go through the staged culling
// in render_cascades.
constexpr u32 SOURCES = 3;
// Also sizes the plane array that each slice's occluder search fills, at OCCLUDER_PLANES planes
// per occluder.
constexpr u32 MAX_OCCLUDERS = 15;
constexpr JobSplit RENDER_KERNEL_SPLIT{0, 128, 1};

Vector3 add(const Vector3 &a, const Vector3 &b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vector3 sub(const Vector3 &a, const Vector3 &b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vector3 scaled(const Vector3 &a, f32 k)
{
    return {a.x * k, a.y * k, a.z * k};
}
f32 dot(const Vector3 &a, const Vector3 &b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
f32 length(const Vector3 &a)
{
    return std::sqrt(dot(a, a));
}
Vector3 cross(const Vector3 &a, const Vector3 &b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// In a pose, rows 0 to 2 are the right, forward and up axes and row 3 is the position; the fourth
// column is left out.
Vector3 row(const Matrix4x4 &m, u32 r)
{
    return {m.m[4 * r], m.m[4 * r + 1], m.m[4 * r + 2]};
}
// w is 0 for an axis and 1 for the position, which keeps the matrix affine.
void set_row(Matrix4x4 &m, u32 r, const Vector3 &v, f32 w)
{
    m.m[4 * r] = v.x;
    m.m[4 * r + 1] = v.y;
    m.m[4 * r + 2] = v.z;
    m.m[4 * r + 3] = w;
}

// Everything one slice keeps from its fitting to its finishing.
struct SliceWork {
    // Stays false when the slice lacks an output or a depth interval. Such a slice draws nothing,
    // but it still has a SliceWork, so later loops need no null check.
    bool active = false;
    RenderResource *output = nullptr;
    RenderResource *output_color = nullptr;
    u32 width = 0, height = 0;
    f32 radius = 0.0f;
    // Distance from the light camera to its far plane, along the light direction.
    f32 far = 0.0f;
    RenderCamera camera;
    Matrix4x4 view_projection = Matrix4x4::identity();
    OccluderSet occluders;
    OccluderSearch *search = nullptr;
    CullingResult *results = nullptr;
    // The kernel record: its params, object lists, job contexts and job group.
    ShadowDrawParams params;
    u32 *indices = nullptr;
    u32 *type_ids = nullptr;
    // indices and type_ids already list the shadow-caster set's kept objects first (from its culling).
    bool listed = false;
    // The entries indices and type_ids have room for (when given before the drawing starts).
    u64 room = 0;
    RenderContext **contexts = nullptr;
    RenderResourceContext **resource_contexts = nullptr;
    u32 job_count = 0;
    i32 job = -1;
};

// The two floats of the slice's depth interval; false (reported once) when no source holds the name.
bool slice_depth_interval(ResourceGeneratorContext &context, const CascadeSlice &slice, u32 index, f32 &start, f32 &end)
{
    if (slice.depth_range == 0) {
        start = slice.depth_start;
        end = slice.depth_end;
        return true;
    }
    if (context.named_values) {
        const u32 slot = context.named_values->find(slice.depth_range);
        if (slot != HashMap<u32, u64>::END) {
            // A named value holds the address of two floats as an integer; a null address falls
            // through to the global variables.
            if (const auto *pair = reinterpret_cast<const f32 *>(uintptr_t(context.named_values->value(slot)))) {
                start = pair[0];
                end = pair[1];
                return true;
            }
        }
    }
    const ShaderVariableBlock *block = context.variables;
    if (!block) {
        // Nothing can hold the interval: the slice covers no depth.
        start = end = 0.0f;
        return true;
    }
    if (const void *pair = block->find_value(SHADER_VARIABLE_VECTOR2, slice.depth_range)) {
        f32 v[2];
        std::memcpy(v, pair, sizeof v);
        start = v[0];
        end = v[1];
        return true;
    }
    const i32 at = block->find(SHADER_VARIABLE_VECTOR2_ARRAY, slice.depth_range);
    // One array can serve a whole run: slice 2 takes the two floats at byte 16. A slice past the
    // array's length is reported like a missing name.
    if (at >= 0) {
        const ShaderVariableTypeRange range = block->type_range(SHADER_VARIABLE_VECTOR2_ARRAY);
        const ShaderVariableDecl &decl = block->declarations()[range.first + u32(at)];
        if (index < decl.array_count) {
            f32 v[2];
            std::memcpy(v, static_cast<const u8 *>(block->value_pointer(SHADER_VARIABLE_VECTOR2_ARRAY, at)) + 8 * index,
                        sizeof v);
            start = v[0];
            end = v[1];
            return true;
        }
    }
    report_run_miss(context, REPORT_VARIABLES, slice.depth_range,
                    format_message("A cascaded_shadow_mapping slice takes its depth range from %s, which neither the "
                                   "run's named values nor its global variables hold for slice %u; the slice is "
                                   "skipped",
                                   format_id32(IdString32::from_id(slice.depth_range)), index));
    return false;
}

// The render material's values, which the modifier writes on the renderer thread that owns them.
ShaderInstance *material_values(ResourceGeneratorContext &context, u32 name)
{
    const ShaderInstance *found = find_render_material(context.materials, name);
    if (!found)
        report_run_miss(context, REPORT_MATERIAL, name,
                        format_message("A cascaded_shadow_mapping publishes to material %s, which the run lacks",
                                       format_id32(IdString32::from_id(name))));
    return const_cast<ShaderInstance *>(found);
}

// The global's value slot, declared first when the block lacks it.
void declare_global(ShaderVariableBlock &block, u32 type, u32 name)
{
    if (block.finalized() && block.find(type, name) >= 0)
        return;
    block.add_variable({type, 1, name});
    block.finalize_layout();
}

// Hands the fitted slice to shaders through the mask material, the global variables and the cutter
// material, each of them optional. It reads w's camera, radius and far, so it must run after the
// fitting. render_cascades calls it from the last slice to the first, so when two slices expose a
// value under one name, the lower slice's value is the one left.
void publish(ResourceGeneratorContext &context, const CascadeSlice &slice, const SliceWork &w,
             const CascadeShadowMatrices &m)
{
    if (slice.mask_material != 0)
        if (ShaderInstance *material = material_values(context, slice.mask_material)) {
            material->set_matrix4x4(IdString32("world_to_shadow_map").id, m.world_to_shadow);
            material->set_scalar(IdString32("shadow_depth_bias").id, m.depth_bias);
        }
    if (ShaderVariableBlock *block = context.variables) {
        const f32 *vp = slice.viewport;
        struct Exposed {
            u32 name;
            u32 type;
            const void *value;
        };
        // The middle component is depth, which spans 0 to 1, in the same order as scale and bias.
        // A viewport of {0.5, 0, 0.5, 0.5} gives the minimum (0.5, 0, 0) and the maximum (1, 1,
        // 0.5).
        const Vector3 vp_min{vp[0], 0.0f, vp[1]};
        const Vector3 vp_max{vp[0] + vp[2], 1.0f, vp[1] + vp[3]};
        const Exposed exposed[] = {
            {slice.expose_world_to_shadow, SHADER_VARIABLE_MATRIX4X4, &m.world_to_shadow},
            {slice.expose_vp_min, SHADER_VARIABLE_VECTOR3, &vp_min},
            {slice.expose_vp_max, SHADER_VARIABLE_VECTOR3, &vp_max},
            {slice.expose_rotation, SHADER_VARIABLE_MATRIX4X4, &w.camera.view},
            {slice.expose_scale, SHADER_VARIABLE_VECTOR3, &m.scale},
            {slice.expose_bias, SHADER_VARIABLE_VECTOR3, &m.bias},
            {slice.expose_shadow_depth_bias, SHADER_VARIABLE_SCALAR, &m.depth_bias},
        };
        for (const Exposed &x : exposed) {
            // A zero name means that the slice does not expose this value.
            if (x.name == 0)
                continue;
            declare_global(*block, x.type, x.name);
            switch (x.type) {
            case SHADER_VARIABLE_MATRIX4X4:
                block->set_matrix4x4_by_name(x.name, *static_cast<const Matrix4x4 *>(x.value));
                break;
            case SHADER_VARIABLE_VECTOR3:
                block->set_vector3_by_name(x.name, *static_cast<const Vector3 *>(x.value));
                break;
            default: block->set_scalar_by_name(x.name, *static_cast<const f32 *>(x.value)); break;
            }
        }
    }
    if (slice.cutter_material != 0)
        if (ShaderInstance *material = material_values(context, slice.cutter_material)) {
            material->set_matrix4x4(CASCADE_CUTTER_POSE, w.camera.pose);
            material->set_vector3(IdString32("box_scale").id, {w.radius, w.far, w.radius});
            material->set_vector3(IdString32("box_translation").id, {0.0f, 0.1f, 0.0f});
        }
    // Set for each published slice, whether or not it names anything to expose.
    if (ShaderVariableBlock *block = context.variables) {
        declare_global(*block, SHADER_VARIABLE_SCALAR, SHADOW_VIEW_SCALAR);
        block->set_scalar_by_name(SHADOW_VIEW_SCALAR, 1.0f);
    }
}

// A setting that is missing or is not a float counts as 1, which leaves the multiplier without
// effect.
f32 lod_object_multiplier()
{
    const RenderVariable *v = render_settings().find(IdString32("lod_object_multiplier").id);
    return v && v->kind() == RenderVariableKind::Float ? v->float_value() : 1.0f;
}

// The stage loops of render_cascades ask this before waiting, so a result with no culling under
// way is passed over.
bool has_pending(const CullingResult &r)
{
    return r.store && r.pending;
}

// The slice's set-up stream: targets, viewport and clear.
void record_setup(RenderContext &c, u64 key, const CascadeSlice &slice, SliceWork &w)
{
    c.begin_commands(key, GPU_ALL);
    c.set_view_count(1);
    const f32 *vp = slice.viewport;
    const NormalizedViewport viewport{vp[0], vp[1], vp[2], vp[3], 0.0f, 1.0f};
    c.set_viewports(1, &viewport);
    const NormalizedRect scissor{vp[0], vp[1], vp[2], vp[3]};
    c.set_scissor_rects(1, &scissor);
    // The colour target's clear colour is changed on the resource itself, and even when the slice
    // does not clear.
    if (w.output_color)
        for (f32 &channel : w.output_color->clear_color)
            channel = 0.0f;
    // All eight slots are set, the unused ones to null, so no target bound earlier stays bound
    // beside the shadow map.
    for (u32 slot = 0; slot < 8; ++slot)
        c.set_render_target(slot, slot == 0 ? w.output_color : nullptr, 0, 0);
    c.set_depth_stencil_target(w.output, 0, 0);
    if (slice.clear)
        c.clear(w.output_color ? CLEAR_SURFACE | CLEAR_DEPTH | CLEAR_STENCIL : CLEAR_DEPTH | CLEAR_STENCIL);
    c.end_commands();
}

// The slice's drawing: object lists of its kept entries and the always-drawn casters, and its jobs started.
void start_drawing(ResourceGeneratorContext &context, Allocator &scratch, SliceWork &w, u64 key, i32 layer,
                   f32 lod_multiplier)
{
    RenderWorld *world = context.render_world;
    const u32 always = world ? world->always_drawn_shadow_casters().size() : 0;
    // Counted in 64 bits, as it sums several 32-bit counts.
    u64 total = always;
    for (u32 j = 0; j < SOURCES; ++j)
        total += w.results[j].store ? w.results[j].count : 0;
    if (total == 0 || !world)
        return;
    const u32 k = u32(total);
    ShadowDrawParams &p = w.params;
    // The job gets two cameras: the main view's as lod_camera and the slice's light camera as
    // camera.
    p.lod_camera = context.camera;
    p.camera = &w.camera;
    p.world = world;
    p.device = context.device;
    p.resource_set = context.resources;
    p.sort_key = key;
    p.lod_multiplier = lod_multiplier;
    p.job_manager = context.job_manager;
    p.occluder_search = &w.occluders;
    p.apex_renderer = nullptr;
    p.viewport = nullptr;

    // Also taken when no list was prepared at all, since room is then 0. Clearing listed makes the
    // loop below copy source 0 again, because the new arrays are empty.
    if (k > w.room) {
        // More than the room made for the list (not with the sources the culling buffer knows): made again apart.
        w.listed = false;
        w.indices = static_cast<u32 *>(scratch.allocate(u64(k) * 4, 16).pointer);
        w.type_ids = static_cast<u32 *>(scratch.allocate(u64(k) * 4, 16).pointer);
        if (!w.indices || !w.type_ids)
            allocation_failed(scratch, u64(k) * 4, 16);
    }
    u32 n = 0;
    for (u32 j = 0; j < SOURCES; ++j) {
        const CullingResult &r = w.results[j];
        if (!r.store)
            continue;
        // The culling tasks already wrote these entries at the front, so only the position moves
        // on. This works because source 0 comes first: with 40 kept casters, the next source
        // starts at entry 40.
        if (j == 0 && w.listed) {
            n = r.count;
            continue;
        }
        const u32 *ids = r.store->ids();
        const u32 *types = r.store->type_word();
        for (u32 i = 0; i < r.count; ++i) {
            const u32 slot = r.indices[i];
            w.indices[n] = ids[slot];
            w.type_ids[n] = types[slot];
            ++n;
        }
    }
    // These skip culling altogether and go last; total already includes them, so the arrays have
    // room.
    for (const CullableObject &o : world->always_drawn_shadow_casters()) {
        w.indices[n] = o.id;
        w.type_ids[n] = o.type_word;
        ++n;
    }

    w.job_count = JobManager::job_count(k, RENDER_KERNEL_SPLIT);
    w.contexts = static_cast<RenderContext **>(scratch.allocate(u64(w.job_count) * 8, 8).pointer);
    w.resource_contexts = static_cast<RenderResourceContext **>(scratch.allocate(u64(w.job_count) * 8, 8).pointer);
    if (!w.contexts || !w.resource_contexts)
        allocation_failed(scratch, u64(w.job_count) * 8, 8);
    // Each job records into its own context, which needs no locking between jobs. A context that
    // could not be made is stored as null and skipped when the contexts are handed over.
    for (u32 j = 0; j < w.job_count; ++j) {
        RenderContext *c = context.device->new_render_context();
        if (c) {
            c->set_layer_config(context.layer_config, context.resources);
            c->set_render_layer_index(layer);
        }
        w.contexts[j] = c;
        w.resource_contexts[j] = context.device->new_resource_context();
    }
    JobDecl decl("render_kernel");
    decl.set_kernel(shadow_render_kernel);
    decl.set_item_count(k);
    decl.set_parameter(0, {w.indices, 4}, 0);
    decl.set_parameter(1, {w.type_ids, 4}, 0);
    decl.set_parameter(2, {&w.params, 0}, 0);
    decl.set_parameter(3, {const_cast<RenderObject **>(world->objects().data()), 0}, 0);
    decl.set_parameter(4, {w.contexts, sizeof(RenderContext *)}, JOB_PARAMETER_PER_JOB);
    decl.set_parameter(5, {w.resource_contexts, sizeof(RenderResourceContext *)}, JOB_PARAMETER_PER_JOB);
    decl.set_parameter(6, {context.variables, 0}, 0);
    w.job = context.job_manager->run(decl, RENDER_KERNEL_SPLIT);
}

// --- The casters of every slice culled chunk by chunk --------------------------------------------------------------

// A chunk's coverage: per slot, from the chunk's first, bit c set once cascade c contains the object entirely. An
// object fills one slot of the store, so a slot's bits are its object's; a chunk marks only its own slots.
constexpr u32 COVERAGE_BITS = 4;

// The cascades before c whose cover drops an object from c: none from the fifth on, which have no bit.
u32 earlier_cascades(u32 c)
{
    return c < COVERAGE_BITS ? (1u << c) - 1 : 0u;
}

// Keeps in out, from j on, the slots from `from` to end that a compaction by slot keeps (mask set or never culled)
// and that no cascade in `earlier` contains: such an object is left out of this cascade whatever its box test says.
// Answers j plus their number.
u32 compact_slots(const u32 *mask, const u32 *flags, const u8 *covered, u32 earlier, u32 first, u32 from, u32 end,
                  u32 *out, u32 j)
{
    for (u32 i = from; i < end; ++i) {
        out[j] = i;
        j += (u32(mask[i] != 0) | ((flags[i] >> 2) & 1u)) & u32((covered[i - first] & earlier) == 0);
    }
    return j;
}

// Keeps in place the entries of the box-tested list whose mask is set, and marks cascade c on the kept objects whose
// rectangle lies strictly inside (-1, 1) in x and y (when c has a bit), from entry j on with `kept` kept before;
// answers the kept number.
u32 filter_entries(u32 *indices, const u32 *mask, const f32 *min_x, const f32 *min_y, const f32 *max_x,
                   const f32 *max_y, u32 count, u8 *covered, u32 first, u32 c, u32 j, u32 kept)
{
    const u32 bit = c < COVERAGE_BITS ? 1u << c : 0u;
    for (; j < count; ++j) {
        const u32 slot = indices[j];
        const u32 keep = u32(mask[j] != 0);
        const u32 inside =
            u32(min_x[j] > -1.0f) & u32(max_x[j] < 1.0f) & u32(min_y[j] > -1.0f) & u32(max_y[j] < 1.0f);
        // The byte is written even when nothing is marked, which spares a branch.
        covered[slot - first] = u8(covered[slot - first] | ((keep & inside) ? bit : 0u));
        indices[kept] = slot;
        kept += keep;
    }
    return kept;
}

#if defined(IRONFERN_WIDE_CASCADE_COMPACTION)
// Both sixteen entries a step where the processor has AVX-512, the kept ones packed to the front; each answers the
// kept number and leaves in `from` (`j`) the first not passed, for the one-by-one form.
[[gnu::target("avx512f,avx512bw,avx512vl,popcnt")]] u32 compact_slots_sixteen_lanes(const u32 *mask, const u32 *flags,
                                                                                     const u8 *covered, u32 earlier,
                                                                                     u32 first, u32 &from, u32 end,
                                                                                     u32 *out)
{
    const __m512i never = _mm512_set1_epi32(i32(CULLING_NEVER_CULLED)), step = _mm512_set1_epi32(16);
    const __m512i earlier_v = _mm512_set1_epi32(i32(earlier));
    // The sixteen consecutive slot numbers that start at from; each step adds 16 to every lane.
    __m512i slot = _mm512_add_epi32(_mm512_set1_epi32(i32(from)),
                                    _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    u32 j = 0, i = from;
    for (; i + 16 <= end; i += 16) {
        const __m512i m = _mm512_loadu_si512(mask + i), f = _mm512_loadu_si512(flags + i);
        // Sixteen coverage bytes widened to one per lane. The loop bound i + 16 <= end keeps this
        // read inside the chunk's array.
        const __m512i bits = _mm512_maskz_cvtepu8_epi32(
            0xffff, _mm_loadu_si128(reinterpret_cast<const __m128i *>(covered + i - first)));
        const __mmask16 keep = __mmask16((_mm512_test_epi32_mask(m, m) | _mm512_test_epi32_mask(f, never)) &
                                         _mm512_testn_epi32_mask(bits, earlier_v));
        // Stores just the kept lanes. A full sixteen-lane store could run past this chunk's part
        // of the output into the next chunk's, which another task may be writing.
        _mm512_mask_compressstoreu_epi32(out + j, keep, slot);
        j += u32(__builtin_popcount(keep));
        slot = _mm512_add_epi32(slot, step);
    }
    // Hands the remainder to the one-by-one form: of 100 slots, 96 are done here and from moves on
    // by 96.
    from = i;
    return j;
}

[[gnu::target("avx512f,popcnt")]] u32 filter_sixteen_lanes(u32 *indices, const u32 *mask, const f32 *min_x,
                                                           const f32 *min_y, const f32 *max_x, const f32 *max_y,
                                                           u32 count, u8 *covered, u32 first, u32 c, u32 &j)
{
    const u32 bit = c < COVERAGE_BITS ? 1u << c : 0u;
    const __m512 plus = _mm512_set1_ps(1.0f), minus = _mm512_set1_ps(-1.0f);
    u32 kept = 0;
    for (j = 0; j + 16 <= count; j += 16) {
        const __m512i slot = _mm512_loadu_si512(indices + j);
        const __m512i m = _mm512_loadu_si512(mask + j);
        const __mmask16 keep = _mm512_test_epi32_mask(m, m);
        const __mmask16 inside = _mm512_cmp_ps_mask(_mm512_loadu_ps(min_x + j), minus, _CMP_GT_OQ) &
                                 _mm512_cmp_ps_mask(_mm512_loadu_ps(max_x + j), plus, _CMP_LT_OQ) &
                                 _mm512_cmp_ps_mask(_mm512_loadu_ps(min_y + j), minus, _CMP_GT_OQ) &
                                 _mm512_cmp_ps_mask(_mm512_loadu_ps(max_y + j), plus, _CMP_LT_OQ);
        // In place: the store at kept <= j reaches no entry still to be read.
        _mm512_mask_compressstoreu_epi32(indices + kept, keep, slot);
        kept += u32(__builtin_popcount(keep));
        // From the fifth cascade on bit is 0 and the marking loop is skipped.
        u32 marks = bit ? u32(keep & inside) : 0u;
        if (marks) {
            alignas(64) u32 marked[16];
            _mm512_store_si512(marked, slot);
            // Takes the lowest set bit as the lane number, then clears it, so the loop runs once
            // per marked object. Marks 0b0101 visit lanes 0 and 2.
            for (; marks; marks &= marks - 1)
                covered[marked[__builtin_ctz(marks)] - first] |= u8(bit);
        }
    }
    return kept;
}

// Asked once, during static initialization. One answer serves both wide functions, so it requires
// the larger set of features, which compact_slots_sixteen_lanes needs.
const bool g_wide_cascade_compaction = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl");
}();
#endif

// The slots of [first, first + count) below live that cascade c keeps for its box test, in out.
u32 compact_chunk(const u32 *mask, const u32 *flags, const u8 *covered, u32 c, u32 first, u32 count, u32 live,
                  u32 *out)
{
    // Slots from live on name no object, so the range is cut there.
    const u32 end = first + count < live ? first + count : live, earlier = earlier_cascades(c);
    u32 from = first, j = 0;
#if defined(IRONFERN_WIDE_CASCADE_COMPACTION)
    if (g_wide_cascade_compaction)
        j = compact_slots_sixteen_lanes(mask, flags, covered, earlier, first, from, end, out);
#endif
    // Continues where the wide form stopped. Without AVX-512, from is still first and j is 0, so
    // this does the whole chunk.
    return compact_slots(mask, flags, covered, earlier, first, from, end, out, j);
}

// Same arrangement as compact_chunk, but in place and after the box test: the wide form sets j and
// kept, and the one-by-one form finishes from there.
u32 filter_chunk(u32 *indices, const u32 *mask, const f32 *min_x, const f32 *min_y, const f32 *max_x,
                 const f32 *max_y, u32 count, u8 *covered, u32 first, u32 c)
{
    u32 j = 0, kept = 0;
#if defined(IRONFERN_WIDE_CASCADE_COMPACTION)
    if (g_wide_cascade_compaction)
        kept = filter_sixteen_lanes(indices, mask, min_x, min_y, max_x, max_y, count, covered, first, c, j);
#endif
    return filter_entries(indices, mask, min_x, min_y, max_x, max_y, count, covered, first, c, j, kept);
}

} // namespace cascaded_shadow_kernel_detail

// The state of one launch, read by its tasks while they run. launch allocates it and wait frees
// it. The arrays are set up before the first task starts; afterwards tasks write only to their own
// chunk's part of the results, lists and kept counts, so they need no lock.
struct CascadeCasterCulling::Shared {
    u32 n = 0;
    u32 chunks = 0;
    const CullableSoA *store = nullptr;
    Allocator *allocator = nullptr;
    ThreadPool *pool = nullptr;
    // Per slice: its sphere and box parameters (chunk fields unset), its cascade and its result.
    SphereCullingTask *spheres = nullptr;
    BoxCullingTask *boxes = nullptr;
    u32 *cascades = nullptr;
    CullingResult **results = nullptr;
    // Per slice, the object list to fill beside the indices; null for both arrays when the slice
    // wants none.
    u32 **ids = nullptr;
    u32 **type_words = nullptr;
    // kept[k chunks + c]: the entries slice k keeps of chunk c, at the chunk's first entries.
    u32 *kept = nullptr;
    struct alignas(16) Task : CullingTask {
        const Shared *shared = nullptr;
    };
    Task *tasks = nullptr;
};

namespace cascaded_shadow_kernel_detail {

// Takes one chunk of slots through the slices in turn: sphere test, compaction, box test, filter,
// then the optional object list. One task does a chunk for every slice because a cascade's
// compaction needs the marks that earlier cascades made on the same slots. Slices should therefore
// come in rising cascade order; in another order some marks come too late to drop anything.
void cascade_chunk_task(void *data)
{
    auto &task = *static_cast<CascadeCasterCulling::Shared::Task *>(data);
    const CascadeCasterCulling::Shared &shared = *task.shared;
    const CullableSoA &store = *shared.store;
    const u32 first = task.first, chunk = first / SPHERE_CHUNK, live = store.live_count();
    // Lives on the task's stack: coverage matters only between the cascades of this chunk, so no
    // other thread sees it.
    alignas(64) u8 covered[SPHERE_CHUNK];
    std::memset(covered, 0, sizeof covered);
    for (u32 k = 0; k < shared.n; ++k) {
        CullingResult &r = *shared.results[k];
        const u32 c = shared.cascades[k];
        const SphereCullingTask &sphere = shared.spheres[k];
        SphereCullingTask sphere_chunk;
        std::memcpy(sphere_chunk.planes, sphere.planes, sizeof sphere.planes);
        sphere_chunk.store = &store;
        // The sphere test gets the whole mask with the chunk's first slot, and its answers are
        // indexed by slot.
        sphere_chunk.mask = r.mask;
        sphere_chunk.first = first;
        sphere_chunk.count = task.count;
        run_sphere_culling(sphere_chunk);
        u32 *indices = r.indices + first;
        // Must come before the box test, which reuses this part of the mask for its own answers,
        // now indexed by list position rather than slot.
        u32 kept = compact_chunk(r.mask, store.flags(), covered, c, first, task.count, live, indices);
        if (kept != 0) {
            // The box test reads a whole group of four: the filler entries name slot 0, as after a compaction.
            for (u32 i = kept; i < ((kept + 3) & ~3u); ++i)
                indices[i] = 0;
            const BoxCullingTask &box = shared.boxes[k];
            BoxCullingTask box_chunk;
            std::memcpy(box_chunk.view_projection, box.view_projection, sizeof box.view_projection);
            std::memcpy(box_chunk.threshold_x, box.threshold_x, sizeof box.threshold_x);
            std::memcpy(box_chunk.threshold_y, box.threshold_y, sizeof box.threshold_y);
            box_chunk.store = &store;
            box_chunk.indices = indices;
            // The pointers above and below already start at the chunk, so the box test counts from
            // 0.
            box_chunk.first = 0;
            box_chunk.count = kept;
            box_chunk.rect_min_x = r.rect_min_x + first;
            box_chunk.rect_min_y = r.rect_min_y + first;
            box_chunk.rect_max_x = r.rect_max_x + first;
            box_chunk.rect_max_y = r.rect_max_y + first;
            box_chunk.mask = r.mask + first;
            run_box_culling(box_chunk);
            // Passes the true count and not the one rounded up to four: a filler names slot 0, and
            // 0 - first would index outside covered in any chunk but the first.
            kept = filter_chunk(indices, box_chunk.mask, box_chunk.rect_min_x, box_chunk.rect_min_y,
                                box_chunk.rect_max_x, box_chunk.rect_max_y, kept, covered, first, c);
        }
        if (u32 *ids = shared.ids[k]) {
            u32 *types = shared.type_words[k];
            const u32 *store_ids = store.ids(), *store_types = store.type_word();
            for (u32 i = 0; i < kept; ++i) {
                const u32 slot = indices[i];
                // Written at the same offsets as the indices, so that wait can move the three
                // arrays alike.
                ids[first + i] = store_ids[slot];
                types[first + i] = store_types[slot];
            }
        }
        // Recorded even when 0, because wait reads it for each slice and chunk.
        shared.kept[u64(k) * shared.chunks + chunk] = kept;
    }
    // Comes last. The release order makes the lists and counts written above visible to a waiter
    // that acquires done, and wait may destroy the task after that.
    task.done.store(1, std::memory_order_release);
}

} // namespace cascaded_shadow_kernel_detail

// Prepares the parameters shared by the tasks, then queues one task per chunk. The slices must
// share one store: only the first one's is looked at, and its live count sets the chunks. The
// results, cameras and lists must stay in place until wait. With no slices or no store it queues
// nothing, and wait then returns at once.
void CascadeCasterCulling::launch(u32 n, const CascadeCullingSlice *slices, Allocator &allocator, ThreadPool &pool)
{
    using namespace cascaded_shadow_kernel_detail;
    m_shared = nullptr;
    if (n == 0 || !slices[0].result || !slices[0].result->store)
        return;
    Shared &s = *allocator.make_new<Shared>();
    m_shared = &s;
    s.n = n;
    s.store = slices[0].result->store;
    s.allocator = &allocator;
    s.pool = &pool;
    const u32 live = s.store->live_count();
    // Rounds up, so a last partial chunk counts too. With chunks of 256, 600 live entries would
    // make 3 chunks of 256, 256 and 88.
    s.chunks = (live + SPHERE_CHUNK - 1) / SPHERE_CHUNK;
    auto take = [&](u64 size, u32 align) {
        // An empty store has no chunks; asking for at least one byte keeps a null pointer a sign
        // of failure alone.
        MemoryBlock block = allocator.allocate(size ? size : 1, align);
        if (!block.pointer)
            allocation_failed(allocator, size, align);
        return block.pointer;
    };
    s.spheres = static_cast<SphereCullingTask *>(take(sizeof(SphereCullingTask) * n, 16));
    s.boxes = static_cast<BoxCullingTask *>(take(sizeof(BoxCullingTask) * n, 16));
    s.cascades = static_cast<u32 *>(take(4 * u64(n), 4));
    s.results = static_cast<CullingResult **>(take(8 * u64(n), 8));
    s.ids = static_cast<u32 **>(take(8 * u64(n), 8));
    s.type_words = static_cast<u32 **>(take(8 * u64(n), 8));
    s.kept = static_cast<u32 *>(take(4 * u64(n) * s.chunks, 4));
    s.tasks = static_cast<Shared::Task *>(take(sizeof(Shared::Task) * u64(s.chunks), 16));
    for (u32 k = 0; k < n; ++k) {
        const CascadeCullingSlice &slice = slices[k];
        // Copies each component into four lanes, as the tests take four objects at a time.
        // Component c of plane p fills row 4p + c, so the d of plane 2 is in row 11. The planes
        // are read here, so the slice's camera must be finished before launch.
        SphereCullingTask &sphere = *new (s.spheres + k) SphereCullingTask;
        for (u32 p = 0; p < 6; ++p) {
            const FrustumPlane &plane = slice.camera->planes[p];
            const f32 values[4] = {plane.nx, plane.ny, plane.nz, plane.d};
            for (u32 c = 0; c < 4; ++c)
                for (u32 l = 0; l < 4; ++l)
                    sphere.planes[4 * p + c][l] = values[c];
        }
        BoxCullingTask &box = *new (s.boxes + k) BoxCullingTask;
        for (u32 e = 0; e < 16; ++e)
            for (u32 l = 0; l < 4; ++l)
                box.view_projection[e][l] = slice.view_projection.m[e];
        for (u32 l = 0; l < 4; ++l) {
            box.threshold_x[l] = slice.threshold_x;
            box.threshold_y[l] = slice.threshold_y;
        }
        s.cascades[k] = slice.cascade;
        s.results[k] = slice.result;
        // Both arrays are needed; with just one of them given, no list is made.
        const bool listed = slice.ids && slice.type_words;
        s.ids[k] = listed ? slice.ids : nullptr;
        s.type_words[k] = listed ? slice.type_words : nullptr;
    }
    // m_shared is already set, so wait still frees the arrays and sets the counts to 0.
    if (s.chunks == 0)
        return;
    auto *descriptors = static_cast<ThreadPoolTask *>(take(sizeof(ThreadPoolTask) * u64(s.chunks), 8));
    for (u32 c = 0; c < s.chunks; ++c) {
        Shared::Task &t = *new (s.tasks + c) Shared::Task;
        t.shared = &s;
        t.first = c * SPHERE_CHUNK;
        t.count = live - t.first < SPHERE_CHUNK ? live - t.first : SPHERE_CHUNK;
        descriptors[c] = {cascade_chunk_task, &t, "simd_vfc_cascade_culling"};
    }
    pool.add_tasks(descriptors, s.chunks, 0);
    // Only the descriptors are freed here. The tasks that they point to live in s.tasks until
    // wait.
    allocator.deallocate(descriptors);
}

// Waits for the tasks, closes the gaps between chunks in each slice's lists and frees what launch
// allocated. The counts of the results are valid only after it. Clearing m_shared first makes a
// second call do nothing.
void CascadeCasterCulling::wait()
{
    Shared *shared = m_shared;
    if (!shared)
        return;
    m_shared = nullptr;
    Shared &s = *shared;
    for (u32 c = 0; c < s.chunks; ++c)
        s.pool->wait_for(s.tasks[c].done, 0);
    // Each slice's chunks joined in slot order.
    for (u32 k = 0; k < s.n; ++k) {
        CullingResult &r = *s.results[k];
        u32 count = 0;
        for (u32 c = 0; c < s.chunks; ++c) {
            const u32 kept = s.kept[u64(k) * s.chunks + c];
            // A chunk's entries sit at its first slot and move down to the running count. With
            // chunks of 256 that kept 100 and 40, the second one's 40 entries move from 256 to 100
            // and the count becomes 140. Source and target may overlap, hence memmove. Going in
            // rising order, the target never reaches a chunk still to be moved. The mask and
            // rectangles stay behind and no longer match the indices by position.
            if (kept && count != c * SPHERE_CHUNK) {
                const u64 from = u64(c) * SPHERE_CHUNK;
                std::memmove(r.indices + count, r.indices + from, 4 * u64(kept));
                if (s.ids[k]) {
                    std::memmove(s.ids[k] + count, s.ids[k] + from, 4 * u64(kept));
                    std::memmove(s.type_words[k] + count, s.type_words[k] + from, 4 * u64(kept));
                }
            }
            count += kept;
        }
        // Fills up to a whole group of four again, as the joined list ends elsewhere than the
        // chunks' lists did.
        for (u32 i = count; i < ((count + 3) & ~3u); ++i)
            r.indices[i] = 0;
        r.count = count;
        r.pending = nullptr;
    }
    Allocator &allocator = *s.allocator;
    // Tasks were built by placement, so they are destroyed by hand before their memory goes.
    for (u32 c = 0; c < s.chunks; ++c)
        s.tasks[c].~Task();
    allocator.deallocate(s.tasks);
    allocator.deallocate(s.kept);
    allocator.deallocate(s.type_words);
    allocator.deallocate(s.ids);
    allocator.deallocate(s.results);
    allocator.deallocate(s.cascades);
    allocator.deallocate(s.boxes);
    allocator.deallocate(s.spheres);
    allocator.make_delete(&s);
}

// c and r are the slice's sphere, p the camera's position and f its forward direction, which must
// have unit length. With r = 10 and the camera 6 from the centre, the centre moves forward by 4;
// if the centre lies straight ahead, the camera ends exactly on the surface.
Vector3 cascade_fitted_centre(const Vector3 &c, f32 r, const Vector3 &p, const Vector3 &f)
{
    using namespace cascaded_shadow_kernel_detail;
    // A sphere that holds the camera moves forward until it just does, so nothing behind the camera takes texels;
    // one further out stays where it is: pulled back to the camera, it would leave the far part of its slice.
    const f32 forward = r - length(sub(p, c));
    return forward > 0.0f ? add(c, scaled(f, forward)) : c;
}

// Builds the light camera's pose with the light direction d as its forward axis, which must have
// unit length. The up axis is (1, 0, 0) less its part along d, and the right axis is their cross
// product: d = (0, 0, -1) gives up (1, 0, 0) and right (0, -1, 0). The orientation depends on d
// alone, so it holds still while the main camera turns.
Matrix4x4 cascade_light_pose(const Vector3 &d, const Vector3 &c, f32 r, const Vector3 &p, const Vector3 &f,
                             f32 extrusion)
{
    using namespace cascaded_shadow_kernel_detail;
    Vector3 z = sub({1, 0, 0}, scaled(d, d.x));
    // A direction along x leaves nothing of (1, 0, 0): the up axis comes from (0, 0, 1) instead.
    if (length(z) < 1e-4f)
        z = sub({0, 0, 1}, scaled(d, d.z));
    const f32 lz = length(z);
    z = lz < 1e-4f ? Vector3{0, 0, 0} : scaled(z, 1.0f / lz);
    const Vector3 x = cross(d, z);
    // Pulled back against the light, so that casters up to the extrusion before the centre come in
    // front of the camera.
    const Vector3 t = sub(cascade_fitted_centre(c, r, p, f), scaled(d, extrusion));
    Matrix4x4 pose;
    set_row(pose, 0, x, 0.0f);
    set_row(pose, 1, d, 0.0f);
    set_row(pose, 2, z, 0.0f);
    set_row(pose, 3, t, 1.0f);
    return pose;
}

// Moves the pose to whole multiples of a texel along its right and up axes, so a moving camera
// shifts the map by whole texels and shadow edges do not crawl. The map spans 2r over a by b
// texels: r = 16 and a = 32 make a step of 1, and a position of 5.3 becomes 5. Negative positions
// round toward zero too. The position along the light direction is kept.
void snap_cascade_to_texels(Matrix4x4 &pose, f32 r, u32 a, u32 b)
{
    using namespace cascaded_shadow_kernel_detail;
    const Vector3 x = row(pose, 0), z = row(pose, 2);
    Vector3 t = row(pose, 3);
    const f32 step_x = 2.0f * r / f32(a), step_z = 2.0f * r / f32(b);
    // A zero step (an empty slice or sphere) would make the remainder NaN.
    const f32 along_x = step_x > 0.0f && std::isfinite(step_x) ? std::fmod(dot(t, x), step_x) : 0.0f;
    const f32 along_z = step_z > 0.0f && std::isfinite(step_z) ? std::fmod(dot(t, z), step_z) : 0.0f;
    t = sub(sub(t, scaled(x, along_x)), scaled(z, along_z));
    set_row(pose, 3, t, 1.0f);
}

CascadeShadowMatrices cascade_shadow_matrices(const RenderCamera &camera, const f32 (&viewport)[4], u32 width,
                                              u32 height, u32 padding, f32 r, f32 u)
{
    using namespace cascaded_shadow_kernel_detail;
    const f32 x = viewport[0], y = viewport[1], w = viewport[2], h = viewport[3];
    const f32 wt = f32(width) * w, ht = f32(height) * h;
    // Maps clip space to the slice's viewport in texture coordinates, with y flipped and the
    // border of padding texels left free. For a viewport 0.5 wide at x = 0 in a 2048 texture with
    // padding 1, wt is 1024 and m[0] is 0.25 * (1 - 2 / 1024), so clip x = -1 lands at 1 / 2048,
    // one texel in.
    Matrix4x4 tx = Matrix4x4::identity();
    tx.m[0] = 0.5f * w * (1.0f - 2.0f * f32(padding) / wt);
    tx.m[5] = -0.5f * h * (1.0f - 2.0f * f32(padding) / ht);
    tx.m[12] = x + 0.5f * w;
    tx.m[13] = y + 0.5f * h;
    CascadeShadowMatrices out;
    out.view_to_shadow = matrix_product(camera.projection, tx);
    out.world_to_shadow = matrix_product(camera.view, out.view_to_shadow);
    // The size of a texel in world units, taken along the shorter side where texels are largest,
    // times 10 and u. With r = 16 and a side of 1024 that is 0.03125 * 10 * u.
    out.depth_bias = (2.0f * r / (wt < ht ? wt : ht)) * 10.0f * u;
    const f32 *m = out.view_to_shadow.m;
    // The orthographic projection leaves one factor per view axis: right goes to texture x,
    // forward to depth and up to texture y. The components of scale and bias follow that order.
    out.scale = {m[0], m[6], m[9]};
    // q × R: the camera's position in its own rotated axes.
    const Vector3 q = row(camera.pose, 3);
    const f32 *v = camera.view.m;
    const Vector3 qr{q.x * v[0] + q.y * v[4] + q.z * v[8], q.x * v[1] + q.y * v[5] + q.z * v[9],
                     q.x * v[2] + q.y * v[6] + q.z * v[10]};
    // Folds the camera's position into the offset, so that a shader holding only the rotation gets
    // the same point from (p × R) * scale + bias. The indices 12, 14, 13 follow the order texture
    // x, depth, texture y.
    out.bias = {m[12] - out.scale.x * qr.x, m[14] - out.scale.y * qr.y, m[13] - out.scale.z * qr.z};
    return out;
}

// Runs a whole modifier: fits and publishes the slices from last to first, culls with as much
// overlap as the stages allow, records each slice's set-up and starts its jobs, then waits for
// them and hands over their contexts. d is the light direction, u scales the depth bias and e is
// the extrusion. counter moves on by one per slice; the early returns leave it unchanged.
void render_cascades(CascadedShadowMapping &modifier, u64 base_key, u32 *counter, const Vector3 &d,
                     ResourceGeneratorContext &context, f32 u, f32 e)
{
    using namespace cascaded_shadow_kernel_detail;
    const u32 n = modifier.slices.size();
    if (n == 0 || !context.device || !context.render_contexts || !context.camera || !context.job_manager ||
        !context.job_manager->thread_pool())
        return;
    // The last slice uses the counter plus n - 1. A run that would pass the limit is refused
    // whole, before anything is published or drawn.
    if (u64(*counter) + n - 1 > MAX_RUN_COUNTER) {
        const u32 past = *counter + n;
        run_counter_spent(context, &past);
        return;
    }
    RenderDevice &device = *context.device;
    ThreadPool &pool = *context.job_manager->thread_pool();
    const RenderCamera &main = *context.camera;
    RenderWorld *world = context.render_world;
    TempAllocator scratch;

    const i32 layer = context.shader_manager ? context.shader_manager->layer_index(IdString32("shadow_caster").id) : -1;
    // The main view's viewport and scissor, which each slice's closing commands restore.
    const NormalizedViewport v6 = context.viewport;
    const NormalizedRect s4{v6.x, v6.y, v6.width, v6.height};

    CullingResult *results =
        static_cast<CullingResult *>(scratch.allocate(sizeof(CullingResult) * SOURCES * n, 16).pointer);
    SliceWork **work = static_cast<SliceWork **>(scratch.allocate(sizeof(SliceWork *) * n, 8).pointer);
    if (!results || !work)
        allocation_failed(scratch, sizeof(CullingResult) * SOURCES * n, 16);
    for (u32 i = 0; i < SOURCES * n; ++i)
        new (results + i) CullingResult();
    // Past the culling area, room for each slice's object list (ids, then type words): at most its entries of the
    // buffer, P, as every source's kept entries and the always-drawn casters fit their part of it.
    u64 per_view = 0;
    if (world) {
        per_view = ((u64(world->shadow_caster_set().store().live_count()) + 3) & ~u64(3)) +
                   ((u64(world->always_drawn_shadow_casters().size()) + 3) & ~u64(3));
    }
    // The culling outputs of every slice share one buffer whose size is 32-bit: many slices over a large store would
    // wrap it and the culling would write past its end, so such a run draws nothing.
    if (u64(24) * per_view * n + 32 > 0xffffffffu) {
        report_run_miss(context, REPORT_GENERATOR, IdString32("cascaded_shadow_mapping").id,
                        format_message("A cascaded_shadow_mapping of %u slices over %llu shadow casters has more "
                                       "culling outputs than one buffer holds; the run is skipped",
                                       n, static_cast<unsigned long long>(per_view)));
        return;
    }
    // A store too large for the buffer's 32-bit size with its 24 bytes of culling outputs per entry has its lists
    // made apart, as the drawing starts.
    const u64 list_room = 32 * per_view * n + 64 < 0xffffffffu ? 8 * per_view * n : 0;
    char *lists = static_cast<char *>(
        prepare_culling_results(modifier.mask_buffer, context, n, results, u32(list_room + 16)));
    // The 16 extra bytes asked for above pay for this rounding.
    lists = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(lists) + 15) & ~uintptr_t(15));

    const Vector3 p = row(main.pose, 3), f = row(main.pose, 1);
    Matrix4x4 last_pose = Matrix4x4::identity();
    f32 last_far = 0.0f;
    bool have_last = false;
    const bool occluders = world && world->occluder_set().store().live_count() > 0;

    // Runs backwards because the last usable slice is fitted first and fixes the far plane for the
    // rest.
    for (u32 s = n; s-- > 0;) {
        // Made before any check can skip the slice, so work[s] is set for the loops that follow.
        SliceWork &w = *(work[s] = scratch.make_new<SliceWork>());
        w.results = results + SOURCES * s;
        const CascadeSlice &slice = modifier.slices[s];
        if (slice.output == 0)
            continue; // warned at parse
        w.output = static_cast<RenderResource *>(find_run_resource(context, slice.output));
        if (!w.output)
            continue;
        const RunResourceExtent extent = run_resource_extent(w.output);
        w.width = extent.width;
        w.height = extent.height;
        if (slice.output_color)
            w.output_color = static_cast<RenderResource *>(find_run_resource(context, slice.output_color));
        f32 start, end;
        if (!slice_depth_interval(context, slice, s, start, end))
            continue;

        Vector3 corners[8];
        // The corners stay in view space, so the radius depends on the main camera's frustum and
        // the interval but not on where it stands or looks. That keeps the texel size steady,
        // which the snapping relies on. Only the centre goes to world space afterwards.
        RenderCamera::slice_corners(corners, main, start, end, false);
        SliceSphere sphere;
        slice_bounding_sphere(sphere, corners[1], corners[2], corners[5], corners[6]);
        const Vector4 centre = transform_point({sphere.x, sphere.y, sphere.z, 1.0f}, main.pose);
        const Vector3 c{centre.x, centre.y, centre.z};
        const f32 r = sphere.radius;
        w.radius = r;

        Matrix4x4 pose = cascade_light_pose(d, c, r, p, f, e);
        const f32 *vp = slice.viewport;
        // Uses the texels of the slice's own part of the output, not the whole texture, since 2r
        // is spread over that part.
        snap_cascade_to_texels(pose, r, u32(f32(w.width) * vp[2]), u32(f32(w.height) * vp[3]));
        const Vector3 t = row(pose, 3);
        if (!have_last) {
            // Far enough to reach the far side of the sphere: about the extrusion plus r.
            w.far = length(sub(t, cascade_fitted_centre(c, r, p, f))) + r;
            last_pose = pose;
            last_far = w.far;
            have_last = true;
        } else {
            // Puts this slice's far plane on the same world plane as the first fitted one. If that
            // camera stands at 100 along d with far 50 and this one at 110, far is 40, and both
            // planes lie at 150.
            w.far = dot(sub(row(last_pose, 3), t), d) + last_far;
        }

        // A square of side 2r around the light's axis holds the sphere whichever way the main
        // camera turns.
        CameraProjection block{};
        block.frustum[0] = -r;
        block.frustum[1] = r;
        block.frustum[2] = -r;
        block.frustum[3] = r;
        block.kind = PROJECTION_EXTENTS;
        w.camera.projection_type = CAMERA_PROJECTION_ORTHOGRAPHIC;
        w.camera.near_range = 0.1f;
        w.camera.far_range = w.far;
        w.camera.eye_blocks[0] = block;
        w.camera.pose = pose;
        // Comes after the pose, ranges and block and before the view, projection and planes are
        // read; those derive from what is set above.
        w.camera.update_frustum(1.0f, 1.0f, 1.0f);

        const CascadeShadowMatrices m =
            cascade_shadow_matrices(w.camera, slice.viewport, w.width, w.height, modifier.padding, r, u);
        publish(context, slice, w, m);
        w.view_projection = matrix_product(w.camera.view, w.camera.projection);
        // An orthographic camera's view-projection is affine: what its last column holds besides (0, 0, 0, 1) is
        // the rounding of the pose's inverse. Without it, the box test finds w = 1 at every corner and needs no
        // division.
        w.view_projection.m[3] = w.view_projection.m[7] = w.view_projection.m[11] = 0.0f;
        w.view_projection.m[15] = 1.0f;
        w.active = true;

        // The search runs beside the culling and points at w's camera and occluder set, which
        // therefore must not move until its wait below.
        w.occluders = OccluderSet{};
        if (occluders) {
            w.occluders.allocator = default_allocator();
            w.occluders.max_occluders = MAX_OCCLUDERS;
            w.occluders.min_edge = 2.0f;
            w.occluders.planes = static_cast<FrustumPlane *>(
                scratch.allocate(sizeof(FrustumPlane) * OCCLUDER_PLANES * MAX_OCCLUDERS, 16).pointer);
            w.occluders.store = const_cast<CullableSoA *>(&world->occluder_set().store());
            w.occluders.pool = &pool;
            w.occluders.camera = &w.camera;
            w.occluders.view_projection = w.view_projection;
            w.search = launch_find_occluders(w.occluders);
        }
        // The shadow-caster set is culled for every slice at once, below.
        const RenderCamera *camera = &w.camera;
        for (u32 j = 1; j < SOURCES; ++j)
            if (w.results[j].count != 0)
                launch_sphere_frustum_culling(1, &w.results[j], scratch, &camera, pool);
    }

    CascadeCullingSlice *casters =
        static_cast<CascadeCullingSlice *>(scratch.allocate(sizeof(CascadeCullingSlice) * n, 16).pointer);
    if (!casters)
        allocation_failed(scratch, sizeof(CascadeCullingSlice) * n, 16);
    u32 culled = 0;
    // Goes forward, as the chunk tasks need rising cascades. cascade is the slice's own number and
    // not its place in casters, so a skipped slice leaves its coverage bit unused.
    for (u32 s = 0; s < n; ++s) {
        SliceWork &w = *work[s];
        CullingResult &r = w.results[0];
        if (!w.active || !r.store || r.count == 0)
            continue;
        CascadeCullingSlice &c = *new (casters + culled++) CascadeCullingSlice;
        c.camera = &w.camera;
        c.view_projection = w.view_projection;
        // Clip space is 2 wide, so 4 / width is two texels when the viewport fills the output:
        // 0.00390625 at 1024.
        c.threshold_x = w.width ? 4.0f / f32(w.width) : 0.0f;
        c.threshold_y = w.height ? 4.0f / f32(w.height) : 0.0f;
        c.cascade = s;
        c.result = &r;
        if (list_room) {
            // per_view is a multiple of four, so each slice's ids and type words begin on a
            // 16-byte boundary like the block itself.
            w.indices = reinterpret_cast<u32 *>(lists + 8 * per_view * s);
            w.type_ids = w.indices + per_view;
            w.room = per_view;
            w.listed = true;
            c.ids = w.indices;
            c.type_words = w.type_ids;
        }
    }
    CascadeCasterCulling caster_culling;
    caster_culling.launch(culled, casters, scratch, pool);

    // The remaining sources advance one stage per loop. Each loop waits for a slice's previous
    // stage and launches the next, so other slices' work keeps running meanwhile.
    for (u32 s = 0; s < n; ++s) {
        for (u32 j = 0; j < SOURCES; ++j) {
            CullingResult &r = work[s]->results[j];
            if (has_pending(r)) {
                r.wait_sphere_culling();
                launch_build_indirection(1, &r, scratch, true, true, pool);
            }
        }
    }
    for (u32 s = 0; s < n; ++s) {
        SliceWork &w = *work[s];
        const f32 x = w.width ? 4.0f / f32(w.width) : 0.0f, y = w.height ? 4.0f / f32(w.height) : 0.0f;
        for (u32 j = 0; j < SOURCES; ++j) {
            CullingResult &r = w.results[j];
            if (!has_pending(r))
                continue;
            r.wait_build_indirection();
            if (r.count != 0)
                launch_obb_frustum_culling(1, &r, scratch, &w.view_projection, pool, &x, &y);
        }
    }
    const f32 lod_multiplier = lod_object_multiplier();
    // Must precede the loop below, which reads the caster counts and may clear listed.
    caster_culling.wait();
    for (u32 s = 0; s < n; ++s) {
        SliceWork &w = *work[s];
        // found is valid only once the search has ended.
        if (w.search)
            w.search->wait();
        for (u32 j = 0; j < SOURCES; ++j) {
            CullingResult &r = w.results[j];
            if (j == 0) {
                // Culled above, when the slice is active.
                if (!w.active || !r.store)
                    continue;
            } else {
                if (!has_pending(r))
                    continue;
                r.wait_obb_culling();
                r.compact_visible(false, true);
            }
            if (w.search && w.occluders.found && r.count != 0) {
                r.start_occlusion_culling(scratch, &w.occluders);
                // Occlusion drops entries: the list is made again from what it keeps.
                if (j == 0)
                    w.listed = false;
            }
        }
    }

    for (u32 s = 0; s < n; ++s) {
        SliceWork &w = *work[s];
        // The counter also moves on for an inactive slice, so a slice's key depends on its index
        // and not on which others were skipped.
        const u64 key = modifier_sort_key(base_key, *counter);
        if (w.active) {
            for (u32 j = 0; j < SOURCES; ++j) {
                CullingResult &r = w.results[j];
                // Of the culling stages only occlusion can still be under way here. Its survivors
                // are compacted before start_drawing reads the counts.
                if (has_pending(r)) {
                    r.wait_occlusion_culling();
                    r.compact_visible(false, true);
                }
            }
            // Without a context neither the set-up nor the draws of this slice are made.
            if (RenderContext *c = device.new_render_context()) {
                c->set_layer_config(context.layer_config, context.resources);
                c->set_render_layer_index(layer);
                record_setup(*c, key, modifier.slices[s], w);
                start_drawing(context, scratch, w, key, layer, lod_multiplier);
                // Every draw of the slice sorts below this bit: the main view's viewport comes back after them.
                c->begin_commands(key | CASCADE_CLOSING_KEY, GPU_ALL);
                c->set_viewports(1, &v6);
                c->set_scissor_rects(1, &s4);
                c->set_view_count(1);
                c->end_commands();
                context.render_contexts->push_back(c);
            }
        }
        *counter += 1;
    }

    // A separate loop, so that the jobs of all slices run at the same time before the first wait.
    for (u32 s = 0; s < n; ++s) {
        SliceWork &w = *work[s];
        context.job_manager->wait(w.job);
        if (w.job_count) {
            // The resource contexts are executed on this thread, before the render contexts
            // recorded beside them are handed over.
            device.execute_resource_contexts(w.job_count, w.resource_contexts, 0);
            for (u32 j = 0; j < w.job_count; ++j) {
                device.release_resource_context(w.resource_contexts[j]);
                if (w.contexts[j])
                    context.render_contexts->push_back(w.contexts[j]);
            }
        }
        // Only now: until the wait above, the job reads the params, camera and occluders held in
        // w.
        scratch.make_delete(&w);
    }
}

} // namespace ironfern
#undef IRONFERN_WIDE_CASCADE_COMPACTION
