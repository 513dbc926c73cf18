// RenderWorld: drawing one view.
#include "render/render_world.h"

#include "foundation/hash_map.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "foundation/thread_pool.h"
#include "os/clock.h"
#include "render/frame_constants.h"
#include "render/frustum_culling.h"
#include "render/global_variable_mapping.h"
#include "render/render_globals.h"
#include "render/render_variable.h"
#include "render/layer_config_set.h"
#include "render/modifier.h"
#include "render/occluder_search.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_device.h"
#include "render/render_interface.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/render_resource_set.h"
#include "render/render_shading_environment.h"
#include "render/render_viewport.h"
#include "render/resource_generator_context.h"
#include "render/resource_generator_run.h"
#include "render/resource_generator_set.h"
#include "render/resource_streaming_manager.h"
#include "render/shader_manager.h"
#include "render/shader_variable_block.h"
#include "scene/line_object.h"
#include "scene/matrix_product.h"

#include <cstring>

namespace ironfern {
namespace render_world_render_detail {

const char CATEGORY[] = "RenderWorld";

// The five results of a view, in the order they are carved from the scratch.
enum : u32 {
    // The order matters beyond the scratch layout: render() box-tests the first four entries in
    // one launch and the viewport result on its own later, so that one has to stay last.
    RESULT_LIGHTS = 0,
    // This result and the next two get no store in render(), so they take no room in the scratch
    // and add nothing to the draw list.
    RESULT_PARTICLE_LIGHTS = 1,
    RESULT_APEX = 2,
    RESULT_PARTICLE_DRAWABLES = 3,
    RESULT_VIEWPORT = 4,
    RESULT_COUNT = 5,
};

// Room for this many occluders in each view's search.
constexpr u32 MAX_OCCLUDERS = 15;
constexpr f32 MIN_OCCLUDER_EDGE = 2.0f;
// Objects smaller than this many pixels in both directions are dropped by the box test.
constexpr f32 SMALLEST_DRAWN_PIXELS = 4.0f;
// A starting capacity for the list of context pointers, not a number of contexts made up front.
constexpr u32 INITIAL_CONTEXTS = 2048;

// Rounds up to a multiple of four: 5 gives (5 + 3) & ~3 = 8, while 8 and 0 stay as they are. This
// keeps each result's part of the scratch on a 16-byte boundary.
u32 round_up4(u32 n)
{
    return (n + 3u) & ~3u;
}

// Reads seconds per stage only when asked: the clock is not touched otherwise.
class StageTimer {
public:
    // Keeps the address only, so the statistics must outlive the timer.
    explicit StageTimer(RenderWorld::ViewStatistics &statistics) : m_statistics(&statistics) {}
    // A second start replaces the first, so one timer cannot measure nested spans. measure_stages
    // has to hold still between a start and its stop, or the stop works from an old start value.
    void start()
    {
        if (m_statistics->measure_stages)
            m_start = performance_counter();
    }
    // Adds to the stage instead of setting it, so a stage may be timed in several pieces; render()
    // zeroes the sums at the start of each view.
    void stop(u32 stage)
    {
        if (m_statistics->measure_stages)
            m_statistics->stage_seconds[stage] += counter_seconds(m_start, performance_counter());
    }

private:
    RenderWorld::ViewStatistics *m_statistics;
    u64 m_start = 0;
};

// Indices into ViewStatistics::stage_seconds, so the two must be changed together.
enum : u32 { STAGE_CULLING = 0, STAGE_COMPACTION = 1, STAGE_OCCLUSION = 2, STAGE_RECORDING = 3 };

} // namespace render_world_render_detail

namespace rwr = render_world_render_detail;

// What each "render_kernel" job reads: one record for all of them.
struct RenderViewKernel {
    RenderWorld *world = nullptr;
    RenderCamera *camera = nullptr;
    const RenderViewport *viewport = nullptr;
    RenderDevice *device = nullptr;
    // Const for the jobs, but render_kernel_job casts that away to pass the set to
    // set_layer_config before any job starts.
    const RenderResourceSet *resources = nullptr;
    const ShaderVariableBlock *variables = nullptr;
    const LayerConfigSetEntry *layer_config = nullptr;
    // Stays -1 when neither the view nor the world has a shader manager.
    i32 layer_index = -1;
    f32 lod_multiplier = 1.0f;
    // Can be set while occluders is null: the search ran but found nothing to cull with.
    const OccluderSearch *occluder_search = nullptr;
    const OccluderSet *occluders = nullptr;
    JobManager *job_manager = nullptr;
    ResourceStreamingManager *streaming = nullptr;
    u32 streaming_slot = 0;
    u32 output_index = 0;
    Matrix4x4 view_projection = Matrix4x4::identity();
};

namespace render_world_render_detail {

// One job's own contexts, and the items it was given (written by the job).
struct KernelJob {
    // Null when the device gave no context; the job then records nothing.
    RenderContext *render_context;
    RenderResourceContext *resource_context;
    // Set even by a job without a render context, so the counts of all jobs still add up to the
    // view's items.
    u32 items;
};

} // namespace render_world_render_detail

// Tries the view's handle first, then the camera pointer the view carries, then a default camera.
// It never returns null on the first two paths, and a stale or wrong-kind handle falls through to
// the next choice without a warning.
RenderCamera *RenderWorld::view_camera(const RenderWorldView &view)
{
    if (view.camera_handle != RENDER_VIEW_NO_HANDLE) {
        const u32 index = index_by_handle(view.camera_handle);
        // Handles are shared by all kinds of object, so the type has to match before the cast.
        if (index != RenderObjectLookup::NO_INDEX && m_types[index] == RENDER_OBJECT_TYPE_CAMERA)
            return static_cast<RenderCamera *>(m_objects[index]);
    }
    if (view.camera)
        return view.camera;
    // Made on first need and kept in the member, so later views without a camera share the same
    // one, last-frame state included.
    if (!m_default_camera)
        m_default_camera = m_allocator.make_new<RenderCamera>(
            CAMERA_PROJECTION_PERSPECTIVE, 0.1f, 1000.0f,
            CameraProjection{1.22f, {0.0f, 1.0f, 0.0f, 1.0f}, {0.0f, 0.0f}, 0}, Matrix4x4::identity());
    return m_default_camera;
}

// Draws one view in numbered steps on the calling thread, with culling and recording spread over
// jobs. Without a device, a viewport, a layer config, a thread pool or a sized output target it
// returns early. All those returns come before the first job is launched and the first context is
// made, so they leave nothing to wait for or release; a new early return belongs up there too.
void RenderWorld::render(RenderWorldView &view)
{
    rwr::StageTimer timer(m_view_statistics);
    // Cleared before the first return, so a view that draws nothing reports zeros and not the
    // previous view's numbers.
    m_view_statistics.occluder_searches = 0;
    m_view_statistics.occlusion_launches = 0;
    m_view_statistics.kernel_items = 0;
    m_view_statistics.job_items.resize(0);
    for (f64 &seconds : m_view_statistics.stage_seconds)
        seconds = 0.0;
    if (!view.device)
        return;
    RenderDevice &device = *view.device;
    ThreadPool *pool = m_job_manager ? m_job_manager->thread_pool() : nullptr;

    // 1.
    ShaderManager *shaders = view.shader_manager ? view.shader_manager : m_shader_manager;
    // The view's own shader manager goes before the world's. With neither, the index is -1 and
    // step 11 is skipped.
    const i32 layer_index = shaders ? shaders->layer_index(DEFAULT_LAYER_NAME) : -1;

    // 2.
    const u32 viewport_index = index_by_handle(view.viewport_handle);
    // NO_INDEX is tested first because it must not be used to index m_types; the type test then
    // makes the cast below valid.
    if (viewport_index == RenderObjectLookup::NO_INDEX || m_types[viewport_index] != RENDER_OBJECT_TYPE_VIEWPORT) {
        log_warning(rwr::CATEGORY, format_message("render: the view's viewport (handle %u) is not in the world; "
                                                  "nothing is drawn",
                                                  view.viewport_handle));
        return;
    }
    RenderViewport &viewport = *static_cast<RenderViewport *>(m_objects[viewport_index]);
    TempAllocator scratch;
    RenderResourceSet resources(scratch);
    if (view.global_resources)
        resources.add_all(*view.global_resources);
    resources.add_all(viewport.resources);
    // The viewport names its target by id. The same pointer is then stored under the fixed name
    // "output_rt", so a lookup of that name reaches whichever target this viewport uses.
    void *output_rt = resources.find(viewport.output_render_target);
    if (output_rt)
        resources.set(IdString32("output_rt").id, output_rt);
    if (void *output_dst = resources.find(viewport.output_destination))
        resources.set(IdString32("output_dst").id, output_dst);

    // 3.
    RenderCamera &camera = *view_camera(view);
    // Unlike the viewport, a missing environment does not stop the view: it stays null, and steps
    // 16 and 17 leave out their environment parts.
    RenderShadingEnvironment *environment = nullptr;
    if (view.shading_environment_handle != RENDER_VIEW_NO_HANDLE) {
        const u32 index = index_by_handle(view.shading_environment_handle);
        if (index != RenderObjectLookup::NO_INDEX && m_types[index] == RENDER_OBJECT_TYPE_SHADING_ENVIRONMENT)
            environment = static_cast<RenderShadingEnvironment *>(m_objects[index]);
    }
    const LayerConfigSetEntry *layer_config =
        view.layer_configs ? view.layer_configs->find(viewport.layer_config) : nullptr;
    if (!layer_config) {
        log_warning(rwr::CATEGORY, format_message("render: the viewport's layer config #ID[%08x] is not in the render "
                                                  "configuration; nothing is drawn",
                                                  viewport.layer_config));
        return;
    }
    if (!pool) {
        log_warning(rwr::CATEGORY, "render: the world has no job manager to cull with; nothing is drawn");
        return;
    }
    // Both stay zero when the output target was not found, which the size test below then catches.
    u32 width = 0, height = 0;
    if (output_rt) {
        const auto *target = static_cast<const RenderResource *>(output_rt);
        // With a render interface the size is that of the swap-chain target for this view's
        // output; otherwise the resource's own size is used.
        if (m_render_interface) {
            const RenderTargetDescription d = m_render_interface->swap_chain_target(*target, view.output_index);
            width = d.width;
            height = d.height;
        } else {
            width = target->width;
            height = target->height;
        }
    }
    // Without a size the thresholds are infinite and the planes meaningless.
    if (width == 0 || height == 0) {
        log_warning(rwr::CATEGORY, format_message("render: the viewport's output target #ID[%08x] is missing or has "
                                                  "no size; nothing is drawn",
                                                  viewport.output_render_target));
        return;
    }
    const f32 target_width = f32(width), target_height = f32(height);

    // 4.
    const f32 output_aspect = view.aspect == -1.0f ? target_width / target_height : view.aspect;
    // An aspect of exactly -1 means "take it from the target": 1920 x 1080 gives 1.78. The
    // viewport has the last word on the value before it reaches the frustum.
    camera.update_frustum(target_width, target_height, viewport.aspect(output_aspect));
    // On frame 0 no earlier view has stored a last frame, so the current one stands in. It has to
    // follow update_frustum, or it would store the camera as it was before this view's frustum.
    if (frame_number == 0)
        camera.store_last_frame();
    const NormalizedViewport rect = viewport.viewport_rect();
    camera.viewport[0] = rect.x;
    camera.viewport[1] = rect.y;
    camera.viewport[2] = rect.width;
    camera.viewport[3] = rect.height;
    camera.viewport[4] = rect.min_depth;
    camera.viewport[5] = rect.max_depth;

    // 5.
    if (LineObject *lines = debug_line_set(0))
        lines->clear_lines();

    // 6.
    const Matrix4x4 view_projection = matrix_product(camera.view, camera.projection);

    // 7.
    FrustumPlane occluder_planes[rwr::MAX_OCCLUDERS * OCCLUDER_PLANES];
    OccluderSet occluders;
    OccluderSearch *search = nullptr;
    timer.start();
    // With no live occluders the search stays null, found becomes null in step 12, and the
    // drawables skip their occlusion pass.
    if (m_occluder_set.store().live_count() != 0) {
        occluders.allocator = &m_allocator;
        occluders.max_occluders = rwr::MAX_OCCLUDERS;
        occluders.min_edge = rwr::MIN_OCCLUDER_EDGE;
        occluders.planes = occluder_planes;
        occluders.store = &m_occluder_set.store();
        occluders.pool = pool;
        occluders.camera = &camera;
        occluders.view_projection = view_projection;
        // The search works on occluders and occluder_planes in this stack frame while the steps
        // below go on, so nothing may return before the wait in step 12.
        search = launch_find_occluders(occluders);
        ++m_view_statistics.occluder_searches;
    }

    // 8. Six u32 arrays, each as long as all five results together, every result's part a multiple of four.
    CullingResult results[rwr::RESULT_COUNT];
    results[rwr::RESULT_LIGHTS].store = &m_lights_set.store();
    results[rwr::RESULT_VIEWPORT].store = &m_viewport_set.store();
    u32 offsets[rwr::RESULT_COUNT];
    u32 total = 0;
    // With 5 lights and 10 viewport objects the counts become 8 and 12. The lights start at 0, the
    // three results without a store take no room at 8, the viewport result starts at 8 too, and
    // total is 20.
    for (u32 i = 0; i < rwr::RESULT_COUNT; ++i) {
        offsets[i] = total;
        results[i].count = results[i].store ? rwr::round_up4(results[i].store->live_count()) : 0;
        total += results[i].count;
    }
    // Room for the 16-byte alignment of the start as well.
    culling_scratch.resize(6 * total * 4 + 16);
    // Moves the start up to the next 16-byte boundary, at most 15 bytes, which the extra 16 cover.
    // The resize may move the buffer, so these pointers hold for this view only.
    u32 *base = reinterpret_cast<u32 *>((reinterpret_cast<uintptr_t>(culling_scratch.data()) + 15) & ~uintptr_t(15));
    for (u32 i = 0; i < rwr::RESULT_COUNT; ++i) {
        CullingResult &r = results[i];
        // Each array is total elements long and a result has the same offset in all six. With
        // total 20 and offset 8, the mask starts at base + 8, the indices at base + 28 and
        // rect_max_y at base + 108, whose 12 entries end at 120 = 6 * 20.
        r.mask = base + 0 * total + offsets[i];
        r.indices = base + 1 * total + offsets[i];
        r.rect_min_x = reinterpret_cast<f32 *>(base + 2 * total + offsets[i]);
        r.rect_min_y = reinterpret_cast<f32 *>(base + 3 * total + offsets[i]);
        r.rect_max_x = reinterpret_cast<f32 *>(base + 4 * total + offsets[i]);
        r.rect_max_y = reinterpret_cast<f32 *>(base + 5 * total + offsets[i]);
        // A store without live objects is dropped as well, so the loops below need only test the
        // store.
        if (!r.store || r.count == 0)
            r.store = nullptr;
    }
    const RenderCamera *cameras[rwr::RESULT_COUNT] = {&camera, &camera, &camera, &camera, &camera};
    // All five sphere tests start together but are waited for apart: the first four in step 9, the
    // viewport's not before step 15, so it can run while the lights are dealt with.
    launch_sphere_frustum_culling(rwr::RESULT_COUNT, results, m_allocator, cameras, *pool);

    // 9.
    const f32 threshold_x[4] = {rwr::SMALLEST_DRAWN_PIXELS / target_width, rwr::SMALLEST_DRAWN_PIXELS / target_width,
                                rwr::SMALLEST_DRAWN_PIXELS / target_width, rwr::SMALLEST_DRAWN_PIXELS / target_width};
    // The pixel limit as a share of the target: 4 / 1080 is about 0.0037 here, and 4 / 1920 about
    // 0.0021 for the width. The four entries match the four results of the launch below.
    const f32 threshold_y[4] = {rwr::SMALLEST_DRAWN_PIXELS / target_height,
                                rwr::SMALLEST_DRAWN_PIXELS / target_height,
                                rwr::SMALLEST_DRAWN_PIXELS / target_height,
                                rwr::SMALLEST_DRAWN_PIXELS / target_height};
    const Matrix4x4 matrices[4] = {view_projection, view_projection, view_projection, view_projection};
    for (u32 i = 0; i < 4; ++i) {
        // Compacting reads what the sphere test wrote, so the wait comes first; the box test then
        // has only the survivors to look at.
        results[i].wait_sphere_culling();
        results[i].compact_visible(true, true);
    }
    launch_obb_frustum_culling(4, results, m_allocator, matrices, *pool, threshold_x, threshold_y);
    timer.stop(rwr::STAGE_CULLING);

    // 10.
    Array<RenderContext *> render_contexts(scratch);
    Array<RenderResourceContext *> resource_contexts(scratch);
    render_contexts.set_capacity(rwr::INITIAL_CONTEXTS);
    if (RenderContext *first = device.new_render_context()) {
        first->set_render_layer_index(layer_index);
        first->set_layer_config(layer_config, &resources);
        // The layer setup goes into the first context, and the list is dispatched in order, so it
        // comes ahead of whatever the generators and the kernel jobs add.
        first->record_layer_setup(device, resources, layer_config->layers, camera);
        render_contexts.push_back(first);
    }

    // 11.
    if (shaders) {
        // This context is dispatched and released at once instead of joining the list, so the
        // shared constants reach the device before the view's own contexts in step 22.
        if (RenderContext *constants = device.new_render_context()) {
            constants->set_render_layer_index(layer_index);
            FrameConstants frame;
            frame.device = &device;
            frame.camera = &camera;
            frame.back_buffer_width = target_width;
            frame.back_buffer_height = target_height;
            frame.time = world_time;
            frame.delta_time = delta_time;
            frame.frame_number = frame_number;
            frame.viewport[0] = rect.x;
            frame.viewport[1] = rect.y;
            frame.viewport[2] = rect.width;
            frame.viewport[3] = rect.height;
            update_shared_constant_buffers(*shaders, frame, constants);
            device.dispatch(1, &constants, 0);
            device.release_render_context(constants);
        }
    }

    // 12.
    timer.start();
    if (search)
        search->wait();
    // Null both when no search was launched and when it found no occluder, so later code has one
    // test for "nothing to occlude with".
    const OccluderSet *found = search && occluders.found ? &occluders : nullptr;
    timer.stop(rwr::STAGE_OCCLUSION);

    // 13.
    for (u32 i : {rwr::RESULT_LIGHTS, rwr::RESULT_PARTICLE_LIGHTS}) {
        CullingResult &r = results[i];
        timer.start();
        // The lights go through occlusion here, ahead of the drawables, because steps 14 to 18
        // build the shader data from the final list of visible lights.
        r.wait_obb_culling();
        r.compact_visible(false, true);
        timer.stop(rwr::STAGE_COMPACTION);
        timer.start();
        r.start_occlusion_culling(m_allocator, found);
        // Pending is set only when a test was really launched; otherwise the list compacted above
        // is already final.
        if (r.pending) {
            ++m_view_statistics.occlusion_launches;
            r.wait_occlusion_culling();
            r.compact_visible(false, true);
        }
        timer.stop(rwr::STAGE_OCCLUSION);
    }

    // 14. No particle world exists, so every kept light is a render light.
    visible_lights.resize(0);
    {
        const CullingResult &r = results[rwr::RESULT_LIGHTS];
        const u32 *ids = m_lights_set.store().ids();
        const u32 *types = m_lights_set.store().type_word();
        for (u32 k = 0; r.store && k < r.count; ++k) {
            // Two steps lead to the object: indices[k] is a slot in the store, and ids[slot] is
            // the index into m_objects. If indices[k] is 7 and ids[7] is 42, the light is
            // m_objects[42].
            const u32 slot = r.indices[k];
            const u32 index = ids[slot];
            if (types[slot] == RENDER_OBJECT_TYPE_LIGHT && index < m_objects.size() && m_objects[index])
                visible_lights.push_back(static_cast<RenderLight *>(m_objects[index]));
        }
    }

    // 15.
    timer.start();
    if (results[rwr::RESULT_VIEWPORT].store) {
        CullingResult &r = results[rwr::RESULT_VIEWPORT];
        // Ends the sphere test launched in step 8. The box test launched below is waited for in
        // render_kernel_job, so steps 16 to 19 run beside it.
        r.wait_sphere_culling();
        r.compact_visible(true, true);
        launch_obb_frustum_culling(1, &r, m_allocator, matrices, *pool, threshold_x, threshold_y);
    }
    timer.stop(rwr::STAGE_CULLING);

    // 16.
    if (environment) {
        Array<FrustumLightRecord> records(scratch);
        // This has to come before step 17, which copies the environment's values into the view's
        // block; records written later would miss this view.
        build_frustum_light_records(visible_lights.data(), visible_lights.size(), records);
        // The count passed is the number of records, so one FrustumLightRecord has to stay the
        // size of one Matrix4x4.
        const u32 written = environment->block.set_matrix4x4_array_by_name(
            SHADING_FRUSTUM_LIGHTS, reinterpret_cast<const Matrix4x4 *>(records.data()), records.size());
        // The shaders read as many records as the array holds, never past it.
        environment->block.set_scalar_by_name(SHADING_N_FRUSTUM_LIGHTS, f32(written));
    }

    // 17.
    ShaderVariableBlock &variables = *scratch.make_new<ShaderVariableBlock>(scratch);
    if (environment)
        variables.merge_declarations(environment->block);
    if (view.variables)
        variables.merge_declarations(*view.variables);
    // Declarations from both sources are merged first, then the layout is fixed, and only then are
    // values copied in, since they need a place to go.
    variables.finalize_layout();
    if (environment)
        variables.copy_matching_values(environment->block);
    if (view.variables)
        variables.copy_matching_values(*view.variables);

    // 18.
    {
        Array<ReflectionProbeRecord> probes(scratch);
        // Stays NO_INDEX both when the variable is not declared and when it is declared but has no
        // resource bound.
        u32 global_specular = RenderResource::NO_INDEX;
        const i32 at = variables.find_resource(IdString32("global_specular_map").id);
        if (at >= 0 && variables.resources()[u32(at)].handle != SHADER_RESOURCE_NONE)
            global_specular = variables.resources()[u32(at)].handle;
        build_reflection_probe_records(visible_lights.data(), visible_lights.size(), global_specular, probes);
        // The length is counted in Vector4s, not in records, so a probe record has to stay a whole
        // number of Vector4s. The data goes to the view's block, which leaves the environment's
        // own untouched.
        variables.set_vector4_array_by_name(REFLECTION_PROBES_VARIABLE, reinterpret_cast<const Vector4 *>(probes.data()),
                                            probes.size() * u32(sizeof(ReflectionProbeRecord) / sizeof(Vector4)));
    }

    // 19.
    if (view.resource_generators && !render_contexts.empty()) {
        // The generators get the context list itself, so what they append lands after the layer
        // setup and before the kernel's contexts.
        ResourceGeneratorContext run;
        run.device = &device;
        run.job_manager = m_job_manager;
        run.render_contexts = &render_contexts;
        run.resources = &resources;
        run.layer_config = layer_config;
        run.camera = &camera;
        run.second_camera = &camera;
        run.render_world = this;
        run.viewport = rect;
        run.materials = &m_materials;
        run.variables = &variables;
        run.shader_manager = shaders;
        run.alias_row = view.output_index;
        run.resource_manager = view.resource_manager;
        // Modifiers that read one another (clustered shading reads the atlas, deferred shading both) find each other
        // here; every run registers again, so the table lives for the view.
        HashMap<u32, Modifier *> registry(m_allocator);
        run.modifier_registry = &registry;
        run_resource_generators(layer_config->layers, *view.resource_generators, run);
    }

    // 20.
    RenderViewKernel kernel;
    // The jobs read this record through a pointer into this stack frame, which is valid because
    // render_kernel_job waits for them before it returns.
    kernel.world = this;
    kernel.camera = &camera;
    kernel.viewport = &viewport;
    kernel.device = &device;
    kernel.resources = &resources;
    kernel.variables = &variables;
    kernel.layer_config = layer_config;
    kernel.layer_index = layer_index;
    kernel.occluder_search = search;
    kernel.occluders = found;
    kernel.job_manager = m_job_manager;
    kernel.streaming = view.streaming;
    kernel.streaming_slot = view.streaming_slot;
    kernel.output_index = view.output_index;
    kernel.view_projection = view_projection;
    const RenderVariable *multiplier = render_globals_initialized()
                                           ? render_settings().find(IdString32("lod_object_multiplier").id)
                                           : nullptr;
    // The multiplier stays 1.0 when the globals are not initialized, the setting does not exist or
    // it is not a float.
    if (multiplier && multiplier->kind() == RenderVariableKind::Float)
        kernel.lod_multiplier = multiplier->float_value();
    render_kernel_job(results, kernel, render_contexts, resource_contexts);

    // 21.
    if (!render_contexts.empty())
        render_debug_lines(*render_contexts.back(), camera, &device, &resources, &variables);

    // 22.
    if (!resource_contexts.empty())
        device.execute_resource_contexts(resource_contexts.size(), resource_contexts.data(), 0);
    // The resource contexts are executed before the draw contexts are dispatched, and each list is
    // released only after the device has been given it.
    for (RenderResourceContext *context : resource_contexts)
        device.release_resource_context(context);
    if (!render_contexts.empty())
        device.dispatch(render_contexts.size(), render_contexts.data(), 0);
    for (RenderContext *context : render_contexts)
        device.release_render_context(context);

    // 23.
    camera.store_last_frame();
    // The block is deleted by hand because it was made with make_new, and only here, after the
    // generators, the kernel jobs and the debug lines have used it.
    scratch.make_delete(&variables);
}

// Ends the culling of the drawables, gathers the survivors into one flat list and records it in
// parallel. The viewport result's box test must already be launched. The contexts made here are
// appended to the caller's lists, and the caller submits and releases them.
void RenderWorld::render_kernel_job(CullingResult *results, RenderViewKernel &kernel,
                                    Array<RenderContext *> &render_contexts,
                                    Array<RenderResourceContext *> &resource_contexts)
{
    rwr::StageTimer timer(m_view_statistics);
    // 1. The drawable results: the viewport set's, then the two no world has yet.
    const u32 drawable[3] = {rwr::RESULT_VIEWPORT, rwr::RESULT_APEX, rwr::RESULT_PARTICLE_DRAWABLES};
    for (u32 i : drawable) {
        timer.start();
        results[i].wait_obb_culling();
        results[i].compact_visible(false, false);
        timer.stop(rwr::STAGE_COMPACTION);
    }
    if (kernel.occluders) {
        timer.start();
        for (u32 i : drawable) {
            // Each result is tested and compacted again before the next starts, so the counts read
            // in step 2 are final.
            results[i].start_occlusion_culling(m_allocator, kernel.occluders);
            if (results[i].pending) {
                ++m_view_statistics.occlusion_launches;
                results[i].wait_occlusion_culling();
                results[i].compact_visible(false, false);
            }
        }
        timer.stop(rwr::STAGE_OCCLUSION);
    }

    // 2.
    timer.start();
    TempAllocator scratch;
    // Always-drawn objects take no part in culling. With 120 survivors and 3 of these n is 123:
    // the survivors fill 0 to 119, the others 120 to 122.
    u32 n = m_always_drawn.size();
    for (u32 i : drawable)
        n += results[i].store ? results[i].count : 0;
    Array<u32> ids(scratch), types(scratch);
    ids.resize(n);
    types.resize(n);
    u32 at = 0;
    for (u32 i : drawable) {
        const CullingResult &r = results[i];
        if (!r.store)
            continue;
        const u32 *store_ids = r.store->ids();
        const u32 *store_types = r.store->type_word();
        for (u32 k = 0; k < r.count; ++k, ++at) {
            // The id and the type of one object go to the same position in both arrays, because a
            // job reads both with the same range.
            ids[at] = store_ids[r.indices[k]];
            types[at] = store_types[r.indices[k]];
        }
    }
    for (const CullableObject &record : m_always_drawn) {
        ids[at] = record.id;
        types[at++] = record.type_word;
    }
    m_view_statistics.kernel_items = n;

    // 4. and 5.
    const JobSplit split{0, 50, 1};
    // Must use the same split as the run call below: per_job has one record per job, and more jobs
    // than records would read past its end. No items means no jobs and no contexts.
    const u32 jobs = n ? JobManager::job_count(n, split) : 0;
    Array<rwr::KernelJob> per_job(scratch);
    per_job.resize(jobs);
    for (u32 j = 0; j < jobs; ++j) {
        RenderContext *context = kernel.device->new_render_context();
        // A missing context is left out of the list, and its job sees the null and records
        // nothing.
        if (context) {
            context->set_render_layer_index(kernel.layer_index);
            context->set_layer_config(kernel.layer_config, const_cast<RenderResourceSet *>(kernel.resources));
            // Contexts are added in job order before any job runs, so the draws are submitted in
            // item order whichever job finishes first.
            render_contexts.push_back(context);
        }
        RenderResourceContext *resource_context = kernel.device->new_resource_context();
        if (resource_context)
            resource_contexts.push_back(resource_context);
        per_job[j] = {context, resource_context, 0};
    }
    if (n) {
        // The job declaration is a member reused by every view, so two views of one world must not
        // be recorded at the same time.
        m_render_kernel_job.clear();
        m_render_kernel_job.set_parameter(0, {ids.data(), sizeof(u32)}, 0);
        m_render_kernel_job.set_parameter(1, {types.data(), sizeof(u32)}, 0);
        // The stride of 0 gives all jobs the same kernel record, while parameter 3 moves on by one
        // KernelJob per job. The numbers 0 to 3 must match the at() calls in render_kernel.
        m_render_kernel_job.set_parameter(2, {&kernel, 0}, JOB_PARAMETER_PER_JOB);
        m_render_kernel_job.set_parameter(3, {per_job.data(), sizeof(rwr::KernelJob)}, JOB_PARAMETER_PER_JOB);
        m_render_kernel_job.set_item_count(n);
        // 6. The streaming manager hears of the visible meshes while the jobs record.
        const i32 group = m_job_manager->run(m_render_kernel_job, split);
        if (kernel.streaming) {
            // Handed over in one call: the manager takes its lock once for the view.
            const CullingResult &r = results[rwr::RESULT_VIEWPORT];
            Array<ResourceStreamingManager::VisibilityReport> reports(scratch);
            // The rectangles are read at k, the place in the compacted list, but the type and id
            // at indices[k], the slot in the store; mixing them up would report one mesh with
            // another's rectangle. Always-drawn objects are not reported.
            for (u32 k = 0; r.store && k < r.count; ++k)
                if (r.store->type_word()[r.indices[k]] == RENDER_OBJECT_TYPE_MESH)
                    reports.push_back({r.rect_min_x[k], r.rect_min_y[k], r.rect_max_x[k], r.rect_max_y[k],
                                       r.store->ids()[r.indices[k]]});
            kernel.streaming->record_visibility(kernel.output_index, kernel.streaming_slot, reports.data(),
                                                reports.size());
        }
        // The jobs use ids, types and per_job from this function's scratch and write into contexts
        // the caller submits next, so all of them must be done before going on.
        m_job_manager->wait(group);
    }
    for (const rwr::KernelJob &job : per_job)
        m_view_statistics.job_items.push_back(job.items);
    timer.stop(rwr::STAGE_RECORDING);
}

// Body of one job, run for its slice of the items. It writes only its own KernelJob and contexts,
// but all jobs call render_items on the same world at once, so whatever that changes in the world
// must stand parallel calls.
void RenderWorld::render_kernel(JobDecl *slice)
{
    const RenderViewKernel &kernel = *slice->at<RenderViewKernel>(2, 0);
    auto &job = *slice->at<rwr::KernelJob>(3, 0);
    // Comes before the context test so that the item count is reported even when nothing can be
    // recorded.
    job.items = slice->item_count;
    if (!job.render_context)
        return;
    // Built per job on its own stack; only the render context differs between jobs, the rest
    // points at the view's shared data.
    RenderDrawContext draw;
    draw.render_context = job.render_context;
    draw.camera = kernel.camera;
    draw.culling_camera = kernel.camera;
    draw.viewport = kernel.viewport;
    draw.world = kernel.world;
    draw.device = kernel.device;
    draw.resources = kernel.resources;
    draw.occluder_search = kernel.occluder_search;
    draw.variables = kernel.variables;
    draw.job_manager = kernel.job_manager;
    draw.view_projection = matrix_product(kernel.camera->view, kernel.camera->projection);
    // Parameters 0 and 1 are advanced to the slice's first item, so index 0 here is the start of
    // this job's range, not of the whole list.
    kernel.world->render_items(draw, slice->at<u32>(0, 0), slice->at<u32>(1, 0), slice->item_count,
                               kernel.lod_multiplier);
}

} // namespace ironfern
