// Drawing one view of a render world: milliseconds per view for 10^4 and 10^5 meshes (scattered in front of and
// around the camera, about half of them in view, a few large boxes among them as occluders) with a pool of 1, 4 and
// 8 workers, next to the same view with no workers (serial: every task and job on the calling thread); each run also
// reports the time of each stage (culling, compaction, occlusion, recording). The anchor: the recording stage's
// kernel items (the same visible meshes, found by the same culling, which runs untimed before each recording so that
// the caches hold what a view's culling leaves) drawn through oneTBB's parallel_for in chunks of 50 with a context
// each, on 9 threads (as many as 8 workers and the waiting thread). The ratios follow the runs, from the medians of interleaved
// repetitions. Goals, in one run: >= 3x faster at 8 workers than serially for 10^5 objects, and recording ahead of
// oneTBB (>= 1.0).
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/static_allocator.h"
#include "foundation/system_allocator.h"
#include "foundation/tagged_heap.h"
#include "foundation/thread_context.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "render/frustum_culling.h"
#include "render/layer_config_set.h"
#include "render/material.h"
#include "render/mesh_geometry.h"
#include "render/mesh_object.h"
#include "render/null_render_device.h"
#include "render/occluder_search.h"
#include "render/occlusion_culling.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_data_commands.h"
#include "render/render_material.h"
#include "render/render_mesh_object.h"
#include "render/render_object.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/render_scene_graph.h"
#include "render/render_viewport.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/shader_template.h"
#include "render/shader_template_desc.h"
#include "render/state_reflection_stream.h"
#include "render/viewport.h"
#include "render/viewport_template.h"
#include "scene/matrix_product.h"
#include "scene/scene_graph.h"
#include "support/bench_support.h"

#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace bench_render_world_view {

using namespace ironfern;

ironfern::SystemAllocator g_system("bench_system");
ironfern::ProxyAllocator g_allocator("bench", g_system, 1);
std::unique_ptr<ThreadRegistry> g_registry;

constexpr u32 SIZES[] = {10000, 100000};
// 0: serial.
constexpr u32 WORKERS[] = {0, 1, 4, 8};
constexpr u32 OCCLUDERS = 16;
// As many threads as the engine's 8 workers and the thread that waits for them.
constexpr u32 ANCHOR_THREADS = 9;
// Handles: the scene graphs from 0 (a graph holds at most 65536 nodes), then the material, the viewport and the meshes.
constexpr u32 NODES_PER_GRAPH = 10000;
constexpr u32 MATERIAL = 1000, VIEWPORT = 1001, FIRST_MESH = 2000;
const char *const STAGES[4] = {"culling", "compaction", "occlusion", "recording"};

Matrix4x4 at(f32 x, f32 y, f32 z)
{
    Matrix4x4 m = Matrix4x4::identity();
    m.m[12] = x;
    m.m[13] = y;
    m.m[14] = z;
    return m;
}

