// Sequential reading of one 64 MiB file: a FileInputStream reading ahead through the file queue against a plain
// read() loop over the same file, in the same run. Both hand every chunk to the same consumer (a 64-bit XOR over
// the bytes), so the figure is what the stream, the worker thread and the extra copy out of the request's buffer
// cost. Chunks of 32 KiB (the streams' default) and 256 KiB (the bundle reader's). The file was just written, so
// both sides read from the page cache; the table after the runs gives the stream's throughput as a share
// of the plain loop's (goal: at least 90 %). Absolute MB/s are noise on a shared machine; compare the ratio.
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_registry.h"
#include "resource/disk_file_system.h"
#include "resource/file_queue.h"

#include "support/bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace bench_file_queue {

using ironfern::u32;
using ironfern::u64;
using ironfern::u8;

constexpr u64 FILE_SIZE = 64ull << 20;
const char *const FILE_NAME = "ironfern-bench-file-queue.bin";

std::string g_directory;
ironfern::DiskFileSystem *g_disk = nullptr;

// The same work for every byte on both sides; the result is kept so the compiler cannot drop it.
u64 consume(const u8 *data, u32 n)
{
    u64 x = 0;
    u32 i = 0;
    for (; i + 8 <= n; i += 8) {
        u64 word;
        std::memcpy(&word, data + i, 8);
        x ^= word;
    }
    for (; i < n; ++i)
        x ^= data[i];
    return x;
}

void plain_read_loop(benchmark::State &state)
{
    const u32 chunk = u32(state.range(0));
    std::vector<u8> buffer(chunk);
    const std::string path = g_directory + "/" + FILE_NAME;
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        u64 x = 0, total = 0;
        for (;;) {
            ssize_t got = ::read(fd, buffer.data(), chunk);
            if (got <= 0)
                break;
            x ^= consume(buffer.data(), u32(got));
            total += u64(got);
        }
        ::close(fd);
        if (total != FILE_SIZE)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(x);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FILE_SIZE));
}

// A consumer that keeps its last byte as look-ahead (as a tokenizer does) refills while the stream still holds
// bytes, so each refill hands those back at once and starts the next chunk in the background: the worker reads
// chunk k + 1 while the consumer works through chunk k. A consumer that drains every byte before refilling holds
// nothing at refill time and waits for each chunk it asks for; that row shows the cost without any overlap.
void read_through_stream(benchmark::State &state, bool keep_look_ahead)
{
    const u32 chunk = u32(state.range(0));
    ironfern::FileQueue &queue = *ironfern::file_queue();
    for (auto _ : state) {
        ironfern::InputStreamOrError opened = g_disk->open_input(FILE_NAME, queue.allocator(), true);
        ironfern::InputStream &stream = *opened.stream;
        stream.set_read_ahead(chunk);
        u64 x = 0;
        while (stream.position() < stream.size()) {
            u32 n = stream.available();
            if (keep_look_ahead && n > 0 && stream.position() + n < stream.size())
                --n;
            x ^= consume(stream.cursor(), n);
            stream.advance(n);
            if (stream.position() >= stream.size())
                break;
            stream.refill(1);
            if (stream.available() == 0)
                break;
        }
        if (stream.position() != FILE_SIZE)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(x);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FILE_SIZE));
}

void read_ahead_stream(benchmark::State &state) { read_through_stream(state, true); }

void read_ahead_stream_drained(benchmark::State &state) { read_through_stream(state, false); }

class RatioReporter : public bench_support::RecordingReporter {
public:
    void print_ratios() const
    {
        std::printf("\nThroughput of the read-ahead stream as a share of the plain read() loop (goal: >= 90 %%)\n");
        std::printf("%8s %-28s %14s %14s %8s\n", "chunk", "consumer", "read() MB/s", "stream MB/s", "share");
        for (long chunk : {32768L, 262144L}) {
            for (const char *name : {"read_ahead_stream", "read_ahead_stream_drained"}) {
                const double plain = time_of("plain_read_loop", chunk);
                const double stream = time_of(name, chunk);
                if (plain <= 0 || stream <= 0)
                    continue;
                // Adjusted real time is in the runs' unit (milliseconds here).
                const double mb = double(FILE_SIZE) / 1e6;
                std::printf("%7ldK %-28s %14.0f %14.0f %7.1f%%\n", chunk / 1024, name, mb / (plain / 1e3),
                            mb / (stream / 1e3), 100.0 * plain / stream);
            }
        }
    }

private:
    double time_of(const char *name, long chunk) const
    {
        return RecordingReporter::time_of(std::string(name) + "/" + std::to_string(chunk));
    }
};

bool write_file()
{
    const char *base = std::getenv("TMPDIR");
    g_directory = base && *base ? base : "/tmp";
    std::vector<u8> bytes(1 << 20);
    u32 x = 1;
    FILE *out = std::fopen((g_directory + "/" + FILE_NAME).c_str(), "wb");
    if (!out)
        return false;
    for (u64 written = 0; written < FILE_SIZE; written += bytes.size()) {
        for (u8 &b : bytes) {
            x = x * 1664525u + 1013904223u;
            b = u8(x >> 24);
        }
        std::fwrite(bytes.data(), 1, bytes.size(), out);
    }
    std::fclose(out);
    return true;
}

} // namespace bench_file_queue

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!bench_file_queue::write_file()) {
        std::fprintf(stderr, "cannot write the benchmark file\n");
        return 1;
    }
    ironfern::memory_startup();
    int result = 0;
    {
        ironfern::ProxyAllocator thread_allocator("bench_threads", *ironfern::default_allocator(), 1);
        ironfern::ThreadRegistry registry(thread_allocator, "main");
        ironfern::DiskFileSystem disk(bench_file_queue::g_directory.c_str());
        bench_file_queue::g_disk = &disk;
        if (!ironfern::create_file_queue(*ironfern::default_allocator(), registry)) {
            result = 1;
        } else {
            // Interleaved per chunk size, so load drifting over the run hits both sides alike.
            for (long chunk : {32768L, 262144L}) {
                benchmark::RegisterBenchmark("plain_read_loop", bench_file_queue::plain_read_loop)
                    ->Arg(chunk)
                    ->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark("read_ahead_stream", bench_file_queue::read_ahead_stream)
                    ->Arg(chunk)
                    ->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark("read_ahead_stream_drained", bench_file_queue::read_ahead_stream_drained)
                    ->Arg(chunk)
                    ->Unit(benchmark::kMillisecond);
            }
            bench_file_queue::RatioReporter reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
            reporter.print_ratios();
            ironfern::destroy_file_queue(*ironfern::default_allocator());
        }
    }
    ::unlink((bench_file_queue::g_directory + "/" + bench_file_queue::FILE_NAME).c_str());
    ironfern::memory_shutdown();
    benchmark::Shutdown();
    return result;
}
