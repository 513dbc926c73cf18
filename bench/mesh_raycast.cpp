// Ray casts against the triangles of a mesh geometry (MeshGeometry::raycast: every triangle, the watertight test)
// next to a loop of glm's intersectRayTriangle (Möller–Trumbore) over the same triangles, keeping the nearest hit,
// in one run; meshes of 10^3 and 10^5 random triangles, the same rays for both. Triangle tests per second are
// reported per run and the ratio (> 1: the engine is faster) follows, from the medians of interleaved repetitions.
// Goal: ahead of the glm loop's triangle rate (>= 1.0). Where Embree is installed (libembree-dev), its rtcIntersect1 on
// the same meshes and rays is printed beside them for scale: it walks an acceleration structure, so it is no anchor.
#define GLM_ENABLE_EXPERIMENTAL
#include "foundation/memory.h"
#include "render/mesh_geometry.h"
#include "support/bench_support.h"

#include <benchmark/benchmark.h>
#include <glm/gtx/intersect.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#if IRONFERN_BENCH_EMBREE
#include <embree3/rtcore.h>
#endif

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace bench_mesh_raycast {

using namespace ironfern;

// The report in main walks this array too and builds run names such as engine/1000 from it, so a
// size added here also needs an Arg on the registrations below.
constexpr u32 SIZES[] = {1000, 100000};
// One benchmark iteration casts all 64 rays, so a recorded time covers RAYS * triangles tests:
// 64,000 for the small mesh.
constexpr u32 RAYS = 64;

// The raw arrays stay beside the geometry because the glm loop and Embree read them, while the
// engine casts against the copy in geometry. origins and directions are parallel: ray r takes
// entry r of both.
struct Scene {
    std::vector<f32> positions;
    std::vector<u32> indices;
    std::vector<glm::vec3> origins, directions;
    std::unique_ptr<MeshGeometry> geometry;
};

// Builds the mesh and its rays on the first request for a size and returns the same scene
// afterwards. References stay valid when another size is added, since std::map does not move its
// nodes.
Scene &scene_of(u32 triangles)
{
    // Kept to the end of the process: the geometries' arrays must not be freed after the allocators shut down.
    static auto *scenes = new std::map<u32, Scene>();
    Scene &scene = (*scenes)[triangles];
    // geometry is assigned after the arrays are filled, so a null pointer means the entry was just
    // created and is still empty.
    if (scene.geometry)
        return scene;
    std::mt19937 random(triangles);
    std::uniform_real_distribution<f32> unit(-1, 1);
    for (u32 t = 0; t < triangles; ++t) {
        // Centres lie within 50 of the origin and corners within 2 of their centre, so no
        // coordinate goes beyond 52 either way.
        const f32 centre[3] = {unit(random) * 50, unit(random) * 50, unit(random) * 50};
        for (u32 corner = 0; corner < 3; ++corner) {
            for (int k = 0; k < 3; ++k)
                scene.positions.push_back(centre[k] + unit(random) * 2);
            // No vertex is shared: triangle 5 uses vertices 15, 16 and 17.
            scene.indices.push_back(3 * t + corner);
        }
    }
    for (u32 r = 0; r < RAYS; ++r) {
        // Origins sit at z = -80, in front of the whole mesh, so with directions towards +z no
        // triangle lies behind a ray.
        scene.origins.push_back({unit(random) * 60, unit(random) * 60, -80});
        // Unit directions make the distances lengths in mesh units. Reaching z = 52 takes at most
        // 132 * sqrt(1.18), about 143, so the limit of 1000 used by the loops never cuts off a
        // triangle.
        scene.directions.push_back(glm::normalize(glm::vec3(unit(random) * 0.3f, unit(random) * 0.3f, 1)));
    }
    scene.geometry = std::make_unique<MeshGeometry>(*default_allocator());
    MeshGeometry &g = *scene.geometry;
    g.declaration.channel_count = 1;
    g.declaration.slots[0] = {VERTEX_SEMANTIC_POSITION, 2, 0, 0, 0};
    g.vertex_buffer.vertex_count = u32(scene.positions.size() / 3);
    g.vertex_buffer.stride = 12;
    // Sizes here are in bytes: 1,000 triangles give 3,000 vertices, 9,000 floats and 36,000 bytes,
    // matching the stride of 12.
    g.vertex_data.resize(u32(scene.positions.size() * 4));
    std::memcpy(g.vertex_data.data(), scene.positions.data(), scene.positions.size() * 4);
    g.index_buffer.index_count = u32(scene.indices.size());
    g.index_buffer.index_format = 1;
    g.index_data.resize(u32(scene.indices.size() * 4));
    std::memcpy(g.index_data.data(), scene.indices.data(), scene.indices.size() * 4);
    return scene;
}

void engine(benchmark::State &state)
{
    Scene &scene = scene_of(u32(state.range(0)));
    u32 hits = 0;
    for (auto _ : state)
        for (u32 r = 0; r < RAYS; ++r) {
            // The limit is set afresh for each ray, as best is in the glm loop, so a near hit of
            // one ray cannot shorten the next.
            f32 distance = 1000, normal[3];
            u32 triangle;
            hits += scene.geometry->raycast(&scene.origins[r].x, &scene.directions[r].x, distance, normal, triangle);
        }
    benchmark::DoNotOptimize(hits);
    // Items are triangle tests, counting the full mesh for each ray.
    state.SetItemsProcessed(int64_t(state.iterations() * RAYS * state.range(0)));
}

void glm_loop(benchmark::State &state)
{
    Scene &scene = scene_of(u32(state.range(0)));
    // Vertex i is read straight from floats 3i to 3i + 2, which needs glm::vec3 to be three packed
    // floats.
    const glm::vec3 *p = reinterpret_cast<const glm::vec3 *>(scene.positions.data());
    u32 hits = 0;
    for (auto _ : state)
        for (u32 r = 0; r < RAYS; ++r) {
            f32 best = 1000;
            bool hit = false;
            for (size_t t = 0; t < scene.indices.size(); t += 3) {
                glm::vec2 barycentric;
                f32 distance;
                // distance is compared after the call has reported a hit, because a miss may leave
                // it unset; the order of the two conditions matters.
                if (glm::intersectRayTriangle(scene.origins[r], scene.directions[r], p[scene.indices[t]],
                                              p[scene.indices[t + 1]], p[scene.indices[t + 2]], barycentric,
                                              distance) &&
                    distance < best) {
                    best = distance;
                    hit = true;
                }
            }
            hits += hit;
        }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(int64_t(state.iterations() * RAYS * state.range(0)));
}

BENCHMARK(engine)->Arg(SIZES[0])->Arg(SIZES[1]);
BENCHMARK(glm_loop)->Arg(SIZES[0])->Arg(SIZES[1]);

#if IRONFERN_BENCH_EMBREE
// One Embree scene per mesh, built once outside the timing and kept to the end of the process.
RTCScene embree_scene_of(u32 triangles)
{
    static RTCDevice device = rtcNewDevice(nullptr);
    static auto *scenes = new std::map<u32, RTCScene>();
    RTCScene &built = (*scenes)[triangles];
    // A new map entry holds a null handle, which marks a scene still to be built.
    if (built)
        return built;
    const Scene &scene = scene_of(triangles);
    built = rtcNewScene(device);
    RTCGeometry mesh = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    // Embree owns the buffer and returns a pointer to fill; the copy must be done before the
    // geometry is committed.
    auto *vertices = static_cast<f32 *>(rtcSetNewGeometryBuffer(mesh, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                                12, scene.positions.size() / 3));
    std::memcpy(vertices, scene.positions.data(), scene.positions.size() * 4);
    auto *indices = static_cast<u32 *>(
        rtcSetNewGeometryBuffer(mesh, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, scene.indices.size() / 3));
    std::memcpy(indices, scene.indices.data(), scene.indices.size() * 4);
    rtcCommitGeometry(mesh);
    rtcAttachGeometry(built, mesh);
    // The scene holds its own reference after the attach, so dropping this one does not destroy
    // the mesh.
    rtcReleaseGeometry(mesh);
    // The commit builds the acceleration structure; the scene cannot be queried before it.
    rtcCommitScene(built);
    return built;
}

void embree(benchmark::State &state)
{
    const Scene &scene = scene_of(u32(state.range(0)));
    RTCScene rtc = embree_scene_of(u32(state.range(0)));
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    u32 hits = 0;
    for (auto _ : state)
        for (u32 r = 0; r < RAYS; ++r) {
            // rtcIntersect1 writes its result into the ray, shortening tfar on a hit, so the
            // structure is filled anew for each cast.
            RTCRayHit ray = {};
            ray.ray.org_x = scene.origins[r].x;
            ray.ray.org_y = scene.origins[r].y;
            ray.ray.org_z = scene.origins[r].z;
            ray.ray.dir_x = scene.directions[r].x;
            ray.ray.dir_y = scene.directions[r].y;
            ray.ray.dir_z = scene.directions[r].z;
            ray.ray.tfar = 1000;
            ray.ray.mask = ~0u;
            // The id changes on a hit, so its starting value is what tells a miss afterwards.
            ray.hit.geomID = RTC_INVALID_GEOMETRY_ID;
            rtcIntersect1(rtc, &context, &ray);
            hits += ray.hit.geomID != RTC_INVALID_GEOMETRY_ID;
        }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(int64_t(state.iterations() * RAYS * state.range(0)));
}

BENCHMARK(embree)->Arg(SIZES[0])->Arg(SIZES[1]);
#endif

} // namespace bench_mesh_raycast

