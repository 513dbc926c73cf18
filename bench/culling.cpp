// Frustum culling against the same tests written with glm over an array of structures, in one run. Sphere: the store's
// centres and radii against a camera's six planes (sixteen lanes a step with AVX-512, else four) next to a glm loop
// over {centre, radius} structures. Box: the projected oriented-box test through an index list (every object, as after
// a sphere pass that kept all) next to a glm loop doing the same product, corners, clip tests, rectangle and size test
// per structure. Compaction: compact_visible over masks keeping 25, 50 and 95 % next to std::copy_if of the slot list
// over the same masks. 10^4 and 10^6 objects; the tasks on the launching thread alone (a pool of no worker: the
// one-thread figure that the per-thread ratios use) and with 1, 2, 4 and 8 pool workers (the launching thread waits
// and runs tasks too, so w workers make w + 1 threads). Objects/s and bytes/s (bytes the test reads and writes per
// object) are reported per run; the ratios follow the runs, from the medians of interleaved repetitions. Occlusion:
// 10^5 entries through an index list against the 15 occluders that a search over 10^3 candidate boxes between the
// camera and the objects found, next to a glm loop testing the same spheres against the same planes; and the search
// itself (box test, ranking, faces) over those 10^3 candidates. Goals: per thread sphere >= 8x and box >= 2x the glm
// loop; occlusion >= 3x the glm loop; compaction ahead of std::copy_if (>= 1.0, about 2 ns per entry); >= 2x speed-up
// over the one thread with 4 workers on 10^6 objects.
#include "foundation/memory.h"
#include "foundation/system_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "render/cullable_soa.h"
#include "render/frustum_culling.h"
#include "render/occluder_search.h"
#include "render/occlusion_culling.h"
#include "render/render_camera.h"
#include "scene/matrix_product.h"
#include "support/bench_support.h"
#include "support/glm_box_test.h"

#include <benchmark/benchmark.h>
#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace bench_culling {

using namespace ironfern;

// Declared ahead of the thread allocator, which is built on it, so it is constructed first and
// destroyed last of the two.
ironfern::SystemAllocator g_system("bench_system");
ironfern::ProxyAllocator g_thread_allocator("thread", g_system, 1);
// main creates it after memory_startup. pool() dereferences it, so it must exist before the first
// pool is asked for and outlast the last one.
std::unique_ptr<ThreadRegistry> g_registry;

constexpr u32 SIZES[] = {10000, 1000000};
// Pool workers; 0 is the launching thread alone.
constexpr u32 WORKERS[] = {0, 1, 2, 4, 8};
// Percentages of entries kept; they seed the masks and also end the benchmark names, so
// print_ratios walks the same table.
constexpr u32 KEPT[] = {25, 50, 95};

using bench_support::AosObject;

// Groups four 32-bit lanes at 16-byte alignment, so that a vector of these gives a plain u32 or
// f32 array that starts on a vector boundary and holds whole groups of four.
struct alignas(16) Quad {
    u32 v[4];
};

