// Light cluster assignment (the planes, each light's screen rectangle and insertion into the block lists, and the
// packing of cluster_data and light_index) against the brute-force assignment that tests every light against every
// cluster, written with glm: a sphere against the cluster's view-space box for omni lights, the cone against the box's
// bounding sphere for spot lights, each hit appended to the cluster's list (the baseline of clustered shading's
// first description; the cluster boxes are made once, outside the timing, which favours the baseline). 64, 256, 1024
// and 4096 lights (mostly small, some mid-sized, a few huge) on 16 x 9 x 24 and 32 x 18 x 32 grids, omni and spot
// lights apart; µs per run, and the ratio from the medians of interleaved repetitions. Goal: >= 20x the brute force
// at 1024 lights.
#include "foundation/memory.h"
#include "foundation/system_allocator.h"
#include "render/camera_projection.h"
#include "render/light.h"
#include "render/light_cluster_assignment.h"
#include "support/bench_support.h"

#include <benchmark/benchmark.h>
#include <glm/geometric.hpp>
#include <glm/vec3.hpp>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace bench_clustered {

using namespace ironfern;

// Both arguments() and main walk this table, the first to register the runs and the second to look
// their times up by name, so a count added here appears in both. run_assignment turns each count
// into a scene, and Engine and BruteForce get equal scenes for equal arguments. The goal check in
// main is tied to the entry 1024.
constexpr u32 LIGHT_COUNTS[] = {64, 256, 1024, 4096};
struct GridSize {
    u32 columns, rows, slices;
};
// Benchmarks carry an index into this table, not the sizes. The loops in arguments() and main stop
// at 2 by hand, so a third grid needs both changed.
constexpr GridSize GRIDS[] = {{16, 9, 24}, {32, 18, 32}};
constexpr f32 NEAR = 0.1f;
// The slices divide 0 to this depth evenly, about 4.17 units each for 24 slices. It is separate
// from the projection's far range of 1000.
constexpr f32 MAX_DEPTH = 100.0f;

ironfern::SystemAllocator g_system("bench_system");

Matrix4x4 projection()
{
    CameraProjection block{1.0f, {}, {}, PROJECTION_FIELD_OF_VIEW};
    return camera_projection({NEAR, 1000.0f, CAMERA_MODE_MONO, CAMERA_PROJECTION_PERSPECTIVE}, block, 16.0f / 9.0f);
}

struct Scene {
    std::vector<LightDescription> lights;
    std::vector<Vector3> positions, directions; // view space
};

// The seed differs for each count and light type, 128 for 64 omni lights and 129 for 64 spot
// lights, and is the same on every call, so both sides are timed on identical lights.
Scene make_scene(u32 count, bool spot)
{
    std::mt19937 random(count * 2 + spot);
    std::uniform_real_distribution<f32> unit(0, 1);
    Scene s;
    for (u32 i = 0; i < count; ++i) {
        const f32 depth = 1 + unit(random) * 90;
        const f32 pick = unit(random);
        LightDescription d;
        d.type = spot ? LIGHT_TYPE_SPOT : LIGHT_TYPE_OMNI;
        // One draw picks the size class and a second the range within it: 90% get 0.5 to 3, 8% get
        // 3 to 10 and the rest 20 to 60. A pick of 0.95 falls in the middle class.
        d.falloff_end = pick < 0.9f ? 0.5f + unit(random) * 2.5f : pick < 0.98f ? 3 + unit(random) * 7 : 20 + unit(random) * 40;
        d.spot_angle_end = 0.3f + unit(random) * 1.2f;
        s.lights.push_back(d);
        // View space has depth along y. The sideways spread grows with depth to follow the
        // widening view: at depth 10, x lies within 9 and z within 5 of the axis.
        s.positions.push_back({(unit(random) * 2 - 1) * depth * 0.9f, depth, (unit(random) * 2 - 1) * depth * 0.5f});
        Vector3 a{unit(random) - 0.5f, unit(random) - 0.5f, unit(random) - 0.5f};
        const f32 l = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
        // The spot tests project onto this axis and need unit length. Omni lights get one too,
        // because BruteForce::run reads a direction for every light.
        s.directions.push_back({a.x / l, a.y / l, a.z / l});
    }
    return s;
}

