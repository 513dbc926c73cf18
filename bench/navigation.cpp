// The navigation mesh on a 100 x 100 grid of unit squares (10,000 polygons, from the navigation mesh writer of
// tools/writers) against Detour (librecast-dev) built from the same polygons and adjacency in one tile with its
// bounding-volume tree:
//  - point queries: NavigationMesh::find_polygon against dtNavMeshQuery::findNearestPoly (half extents 0.1 across,
//    1 up) at the same random points on the grid;
//  - near searches: search_polygons with max expanded 100 against findPath between the same polygon centres, start
//    and goal 12 steps apart (both reach the goal);
//  - far searches: 100 expansions of search_polygons towards a goal across the grid against findPath with a node
//    pool of 128 (each ends with a partial path).
//  - merging: merge_navigation_meshes of four square grids placed 2 x 2 (1,024, 4,096 and 16,384 polygons in all,
//    borders stitched, a new tree built) against Recast's rcMergePolyMeshes of the same grids as rcPolyMesh tiles
//    (vertices welded, adjacency rebuilt, no tree).
// After the runs a table prints the other side's time relative to the engine's (> 1 means the engine is faster).
#include "foundation/memory.h"
#include "physics/navigation_merge.h"
#include "physics/navigation_mesh.h"
#include "writers/navigation_mesh_writer.h"

#include "support/bench_support.h"

#include <recastnavigation/DetourNavMesh.h>
#include <recastnavigation/DetourNavMeshBuilder.h>
#include <recastnavigation/DetourNavMeshQuery.h>
#include <recastnavigation/Recast.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace bench_navigation {

using ironfern::f32;
using ironfern::i32;
using ironfern::i64;
using ironfern::u16;
using ironfern::u32;
using ironfern::u8;
using ironfern::Vector3;

// Polygons are numbered row by row, so the square at (x, y) is y * SIDE + x; (3, 2) is 203. The
// search pairs depend on this numbering.
constexpr u32 SIDE = 100;
constexpr u32 POINTS = 4096;
constexpr u32 PAIRS = 512;

// Shared by the mesh, the search paths and the merged blobs, so a merge result has to be given
// back here.
bench_support::MallocAllocator g_allocator;

// Holds one grid in both forms. The Detour mesh is filled from the constructed engine mesh, so
// polygon p of the engine is reference base + p in Detour, and the pairs can be stored as plain
// engine indices for both sides.
struct Scene {
    ironfern::test::NavigationMeshSource source = ironfern::test::navigation_grid(SIDE, SIDE);
    std::vector<u32> words;
    ironfern::NavigationMesh mesh;
    dtNavMesh *detour = nullptr;
    dtNavMeshQuery *query = nullptr;
    dtNavMeshQuery *small_query = nullptr;
    dtPolyRef base = 0;
    std::vector<Vector3> points;
    std::vector<std::pair<i32, i32>> near_pairs, far_pairs;

