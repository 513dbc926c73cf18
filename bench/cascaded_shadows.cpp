// One frame of a cascaded shadow map of four slices over a world of 10^5 shadow casters, with 1, 4 and 8 pool workers
// (the launching thread runs tasks and jobs while it waits too, so w workers make w + 1 threads), next to two anchors
// in the same run: the main view's culling of the same world (spheres, compaction, boxes with the four-pixel limit,
// compaction, on the same pool) and the scalar glm loop of bench/culling (sphere test, then the projected box test
// of each survivor over an array of structures) testing the same casters against the four slices on one thread. The
// frame is measured twice: whole (every visible caster records its draw), and with the casters listed under a type
// id that nothing draws, which leaves the slices' culling, coverage filtering, object lists and job dispatch. Goals,
// as ratios of medians of interleaved repetitions, at each worker count: the whole frame within 4x of the main
// view's culling, and the slices' culling per thread ahead of the glm loop (glm / (engine x threads) >= 1.0), where
// threads counts those that can run at once: the workers and the renderer thread, but no more than the processors
// the process may use (a thread past them adds no processor, only a share of one). The ratio over every thread
// started follows it.
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/static_allocator.h"
#include "foundation/system_allocator.h"
#include "foundation/tagged_heap.h"
#include "foundation/thread_context.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "os/thread.h"
#include "render/cascaded_shadow_mapping.h"
#include "render/cullable_soa.h"
#include "render/draw_record.h"
#include "render/frustum_culling.h"
#include "render/layer_config.h"
#include "render/mesh_object.h"
#include "render/null_render_device.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_data_commands.h"
#include "render/render_globals.h"
#include "render/render_material.h"
#include "render/render_mesh_object.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/render_resource_set.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/resource_generator_context.h"
#include "render/shader_template.h"
#include "render/shader_template_desc.h"
#include "render/shader_variable_block.h"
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

namespace bench_cascaded_shadows {

using namespace ironfern;

constexpr u32 CASTERS = 100000;
constexpr u32 WORKERS[] = {1, 4, 8};
constexpr u32 SLICES = 4;
constexpr u32 MAP_SIZE = 4096;
constexpr u32 MATERIAL_HANDLE = 1;

SystemAllocator g_system("bench_system");
ProxyAllocator g_locked("bench_locked", g_system, 1);
std::unique_ptr<ThreadRegistry> g_registry;

using bench_support::AosObject;

struct Pools {
    std::unique_ptr<ThreadPool> pool;
    std::unique_ptr<JobManager> jobs;
};
std::map<u32, Pools> g_pools;

// The world, its cascades and everything a frame records into.
struct Scene {
    Scene()
    {
        device.set_tagged_heap(&heap);
        open_packets();
        desc.layout.data_size = 16;
        desc.passes.resize(1);
        desc.passes[0].slots[0] = {0, LAYER_SORT_FRONT_BACK, u64(1) << 55};
        shader.handle = 0x0a000007;
        shader.desc = &desc;
        world.proxy = &proxy;
        populate();
        shadow_map.width = shadow_map.height = MAP_SIZE;
        resources.set(IdString32("shadow_map").id, &shadow_map);
        globals.add_variable({SHADER_VARIABLE_VECTOR3, 1, IdString32("sun").id});
        globals.finalize_layout();
        globals.set_vector3_by_name(IdString32("sun").id, {0.3f, 0.4f, -0.87f});
        camera.projection_type = CAMERA_PROJECTION_PERSPECTIVE;
        camera.near_range = 0.1f;
        camera.far_range = 300.0f;
        camera.eye_blocks[0] = CameraProjection{1.0f, {0, 0, 0, 0}, {0, 0}, PROJECTION_FIELD_OF_VIEW};
        camera.pose.m[14] = 2.0f;
        camera.update_frustum(1920, 1080, -1);
        modifier.slices.resize(SLICES);
        const f32 ranges[SLICES + 1] = {0.0f, 15.0f, 40.0f, 100.0f, 250.0f};
        const char *names[SLICES] = {"w0", "w1", "w2", "w3"};
        for (u32 s = 0; s < SLICES; ++s) {
            CascadeSlice &slice = modifier.slices[s];
            slice = CascadeSlice{};
            slice.output = IdString32("shadow_map").id;
            slice.depth_start = ranges[s];
            slice.depth_end = ranges[s + 1];
            const f32 vp[4] = {0.5f * f32(s & 1), 0.5f * f32(s >> 1), 0.5f, 0.5f};
            std::memcpy(slice.viewport, vp, sizeof vp);
            slice.expose_world_to_shadow = IdString32(names[s]).id;
        }
        modifier.light_variable = IdString32("sun").id;
        modifier.padding = 1;
    }

