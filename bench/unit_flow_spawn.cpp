// Spawning and destroying units whose resource runs a flow, against the same units without one, in the same run:
// 10^4 units of 4 nodes, each with a 50-node flow (spawned and unspawned events leading into a chain of 46 gates,
// and two sub-flow nodes whose 6-node sub-flows take their data behind the unit's) spawned into an empty world, then
// all destroyed. A flow costs each unit its data copy and binding and its spawned and unspawned events with what
// they run: in "flow" the fifth gate is closed, so each event runs 5 nodes as a typical spawn handler does; in
// "flow_all_gates" each event runs all 46. Goal: "flow" within 1.5x the time without flow; the second shows what
// evaluating the nodes costs on top. CPU time of the thread, the median of interleaved rounds; absolute times are
// noise on a shared machine.
#include "flow/flow_node_registry.h"
#include "flow/flow_resource.h"
#include "flow_nodes/flow_node_library.h"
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
#include "world/unit_flow.h"
#include "world/world.h"
#include "writers/flow_writer.h"
#include "writers/unit_resource_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace bench_unit_flow_spawn {

using namespace ironfern;

constexpr u32 UNITS = 10000;
constexpr u32 UNIT_NODES = 4;
constexpr u32 GATES = 46;
constexpr u32 SPAWNED = 0xc72f6848u, UNSPAWNED = 0xef55a45bu, GATE = 0x251c333fu;
// A type nothing dispatches: the sub-flow nodes are only there for their data.
constexpr u32 SUBFLOW_NODE = 0x0b0b0200u;
const u64 INNER = 0x1a2b3c4d5e6f7788ull;

ProxyAllocator *g_allocator = nullptr;
std::unique_ptr<ThreadRegistry> g_registry;
std::unique_ptr<ThreadPool> g_pool;
std::unique_ptr<JobManager> g_jobs;

// Open gates in a chain from node `first`, each firing the next; slots from `offset`.
void add_gates(test::FlowDesc &flow, u32 first, u32 count, u32 offset)
{
    for (u32 i = 0; i < count; ++i) {
        test::FlowNodeDesc gate;
        gate.type = GATE;
        gate.slots = {offset + 4 * i};
        gate.output_events = {i + 1 < count ? std::vector<u32>{test::flow_reference(first + i + 1, 0)}
                                            : std::vector<u32>{}};
        flow.nodes.push_back(gate);
        const i32 open = 1;
        std::memcpy(flow.instance_template.data() + offset + 4 * i, &open, 4);
    }
}

// closed: the gate of the chain that starts closed (GATES: none).
std::vector<u8> outer_flow(u32 closed)
{
    test::FlowDesc flow;
    flow.instance_template.assign(40 + 8 + 4 * GATES, 0);
    test::FlowNodeDesc spawned, unspawned;
    spawned.type = SPAWNED;
    spawned.slots = {40};
    spawned.output_events = {{test::flow_reference(2, 0)}};
    unspawned.type = UNSPAWNED;
    unspawned.slots = {44};
    unspawned.output_events = {{test::flow_reference(2, 0)}};
    flow.nodes = {spawned, unspawned};
    add_gates(flow, 2, GATES, 48);
    if (closed < GATES)
        std::memset(flow.instance_template.data() + 48 + 4 * closed, 0, 4);
    for (int i = 0; i < 2; ++i) {
        test::FlowNodeDesc sub;
        sub.type = SUBFLOW_NODE;
        sub.static_block = test::flow_subflow_prefix(INNER);
        flow.subflows.push_back(u32(flow.nodes.size()));
        flow.nodes.push_back(sub);
    }
    flow.externals = {{SPAWNED, test::flow_reference(0, 0)}, {UNSPAWNED, test::flow_reference(1, 0)}};
    return test::write_flow(flow).bytes;
}

std::vector<u8> inner_flow()
{
    test::FlowDesc flow;
    flow.instance_template.assign(40 + 4 * 6, 0);
    add_gates(flow, 0, 6, 40);
    return test::write_flow(flow).bytes;
}

// closed: as outer_flow; no flow when above GATES.
UnitResource *make_resource(u32 closed)
{
    const bool with_flow = closed <= GATES;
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
    if (with_flow) {
        desc.flow_resource = outer_flow(closed);
        // The defaults are the flow's template: the gates open.
        std::vector<u64> aligned(desc.flow_resource.size() / 8 + 1, 0);
        std::memcpy(aligned.data(), desc.flow_resource.data(), desc.flow_resource.size());
        auto *bytes = reinterpret_cast<u8 *>(aligned.data());
        if (!validate_flow_resource(bytes, desc.flow_resource.size(), "units/bench"))
            std::abort();
        const auto *flow = reinterpret_cast<const FlowResource *>(bytes);
        desc.flow_data.assign(flow->instance_template(), flow->instance_template() + flow->instance_template_size());
    }
    static std::vector<std::vector<u8>> kept;
    kept.push_back(test::write_unit_resource(desc).bytes);
    SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
        g_allocator->make_new<MemoryInputStream>(kept.back().data(), kept.back().size()), *g_allocator);
    StreamReader reader(*g_allocator, stream);
    UnitResource *resource = g_allocator->make_new<UnitResource>(*g_allocator);
    const char *error = nullptr;
    if (!resource->read(reader, error) || (with_flow && !check_unit_flow(*resource, "units/bench", error))) {
        std::fprintf(stderr, "unit resource: %s\n", error ? error : "?");
        std::abort();
    }
    resource->name = 0x17 + closed;
    return resource;
}

