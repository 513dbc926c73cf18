// The broadphase for 200, 1,000 and 10,000 spheres (radius 0.5 to 1, about one per 16 square units, query radius 2)
// against a brute-force scan and Bullet's btDbvt (libbullet-dev) over the spheres' boxes:
//  - query: Broadphase::query against the scan and against collideTV with the query sphere's box followed by the
//    same distance test;
//  - pairs: find_intersecting_pairs at distance 1 against the scan of all pairs and against collideTT of the tree
//    with itself over boxes of half-size 1 (the same cube test).
// After the runs a table prints the others' times relative to the engine's (> 1 means the engine is faster).
#include "foundation/memory.h"
#include "physics/broadphase.h"

#include "support/bench_support.h"

#include <BulletCollision/BroadphaseCollision/btDbvt.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace bench_broadphase {

using ironfern::f32;
using ironfern::i32;
using ironfern::u32;
using ironfern::Vector3;

// Compares a broadphase with a brute-force scan and Bullet's tree on two jobs, finding the spheres
// near a query sphere and finding close pairs. Each Scene loads the same random spheres into all
// the structures, and the benchmarks for one size share it, so they answer the same question on
// the same data. Result lists are cleared and reused between iterations. The reporter finds times
// by name and divides the others by the engine's. main builds the scenes before any timing and
// leaves without running static destructors.
constexpr u32 QUERIES = 1024;
constexpr f32 QUERY_RADIUS = 2.0f;
constexpr f32 PAIR_DISTANCE = 1.0f;

// Declared ahead of the scenes, whose broadphases keep using it.
bench_support::MallocAllocator g_allocator;

// Index i means the same sphere in points, radii and both trees. The spheres tree holds boxes
// around the real radii, the cubes tree boxes of half size PAIR_DISTANCE.
struct Scene {
    u32 count;
    std::vector<Vector3> points;
    std::vector<f32> radii;
    std::vector<Vector3> queries;
    ironfern::Broadphase broadphase;
    btDbvt spheres, cubes;

    explicit Scene(u32 n) : count(n), broadphase(g_allocator, 1.0f, i32(n))
    {
        std::mt19937 random(n);
        // Keeps the density constant as n grows: 10,000 spheres get a side of 400, so 160,000
        // square units or 16 each.
        const f32 side = std::sqrt(f32(n) * 16.0f);
        std::uniform_real_distribution<f32> coordinate(0.0f, side), radius(0.5f, 1.0f), height(-1.0f, 1.0f);
        for (u32 i = 0; i < n; ++i) {
            points.push_back({coordinate(random), coordinate(random), height(random)});
            radii.push_back(radius(random));
            // The broadphase stores i + 1, so its first entry is not a null pointer, while the
            // trees store i itself. These are numbers in pointer form and must not be
            // dereferenced.
            broadphase.add(reinterpret_cast<void *>(uintptr_t(i + 1)), points[i], radii[i]);
            const btVector3 c(points[i].x, points[i].y, points[i].z);
            spheres.insert(btDbvtVolume::FromCR(c, radii[i]), reinterpret_cast<void *>(uintptr_t(i)));
            cubes.insert(btDbvtVolume::FromCR(c, PAIR_DISTANCE), reinterpret_cast<void *>(uintptr_t(i)));
        }
        // Drawn from the same ranges as the spheres, so queries land inside the populated area.
        for (u32 i = 0; i < QUERIES; ++i)
            queries.push_back({coordinate(random), coordinate(random), height(random)});
    }
};

Scene &scene(u32 n)
{
    // The first call builds all three scenes, whichever size is asked for. A size other than 200
    // or 1000 gets the largest scene.
    static Scene s200(200), s1k(1000), s10k(10000);
    return n == 200 ? s200 : n == 1000 ? s1k : s10k;
}

bool overlaps(const Vector3 &p, f32 r, const Vector3 &q, f32 s)
{
    const f32 dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
    // Strict, so spheres that just touch do not count. Radii 2 and 0.75 overlap at distance 2.7
    // but not at 2.75.
    return std::sqrt(dx * dx + dy * dy + dz * dz) < r + s;
}

void query(benchmark::State &state)
{
    Scene &s = scene(u32(state.range(0)));
    ironfern::Array<ironfern::BroadphaseEntry> out(g_allocator);
    u32 i = 0;
    for (auto _ : state) {
        out.clear();
        s.broadphase.query(s.queries[i], QUERY_RADIUS, out);
        benchmark::DoNotOptimize(out.data());
        // Cycles through the prepared queries, so a time averages over many places instead of one.
        i = (i + 1) % QUERIES;
    }
}

void query_scan(benchmark::State &state)
{
    Scene &s = scene(u32(state.range(0)));
    std::vector<u32> out;
    u32 i = 0;
    for (auto _ : state) {
        out.clear();
        const Vector3 &q = s.queries[i];
        // Tests every sphere, so its cost grows linearly with the count.
        for (u32 e = 0; e < s.count; ++e)
            if (overlaps(q, QUERY_RADIUS, s.points[e], s.radii[e]))
                out.push_back(e);
        benchmark::DoNotOptimize(out.data());
        i = (i + 1) % QUERIES;
    }
}