// One world of n meshes drawn through a pool of the given workers.
class Scene {
public:
    Scene(u32 n, u32 workers)
        : pool(g_allocator, workers, *g_registry, 0), jobs(g_allocator, pool), world(nullptr, nullptr, &jobs),
          heap(g_allocator, 4096, 0x100000),
          frame_memory("frame", g_allocator, 0x400000, 1), layer_configs(g_allocator), desc(g_allocator),
          geometry(g_allocator), viewport_template(g_allocator)
    {
        world.proxy = &proxy;
        const u32 total = n + OCCLUDERS;
        for (u32 first = 0; first < total; first += NODES_PER_GRAPH) {
            graphs.push_back(std::make_unique<SceneGraph>(std::min(NODES_PER_GRAPH, total - first), g_allocator));
            graphs.back()->render_handle = u32(graphs.size() - 1);
        }
        const auto node = [&](u32 i) -> Matrix4x4 & { return graphs[i / NODES_PER_GRAPH]->world[i % NODES_PER_GRAPH]; };
        // Meshes in a wide slab ahead of the camera (looking along +y) and around it, so about half are in view;
        // the occluders are walls half way out.
        std::mt19937 random(7);
        std::uniform_real_distribution<f32> across(-150.0f, 150.0f), ahead(-100.0f, 300.0f), up(-20.0f, 20.0f);
        for (u32 i = 0; i < n; ++i)
            node(i) = at(across(random), ahead(random), up(random));
        for (u32 k = 0; k < OCCLUDERS; ++k)
            node(n + k) = at(-120.0f + 16.0f * f32(k), 120.0f, 0.0f);

        LayerConfig layers(g_allocator);
        Layer layer;
        layer.sort_key = u64(1) << 55;
        layers.push_back(layer);
        layer_configs.add(IdString32("main").id, layers, "main");
        desc.layout.data_size = 16;
        desc.passes.resize(1);
        desc.passes[0].slots[0] = {0, LAYER_SORT_FRONT_BACK, u64(1) << 55};
        shader.handle = 0x0a000007;
        shader.desc = &desc;
        block = {&desc.layout, block_data, 0, nullptr};
        geometry.material_slots.push_back(1);
        geometry.batches.push_back({0, 0, 12, 0});
        geometry.vertex_buffer.handle = 0x05000001;
        geometry.declaration.handle = 0x09000001;
        geometry.index_buffer.handle = 0x06000001;
        target.width = 1920;
        target.height = 1080;
        viewport_template.layer_config = IdString32("main").id;
        viewport_template.output_render_target = IdString32("target").id;
        viewport_template.resources().set(IdString32("target").id, &target);

        StateReflectionStream &s = *world.acquire_state_stream(0, &frame_memory);
        link = &s;
        for (auto &graph : graphs)
            s.post_create(graph->render_handle, RENDER_OBJECT_TYPE_SCENE_GRAPH,
                          s.render_allocator->make_new<RenderSceneGraph>(*graph, *s.render_allocator));
        auto *material = s.render_allocator->make_new<RenderMaterial>(*s.render_allocator);
        material->instance.layers.push_back({&shader, &block});
        s.post_create(MATERIAL, RENDER_OBJECT_TYPE_MATERIAL, material);
        game_viewport = std::make_unique<Viewport>(g_allocator, viewport_template);
        s.post_create(VIEWPORT, RENDER_OBJECT_TYPE_VIEWPORT,
                      s.render_allocator->make_new<RenderViewport>(*game_viewport, *s.render_allocator));
        meshes.reserve(n + OCCLUDERS);
        for (u32 i = 0; i < n + OCCLUDERS; ++i) {
            const bool occluder = i >= n;
            meshes.push_back(std::make_unique<MeshObject>(g_allocator));
            MeshObject &m = *meshes.back();
            m.flags = occluder ? RENDER_CULLING_OCCLUDER : RENDER_CULLING_VIEWPORT_VISIBLE;
            m.geometry = &geometry;
            m.scene_graph = graphs[i / NODES_PER_GRAPH].get();
            m.node = i % NODES_PER_GRAPH;
            const f32 wall[7] = {-8.0f, -0.5f, -20.0f, 8.0f, 0.5f, 20.0f, 21.5f};
            const f32 small[7] = {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f, 0.87f};
            std::memcpy(m.bounding_volume, occluder ? wall : small, sizeof wall);
            Material *game_material = g_allocator.make_new<Material>(g_allocator);
            game_material->handle = i32(MATERIAL);
            m.materials.push_back(game_material);
            m.handle = i32(FIRST_MESH + i);
            s.post_create(u32(m.handle), RENDER_OBJECT_TYPE_MESH,
                          s.render_allocator->make_new<RenderMeshObject>(*s.render_allocator, m));
        }
        RenderDataCommands commands;
        world.update(0.0f, 0.0f, &s, nullptr, nullptr, device, nullptr, 0, commands, false);
        world.release_state_stream(&s);

        view.device = &device;
        view.viewport_handle = VIEWPORT;
        view.layer_configs = &layer_configs;
        world.view_statistics().measure_stages = true;
    }

