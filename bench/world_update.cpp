// World::update against oneTBB, in one run:
//   (a) resting units: World::update of a world holding N units of 16 nodes that nobody moves (N = 10^3, 10^4,
//       10^5), next to tbb::parallel_for running the same dirty-node kernel over every unit's graph (what a world
//       without update lists would do each frame). The world's cost should not grow with N.
//   (b) moving units: 10^4 units of 16 nodes, every root moved each frame (set_local, untimed), World::update on 1,
//       2, 4 and 8 threads (the pool has threads - 1 workers and the waiting thread works too), next to
//       tbb::parallel_for in a task_arena of the same concurrency over the same kernel and graphs.
//   (c) timers: 10^5 flow events with random delays queued and then all fired in due order through WorldFlowEvents,
//       next to std::priority_queue of the same records popped the same way (same liveness test and call).
// Ratios follow the runs (> 1: the engine is faster). Absolute times are noise on a shared machine.
#include "flow/flow_instance.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/system_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"
#include "scene/scene_graph_update_kernels.h"
#include "scene/unit_manager.h"
#include "support/bench_support.h"
#include "world/unit.h"
#include "world/world.h"
#include "world/world_flow_events.h"
#include "writers/unit_resource_writer.h"

#include <benchmark/benchmark.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdio>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <vector>