    // The order matters: build_detour reads polygons out of the constructed mesh, and
    // check_agreement needs both meshes, the points and the near pairs.
    Scene()
    {
        const std::vector<u8> bytes = ironfern::test::write_navigation_mesh(source);
        // Rounds up to whole words, so 10 bytes take 3 words. The u32 storage gives the blob
        // four-byte alignment, while construct still gets the exact byte count.
        words.resize((bytes.size() + 3) / 4);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        if (!mesh.construct(g_allocator, ironfern::Matrix4x4::identity(), words.data(), bytes.size(), "bench"))
            std::abort();
        build_detour(bytes);
        // A fixed seed repeats the same points and pairs from run to run, and both sides draw from
        // the one stored set.
        std::mt19937 random(11);
        std::uniform_real_distribution<f32> coordinate(0.0f, f32(SIDE));
        for (u32 i = 0; i < POINTS; ++i)
            points.push_back({coordinate(random), coordinate(random), 0.0f});
        std::uniform_int_distribution<i32> cell(0, i32(SIDE) - 1);
        // Draws until PAIRS pairs are accepted, so rejected ones do not shorten the list that the
        // loops index modulo PAIRS.
        while (near_pairs.size() < PAIRS) {
            const i32 x = cell(random), y = cell(random);
            // dx falls in 0 to 12 and dy takes the rest, so the steps always add up to 12: a draw
            // of 37 gives dx = 11 and dy = 1.
            const i32 dx = cell(random) % 13, dy = 12 - dx;
            const i32 gx = x + (random() & 1 ? dx : -dx), gy = y + (random() & 1 ? dy : -dy);
            // A goal off the grid is thrown away, not clamped, because clamping would shorten the
            // distance.
            if (gx < 0 || gy < 0 || gx >= i32(SIDE) || gy >= i32(SIDE))
                continue;
            // From (10, 5) with dx = 11 and dy = 1, both positive, the goal is (21, 6) and the
            // pair is 510 and 621.
            near_pairs.push_back({y * i32(SIDE) + x, gy * i32(SIDE) + gx});
        }
        while (far_pairs.size() < PAIRS) {
            const i32 a = cell(random) * i32(SIDE) + cell(random), b = cell(random) * i32(SIDE) + cell(random);
            // Column and row are taken back out of the index and their differences summed. 203 is
            // (3, 2) and 5040 is (40, 50), so that pair is 37 + 48 = 85 steps apart and is kept.
            if (std::abs(a % i32(SIDE) - b % i32(SIDE)) + std::abs(a / i32(SIDE) - b / i32(SIDE)) >= 60)
                far_pairs.push_back({a, b});
        }
        check_agreement();
    }
    // The queries refer to the Detour mesh, so they are freed before it.
    ~Scene()
    {
        mesh.destroy();
        dtFreeNavMeshQuery(small_query);
        dtFreeNavMeshQuery(query);
        dtFreeNavMesh(detour);
    }