// One scene: the store, the same objects as structures, a camera, and the result arrays.
struct Scene {
    // The object count seeds the generator, so a given size yields the same scene in each run.
    explicit Scene(u32 n) : store(g_system), count(n)
    {
        std::mt19937 random(n);
        std::uniform_real_distribution<f32> unit(-1.0f, 1.0f), size(0.1f, 2.0f), place(-100.0f, 100.0f);
        for (u32 i = 0; i < n; ++i) {
            const f32 a = 3.0f * unit(random), c = std::cos(a), s = std::sin(a);
            // A row-major pose for row vectors: a rotation about z in the first three rows, the
            // translation in the last. With y shifted by 90 the objects lie in about -10 to 190
            // along y, and z is squeezed to -20 to 20.
            const f32 pose[16] = {
                c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, place(random), place(random) + 90.0f, place(random) * 0.2f, 1};
            // The store takes its values as minimum xyz, maximum xyz, then the 16 pose floats from
            // index 6. Minimums are negative and maximums positive, so each box encloses its local
            // origin and is never inverted.
            f32 values[CullableSoA::VALUE_COUNT] = {-size(random), -size(random), -size(random),
                                                    size(random),  size(random),  size(random)};
            std::memcpy(values + 6, pose, sizeof pose);
            store.add(values, 0, i, 1);
        }
        // The structures are filled from the store rather than from the random values, so the glm
        // loops test the very centres and radii that the engine reads.
        aos.resize(n);
        for (u32 i = 0; i < n; ++i) {
            AosObject &o = aos[i];
            // The 64 bytes are copied unchanged: glm's columns become the pose's rows, so glm's M
            // * v equals the row-vector product v * pose.
            std::memcpy(&o.pose[0][0], store.get(i).pose.m, 64);
            o.min = {store.min_x()[i], store.min_y()[i], store.min_z()[i]};
            o.max = {store.max_x()[i], store.max_y()[i], store.max_z()[i]};
            o.centre = {store.center_x()[i], store.center_y()[i], store.center_z()[i]};
            o.radius = store.radius()[i];
        }
        camera = std::make_unique<RenderCamera>(CAMERA_PROJECTION_PERSPECTIVE, 0.1f, 150.0f,
                                                CameraProjection{1.2f, {0, 0, 0, 0}, {0, 0}, 0}, Matrix4x4::identity());
        // The viewport here, 1280 x 720, is the one the size limits of both box tests are derived
        // from; change them together.
        camera->update_frustum(1280, 720, -1);
        vp = matrix_product(camera->view, camera->projection);
        // Rounds up to whole quads and adds a spare one: 10000 objects get 2501 quads, or 10004
        // lanes. The rounded count set in bind therefore stays inside the arrays.
        const u32 quads = (n + 3) / 4 + 1;
        for (auto *a : {&mask, &indices, &rx0, &ry0, &rx1, &ry1, &all_indices})
            a->resize(quads);
        // The identity list: entry i names slot i, so a pass through indices covers the same
        // objects as one without. Lanes past n keep the zero from resize and name slot 0.
        for (u32 i = 0; i < n; ++i)
            all_indices[i / 4].v[i % 4] = i;
        glm_mask.resize(n);
        slots.resize(n);
        for (u32 i = 0; i < n; ++i)
            slots[i] = i;
    }

    // Points a result at this scene's arrays and resets its count, without clearing the arrays.
    // The benchmarks call it before each pass, because a result goes through the loop repeatedly.
    // The scene must outlive the pass.
    void bind(CullingResult &r, bool through_indices)
    {
        r.mask = mask[0].v;
        // With a null list the entry number itself is the slot.
        r.indices = through_indices ? all_indices[0].v : nullptr;
        r.rect_min_x = reinterpret_cast<f32 *>(rx0[0].v);
        r.rect_min_y = reinterpret_cast<f32 *>(ry0[0].v);
        r.rect_max_x = reinterpret_cast<f32 *>(rx1[0].v);
        r.rect_max_y = reinterpret_cast<f32 *>(ry1[0].v);
        r.store = &store;
        // Rounds up to a multiple of four: 10 becomes 12, while 10000 stays as it is.
        r.count = (count + 3) & ~3u;
    }

    CullableSoA store;
    u32 count;
    std::vector<AosObject> aos;
    std::unique_ptr<RenderCamera> camera;
    Matrix4x4 vp;
    std::vector<Quad> mask, indices, rx0, ry0, rx1, ry1, all_indices;
    std::vector<u32> glm_mask, slots, out;
};

// Scenes and pools are held by pointer and reused by all benchmarks that ask for the same key, so
// addresses taken from them stay valid until main clears the maps.
std::map<u32, std::unique_ptr<Scene>> g_scenes;
std::map<u32, std::unique_ptr<ThreadPool>> g_pools;

Scene &scene(u32 n)
{
    // The lookup inserts a null pointer for a new key, which the next line replaces; later calls
    // return the same scene.
    auto &s = g_scenes[n];
    if (!s)
        s = std::make_unique<Scene>(n);
    return *s;
}

ThreadPool &pool(u32 workers)
{
    // Built on first use like the scenes. Callers fetch the pool before their timed loop, so
    // thread start-up is not measured.
    auto &p = g_pools[workers];
    if (!p)
        p = std::make_unique<ThreadPool>(g_system, workers, *g_registry, 0);
    return *p;
}

void count_items(benchmark::State &state, u32 n, u32 bytes_per_object)
{
    // The conversion to i64 comes first, so the product is 64-bit: 5000 iterations over 1000000
    // objects is 5000000000, too much for 32 bits.
    state.SetItemsProcessed(i64(state.iterations()) * n);
    state.SetBytesProcessed(i64(state.iterations()) * n * bytes_per_object);
}

