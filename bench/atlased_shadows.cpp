// The atlased shadow modifier's runs over 10^5 box casters scattered on a 400 x 400 ground, lit by 8 and 32 shadowed
// omni lights (six views each), with 1, 4 and 8 pool workers (the renderer thread runs tasks while it waits too): ms
// per frame (selection, culling, packing, drawing the casters, which record nothing on a device that draws nothing)
// and objects culled per second over all views. Next to it, in the same run: the main view's culling of the same
// casters (sphere, compaction, box, compaction) on the same pools, and the scalar glm loop of bench/culling (sphere
// then box per structure) over the same shadow views on one thread, the anchor. Goals: the per-view culling rate within
// 1.5x of the main view's, and per thread ahead of the glm loop (>= 1.0).
#include "foundation/compiled_settings.h"
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/static_allocator.h"
#include "foundation/system_allocator.h"
#include "foundation/tagged_heap.h"
#include "foundation/thread_context.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "render/atlased_shadow_mapping.h"
#include "render/culling_result.h"
#include "render/frustum_culling.h"
#include "render/layer_config.h"
#include "render/light.h"
#include "render/mesh_object.h"
#include "render/null_render_device.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_data_commands.h"
#include "render/render_light.h"
#include "render/render_mesh_object.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/render_resource_set.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"
#include "render/shadow_culling_buffer.h"
#include "render/shadow_light_selection.h"
#include "render/shadow_view_drawing.h"
#include "render/state_reflection_stream.h"
#include "scene/matrix_product.h"
#include "support/bench_support.h"
#include "support/glm_box_test.h"

#include <benchmark/benchmark.h>
#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace bench_atlased_shadows {

using namespace ironfern;

// Times three ways of culling the same random box casters: a shadow modifier's whole frame, the
// main view's culling pipeline, and a plain glm loop over the shadow views. One global Scene holds
// the world, device, lights and thread pool; each benchmark fetches it, sets its lights or swaps
// its pool before the timed loop, then counts casters tested as items. RecordingReporter keeps the
// times, and print_ratios looks them up by name, so registration and printing must build names
// alike. Startup order matters: engine memory, registry, scene, modifiers, then registration, with
// teardown in reverse.
ironfern::SystemAllocator g_system("bench_system");
ironfern::ProxyAllocator g_locked("bench_locked", g_system, 1);
std::unique_ptr<ThreadRegistry> g_registry;

// Also the length of the glm loop over Scene::aos, so every caster created must end up live in the
// world's shadow caster set.
constexpr u32 CASTERS = 100000;
constexpr u32 LIGHTS[] = {8, 32};
constexpr u32 WORKERS[] = {1, 4, 8};

using bench_support::AosObject;

