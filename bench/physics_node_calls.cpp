// A world flow's AddActorImpulse on a unit with four dynamic box actors, and its PhysicsRaycast down onto a grid of
// 1,000 static boxes, each 10^4 times, against the same Actor calls (the unit's physical actors each given the impulse
// through their rigid body) and the same closest raycast made directly on the physics world, in the same run. The
// node paths add the flow dispatch, the slot reads and the checks of the unit and the actors' kinds. Goal: at most
// 1.2x the direct calls. CPU time of the thread; the unit resources are written with tools/writers into a bundle in a
// temporary directory.
#include "flow_nodes/physics_nodes.h"
#include "flow/flow_callback_context.h"
#include "flow/flow_instance.h"
#include "flow/flow_node_registry.h"
#include "flow/flow_resource.h"
#include "flow_nodes/flow_node_library.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/temp_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/actor.h"
#include "physics/physics_properties.h"
#include "physics/physics_sdk.h"
#include "physics/physics_world.h"
#include "physics/scene_query.h"
#include "physics/simulated_physics_sdk.h"
#include "platform/physx/px_actor.h"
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

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace bench_physics_nodes {

using namespace ironfern;

// One benchmark iteration makes this many calls, so a recorded time of 1 ms means 100 ns per call.
constexpr u32 CALLS = 10000;
constexpr u32 BLOCKS_X = 40, BLOCKS_Y = 25;
// A key that ties the body's actors to the template main registers with the same value; the number
// has to agree in both places.
constexpr u32 DYNAMIC_TEMPLATE = 0xd1;
const IdString64 BODY("units/body");
const IdString64 BLOCK("units/block");
const Vector3 IMPULSE{0.0f, 0.0f, 1.0f};
// Over block (20, 12), straight down.
const Vector3 RAY_ORIGIN{40.0f, 24.0f, 10.0f};
const Vector3 RAY_DIRECTION{0.0f, 0.0f, -1.0f};
// From z = 10 the ray reaches down to z = -10, well past the block's top at z = 1.
constexpr f32 RAY_LENGTH = 20.0f;

// These globals are filled by main before the benchmarks run; the functions below use them without
// checking.
World *g_world = nullptr;
Unit *g_body = nullptr;
FlowInstance g_flow;
// Offsets in the flow's data.
constexpr u32 AT_UNIT = 40, AT_IMPULSE = 44, AT_ORIGIN = 56, AT_DIRECTION = 68, AT_LENGTH = 80, AT_HIT = 84,
              AT_DISTANCE = 100, DATA = 128;

test::UnitActorDesc box(u32 name, u32 actor_template, u32 node, f32 half)
{
    test::UnitShapeDesc shape;
    shape.type = 1;
    // Geometry is stored as raw 32-bit words, so the half extents go in as float bit patterns:
    // 0.5f becomes 0x3f000000.
    shape.geometry = {std::bit_cast<u32>(half), std::bit_cast<u32>(half), std::bit_cast<u32>(half)};
    test::UnitActorDesc actor;
    actor.name = name;
    actor.actor_template = actor_template;
    actor.node = node;
    actor.shapes = {shape};
    return actor;
}

// Four nodes a metre apart up z, a dynamic box at each; or one node with a static box.
test::UnitResourceDesc unit(bool body)
{
    test::UnitResourceDesc desc;
    desc.leading_word = 0xdeadbeef;
    const u32 count = body ? 4 : 1;
    for (u32 i = 0; i < count; ++i) {
        test::UnitNodeDesc node;
        node.name = 0x1000 + i;
        if (i != 0) {
            node.link_kind = 1;
            // Each node hangs on the one before, so the local offset of 1 adds up along the chain
            // to heights 0, 1, 2 and 3.
            node.parent = u16(i - 1);
            node.local[11] = 1.0f; // position z
        }
        desc.nodes.push_back(node);
        // Actor i sits on node i. The body's boxes are 0.5 high on nodes 1 apart, which leaves
        // gaps of 0.5 so that they do not touch.
        desc.actors.push_back(box(0x2000 + i, body ? DYNAMIC_TEMPLATE : 0, i, body ? 0.25f : 0.5f));
    }
    return desc;
}

// Node 0 AddActorImpulse of the unit's actors; node 1 PhysicsRaycast.
std::vector<u8> physics_flow()
{
    test::FlowDesc flow;
    test::FlowNodeDesc impulse, ray;
    impulse.type = physics_node_types::ADD_ACTOR_IMPULSE;
    // Slots are byte offsets into the instance data, listed in the order in which the node reads
    // them; changing the order would feed it other values.
    impulse.slots = {AT_UNIT, test::FLOW_WRITER_UNCONNECTED, AT_IMPULSE};
    impulse.output_events = {{}};
    ray.type = physics_node_types::PHYSICS_RAYCAST;
    ray.slots = {test::FLOW_WRITER_UNCONNECTED,
                 test::FLOW_WRITER_UNCONNECTED,
                 AT_ORIGIN,
                 AT_DIRECTION,
                 AT_LENGTH,
                 AT_HIT,
                 88,
                 AT_DISTANCE,
                 104,
                 116,
                 120};
    ray.output_events = {{}};
    flow.nodes = {impulse, ray};
    // Sets the starting contents of the instance data. The unit's entry stays zero here, because
    // its handle is not known until main has spawned the unit.
    flow.instance_template.assign(DATA, 0);
    // The inputs are packed end to end: 12 bytes at 44, 12 at 56 and 12 at 68, then 4 at 80,
    // ending where AT_HIT begins at 84.
    std::memcpy(flow.instance_template.data() + AT_IMPULSE, &IMPULSE, 12);
    std::memcpy(flow.instance_template.data() + AT_ORIGIN, &RAY_ORIGIN, 12);
    std::memcpy(flow.instance_template.data() + AT_DIRECTION, &RAY_DIRECTION, 12);
    std::memcpy(flow.instance_template.data() + AT_LENGTH, &RAY_LENGTH, 4);
    return test::write_flow(flow).bytes;
}

// Copies bytes out of the instance data, so the offset needs no alignment for T. T must be
// trivially copyable and offset + sizeof(T) must stay within DATA.
template <class T> T read_data(u32 offset)
{
    T value;
    std::memcpy(&value, g_flow.instance_data + offset, sizeof value);
    return value;
}

void impulse_nodes(benchmark::State &state)
{
    for (auto _ : state) {
        // Time is taken around the batch of calls and passed on by hand, which keeps the benchmark
        // loop's own bookkeeping out of it.
        const double start = bench_support::thread_seconds();
        for (u32 i = 0; i < CALLS; ++i)
            g_flow.evaluate_node(0);
        state.SetIterationTime(bench_support::thread_seconds() - start);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * CALLS);
}

// Does by hand what the node does for the unit. The world is not stepped during the runs, so the
// impulses add up without moving a body, and the order of the benchmarks does not change what the
// rays meet.
void impulse_direct(benchmark::State &state)
{
    const PxVec3 impulse(IMPULSE.x, IMPULSE.y, IMPULSE.z);
    for (auto _ : state) {
        const double start = bench_support::thread_seconds();
        for (u32 i = 0; i < CALLS; ++i)
            for (Actor *actor : g_body->actors) {
                // Empty actor entries, actors without a rigid body and static ones all end up as
                // null here and are skipped.
                PxRigidDynamic *body = actor && actor->rigid ? actor->rigid->is<PxRigidDynamic>() : nullptr;
                // PhysX does not allow forces on kinematic bodies, so they are filtered out first.
                // The last argument wakes a sleeping body.
                if (body && !body->getRigidBodyFlags().isSet(PxRigidBodyFlag::eKINEMATIC))
                    body->addForce(impulse, PxForceMode::eIMPULSE, true);
            }
        state.SetIterationTime(bench_support::thread_seconds() - start);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * CALLS);
}

void ray_nodes(benchmark::State &state)
{
    for (auto _ : state) {
        const double start = bench_support::thread_seconds();
        for (u32 i = 0; i < CALLS; ++i)
            g_flow.evaluate_node(1);
        state.SetIterationTime(bench_support::thread_seconds() - start);
    }
    // Checks the output of the last call: from z = 10 down to the block's top at z = 1 is 9. A ray
    // that missed could be quicker and would give a meaningless ratio.
    if (read_data<u32>(AT_HIT) != 1 || std::abs(read_data<f32>(AT_DISTANCE) - 9.0f) > 1e-3f)
        state.SkipWithError("the node's ray missed the block");
    state.SetItemsProcessed(int64_t(state.iterations()) * CALLS);
}

void ray_direct(benchmark::State &state)
{
    PhysicsWorld &physics = *g_world->physics_world();
    Ray ray;
    ray.origin = RAY_ORIGIN;
    ray.direction = RAY_DIRECTION;
    ray.length = RAY_LENGTH;
    QueryFilter filter;
    filter.types = 3;
    filter.is = 0;
    u32 hits = 0;
    for (auto _ : state) {
        const double start = bench_support::thread_seconds();
        for (u32 i = 0; i < CALLS; ++i) {
            // Scratch memory, result and cache are new for each call, so no cast profits from the
            // one before. scratch is declared before result and therefore outlives it.
            TempAllocator scratch;
            RaycastResult result(scratch);
            RaycastCache cache;
            physics.raycast_closest(ray, filter, cache, result);
            hits += result.hit ? 1 : 0;
            benchmark::DoNotOptimize(result.closest);
        }
        state.SetIterationTime(bench_support::thread_seconds() - start);
    }
    // Asks for a hit on each call. Both sides are u32 and wrap alike, so the comparison still
    // holds when a long run passes 2^32 calls.
    if (hits != u32(state.iterations()) * CALLS)
        state.SkipWithError("the direct ray missed the block");
    state.SetItemsProcessed(int64_t(state.iterations()) * CALLS);
}

} // namespace bench_physics_nodes

