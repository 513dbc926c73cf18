// World::destroy_unit against World::spawn_unit_from_resource, per unit, as a level teardown does it: N units of 4
// nodes (N = 10^4, 4·10^4, 10^5) spawned into an empty world, then all destroyed in spawn order and in reverse order,
// then the unit list read once (what the next frame or script does). Each iteration spawns and destroys a fresh set;
// spawning is timed on its own and destroying on its own (CPU time of the thread), and both are printed as ns per unit.
// The world's destruction cost should not grow with N: the printed growth is ns per unit at N against ns per unit at
// 10^4 (goal: within 1.5x at every size, both orders), and destroy/spawn is the cost of destroying a unit over that of
// spawning one, which searches no list: a destruction that searched or shifted the list would see it grow with N. Both
// operations touch each unit's memory once, so both slow down alike as the units outgrow the caches. Absolute times are
// noise on a shared machine.
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"
#include "scene/unit_manager.h"
#include "support/bench_support.h"
#include "world/unit.h"
#include "world/world.h"
#include "writers/unit_resource_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

namespace bench_world_destroy_units {

using namespace ironfern;

constexpr u32 UNIT_NODES = 4;
const long long SIZES[] = {10000, 40000, 100000};

ProxyAllocator *g_allocator = nullptr;
std::unique_ptr<ThreadRegistry> g_registry;
std::unique_ptr<ThreadPool> g_pool;
std::unique_ptr<JobManager> g_jobs;

UnitResource *chain_resource()
{
    static UnitResource *resource = nullptr;
    if (resource)
        return resource;
    test::UnitResourceDesc desc;
    desc.leading_word = 0xdeadbeef;
    for (u32 i = 0; i < UNIT_NODES; ++i) {
        test::UnitNodeDesc node;
        node.name = 0x1000 + i;
        if (i != 0) {
            node.link_kind = 1;
            node.parent = u16(i - 1);
        }
        desc.nodes.push_back(node);
    }
    static std::vector<u8> bytes = test::write_unit_resource(desc).bytes;
    SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
        g_allocator->make_new<MemoryInputStream>(bytes.data(), bytes.size()), *g_allocator);
    StreamReader reader(*g_allocator, stream);
    resource = g_allocator->make_new<UnitResource>(*g_allocator);
    const char *error = nullptr;
    if (!resource->read(reader, error)) {
        std::fprintf(stderr, "unit resource: %s\n", error ? error : "?");
        std::abort();
    }
    resource->name = 0x17;
    return resource;
}

// The measuring thread's CPU time: on a shared machine the time it waited for a processor is left out.
double thread_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// One world for the whole run, as a game keeps its world while levels come and go.
World &world()
{
    static RenderWorldProxy proxy;
    static World *w = default_allocator()->make_new<World>(nullptr, *g_jobs, proxy, nullptr, nullptr, nullptr,
                                                          nullptr, nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
    return *w;
}

// range(0): units; range(1): 0 spawn order, 1 reverse. Reports the destroy time; the spawn time goes in a counter.
void spawn_and_destroy(benchmark::State &state)
{
    const u32 n = u32(state.range(0));
    const bool reverse = state.range(1) != 0;
    World &w = world();
    std::vector<Unit *> units(n);
    double spawn_seconds = 0.0;
    for (auto _ : state) {
        double start = thread_seconds();
        for (u32 i = 0; i < n; ++i) {
            Matrix4x4 pose = Matrix4x4::identity();
            pose.m[12] = f32(i % 1000), pose.m[14] = f32(i / 1000);
            units[i] = w.spawn_unit_from_resource(chain_resource(), IdString64(), pose, 0, nullptr, false, {});
        }
        spawn_seconds += thread_seconds() - start;
        start = thread_seconds();
        if (reverse)
            for (u32 i = n; i-- > 0;)
                w.destroy_unit(units[i]);
        else
            for (u32 i = 0; i < n; ++i)
                w.destroy_unit(units[i]);
        benchmark::DoNotOptimize(w.unit_count());
        state.SetIterationTime(thread_seconds() - start);
    }
    state.counters["spawn_ns_per_unit"] = spawn_seconds * 1e9 / (double(state.iterations()) * n);
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

void register_all()
{
    for (long long order : {0LL, 1LL})
        for (long long n : SIZES)
            benchmark::RegisterBenchmark(order ? "destroy/reverse" : "destroy/spawn_order", spawn_and_destroy)
                ->Args({n, order})
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
}

class Reporter : public bench_support::RecordingReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        RecordingReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred || !(run.run_type == Run::RT_Iteration || run.aggregate_name == "median"))
                continue;
            auto it = run.counters.find("spawn_ns_per_unit");
            if (it != run.counters.end())
                spawn_ns[run.benchmark_name()] = it->second.value;
        }
    }
    double spawn_of(const std::string &name) const
    {
        auto median = spawn_ns.find(name + "_median");
        if (median != spawn_ns.end())
            return median->second;
        auto it = spawn_ns.find(name);
        return it == spawn_ns.end() ? 0.0 : it->second;
    }
    std::map<std::string, double> spawn_ns;
};

void print_summary(const Reporter &r)
{
    for (long long order : {0LL, 1LL}) {
        const char *label = order ? "reverse" : "spawn_order";
        double first = 0.0;
        for (long long n : SIZES) {
            const std::string name = std::string("destroy/") + label + "/" + std::to_string(n) + "/" +
                                     std::to_string(order) + "/manual_time";
            // Milliseconds per iteration of n units.
            const double destroy_ns = r.time_of(name) * 1e6 / double(n);
            if (first == 0.0)
                first = destroy_ns;
            const double spawn_ns = r.spawn_of(name);
            std::printf("%-11s %6lld units: destroy %7.1f ns/unit (x%.2f of 10^4), spawn %7.1f ns/unit, "
                        "destroy/spawn %.2f\n",
                        label, n, destroy_ns, first > 0 ? destroy_ns / first : 0.0, spawn_ns,
                        spawn_ns > 0 ? destroy_ns / spawn_ns : 0.0);
        }
    }
}

} // namespace bench_world_destroy_units

int main(int argc, char **argv)
{
    using namespace bench_world_destroy_units;
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    ironfern::memory_startup();
    ironfern::create_unit_manager();
    {
        ironfern::ProxyAllocator allocator("bench_world_destroy_units", *ironfern::default_allocator(), 1);
        g_allocator = &allocator;
        g_registry = std::make_unique<ironfern::ThreadRegistry>(allocator, "main");
        g_pool = std::make_unique<ironfern::ThreadPool>(allocator, 0, *g_registry, 0);
        g_jobs = std::make_unique<ironfern::JobManager>(allocator, *g_pool);
        register_all();
        Reporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        print_summary(reporter);
        benchmark::Shutdown();
        // The world, pool and resource stay until the process ends: their teardown is not measured.
        std::fflush(stdout);
        std::_Exit(0);
    }
}
