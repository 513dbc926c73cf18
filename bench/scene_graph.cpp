// Scene-graph world-transform updates against glm and oneTBB, in one run:
//   (a) scene_graph_update_dirty on one thread over graphs of 16, 64 and 256 nodes (random trees, parents before
//       children, the root marked dirty so every node is recomputed), over a data set that fits the caches (256 KB)
//       and one of over 100 MB, next to the same products written with glm (world[i] = world[parent] * local
//       matrix, glm's column-major view of the same row-major bytes) over the same arrays. Nodes/s and bytes/s
//       (local pose and link read, world matrix written: 132 bytes a node); the glm loop writes the same bits.
//   (b) SceneGraphUpdateJobs::run over 10^4 and 10^5 graphs of 16 nodes on 1, 2, 4 and 8 threads (the engine's
//       pool has threads - 1 workers and the waiting thread works too) next to tbb::parallel_for, in a task_arena of
//       the same concurrency, calling the same per-graph work (clear the changed bits, scene_graph_update_dirty), and
//       next to the same job kernel split into 8 jobs per thread instead of the engine's fixed {20, 20, 4}.
// Tables of ratios follow the runs (> 1: the engine is faster); with --benchmark_repetitions they use the medians.
// Absolute times are noise on a shared machine; compare the ratios of one run, there with
// --benchmark_repetitions=8 --benchmark_enable_random_interleaving=true so that every side meets the same load.
#include "foundation/job_manager.h"
#include "foundation/system_allocator.h"
#include "foundation/temp_memory_pool.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "os/thread.h"
#include "scene/scene_graph.h"
#include "scene/scene_graph_update_kernels.h"
#include "support/bench_support.h"
#include "world/scene_graph_update_jobs.h"

#include <benchmark/benchmark.h>
#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>
#include <unistd.h>

