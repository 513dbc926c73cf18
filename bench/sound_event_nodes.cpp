// A unit flow's PlaySoundEvent on the world's default source with its "finished" output connected, so that the node
// hands the sound system its completion as a deferred node event, then a stop of the playing id, whose end delivers
// that event back into the node (which fires "finished" into a counting node); 10^4 times, against
// SonellaWorldInterface::trigger_event of the same event with a plain C callback set and the same stop, in the same
// run. The node path adds the flow dispatch, the source choice, the record's copy of the flow instance and the owner
// check at delivery. Goal: at most 1.2x the direct trigger. CPU time of the thread, over FAudio under SDL's dummy
// audio driver; the master, bank, unit and flow are written with tools/writers.
#include "flow/flow_callback_context.h"
#include "flow/flow_instance.h"
#include "flow/flow_node_registry.h"
#include "flow/flow_resource.h"
#include "flow_nodes/animation_nodes.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/resource_manager.h"
#include "resource/stream_reader.h"
#include "scene/unit_manager.h"
#include "sound/sonella_system.h"
#include "sound/sonella_world_interface.h"
#include "sound/sound_bank_resource.h"
#include "sound/sound_world.h"
#include "support/bench_sound_bank.h"
#include "support/bench_support.h"
#include "world/unit.h"
#include "world/world.h"
#include "writers/flow_writer.h"
#include "writers/sound_bank_writer.h"
#include "writers/sound_master_writer.h"
#include "writers/unit_resource_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace bench_sound_event_nodes {

using namespace ironfern;

// main builds everything the two benchmarks share, in dependency order: sound bank, sound master,
// sound system, world, owner unit, then the flow instance. Both benchmarks run on g_world, so
// g_world and g_flow must be filled before RunSpecifiedBenchmarks. Each one triggers and stops
// TRIGGERS sounds per iteration, times the batch by hand and checks afterwards that every finish
// arrived. nodes counts its finishes in g_finished through the COUNTER node, while direct counts
// in a local through a callback.
constexpr u32 TRIGGERS = 10000;
constexpr u64 ONE_SHOT = 0x1111;
// The counting node's type id: player_flow writes it into node 1 and main binds count to it, so
// both must use this constant.
constexpr u32 COUNTER = 0x0b0b00f0u;
const u32 SHOT = IdString32("shot").id;

bench_support::BenchSoundBank g_bank;
World *g_world = nullptr;
FlowInstance g_flow;
u32 g_finished = 0;

// Seconds of CPU time used by the calling thread, so work on other threads and time spent asleep
// stay out of the result. 2 s and 500000000 ns give 2.5.
double thread_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void count(FlowInstance *, const FlowNodeContext *, void **, u32) { ++g_finished; }
// state points at the callback's byte storage, into which direct has copied a u32 pointer. It is
// therefore read as a pointer to a pointer, and dereferenced twice to reach the count.
void count_plain(void *state, const PlayingEvent &) { ++*static_cast<u32 *>(*static_cast<u32 **>(state)); }

// Node 0 PlaySoundEvent of "shot" (slots: event 40, playing id 56), its "finished" into node 1, a counter.
std::vector<u8> player_flow()
{
    test::FlowDesc flow;
    test::FlowNodeDesc play, counter;
    const u32 no = test::FLOW_WRITER_UNCONNECTED;
    play.type = animation_node_types::PLAY_SOUND_EVENT;
    // Slot entries are byte offsets into the instance data; the three in the middle are left
    // unconnected. Offset 56 must match the one nodes reads the playing id from.
    play.slots = {40, no, no, no, 56};
    // The position in the outer list selects the output: the first two lead nowhere, the third
    // goes to input 0 of node 1.
    play.output_events = {{}, {}, {test::flow_reference(1, 0)}};
    counter.type = COUNTER;
    flow.nodes = {play, counter};
    flow.instance_template.assign(64, 0);
    const u32 flag = 1;
    // The event slot takes the 64-bit id of the name at byte 48, eight bytes after the flag, while
    // the master's event and the direct trigger use the 32-bit id of the same string.
    const u64 shot = IdString64("shot").id;
    std::memcpy(flow.instance_template.data() + 40, &flag, 4);
    std::memcpy(flow.instance_template.data() + 48, &shot, 8);
    return test::write_flow(flow).bytes;
}

void nodes(benchmark::State &state)
{
    SonellaWorldInterface &sound = *g_world->sound_world();
    // The library may call this function several times with different iteration counts, so the
    // count restarts here to match this call's state.iterations() below.
    g_finished = 0;
    for (auto _ : state) {
        const double start = thread_seconds();
        for (u32 i = 0; i < TRIGGERS; ++i) {
            g_flow.evaluate_node(0);
            // The slot holds the playing id as a float. Copying the bytes into an f32 and
            // converting gives the id; reading them as a u32 would turn 3 into 0x40400000.
            f32 id;
            std::memcpy(&id, g_flow.instance_data + 56, 4);
            sound.stop(u32(id));
        }
        state.SetIterationTime(thread_seconds() - start);
    }
    // No update runs in the loop, so each finish has to arrive within it: 3 iterations must give
    // exactly 30000.
    if (g_finished != state.iterations() * TRIGGERS)
        state.SkipWithError("a finish was not delivered");
    state.SetItemsProcessed(int64_t(state.iterations()) * TRIGGERS);
}