    // Detour is y-up: (x, y, z) here is (x, z, y) there; quantised at 0.5 across and 0.1 up. The mirror turns the
    // counter-clockwise polygons clockwise seen from above, Detour's winding, without reordering them.
    void build_detour(const std::vector<u8> &)
    {
        // Must equal the number of vertex and neighbour entries read per polygon below, and may
        // not exceed Detour's limit of 6 vertices per polygon.
        const u32 nvp = 6;
        std::vector<unsigned short> verts, polys;
        for (const Vector3 &v : source.vertices) {
            // Detour restores a coordinate as bmin + value * cs, so x = 3 is stored as 6. Corners
            // on whole units lose nothing, and the largest value here is 200, far inside 16 bits.
            verts.push_back((unsigned short)(v.x / 0.5f));
            verts.push_back((unsigned short)(v.z / 0.1f));
            verts.push_back((unsigned short)(v.y / 0.5f));
        }
        const ironfern::NavigationPolygon *polygons = mesh.data().polygons();
        for (u32 p = 0; p < mesh.polygon_count(); ++p) {
            // Detour expects the vertex indices of a polygon followed by its neighbours, 12
            // entries in all with nvp = 6, so polygon p starts at 12 * p.
            for (u32 s = 0; s < nvp; ++s)
                polys.push_back(polygons[p].vertices[s]);
            for (u32 s = 0; s < nvp; ++s)
                polys.push_back(polygons[p].neighbours[s]);
        }
        // The default dtQueryFilter accepts a polygon when it shares a flag with the include mask;
        // with flags of 0 the queries would pass over the whole grid.
        std::vector<unsigned short> flags(mesh.polygon_count(), 1);
        // The default filter gives area 0 a cost of 1, so path cost is plain distance.
        std::vector<unsigned char> areas(mesh.polygon_count(), 0);
        dtNavMeshCreateParams params;
        // Zeroed fields leave out the detail mesh and off-mesh connections; Detour then makes
        // simple detail triangles from the polygons.
        std::memset(&params, 0, sizeof params);
        params.verts = verts.data();
        params.vertCount = int(source.vertices.size());
        params.polys = polys.data();
        params.polyFlags = flags.data();
        params.polyAreas = areas.data();
        params.polyCount = int(mesh.polygon_count());
        params.nvp = int(nvp);
        params.walkableHeight = 2.0f;
        params.walkableRadius = 0.5f;
        params.walkableClimb = 0.5f;
        params.bmin[0] = 0.0f;
        params.bmin[1] = -1.0f;
        params.bmin[2] = 0.0f;
        params.bmax[0] = f32(SIDE);
        params.bmax[1] = 1.0f;
        params.bmax[2] = f32(SIDE);
        // Cell sizes have to match the divisors used on the vertices above, or the grid would come
        // out scaled.
        params.cs = 0.5f;
        params.ch = 0.1f;
        params.buildBvTree = true;
        unsigned char *data = nullptr;
        int size = 0;
        if (!dtCreateNavMeshData(&params, &data, &size))
            std::abort();
        detour = dtAllocNavMesh();
        // The flag hands data to the mesh, which frees it together with the tile.
        if (dtStatusFailed(detour->init(data, size, DT_TILE_FREE_DATA)))
            std::abort();
        query = dtAllocNavMeshQuery();
        small_query = dtAllocNavMeshQuery();
        // The second argument is the size of the node pool. With 128 nodes a far search runs out
        // and returns a partial path, which puts its work near the engine's 100 expansions.
        if (dtStatusFailed(query->init(detour, 4096)) || dtStatusFailed(small_query->init(detour, 128)))
            std::abort();
        // The const pointer selects the public getTile; the non-const overload is private to
        // dtNavMesh.
        const dtNavMesh *built = detour;
        // The polygon index takes the lowest bits of a Detour reference, so adding p to the
        // reference of polygon 0 names polygon p.
        base = built->getPolyRefBase(built->getTile(0));
    }

    // Swaps the second and third coordinates: (3, 4, 0) becomes (3, 0, 4).
    static void to_detour(const Vector3 &v, float *out)
    {
        out[0] = v.x;
        out[1] = v.z;
        out[2] = v.y;
    }

    // The two sides answer the same polygons and reach the same goals, or the comparison would mean nothing.
    void check_agreement()
    {
        dtQueryFilter filter;
        const float extents[3] = {0.1f, 1.0f, 0.1f};
        u32 same = 0;
        for (const Vector3 &p : points) {
            float centre[3], nearest[3];
            to_detour(p, centre);
            // Zero is Detour's null reference, so a query that finds nothing does not count as
            // agreement.
            dtPolyRef ref = 0;
            query->findNearestPoly(centre, extents, &filter, &ref, nearest);
            same += ref == base + dtPolyRef(mesh.find_polygon(p));
        }
        u32 ours = 0, theirs = 0;
        // These parameters keep their defaults, whereas the timed searches set max_expanded to
        // 100.
        ironfern::NavigationSearchParameters parameters;
        for (auto [a, b] : near_pairs) {
            ironfern::Array<i32> path(g_allocator);
            ours += mesh.search_polygons(a, b, parameters, path);
            dtPolyRef result[256];
            int count = 0;
            float from[3], to[3];
            to_detour(mesh.polygon_center(a), from);
            to_detour(mesh.polygon_center(b), to);
            query->findPath(base + dtPolyRef(a), base + dtPolyRef(b), from, to, &filter, result, &count, 256);
            // findPath also returns partial paths, so the goal counts as reached when the last
            // polygon is the goal itself. A direct path of 12 steps has 13 polygons, well within
            // the 256 entries.
            theirs += count > 0 && result[count - 1] == base + dtPolyRef(b);
        }
        std::printf("agreement: find_polygon = findNearestPoly at %u of %u points; near searches reach the goal: "
                    "engine %u, Detour %u of %u\n",
                    same, POINTS, ours, theirs, PAIRS);
    }
};

