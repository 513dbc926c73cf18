// The sound system's own panning against FAudio's F3DAudioCalculate (libfaudio-dev), in one run: 256 positioned
// sources, half mono and half stereo, around a listener on a 5.1 device. Per source the engine takes the listener-
// relative position, the attenuation curve at its distance, pan_3d's matrix and route_2d's matrix for the same
// channels unpositioned; F3DAudioCalculate computes the output matrix and the direct-path low-pass coefficient for
// the same emitter and listener. After the runs the time per source of each is printed with their ratio (< 1 means
// the engine is faster).
#include "sound/sound_curve.h"
#include "sound/speaker_layout.h"
#include "support/bench_support.h"

#include <F3DAudio.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace bench_sound_panning {

using namespace ironfern;

constexpr u32 SOURCES = 256;
constexpr u32 MASK_5_1 = 0x3f;

struct Scene {
    std::vector<Vector3> positions;
    std::vector<u32> channels;
    Scene()
    {
        u32 s = 12345;
        const auto next = [&s] {
            s = s * 1664525u + 1013904223u;
            return f32(s >> 8) / f32(1 << 24) * 80.0f - 40.0f;
        };
        for (u32 i = 0; i < SOURCES; ++i) {
            positions.push_back({next(), next(), next() * 0.1f});
            channels.push_back(i % 2 ? 2 : 1);
        }
    }
};

const Scene &scene()
{
    static const Scene s;
    return s;
}

constexpr SoundCurvePoint CURVE[] = {{0.0f, 1.0f}, {0.25f, 0.6f}, {0.5f, 0.25f}, {1.0f, 0.0f}};
constexpr f32 MAXIMUM_DISTANCE = 50.0f;
constexpr f32 GAINS[SPEAKER_COUNT] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

void engine_panning(benchmark::State &state)
{
    SpeakerLayout layout;
    layout.set_up(6, MASK_5_1);
    SoundListener listener;
    listener.pose.m[12] = 1.0f;
    listener.inverse_pose = Matrix4x4::inverse(listener.pose);
    const Scene &s = scene();
    f32 matrix[6 * 2], routed[6 * 2];
    f32 sink = 0.0f;
    for (auto _ : state) {
        for (u32 i = 0; i < SOURCES; ++i) {
            const u32 c = s.channels[i];
            const ListenerRelative r = listener_relative(listener, s.positions[i]);
            const f32 gain = attenuation(CURVE, 4, r.distance, MAXIMUM_DISTANCE);
            const u32 *map = c == 1 ? vorbis_channel_map(1) : pcm_channel_map();
            pan_3d(layout, gain, r.direction, 1.0f, 1.0f, GAINS, map, c, matrix);
            route_2d(layout, gain, 0.0f, GAINS, map, c, routed);
            sink += matrix[0] + routed[0];
        }
        benchmark::DoNotOptimize(sink);
    }
    state.SetItemsProcessed(state.iterations() * SOURCES);
}

void faudio_calculate(benchmark::State &state)
{
    F3DAUDIO_HANDLE handle;
    F3DAudioInitialize(MASK_5_1, 343.5f, handle);
    F3DAUDIO_LISTENER listener{};
    listener.OrientFront = {0, 0, 1};
    listener.OrientTop = {0, 1, 0};
    listener.Position = {1, 0, 0};
    F3DAUDIO_DISTANCE_CURVE_POINT points[4];
    for (u32 i = 0; i < 4; ++i)
        points[i] = {CURVE[i].x, CURVE[i].y};
    F3DAUDIO_DISTANCE_CURVE curve{points, 4};
    f32 azimuths[2] = {0.0f, 0.0f};
    F3DAUDIO_EMITTER emitter{};
    emitter.OrientFront = {0, 0, 1};
    emitter.OrientTop = {0, 1, 0};
    emitter.pVolumeCurve = &curve;
    emitter.CurveDistanceScaler = MAXIMUM_DISTANCE;
    emitter.DopplerScaler = 1.0f;
    emitter.ChannelRadius = 1.0f;
    emitter.pChannelAzimuths = azimuths;
    f32 matrix[6 * 2];
    F3DAUDIO_DSP_SETTINGS dsp{};
    dsp.pMatrixCoefficients = matrix;
    dsp.DstChannelCount = 6;
    const Scene &s = scene();
    f32 sink = 0.0f;
    for (auto _ : state) {
        for (u32 i = 0; i < SOURCES; ++i) {
            const Vector3 &p = s.positions[i];
            // Its space is left-handed with y up: the engine's forward y is its z.
            emitter.Position = {p.x, p.z, p.y};
            emitter.ChannelCount = s.channels[i];
            dsp.SrcChannelCount = s.channels[i];
            F3DAudioCalculate(handle, &listener, &emitter, F3DAUDIO_CALCULATE_MATRIX | F3DAUDIO_CALCULATE_LPF_DIRECT,
                              &dsp);
            sink += matrix[0] + dsp.LPFDirectCoefficient;
        }
        benchmark::DoNotOptimize(sink);
    }
    state.SetItemsProcessed(state.iterations() * SOURCES);
}

} // namespace bench_sound_panning

int main(int argc, char **argv)
{
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    benchmark::RegisterBenchmark("pan_3d+route_2d/256_sources", bench_sound_panning::engine_panning);
    benchmark::RegisterBenchmark("F3DAudioCalculate/256_sources", bench_sound_panning::faudio_calculate);
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double engine = reporter.cpu_time_of("pan_3d+route_2d/256_sources");
    const double faudio = reporter.cpu_time_of("F3DAudioCalculate/256_sources");
    if (engine > 0.0 && faudio > 0.0)
        std::printf("\nper source: engine %.1f ns, F3DAudioCalculate %.1f ns; engine / F3DAudioCalculate = %.2f "
                    "(goal <= 1)\n",
                    engine / bench_sound_panning::SOURCES, faudio / bench_sound_panning::SOURCES, engine / faudio);
    benchmark::Shutdown();
    return 0;
}