// --- Sphere ------------------------------------------------------------------------------------------------------

void sphere_engine(benchmark::State &state, u32 n, u32 workers)
{
    Scene &s = scene(n);
    ThreadPool &p = pool(workers);
    const RenderCamera *cameras[] = {s.camera.get()};
    CullingResult result;
    for (auto _ : state) {
        s.bind(result, false);
        launch_sphere_frustum_culling(1, &result, g_system, cameras, p);
        // The wait belongs to the measured time, since launching alone does not finish the test.
        // It also keeps the next bind from changing the result while tasks still use it.
        result.wait_sphere_culling();
        benchmark::DoNotOptimize(result.mask[n / 2]);
    }
    // Centre and radius are 16 bytes read, the mask 4 bytes written.
    count_items(state, n, 20);
}

void sphere_glm(benchmark::State &state, u32 n)
{
    Scene &s = scene(n);
    // The plane's distance goes into w, and the test below keeps a sphere while d <= dot(n,
    // centre) + radius. With a dot product of 3 and a radius of 2, d = 5 keeps it and d = 6 culls
    // it.
    glm::vec4 planes[6];
    for (int i = 0; i < 6; ++i)
        planes[i] = {s.camera->planes[i].nx, s.camera->planes[i].ny, s.camera->planes[i].nz, s.camera->planes[i].d};
    for (auto _ : state) {
        for (u32 i = 0; i < n; ++i) {
            const AosObject &o = s.aos[i];
            bool visible = true;
            // Once one plane rejects the sphere, the && skips the remaining products, though the
            // loop still counts through the planes.
            for (const glm::vec4 &plane : planes)
                visible = visible && plane.w <= glm::dot(glm::vec3(plane), o.centre) + o.radius;
            s.glm_mask[i] = visible ? CULLING_VISIBLE : 0u;
        }
        benchmark::DoNotOptimize(s.glm_mask[n / 2]);
    }
    count_items(state, n, 20);
}

// --- Box ---------------------------------------------------------------------------------------------------------

void box_engine(benchmark::State &state, u32 n, u32 workers)
{
    Scene &s = scene(n);
    ThreadPool &p = pool(workers);
    // The limits are 0.003125 and about 0.00556. They are passed by address, so they have to live
    // until the wait returns, and box_glm must use the same values for the comparison to hold.
    const f32 tx = 4.0f / 1280.0f, ty = 4.0f / 720.0f;
    CullingResult result;
    for (auto _ : state) {
        s.bind(result, true);
        launch_obb_frustum_culling(1, &result, g_system, &s.vp, p, &tx, &ty);
        result.wait_obb_culling();
        benchmark::DoNotOptimize(result.mask[n / 2]);
    }
    // Index, 16 pose and 6 bound floats in; mask and 4 rectangle floats out.
    count_items(state, n, 4 * (1 + 16 + 6 + 5));
}

void box_glm(benchmark::State &state, u32 n)
{
    Scene &s = scene(n);
    glm::mat4 vp;
    std::memcpy(&vp[0][0], s.vp.m, 64);
    const f32 tx = 4.0f / 1280.0f, ty = 4.0f / 720.0f;
    // Allocated once outside the loop; the rectangles are stored because the engine writes them
    // too, so both sides pay for the output.
    std::vector<glm::vec4> rects(n);
    for (auto _ : state) {
        for (u32 i = 0; i < n; ++i) {
            // Going through slots gives this loop the same indirection as the engine's index list,
            // even though slots[i] equals i.
            const AosObject &o = s.aos[s.slots[i]];
            const bench_support::GlmBoxTest box = bench_support::glm_box_test(vp, o);
            rects[i] = {box.lo.x, box.lo.y, box.hi.x, box.hi.y};
            const glm::vec2 size = box.size();
            const bool outside = box.outside;
            // Reaching either limit is enough. A rectangle of 0.002 by 0.006 misses the x limit of
            // 0.003125 but meets the y limit of 0.00556, so it stays visible.
            s.glm_mask[i] = !outside && (tx <= size.x || ty <= size.y) ? CULLING_VISIBLE : 0u;
        }
        benchmark::DoNotOptimize(s.glm_mask[n / 2]);
        benchmark::DoNotOptimize(rects[n / 2]);
    }
    count_items(state, n, 4 * (1 + 16 + 6 + 5));
}

// --- Compaction --------------------------------------------------------------------------------------------------

