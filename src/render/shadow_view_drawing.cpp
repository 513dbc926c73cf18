/*
 * Culls the shadow casters of a run's views in stages on the thread pool, then places and draws
 * the views one after another. The state lies in flat arrays by priority position, so view k owns
 * results 3k to 3k + 2, and a stage waits for a result's previous stage before it starts. The
 * stages are a sphere test, an indirection by slot, a box test, a second indirection and, where a
 * search found occluders, an occlusion test. The functions before draw_shadow_views hold the
 * camera, padding, bias and matrix arithmetic it uses.
 */
#include "render/shadow_view_drawing.h"

#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/thread_pool.h"
#include "render/cullable_objects.h"
#include "render/culling_result.h"
#include "render/frustum_culling.h"
#include "render/light.h"
#include "render/occluder_search.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_device.h"
#include "render/render_globals.h"
#include "render/render_variable.h"
#include "render/render_world.h"
#include "render/resource_generator_context.h"
#include "render/shader_manager.h"
#include "render/shader_variable_block.h"
#include "render/shadow_atlas_packer.h"
#include "render/shadow_atlas_view.h"
#include "render/shadow_culling_buffer.h"
#include "render/shadow_light_selection.h"
#include "render/shadow_object_drawing.h"
#include "scene/matrix_product.h"

#include <cmath>
#include <new>

namespace ironfern {

namespace shadow_view_drawing_detail {

constexpr f32 SHADOW_NEAR = 0.1f;
constexpr u32 MAX_OCCLUDERS = 15;
constexpr f32 OCCLUDER_MIN_EDGE = 2.0f;
// An object must cover this many texels of a view in x or in y to be drawn into it.
constexpr f32 MIN_TEXELS = 4.0f;

// Launches at most three started results at a time, over the span of results from the first to the last of them;
// results without a store in the span are skipped by every launch.
struct LaunchBatch {
    // The open span is [first, end) and may hold skipped results, so end - first can exceed
    // started.
    u32 first = 0;
    u32 end = 0;
    u32 started = 0;

