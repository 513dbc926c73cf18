// SoundWorld::mix_voice against a plain FAudio program, in one run, both over FAudio under SDL's dummy audio driver:
// 256 positioned mono voices with a low-pass filter and a reverb send, around a listener on the dummy device. Per
// voice and frame the engine steps its envelope, works out gain, attenuation and panning and hands ratio, matrices
// and filters to FAudio; the plain program computes the matrix and low-pass coefficient with F3DAudioCalculate and
// makes the same SetFrequencyRatio, SetOutputMatrix and SetOutputFilterParameters calls. The time per voice of each
// is printed with their ratio (goal <= 1.2).
#include "sound/sound_world.h"
#include "support/bench_support.h"

#include <F3DAudio.h>
#include <FAPO.h>
#include <FAudio.h>
#include <FAudioFX.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bench_sound_world_mix {

using namespace ironfern;

constexpr u32 VOICES = 256;

// Gives both runs the same scatter, since the seed is fixed and the unsigned arithmetic wraps
// modulo 2^32. Changing the seed or the number of draws per voice moves the sources in both runs
// alike.
std::vector<Vector3> positions()
{
    std::vector<Vector3> out;
    u32 s = 12345;
    const auto next = [&s] {
        s = s * 1664525u + 1013904223u;
        // Keeping the top 24 bits lets the f32 hold the integer exactly. The quotient lies in [0,
        // 1), so the result lies in [-40, 40): the first draw gives 342300, about 0.0204, hence
        // about -38.37.
        return f32(s >> 8) / f32(1 << 24) * 80.0f - 40.0f;
    };
    // Braced initialisers are evaluated left to right, so the draws go to x, y and z in that
    // order. The height is scaled down to within 4 units.
    for (u32 i = 0; i < VOICES; ++i)
        out.push_back({next(), next(), next() * 0.1f});
    return out;
}

// Output, voices and poses are set up before the timed loop, so an iteration costs one mix_voice
// call per voice.
void engine_mix(benchmark::State &state)
{
    // Declared before the world so that it is destroyed after it.
    bench_support::MallocAllocator backing;
    SoundWorld world(backing);
    if (!world.init_output()) {
        state.SkipWithError("no sound output");
        return;
    }
    const SoundWaveFormat mono = {SOUND_FORMAT_PCM, 1, 44100, 88200, 2, 16, 0};
    const std::vector<Vector3> p = positions();
    std::vector<SoundVoice *> voices;
    for (u32 i = 0; i < VOICES; ++i) {
        SoundVoice *voice = world.create_streamed_voice(mono, -1, true);
        voice->positioned = true;
        // Elements 12 to 14 of the pose hold the translation.
        voice->pose.m[12] = p[i].x;
        voice->pose.m[13] = p[i].y;
        voice->pose.m[14] = p[i].z;
        voices.push_back(voice);
    }
    SoundListener listener;
    for (auto _ : state) {
        // Each pass advances every voice by a fixed 16 ms, whatever the real time taken.
        for (SoundVoice *voice : voices)
            voice->mix_voice(0.016f, listener);
    }
    for (SoundVoice *voice : voices)
        world.destroy_voice(voice);
    state.SetItemsProcessed(state.iterations() * VOICES);
}

