// Vorbis decoding: the resident and the streamed decoder against a direct stb_vorbis_get_samples_short_interleaved
// loop over the same stream, in the same run. Items are audio frames, so items per second divided by the sample
// rate is seconds of audio decoded per second; compare the decoders' rate with the direct loop's (goal: at least
// 0.9 times). The decoders run with no pool workers, so their jobs run inside next_chunk on the measuring thread
// and the CPU time is all of their work. With two workers, "main_thread_wait" reports the time the main thread
// spends inside next_chunk per call, against a chunk's 0.1 s (goal: below 1 %).
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "resource/async_file.h"
#include "resource/disk_file_system.h"
#include "sound/sound_bank_resource.h"
#include "sound/vorbis_ping_pong_decoder.h"
#include "sound/vorbis_stream_decoder.h"
#include "sound/vorbis_fixtures.h" // from tests/

#define STB_VORBIS_HEADER_ONLY
#include <stb/stb_vorbis.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace bench_vorbis_decoder {

using namespace ironfern;

const u8 *const OGG = vorbis_fixtures::tone_ogg;
const u32 OGG_SIZE = vorbis_fixtures::tone_ogg_len;
constexpr u16 CHANNELS = 2;
constexpr u32 RATE = 11025;
const char *const STREAM_FILE = "ironfern-bench-vorbis.stream";

u32 g_head = 0;
std::vector<u32> g_resident;
std::vector<u32> g_streamed;

u32 first_pages(u32 pages)
{
    u32 at = 0;
    for (u32 p = 0; p < pages; ++p) {
        const u32 segments = OGG[at + 26];
        u32 body = 0;
        for (u32 s = 0; s < segments; ++s)
            body += OGG[at + 27 + s];
        at += 27 + segments + body;
    }
    return at;
}

std::vector<u32> record_of(const u8 *data, u32 size)
{
    constexpr u32 HEADER = SoundRecordHeader::CHUNK_HEADER_SIZE;
    std::vector<u32> words((HEADER + size + 3) / 4);
    u8 *record = reinterpret_cast<u8 *>(words.data());
    const SoundRecordHeader header = {HEADER, size, 0};
    memcpy(record, &header, sizeof header);
    const SoundWaveFormat format = {SOUND_FORMAT_VORBIS, CHANNELS, RATE, 0, 0, 16, 0};
    memcpy(record + SoundRecordHeader::FORMAT_OFFSET, &format, 18);
    memcpy(record + HEADER, data, size);
    return words;
}

void direct_decode(benchmark::State &state)
{
    short buffer[CHANNELS * 1102];
    u64 frames = 0;
    for (auto _ : state) {
        int error = 0;
        stb_vorbis *vorbis = stb_vorbis_open_memory(OGG, int(OGG_SIZE), &error, nullptr);
        for (;;) {
            const int n = stb_vorbis_get_samples_short_interleaved(vorbis, CHANNELS, buffer, CHANNELS * 1102);
            if (n == 0)
                break;
            frames += u64(n);
        }
        stb_vorbis_close(vorbis);
        benchmark::DoNotOptimize(buffer[0]);
    }
    state.SetItemsProcessed(int64_t(frames));
}

u64 play(StreamSource &source, double &out_wait_seconds, u32 &out_calls)
{
    u64 frames = 0;
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        const StreamChunk got = source.next_chunk();
        out_wait_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++out_calls;
        if (got.ended)
            return frames;
        if (got.chunk)
            frames += static_cast<const SoundRecordHeader *>(got.chunk)->frame_count;
    }
}

template <bool STREAMED> void decoder(benchmark::State &state)
{
    const u32 workers = u32(state.range(0));
    ProxyAllocator allocator("bench_vorbis", *default_allocator(), 1);
    ThreadRegistry threads(allocator, "main");
    ThreadPool pool(allocator, workers, threads, 0);
    JobManager jobs(allocator, pool);
    DiskFileSystem disk("/tmp");
    u64 frames = 0;
    double wait = 0.0;
    u32 calls = 0;
    for (auto _ : state) {
        if (STREAMED) {
            AsyncFile *file = allocator.make_new<AsyncFile>(disk, STREAM_FILE);
            VorbisStreamDecoder source(jobs, file, reinterpret_cast<const u8 *>(g_streamed.data()), 0.1f, false,
                                       allocator);
            frames += play(source, wait, calls);
        } else {
            VorbisPingPongDecoder source(jobs, reinterpret_cast<const u8 *>(g_resident.data()), 0.1f, false,
                                         allocator);
            frames += play(source, wait, calls);
        }
        if (workers > 0)
            usleep(0); // the voice plays between calls; the jobs get their time there
    }
    state.SetItemsProcessed(int64_t(frames));
    state.counters["main_thread_wait_share_of_chunk"] = calls ? wait / calls / 0.1 : 0.0;
}

} // namespace bench_vorbis_decoder

int main(int argc, char **argv)
{
    using namespace bench_vorbis_decoder;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    g_head = first_pages(2);
    g_resident = record_of(OGG, OGG_SIZE);
    g_streamed = record_of(OGG, g_head);
    const std::string path = std::string("/tmp/") + STREAM_FILE;
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        return 1;
    std::fwrite(OGG + g_head, 1, OGG_SIZE - g_head, file);
    std::fclose(file);
    ironfern::memory_startup();
    benchmark::RegisterBenchmark("direct_decode", direct_decode);
    benchmark::RegisterBenchmark("ping_pong_decoder", decoder<false>)->Arg(0)->Arg(2);
    benchmark::RegisterBenchmark("stream_decoder", decoder<true>)->Arg(0)->Arg(2);
    benchmark::RunSpecifiedBenchmarks();
    ironfern::memory_shutdown();
    ::unlink(path.c_str());
    return 0;
}