    // Indices must come in ascending order, because the span runs from the first one added to the
    // latest. Adding 0, 2 and 5 launches first 0 with a count of 6, which passes over 1, 3 and 4.
    template <class Launch> void add(u32 i, Launch &&launch)
    {
        if (started == 0)
            first = i;
        end = i + 1;
        if (++started == 3)
            flush(launch);
    }
    // Must follow the last add of a stage, or one or two results would stay unlaunched and a later
    // wait on them would have nothing to wait for. It leaves the batch empty, so the next stage
    // can reuse it with another launch.
    template <class Launch> void flush(Launch &&launch)
    {
        if (started)
            launch(first, end - first);
        started = 0;
    }
};

// The per-run state of the views, indexed by priority position.
struct Views {
    CullingResult *results = nullptr; // three per view, in source order
    OccluderSet *occluder_sets = nullptr;
    OccluderSearch **searches = nullptr; // null where no search was launched
};

// The count is meaningful only once the search has been waited for. draw_shadow_views starts
// occlusion culling under the same condition, so finish_result can use this to tell which stage a
// result is in.
bool found_occluders(const Views &v, u32 k)
{
    return v.searches[k] && v.occluder_sets[k].found > 0;
}

// Waits for whatever is pending on result r of view k and leaves its visible slots in indices[0, count).
void finish_result(const Views &v, u32 k, CullingResult &r)
{
    // With occluders the last stage is the occlusion test, whose outcome still has to be compacted
    // into indices. Without them it is the second indirection, which has already packed the list.
    if (found_occluders(v, k)) {
        r.wait_occlusion_culling();
        if (r.count)
            r.compact_visible(false, true);
    } else {
        r.wait_build_indirection();
    }
}

// "shadow_view_scalar" is 0 while atlas views draw (cascades set 1).
void set_shadow_view_scalar(ShaderVariableBlock *globals)
{
    if (!globals)
        return;
    i32 index = globals->find(SHADER_VARIABLE_SCALAR, SHADOW_VIEW_SCALAR);
    // A variable added here has no offset until the layout is finalized, so the index is looked up
    // again afterwards. If it still is not found, nothing is written.
    if (index < 0) {
        globals->add_variable({SHADER_VARIABLE_SCALAR, 1, SHADOW_VIEW_SCALAR, SHADER_VARIABLE_NO_OFFSET});
        globals->finalize_layout();
        index = globals->find(SHADER_VARIABLE_SCALAR, SHADOW_VIEW_SCALAR);
    }
    if (index >= 0)
        globals->set_scalar(index, 0.0f);
}

// Falls back to 1, which leaves LOD selection unscaled, when the globals are not up, the setting
// is absent or it is not a float.
f32 lod_object_multiplier()
{
    if (!render_globals_initialized())
        return 1.0f;
    const RenderVariable *v = render_settings().find(IdString32("lod_object_multiplier").id);
    return v && v->kind() == RenderVariableKind::Float ? v->float_value() : 1.0f;
}

} // namespace shadow_view_drawing_detail

ShadowViewCameraSetup shadow_view_camera_setup(const LightDescription &light, const Matrix4x4 &pose)
{
    using shadow_view_drawing_detail::SHADOW_NEAR;
    ShadowViewCameraSetup s{};
    s.pose = pose;
    s.near_range = SHADOW_NEAR;
    if (light.type == LIGHT_TYPE_BOX) {
        // Box lights keep their box in the falloff and spot fields (light.h).
        const f32 min_x = light.falloff_start, min_y = light.box_min_y, min_z = light.spot_angle_start;
        const f32 max_x = light.falloff_end, max_y = light.spot_angle_end, max_z = light.box_max_z;
        // Elements 4 to 6 are the pose's y axis, the direction of depth. With min_y -2 and max_y 6
        // the origin moves back 2 units along that axis and the far range becomes 8, so the depth
        // range starts at the box's near face.
        for (u32 c = 0; c < 3; ++c)
            s.pose.m[12 + c] += min_y * pose.m[4 + c];
        s.projection_type = CAMERA_PROJECTION_ORTHOGRAPHIC;
        s.far_range = max_y - min_y;
        s.block = {0.0f, {min_x, max_x, min_z, max_z}, {0.0f, 0.0f}, PROJECTION_EXTENTS};
    } else {
        s.projection_type = CAMERA_PROJECTION_PERSPECTIVE;
        s.far_range = light.falloff_end;
        s.block = {light.spot_angle_end, {0.0f, 1.0f, 0.0f, 1.0f}, {0.0f, 0.0f}, PROJECTION_FIELD_OF_VIEW};
    }
    return s;
}

// Keeps shadow_padding_scale above zero. Padding 8 in a region of 16 fails the test, since 16 is
// not below 16, and becomes 15 / 2 = 7, which gives a scale of 0.125. The product is taken in 64
// bits so that a huge padding cannot wrap and pass.
u32 clamped_shadow_padding(u32 padding, u32 resolution)
{
    if (u64(padding) * 2 < resolution)
        return padding;
    return resolution ? (resolution - 1) / 2 : 0;
}

// The resolution must not be 0, as it is the divisor. Padding 4 at resolution 512 gives 1 - 8 /
// 512 = 0.984375.
f32 shadow_padding_scale(u32 padding, u32 resolution)
{
    return 1.0f - 2.0f * f32(padding) / f32(resolution);
}

// Elements 6 and 14 feed clip-space z, so x, y and w are untouched by the division. Apply it once
// per camera: the caller stores the result back in camera.projection, and a second pass would
// divide the depth and scale x and y again.
Matrix4x4 shadow_drawing_projection(const RenderCamera &camera)
{
    Matrix4x4 p = camera.projection;
    p.m[6] /= camera.far_range;
    p.m[14] /= camera.far_range;
    return matrix_product(p, camera.post_projection);
}

f32 shadow_view_depth_bias(const RenderCamera &camera, const LightDescription &light, u32 resolution)
{
    const f32 r = f32(resolution);
    f32 bias;
    if (camera.projection_type == CAMERA_PROJECTION_ORTHOGRAPHIC) {
        // The block holds min x, max x, min z and max z, so this takes the longer side of the box.
        // A 20 by 10 box at resolution 1000 gives 20 / 1000 * 10 = 0.2 before the light's own
        // factor.
        const f32 *e = camera.eye_blocks[0].frustum;
        bias = std::fmax(e[3] - e[2], e[1] - e[0]) / r * 10.0f;
    } else {
        // The tangent of the half angle has a floor of 1, so cones narrower than 90 degrees share
        // one bias. A depth range of 20 at resolution 1000 then gives 20 / 1000 * 5 = 0.1.
        bias =
            std::fmax(std::tan(light.spot_angle_end / 2.0f), 1.0f) * (camera.far_range - camera.near_range) / r * 5.0f;
    }
    return bias * light.shadow_depth_bias;
}

Matrix4x4 shadow_world_to_atlas(const Matrix4x4 &view, const Matrix4x4 &drawing_projection,
                                const NormalizedViewport &viewport)
{
    const f32 w = viewport.width, h = viewport.height;
    // Vectors are rows here, so the last row is the offset and is multiplied by w, which makes the
    // map hold before the perspective divide. With viewport x 0.25 and width 0.5, clip x -1 lands
    // on 0.25 and 1 on 0.75; clip y 1 lands on viewport.y.
    const Matrix4x4 t{{w / 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, -h / 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f,
                       viewport.x + w / 2.0f, viewport.y + h / 2.0f, 0.0f, 1.0f}};
    return matrix_product(matrix_product(view, drawing_projection), t);
}

u32 shadow_views_that_fit(u64 entries_per_view, u32 count)
{
    if (entries_per_view == 0)
        return count;
    // Works in 64 bits with 24 per entry and 16 held back from the 32-bit limit. A million entries
    // per view give 4294967279 / 24000000, so 178 views fit.
    const u64 fit = (u64(0xffffffffu) - 16) / (24 * entries_per_view);
    return fit < count ? u32(fit) : count;
}

u32 draw_shadow_views(ShadowRecord *records, const ShadowSortItem *items, u32 count, ShadowViewRun &run)
{
    using namespace shadow_view_drawing_detail;
    ResourceGeneratorContext &context = *run.context;
    RenderWorld &world = *context.render_world;
    RenderDevice &device = *context.device;
    ThreadPool &pool = *context.job_manager->thread_pool();
    Allocator &temp = *run.temp;
    Allocator &allocator = *run.allocator;

    // The lowest-priority views whose culling outputs would not fit the buffer are left out, as if the atlas were
    // full.
    const u64 round4 = 3;
    // Each count is rounded up to a multiple of 4, so 5 casters take 8 entries. The always-drawn
    // objects are counted too, because they are later appended to the view's gathered list.
    const u64 per_view = ((u64(world.shadow_caster_set().store().live_count()) + round4) & ~round4) +
                         ((u64(world.always_drawn_shadow_casters().size()) + round4) & ~round4);
    const u32 fit = shadow_views_that_fit(per_view, count);
    for (u32 k = fit; k < count; ++k)
        run.views[records[items[k].record].view].active = 0;
    count = fit;
    if (count == 0)
        return 2;

    Views v;
    v.results = static_cast<CullingResult *>(temp.allocate(sizeof(CullingResult) * 3 * u64(count), 16).pointer);
    v.occluder_sets = static_cast<OccluderSet *>(temp.allocate(sizeof(OccluderSet) * u64(count), 16).pointer);
    v.searches = static_cast<OccluderSearch **>(temp.allocate(sizeof(OccluderSearch *) * u64(count), 8).pointer);
    auto *cameras =
        static_cast<const RenderCamera **>(temp.allocate(sizeof(RenderCamera *) * 3 * u64(count), 8).pointer);
    // The allocator hands out raw memory, so the results, and the occluder sets below, are
    // constructed in place before anything reads them.
    for (u32 i = 0; i < 3 * count; ++i)
        new (&v.results[i]) CullingResult();
    for (u32 k = 0; k < count; ++k) {
        new (&v.occluder_sets[k]) OccluderSet();
        v.searches[k] = nullptr;
    }
    prepare_culling_results(*run.culling_buffer, context, count, v.results, 0);

    // Cameras, and the sphere test of every result whose source holds anything.
    LaunchBatch batch;
    auto sphere = [&](u32 first, u32 n) {
        launch_sphere_frustum_culling(n, v.results + first, allocator, cameras + first, pool);
    };
    for (u32 k = 0; k < count; ++k) {
        ShadowRecord &record = records[items[k].record];
        // Clamped per view, so one small region does not reduce the padding of the others; the run
        // only learns that it happened.
        const u32 padding = clamped_shadow_padding(run.padding, record.resolution);
        if (padding != run.padding)
            run.padding_clamped = true;
        const f32 j = shadow_padding_scale(padding, record.resolution);
        const ShadowViewCameraSetup s = shadow_view_camera_setup(record.light, record.pose);
        RenderCamera *camera =
            temp.make_new<RenderCamera>(s.projection_type, s.near_range, s.far_range, s.block, s.pose);
        // The padding scale has to be in place before update_frustum, which derives the camera's
        // frustum from it.
        camera->post_projection = Matrix4x4::identity();
        camera->post_projection.m[0] = j;
        camera->post_projection.m[5] = j;
        camera->update_frustum(1.0f, 1.0f, 1.0f);
        record.camera = camera;
        for (u32 s_ = 0; s_ < 3; ++s_) {
            CullingResult &r = v.results[3 * k + s_];
            // Filled for empty sources as well, so that cameras + first lines up with results +
            // first for any span the batch launches.
            cameras[3 * k + s_] = camera;
            // A source with nothing in it is never started, waited on or read.
            if (r.count == 0)
                r.store = nullptr;
            if (r.store)
                batch.add(3 * k + s_, sphere);
        }
    }
    batch.flush(sphere);

    // Occluder searches, when the world has occluders.
    CullableSoA &occluders = const_cast<CullableSoA &>(world.occluder_set().store());
    if (occluders.live_count() > 0) {
        for (u32 k = 0; k < count; ++k) {
            const RenderCamera &camera = *records[items[k].record].camera;
            OccluderSet &set = v.occluder_sets[k];
            set.allocator = &allocator;
            set.max_occluders = MAX_OCCLUDERS;
            set.min_edge = OCCLUDER_MIN_EDGE;
            // Each view gets its own plane storage, since the searches of different views run at
            // the same time.
            set.planes = static_cast<FrustumPlane *>(
                temp.allocate(sizeof(FrustumPlane) * MAX_OCCLUDERS * OCCLUDER_PLANES, 16).pointer);
            set.found = 0;
            set.store = &occluders;
            set.pool = &pool;
            set.camera = &camera;
            set.view_projection = matrix_product(camera.view, camera.projection);
            // Launched last, once the set is complete, because the search may start on a worker at
            // once. It runs alongside the sphere tests and is not waited for until the box tests
            // are done.
            v.searches[k] = launch_find_occluders(set);
        }
    }

    const u32 n = 3 * count;
    auto indirection = [&](bool by_slot) {
        // by_slot is captured by value because the parameter is gone by the time the returned
        // launch is called.
        return [&, by_slot](u32 first, u32 m) {
            launch_build_indirection(m, v.results + first, allocator, by_slot, true, pool);
        };
    };
    {
        auto launch = indirection(true);
        for (u32 i = 0; i < n; ++i)
            if (v.results[i].store) {
                // Waiting result by result lets a batch of three start as soon as its own inputs
                // are ready, while later sphere tests still run.
                v.results[i].wait_sphere_culling();
                batch.add(i, launch);
            }
        batch.flush(launch);
    }
    {
        // Both arrays are indexed like the results. Entries of results without a store stay
        // unwritten, which holds only because the launches skip those results.
        auto *matrices = static_cast<Matrix4x4 *>(temp.allocate(sizeof(Matrix4x4) * u64(n), 16).pointer);
        auto *thresholds = static_cast<f32 *>(temp.allocate(sizeof(f32) * u64(n), 4).pointer);
        auto launch = [&](u32 first, u32 m) {
            launch_obb_frustum_culling(m, v.results + first, allocator, matrices + first, pool, thresholds + first,
                                       thresholds + first);
        };
        for (u32 i = 0; i < n; ++i) {
            if (!v.results[i].store)
                continue;
            const ShadowRecord &record = records[items[i / 3].record];
            v.results[i].wait_build_indirection();
            matrices[i] = matrix_product(record.camera->view, record.camera->projection);
            // The same value serves x and y, as regions are square in texels. At resolution 512 it
            // is 4 / 512 = 0.0078125.
            thresholds[i] = MIN_TEXELS / f32(record.resolution);
            batch.add(i, launch);
        }
        batch.flush(launch);
    }
    {
        auto launch = indirection(false);
        for (u32 i = 0; i < n; ++i)
            if (v.results[i].store) {
                v.results[i].wait_obb_culling();
                batch.add(i, launch);
            }
        batch.flush(launch);
    }
    for (u32 k = 0; k < count; ++k) {
        if (!v.searches[k])
            continue;
        // The wait comes before found is read, and it is needed even when the search finds
        // nothing. Such a view skips the occlusion test, and its second indirection is waited for
        // in finish_result.
        v.searches[k]->wait();
        if (v.occluder_sets[k].found == 0)
            continue;
        for (u32 s = 0; s < 3; ++s) {
            CullingResult &r = v.results[3 * k + s];
            if (!r.store)
                continue;
            // The occlusion test works on the list this indirection builds, so it cannot start
            // earlier.
            r.wait_build_indirection();
            r.start_occlusion_culling(allocator, &v.occluder_sets[k]);
        }
    }

    // Room for the drawing's contexts: about one per chunk of 128 casters per view.
    Array<RenderContext *> &list = *context.render_contexts;
    const u64 casters =
        u64(world.shadow_caster_set().store().live_count()) + world.always_drawn_shadow_casters().size();
    // An estimate, not a bound. For 300 casters and 4 views it adds (1200 + 127) / 128 = 10, while
    // the views can need 3 chunks each plus a set-up context, so the list may still grow.
    const u64 wanted = list.size() + (casters * count + 127) / 128;
    if (wanted > list.capacity() && wanted < 0xffffffffu)
        list.set_capacity(u32(wanted));

    const i32 layer = context.shader_manager ? context.shader_manager->layer_index(IdString32("shadow_caster").id) : -1;
    const f32 lod_multiplier = lod_object_multiplier();
    OccluderSet none{};
    none.view_projection = Matrix4x4{};

    AtlasNodePool nodes(temp);
    AtlasNode root = AtlasNode::root();
    Array<ThreadPoolTask> tasks(temp);
    tasks.set_capacity(count > 10 ? count : 10);
    u32 subpass = 2;
    const Array<CullableObject> &always = world.always_drawn_shadow_casters();

    // Declared outside the loop because the clean-up below starts at the view where placement
    // stopped.
    u32 k = 0;
    for (; k < count; ++k) {
        ShadowRecord &record = records[items[k].record];
        const AtlasRequest request{f32(record.resolution) / f32(run.atlas_width),
                                   f32(record.resolution) / f32(run.atlas_height)};
        AtlasNode *leaf = AtlasNode::insert(&root, request, nodes);
        if (!leaf)
            break;
        const NormalizedViewport viewport{leaf->x, leaf->y, request.width, request.height, 0.0f, 1.0f};

        // The visible casters, gathered in place over the view's own slices: ids over indices, type words over mask.
        u32 *ids = v.results[3 * k].indices;
        u32 *types = v.results[3 * k].mask;
        u32 total = 0;
        for (u32 s = 0; s < 3; ++s) {
            CullingResult &r = v.results[3 * k + s];
            if (!r.store)
                continue;
            finish_result(v, k, r);
            const u32 *slot_ids = r.store->ids();
            const u32 *slot_types = r.store->type_word();
            for (u32 e = 0; e < r.count; ++e) {
                // Read before the writes, because ids[total] can be this very entry; in the first
                // slice with all three sources in use, total equals e.
                const u32 slot = r.indices[e];
                ids[total] = slot_ids[slot];
                types[total] = slot_types[slot];
                ++total;
            }
        }
        // Appended without any test, so a view comes out empty only when this list is empty too.
        for (const CullableObject &o : always) {
            ids[total] = o.id;
            types[total] = o.type_word;
            ++total;
        }

        ShadowView &view = run.views[record.view];
        // Tested before a sub-pass number is taken, so drawn views keep consecutive numbers, and
        // the leaf is marked unused again.
        if (total == 0) {
            leaf->used = 0;
            view.active = 0;
            continue;
        }
        // The shift is done in 64 bits: the first drawn view adds 2 << 30 = 0x80000000, but the
        // third adds 4 << 30, which no longer fits in 32.
        const u64 sort_key = run.base_key | u64(subpass) << 30;
        ++subpass;
        leaf->used = 1;
        RenderCamera &camera = *record.camera;
        // Replaced only now, because the culling stages and the occluder search used the plain
        // projection and all of them are finished for this view. The chunks and world_to_atlas
        // below must both see the new one.
        camera.projection = shadow_drawing_projection(camera);

        // The parameters live in the record because the chunks read them through a pointer until
        // their done words are set.
        ShadowDrawParams &p = record.draw_params;
        p.lod_camera = context.camera;
        p.camera = &camera;
        p.viewport = nullptr;
        p.world = &world;
        p.device = &device;
        p.resource_set = context.resources;
        p.sort_key = sort_key;
        p.lod_multiplier = lod_multiplier;
        p.job_manager = context.job_manager;
        p.occluder_search = &none;
        p.apex_renderer = nullptr;
        set_shadow_view_scalar(context.variables);

        queue_render_world_kernel(temp, viewport, u32(layer), ids, types, total, sort_key, record.resource_contexts, p,
                                  record.chunks, context, tasks);
        // A lone task is held back to go out with the next view's, which saves queue calls for
        // small views; what remains is queued after the loop.
        if (tasks.size() > 1) {
            pool.add_tasks(tasks.data(), tasks.size(), 0);
            tasks.clear();
        }

        view.depth_bias = shadow_view_depth_bias(camera, record.light, record.resolution);
        view.world_to_atlas = shadow_world_to_atlas(camera.view, camera.projection, viewport);
        view.active = 1;
    }

    // Finish: the last tasks queued, the undrawn views' culling waited for, every chunk waited for and its resource
    // contexts executed.
    if (!tasks.empty())
        pool.add_tasks(tasks.data(), tasks.size(), 0);
    // Starts with the view that found no room. Its culling tasks, and those of the views after it,
    // still write to the shared buffers, so they must end before this function returns.
    for (u32 rest = k; rest < count; ++rest) {
        run.views[records[items[rest].record].view].active = 0;
        for (u32 s = 0; s < 3; ++s) {
            CullingResult &r = v.results[3 * rest + s];
            if (r.store)
                finish_result(v, rest, r);
        }
    }
    for (u32 j = 0; j < count; ++j) {
        ShadowRecord &record = records[items[j].record];
        // A chunk's resource context may be executed only when its task has finished recording
        // into it.
        for (const RenderWorldKernelChunk &chunk : record.chunks)
            pool.wait_for(*chunk.done, 0);
        // A context the device could not make is left out rather than handed to it.
        u32 made = 0;
        // Packs the non-null pointers to the front in place; made never runs ahead of the element
        // being read.
        for (RenderResourceContext *c : record.resource_contexts)
            if (c)
                record.resource_contexts[made++] = c;
        if (made)
            device.execute_resource_contexts(made, record.resource_contexts.data(), 0);
        for (u32 c = 0; c < made; ++c)
            device.release_resource_context(record.resource_contexts[c]);
        // The pointers were just released, so none may stay in the record for a later use.
        record.resource_contexts.clear();
    }
    return subpass;
}

} // namespace ironfern