// Receives each leaf whose box meets the query box. Boxes also meet where the spheres do not, near
// the corners, so the distance test removes those.
struct QueryCollector : btDbvt::ICollide {
    const Scene *scene = nullptr;
    Vector3 centre{};
    std::vector<u32> out;
    void Process(const btDbvtNode *leaf) override
    {
        const u32 e = u32(uintptr_t(leaf->data));
        if (overlaps(centre, QUERY_RADIUS, scene->points[e], scene->radii[e]))
            out.push_back(e);
    }
};

void query_dbvt(benchmark::State &state)
{
    Scene &s = scene(u32(state.range(0)));
    QueryCollector collector;
    collector.scene = &s;
    u32 i = 0;
    for (auto _ : state) {
        collector.out.clear();
        collector.centre = s.queries[i];
        const btVector3 c(collector.centre.x, collector.centre.y, collector.centre.z);
        s.spheres.collideTV(s.spheres.m_root, btDbvtVolume::FromCR(c, QUERY_RADIUS), collector);
        benchmark::DoNotOptimize(collector.out.data());
        i = (i + 1) % QUERIES;
    }
}

void pairs(benchmark::State &state)
{
    Scene &s = scene(u32(state.range(0)));
    ironfern::Array<ironfern::BroadphasePair> out(g_allocator);
    for (auto _ : state) {
        out.clear();
        // Works on the bare points and rebuilds its result on each call; the scene's Broadphase
        // and the radii play no part.
        ironfern::find_intersecting_pairs(s.points.data(), s.count, PAIR_DISTANCE, 0, out);
        benchmark::DoNotOptimize(out.data());
    }
    // The count from the last iteration, shown beside the time so the three pair benchmarks can be
    // checked against each other.
    state.counters["pairs"] = f32(out.size());
}

void pairs_scan(benchmark::State &state)
{
    Scene &s = scene(u32(state.range(0)));
    std::vector<std::pair<u32, u32>> out;
    // Two cubes of half size 1 overlap when their centres are less than 2 apart on every axis: a
    // gap of 1.9 passes, 2.0 does not.
    const f32 w = PAIR_DISTANCE + PAIR_DISTANCE;
    for (auto _ : state) {
        out.clear();
        for (u32 a = 0; a < s.count; ++a)
            for (u32 b = a + 1; b < s.count; ++b)
                if (std::fabs(s.points[a].x - s.points[b].x) < w && std::fabs(s.points[a].y - s.points[b].y) < w &&
                    std::fabs(s.points[a].z - s.points[b].z) < w)
                    out.push_back({a, b});
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["pairs"] = f32(out.size());
}

struct PairCollector : btDbvt::ICollide {
    std::vector<std::pair<const void *, const void *>> out;
    // No further test is needed, as overlapping cubes are the pair condition itself.
    void Process(const btDbvtNode *a, const btDbvtNode *b) override { out.push_back({a->data, b->data}); }
};

void pairs_dbvt(benchmark::State &state)
{
    Scene &s = scene(u32(state.range(0)));
    PairCollector collector;
    for (auto _ : state) {
        collector.out.clear();
        // Colliding the root with itself gives each pair once, without a leaf meeting itself, like
        // the scan.
        s.cubes.collideTT(s.cubes.m_root, s.cubes.m_root, collector);
        benchmark::DoNotOptimize(collector.out.data());
    }
    state.counters["pairs"] = f32(collector.out.size());
}

class RatioReporter : public bench_support::RecordingReporter {
public:
    void print_ratios() const
    {
        std::printf("\nOther times relative to the engine's (> 1: the engine is faster)\n");
        for (const char *n : {"200", "1000", "10000"}) {
            for (const char *kind : {"query", "pairs"}) {
                const double ours = time_of(std::string(kind) + "/" + n);
                const double scan = time_of(std::string(kind) + "_scan/" + n);
                const double dbvt = time_of(std::string(kind) + "_dbvt/" + n);
                // Skips rows without an engine time and avoids dividing by zero. An engine time of
                // 100 ns against a scan of 1500 ns prints 15.00x.
                if (ours > 0)
                    std::printf("%-5s %6s entries  engine %12.1f ns  scan %6.2fx  btDbvt %6.2fx\n", kind, n, ours,
                                scan / ours, dbvt / ours);
            }
        }
    }
};

void register_all()
{
    // The argument becomes part of the name, as in query/200. These sizes must match those in
    // scene and print_ratios.
    for (const int64_t n : {200, 1000, 10000}) {
        benchmark::RegisterBenchmark("query", query)->Arg(n);
        benchmark::RegisterBenchmark("query_scan", query_scan)->Arg(n);
        benchmark::RegisterBenchmark("query_dbvt", query_dbvt)->Arg(n);
        benchmark::RegisterBenchmark("pairs", pairs)->Arg(n);
        benchmark::RegisterBenchmark("pairs_scan", pairs_scan)->Arg(n);
        benchmark::RegisterBenchmark("pairs_dbvt", pairs_dbvt)->Arg(n);
    }
}

} // namespace bench_broadphase

int main(int argc, char **argv)
{
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    // The pair sweep's records live in the thread's scratch memory.
    ironfern::memory_startup();
    // Builds all the scenes now, so their construction does not fall into the first benchmark.
    bench_broadphase::scene(200);
    bench_broadphase::register_all();
    bench_broadphase::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    // _Exit does not flush stdio buffers, so the table could be lost without this. It also skips
    // the destructors of the static scenes.
    std::fflush(stdout);
    std::_Exit(0);
}
