// SonellaSystem::trigger_event of a resident one-shot and its end against a plain FAudio program, in one run, both
// over FAudio under SDL's dummy audio driver with 64 other looping voices playing. Per trigger the engine looks the
// event up, checks its limits, takes a playing record, instantiates the sound node from the sound map and makes,
// fills and (as its next update would) starts the source voice; stop then ends the event and destroys the voice. The
// plain program creates, submits, starts and destroys the same source voice on the same device set-up (mastering
// voice and reverb submix). The time per trigger of each is printed with their ratio (goal <= 1.2). The master and
// bank are written with tools/writers.
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "sound/sonella_system.h"
#include "sound/sound_bank_resource.h"
#include "sound/sound_master_resource.h"
#include "sound/sound_world.h"
#include "support/bench_support.h"
#include "writers/bundle_writer.h"
#include "writers/sound_bank_writer.h"
#include "writers/sound_master_writer.h"
#include "support/bench_sound_bank.h"

#include <FAPO.h>
#include <FAudio.h>
#include <FAudioFX.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace bench_sound_trigger {

using namespace ironfern;

constexpr u32 OTHERS = 64;
constexpr u32 TRIGGERS = 10000;
constexpr u64 ONE_SHOT = 0x1111;
constexpr u64 LOOP = 0x2222;
constexpr u32 FRAMES = 4410;

test::SoundBankSoundDescription pcm(u64 id)
{
    test::SoundBankSoundDescription sound;
    sound.sound_id = id;
    sound.format = test::pcm_sound_format(1, 44100, 16);
    sound.frame_count = FRAMES;
    sound.data.assign(FRAMES * 2, 0);
    return sound;
}

struct Data : bench_support::BenchSoundBank {
    std::vector<u8> master;
};
Data g_data;

void load()
{
    const test::SoundBankBytes bank = test::write_sound_bank({pcm(ONE_SHOT), pcm(LOOP)});
    const u64 bank_name = IdString64("bench_bank").id;
    bench_support::load_bench_sound_bank(g_data, bank, bank_name, "bench_sound_trigger");

    test::SoundMasterDescription master;
    master.buses.push_back({IdString32("master").id});
    master.curves.push_back({{{0.0f, 1.0f}, {1.0f, 0.0f}}});
    test::SoundMasterDescription::Node one_shot;
    one_shot.sound_id = ONE_SHOT;
    test::SoundMasterDescription::Node loop;
    loop.sound_id = LOOP;
    loop.loop = 1;
    master.nodes = {one_shot, loop};
    test::SoundMasterDescription::Event shot;
    shot.name = IdString32("shot").id;
    shot.instance_limit = 4;
    shot.actions = {{}};
    test::SoundMasterDescription::Event ambience;
    ambience.name = IdString32("ambience").id;
    ambience.instance_limit = OTHERS;
    ambience.actions = {{}};
    ambience.actions[0].node = 1;
    master.events = {shot, ambience};
    g_data.master = test::write_sound_master(master);
}

void unload()
{
    g_data.manager->unload(SoundBankResource::RESOURCE_TYPE, IdString64("bench_bank").id, g_data.bundle);
    Allocator &a = *default_allocator();
    a.make_delete(g_data.manager);
    a.make_delete(g_data.loader);
    a.make_delete(g_data.bundle);
    a.make_delete(g_data.files);
    a.make_delete(g_data.jobs);
    a.make_delete(g_data.pool);
    a.make_delete(g_data.registry);
    a.make_delete(g_data.threads_allocator);
    std::filesystem::remove_all(g_data.directory);
}

void engine_trigger(benchmark::State &state)
{
    ProxyAllocator allocator("bench_sonella", *default_allocator());
    SonellaSystem *system =
        create_sound_system(allocator, *g_data.jobs, *g_data.manager, SoundMasterResource(g_data.master.data()));
    if (!system->output()) {
        state.SkipWithError("no sound output");
        destroy_sound_system(allocator, system);
        return;
    }
    const u32 world = system->create_world();
    const u32 source = system->create_source(world);
    for (u32 i = 0; i < OTHERS; ++i)
        system->trigger_event(IdString32("ambience").id, source, nullptr);
    system->update(0.016f);
    const u32 shot = IdString32("shot").id;
    for (auto _ : state) {
        const u32 id = system->trigger_event(shot, source, nullptr);
        // What the next update does first for a new voice.
        system->voice_slot(system->voice_count() - 1).voice->start();
        system->stop(id);
    }
    if (system->voice_count() != OTHERS)
        state.SkipWithError("the others stopped playing");
    destroy_sound_system(allocator, system);
    state.SetItemsProcessed(state.iterations());
}