    ~Scene() { world.shutdown(nullptr); }

    // One view with a fresh tag for its packets.
    void render()
    {
        const u64 tag = heap.new_tag();
        TaggedHeapAllocator *packets = heap.acquire_allocator(tag);
        device.set_frame_packet_allocator(packets);
        world.render(view);
        device.set_frame_packet_allocator(nullptr);
        heap.free_tag(tag);
        heap.release_tag(tag);
        heap.release_allocator(packets);
    }

    ThreadPool pool;
    JobManager jobs;
    RenderWorldProxy proxy;
    RenderWorld world;
    std::vector<std::unique_ptr<SceneGraph>> graphs;
    TaggedHeap heap;
    NullRenderDevice device;
    StaticAllocator frame_memory;
    LayerConfigSet layer_configs;
    ShaderTemplateDesc desc;
    ShaderTemplate shader;
    alignas(16) char block_data[16] = {};
    ShaderDataBlock block{};
    MeshGeometry geometry;
    RenderResource target{RenderResource(HANDLE_RENDER_TARGET)};
    ViewportTemplate viewport_template;
    std::unique_ptr<Viewport> game_viewport;
    std::vector<std::unique_ptr<MeshObject>> meshes;
    StateReflectionStream *link = nullptr;
    RenderWorldView view;
};

// One scene lives at a time: building a thread pool starts the process's thread indices anew, and the packets'
// tagged heap keeps one cursor per index, so two live pools (or threads of an older count) would share cursors.
// Threads outside the pool (this one, oneTBB's) take a fresh index once per scene.
std::unique_ptr<Scene> g_scene;
std::pair<u32, u32> g_scene_key{0, 0};
std::atomic<u32> g_epoch{0};
thread_local u32 t_epoch = 0;

void take_index_of_this_scene()
{
    const u32 epoch = g_epoch.load();
    if (t_epoch != epoch) {
        assign_thread_index();
        t_epoch = epoch;
    }
}

// Per scene, each stage's mean of each run (ms), for the medians the table and the ratio are taken from.
std::map<std::pair<u32, u32>, std::vector<double>> g_stage_ms[4];

double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Scene &scene(u32 n, u32 workers)
{
    if (!g_scene || g_scene_key != std::pair<u32, u32>{n, workers}) {
        g_scene.reset();
        g_scene = std::make_unique<Scene>(n, workers);
        g_scene_key = {n, workers};
        g_epoch.fetch_add(1);
        take_index_of_this_scene();
    }
    return *g_scene;
}

void view(benchmark::State &state, u32 n, u32 workers)
{
    Scene &s = scene(n, workers);
    f64 stages[4] = {};
    for (auto _ : state) {
        s.render();
        for (u32 k = 0; k < 4; ++k)
            stages[k] += s.world.view_statistics().stage_seconds[k];
    }
    for (u32 k = 0; k < 4; ++k)
        state.counters[std::string(STAGES[k]) + "_ms"] = 1e3 * stages[k] / f64(state.iterations());
    for (u32 k = 0; k < 4; ++k)
        g_stage_ms[k][{n, workers}].push_back(1e3 * stages[k] / f64(state.iterations()));
    state.counters["drawn"] = f64(s.world.view_statistics().kernel_items);
}

// The kernel's items of the view, found by the same culling the view runs (serially here).
struct AnchorItems {
    std::vector<u32> ids, types;
};