// Built on the first call. main makes that call before any run, so neither the construction nor
// the agreement check is timed.
Scene &scene()
{
    static Scene s;
    return s;
}

void find_polygon(benchmark::State &state)
{
    Scene &s = scene();
    u32 i = 0;
    i32 sum = 0;
    for (auto _ : state) {
        // Summing the results and handing the sum to DoNotOptimize keeps the lookups from being
        // removed.
        sum += s.mesh.find_polygon(s.points[i]);
        i = (i + 1) % POINTS;
    }
    benchmark::DoNotOptimize(sum);
}

void find_nearest_poly(benchmark::State &state)
{
    Scene &s = scene();
    dtQueryFilter filter;
    const float extents[3] = {0.1f, 1.0f, 0.1f};
    u32 i = 0;
    dtPolyRef sum = 0;
    for (auto _ : state) {
        float centre[3], nearest[3];
        // The axis swap is inside the timed loop, so it counts towards Detour's query time.
        Scene::to_detour(s.points[i], centre);
        dtPolyRef ref = 0;
        s.query->findNearestPoly(centre, extents, &filter, &ref, nearest);
        sum += ref;
        i = (i + 1) % POINTS;
    }
    benchmark::DoNotOptimize(sum);
}

// FAR picks the list of pairs; the expansion limit is the same for both, so near and far differ in
// distance alone.
template <bool FAR> void search(benchmark::State &state)
{
    Scene &s = scene();
    const auto &pairs = FAR ? s.far_pairs : s.near_pairs;
    ironfern::NavigationSearchParameters parameters;
    parameters.max_expanded = 100;
    ironfern::Array<i32> path(g_allocator);
    u32 i = 0;
    for (auto _ : state) {
        // Each search starts from an empty path, whatever the previous one left.
        path.clear();
        s.mesh.search_polygons(pairs[i].first, pairs[i].second, parameters, path);
        benchmark::DoNotOptimize(path.data());
        i = (i + 1) % PAIRS;
    }
}

template <bool FAR> void find_path(benchmark::State &state)
{
    Scene &s = scene();
    const auto &pairs = FAR ? s.far_pairs : s.near_pairs;
    // Far searches take the query with the small pool; near ones have nodes enough to reach the
    // goal.
    dtNavMeshQuery *query = FAR ? s.small_query : s.query;
    dtQueryFilter filter;
    dtPolyRef result[256];
    u32 i = 0;
    for (auto _ : state) {
        // The engine's search starts from the polygon centres too, computed per call.
        float from[3], to[3];
        Scene::to_detour(s.mesh.polygon_center(pairs[i].first), from);
        Scene::to_detour(s.mesh.polygon_center(pairs[i].second), to);
        int count = 0;
        query->findPath(s.base + dtPolyRef(pairs[i].first), s.base + dtPolyRef(pairs[i].second), from, to, &filter,
                        result, &count, 256);
        benchmark::DoNotOptimize(result[0]);
        i = (i + 1) % PAIRS;
    }
}

// Four grids of side x side unit squares, tile i at (side * (i % 2), side * (i / 2)); the same polygons as engine
// blobs and as Recast tiles (y-up, quantised at 0.5 across and 0.1 up, placed by their bounds).
struct MergeScene {
    u32 side;
    std::vector<std::vector<u32>> blobs;
    std::vector<const ironfern::NavigationMeshData *> data;
    std::vector<ironfern::Matrix4x4> transforms;
    std::vector<rcPolyMesh *> tiles;