void direct(benchmark::State &state)
{
    SonellaWorldInterface &sound = *g_world->sound_world();
    u32 finished = 0;
    SoundEventCallback callback;
    callback.function = count_plain;
    u32 *counter = &finished;
    // The storage receives the address of finished, not its value, so finished has to stay alive
    // for as long as a callback can fire.
    std::memcpy(callback.state, &counter, sizeof counter);
    for (auto _ : state) {
        const double start = thread_seconds();
        for (u32 i = 0; i < TRIGGERS; ++i) {
            const u32 id = sound.trigger_event(SHOT, sound.default_source(), nullptr);
            // The id exists only after the trigger, and the callback must be in place before the
            // stop, whose finish it counts.
            sound.set_event_callback(id, callback);
            sound.stop(id);
        }
        state.SetIterationTime(thread_seconds() - start);
    }
    if (finished != state.iterations() * TRIGGERS)
        state.SkipWithError("a finish was not delivered");
    state.SetItemsProcessed(int64_t(state.iterations()) * TRIGGERS);
}

} // namespace bench_sound_event_nodes

int main(int argc, char **argv)
{
    using namespace bench_sound_event_nodes;
    // The last argument, 0, keeps a driver already set in the environment. This must happen before
    // the sound system opens its output.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    memory_startup();
    set_log_silenced(true);
    create_unit_manager();
    create_flow_node_descriptor_table();
    register_animation_nodes();
    set_flow_node_trigger(COUNTER, count);

    test::SoundBankSoundDescription sound;
    sound.sound_id = ONE_SHOT;
    sound.format = test::pcm_sound_format(1, 44100, 16);
    // 4410 frames at 44100 Hz are 0.1 s of silence; at two bytes per mono frame that makes 8820
    // bytes.
    sound.frame_count = 4410;
    sound.data.assign(4410 * 2, 0);
    bench_support::load_bench_sound_bank(g_bank, test::write_sound_bank({sound}), IdString64("bench_bank").id,
                                         "bench_sound_event_nodes");
    test::SoundMasterDescription master;
    master.buses.push_back({IdString32("master").id});
    master.curves.push_back({{{0.0f, 1.0f}, {1.0f, 0.0f}}});
    test::SoundMasterDescription::Node node;
    node.sound_id = ONE_SHOT;
    master.nodes = {node};
    test::SoundMasterDescription::Event shot;
    shot.name = SHOT;
    shot.instance_limit = 4;
    shot.actions = {{}};
    master.events = {shot};
    // The resource is built over a bare pointer to these bytes, so they are static and stay in
    // place until the process exits.
    static std::vector<u8> master_bytes = test::write_sound_master(master);
    ProxyAllocator allocator("bench_sound_event_nodes", *default_allocator(), 1);
    SonellaSystem *system =
        create_sound_system(allocator, *g_bank.jobs, *g_bank.manager, SoundMasterResource(master_bytes.data()));
    if (!system->output()) {
        std::fprintf(stderr, "no sound output\n");
        return 1;
    }
    RenderWorldProxy proxy;
    g_world = default_allocator()->make_new<World>(g_bank.manager, *g_bank.jobs, proxy, nullptr, nullptr, system,
                                                   nullptr, nullptr, WorldConfig{}, nullptr, nullptr, nullptr);

    // The flow's owner: a one-node unit, which lives throughout.
    test::UnitResourceDesc unit_desc;
    unit_desc.leading_word = 0xdeadbeef;
    unit_desc.nodes.push_back({});
    const std::vector<u8> unit_bytes = test::write_unit_resource(unit_desc).bytes;
    SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
        allocator.make_new<MemoryInputStream>(unit_bytes.data(), unit_bytes.size()), allocator);
    StreamReader reader(allocator, stream);
    UnitResource *resource = allocator.make_new<UnitResource>(allocator);
    const char *error = nullptr;
    if (!resource->read(reader, error))
        return 1;
    Unit *unit = g_world->spawn_unit_from_resource(resource, IdString64(), Matrix4x4::identity(), 0, nullptr, true,
                                                   IdString64());

    // Vectors of u64 give the flow and its instance data 8-byte alignment. The extra word covers
    // sizes that are not a multiple of 8; a 64-byte template gets 9 words.
    static std::vector<u64> storage, data;
    const std::vector<u8> bytes = player_flow();
    storage.assign(bytes.size() / 8 + 1, 0);
    std::memcpy(storage.data(), bytes.data(), bytes.size());
    if (!validate_flow_resource(reinterpret_cast<u8 *>(storage.data()), bytes.size(), "flows/player"))
        return 1;
    const auto *flow = reinterpret_cast<const FlowResource *>(storage.data());
    // The instance works on its own copy of the template, since evaluating the node writes the
    // playing id into it.
    data.assign(flow->instance_template_size() / 8 + 1, 0);
    std::memcpy(data.data(), flow->instance_template(), flow->instance_template_size());
    static FlowCallbackContext context;
    context.world = g_world;
    g_flow = {flow, reinterpret_cast<u8 *>(data.data()), &context, unit, unit->handle};

    // With UseManualTime the library appends "/manual_time" to the reported name, which is why the
    // look-ups below carry that suffix.
    benchmark::RegisterBenchmark("play_finish/nodes", nodes)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("play_finish/direct", direct)->UseManualTime()->Unit(benchmark::kMillisecond);
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double by_nodes = reporter.time_of("play_finish/nodes/manual_time");
    const double plain = reporter.time_of("play_finish/direct/manual_time");
    std::printf("10^4 sound events played and finished: %.2f ms through PlaySoundEvent with a deferred node event, "
                "%.2f ms through trigger_event with a C callback: x%.2f (goal: at most x1.2)\n",
                by_nodes, plain, plain > 0 ? by_nodes / plain : 0.0);
    benchmark::Shutdown();
    // _Exit runs no destructors and flushes no streams, so the printed results have to be flushed
    // first. The world, the unit and the sound system are left to the operating system.
    std::fflush(stdout);
    std::_Exit(0);
}