namespace bench_world_update {

using namespace ironfern;

// The node count goes into both the built resource and the moving runs' item count, so the two
// stay in step when it changes.
constexpr u32 UNIT_NODES = 16;
constexpr u32 MOVING_UNITS = 10000;
constexpr u32 TIMERS = 100000;

// Set in main before any benchmark runs. It points at a local of main, which stays valid because
// the process ends inside that local's scope.
ProxyAllocator *g_allocator = nullptr;
std::unique_ptr<ThreadRegistry> g_registry;

// Builds the unit resource on the first call and hands the same pointer to every unit spawned
// afterwards. A resource that fails to read aborts the process, as no benchmark could run without
// it.
UnitResource *tree_resource()
{
    static UnitResource *resource = nullptr;
    if (resource)
        return resource;
    test::UnitResourceDesc desc;
    desc.leading_word = 0xdeadbeef;
    std::vector<u32> depth(UNIT_NODES, 0);
    // Nodes form a binary tree in heap order: nodes 1 and 2 hang under 0, nodes 3 and 4 under 1,
    // and node 15 under 7 at depth 4. A parent's index is always lower than its child's, so
    // depth[parent] is already filled in.
    for (u32 i = 0; i < UNIT_NODES; ++i) {
        test::UnitNodeDesc node;
        node.name = 0x1000 + i;
        if (i != 0) {
            node.link_kind = 1;
            node.parent = u16((i - 1) / 2);
            depth[i] = depth[(i - 1) / 2] + 1;
            // Each link adds 0.5 and 1.0, so the world values are those steps times the depth:
            // node 15 at depth 4 gets 2.0 and 4.0. Change a local step and the matching world
            // factor together.
            node.local[9] = 0.5f;
            node.local[10] = 1.0f;
            node.world[12] = 0.5f * f32(depth[i]);
            node.world[13] = f32(depth[i]);
        }
        desc.nodes.push_back(node);
    }
    // Static, so the buffer handed to the stream by pointer and size outlives both the stream and
    // the resource.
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
    resource->name = 0x16;
    return resource;
}

// A world over its own pool of threads - 1 workers, with units of 16 nodes spread over the floor.
struct WorldSet {
    // Declared in construction order: the job manager is built over the pool, and the world over
    // the job manager and the proxy.
    std::unique_ptr<ThreadPool> pool;
    std::unique_ptr<JobManager> jobs;
    RenderWorldProxy proxy;
    World *world = nullptr;
    std::vector<Unit *> units;
};

// Returns the cached set for this pair, so the world and tbb runs of one size share the same
// units. The 10^4 resting runs and the one-thread moving runs share a key as well; register_all
// lists the resting runs first, before anything moves those roots.
WorldSet &world_set(u32 units, u32 threads)
{
    static std::map<std::pair<u32, u32>, std::unique_ptr<WorldSet>> sets;
    std::unique_ptr<WorldSet> &s = sets[{units, threads}];
    if (!s) {
        s = std::make_unique<WorldSet>();
        // The thread count must be at least 1: 0 would wrap to a huge unsigned worker count. With
        // 1 the pool has no workers and the waiting thread does the work.
        s->pool = std::make_unique<ThreadPool>(*g_allocator, threads - 1, *g_registry, 0);
        s->jobs = std::make_unique<JobManager>(*g_allocator, *s->pool);
        s->world = default_allocator()->make_new<World>(nullptr, *s->jobs, s->proxy, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
        for (u32 i = 0; i < units; ++i) {
            Matrix4x4 pose = Matrix4x4::identity();
            // Rows of 1000 units: unit 12345 lands at 345 and 12. move_roots uses the same grid.
            pose.m[12] = f32(i % 1000), pose.m[14] = f32(i / 1000);
            s->units.push_back(
                s->world->spawn_unit_from_resource(tree_resource(), IdString64(), pose, 0, nullptr, false, {}));
        }
        // Settle: no unit stays on a list.
        for (int i = 0; i < 4; ++i)
            s->world->update(1.0f / 60.0f, 1.0f / 60.0f);
    }
    return *s;
}

// Keeps one arena per thread count, so only the first call for a count pays for its setup. One
// slot is by default reserved for the calling thread, which matches a pool of threads - 1 workers
// plus the waiting thread.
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

// The scene-graph job's per-unit work, run by oneTBB over every unit given.
void tbb_update(WorldSet &s, u32 threads, std::vector<std::unique_ptr<BitArray>> &changed)
{
    // The loop inside execute is confined to this arena's concurrency, and execute returns only
    // when every unit is done.
    arena(threads).execute([&] {
        // Each index falls in exactly one range, so a unit's graph and its changed set are touched
        // by one thread and need no lock. This requires changed to hold one entry per unit, in the
        // order of s.units.
        tbb::parallel_for(tbb::blocked_range<size_t>(0, s.units.size()), [&](const tbb::blocked_range<size_t> &r) {
            for (size_t i = r.begin(); i != r.end(); ++i) {
                SceneGraph &g = s.units[i]->scene_graph;
                // The set is reused between frames, so bits left from the previous pass are
                // cleared before the kernel runs.
                changed[i]->clear_all();
                scene_graph_update_dirty(g.node_count, g.local, g.links, g.world, g.dirty, changed[i].get());
            }
        });
    });
}

// Makes one bit set per unit, in unit order and sized from that unit's node count. Callers build
// them before the timed loop to keep the allocations out of the result.
std::vector<std::unique_ptr<BitArray>> changed_sets(WorldSet &s)
{
    std::vector<std::unique_ptr<BitArray>> changed;
    for (Unit *u : s.units) {
        changed.push_back(std::make_unique<BitArray>(*g_allocator));
        changed.back()->resize(BitArray::bits_for_nodes(u->scene_graph.node_count));
    }
    return changed;
}

// Items here are units, while the moving runs count nodes, so the two items-per-second figures are
// not comparable directly.
void resting_world(benchmark::State &state)
{
    WorldSet &s = world_set(u32(state.range(0)), 1);
    for (auto _ : state)
        s.world->update(1.0f / 60.0f, 1.0f / 60.0f);
    state.SetItemsProcessed(int64_t(state.iterations() * state.range(0)));
}

void resting_tbb(benchmark::State &state)
{
    WorldSet &s = world_set(u32(state.range(0)), 1);
    std::vector<std::unique_ptr<BitArray>> changed = changed_sets(s);
    for (auto _ : state)
        tbb_update(s, 1, changed);
    state.SetItemsProcessed(int64_t(state.iterations() * state.range(0)));
}

// Puts every root back on its grid cell at a height that cycles from 0 to 6. Consecutive frames
// always differ, for example 6 at frame 6 and 0 at frame 7, so no call writes the position already
// there.
void move_roots(WorldSet &s, u32 frame)
{
    LocalTransform local = LocalTransform::identity();
    for (u32 i = 0; i < s.units.size(); ++i) {
        local.position = {f32(i % 1000), f32(frame % 7), f32(i / 1000)};
        s.units[i]->set_local(0, local);
    }
}

void moving_world(benchmark::State &state)
{
    const u32 threads = u32(state.range(0));
    WorldSet &s = world_set(MOVING_UNITS, threads);
    u32 frame = 0;
    for (auto _ : state) {
        // The timer is stopped while the roots move, so only the update that follows is measured.
        state.PauseTiming();
        move_roots(s, ++frame);
        state.ResumeTiming();
        s.world->update(1.0f / 60.0f, 1.0f / 60.0f);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * MOVING_UNITS * UNIT_NODES));
}

void moving_tbb(benchmark::State &state)
{
    const u32 threads = u32(state.range(0));
    WorldSet &s = world_set(MOVING_UNITS, threads);
    std::vector<std::unique_ptr<BitArray>> changed = changed_sets(s);
    u32 frame = 0;
    for (auto _ : state) {
        state.PauseTiming();
        move_roots(s, ++frame);
        state.ResumeTiming();
        tbb_update(s, threads, changed);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * MOVING_UNITS * UNIT_NODES));
}