void plain_faudio(benchmark::State &state)
{
    // The device as the engine's output sets it up: a mastering voice and a mono reverb submix.
    FAudio *engine = nullptr;
    FAudioMasteringVoice *master = nullptr;
    FAudioSubmixVoice *submix = nullptr;
    FAPO *reverb = nullptr;
    if (FAudioCreate(&engine, 0, FAUDIO_DEFAULT_PROCESSOR) != 0 ||
        FAudio_CreateMasteringVoice(engine, &master, FAUDIO_DEFAULT_CHANNELS, 44100, 0, 0, nullptr) != 0 ||
        FAudioCreateReverb(&reverb, 0) != 0) {
        state.SkipWithError("no sound output");
        return;
    }
    FAudioEffectDescriptor effect = {reverb, 1, 1};
    FAudioEffectChain chain = {1, &effect};
    FAudio_CreateSubmixVoice(engine, &submix, 1, 44100, 0, 0, nullptr, &chain);
    FAudio_StartEngine(engine);
    FAudioWaveFormatEx format = {1, 1, 44100, 88200, 2, 16, 0};
    // As the engine's output makes them: one filtered send to the mastering voice.
    FAudioSendDescriptor send = {FAUDIO_SEND_USEFILTER, master};
    FAudioVoiceSends sends = {1, &send};
    std::vector<u8> data(FRAMES * 2, 0);
    FAudioBuffer loop = {0, u32(data.size()), data.data(), 0, 0, 0, 0, FAUDIO_LOOP_INFINITE, nullptr};
    FAudioBuffer once = {FAUDIO_END_OF_STREAM, u32(data.size()), data.data(), 0, 0, 0, 0, 0, nullptr};
    std::vector<FAudioSourceVoice *> others(OTHERS);
    for (FAudioSourceVoice *&voice : others) {
        FAudio_CreateSourceVoice(engine, &voice, &format, 0, 4.0f, nullptr, &sends, nullptr);
        FAudioSourceVoice_SubmitSourceBuffer(voice, &loop, nullptr);
        FAudioSourceVoice_Start(voice, 0, 0);
    }
    for (auto _ : state) {
        FAudioSourceVoice *voice = nullptr;
        FAudio_CreateSourceVoice(engine, &voice, &format, 0, 4.0f, nullptr, &sends, nullptr);
        FAudioSourceVoice_SubmitSourceBuffer(voice, &once, nullptr);
        FAudioSourceVoice_Start(voice, 0, 0);
        FAudioVoice_DestroyVoice(voice);
    }
    for (FAudioSourceVoice *voice : others)
        FAudioVoice_DestroyVoice(voice);
    FAudioVoice_DestroyVoice(submix);
    FAudioVoice_DestroyVoice(master);
    FAudio_StopEngine(engine);
    FAudio_Release(engine);
    reverb->Release(reverb);
    state.SetItemsProcessed(state.iterations());
}

} // namespace bench_sound_trigger

int main(int argc, char **argv)
{
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    ironfern::memory_startup();
    ironfern::set_log_silenced(true);
    bench_sound_trigger::load();
    benchmark::RegisterBenchmark("trigger_event+stop/64_playing", bench_sound_trigger::engine_trigger)
        ->Iterations(bench_sound_trigger::TRIGGERS);
    benchmark::RegisterBenchmark("create+submit+start+destroy/64_playing", bench_sound_trigger::plain_faudio)
        ->Iterations(bench_sound_trigger::TRIGGERS);
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double engine = reporter.cpu_time_of("trigger_event+stop/64_playing/iterations:10000");
    const double plain = reporter.cpu_time_of("create+submit+start+destroy/64_playing/iterations:10000");
    if (engine > 0.0 && plain > 0.0)
        std::printf("\nper trigger: engine %.0f ns, plain FAudio %.0f ns; engine / plain = %.2f (goal <= 1.2)\n",
                    engine, plain, engine / plain);
    benchmark::Shutdown();
    bench_sound_trigger::unload();
    ironfern::memory_shutdown();
    return 0;
}