namespace bench_scene_graph {

using ironfern::BitArray;
using ironfern::LocalTransform;
using ironfern::Matrix4x4;
using ironfern::SceneGraph;
using ironfern::u32;
using ironfern::u64;

constexpr u64 BYTES_PER_NODE = sizeof(LocalTransform) + sizeof(Matrix4x4) + sizeof(u32);
constexpr u64 CACHE_BYTES = 256 << 10;
// 116 MB of node data, so that the set of 256-node graphs, rounded to whole graphs, still passes 100 MB.
constexpr u64 LARGE_BYTES = u64(116) << 20;

bench_support::MallocAllocator g_malloc;
ironfern::SystemAllocator g_system("bench_system");
ironfern::ProxyAllocator g_thread_allocator("thread", g_system, 1);
std::unique_ptr<ironfern::ThreadRegistry> g_registry;

// ---------------------------------------------------------------------------------------------------------------
// Graphs
// ---------------------------------------------------------------------------------------------------------------

void fill_graph(SceneGraph &g, std::mt19937 &random)
{
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (u32 i = 0; i < g.node_count; ++i) {
        // A normalised rotation about a random axis and a uniform scale: values stay finite however deep the tree.
        float ax = unit(random), ay = unit(random), az = unit(random) + 2.0f;
        const float l = std::sqrt(ax * ax + ay * ay + az * az);
        ax /= l, ay /= l, az /= l;
        const float a = unit(random), c = std::cos(a), s = std::sin(a), t = 1.0f - c;
        LocalTransform &p = g.local[i];
        p.rotation = {{t * ax * ax + c, t * ax * ay + s * az, t * ax * az - s * ay, t * ax * ay - s * az,
                       t * ay * ay + c, t * ay * az + s * ax, t * ax * az + s * ay, t * ay * az - s * ax,
                       t * az * az + c}};
        p.position = {unit(random), unit(random), unit(random)};
        const float k = 1.0f + 0.01f * unit(random);
        p.scale = {k, k, k};
        p.pad = 0.0f;
        g.links[i] = i == 0 ? ironfern::make_link(0, 0) : ironfern::make_link(1, random() % i);
        g.names[i] = ironfern::IdString32::from_id(i);
    }
    g.dirty.set_all();
    g.update();
}

struct GraphSet {
    std::vector<std::unique_ptr<SceneGraph>> graphs;
    std::vector<SceneGraph *> pointers;
    u64 nodes = 0;
};

// Graphs of node_count nodes until their node data reaches bytes; built once per shape, kept for the whole run.
GraphSet &graph_set(u32 node_count, u64 bytes)
{
    static std::map<std::pair<u32, u64>, GraphSet> sets;
    GraphSet &set = sets[{node_count, bytes}];
    if (set.graphs.empty()) {
        std::mt19937 random(node_count * 7919u + u32(bytes >> 10));
        const u64 count = (bytes + node_count * BYTES_PER_NODE - 1) / (node_count * BYTES_PER_NODE);
        for (u64 i = 0; i < count; ++i) {
            set.graphs.push_back(std::make_unique<SceneGraph>(node_count, g_malloc));
            fill_graph(*set.graphs.back(), random);
            set.pointers.push_back(set.graphs.back().get());
            set.nodes += node_count;
        }
    }
    return set;
}

inline void mark_roots(GraphSet &set)
{
    for (SceneGraph *g : set.pointers)
        g->mark_dirty(0);
}

// ---------------------------------------------------------------------------------------------------------------
// (a) one thread: the kernel against glm
// ---------------------------------------------------------------------------------------------------------------

// The same products in glm: the local matrix built from rotation rows times scale and the position, then
// parent * local in glm's column-vector order, which over row-major bytes is the engine's local x parent.
inline void glm_update(SceneGraph &g)
{
    const LocalTransform *locals = g.local;
    const u32 *links = g.links;
    glm::mat4 *worlds = reinterpret_cast<glm::mat4 *>(g.world);
    for (u32 i = 0; i < g.node_count; ++i) {
        const LocalTransform &t = locals[i];
        const float *r = t.rotation.m;
        const glm::mat4 local(glm::vec4(r[0] * t.scale.x, r[1] * t.scale.x, r[2] * t.scale.x, 0.0f),
                              glm::vec4(r[3] * t.scale.y, r[4] * t.scale.y, r[5] * t.scale.y, 0.0f),
                              glm::vec4(r[6] * t.scale.z, r[7] * t.scale.z, r[8] * t.scale.z, 0.0f),
                              glm::vec4(t.position.x, t.position.y, t.position.z, 1.0f));
        const u32 link = links[i];
        if (ironfern::link_kind(link) == ironfern::LINK_PARENT)
            worlds[i] = worlds[ironfern::link_parent(link)] * local;
        else
            worlds[i] = local;
    }
}

void set_counters(benchmark::State &state, const GraphSet &set)
{
    state.SetItemsProcessed(int64_t(state.iterations() * set.nodes));
    state.SetBytesProcessed(int64_t(state.iterations() * set.nodes * BYTES_PER_NODE));
}

void kernel_engine(benchmark::State &state)
{
    GraphSet &set = graph_set(u32(state.range(0)), u64(state.range(1)));
    std::vector<std::unique_ptr<BitArray>> changed;
    for (size_t i = 0; i < set.pointers.size(); ++i) {
        changed.push_back(std::make_unique<BitArray>(g_malloc));
        changed.back()->resize(BitArray::bits_for_nodes(set.pointers[i]->node_count));
    }
    for (auto _ : state) {
        for (size_t i = 0; i < set.pointers.size(); ++i) {
            SceneGraph &g = *set.pointers[i];
            g.mark_dirty(0);
            changed[i]->clear_all();
            ironfern::scene_graph_update_dirty(g.node_count, g.local, g.links, g.world, g.dirty, changed[i].get());
        }
        benchmark::ClobberMemory();
    }
    set_counters(state, set);
}

void kernel_glm(benchmark::State &state)
{
    GraphSet &set = graph_set(u32(state.range(0)), u64(state.range(1)));
    for (auto _ : state) {
        for (SceneGraph *g : set.pointers)
            glm_update(*g);
        benchmark::ClobberMemory();
    }
    set_counters(state, set);
}

// Both sides must write the same bits, or the comparison is of different work.
bool glm_matches_engine()
{
    GraphSet &set = graph_set(64, CACHE_BYTES);
    SceneGraph &g = *set.pointers[0];
    g.dirty.set_all();
    g.update();
    std::vector<Matrix4x4> engine(g.world, g.world + g.node_count);
    glm_update(g);
    return std::memcmp(engine.data(), g.world, engine.size() * sizeof(Matrix4x4)) == 0;
}

// ---------------------------------------------------------------------------------------------------------------
// (b) many graphs: SceneGraphUpdateJobs::run against tbb::parallel_for
// ---------------------------------------------------------------------------------------------------------------

constexpr u32 UNIT_NODES = 16;

struct Engine {
    std::unique_ptr<ironfern::ThreadPool> pool;
    std::unique_ptr<ironfern::JobManager> jobs;
    std::unique_ptr<ironfern::SceneGraphUpdateJobs> scene_graph_jobs;
};

Engine &engine(u32 threads)
{
    static std::map<u32, Engine> engines;
    Engine &e = engines[threads];
    if (!e.pool) {
        e.pool = std::make_unique<ironfern::ThreadPool>(g_system, threads - 1, *g_registry, 0);
        e.jobs = std::make_unique<ironfern::JobManager>(g_system, *e.pool);
        e.scene_graph_jobs = std::make_unique<ironfern::SceneGraphUpdateJobs>(*e.jobs);
    }
    return e;
}

tbb::task_arena &arena(u32 threads)
{
    static std::map<u32, std::unique_ptr<tbb::task_arena>> arenas;
    std::unique_ptr<tbb::task_arena> &a = arenas[threads];
    if (!a) {
        a = std::make_unique<tbb::task_arena>(int(threads));
        a->initialize();
    }
    return *a;
}

GraphSet &unit_set(u32 units)
{
    return graph_set(UNIT_NODES, u64(units) * UNIT_NODES * BYTES_PER_NODE);
}

void run_engine(benchmark::State &state)
{
    const u32 units = u32(state.range(0));
    const u32 threads = u32(state.range(1));
    GraphSet &set = unit_set(units);
    ironfern::SceneGraphUpdateJobs &jobs = *engine(threads).scene_graph_jobs;
    ironfern::Array<BitArray> changed(g_malloc);
    for (auto _ : state) {
        state.PauseTiming();
        mark_roots(set);
        state.ResumeTiming();
        jobs.run(set.pointers.data(), u32(set.pointers.size()), changed, true);
    }
    set_counters(state, set);
}

// The same job kernel and parameters as run(), split into 8 jobs per thread instead of the engine's {20, 20, 4}:
// tells the cost of the fixed split from the cost of the job system.
void run_fine_split(benchmark::State &state)
{
    const u32 units = u32(state.range(0));
    const u32 threads = u32(state.range(1));
    GraphSet &set = unit_set(units);
    ironfern::JobManager &jobs = *engine(threads).jobs;
    ironfern::Array<BitArray> changed(g_malloc);
    changed.resize(u32(set.pointers.size()));
    for (u32 i = 0; i < changed.size(); ++i)
        changed[i].resize(BitArray::bits_for_nodes(set.pointers[i]->node_count));
    u32 save_last_world = 0;
    ironfern::JobDecl decl("scene_graph_update_job");
    decl.set_kernel(ironfern::scene_graph_update_job_kernel);
    decl.set_parameter(0, {set.pointers.data(), sizeof(SceneGraph *)}, 0);
    decl.set_parameter(1, {changed.data(), sizeof(BitArray)}, 1);
    decl.set_parameter(2, {&save_last_world, 0}, 3);
    decl.set_item_count(u32(set.pointers.size()));
    const ironfern::JobSplit split{ironfern::i32(8 * threads), 1, 4};
    for (auto _ : state) {
        state.PauseTiming();
        mark_roots(set);
        state.ResumeTiming();
        jobs.wait(jobs.run(decl, split));
    }
    set_counters(state, set);
}

void run_tbb(benchmark::State &state)
{
    const u32 units = u32(state.range(0));
    const u32 threads = u32(state.range(1));
    GraphSet &set = unit_set(units);
    tbb::task_arena &a = arena(threads);
    std::vector<std::unique_ptr<BitArray>> changed;
    for (SceneGraph *g : set.pointers) {
        changed.push_back(std::make_unique<BitArray>(g_malloc));
        changed.back()->resize(BitArray::bits_for_nodes(g->node_count));
    }
    for (auto _ : state) {
        state.PauseTiming();
        mark_roots(set);
        state.ResumeTiming();
        a.execute([&] {
            tbb::parallel_for(tbb::blocked_range<size_t>(0, set.pointers.size()),
                              [&](const tbb::blocked_range<size_t> &r) {
                                  for (size_t i = r.begin(); i != r.end(); ++i) {
                                      SceneGraph &g = *set.pointers[i];
                                      changed[i]->clear_all();
                                      ironfern::scene_graph_update_dirty(g.node_count, g.local, g.links, g.world,
                                                                         g.dirty, changed[i].get());
                                  }
                              });
        });
    }
    set_counters(state, set);
}

// ---------------------------------------------------------------------------------------------------------------
// Ratios
// ---------------------------------------------------------------------------------------------------------------

// "prefix/a/b", as Google Benchmark names a run with two arguments. (snprintf: GCC 12 warns falsely about
// std::string concatenation at -O3.)
std::string run_name(const char *prefix, u64 a, u64 b)
{
    char text[128];
    std::snprintf(text, sizeof(text), "%s/%llu/%llu", prefix, (unsigned long long)a, (unsigned long long)b);
    return text;
}

// Keeps each run's real time by name; the median of repetitions replaces the single runs when there is one.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    MedianReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred || run.iterations == 0)
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median)
                continue;
            const std::string name = run.run_name.str();
            if (!median && m_from_median.count(name))
                continue;
            if (median)
                m_from_median.insert(name);
            m_times[name] = run.GetAdjustedRealTime();
        }
    }

    double time_of(const std::string &name) const
    {
        auto it = m_times.find(name);
        return it == m_times.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> m_times;
    std::set<std::string> m_from_median;
};