// The source voices get no buffers and are not started, which leaves the parameter calls as the
// measured work.
void plain_faudio(benchmark::State &state)
{
    FAudio *engine = nullptr;
    FAudioMasteringVoice *master = nullptr;
    FAudioSubmixVoice *submix = nullptr;
    FAPO *reverb = nullptr;
    // The order matters: || stops at the first non-zero result, so the mastering voice is only
    // requested from an engine that was created.
    if (FAudioCreate(&engine, 0, FAUDIO_DEFAULT_PROCESSOR) != 0 ||
        FAudio_CreateMasteringVoice(engine, &master, FAUDIO_DEFAULT_CHANNELS, 44100, 0, 0, nullptr) != 0 ||
        FAudioCreateReverb(&reverb, 0) != 0) {
        state.SkipWithError("no sound output");
        return;
    }
    FAudioEffectDescriptor effect = {reverb, 1, 1};
    FAudioEffectChain chain = {1, &effect};
    FAudio_CreateSubmixVoice(engine, &submix, 1, 44100, 0, 0, nullptr, &chain);
    FAudioDeviceDetails details;
    FAudio_GetDeviceDetails(engine, 0, &details);
    const u32 outputs = details.OutputFormat.Format.nChannels;
    F3DAUDIO_HANDLE handle;
    // A device that reports no channel mask is treated as front left and front right (0x3).
    F3DAudioInitialize(details.OutputFormat.dwChannelMask ? details.OutputFormat.dwChannelMask : 0x3, 343.5f, handle);

    FAudioWaveFormatEx format = {1, 1, 44100, 88200, 2, 16, 0};
    // Each send needs the filter flag for FAudioVoice_SetOutputFilterParameters to work on that
    // destination.
    FAudioSendDescriptor sends[2] = {{FAUDIO_SEND_USEFILTER, master}, {FAUDIO_SEND_USEFILTER, submix}};
    FAudioVoiceSends send_list = {2, sends};
    std::vector<FAudioSourceVoice *> voices(VOICES);
    for (FAudioSourceVoice *&voice : voices)
        FAudio_CreateSourceVoice(engine, &voice, &format, 0, 4.0f, nullptr, &send_list, nullptr);

    const std::vector<Vector3> p = positions();
    F3DAUDIO_LISTENER listener{};
    listener.OrientFront = {0, 0, 1};
    listener.OrientTop = {0, 1, 0};
    // With no volume curve set, the level stays full up to CurveDistanceScaler and then falls as
    // scaler / distance. The farthest corner, about 56.7 units away, gets about 50 / 56.7 = 0.88.
    F3DAUDIO_EMITTER emitter{};
    emitter.OrientFront = {0, 0, 1};
    emitter.OrientTop = {0, 1, 0};
    emitter.ChannelCount = 1;
    emitter.CurveDistanceScaler = 50.0f;
    emitter.DopplerScaler = 1.0f;
    // Holds one coefficient per output for the single source channel, so it serves devices of up
    // to 16 channels.
    f32 matrix[16];
    F3DAUDIO_DSP_SETTINGS dsp{};
    dsp.pMatrixCoefficients = matrix;
    dsp.SrcChannelCount = 1;
    dsp.DstChannelCount = outputs;
    for (auto _ : state) {
        for (u32 i = 0; i < VOICES; ++i) {
            // Swaps y and z because F3DAudio has y up, while the engine's height is z.
            emitter.Position = {p[i].x, p[i].z, p[i].y};
            F3DAudioCalculate(handle, &listener, &emitter, F3DAUDIO_CALCULATE_MATRIX | F3DAUDIO_CALCULATE_LPF_DIRECT,
                              &dsp);
            FAudioSourceVoice_SetFrequencyRatio(voices[i], 1.0f, 0);
            // The trailing 0 applies the change at once instead of deferring it to a later commit.
            FAudioVoice_SetOutputMatrix(voices[i], master, 1, outputs, matrix, 0);
            FAudioFilterParameters direct = {FAudioLowPassFilter, dsp.LPFDirectCoefficient, 1.0f};
            FAudioVoice_SetOutputFilterParameters(voices[i], master, &direct, 0);
            FAudioFilterParameters wet = {FAudioLowPassFilter, 0.7653669f, 1.0f};
            FAudioVoice_SetOutputFilterParameters(voices[i], submix, &wet, 0);
            // The submix has one channel, so its matrix is a single number; the first output's
            // coefficient stands in as the send level.
            const f32 level = matrix[0];
            FAudioVoice_SetOutputMatrix(voices[i], submix, 1, 1, &level, 0);
        }
    }
    // Voices go before what they send to: sources first, then the submix, then the mastering
    // voice, as FAudio refuses to destroy a voice that is still a send target.
    for (FAudioSourceVoice *voice : voices)
        FAudioVoice_DestroyVoice(voice);
    FAudioVoice_DestroyVoice(submix);
    FAudioVoice_DestroyVoice(master);
    FAudio_StopEngine(engine);
    FAudio_Release(engine);
    reverb->Release(reverb);
    state.SetItemsProcessed(state.iterations() * VOICES);
}

} // namespace bench_sound_world_mix

int main(int argc, char **argv)
{
    // The final 0 keeps a driver already set in the environment. This has to run before either
    // benchmark opens a device.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    benchmark::RegisterBenchmark("mix_voice/256_voices", bench_sound_world_mix::engine_mix);
    benchmark::RegisterBenchmark("F3DAudioCalculate+calls/256_voices", bench_sound_world_mix::plain_faudio);
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The lookup strings must match the registered names exactly.
    const double engine = reporter.cpu_time_of("mix_voice/256_voices");
    const double plain = reporter.cpu_time_of("F3DAudioCalculate+calls/256_voices");
    // Both times must be positive for the ratio to mean anything. One iteration covers 256 voices,
    // so 51200 ns is printed as 200 ns per voice.
    if (engine > 0.0 && plain > 0.0)
        std::printf("\nper voice: mix_voice %.1f ns, plain FAudio %.1f ns; mix_voice / plain = %.2f (goal <= 1.2)\n",
                    engine / bench_sound_world_mix::VOICES, plain / bench_sound_world_mix::VOICES, engine / plain);
    benchmark::Shutdown();
    return 0;
}