std::vector<u32> kept_masks(u32 n, u32 percent)
{
    // Seeding with the percentage gives the engine and std::copy_if identical masks for the same n
    // and percent.
    std::mt19937 random(percent);
    std::uniform_int_distribution<u32> hundred(0, 99);
    std::vector<u32> m(n);
    // Draws run from 0 to 99, so 25 percent keeps the values 0 to 24. Each entry is drawn on its
    // own, which makes the kept share close to the percentage but not exact.
    for (u32 &v : m)
        v = hundred(random) < percent ? CULLING_VISIBLE : 0u;
    return m;
}

void compaction_engine(benchmark::State &state, u32 n, u32 percent)
{
    Scene &s = scene(n);
    const std::vector<u32> masks = kept_masks(n, percent);
    // Compaction by slot reads the masks and writes only the indices: the masks stay for the next pass. Its own
    // copy, since the other tests write the scene's.
    std::vector<Quad> own((n + 3) / 4 + 1);
    // Copies n masks; the lanes beyond them stay zero, so padding counts as not visible.
    std::memcpy(own[0].v, masks.data(), n * 4);
    CullingResult result;
    for (auto _ : state) {
        // bind restores the count and pointers for each pass, then the mask and index pointers are
        // replaced: input from the private masks, output into the scene's scratch index array,
        // leaving the identity list untouched.
        s.bind(result, false);
        result.mask = own[0].v;
        result.indices = s.indices[0].v;
        result.compact_visible(true, true);
        benchmark::DoNotOptimize(result.count);
    }
    // A 4-byte mask and a 4-byte index, charged for each entry whether it is kept or not, as in
    // the std::copy_if run.
    count_items(state, n, 8);
}

void compaction_copy_if(benchmark::State &state, u32 n, u32 percent)
{
    Scene &s = scene(n);
    const std::vector<u32> masks = kept_masks(n, percent);
    // std::copy_if writes through the iterator and does not grow the vector, so there must be room
    // for the case where all entries are kept.
    s.out.resize(n);
    for (auto _ : state) {
        const u32 *m = masks.data();
        // The predicate looks up the mask by the slot's value, which works as a position because
        // slots holds 0 to n - 1 in order.
        auto end = std::copy_if(s.slots.begin(), s.slots.end(), s.out.begin(), [m](u32 slot) { return m[slot] != 0; });
        benchmark::DoNotOptimize(end);
    }
    count_items(state, n, 8);
}

// --- Occlusion ---------------------------------------------------------------------------------------------------

constexpr u32 OCCLUSION_ENTRIES = 100000;
constexpr u32 CANDIDATES = 1000;
// Each occluder takes five planes, so plane arrays hold 5 * 15 = 75 entries, with occluder k
// starting at 5 * k.
constexpr u32 OCCLUDERS = 15;

// Candidate boxes between the camera and the scene's objects, the occluders a search found among them, and the same
// planes for glm.
struct OcclusionScene {
    OcclusionScene() : occluders(g_system)
    {
        std::mt19937 random(5);
        std::uniform_real_distribution<f32> unit(-1.0f, 1.0f), size(1.0f, 8.0f);
        for (u32 i = 0; i < CANDIDATES; ++i) {
            const f32 a = 0.5f * unit(random), c = std::cos(a), s = std::sin(a);
            // Places the candidates at y from 30 to 90, within the span of -10 to 190 that the
            // objects occupy, so there are objects behind them to hide.
            const f32 x = 80.0f * unit(random), y = 60.0f + 30.0f * unit(random), z = 12.0f * unit(random);
            const f32 pose[16] = {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, x, y, z, 1};
            f32 values[CullableSoA::VALUE_COUNT] = {-size(random), -size(random), -size(random),
                                                    size(random),  size(random),  size(random)};
            std::memcpy(values + 6, pose, sizeof pose);
            occluders.add(values, 0, i, 1);
        }
        // The planes get their final size before make_set stores their address; resizing them
        // later could move the storage and leave the set pointing at the old one.
        planes.resize(5 * OCCLUDERS);
        set = make_set(pool(0));
        // The search has to finish before the planes are copied for glm. It also fills the found
        // count in set, which the occlusion tests and main read.
        launch_find_occluders(set)->wait();
        for (u32 i = 0; i < 5 * OCCLUDERS; ++i)
            glm_planes[i] = {planes[i].nx, planes[i].ny, planes[i].nz, planes[i].d};
    }