// --- Timers ------------------------------------------------------------------------------------------------------

std::vector<f32> &delays()
{
    // The fixed seed gives both timer benchmarks the same delays in the same order. They lie
    // between 0.001 and 100, well under the 1000 used to drain the queues.
    static std::vector<f32> d;
    if (d.empty()) {
        std::mt19937 random(100000);
        std::uniform_real_distribution<f32> delay(0.001f, 100.0f);
        for (u32 i = 0; i < TIMERS; ++i)
            d.push_back(delay(random));
    }
    return d;
}

u64 g_fired = 0;
void count_fired(void *, const FlowInstance &, u32) { ++g_fired; }
// Both sides fire through a function pointer, as the world does through its injected action.
FlowNodeEventAction volatile g_action = count_fired;

void timers_engine(benchmark::State &state)
{
    WorldFlowEvents events(*g_allocator);
    // The volatile pointer is read once here, while timers_std reads it again for each event.
    events.set_action(g_action, nullptr);
    FlowInstance context;
    const std::vector<f32> &d = delays();
    for (auto _ : state) {
        for (u32 i = 0; i < TIMERS; ++i)
            events.queue(0.0f, d[i], context, i);
        // 1000 is past every due time, so one call drains the queue and the next iteration starts
        // from an empty one.
        events.update_timers(1000.0f);
    }
    events.free_storage();
    state.SetItemsProcessed(int64_t(state.iterations() * TIMERS));
}

// std::priority_queue keeps its greatest element on top, so the comparison is reversed: an event
// due at 5 ranks below one due at 2, and the earliest comes out first. Events with equal times
// come out in no fixed order.
struct LaterFirst {
    bool operator()(const QueuedFlowEvent &a, const QueuedFlowEvent &b) const { return b.due_time < a.due_time; }
};

void timers_std(benchmark::State &state)
{
    std::priority_queue<QueuedFlowEvent, std::vector<QueuedFlowEvent>, LaterFirst> queue;
    FlowInstance context;
    const std::vector<f32> &d = delays();
    for (auto _ : state) {
        for (u32 i = 0; i < TIMERS; ++i) {
            QueuedFlowEvent event;
            event.due_time = 0.0f + d[i];
            event.unit_handle = context.unit ? context.unit->handle : 0;
            event.node = i;
            event.instance = context;
            queue.push(event);
        }
        while (!queue.empty() && 1000.0f > queue.top().due_time) {
            // Copied before pop, which destroys the element that top refers to.
            const QueuedFlowEvent event = queue.top();
            queue.pop();
            // An event fires only if its handle still resolves to the unit pointer it was queued
            // with.
            UnitManager *units = unit_manager();
            if ((units ? units->lookup(event.unit_handle) : nullptr) == event.instance.unit)
                g_action(nullptr, event.instance, u32(event.node));
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * TIMERS));
}