void print_ratios(const MedianReporter &r)
{
    const char *sizes[2] = {"cache", ">100MB"};
    const u64 bytes[2] = {CACHE_BYTES, LARGE_BYTES};
    std::printf("\n(a) scene_graph_update_dirty on one thread: ns per node, Mnodes/s, GB/s, glm's time relative to "
                "the engine's (> 1: the engine is faster)\n");
    std::printf("%6s %7s %10s %9s %7s %10s %9s %7s %7s\n", "nodes", "data", "engine ns", "Mnode/s", "GB/s", "glm ns",
                "Mnode/s", "GB/s", "ratio");
    for (int s = 0; s < 2; ++s)
        for (u32 n : {16u, 64u, 256u}) {
            const double e = r.time_of(run_name("update_dirty/engine", n, bytes[s]));
            const double g = r.time_of(run_name("update_dirty/glm", n, bytes[s]));
            if (e <= 0 || g <= 0)
                continue;
            const double nodes = double(graph_set(n, bytes[s]).nodes);
            const double e_ns = e / nodes, g_ns = g / nodes;
            std::printf("%6u %7s %10.3f %9.1f %7.2f %10.3f %9.1f %7.2f %6.3fx\n", n, sizes[s], e_ns, 1e3 / e_ns,
                        BYTES_PER_NODE / e_ns, g_ns, 1e3 / g_ns, BYTES_PER_NODE / g_ns, g / e);
        }
    std::printf("\n(b) SceneGraphUpdateJobs::run against tbb::parallel_for over graphs of %u nodes: ms per run, "
                "TBB's time relative to the engine's (> 1: the engine is faster)\n",
                UNIT_NODES);
    std::printf("%8s %8s %10s %10s %7s %15s %7s\n", "graphs", "threads", "engine ms", "tbb ms", "ratio",
                "8 jobs/thread", "ratio");
    for (u32 units : {10000u, 100000u})
        for (u32 t : {1u, 2u, 4u, 8u}) {
            const double e = r.time_of(run_name("run/SceneGraphUpdateJobs", units, t) + "/real_time");
            const double b = r.time_of(run_name("run/tbb::parallel_for", units, t) + "/real_time");
            const double f = r.time_of(run_name("run/JobManager_8_jobs_per_thread", units, t) + "/real_time");
            if (e <= 0 || b <= 0 || f <= 0)
                continue;
            std::printf("%8u %8u %10.3f %10.3f %6.3fx %15.3f %6.3fx\n", units, t, e, b, b / e, f, b / f);
        }
}