    // Builds a search request that points into this object, the given pool and the shared scene,
    // which it creates if needed. Nothing is owned by the set, so all of these must outlive its
    // use.
    OccluderSet make_set(ThreadPool &p)
    {
        Scene &s = scene(OCCLUSION_ENTRIES);
        OccluderSet out;
        out.allocator = &g_system;
        out.max_occluders = OCCLUDERS;
        out.min_edge = 2.0f;
        out.planes = planes.data();
        out.store = &occluders;
        out.pool = &p;
        out.camera = s.camera.get();
        out.view_projection = s.vp;
        return out;
    }

    CullableSoA occluders;
    std::vector<FrustumPlane> planes;
    // Holds the addresses of occluders and planes above, so an OcclusionScene must stay where it
    // was built; it lives behind a unique_ptr.
    OccluderSet set;
    glm::vec4 glm_planes[5 * OCCLUDERS];
};

std::unique_ptr<OcclusionScene> g_occlusion;

void occlusion_engine(benchmark::State &state, u32 workers)
{
    Scene &s = scene(OCCLUSION_ENTRIES);
    // A copy, so that the pool can be swapped per run without altering the shared set. Its plane
    // pointer and found count still refer to the one search done at start-up.
    OccluderSet set = g_occlusion->set;
    set.pool = &pool(workers);
    CullingResult result;
    for (auto _ : state) {
        s.bind(result, true);
        // Sets the exact entry count over bind's rounded one; the two agree here because 100000 is
        // a multiple of four.
        result.count = OCCLUSION_ENTRIES;
        result.start_occlusion_culling(g_system, &set);
        result.wait_occlusion_culling();
        benchmark::DoNotOptimize(result.mask[OCCLUSION_ENTRIES / 2]);
    }
    // Index, centre and radius in; mask out.
    count_items(state, OCCLUSION_ENTRIES, 4 * (1 + 4 + 1));
}

void occlusion_glm(benchmark::State &state)
{
    Scene &s = scene(OCCLUSION_ENTRIES);
    const glm::vec4 *planes = g_occlusion->glm_planes;
    const u32 found = g_occlusion->set.found;
    for (auto _ : state) {
        for (u32 i = 0; i < OCCLUSION_ENTRIES; ++i) {
            const AosObject &o = s.aos[s.slots[i]];
            bool hidden = false;
            // Stops at the first occluder that hides the sphere, so hidden entries cost less than
            // visible ones, which are tried against all found occluders.
            for (u32 k = 0; k < found && !hidden; ++k) {
                bool inside = true;
                // A sphere is hidden when it lies wholly inside all five planes of one occluder.
                // With a radius of 2, a distance of 3 from a plane passes and a distance of 1
                // fails, leaving the sphere visible.
                for (u32 p = 0; p < 5 && inside; ++p)
                    inside = glm::dot(glm::vec3(planes[5 * k + p]), o.centre) - planes[5 * k + p].w >= o.radius;
                hidden = inside;
            }
            // Zero for hidden and all bits set for visible is also the exact form occlusion_agrees
            // expects from the engine.
            s.glm_mask[i] = hidden ? 0u : 0xffffffffu;
        }
        benchmark::DoNotOptimize(s.glm_mask[OCCLUSION_ENTRIES / 2]);
    }
    count_items(state, OCCLUSION_ENTRIES, 4 * (1 + 4 + 1));
}

void search_engine(benchmark::State &state, u32 workers)
{
    // The timed searches write into planes of their own, so those in g_occlusion, which the
    // occlusion runs read, stay as the first search left them.
    std::vector<FrustumPlane> planes(5 * OCCLUDERS);
    OccluderSet set = g_occlusion->make_set(pool(workers));
    set.planes = planes.data();
    for (auto _ : state) {
        launch_find_occluders(set)->wait();
        benchmark::DoNotOptimize(set.found);
    }
    count_items(state, CANDIDATES, 4 * (16 + 6 + 4 + 1));
}