    ~Scene()
    {
        close_packets();
        world.release_state_stream(stream);
        world.shutdown(nullptr);
        device.set_frame_packet_allocator(nullptr);
    }

    void open_packets()
    {
        tag = heap.new_tag();
        packets = heap.acquire_allocator(tag);
        device.set_frame_packet_allocator(packets);
    }
    void close_packets()
    {
        device.set_frame_packet_allocator(nullptr);
        heap.free_tag(tag);
        heap.release_tag(tag);
        heap.release_allocator(packets);
    }

    void populate()
    {
        stream = world.acquire_state_stream(0, &frame_memory);
        Allocator &a = *stream->render_allocator;
        material = a.make_new<RenderMaterial>(a);
        material->instance.layers.push_back({&shader, &block});
        stream->post_create(MATERIAL_HANDLE, RENDER_OBJECT_TYPE_MATERIAL, material);
        std::mt19937 random(1);
        std::uniform_real_distribution<f32> unit(-1.0f, 1.0f), size(0.25f, 1.5f);
        aos.resize(CASTERS);
        for (u32 i = 0; i < CASTERS; ++i) {
            MeshObject bare(g_locked);
            auto *mesh = a.make_new<RenderMeshObject>(a, bare);
            DrawRecord header{};
            header.primitive_count = 1;
            mesh->batches.push_back({DrawRecord::create(a, header, nullptr, 0), MATERIAL_HANDLE, nullptr, 0});
            mesh->flags = RENDER_CULLING_SHADOW_CASTER | RENDER_CULLING_VIEWPORT_VISIBLE;
            mesh->visibility = 0x3;
            const glm::vec3 c(200.0f * unit(random), 100.0f + 200.0f * unit(random), 4.0f + 6.0f * unit(random));
            const glm::vec3 h(size(random), size(random), size(random));
            const f32 bounds[7] = {c.x - h.x, c.y - h.y, c.z - h.z, c.x + h.x, c.y + h.y, c.z + h.z, glm::length(h)};
            std::memcpy(mesh->bounding_volume, bounds, sizeof bounds);
            stream->post_create(100 + i, RENDER_OBJECT_TYPE_MESH, mesh);
            AosObject &o = aos[i];
            o.pose = glm::mat4(1.0f);
            o.min = c - h;
            o.max = c + h;
            o.centre = c;
            o.radius = glm::length(h);
        }
        world.update(0, 0, stream, nullptr, nullptr, device, nullptr, 0, commands, false);
    }

    ResourceGeneratorContext context(JobManager &jobs)
    {
        ResourceGeneratorContext c;
        c.device = &device;
        c.job_manager = &jobs;
        c.render_contexts = &contexts;
        c.resources = &resources;
        c.layer_config = &config;
        c.camera = &camera;
        c.render_world = &world;
        c.variables = &globals;
        return c;
    }

    void release_contexts()
    {
        for (RenderContext *c : contexts)
            device.release_render_context(c);
        contexts.clear();
    }

    // The slices' view-projection matrices, from the exposed world-to-shadow matrices (stored transposed) without
    // their texture transforms.
    void slice_matrices(glm::mat4 (&out)[SLICES]) const
    {
        for (u32 s = 0; s < SLICES; ++s) {
            const void *v = globals.find_value(SHADER_VARIABLE_MATRIX4X4, modifier.slices[s].expose_world_to_shadow);
            Matrix4x4 stored, w;
            std::memcpy(stored.m, v, 64);
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    w.m[4 * r + c] = stored.m[4 * c + r];
            const f32 *vp = modifier.slices[s].viewport;
            const f32 texels = f32(MAP_SIZE) * vp[2];
            Matrix4x4 tx = Matrix4x4::identity();
            tx.m[0] = 0.5f * vp[2] * (1.0f - 2.0f * f32(modifier.padding) / texels);
            tx.m[5] = -0.5f * vp[3] * (1.0f - 2.0f * f32(modifier.padding) / texels);
            tx.m[12] = vp[0] + 0.5f * vp[2];
            tx.m[13] = vp[1] + 0.5f * vp[3];
            // Row vectors (p × M) are glm's column vectors of the same memory: M's rows are glm's columns.
            const Matrix4x4 m = matrix_product(w, Matrix4x4::inverse(tx));
            std::memcpy(&out[s][0][0], m.m, 64);
        }
    }