// The world, the device and everything a run needs; one pool at a time.
struct Scene {
    // Builds the fixed part of the scene once. Lights and the pool are left out, because the
    // benchmarks change them through set_lights and use_pool.
    Scene()
    {
        // The device gets its heap and a tagged packet allocator before any render context is
        // created from it.
        device.set_tagged_heap(&heap);
        packet_tag = heap.new_tag();
        packets = heap.acquire_allocator(packet_tag);
        device.set_frame_packet_allocator(packets);
        world.proxy = &proxy;
        // The shift binds tighter than the or, so the handle carries its type from bit 24 up and
        // index 1 below.
        atlas.handle = HANDLE_RENDER_TARGET << 24 | 1;
        atlas.width = 4096;
        atlas.height = 4096;
        // The key must hash the same name as the output setting in make_modifier, or the modifier
        // would not find its target here.
        resources.set(IdString32("atlas").id, &atlas);

        // The fixed seed gives the same casters on each run of the program, so times can be
        // compared between runs.
        std::mt19937 random(1);
        std::uniform_real_distribution<f32> place(-200.0f, 200.0f), size(0.2f, 1.5f);
        StateReflectionStream *s = world.acquire_state_stream(0, &frame_memory);
        for (u32 i = 0; i < CASTERS; ++i) {
            MeshObject bare(g_locked);
            auto *mesh = s->render_allocator->make_new<RenderMeshObject>(*s->render_allocator, bare);
            mesh->flags = RENDER_CULLING_SHADOW_CASTER;
            mesh->visibility = 0x7;
            // The declarators run left to right, so the draws are x, y, then the half size h.
            // Setting z to h rests the box on the ground: h = 1 gives z from 0 to 2.
            const f32 x = place(random), y = place(random), h = size(random), z = h;
            // Minimum corner, maximum corner, then the bounding sphere's radius. A cube's half
            // diagonal is its half size times the square root of 3, so h = 1 gives 1.7321.
            const f32 b[7] = {x - h, y - h, z - h, x + h, y + h, z + h, h * 1.7321f};
            std::memcpy(mesh->bounding_volume, b, sizeof b);
            // Ids run from 100 to 100099, one for each mesh.
            s->post_create(100 + i, RENDER_OBJECT_TYPE_MESH, mesh);
        }
        // Applies the queued creations. The shadow caster set is read just below, so this has to
        // come first, and the stream is released only after it was consumed.
        world.update(0, 0, s, nullptr, nullptr, device, nullptr, 0, commands, false);
        world.release_state_stream(s);
        const CullableSoA &store = world.shadow_caster_set().store();
        aos.resize(store.live_count());
        // Copies the engine's separate arrays into one structure per caster, in the same slot
        // order, so the glm loop tests the same poses, boxes and spheres.
        for (u32 i = 0; i < store.live_count(); ++i) {
            AosObject &o = aos[i];
            std::memcpy(&o.pose[0][0], store.get(i).pose.m, 64);
            o.min = {store.min_x()[i], store.min_y()[i], store.min_z()[i]};
            o.max = {store.max_x()[i], store.max_y()[i], store.max_z()[i]};
            o.centre = {store.center_x()[i], store.center_y()[i], store.center_z()[i]};
            o.radius = store.radius()[i];
        }
        // Computes the planes for a 1280 x 720 target, the size main_view uses for its thresholds
        // too.
        main_camera.update_frustum(1280, 720, -1);
    }
    ~Scene()
    {
        // Contexts go back to the device while their packet allocator is still attached. The tag
        // is freed and released before the allocator that was acquired for it.
        release_contexts();
        lights.clear();
        world.shutdown(nullptr);
        device.set_frame_packet_allocator(nullptr);
        heap.free_tag(packet_tag);
        heap.release_tag(packet_tag);
        heap.release_allocator(packets);
    }

    // count omni lights of falloff 20 on a ring inside the main camera's view.
    void set_lights(u32 count)
    {
        // The world's list holds raw pointers into lights, so it is emptied before the lights they
        // point to are destroyed.
        world.visible_lights.clear();
        lights.clear();
        for (u32 i = 0; i < count; ++i) {
            // Spreads the lights evenly over an ellipse at height 6. With count = 8, light 0 sits
            // at (60, 80, 6) and light 2, a quarter turn on, at (0, 120, 6).
            const f32 a = 6.2831853f * f32(i) / f32(count);
            LightDescription d;
            d.type = LIGHT_TYPE_OMNI;
            d.flags = LIGHT_CASTS_SHADOWS;
            d.falloff_end = 20.0f;
            Matrix4x4 pose = Matrix4x4::identity();
            pose.m[12] = 60.0f * std::cos(a);
            pose.m[13] = 80.0f + 40.0f * std::sin(a);
            pose.m[14] = 6.0f;
            lights.push_back(std::make_unique<RenderLight>(d, pose));
            world.visible_lights.push_back(lights.back().get());
        }
    }

    // Replaces the pool and its job manager. Pointers taken from an earlier context() call are
    // stale afterwards, so a context has to be built again after this.
    void use_pool(u32 workers)
    {
        // The job manager was built on a reference to the pool, so it goes first. The old pool is
        // gone before the new one starts, which keeps its threads from competing with the new
        // ones.
        jobs.reset();
        pool.reset();
        pool = std::make_unique<ThreadPool>(g_locked, workers, *g_registry, 0);
        assign_thread_index();
        jobs = std::make_unique<JobManager>(g_locked, *pool);
        pool_workers = workers;
    }

    // Collects pointers to the scene's parts and owns none of them. The job manager is whatever
    // use_pool made last.
    ResourceGeneratorContext context()
    {
        ResourceGeneratorContext c;
        c.device = &device;
        c.job_manager = jobs.get();
        c.render_contexts = &contexts;
        c.resources = &resources;
        c.layer_config = &config;
        c.camera = &main_camera;
        c.render_world = &world;
        return c;
    }

    // Creates the context on first use after release_contexts and configures it with the layer
    // config and resources; later calls return the same one.
    RenderContext &first_context()
    {
        if (contexts.empty()) {
            contexts.push_back(device.new_render_context());
            contexts[0]->set_layer_config(&config, &resources);
        }
        return *contexts[0];
    }