    // Copies the same blob four times and differs the tiles by their transforms alone; the Recast
    // tiles get the same offsets through their bounds.
    explicit MergeScene(u32 side_) : side(side_)
    {
        const ironfern::test::NavigationMeshSource source = ironfern::test::navigation_grid(side, side);
        const std::vector<u8> bytes = ironfern::test::write_navigation_mesh(source);
        for (u32 i = 0; i < 4; ++i) {
            blobs.emplace_back((bytes.size() + 3) / 4);
            std::memcpy(blobs.back().data(), bytes.data(), bytes.size());
            // Points into the heap buffer of the inner vector. When blobs grows, the inner vectors
            // are moved and keep their buffers, so earlier pointers stay valid.
            data.push_back(reinterpret_cast<const ironfern::NavigationMeshData *>(blobs.back().data()));
            ironfern::Matrix4x4 t = ironfern::Matrix4x4::identity();
            // For side 16 and i = 2 the offset is (0, 16): 2 % 2 = 0 and 2 / 2 = 1.
            t.m[12] = f32(side * (i % 2));
            t.m[13] = f32(side * (i / 2));
            transforms.push_back(t);
            tiles.push_back(recast_tile(*data.back(), t.m[12], t.m[13]));
        }
    }
    ~MergeScene()
    {
        for (rcPolyMesh *tile : tiles)
            rcFreePolyMesh(tile);
    }

    rcPolyMesh *recast_tile(const ironfern::NavigationMeshData &d, f32 x, f32 y) const
    {
        const int nvp = 6;
        rcPolyMesh *m = rcAllocPolyMesh();
        m->nverts = int(d.vertex_count);
        m->npolys = m->maxpolys = int(d.polygon_count);
        m->nvp = nvp;
        m->cs = 0.5f;
        m->ch = 0.1f;
        // The merge shifts vertices by the distance between tile bounds in cells. A tile at x = 16
        // moves by 32 cells, so its left edge falls on the right edge of the tile beside it and
        // the vertices weld.
        m->bmin[0] = x;
        m->bmin[1] = -1.0f;
        m->bmin[2] = y;
        m->bmax[0] = x + f32(side);
        m->bmax[1] = 1.0f;
        m->bmax[2] = y + f32(side);
        // rcFreePolyMesh releases these arrays through Recast's allocator, which is malloc and
        // free by default, so they must come from malloc or calloc and not from new.
        m->verts = static_cast<unsigned short *>(std::malloc(sizeof(unsigned short) * 3 * d.vertex_count));
        m->polys = static_cast<unsigned short *>(std::malloc(sizeof(unsigned short) * 2 * nvp * d.polygon_count));
        m->regs = static_cast<unsigned short *>(std::calloc(d.polygon_count, sizeof(unsigned short)));
        m->flags = static_cast<unsigned short *>(std::calloc(d.polygon_count, sizeof(unsigned short)));
        m->areas = static_cast<unsigned char *>(std::calloc(d.polygon_count, 1));
        for (u32 v = 0; v < d.vertex_count; ++v) {
            m->verts[3 * v] = (unsigned short)(d.vertices()[v].x / 0.5f);
            // Heights count from bmin[1] = -1 in steps of 0.1, so z = 0 is stored as 10.
            m->verts[3 * v + 1] = (unsigned short)((d.vertices()[v].z + 1.0f) / 0.1f);
            m->verts[3 * v + 2] = (unsigned short)(d.vertices()[v].y / 0.5f);
        }
        for (u32 p = 0; p < d.polygon_count; ++p)
            for (int s = 0; s < nvp; ++s) {
                m->polys[p * 2 * nvp + s] = d.polygons()[p].vertices[s];
                // Neighbours follow the six vertices: polygon 2 has its vertices at 24 to 29 and
                // its neighbours at 30 to 35.
                m->polys[p * 2 * nvp + nvp + s] = d.polygons()[p].neighbours[s];
            }
        return m;
    }
};

MergeScene &merge_scene(u32 side)
{
    // The first call builds all three scenes, whichever side is asked for. Callers fetch the scene
    // before their timed loop, so this is not measured.
    static MergeScene s16(16), s32(32), s64(64);
    return side == 16 ? s16 : side == 32 ? s32 : s64;
}