    NullRenderDevice device;
    TaggedHeap heap{g_locked, 64 * 1024, 0x1000000};
    u64 tag = 0;
    TaggedHeapAllocator *packets = nullptr;
    ShaderTemplateDesc desc{g_locked};
    ShaderTemplate shader;
    alignas(16) char block_data[16] = {};
    ShaderDataBlock block{&desc.layout, block_data, 0, nullptr};
    RenderWorldProxy proxy;
    StaticAllocator frame_memory{"frame", g_locked, 0x4000000, 1};
    RenderWorld world{nullptr, nullptr, nullptr};
    StateReflectionStream *stream = nullptr;
    RenderDataCommands commands;
    RenderMaterial *material = nullptr;
    RenderCamera camera;
    RenderResource shadow_map{HANDLE_RENDER_TARGET};
    RenderResourceSet resources{g_locked};
    LayerConfigSetEntry config{g_locked};
    ShaderVariableBlock globals{g_locked};
    Array<RenderContext *> contexts{g_locked};
    CascadedShadowMapping modifier{g_locked};
    std::vector<AosObject> aos;
};

std::unique_ptr<Scene> g_scene;

// One frame; the recorded contexts and their packets go after it, outside the measured time.
void frame(benchmark::State &state, u32 workers, bool draw)
{
    Scene &s = *g_scene;
    JobManager &jobs = *g_pools[workers].jobs;
    // Without drawing, the casters are listed under a type id no routine draws, so the jobs only walk their lists.
    CullableSoA &casters = const_cast<CullableSoA &>(s.world.shadow_caster_set().store());
    for (u32 i = 0; i < casters.live_count(); ++i)
        casters.type_word()[i] = draw ? RENDER_OBJECT_TYPE_MESH : 0xffffu;
    u64 objects = 0;
    for (auto _ : state) {
        ResourceGeneratorContext c = s.context(jobs);
        u32 counter = 1;
        s.modifier.run(0, &counter, c);
        state.PauseTiming();
        for (RenderContext *context : s.contexts)
            objects += context->entries().size();
        s.release_contexts();
        s.close_packets();
        s.open_packets();
        state.ResumeTiming();
    }
    for (u32 i = 0; i < casters.live_count(); ++i)
        casters.type_word()[i] = RENDER_OBJECT_TYPE_MESH;
    state.counters["entries_per_frame"] = f64(objects) / f64(state.iterations());
    state.SetItemsProcessed(i64(state.iterations()) * CASTERS);
}

// The main view's culling of the viewport set: spheres, compaction by slot, boxes, compaction.
void main_view(benchmark::State &state, u32 workers)
{
    Scene &s = *g_scene;
    ThreadPool &pool = *g_pools[workers].pool;
    CullableSoA &store = const_cast<CullableSoA &>(s.world.viewport_set().store());
    const u32 n = store.live_count(), padded = (n + 3) & ~3u;
    std::vector<u32> arrays[6];
    for (auto &a : arrays)
        a.resize(padded + 4);
    const Matrix4x4 vp = matrix_product(s.camera.view, s.camera.projection);
    const f32 tx = 4.0f / 1920.0f, ty = 4.0f / 1080.0f;
    const RenderCamera *cameras[] = {&s.camera};
    u32 kept = 0;
    for (auto _ : state) {
        CullingResult r;
        r.mask = arrays[0].data();
        r.indices = arrays[1].data();
        r.rect_min_x = reinterpret_cast<f32 *>(arrays[2].data());
        r.rect_min_y = reinterpret_cast<f32 *>(arrays[3].data());
        r.rect_max_x = reinterpret_cast<f32 *>(arrays[4].data());
        r.rect_max_y = reinterpret_cast<f32 *>(arrays[5].data());
        r.store = &store;
        r.count = padded;
        launch_sphere_frustum_culling(1, &r, g_system, cameras, pool);
        r.wait_sphere_culling();
        launch_build_indirection(1, &r, g_system, true, true, pool);
        r.wait_build_indirection();
        launch_obb_frustum_culling(1, &r, g_system, &vp, pool, &tx, &ty);
        r.wait_obb_culling();
        r.compact_visible(false, true);
        kept = r.count;
        benchmark::DoNotOptimize(kept);
    }
    state.counters["kept"] = kept;
    state.SetItemsProcessed(i64(state.iterations()) * CASTERS);
}

// bench/culling's scalar loops: the sphere test against the slice's six planes, then the box test of each survivor.
void glm_slices(benchmark::State &state)
{
    Scene &s = *g_scene;
    glm::mat4 matrices[SLICES];
    {
        ResourceGeneratorContext c = s.context(*g_pools[WORKERS[0]].jobs);
        u32 counter = 1;
        s.modifier.run(0, &counter, c);
        s.release_contexts();
        s.slice_matrices(matrices);
    }
    glm::vec4 planes[SLICES][6];
    for (u32 k = 0; k < SLICES; ++k) {
        Matrix4x4 m;
        std::memcpy(m.m, &matrices[k][0][0], 64);
        FrustumPlane p[6];
        frustum_planes(m, p);
        for (int i = 0; i < 6; ++i)
            planes[k][i] = {p[i].nx, p[i].ny, p[i].nz, p[i].d};
    }
    const f32 tx = 4.0f / MAP_SIZE, ty = 4.0f / MAP_SIZE;
    std::vector<u32> mask(CASTERS);
    std::vector<glm::vec4> rects(CASTERS);
    u32 kept = 0;
    for (auto _ : state) {
        kept = 0;
        for (u32 k = 0; k < SLICES; ++k) {
            // Row vectors over glm's column vectors: the same memory multiplies from the left.
            const glm::mat4 &vp = matrices[k];
            for (u32 i = 0; i < CASTERS; ++i) {
                const AosObject &o = s.aos[i];
                bool visible = true;
                for (const glm::vec4 &plane : planes[k])
                    visible = visible && plane.w <= glm::dot(glm::vec3(plane), o.centre) + o.radius;
                if (!visible) {
                    mask[i] = 0;
                    continue;
                }
                const bench_support::GlmBoxTest box = bench_support::glm_box_test(vp, o);
                rects[i] = {box.lo.x, box.lo.y, box.hi.x, box.hi.y};
                const glm::vec2 size = box.size();
                const bool outside = box.outside;
                mask[i] = !outside && (tx <= size.x || ty <= size.y) ? 1u : 0u;
                kept += mask[i];
            }
        }
        benchmark::DoNotOptimize(kept);
        benchmark::DoNotOptimize(rects[CASTERS / 2]);
    }
    state.counters["kept"] = kept;
    state.SetItemsProcessed(i64(state.iterations()) * CASTERS);
}

std::string name(const char *test, const std::string &side)
{
    return std::string(test) + "/" + side;
}

std::string workers_name(u32 w)
{
    return "workers_" + std::to_string(w);
}

void register_all()
{
    for (u32 w : WORKERS) {
        benchmark::RegisterBenchmark(name("cascades_frame", workers_name(w)).c_str(),
                                     [w](benchmark::State &s) { frame(s, w, true); })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(name("cascades_culling", workers_name(w)).c_str(),
                                     [w](benchmark::State &s) { frame(s, w, false); })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(name("main_view_culling", workers_name(w)).c_str(),
                                     [w](benchmark::State &s) { main_view(s, w); })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("glm_slices", [](benchmark::State &s) { glm_slices(s); })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
}

f64 time_of(const bench_support::RecordingReporter &r, const std::string &benchmark)
{
    return r.time_of(benchmark + "/real_time");
}

void print_ratios(const bench_support::RecordingReporter &r)
{
    const u32 processors = processor_count();
    std::printf("\n%u casters, %u slices; times per frame (ms); ratios from medians; threads = workers + the "
                "renderer thread, at most the %u processors this process may use\n",
                CASTERS, SLICES, processors);
    const f64 glm = time_of(r, "glm_slices") / 1000.0;
    std::printf("glm loop over the four slices, 1 thread: %6.2f\n", glm);
    for (u32 w : WORKERS) {
        const f64 whole = time_of(r, name("cascades_frame", workers_name(w))) / 1000.0;
        const f64 culling = time_of(r, name("cascades_culling", workers_name(w))) / 1000.0;
        const f64 view = time_of(r, name("main_view_culling", workers_name(w))) / 1000.0;
        const u32 started = w + 1, running = started < processors ? started : processors;
        std::printf("%u workers: frame %6.2f, slices' culling %6.2f, main view's culling %6.2f; frame / main view "
                    "%.2fx (goal <= 4), slices' culling / main view %.2fx; per thread vs glm %.2fx over %u threads "
                    "(goal >= 1.0), %.2fx over all %u started\n",
                    w, whole, culling, view, view > 0 ? whole / view : 0.0, view > 0 ? culling / view : 0.0,
                    culling > 0 ? glm / (culling * running) : 0.0, running,
                    culling > 0 ? glm / (culling * started) : 0.0, started);
    }
}

} // namespace bench_cascaded_shadows

int main(int argc, char **argv)
{
    using namespace bench_cascaded_shadows;
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    ironfern::memory_startup();
    render_globals_init();
    g_registry = std::make_unique<ThreadRegistry>(g_locked, "main");
    for (u32 w : WORKERS) {
        Pools &p = g_pools[w];
        p.pool = std::make_unique<ThreadPool>(g_system, w, *g_registry, 0);
        p.jobs = std::make_unique<JobManager>(g_system, *p.pool);
    }
    // The main thread records too while it waits: an index of its own after every worker's.
    assign_thread_index();
    g_scene = std::make_unique<Scene>();
    register_all();
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    benchmark::Shutdown();
    g_scene.reset();
    for (auto &p : g_pools)
        p.second.jobs.reset();
    g_pools.clear();
    g_registry.reset();
    render_globals_shutdown();
    ironfern::memory_shutdown();
    return 0;
}