// The engine's assignment, as the clustered shading run does it.
struct Engine {
    // A row of n cells has n + 1 bounding planes, hence the 3 extra: 16 x 9 x 24 needs 17 + 10 +
    // 25 = 52. cluster_data takes two words per cluster, 6912 for that grid.
    explicit Engine(const GridSize &g)
        : grid(g), blocks(ClusterBlockCounts::of(g.columns, g.rows, g.slices)), planes(g.columns + g.rows + g.slices + 3),
          cluster_data(2 * g.columns * g.rows * g.slices), light_index(65535)
    {
        for (ClusterLightList &l : lists)
            l.reset(blocks.total());
    }
    u32 run(const Scene &scene)
    {
        // One array holds the three plane sets back to back. For 16 x 9 x 24 the rows start at 17
        // and the slices at 27.
        Vector4 *columns = planes.data(), *rows = columns + grid.columns + 1, *slices = rows + grid.rows + 1;
        cluster_planes(inverse, NEAR, MAX_DEPTH / f32(grid.slices), grid.columns, grid.rows, grid.slices, columns,
                       rows, slices);
        // As the modifier does: the spot lights' cluster spheres are kept while the projection and the grid stay.
        const bool spots = !scene.lights.empty() && scene.lights[0].type == LIGHT_TYPE_SPOT;
        // Looking at the first light is enough, as a scene holds one type only. The spheres are
        // filled by the first run, which run_assignment makes before its timed loop.
        if (spots && spheres.empty()) {
            spheres.resize(grid.columns * grid.rows * grid.slices);
            spot_cluster_spheres(NEAR, MAX_DEPTH, p, grid.columns, grid.rows, grid.slices, spheres.data());
        }
        // The lists live as long as the Engine, so each run must reset them before inserting.
        for (ClusterLightList &l : lists)
            l.reset(blocks.total());
        ClusterBlockSlots slots(g_system, blocks.total());
        u32 marked = 0;
        for (u32 i = 0; i < scene.lights.size(); ++i) {
            const LightDescription &d = scene.lights[i];
            const bool spot = d.type == LIGHT_TYPE_SPOT;
            Vector3 centre = scene.positions[i];
            f32 radius = d.falloff_end;
            if (spot) {
                const f32 c = std::cos(d.spot_angle_end / 2);
                // This is the sphere through the apex and the rim of the cone's flat base. With a
                // falloff of 10 and an angle of 1.2, the cosine of 0.6 is 0.825, so the radius is
                // 7.34 and the centre lies 7.34 along the axis. The angles stay below 1.5, which
                // keeps the cosine well away from zero.
                radius = d.falloff_end / (2 * c * c);
                centre = {centre.x + scene.directions[i].x * radius, centre.y + scene.directions[i].y * radius,
                          centre.z + scene.directions[i].z * radius};
            }
            const ClusterScreenRect rect = sphere_screen_rect(centre, radius, p, NEAR);
            // The record keeps the light's own position, not the sphere's centre, which only
            // shapes the rectangle. The plane pointers go in as columns, slices, rows, unlike
            // their order in the array.
            const LightClusterRecord record{{rect.rect[0], rect.rect[1], rect.rect[2], rect.rect[3]},
                                            {rect.depth[0], rect.depth[1]},
                                            i,
                                            grid.columns,
                                            grid.rows,
                                            grid.slices,
                                            grid.columns * grid.rows,
                                            MAX_DEPTH,
                                            scene.positions[i],
                                            &d,
                                            columns,
                                            slices,
                                            rows,
                                            spots ? spheres.data() : nullptr};
            marked += spot ? insert_spot_light(record, scene.directions[i], NEAR, p, lists[2], blocks, slots)
                           : insert_omni_light(record, lists[0], blocks, slots);
        }
        const ClusterLightList *packed[CLUSTER_LIST_COUNT] = {&lists[0], &lists[1], &lists[2],
                                                              &lists[3], &lists[4], &lists[5]};
        // The result adds the packed references to what the insertions returned, so it is not a
        // plain hit count like the one BruteForce::run returns.
        return pack_cluster_lists(packed, grid.columns, grid.rows, grid.slices, cluster_data.data(),
                                  light_index.data(), u32(light_index.size()))
                   .references +
               marked;
    }

