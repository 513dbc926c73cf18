// A world flow's SetLightIntensity on a unit with two lights and its CameraWorldToScreen through the unit's camera,
// each 10^5 times, against the same Light setter called on the unit's lights and the same camera projection called
// directly, in the same run. The node paths add the flow dispatch, the slot reads, the unit's resolution and the
// window's resolution. Goal: at most 1.3x the direct calls. CPU time of the thread; the unit resource is written with
// tools/writers into a bundle in a temporary directory.
#include "flow/flow_callback_context.h"
#include "flow/flow_instance.h"
#include "flow/flow_node_registry.h"
#include "flow/flow_resource.h"
#include "flow_nodes/flow_node_library.h"
#include "flow_nodes/render_nodes.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "render/camera.h"
#include "render/light.h"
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
#include <string>
#include <vector>

namespace bench_render_nodes {

using namespace ironfern;

// Measures what two flow nodes cost over the engine calls they end in, as two pairs of timed
// loops. main spawns one lamp unit in a world, loads a two-node flow and writes the lamp's handle
// into the flow's data. The node loops then evaluate a node by index, while the direct loops reach
// the same lights and camera through g_lamp. All four share g_lamp and g_flow, so main must fill
// both before it runs the benchmarks. The ratios are printed at the end from the recorded times.
constexpr u32 CALLS = 100000;
const IdString64 LAMP("units/lamp");
const Vector3 POINT{0.5f, 0.25f, 10.0f};
constexpr f32 WIDTH = 1280.0f, HEIGHT = 720.0f;

World *g_world = nullptr;
Unit *g_lamp = nullptr;
FlowInstance g_flow;
// Offsets in the flow's data.
constexpr u32 AT_UNIT = 40, AT_INTENSITY = 44, AT_POINT = 48, AT_SCREEN = 60, AT_DEPTH = 72, DATA = 80;

// Two nodes, a light at each, and a camera looking down z from the root.
test::UnitResourceDesc unit()
{
    test::UnitResourceDesc desc;
    desc.leading_word = 0xdeadbeef;
    test::UnitNodeDesc root, lid;
    root.name = 0x1000;
    lid.name = 0x1001;
    lid.link_kind = 1;
    lid.local[10] = 0.5f; // position y
    desc.nodes = {root, lid};
    test::UnitLightDesc light;
    // Both lights start from the same values; the second is then moved to node 1, so the setter
    // has two separate lights to reach.
    light.values = {1, 1, 1, 1, 0, 8, 0, 0, 3.14159f, 0, 0.4f};
    desc.lights = {light, light};
    desc.lights[1].node = 1;
    test::UnitCameraDesc camera;
    camera.near_range = 0.1f;
    camera.far_range = 100.0f;
    camera.eyes[0] = 1.0f; // vertical field of view
    desc.cameras = {camera};
    return desc;
}

// Node 0 SetLightIntensity on the unit's lights; node 1 CameraWorldToScreen through the unit's camera.
std::vector<u8> render_flow()
{
    test::FlowDesc flow;
    test::FlowNodeDesc intensity, project;
    intensity.type = light_node_types::SET_LIGHT_INTENSITY;
    // Slots are matched by position, so the unconnected entry has to stay to keep the intensity in
    // third place. Both nodes read the unit from AT_UNIT, which lets main supply it with a single
    // write.
    intensity.slots = {AT_UNIT, test::FLOW_WRITER_UNCONNECTED, AT_INTENSITY};
    intensity.output_events = {{}};
    project.type = camera_node_types::CAMERA_WORLD_TO_SCREEN;
    project.slots = {AT_UNIT, test::FLOW_WRITER_UNCONNECTED, AT_POINT, AT_SCREEN, AT_DEPTH};
    flow.nodes = {intensity, project};
    // The zero fill matters twice: the unit handle is unknown until main has spawned the lamp, and
    // project_nodes takes a depth still at zero as a sign that nothing was written. The offsets
    // pack without overlap: the point takes 48 to 59, the screen position 60 to 71 and the depth
    // 72 to 75, within the 80 bytes.
    flow.instance_template.assign(DATA, 0);
    // Keep this equal to the value intensity_nodes checks for and intensity_direct sets.
    const f32 value = 2.5f;
    std::memcpy(flow.instance_template.data() + AT_INTENSITY, &value, 4);
    std::memcpy(flow.instance_template.data() + AT_POINT, &POINT, 12);
    return test::write_flow(flow).bytes;
}

void intensity_nodes(benchmark::State &state)
{
    for (auto _ : state) {
        const double start = bench_support::thread_seconds();
        for (u32 i = 0; i < CALLS; ++i)
            g_flow.evaluate_node(0);
        // The registration asks for manual time, so each iteration must report its own. One
        // iteration covers all 10^5 calls: 1 ms reported means 10 ns per call.
        state.SetIterationTime(bench_support::thread_seconds() - start);
    }
    if (g_lamp->lights[1]->description.intensity != 2.5f)
        state.SkipWithError("the node set no intensity");
    state.SetItemsProcessed(int64_t(state.iterations()) * CALLS);
}

void intensity_direct(benchmark::State &state)
{
    f32 value = 2.5f;
    for (auto _ : state) {
        const double start = bench_support::thread_seconds();
        for (u32 i = 0; i < CALLS; ++i) {
            // Makes the compiler assume the value may have changed, so it can't treat the setter's
            // argument as a known constant or move the work out of the loop.
            benchmark::DoNotOptimize(value);
            for (Light *light : g_lamp->lights)
                if (light)
                    light->set_intensity(value);
        }
        state.SetIterationTime(bench_support::thread_seconds() - start);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * CALLS);
}

void project_nodes(benchmark::State &state)
{
    for (auto _ : state) {
        const double start = bench_support::thread_seconds();
        for (u32 i = 0; i < CALLS; ++i)
            g_flow.evaluate_node(1);
        state.SetIterationTime(bench_support::thread_seconds() - start);
    }
    // The result is read back from the node's output slot. The point's z of 10 lies between the
    // camera's ranges of 0.1 and 100, so a projection that ran should leave a depth other than
    // zero.
    f32 depth;
    std::memcpy(&depth, g_flow.instance_data + AT_DEPTH, 4);
    if (depth == 0.0f)
        state.SkipWithError("the node projected nothing");
    state.SetItemsProcessed(int64_t(state.iterations()) * CALLS);
}

void project_direct(benchmark::State &state)
{
    const Camera &camera = *g_lamp->cameras[0];
    // A mutable copy, because DoNotOptimize below has to be able to pretend that it changes the
    // point on each pass.
    Vector3 point = POINT;
    for (auto _ : state) {
        const double start = bench_support::thread_seconds();
        for (u32 i = 0; i < CALLS; ++i) {
            benchmark::DoNotOptimize(point);
            f32 depth = 0.0f;
            // The size is passed as constants here, so the window's resolution stays out of the
            // direct time.
            const Vector3 screen = camera.world_to_screen(point, WIDTH, HEIGHT, &depth);
            benchmark::DoNotOptimize(screen);
            benchmark::DoNotOptimize(depth);
        }
        state.SetIterationTime(bench_support::thread_seconds() - start);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * CALLS);
}

} // namespace bench_render_nodes

