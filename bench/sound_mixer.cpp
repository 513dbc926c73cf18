// The cost of a world's sound per 10 ms quantum, against the same voices driven directly on FAudio, in one run, both
// over FAudio under SDL's dummy audio driver (which calls the mixer in real time). The engine side: a sound system
// and one world's sound interface with 64 and then 256 looping, positioned mono voices on pose sources (at most 128
// sources, two voices on each at 256), each with low-pass filters on its direct and reverb sends and a reverb send
// level; every frame runs the interface's update and the system's update on the main thread, which is timed. The
// mixer's pass is timed by wrapping FAudio's engine procedure; a pass that takes longer than its quantum counts as a
// glitch. The plain side makes the same source voices (same format, the same two filtered sends, the same matrices
// and filter coefficients, computed once) on its own FAudio engine and times its mixer the same way. Goals: the
// engine's mixing <= 1.1 x FAudio's own mixing of the same voices; <= 0.2 ms per frame on the main thread at 256.
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "platform/audio/faudio_output.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "sound/sonella_system.h"
#include "sound/sonella_world_interface.h"
#include "sound/sound_bank_resource.h"
#include "sound/sound_master_resource.h"
#include "sound/sound_world.h"
#include "writers/bundle_writer.h"
#include "writers/sound_bank_writer.h"
#include "writers/sound_master_writer.h"
#include "support/bench_sound_bank.h"

#include <FAPO.h>
#include <FAudio.h>
#include <FAudioFX.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace bench_sound_mixer {

using namespace ironfern;
using Clock = std::chrono::steady_clock;

// load writes a noise bank and a one-event master into g_data, which both sides of the comparison
// use. For each voice count main calls engine first, because it fills the voice settings that
// plain then repeats on its own FAudio engine. Both install timed_pass with a MixTimes of their
// own, let the mixer run for 200 ms, and count passes only while the counting flag is up. unload
// takes the shared data down after the last count.
constexpr u64 LOOP = 0x3333;
constexpr u32 FRAMES = 44100; // a second of noise, looped
constexpr f64 MEASURE_SECONDS = 1.5;

// Mixer passes timed on the mixing thread.
struct MixTimes {
    // Raised and lowered by the main thread and read by the mixing thread, hence atomic, like the
    // counters below.
    std::atomic<bool> counting{false};
    std::atomic<u64> passes{0};
    std::atomic<u64> nanoseconds{0};
    std::atomic<u64> glitches{0};
    // 1e7 ns is 10 ms. It is not atomic, so it must be set before the procedure is installed.
    f64 quantum_ns = 1e7;
};