    GridSize grid;
    ClusterBlockCounts blocks;
    Matrix4x4 p = projection();
    // Members initialise in declaration order, so p must stay declared above this.
    Matrix4x4 inverse = Matrix4x4::inverse(p);
    ClusterLightList lists[CLUSTER_LIST_COUNT] = {ClusterLightList(g_system), ClusterLightList(g_system),
                                                  ClusterLightList(g_system), ClusterLightList(g_system),
                                                  ClusterLightList(g_system), ClusterLightList(g_system)};
    std::vector<Vector4> planes, spheres;
    std::vector<u32> cluster_data;
    std::vector<u16> light_index;
};

// Every light against every cluster's box.
struct BruteForce {
    explicit BruteForce(const GridSize &g) : grid(g)
    {
        const Matrix4x4 p = projection();
        const f32 d = MAX_DEPTH / f32(g.slices);
        // Boxes are stored with x fastest, then y, then slice: cluster (x, y, s) is at (s * rows +
        // y) * columns + x.
        for (u32 s = 0; s < g.slices; ++s)
            for (u32 y = 0; y < g.rows; ++y)
                for (u32 x = 0; x < g.columns; ++x) {
                    glm::vec3 lo(1e30f), hi(-1e30f);
                    // The bits of c choose the corner: bit 0 the column edge, bit 1 the row edge,
                    // bit 2 the slice face. So c = 5 is the next column edge, the same row edge
                    // and the far face.
                    for (int c = 0; c < 8; ++c) {
                        // The first slice would start at depth 0, where the corners collapse into
                        // a point; the clamp starts it at the near plane.
                        const f32 depth = std::max(NEAR, (s + (c >> 2)) * d);
                        const f32 nx = 2.0f * f32(x + (c & 1)) / f32(g.columns) - 1;
                        // Row 0 is at the top of the screen, so ny falls from 1 to -1 as y grows.
                        const f32 ny = 1 - 2.0f * f32(y + (c >> 1 & 1)) / f32(g.rows);
                        const glm::vec3 corner(nx * depth / p.m[0], depth, ny * depth / p.m[9]);
                        lo = glm::min(lo, corner);
                        hi = glm::max(hi, corner);
                    }
                    box_min.push_back(lo);
                    box_max.push_back(hi);
                }
        counts.resize(box_min.size());
        // Each cluster owns 64 consecutive entries, starting at c * 64.
        lists.resize(box_min.size() * 64);
    }
    u32 run(const Scene &scene)
    {
        // Only the counts need clearing, since they bound the valid part of each list.
        std::fill(counts.begin(), counts.end(), 0);
        u32 total = 0;
        for (u32 i = 0; i < scene.lights.size(); ++i) {
            const LightDescription &d = scene.lights[i];
            const glm::vec3 position(scene.positions[i].x, scene.positions[i].y, scene.positions[i].z);
            const glm::vec3 axis(scene.directions[i].x, scene.directions[i].y, scene.directions[i].z);
            const f32 range = d.falloff_end;
            const f32 half = d.spot_angle_end / 2, sin_half = std::sin(half), cos_half = std::cos(half);
            const bool spot = d.type == LIGHT_TYPE_SPOT;
            for (u32 c = 0; c < box_min.size(); ++c) {
                bool hit;
                if (!spot) {
                    // The clamp yields the box's point nearest the light, or the light itself when
                    // it is inside. Squared lengths avoid a root, and touching counts as a hit.
                    const glm::vec3 q = glm::clamp(position, box_min[c], box_max[c]);
                    hit = glm::dot(q - position, q - position) <= range * range;
                } else {
                    const glm::vec3 centre = (box_min[c] + box_max[c]) * 0.5f;
                    const f32 radius = glm::length(box_max[c] - centre);
                    const glm::vec3 v = centre - position;
                    const f32 along = glm::dot(v, axis);
                    // Rounding can push the difference slightly below zero for a centre on the
                    // axis; the max keeps the root from giving NaN.
                    const f32 across = std::sqrt(std::max(glm::dot(v, v) - along * along, 0.0f));
                    // Signed distance from the sphere's centre to the cone's side, positive
                    // outside. With a sine of 0.6, a cosine of 0.8 and both along and across 5, it
                    // is 4 - 3 = 1, so a sphere of radius 1 or more still reaches the cone.
                    const f32 distance = cos_half * across - sin_half * along;
                    // The three rejections are beside the cone, past its range and behind its
                    // apex.
                    hit = !(distance > radius || along > radius + range || along < -radius);
                }
                if (hit) {
                    // A full list takes no more lights, but the hit still counts in total.
                    if (counts[c] < 64)
                        lists[c * 64 + counts[c]++] = u16(i);
                    ++total;
                }
            }
        }
        return total;
    }