// The engine's masks equal the glm loop's, so both sides do the same work.
bool occlusion_agrees()
{
    Scene &s = scene(OCCLUSION_ENTRIES);
    CullingResult result;
    // Goes through the identity list, so mask i belongs to slot i and can be compared with aos[i]
    // below.
    s.bind(result, true);
    result.count = OCCLUSION_ENTRIES;
    result.start_occlusion_culling(g_system, &g_occlusion->set);
    result.wait_occlusion_culling();
    const glm::vec4 *planes = g_occlusion->glm_planes;
    u32 hidden = 0;
    for (u32 i = 0; i < OCCLUSION_ENTRIES; ++i) {
        const AosObject &o = s.aos[i];
        bool h = false;
        for (u32 k = 0; k < g_occlusion->set.found && !h; ++k) {
            bool inside = true;
            for (u32 p = 0; p < 5 && inside; ++p)
                inside = glm::dot(glm::vec3(planes[5 * k + p]), o.centre) - planes[5 * k + p].w >= o.radius;
            h = inside;
        }
        hidden += h;
        // Compares whole words, not just zero against nonzero; the first mismatch ends the check,
        // and main then stops before timing anything.
        if (result.mask[i] != (h ? 0u : 0xffffffffu)) {
            std::printf("occlusion: entry %u disagrees with the glm loop\n", i);
            return false;
        }
    }
    std::printf("occlusion: %u occluders hide %u of %u entries\n", g_occlusion->set.found, hidden, OCCLUSION_ENTRIES);
    return true;
}

// --- Registration and ratios -------------------------------------------------------------------------------------

std::string name(const char *test, u32 n, const std::string &side)
{
    // Builds names such as sphere/10000/workers_4. Registration and print_ratios both go through
    // here, since a time is found by its exact name.
    return std::string(test) + "/" + std::to_string(n) + "/" + side;
}