    // Releases each context in the array, which the modifier also receives through context(), and
    // empties it so that first_context starts afresh.
    void release_contexts()
    {
        for (RenderContext *c : contexts)
            device.release_render_context(c);
        contexts.clear();
    }

    // Members are destroyed in reverse order, so the device goes before the heap it uses, and the
    // job manager before its pool.
    TaggedHeap heap{g_locked, 1 << 16, 1 << 28};
    u64 packet_tag = 0;
    TaggedHeapAllocator *packets = nullptr;
    NullRenderDevice device;
    RenderWorldProxy proxy;
    StaticAllocator frame_memory{"frame", g_locked, 0x4000000, 1};
    RenderWorld world{nullptr, nullptr, nullptr};
    RenderDataCommands commands;
    LayerConfigSetEntry config{g_locked};
    RenderResource atlas{HANDLE_RENDER_TARGET};
    RenderResourceSet resources{g_locked};
    // Near 0.1, far 300 and a field of view of 1.2. The last row of the pose puts the camera at
    // (0, -60, 30).
    RenderCamera main_camera{CAMERA_PROJECTION_PERSPECTIVE, 0.1f, 300.0f,
                             CameraProjection{1.2f, {0, 0, 0, 0}, {0, 0}, PROJECTION_FIELD_OF_VIEW},
                             Matrix4x4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -60, 30, 1}}};
    std::vector<std::unique_ptr<RenderLight>> lights;
    Array<RenderContext *> contexts{g_locked};
    std::unique_ptr<ThreadPool> pool;
    std::unique_ptr<JobManager> jobs;
    u32 pool_workers = 0;
    std::vector<AosObject> aos;
};

// Reset explicitly in main, since a global would otherwise be destroyed only after
// memory_shutdown.
std::unique_ptr<Scene> g_scene;

// Rebuilds the pool only when the worker count changes. pool_workers starts at 0, so the first
// call builds one. Callers do this before their timed loop, which keeps thread creation out of the
// results.
Scene &scene_with(u32 workers)
{
    if (g_scene->pool_workers != workers)
        g_scene->use_pool(workers);
    return *g_scene;
}

// Parsed from settings text, as a render configuration gives them.
std::unique_ptr<AtlasedShadowMapping> make_modifier()
{
    // The resolution pair bounds the shadow views' size, and output names the atlas registered by
    // Scene.
    const std::string text = "m = { output = \"atlas\" clear = true min_max_resolution = [64, 512] }";
    ConfigValue tree(*default_allocator());
    tree.set_object(0);
    // A nonzero result means the text did not parse, and the caller gets null.
    if (config_text_parse(text.c_str(), u32(text.size()), tree))
        return nullptr;
    ConfigBlob blob = config_to_blob(*default_allocator(), tree);
    auto m = std::make_unique<AtlasedShadowMapping>(g_locked);
    ModifierParseArgs args;
    m->parse(ConstConfigValue::root(blob.blob).member("m"), args);
    // The blob lives only for the parse call, so the modifier must not keep pointers into it.
    default_allocator()->deallocate(blob.blob);
    return m;
}

// --- The modifier's frame -----------------------------------------------------------------------------------------

void frame(benchmark::State &state, u32 lights, u32 workers, AtlasedShadowMapping &m)
{
    // The pool is chosen before context() is called, because the context carries the current job
    // manager.
    Scene &s = scene_with(workers);
    s.set_lights(lights);
    for (auto _ : state) {
        ResourceGeneratorContext c = s.context();
        m.run(s.first_context(), u64(1) << 46, c);
        // Releasing the contexts is not timed. Creating the first one is, since the next
        // iteration's first_context call makes it inside the timed part.
        state.PauseTiming();
        s.release_contexts();
        state.ResumeTiming();
    }
    // Counts every light as six views that each test every caster: 8 lights give 48 views and 4.8
    // million tests per iteration.
    state.SetItemsProcessed(i64(state.iterations()) * 6 * lights * CASTERS);
}

// --- The main view's culling --------------------------------------------------------------------------------------