AnchorItems visible_items(Scene &s)
{
    RenderCamera camera(CAMERA_PROJECTION_PERSPECTIVE, 0.1f, 1000.0f,
                        CameraProjection{1.22f, {0.0f, 1.0f, 0.0f, 1.0f}, {0.0f, 0.0f}, 0}, Matrix4x4::identity());
    camera.update_frustum(f32(s.target.width), f32(s.target.height), -1.0f);
    const Matrix4x4 vp = matrix_product(camera.view, camera.projection);
    CullableSoA &store = const_cast<CullableSoA &>(s.world.viewport_set().store());
    const u32 count = (store.live_count() + 3) & ~3u;
    std::vector<u32> words(6 * count + 4);
    u32 *base = reinterpret_cast<u32 *>((reinterpret_cast<uintptr_t>(words.data()) + 15) & ~uintptr_t(15));
    CullingResult r;
    r.store = &store;
    r.count = count;
    r.mask = base;
    r.indices = base + count;
    r.rect_min_x = reinterpret_cast<f32 *>(base + 2 * count);
    r.rect_min_y = reinterpret_cast<f32 *>(base + 3 * count);
    r.rect_max_x = reinterpret_cast<f32 *>(base + 4 * count);
    r.rect_max_y = reinterpret_cast<f32 *>(base + 5 * count);
    const RenderCamera *cameras[1] = {&camera};
    launch_sphere_frustum_culling(1, &r, g_allocator, cameras, s.pool);
    r.wait_sphere_culling();
    r.compact_visible(true, true);
    const f32 tx = 4.0f / f32(s.target.width), ty = 4.0f / f32(s.target.height);
    launch_obb_frustum_culling(1, &r, g_allocator, &vp, s.pool, &tx, &ty);
    r.wait_obb_culling();
    r.compact_visible(false, false);
    FrustumPlane planes[15 * OCCLUDER_PLANES];
    OccluderSet set;
    set.allocator = &g_allocator;
    set.max_occluders = 15;
    set.min_edge = 2.0f;
    set.planes = planes;
    set.store = &const_cast<CullableSoA &>(s.world.occluder_set().store());
    set.pool = &s.pool;
    set.camera = &camera;
    set.view_projection = vp;
    launch_find_occluders(set)->wait();
    r.start_occlusion_culling(g_allocator, &set);
    if (r.pending) {
        r.wait_occlusion_culling();
        r.compact_visible(false, false);
    }
    AnchorItems items;
    for (u32 k = 0; k < r.count; ++k) {
        items.ids.push_back(store.ids()[r.indices[k]]);
        items.types.push_back(store.type_word()[r.indices[k]]);
    }
    return items;
}

std::map<u32, AnchorItems> g_items;

void anchor(benchmark::State &state, u32 n)
{
    Scene &s = scene(n, 0);
    AnchorItems &items = g_items[n];
    if (items.ids.empty())
        items = visible_items(s);
    RenderCamera camera(CAMERA_PROJECTION_PERSPECTIVE, 0.1f, 1000.0f,
                        CameraProjection{1.22f, {0.0f, 1.0f, 0.0f, 1.0f}, {0.0f, 0.0f}, 0}, Matrix4x4::identity());
    camera.update_frustum(f32(s.target.width), f32(s.target.height), -1.0f);
    const LayerConfigSetEntry *config = s.layer_configs.find(IdString32("main").id);
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, ANCHOR_THREADS);
    tbb::task_arena arena{int(ANCHOR_THREADS)};
    struct FreshIndices final : tbb::task_scheduler_observer {
        explicit FreshIndices(tbb::task_arena &a) : tbb::task_scheduler_observer(a) { observe(true); }
        ~FreshIndices() override { observe(false); }
        void on_scheduler_entry(bool) override { take_index_of_this_scene(); }
    } fresh(arena);
    const u32 count = u32(items.ids.size());
    const u32 chunks = (count + 49) / 50;
    std::vector<RenderContext *> contexts(chunks);
    for (auto _ : state) {
        // The view's culling runs before its recording, as in the engine's view: the caches hold what it left.
        state.PauseTiming();
        visible_items(s);
        state.ResumeTiming();
        const u64 tag = s.heap.new_tag();
        TaggedHeapAllocator *packets = s.heap.acquire_allocator(tag);
        s.device.set_frame_packet_allocator(packets);
        for (RenderContext *&c : contexts) {
            c = s.device.new_render_context();
            c->set_layer_config(config, nullptr);
        }
        // One task per chunk of 50, each on the chunk's own context.
        arena.execute([&] { tbb::parallel_for(
            tbb::blocked_range<u32>(0, chunks, 1),
            [&](const tbb::blocked_range<u32> &range) {
                for (u32 c = range.begin(); c < range.end(); ++c) {
                    const u32 first = c * 50, items_in_chunk = std::min(50u, count - first);
                    RenderDrawContext draw;
                    draw.render_context = contexts[c];
                    draw.camera = &camera;
                    draw.culling_camera = &camera;
                    draw.world = &s.world;
                    draw.view_projection = matrix_product(camera.view, camera.projection);
                    s.world.render_items(draw, items.ids.data() + first, items.types.data() + first, items_in_chunk,
                                         1.0f);
                }
            },
            tbb::simple_partitioner()); });
        for (RenderContext *c : contexts)
            s.device.release_render_context(c);
        s.device.set_frame_packet_allocator(nullptr);
        s.heap.free_tag(tag);
        s.heap.release_tag(tag);
        s.heap.release_allocator(packets);
    }
    state.counters["drawn"] = f64(count);
}