// Registers the runs for later. The lambdas capture their numbers by value because the loop
// variables are gone when the benchmarks execute. Wall-clock time is used since the launching
// thread's CPU time would leave out the work done by pool workers.
void register_all()
{
    for (u32 w : WORKERS) {
        benchmark::RegisterBenchmark(name("occlusion", OCCLUSION_ENTRIES, "workers_" + std::to_string(w)).c_str(),
                                     [w](benchmark::State &s) { occlusion_engine(s, w); })
            ->UseRealTime();
        benchmark::RegisterBenchmark(name("search", CANDIDATES, "workers_" + std::to_string(w)).c_str(),
                                     [w](benchmark::State &s) { search_engine(s, w); })
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark(name("occlusion", OCCLUSION_ENTRIES, "glm").c_str(), [](benchmark::State &s) {
        occlusion_glm(s);
    })->UseRealTime();
    for (u32 n : SIZES) {
        // Builds the scene now, so that creating a million objects does not happen inside the
        // first benchmark that needs them.
        scene(n);
        for (u32 w : WORKERS) {
            benchmark::RegisterBenchmark(name("sphere", n, "workers_" + std::to_string(w)).c_str(),
                                         [n, w](benchmark::State &s) { sphere_engine(s, n, w); })
                ->UseRealTime();
            benchmark::RegisterBenchmark(name("box", n, "workers_" + std::to_string(w)).c_str(),
                                         [n, w](benchmark::State &s) { box_engine(s, n, w); })
                ->UseRealTime();
        }
        benchmark::RegisterBenchmark(name("sphere", n, "glm").c_str(), [n](benchmark::State &s) {
            sphere_glm(s, n);
        })->UseRealTime();
        benchmark::RegisterBenchmark(name("box", n, "glm").c_str(), [n](benchmark::State &s) {
            box_glm(s, n);
        })->UseRealTime();
        for (u32 k : KEPT) {
            benchmark::RegisterBenchmark(name("compact", n, "engine_" + std::to_string(k)).c_str(),
                                         [n, k](benchmark::State &s) { compaction_engine(s, n, k); })
                ->UseRealTime();
            benchmark::RegisterBenchmark(name("compact", n, "copy_if_" + std::to_string(k)).c_str(),
                                         [n, k](benchmark::State &s) { compaction_copy_if(s, n, k); })
                ->UseRealTime();
        }
    }
}

// UseRealTime adds its suffix to the reported names.
f64 time_of(const bench_support::RecordingReporter &r, const std::string &benchmark)
{
    // A lookup for box/10000/glm therefore asks for box/10000/glm/real_time.
    return r.time_of(benchmark + "/real_time");
}

// Divides the recorded nanoseconds of a whole pass by the entry count, then compares sides. With
// glm at 16 ns and one thread at 2 ns per object the ratio is 8.00x.
void print_ratios(const bench_support::RecordingReporter &r)
{
    std::printf("\nns per object; ratio = anchor / engine (> 1: the engine is faster); one thread = the launching "
                "thread alone, w workers = w + 1 threads; speed-up = one thread's time / the run's\n");
    {
        const u32 n = OCCLUSION_ENTRIES;
        const f64 glm = time_of(r, name("occlusion", n, "glm")) / n;
        const f64 one = time_of(r, name("occlusion", n, "workers_0")) / n;
        std::printf("occlusion %u, %u occluders: glm %6.2f ns, engine 1 thread %6.2f ns, ratio %.2fx (goal >= 3)\n", n,
                    OCCLUDERS, glm, one, one > 0 ? glm / one : 0.0);
        // The list starts with 0 workers, which is the reference itself, so its speed-up prints as
        // 1.00x. At 2 ns per entry the rate is 1e9 / 2 = 5e+08 entries a second.
        for (u32 w : WORKERS) {
            const f64 e = time_of(r, name("occlusion", n, "workers_" + std::to_string(w))) / n;
            std::printf("        %u workers %6.2f ns (%.3g entries/s), speed-up %.2fx\n", w, e, e > 0 ? 1e9 / e : 0.0,
                        e > 0 ? one / e : 0.0);
        }
        for (u32 w : WORKERS) {
            // Left as nanoseconds per search, not per candidate: 50000 ns prints as 50.0 us per
            // search and 50.0 ns for each of the 1000 candidates.
            const f64 e = time_of(r, name("search", CANDIDATES, "workers_" + std::to_string(w)));
            std::printf("search %u candidates, %u workers: %8.1f us per search, %6.1f ns per candidate\n", CANDIDATES,
                        w, e / 1000.0, e / CANDIDATES);
        }
    }
    for (u32 n : SIZES) {
        for (const char *test : {"sphere", "box"}) {
            const f64 glm = time_of(r, name(test, n, "glm")) / n;
            const f64 one = time_of(r, name(test, n, "workers_0")) / n;
            // The first letter tells sphere from box when the goal is chosen, so a further test
            // whose name begins with s would get the sphere goal.
            std::printf("%-7s %7u: glm %6.2f ns, engine 1 thread %6.2f ns, ratio %.2fx (goal %s)\n", test, n, glm, one,
                        one > 0 ? glm / one : 0.0, test[0] == 's' ? ">= 8" : ">= 2");
            for (u32 w : WORKERS) {
                const f64 e = time_of(r, name(test, n, "workers_" + std::to_string(w))) / n;
                std::printf("        %u workers %6.2f ns, speed-up %.2fx%s\n", w, e, e > 0 ? one / e : 0.0,
                            w == 4 && n == 1000000 ? " (goal >= 2)" : "");
            }
        }
        for (u32 k : KEPT) {
            const f64 e = time_of(r, name("compact", n, "engine_" + std::to_string(k))) / n;
            // The ratio below is std::copy_if over engine: 3 ns against 2 ns prints 1.50x, and
            // values under 1.0 mean the engine is slower.
            const f64 c = time_of(r, name("compact", n, "copy_if_" + std::to_string(k))) / n;
            std::printf("compact %7u, %2u %% kept: engine %5.2f ns, std::copy_if %5.2f ns, ratio %.2fx (goal >= 1.0)\n",
                        n, k, e, c, e > 0 ? c / e : 0.0);
        }
    }
}

} // namespace bench_culling

// Start-up order matters: the memory system, then the registry that pools need, then the occlusion
// scene, which itself creates the 100000-object scene and the pool without workers. Benchmarks are
// registered after the checks pass.
int main(int argc, char **argv)
{
    using namespace bench_culling;
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    ironfern::memory_startup();
    g_registry = std::make_unique<ThreadRegistry>(g_thread_allocator, "main");
    g_occlusion = std::make_unique<OcclusionScene>();
    // The report prints the constant 15 as the number of occluders, and the glm comparison means
    // something only if both sides give the same masks, so either failure ends the program.
    if (g_occlusion->set.found != OCCLUDERS || !occlusion_agrees())
        return 1;
    register_all();
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    benchmark::Shutdown();
    // Taken down from users to what they use: the occlusion scene points at a pool and a scene,
    // pools refer to the registry, and the memory system is shut down after its clients are gone.
    g_occlusion.reset();
    g_pools.clear();
    g_scenes.clear();
    g_registry.reset();
    ironfern::memory_shutdown();
    return 0;
}