// The pass runs whether or not counting is on, since skipping it would stop the mixing. The flag
// is read after the pass, so one under way when counting starts is included and one under way when
// it stops is left out. Relaxed order is enough because the counters are independent sums. With a
// 10 ms quantum, a pass of 12 ms adds one glitch.
void FAUDIOCALL timed_pass(FAudioEngineCallEXT pass, FAudio *audio, float *output, void *user)
{
    auto *times = static_cast<MixTimes *>(user);
    const Clock::time_point start = Clock::now();
    pass(audio, output);
    const u64 ns = u64(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    if (!times->counting.load(std::memory_order_relaxed))
        return;
    times->passes.fetch_add(1, std::memory_order_relaxed);
    times->nanoseconds.fetch_add(ns, std::memory_order_relaxed);
    if (f64(ns) > times->quantum_ns)
        times->glitches.fetch_add(1, std::memory_order_relaxed);
}

// All zeros if no output could be opened; main then prints a ratio of 0.
struct Result {
    f64 mix_us = 0.0; // per pass
    u64 passes = 0;
    u64 glitches = 0;
    f64 main_us = 0.0; // per frame (engine only)
};

// A repeatable scatter: the same index gives the same place in every run. The top 24 bits of the
// generator fit an f32 exactly and, divided by 2^24, lie in [0, 1), so x and y fall in [-30, 30)
// and z in [-3, 3). The braces fix the order of the three calls as x, y, z.
Vector3 position_of(u32 i)
{
    u32 s = 12345 + i * 7919;
    const auto next = [&s] {
        s = s * 1664525u + 1013904223u;
        return f32(s >> 8) / f32(1 << 24) * 60.0f - 30.0f;
    };
    return {next(), next(), next() * 0.1f};
}

// Adds to the loaded bank the bytes that must outlive each run: the master that the sound system
// reads in place, and the samples that the plain side's buffers point into.
struct Data : bench_support::BenchSoundBank {
    std::vector<u8> master;
    std::vector<u8> pcm;
};
Data g_data;

void load()
{
    test::SoundBankSoundDescription sound;
    sound.sound_id = LOOP;
    sound.format = test::pcm_sound_format(1, 44100, 16);
    sound.frame_count = FRAMES;
    sound.data.resize(FRAMES * 2);
    u32 s = 1;
    for (u32 i = 0; i < FRAMES; ++i) {
        s = s * 1664525u + 1013904223u;
        // The upper 16 bits, shifted to be signed and divided by 8, give samples from -4096 to
        // 4095. An upper half of 40000 becomes 7232, then 904, which is 0x0388.
        const i16 v = i16(i32(s >> 16) - 32768) / 8;
        // Samples are stored low byte first: 904 is written as 0x88, 0x03.
        sound.data[2 * i] = u8(u16(v) & 0xff);
        sound.data[2 * i + 1] = u8(u16(v) >> 8);
    }
    g_data.pcm = sound.data;
    const test::SoundBankBytes bank = test::write_sound_bank({sound});
    const u64 bank_name = IdString64("bench_bank").id;
    bench_support::load_bench_sound_bank(g_data, bank, bank_name, "bench_sound_mixer");

    test::SoundMasterDescription master;
    master.buses.push_back({IdString32("master").id});
    master.curves.push_back({{{0.0f, 1.0f}, {1.0f, 0.0f}}});
    test::SoundMasterDescription::Node loop;
    loop.sound_id = LOOP;
    loop.loop = 1;
    loop.reverb_send = 0.5f;
    // The listener sits at the origin and position_of reaches at most about 42.5 units from it, so
    // every source lies well inside this distance.
    loop.maximum_distance = 100.0f;
    master.nodes = {loop};
    test::SoundMasterDescription::Event ambience;
    ambience.name = IdString32("ambience").id;
    // Equal to the largest voice count main asks for; a larger run needs this raised too, or fewer
    // voices would play than asked for.
    ambience.instance_limit = 256;
    ambience.actions = {{}};
    master.events = {ambience};
    g_data.master = test::write_sound_master(master);
}

// The bank is unloaded while the manager and the bundle it is named by still exist; only then are
// the objects deleted. The directory goes last, when nothing here refers to its files any more.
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

// What the engine hands FAudio for a voice, recorded on the way for the plain side to repeat.
struct VoiceSettings {
    // Levels of the two sends, one for each pair of source and output channel; a mono voice into
    // stereo has two direct levels.
    std::vector<f32> direct, reverb;
    // Stays at 1 for a voice whose direct filter is never set.
    f32 direct_lpf = 1.0f;
};

// The FAudio output, passed through; while `recording` it keeps the last matrices and direct filter of each voice.
class RecordingOutput final : public AudioOutput {
public:
    // Keeps only a pointer: the inner output must outlive this object, and the caller destroys it.
    explicit RecordingOutput(AudioOutput &inner) : m_inner(&inner) {}
    bool recording = true;
    std::vector<std::pair<AudioVoice *, VoiceSettings>> voices;

    bool create_mastering_voice(u32 rate) override { return m_inner->create_mastering_voice(rate); }
    bool device_details(u32 &channels, u32 &mask) override { return m_inner->device_details(channels, mask); }
    bool create_reverb_submix(u32 rate) override { return m_inner->create_reverb_submix(rate); }
    bool set_reverb(const I3dl2Reverb &parameters) override { return m_inner->set_reverb(parameters); }
    AudioVoice *create_source_voice(const AudioFormat &format, bool reverb_send) override
    {
        // A failed creation is passed on as null and not recorded, so each entry belongs to a real
        // voice.
        AudioVoice *voice = m_inner->create_source_voice(format, reverb_send);
        if (recording && voice)
            voices.push_back({voice, {}});
        return voice;
    }
    void destroy_voice(AudioVoice *voice) override { m_inner->destroy_voice(voice); }
    bool submit(AudioVoice *voice, const AudioBuffer &buffer) override { return m_inner->submit(voice, buffer); }
    void discontinuity(AudioVoice *voice) override { m_inner->discontinuity(voice); }
    AudioVoiceState voice_state(AudioVoice *voice) override { return m_inner->voice_state(voice); }
    void start(AudioVoice *voice) override { m_inner->start(voice); }
    void stop(AudioVoice *voice) override { m_inner->stop(voice); }
    void set_frequency_ratio(AudioVoice *voice, f32 ratio) override { m_inner->set_frequency_ratio(voice, ratio); }
    void set_output_matrix(AudioVoice *voice, AudioSend send, u32 source_channels, u32 output_channels,
                           const f32 *levels) override
    {
        // The levels are copied, since the pointer is the caller's, and a later call replaces an
        // earlier one. For one source channel and two outputs, 2 values are kept.
        if (VoiceSettings *s = find(voice))
            (send == AUDIO_SEND_MASTER ? s->direct : s->reverb)
                .assign(levels, levels + source_channels * output_channels);
        m_inner->set_output_matrix(voice, send, source_channels, output_channels, levels);
    }
    void set_send_filter(AudioVoice *voice, AudioSend send, const AudioFilter &filter) override
    {
        // Only the filter of the direct send is kept; the one on the reverb send is just
        // forwarded.
        if (VoiceSettings *s = find(voice); s && send == AUDIO_SEND_MASTER)
            s->direct_lpf = filter.frequency;
        m_inner->set_send_filter(voice, send, filter);
    }

private:
    // Returns null once recording is off, so during the measurement the setters skip the search
    // through up to 256 voices and simply forward.
    VoiceSettings *find(AudioVoice *voice)
    {
        if (!recording)
            return nullptr;
        for (auto &[v, s] : voices)
            if (v == voice)
                return &s;
        return nullptr;
    }
    AudioOutput *m_inner;
};

// Runs the engine side for one voice count and fills settings with one entry per voice for plain.
// The teardown order matters: world interface, engine procedure, sound system, then the output
// beneath them.
Result engine(u32 voices, std::vector<VoiceSettings> &settings)
{
    Result result;
    ProxyAllocator allocator("bench_sonella", *default_allocator());
    AudioOutput *faudio = create_faudio_output(allocator);
    if (!faudio) {
        std::printf("engine: no sound output\n");
        return result;
    }
    RecordingOutput recorder(*faudio);
    // The system calls FAudio through the recorder, a local that has to outlive it; that is why
    // the system is deleted explicitly before the return.
    SonellaSystem *system = allocator.make_new<SonellaSystem>(allocator, *g_data.jobs, *g_data.manager,
                                                              SoundMasterResource(g_data.master.data()), &recorder);
    if (!system->output()) {
        std::printf("engine: no sound output\n");
        allocator.make_delete(system);
        destroy_faudio_output(allocator, faudio);
        return result;
    }
    MixTimes times;
    times.quantum_ns = 1e7;
    set_faudio_engine_procedure(faudio, reinterpret_cast<void *>(&timed_pass), &times);
    {
        // The inner scope ends the world interface before the system it was made on is deleted.
        SonellaWorldInterface sound(system, false);
        Matrix4x4 listener = Matrix4x4::identity();
        sound.set_listener(0, listener);
        // At 64 voices each has a source to itself. At 256 there are 128 sources, and voices 0 and
        // 128 share source 0 through the modulo below.
        const u32 source_count = voices < 128 ? voices : 128;
        std::vector<u32> sources;
        for (u32 i = 0; i < source_count; ++i) {
            Matrix4x4 pose = Matrix4x4::identity();
            const Vector3 p = position_of(i);
            // Elements 12 to 14 hold the translation of the pose.
            pose.m[12] = p.x;
            pose.m[13] = p.y;
            pose.m[14] = p.z;
            sources.push_back(sound.create_source_at_pose(pose));
        }
        for (u32 i = 0; i < voices; ++i)
            sound.trigger_event(IdString32("ambience").id, sources[i % source_count], nullptr);
        // The same order as in the timed loop: interface, then system. This first round is left
        // out of the timing, so starting the voices does not count towards the time per frame.
        sound.update(0.016f);
        system->update(0.016f);
        if (system->voice_count() != voices)
            std::printf("engine: %u voices play, not %u\n", system->voice_count(), voices);
        // The matrices and filters the engine gave each voice in that update.
        recorder.recording = false;
        settings.clear();
        for (const auto &[voice, s] : recorder.voices)
            settings.push_back(s);
        // plain indexes settings up to voices - 1. Should fewer voices have been recorded, the
        // rest get empty levels, which plain plays as silence.
        settings.resize(voices);
        // Lets the mixer settle before passes count; plain waits just as long.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        times.counting = true;
        u64 frames = 0, main_ns = 0;
        const Clock::time_point end =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<f64>(MEASURE_SECONDS));
        // Only the two updates are timed, not the sleep. Each frame sleeps at least 10 ms, so 1.5
        // s hold at most 150 frames.
        while (Clock::now() < end) {
            const Clock::time_point start = Clock::now();
            sound.update(0.01f);
            system->update(0.01f);
            main_ns += u64(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
            ++frames;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        times.counting = false;
        // Voices lost during the run would make the mixer look cheaper than it is, so the count is
        // checked again.
        if (system->voice_count() != voices)
            std::printf("engine: %u voices play at the end, not %u\n", system->voice_count(), voices);
        result.main_us = frames ? f64(main_ns) / f64(frames) / 1000.0 : 0.0;
    }
    // Detached before the totals are read and before times, which the procedure points to, goes
    // out of scope.
    set_faudio_engine_procedure(faudio, nullptr, nullptr);
    result.passes = times.passes;
    result.glitches = times.glitches;
    // Nanoseconds per pass, then microseconds: 45000000 ns over 150 passes are 300 us. Without a
    // pass the result stays 0 rather than dividing by zero.
    result.mix_us = times.passes ? f64(times.nanoseconds) / f64(times.passes) / 1000.0 : 0.0;
    allocator.make_delete(system);
    destroy_faudio_output(allocator, faudio);
    return result;
}

// Plays the same number of voices without the engine. Matrices and filters are set once per voice
// and never touched again, so only FAudio's own mixing is left to measure.
Result plain(u32 voices, const std::vector<VoiceSettings> &settings)
{
    Result result;
    FAudio *engine = nullptr;
    FAudioMasteringVoice *master = nullptr;
    FAudioSubmixVoice *submix = nullptr;
    FAPO *reverb = nullptr;
    if (FAudioCreate(&engine, 0, FAUDIO_DEFAULT_PROCESSOR) != 0 ||
        FAudio_CreateMasteringVoice(engine, &master, FAUDIO_DEFAULT_CHANNELS, 44100, 0, 0, nullptr) != 0 ||
        FAudioCreateReverb(&reverb, 0) != 0) {
        std::printf("plain: no sound output\n");
        return result;
    }
    MixTimes times;
    FAudio_SetEngineProcedureEXT(engine, &timed_pass, &times);
    // The reverb starts enabled and puts out one channel, matching the mono submix it runs in.
    FAudioEffectDescriptor effect = {reverb, 1, 1};
    FAudioEffectChain chain = {1, &effect};
    FAudio_CreateSubmixVoice(engine, &submix, 1, 44100, 0, 0, nullptr, &chain);
    FAudio_StartEngine(engine);
    FAudioDeviceDetails details;
    FAudio_GetDeviceDetails(engine, 0, &details);
    const u32 outputs = details.OutputFormat.Format.nChannels;
    // 16-bit mono PCM as load writes it: 2 bytes per frame, so 44100 frames make 88200 bytes per
    // second.
    FAudioWaveFormatEx format = {1, 1, 44100, 88200, 2, 16, 0};
    // Both sends need the filter flag, or the output filter parameters set below could not apply
    // to them.
    FAudioSendDescriptor sends[2] = {{FAUDIO_SEND_USEFILTER, master}, {FAUDIO_SEND_USEFILTER, submix}};
    FAudioVoiceSends send_list = {2, sends};
    // Zero play and loop lengths mean the whole buffer, repeated without end. FAudio reads the
    // samples in place, so g_data.pcm must not change while voices play.
    FAudioBuffer loop = {0, u32(g_data.pcm.size()), g_data.pcm.data(), 0, 0, 0, 0, FAUDIO_LOOP_INFINITE, nullptr};
    std::vector<FAudioSourceVoice *> sources(voices);
    for (u32 i = 0; i < voices; ++i) {
        FAudio_CreateSourceVoice(engine, &sources[i], &format, 0, 4.0f, nullptr, &send_list, nullptr);
        const VoiceSettings &s = settings[i];
        std::vector<f32> direct = s.direct;
        // The matrix call reads one level per output channel, so a shorter recording is padded
        // with silence to the channel count of this device.
        direct.resize(outputs, 0.0f);
        FAudioVoice_SetOutputMatrix(sources[i], master, 1, outputs, direct.data(), 0);
        const f32 wet = s.reverb.empty() ? 0.0f : s.reverb[0];
        FAudioVoice_SetOutputMatrix(sources[i], submix, 1, 1, &wet, 0);
        FAudioFilterParameters direct_filter = {FAudioLowPassFilter, s.direct_lpf, 1.0f};
        FAudioVoice_SetOutputFilterParameters(sources[i], master, &direct_filter, 0);
        FAudioFilterParameters wet_filter = {FAudioLowPassFilter, 0.7653669f, 1.0f};
        FAudioVoice_SetOutputFilterParameters(sources[i], submix, &wet_filter, 0);
        FAudioSourceVoice_SubmitSourceBuffer(sources[i], &loop, nullptr);
        FAudioSourceVoice_Start(sources[i], 0, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    times.counting = true;
    std::this_thread::sleep_for(std::chrono::duration<f64>(MEASURE_SECONDS));
    times.counting = false;
    FAudio_SetEngineProcedureEXT(engine, nullptr, nullptr);
    // A voice that others still send to cannot be destroyed, so the sources go first, then the
    // submix, then the mastering voice.
    for (FAudioSourceVoice *voice : sources)
        FAudioVoice_DestroyVoice(voice);
    FAudioVoice_DestroyVoice(submix);
    FAudioVoice_DestroyVoice(master);
    FAudio_StopEngine(engine);
    FAudio_Release(engine);
    // Gives up the reference that FAudioCreateReverb returned, after the submix that used the
    // effect is gone.
    reverb->Release(reverb);
    result.passes = times.passes;
    result.glitches = times.glitches;
    result.mix_us = times.passes ? f64(times.nanoseconds) / f64(times.passes) / 1000.0 : 0.0;
    return result;
}

} // namespace bench_sound_mixer

int main()
{
    using namespace bench_sound_mixer;
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    ironfern::memory_startup();
    ironfern::set_log_silenced(true);
    load();
    std::printf("per 10 ms quantum, %.1f s each, SDL_AUDIODRIVER=%s\n", MEASURE_SECONDS,
                std::getenv("SDL_AUDIODRIVER"));
    for (const ironfern::u32 voices : {64u, 256u}) {
        std::vector<VoiceSettings> settings;
        // Has to run before plain, which reads the settings this call fills in.
        const Result e = engine(voices, settings);
        const Result p = plain(voices, settings);
        std::printf(
            "%3u voices: engine mixer %.1f us/pass (%llu passes, %llu glitches), main thread %.1f us/frame; "
            "plain FAudio mixer %.1f us/pass (%llu passes, %llu glitches); engine / plain = %.2f "
            "(goal <= 1.1)%s\n",
            voices, e.mix_us, (unsigned long long)e.passes, (unsigned long long)e.glitches, e.main_us, p.mix_us,
            (unsigned long long)p.passes, (unsigned long long)p.glitches, p.mix_us > 0.0 ? e.mix_us / p.mix_us : 0.0,
            voices == 256 ? (e.main_us <= 200.0 ? ", main thread within 0.2 ms" : ", main thread OVER 0.2 ms") : "");
    }
    // Its deletes go through the default allocator, so it must come before memory_shutdown.
    unload();
    ironfern::memory_shutdown();
    return 0;
}