void register_all()
{
    for (u64 bytes : {CACHE_BYTES, LARGE_BYTES})
        for (long n : {16L, 64L, 256L}) {
            benchmark::RegisterBenchmark("update_dirty/engine", kernel_engine)->Args({n, long(bytes)});
            benchmark::RegisterBenchmark("update_dirty/glm", kernel_glm)->Args({n, long(bytes)});
        }
    for (long units : {10000L, 100000L})
        for (long t : {1L, 2L, 4L, 8L}) {
            benchmark::RegisterBenchmark("run/SceneGraphUpdateJobs", run_engine)
                ->Args({units, t})
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("run/JobManager_8_jobs_per_thread", run_fine_split)
                ->Args({units, t})
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("run/tbb::parallel_for", run_tbb)
                ->Args({units, t})
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
}

} // namespace bench_scene_graph

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    using namespace bench_scene_graph;
    g_registry = std::make_unique<ironfern::ThreadRegistry>(g_thread_allocator, "main");
    // The run's padded graph list lives in the calling thread's scratch memory.
    ironfern::set_thread_temp_memory_sources(&g_system, 65536, &g_system);
    if (!glm_matches_engine()) {
        std::fprintf(stderr, "scene_graph bench: glm and the engine computed different matrices\n");
        return 1;
    }
    register_all();
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    benchmark::Shutdown();
    return 0;
}