std::string name(u32 n, const std::string &what)
{
    return "view/" + std::to_string(n) + "/" + what;
}

// What the reporter calls a run measured in real time.
std::string run_name(u32 n, const std::string &what)
{
    return name(n, what) + "/real_time";
}

std::string workers_name(u32 w)
{
    return w == 0 ? std::string("serial") : "workers_" + std::to_string(w);
}

void register_all()
{
    for (u32 n : SIZES) {
        for (u32 w : WORKERS)
            benchmark::RegisterBenchmark(name(n, workers_name(w)).c_str(), [n, w](benchmark::State &s) {
                view(s, n, w);
            })->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(name(n, "onetbb_recording").c_str(), [n](benchmark::State &s) {
            anchor(s, n);
        })->Unit(benchmark::kMillisecond)->UseRealTime();
    }
}

// The stage times of the last run of each scene (the reporter keeps only the totals).
void print_ratios(const bench_support::RecordingReporter &r)
{
    std::printf("\nms per view; speed-up = serial / workers; recording ratio = oneTBB / engine recording stage\n");
    for (u32 n : SIZES) {
        const double serial = r.time_of(run_name(n, "serial"));
        for (u32 w : WORKERS) {
            const double t = r.time_of(run_name(n, workers_name(w)));
            std::printf("%6u objects, %-10s %8.3f ms, speed-up %5.2fx; culling %.3f, compaction %.3f, occlusion %.3f, "
                        "recording %.3f ms\n",
                        n, workers_name(w).c_str(), t, t > 0 ? serial / t : 0.0, median(g_stage_ms[0][{n, w}]),
                        median(g_stage_ms[1][{n, w}]), median(g_stage_ms[2][{n, w}]), median(g_stage_ms[3][{n, w}]));
        }
        const double eight = r.time_of(run_name(n, workers_name(8)));
        const double tbb_time = r.time_of(run_name(n, "onetbb_recording"));
        const double recording = median(g_stage_ms[3][{n, 8u}]);
        std::printf("%6u objects: 8 workers %.2fx serial (goal >= 3 at 10^5); oneTBB recording %.3f ms, engine "
                    "recording at 8 workers %.3f ms, ratio %.2fx (goal >= 1.0)\n",
                    n, eight > 0 ? serial / eight : 0.0, tbb_time, recording, recording > 0 ? tbb_time / recording : 0);
    }
}

} // namespace bench_render_world_view

int main(int argc, char **argv)
{
    using namespace bench_render_world_view;
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    ironfern::memory_startup();
    g_registry = std::make_unique<ThreadRegistry>(g_allocator, "main");
    register_all();
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    benchmark::Shutdown();
    g_scene.reset();
    g_registry.reset();
    ironfern::memory_shutdown();
    return 0;
}