    GridSize grid;
    std::vector<glm::vec3> box_min, box_max;
    std::vector<u32> counts;
    std::vector<u16> lists;
};

template <class Assign> void run_assignment(benchmark::State &state)
{
    const u32 count = u32(state.range(0));
    const GridSize &grid = GRIDS[state.range(1)];
    const Scene scene = make_scene(count, state.range(2) != 0);
    Assign assign(grid);
    u32 sink = 0;
    // This untimed run also does the one-off work, such as the engine's cluster spheres.
    state.counters["references"] = double(assign.run(scene));
    for (auto _ : state) {
        sink += assign.run(scene);
        benchmark::DoNotOptimize(sink);
    }
    // The rate is inverted into time per run, in seconds: 1000 iterations in 0.05 s give 0.00005.
    state.counters["us_per_run"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate |
                                                                                      benchmark::Counter::kInvert);
}

void engine(benchmark::State &state)
{
    run_assignment<Engine>(state);
}
void brute_force(benchmark::State &state)
{
    run_assignment<BruteForce>(state);
}

void arguments(benchmark::internal::Benchmark *b)
{
    for (i64 spot = 0; spot < 2; ++spot)
        for (i64 grid = 0; grid < 2; ++grid)
            for (u32 count : LIGHT_COUNTS)
                b->Args({i64(count), grid, spot});
    b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(engine)->Apply(arguments);
BENCHMARK(brute_force)->Apply(arguments);

} // namespace bench_clustered

int main(int argc, char **argv)
{
    using namespace bench_clustered;
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    ironfern::memory_startup();
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bool goal = true;
    for (int spot = 0; spot < 2; ++spot)
        for (int grid = 0; grid < 2; ++grid)
            for (u32 count : LIGHT_COUNTS) {
                const std::string args = "/" + std::to_string(count) + "/" + std::to_string(grid) + "/" +
                                         std::to_string(spot);
                const double e = reporter.time_of("engine" + args), b = reporter.time_of("brute_force" + args);
                // A pair lacking a positive time on either side is left out, which also guards the
                // division b / e.
                if (e <= 0 || b <= 0)
                    continue;
                const GridSize &g = GRIDS[grid];
                std::printf("%s %4u lights, %2u x %2u x %2u: engine %9.1f us, brute force %10.1f us, ratio %6.1f\n",
                            spot ? "spot" : "omni", count, g.columns, g.rows, g.slices, e, b, b / e);
                // Every measured 1024-light pair must pass: 9000 us against 400 us is 22.5 and
                // does, 7000 us is 17.5 and does not.
                if (count == 1024 && b / e < 20)
                    goal = false;
            }
    std::printf("goal (>= 20x the brute force at 1024 lights): %s\n", goal ? "met" : "NOT met");
    benchmark::Shutdown();
    // A missed goal shows only in the printed line, not in the exit code.
    return 0;
}