// print_ratios looks runs up by the names registered here, so a renamed benchmark must be renamed
// there too.
void register_all()
{
    for (int64_t n : {1000, 10000, 100000}) {
        benchmark::RegisterBenchmark("resting/world", resting_world)->Arg(n)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("resting/tbb", resting_tbb)->Arg(n)->Unit(benchmark::kMicrosecond);
    }
    // By default the library reports the main thread's CPU time, which would miss work done on
    // other threads. UseRealTime measures wall time and adds "/real_time" to the run's name.
    for (int64_t t : {1, 2, 4, 8}) {
        benchmark::RegisterBenchmark("moving/world", moving_world)->Arg(t)->Unit(benchmark::kMicrosecond)->UseRealTime();
        benchmark::RegisterBenchmark("moving/tbb", moving_tbb)->Arg(t)->Unit(benchmark::kMicrosecond)->UseRealTime();
    }
    benchmark::RegisterBenchmark("timers/engine", timers_engine)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("timers/std_priority_queue", timers_std)->Unit(benchmark::kMillisecond);
}

// Rebuilds the name the library gives a run with one argument: "resting/world" and 1000 become
// "resting/world/1000".
std::string name(const char *prefix, long long arg)
{
    char text[96];
    std::snprintf(text, sizeof(text), "%s/%lld", prefix, arg);
    return text;
}

void print_ratios(const bench_support::RecordingReporter &r)
{
    std::printf("\nRatios (> 1: the engine is faster)\n");
    // The 1000-unit time is the base for the growth factor: 3 us at 10^5 units against 2 us here
    // prints x1.50. A zero divisor prints 0 instead of dividing.
    const double world_1k = r.time_of(name("resting/world", 1000));
    for (long long n : {1000LL, 10000LL, 100000LL}) {
        const double world = r.time_of(name("resting/world", n)), tbb = r.time_of(name("resting/tbb", n));
        std::printf("resting %6lld units: world %.1f us (x%.2f of 1000 units), tbb over every unit %.1f us, "
                    "ratio %.2fx\n",
                    n, world, world_1k > 0 ? world / world_1k : 0.0, tbb, world > 0 ? tbb / world : 0.0);
    }
    for (long long t : {1LL, 2LL, 4LL, 8LL}) {
        // Real time: the work is spread over threads.
        const double world = r.time_of(name("moving/world", t) + "/real_time");
        const double tbb = r.time_of(name("moving/tbb", t) + "/real_time");
        std::printf("moving 10^4 x 16 nodes, %lld thread(s): world %.0f us, tbb %.0f us, ratio %.2fx\n", t, world,
                    tbb, world > 0 ? tbb / world : 0.0);
    }
    const double engine = r.time_of("timers/engine"), heap = r.time_of("timers/std_priority_queue");
    std::printf("10^5 timers queued and fired: engine %.2f ms, std::priority_queue %.2f ms, ratio %.2fx\n", engine,
                heap, engine > 0 ? heap / engine : 0.0);
}

} // namespace bench_world_update

int main(int argc, char **argv)
{
    using namespace bench_world_update;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Memory comes up first, because the allocator below is built on default_allocator(). The unit
    // manager must exist before world_set spawns any unit.
    ironfern::memory_startup();
    ironfern::create_unit_manager();
    {
        ironfern::ProxyAllocator allocator("bench_world_update", *ironfern::default_allocator(), 1);
        g_allocator = &allocator;
        g_registry = std::make_unique<ironfern::ThreadRegistry>(allocator, "main");
        register_all();
        bench_support::RecordingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        print_ratios(reporter);
        benchmark::Shutdown();
        // The worlds, pools and resource stay until the process ends: their teardown is not measured.
        std::fflush(stdout);
        // _Exit runs no destructors and need not flush stdio, hence the fflush before it. A normal
        // return would destroy the local allocator while the static worlds and pools still use it.
        std::_Exit(0);
    }
}