void merge(benchmark::State &state)
{
    MergeScene &s = merge_scene(u32(state.range(0)));
    for (auto _ : state) {
        ironfern::NavigationMeshData *merged =
            ironfern::merge_navigation_meshes(g_allocator, 4, s.data.data(), s.transforms.data(), 0.1f);
        benchmark::DoNotOptimize(merged);
        // The result is freed inside the loop, so the engine's time includes the release, as
        // Recast's does below.
        g_allocator.deallocate(merged);
    }
}

void recast_merge(benchmark::State &state)
{
    MergeScene &s = merge_scene(u32(state.range(0)));
    // false turns off the context's logging and timers, which would otherwise add to the measured
    // time.
    rcContext context(false);
    for (auto _ : state) {
        // The destination must be empty; rcMergePolyMeshes allocates its arrays itself.
        rcPolyMesh *merged = rcAllocPolyMesh();
        if (!rcMergePolyMeshes(&context, s.tiles.data(), 4, *merged))
            std::abort();
        benchmark::DoNotOptimize(merged->polys);
        rcFreePolyMesh(merged);
    }
}

class RatioReporter : public bench_support::RecordingReporter {
public:
    // Looks times up by name, so the strings here must match those in register_all. A row without
    // a time for the engine, for instance after a filter, is left out.
    void print_ratios() const
    {
        std::printf("\nDetour's time relative to the engine's (> 1: the engine is faster)\n");
        const char *rows[][3] = {{"point query", "find_polygon", "findNearestPoly"},
                                 {"near search", "search/near", "findPath/near"},
                                 {"far search, 100 expanded", "search/far", "findPath/far"}};
        for (const auto &row : rows) {
            const double ours = time_of(row[1]), theirs = time_of(row[2]);
            if (ours > 0)
                std::printf("%-26s engine %9.1f ns  Detour %9.1f ns  %6.2fx\n", row[0], ours, theirs, theirs / ours);
        }
        std::printf("\nRecast's merge time relative to the engine's (> 1: the engine is faster)\n");
        for (const char *side : {"16", "32", "64"}) {
            // The benchmark library appends the argument to the name, so merge with Arg(16) is
            // recorded as merge/16.
            const double ours = time_of(std::string("merge/") + side);
            const double theirs = time_of(std::string("rcMergePolyMeshes/") + side);
            if (ours > 0)
                std::printf("merge, 4 grids of side %-3s engine %11.1f us  Recast %9.1f us  %8.4fx\n", side, ours,
                            theirs, theirs / ours);
        }
    }
};

void register_all()
{
    benchmark::RegisterBenchmark("find_polygon", find_polygon);
    benchmark::RegisterBenchmark("findNearestPoly", find_nearest_poly);
    benchmark::RegisterBenchmark("search/near", search<false>);
    benchmark::RegisterBenchmark("findPath/near", find_path<false>);
    benchmark::RegisterBenchmark("search/far", search<true>);
    benchmark::RegisterBenchmark("findPath/far", find_path<true>);
    for (const i64 side : {16, 32, 64}) {
        // The unit set here is the one the ratio table prints as us; the other runs stay in
        // nanoseconds.
        benchmark::RegisterBenchmark("merge", merge)->Arg(side)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("rcMergePolyMeshes", recast_merge)->Arg(side)->Unit(benchmark::kMicrosecond);
    }
}

} // namespace bench_navigation

int main(int argc, char **argv)
{
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    // The search's open list lives in the thread's scratch memory.
    ironfern::memory_startup();
    // Built here because check_agreement already runs searches and needs the memory set up above.
    bench_navigation::scene();
    bench_navigation::register_all();
    bench_navigation::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    // The scene stays until the process ends: its teardown is not measured.
    std::fflush(stdout);
    // _Exit runs no static destructors and does not flush stdio, which is why stdout is flushed
    // just before.
    std::_Exit(0);
}
