// A world flow's SpawnUnit followed by an UnspawnUnit of the spawned crate (its unspawn delivered by the flush of
// the world's immediate flow events), 10^4 times, against World spawn_unit and destroy_unit of the same crate
// called through the World C API, in the same run. The node path adds the flow dispatch, the spawned unit's link
// back to its node and a queued event per unit. Goal: at most 1.2x the direct calls. CPU time of the thread; the
// unit resource is written with tools/writers into a bundle in a temporary directory.
#include "flow/flow_callback_context.h"
#include "flow/flow_instance.h"
#include "flow/flow_node_registry.h"
#include "flow/flow_resource.h"
#include "flow_nodes/flow_node_library.h"
#include "flow_nodes/unit_nodes.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "plugin/world_c_api.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/stream_reader.h"
#include "scene/unit_manager.h"
#include "support/bench_support.h"
#include "support/node_bench.h"
#include "world/unit.h"
#include "world/world.h"
#include "writers/bundle_writer.h"
#include "writers/flow_writer.h"
#include "writers/unit_resource_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace bench_unit_spawn_nodes {

using namespace ironfern;

constexpr u32 UNITS = 10000;
const IdString64 CRATE("units/crate");

World *g_world = nullptr;
FlowInstance g_flow;

test::UnitResourceDesc crate()
{
    test::UnitResourceDesc desc;
    desc.leading_word = 0xdeadbeef;
    for (u32 i = 0; i < 4; ++i) {
        test::UnitNodeDesc node;
        node.name = 0x1000 + i;
        if (i != 0) {
            node.link_kind = 1;
            node.parent = u16(i - 1);
        }
        desc.nodes.push_back(node);
    }
    return desc;
}

// Node 0 SpawnUnit of the crate at (1, 2, 3) (input 0 spawns: its interface has no inputs), its spawned event
// leading to node 1, an UnspawnUnit of the spawned unit's slot.
std::vector<u8> spawner_flow()
{
    test::FlowDesc flow;
    test::FlowNodeDesc spawn, unspawn;
    spawn.type = unit_node_types::SPAWN_UNIT;
    spawn.slots = {40, 56, test::FLOW_WRITER_UNCONNECTED, 68};
    spawn.output_events = {{test::flow_reference(1, 0)}, {}};
    unspawn.type = unit_node_types::UNSPAWN_UNIT;
    unspawn.slots = {68};
    unspawn.output_events = {{}};
    flow.nodes = {spawn, unspawn};
    flow.instance_template.assign(72, 0);
    const u32 flag = 1;
    std::memcpy(flow.instance_template.data() + 40, &flag, 4);
    std::memcpy(flow.instance_template.data() + 48, &CRATE.id, 8);
    const f32 position[3] = {1, 2, 3};
    std::memcpy(flow.instance_template.data() + 56, position, 12);
    // Two ports (spawned and unspawned) at the interface's tables, which follow it in the static block.
    const auto block = [](u32 at) {
        const u32 words[10] = {0, at + 32, 2, at + 32, 0, 0, 0, 0, 0x100, 0x101};
        return std::vector<u8>(reinterpret_cast<const u8 *>(words), reinterpret_cast<const u8 *>(words + 10));
    };
    flow.nodes[0].static_block = block(0);
    const u32 at = test::write_flow(flow).offsets.at("node[0].static");
    flow.nodes[0].static_block = block(at);
    return test::write_flow(flow).bytes;
}

void nodes(benchmark::State &state)
{
    for (auto _ : state) {
        const double start = bench_support::thread_seconds();
        for (u32 i = 0; i < UNITS; ++i) {
            g_flow.evaluate_node(0);
            g_world->flush_immediate_flow_events();
        }
        benchmark::DoNotOptimize(g_world->unit_count());
        state.SetIterationTime(bench_support::thread_seconds() - start);
    }
    if (g_world->unit_count() != 0)
        state.SkipWithError("units left behind");
    state.SetItemsProcessed(int64_t(state.iterations()) * UNITS);
}

void c_api(benchmark::State &state)
{
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[12] = 1, pose.m[13] = 2, pose.m[14] = 3;
    for (auto _ : state) {
        const double start = bench_support::thread_seconds();
        for (u32 i = 0; i < UNITS; ++i) {
            const UnitHandle unit = world_c_api_spawn_unit(g_world, CRATE.id, "units/crate", pose);
            world_c_api_destroy_unit(g_world, unit);
        }
        benchmark::DoNotOptimize(g_world->unit_count());
        state.SetIterationTime(bench_support::thread_seconds() - start);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * UNITS);
}

} // namespace bench_unit_spawn_nodes

int main(int argc, char **argv)
{
    using namespace bench_unit_spawn_nodes;
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    memory_startup();
    create_unit_manager();
    create_flow_node_descriptor_table();
    register_flow_node_library();
    ProxyAllocator allocator("bench_unit_spawn_nodes", *default_allocator(), 1);
    ThreadRegistry registry(allocator, "main");
    ThreadPool pool(allocator, 0, registry, 0);
    JobManager jobs(allocator, pool);
    bench_support::UnitBundle units;
    if (!units.open("bench_unit_spawn_nodes", {{CRATE, test::write_unit_resource(crate()).bytes}}, registry))
        return 1;
    ResourceManager &manager = units.manager();
    RenderWorldProxy proxy;
    g_world = default_allocator()->make_new<World>(&manager, jobs, proxy, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   WorldConfig{}, nullptr, nullptr, nullptr);

    static bench_support::BenchFlow flow;
    if (!flow.load(spawner_flow(), "flows/spawner"))
        return 1;
    const FlowResource *resource = flow.resource;
    static FlowCallbackContext context;
    context.world = g_world;
    g_flow = {resource, flow.instance_data(), &context};

    benchmark::RegisterBenchmark("spawn_unspawn/nodes", nodes)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("spawn_unspawn/c_api", c_api)->UseManualTime()->Unit(benchmark::kMillisecond);
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double by_nodes = reporter.time_of("spawn_unspawn/nodes/manual_time");
    const double direct = reporter.time_of("spawn_unspawn/c_api/manual_time");
    std::printf("10^4 crates spawned and unspawned: %.2f ms through SpawnUnit and UnspawnUnit, %.2f ms through the "
                "World C API: x%.2f (goal: at most x1.2)\n",
                by_nodes, direct, direct > 0 ? by_nodes / direct : 0.0);
    benchmark::Shutdown();
    std::fflush(stdout);
    std::_Exit(0);
}