// The unit type's flush once the resource manager holds the sub-flow.
void resolve(UnitResource &unit, const FlowResource *inner)
{
    resolve_unit_flow(
        unit, [](void *user, u64) { return static_cast<const FlowResource *>(user); },
        const_cast<FlowResource *>(inner));
}

UnitResource *g_resources[3] = {};

double thread_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

World &world()
{
    static RenderWorldProxy proxy;
    static World *w = default_allocator()->make_new<World>(nullptr, *g_jobs, proxy, nullptr, nullptr, nullptr,
                                                          nullptr, nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
    return *w;
}

// range(0): 0 without flow, 1 a flow whose events run 5 nodes, 2 all 46 gates. Reports spawn plus destroy time of
// UNITS units.
void spawn_and_destroy(benchmark::State &state)
{
    const UnitResource *resource = g_resources[state.range(0)];
    World &w = world();
    std::vector<Unit *> units(UNITS);
    for (auto _ : state) {
        const double start = thread_seconds();
        for (u32 i = 0; i < UNITS; ++i) {
            Matrix4x4 pose = Matrix4x4::identity();
            pose.m[12] = f32(i % 100), pose.m[14] = f32(i / 100);
            units[i] = w.spawn_unit_from_resource(resource, IdString64(), pose, 0, nullptr, true, {});
        }
        for (u32 i = UNITS; i-- > 0;)
            w.destroy_unit(units[i]);
        benchmark::DoNotOptimize(w.unit_count());
        state.SetIterationTime(thread_seconds() - start);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * UNITS);
}

void register_all()
{
    benchmark::RegisterBenchmark("spawn_destroy/plain", spawn_and_destroy)->Arg(0)->UseManualTime()->Unit(
        benchmark::kMillisecond);
    benchmark::RegisterBenchmark("spawn_destroy/flow", spawn_and_destroy)->Arg(1)->UseManualTime()->Unit(
        benchmark::kMillisecond);
    benchmark::RegisterBenchmark("spawn_destroy/flow_all_gates", spawn_and_destroy)->Arg(2)->UseManualTime()->Unit(
        benchmark::kMillisecond);
}

} // namespace bench_unit_flow_spawn

int main(int argc, char **argv)
{
    using namespace bench_unit_flow_spawn;
    // One round lasts a few milliseconds and the load of a shared machine comes in bursts: many short interleaved
    // rounds give medians that a burst moves little.
    static std::vector<char *> args = bench_support::with_default_flags(
        argc, argv, {"--benchmark_repetitions=15", "--benchmark_min_time=0.2"});
    if (!bench_support::initialize_interleaved(int(args.size()) - 1, args.data()))
        return 1;
    ironfern::memory_startup();
    ironfern::create_unit_manager();
    ironfern::create_flow_node_descriptor_table();
    ironfern::register_flow_node_library();
    {
        ironfern::ProxyAllocator allocator("bench_unit_flow_spawn", *ironfern::default_allocator(), 1);
        g_allocator = &allocator;
        g_registry = std::make_unique<ironfern::ThreadRegistry>(allocator, "main");
        g_pool = std::make_unique<ironfern::ThreadPool>(allocator, 0, *g_registry, 0);
        g_jobs = std::make_unique<ironfern::JobManager>(allocator, *g_pool);
        static std::vector<ironfern::u64> inner_storage;
        const std::vector<ironfern::u8> inner = inner_flow();
        inner_storage.assign(inner.size() / 8 + 1, 0);
        std::memcpy(inner_storage.data(), inner.data(), inner.size());
        auto *inner_bytes = reinterpret_cast<ironfern::u8 *>(inner_storage.data());
        if (!ironfern::validate_flow_resource(inner_bytes, inner.size(), "flows/inner"))
            return 1;
        g_resources[0] = make_resource(GATES + 1);
        g_resources[1] = make_resource(4);
        g_resources[2] = make_resource(GATES);
        for (int i = 1; i < 3; ++i) {
            resolve(*g_resources[i], reinterpret_cast<const ironfern::FlowResource *>(inner_bytes));
            if (!ironfern::unit_flow_resource(*g_resources[i]))
                return 1;
        }
        register_all();
        bench_support::RecordingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        const double plain = reporter.time_of("spawn_destroy/plain/0/manual_time");
        const double flow = reporter.time_of("spawn_destroy/flow/1/manual_time");
        const double all = reporter.time_of("spawn_destroy/flow_all_gates/2/manual_time");
        std::printf("10^4 units spawned and destroyed: %.2f ms without flow, %.2f ms with a 50-node flow and two "
                    "sub-flows whose events run 5 nodes: x%.2f (goal: at most x1.5); %.2f ms when they run 46: "
                    "x%.2f\n",
                    plain, flow, plain > 0 ? flow / plain : 0.0, all, plain > 0 ? all / plain : 0.0);
        benchmark::Shutdown();
        std::fflush(stdout);
        std::_Exit(0);
    }
}