int main(int argc, char **argv)
{
    using namespace bench_render_nodes;
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    // Memory comes first because default_allocator is used below, and the descriptor table must
    // exist before the node library registers into it.
    memory_startup();
    create_unit_manager();
    create_flow_node_descriptor_table();
    register_flow_node_library();
    ProxyAllocator allocator("bench_render_nodes", *default_allocator(), 1);
    ThreadRegistry registry(allocator, "main");
    // With zero workers there is no pool thread to take work, so the thread's CPU clock sees the
    // whole cost of a call.
    ThreadPool pool(allocator, 0, registry, 0);
    JobManager jobs(allocator, pool);
    bench_support::UnitBundle units;
    // The bundle has to be open before the spawn below, since the world loads the lamp through
    // this bundle's resource manager.
    if (!units.open("bench_render_nodes", {{LAMP, test::write_unit_resource(unit()).bytes}}, registry))
        return 1;
    ResourceManager &manager = units.manager();
    RenderWorldProxy proxy;
    g_world = default_allocator()->make_new<World>(&manager, jobs, proxy, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   WorldConfig{}, nullptr, nullptr, nullptr);
    g_lamp = g_world->spawn_unit(LAMP, IdString64(), Matrix4x4::identity(), 0, nullptr, false, IdString64());

    static bench_support::BenchFlow flow;
    if (!flow.load(render_flow(), "flows/render"))
        return 1;
    const FlowResource *resource = flow.resource;
    // Replaces the zero handle from the template. This must follow the spawn and precede the first
    // evaluation, or the nodes would have no lamp to resolve.
    std::memcpy(flow.instance_data() + AT_UNIT, &g_lamp->handle, 4);
    static FlowCallbackContext context;
    context.world = g_world;
    // g_flow keeps pointers to the data and the context, so both belong to static objects that
    // outlive the runs.
    g_flow = {resource, flow.instance_data(), &context};

    benchmark::RegisterBenchmark("intensity/nodes", intensity_nodes)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("intensity/direct", intensity_direct)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("project/nodes", project_nodes)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("project/direct", project_direct)->UseManualTime()->Unit(benchmark::kMillisecond);
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The library appends "/manual_time" to the name of a benchmark that uses manual time, so the
    // lookups need the suffix.
    const double intensity_by_nodes = reporter.time_of("intensity/nodes/manual_time");
    const double intensity_direct_time = reporter.time_of("intensity/direct/manual_time");
    const double project_by_nodes = reporter.time_of("project/nodes/manual_time");
    const double project_direct_time = reporter.time_of("project/direct/manual_time");
    // A direct time of zero prints a ratio of x0.00 instead of dividing by it. As an example, 1.20
    // ms through the node against 1.00 ms directly prints x1.20.
    std::printf("10^5 intensities on a unit of two lights: %.2f ms through SetLightIntensity, %.2f ms through "
                "Light::set_intensity: x%.2f (goal: at most x1.3)\n",
                intensity_by_nodes, intensity_direct_time,
                intensity_direct_time > 0 ? intensity_by_nodes / intensity_direct_time : 0.0);
    std::printf("10^5 projections: %.2f ms through CameraWorldToScreen, %.2f ms through Camera::world_to_screen: "
                "x%.2f (goal: at most x1.3)\n",
                project_by_nodes, project_direct_time,
                project_direct_time > 0 ? project_by_nodes / project_direct_time : 0.0);
    benchmark::Shutdown();
    // _Exit runs no destructors or exit handlers and need not flush streams, so without this call
    // buffered results could be lost. The world and the flow are left to the process's end.
    std::fflush(stdout);
    std::_Exit(0);
}