int main(int argc, char **argv)
{
    // Must come before the first run, since scene_of takes the default allocator.
    ironfern::memory_startup();
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRay casts: glm loop time / engine time (> 1: the engine is faster; goal >= 1.0)\n");
    for (ironfern::u32 n : bench_mesh_raycast::SIZES) {
        const double e = reporter.time_of("engine/" + std::to_string(n));
        const double g = reporter.time_of("glm_loop/" + std::to_string(n));
        // Times are nanoseconds per iteration: 32,000 ns for 64 rays on 1,000 triangles is 2 tests
        // per ns, printed as 2000 Mtri/s. A time of zero prints 0 instead of dividing.
        std::printf("%8u triangles: engine %.0f Mtri/s, glm %.0f Mtri/s, ratio %.3f\n", n,
                    e > 0 ? bench_mesh_raycast::RAYS * double(n) / e * 1e3 : 0.0,
                    g > 0 ? bench_mesh_raycast::RAYS * double(n) / g * 1e3 : 0.0,
                    e > 0 ? g / e : 0.0);
#if IRONFERN_BENCH_EMBREE
        const double b = reporter.time_of("embree/" + std::to_string(n));
        std::printf("%8u triangles: Embree's rtcIntersect1 %.0f times the engine's ray rate (for scale)\n", n,
                    b > 0 ? e / b : 0.0);
#endif
    }
    benchmark::Shutdown();
    return 0;
}