int main(int argc, char **argv)
{
    using namespace bench_physics_nodes;
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    memory_startup();
    // The unit manager, the descriptor table and the node library are set up in this order: the
    // table has to exist before the library registers its nodes, and all of it before the world
    // and the flow are made.
    create_unit_manager();
    create_flow_node_descriptor_table();
    register_flow_node_library();
    ProxyAllocator allocator("bench_physics_nodes", *default_allocator(), 1);
    ThreadRegistry registry(allocator, "main");
    ThreadPool pool(allocator, 0, registry, 0);
    JobManager jobs(allocator, pool);
    // Static because its address is handed out as the global properties and has to outlast the
    // units that use it.
    static PhysicsProperties properties(*default_allocator());
    ActorTemplate dynamic;
    dynamic.flags = 0x01;
    // Key 0 serves the static blocks and DYNAMIC_TEMPLATE the body's boxes, matching the keys that
    // unit() writes into the resources.
    properties.actor_templates.push_back({0, ActorTemplate{}});
    properties.actor_templates.push_back({DYNAMIC_TEMPLATE, dynamic});
    properties.materials.push_back({0, PhysicsMaterial{}});
    properties.shape_templates.push_back({0, ShapeTemplate{}});
    // Set before any unit is spawned, since the actors name their templates by key.
    set_global_physics_properties(&properties);
    bench_support::UnitBundle units;
    const std::vector<std::pair<IdString64, std::vector<u8>>> unit_resources = {
        {BODY, test::write_unit_resource(unit(true)).bytes},
        {BLOCK, test::write_unit_resource(unit(false)).bytes},
    };
    if (!units.open("bench_physics_nodes", unit_resources, registry))
        return 1;
    ResourceManager &manager = units.manager();
    RenderWorldProxy proxy;
    SimulatedPhysicsSdk physics(jobs, PhysicsSdkConfig{});
    WorldConfig config;
    config.step_frequency = 60;
    config.max_substeps = 4;
    g_world = default_allocator()->make_new<World>(&manager, jobs, proxy, nullptr, &physics, nullptr, nullptr, nullptr,
                                                   config, nullptr, nullptr, nullptr);
    Matrix4x4 pose = Matrix4x4::identity();
    // Places the body at x = -20, clear of the grid, which starts at x = 0, so it is never in the
    // way of the ray.
    pose.m[12] = -20.0f;
    g_body = g_world->spawn_unit(BODY, IdString64(), pose, 0, nullptr, false, IdString64());
    for (u32 x = 0; x < BLOCKS_X; ++x)
        for (u32 y = 0; y < BLOCKS_Y; ++y) {
            // Blocks are 1 wide on a spacing of 2, so neighbours do not touch. Block (20, 12)
            // lands at (40, 24), right below RAY_ORIGIN.
            pose.m[12] = 2.0f * f32(x);
            pose.m[13] = 2.0f * f32(y);
            // Half the block's height, so the blocks stand on z = 0 and their tops are at z = 1.
            pose.m[14] = 0.5f;
            g_world->spawn_unit(BLOCK, IdString64(), pose, 0, nullptr, false, IdString64());
        }
    // A few steps, so that the broadphase keeps the blocks in its fixed tree.
    for (u32 i = 0; i < 3; ++i)
        g_world->physics_world()->update(1.0f / 60.0f);

    // Static, as g_flow keeps a pointer to its instance data.
    static bench_support::BenchFlow flow;
    if (!flow.load(physics_flow(), "flows/physics"))
        return 1;
    const FlowResource *resource = flow.resource;
    // Fills the entry left zero in the template; it must be done before node 0 is first evaluated.
    std::memcpy(flow.instance_data() + AT_UNIT, &g_body->handle, 4);
    static FlowCallbackContext context;
    context.world = g_world;
    // From here evaluate_node(0) and evaluate_node(1) work on this instance data, the same bytes
    // that read_data looks at.
    g_flow = {resource, flow.instance_data(), &context};

    // With UseManualTime the reported time is the one given to SetIterationTime, here the CPU time
    // of the thread.
    benchmark::RegisterBenchmark("impulse/nodes", impulse_nodes)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("impulse/direct", impulse_direct)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("raycast/nodes", ray_nodes)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("raycast/direct", ray_direct)->UseManualTime()->Unit(benchmark::kMillisecond);
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Manual timing adds /manual_time to the recorded name, so the lookup has to include it.
    const double impulse_by_nodes = reporter.time_of("impulse/nodes/manual_time");
    const double impulse_direct_time = reporter.time_of("impulse/direct/manual_time");
    const double ray_by_nodes = reporter.time_of("raycast/nodes/manual_time");
    const double ray_direct_time = reporter.time_of("raycast/direct/manual_time");
    std::printf("10^4 impulses on a unit of four dynamic actors: %.2f ms through AddActorImpulse, %.2f ms through the "
                "actors' bodies: x%.2f (goal: at most x1.2)\n",
                impulse_by_nodes, impulse_direct_time,
                impulse_direct_time > 0 ? impulse_by_nodes / impulse_direct_time : 0.0);
    std::printf("10^4 rays onto 1,000 boxes: %.2f ms through PhysicsRaycast, %.2f ms through raycast_closest: x%.2f "
                "(goal: at most x1.2)\n",
                ray_by_nodes, ray_direct_time, ray_direct_time > 0 ? ray_by_nodes / ray_direct_time : 0.0);
    benchmark::Shutdown();
    std::fflush(stdout);
    // Ends the process without running destructors, so the world, the units and the job manager
    // are not torn down; stdout is flushed first because _Exit does not do it.
    std::_Exit(0);
}