void main_view(benchmark::State &state, u32 workers)
{
    Scene &s = scene_with(workers);
    Array<u8> buffer(g_locked);
    ThreadPool &pool = *s.pool;
    // Smallest box size worth keeping, per axis: 0.003125 across and about 0.0056 down.
    const f32 tx = 4.0f / 1280.0f, ty = 4.0f / 720.0f;
    const Matrix4x4 vp = matrix_product(s.main_camera.view, s.main_camera.projection);
    const RenderCamera *cameras[] = {&s.main_camera};
    // Built once, as the pool does not change during this run.
    ResourceGeneratorContext c = s.context();
    CullingResult results[3];
    for (auto _ : state) {
        prepare_culling_results(buffer, c, 1, results, 0);
        CullingResult &r = results[0];
        // Each stage reads what the one before it wrote, so every launch is followed by its wait.
        // The box test then runs only on the slots that the first compaction kept. The last wait
        // also ends the use of the local matrix and thresholds passed by address.
        launch_sphere_frustum_culling(1, &r, g_locked, cameras, pool);
        r.wait_sphere_culling();
        launch_build_indirection(1, &r, g_locked, true, true, pool);
        r.wait_build_indirection();
        launch_obb_frustum_culling(1, &r, g_locked, &vp, pool, &tx, &ty);
        r.wait_obb_culling();
        launch_build_indirection(1, &r, g_locked, false, true, pool);
        r.wait_build_indirection();
        benchmark::DoNotOptimize(r.count);
    }
    state.SetItemsProcessed(i64(state.iterations()) * CASTERS);
}

// --- The glm anchor over the same shadow views ---------------------------------------------------------------------

// The cameras of the views a frame with count lights culls (the six faces of each light, padding 0).
std::vector<std::unique_ptr<RenderCamera>> shadow_cameras(Scene &s, u32 count)
{
    // Replaces the scene's lights. The loop below then walks exactly the lights that a frame with
    // this count has.
    s.set_lights(count);
    std::vector<std::unique_ptr<RenderCamera>> out;
    for (const auto &light : s.lights) {
        for (u32 f = 0; f < 6; ++f) {
            // Treats each face as a spot light on a copy of the description, keeping the omni
            // light's falloff and leaving the light itself unchanged.
            LightDescription face = light->description;
            face.type = LIGHT_TYPE_SPOT;
            face.spot_angle_end = OMNI_FACE_SPOT_ANGLE;
            const ShadowViewCameraSetup c = shadow_view_camera_setup(face, omni_shadow_face_pose(f, light->pose));
            out.push_back(
                std::make_unique<RenderCamera>(c.projection_type, c.near_range, c.far_range, c.block, c.pose));
            // Fills the camera's planes, which glm_views reads directly. The target is square, as
            // a cube face is.
            out.back()->update_frustum(1, 1, 1);
        }
    }
    return out;
}

// Single-threaded reference. It uses g_scene directly since it needs no pool, and builds its
// cameras before timing starts.
void glm_views(benchmark::State &state, u32 lights)
{
    Scene &s = *g_scene;
    const auto cameras = shadow_cameras(s, lights);
    // Sized for the worst case, where no caster is rejected, so nothing is allocated inside the
    // timed loop.
    std::vector<u32> mask(CASTERS), slots(CASTERS);
    for (auto _ : state) {
        for (const auto &camera : cameras) {
            glm::vec4 planes[6];
            for (int i = 0; i < 6; ++i)
                planes[i] = {camera->planes[i].nx, camera->planes[i].ny, camera->planes[i].nz, camera->planes[i].d};
            u32 kept = 0;
            for (u32 i = 0; i < CASTERS; ++i) {
                const AosObject &o = s.aos[i];
                bool visible = true;
                // A sphere passes a plane if its centre is no more than a radius behind it. With
                // normal (1, 0, 0) and d = 5, a centre at x = 4 passes with radius 1.5 (5 <= 5.5)
                // and fails with 0.5 (5 > 4.5).
                for (const glm::vec4 &plane : planes)
                    visible = visible && plane.w <= glm::dot(glm::vec3(plane), o.centre) + o.radius;
                // Compacts the survivors, so the costlier box test below visits only kept entries.
                if (visible)
                    slots[kept++] = i;
            }
            glm::mat4 vp;
            const Matrix4x4 m = matrix_product(camera->view, camera->projection);
            // The bytes can be copied as they are: both layouts keep the translation in elements
            // 12 to 14, and the view-first product matches glm's projection * view.
            std::memcpy(&vp[0][0], m.m, 64);
            const f32 t = 4.0f / 256.0f;
            for (u32 k = 0; k < kept; ++k) {
                const AosObject &o = s.aos[slots[k]];
                const bench_support::GlmBoxTest box = bench_support::glm_box_test(vp, o);
                const glm::vec2 size = box.size();
                const bool outside = box.outside;
                // A box is dropped for size only when it is below the threshold on both axes; a
                // long thin one stays.
                mask[k] = !outside && (t <= size.x || t <= size.y) ? CULLING_VISIBLE : 0u;
            }
            // Keeps the compiler from removing the work. With nothing kept the index is 0, which
            // is still inside the array.
            benchmark::DoNotOptimize(mask[kept / 2]);
        }
    }
    state.SetItemsProcessed(i64(state.iterations()) * 6 * lights * CASTERS);
}

// --- Registration and ratios --------------------------------------------------------------------------------------

std::map<u32, std::unique_ptr<AtlasedShadowMapping>> g_modifiers;

// Gives names such as frame/8/workers_4, used both to register a benchmark and to look up its
// time.
std::string name(const char *test, u32 lights, const std::string &side)
{
    return std::string(test) + "/" + std::to_string(lights) + "/" + side;
}

// Call after g_modifiers is filled: the callbacks capture raw pointers to the modifiers, which
// must outlive the runs.
void register_all()
{
    for (u32 w : WORKERS)
        benchmark::RegisterBenchmark(name("main_view", 1, "workers_" + std::to_string(w)).c_str(),
                                     [w](benchmark::State &s) { main_view(s, w); })
            ->UseRealTime();
    for (u32 l : LIGHTS) {
        // The three worker counts share one modifier, so state it keeps carries over between them.
        AtlasedShadowMapping *m = g_modifiers[l].get();
        for (u32 w : WORKERS)
            benchmark::RegisterBenchmark(name("frame", l, "workers_" + std::to_string(w)).c_str(),
                                         [l, w, m](benchmark::State &s) { frame(s, l, w, *m); })
                ->UseRealTime();
        benchmark::RegisterBenchmark(name("views", l, "glm").c_str(), [l](benchmark::State &s) {
            glm_views(s, l);
        })->UseRealTime();
    }
}

// The library appends /real_time to the name of a benchmark registered with UseRealTime, so the
// lookup has to add it.
f64 time_of(const bench_support::RecordingReporter &r, const std::string &benchmark)
{
    return r.time_of(benchmark + "/real_time");
}

void print_ratios(const bench_support::RecordingReporter &r)
{
    std::printf("\nobjects culled per second per view test (each view tests every caster); threads = workers + the "
                "renderer thread\n");
    for (u32 l : LIGHTS) {
        const f64 views = 6.0 * l;
        // Times are in nanoseconds, hence the 1e-9. For 8 lights, 4.8 million tests in 10 ms would
        // be 4.8e8 objects per second.
        const f64 glm = views * CASTERS / (time_of(r, name("views", l, "glm")) * 1e-9);
        std::printf("%2u omni lights (%3.0f views): glm loop, 1 thread %.3g objects/s\n", l, views, glm);
        for (u32 w : WORKERS) {
            const f64 t = time_of(r, name("frame", l, "workers_" + std::to_string(w)));
            const f64 m = time_of(r, name("main_view", 1, "workers_" + std::to_string(w)));
            // The frame's time covers more than culling, so its rate understates the culling
            // alone. Main / view above 1 means the shadow views are slower per object.
            const f64 rate = views * CASTERS / (t * 1e-9), main_rate = CASTERS / (m * 1e-9);
            std::printf("  %u workers: %7.2f ms per frame, %.3g objects/s; main view %.3g objects/s, main / view "
                        "%.2fx (goal <= 1.5); per thread vs glm %.2fx (goal >= 1.0)\n",
                        w, t * 1e-6, rate, main_rate, rate > 0 ? main_rate / rate : 0.0,
                        glm > 0 ? rate / (w + 1) / glm : 0.0);
        }
    }
}

} // namespace bench_atlased_shadows

int main(int argc, char **argv)
{
    using namespace bench_atlased_shadows;
    // Runs before any engine setup, so a failure can return without cleaning up.
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    ironfern::memory_startup();
    g_registry = std::make_unique<ThreadRegistry>(g_locked, "main");
    g_scene = std::make_unique<Scene>();
    // Must precede register_all, which reads these pointers.
    for (u32 l : LIGHTS)
        g_modifiers[l] = make_modifier();
    register_all();
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    benchmark::Shutdown();
    // Whatever allocates from the engine is destroyed before memory_shutdown, and the scene with
    // its pool goes before the registry that pool was given.
    g_modifiers.clear();
    g_scene.reset();
    g_registry.reset();
    ironfern::memory_shutdown();
    return 0;
}
