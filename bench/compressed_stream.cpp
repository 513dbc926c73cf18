// Reading the block-compressed stream format: CompressedInputStream under a StreamReader (64 KiB reads, as a
// loader pulls a large resource) against a bare zlib loop over the same blocks (uncompress per stored block, memcpy
// per raw block, into one 64 KiB buffer), which is the least any reader of the format can do. The data is 200 MB of
// mixed content: incompressible runs, zero runs and repeating text. After the runs the ratio of the two throughputs
// is printed; the goal is at least 0.90 (the stream reaching 90 % of bare inflate).
#include "resource/array_output_stream.h"
#include "resource/compressed_input_stream.h"
#include "resource/compressed_output_stream.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

#include "support/bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace bench_compressed_stream {

using ironfern::CompressedInputStream;
using ironfern::i64;
using ironfern::InputStream;
using ironfern::MemoryInputStream;
using ironfern::SharedRef;
using ironfern::StreamReader;
using ironfern::u32;
using ironfern::u64;
using ironfern::u8;

constexpr u64 DATA_SIZE = 200ull << 20;
constexpr u32 BLOCK = 0x10000;

// Backs the compressed output as well as the streams and readers of every iteration, so each
// measured pass over the stream format includes its allocations.
bench_support::MallocAllocator g_allocator;

// The blocks refer to stream by offset rather than by pointer, so the index does not depend on
// where the vector's bytes are.
struct Corpus {
    std::vector<u8> stream;
    // Offset and stored size of each block record's bytes.
    std::vector<std::pair<u64, u32>> blocks;
    // Counts the records whose stored size is exactly BLOCK, the same test the bare loop uses to
    // choose memcpy.
    u64 raw_blocks = 0;
};

// Built once, on the first call, and shared by both benchmarks and the closing report. The fixed
// seed gives the same data in each run of the program.
const Corpus &corpus()
{
    static Corpus c = [] {
        Corpus out;
        std::mt19937 random(1234);
        std::vector<u8> data(DATA_SIZE);
        const char text[] = "units/props/crate material texture package bundle stream ";
        for (u64 at = 0; at < DATA_SIZE;) {
            // Runs of 1 to 200000 bytes do not line up with the 64 KiB blocks, so one block can
            // mix several kinds of content. The last run is cut to end exactly at DATA_SIZE.
            u64 run = 1 + random() % 200000;
            if (run > DATA_SIZE - at)
                run = DATA_SIZE - at;
            u32 kind = random() % 3;
            for (u64 i = 0; i < run; ++i)
                data[at + i] = kind == 0 ? u8(random()) : kind == 1 ? 0 : u8(text[(at + i) % (sizeof text - 1)]);
            at += run;
        }
        ironfern::ArrayOutputStream target(g_allocator);
        {
            ironfern::CompressedOutputStream writer(target, g_allocator);
            writer.write(data.data(), u32(data.size()));
            writer.close();
        }
        out.stream.resize(target.data_size());
        target.copy_data(out.stream.data());
        // The records start after 8 leading bytes, and each is a 4-byte stored size followed by
        // that many bytes. A size of 100 at offset 8 gives the block {12, 100} and moves on to
        // offset 112. memcpy reads the size because a record may start at an unaligned offset.
        for (u64 at = 8; at + 4 <= out.stream.size();) {
            u32 stored;
            std::memcpy(&stored, out.stream.data() + at, 4);
            out.blocks.push_back({at + 4, stored});
            out.raw_blocks += stored == BLOCK;
            at += 4 + u64(stored);
        }
        return out;
    }();
    return c;
}

// The whole chain is rebuilt in each iteration because reading uses the stream up, so its
// construction and teardown are part of the measured time.
void compressed_input_stream(benchmark::State &state)
{
    const Corpus &c = corpus();
    std::vector<u8> destination(BLOCK);
    for (auto _ : state) {
        // The layers are declared from the bytes upwards: memory, source, compressed, reader.
        // Locals are destroyed in reverse, so the lower handles outlive those built on them.
        SharedRef<InputStream> memory = SharedRef<InputStream>::adopt(
            g_allocator.make_new<MemoryInputStream>(c.stream.data(), c.stream.size()), g_allocator);
        StreamReader source(g_allocator, memory);
        SharedRef<InputStream> compressed = SharedRef<InputStream>::adopt(
            g_allocator.make_new<CompressedInputStream>(source, g_allocator), g_allocator);
        StreamReader reader(g_allocator, compressed);
        // remaining() is asked once and then counted down locally. For 200 MiB that is 3200 full
        // reads; a remainder would make a shorter last one.
        for (u64 left = reader.remaining(); left > 0;) {
            u32 n = left < BLOCK ? u32(left) : BLOCK;
            reader.read_bytes(destination.data(), n);
            left -= n;
        }
        benchmark::DoNotOptimize(destination.data());
        if (reader.failed())
            state.SkipWithError("the stream did not decode");
    }
    // Counts decompressed bytes, as the bare loop does, so the two rates compare directly.
    state.SetBytesProcessed(i64(state.iterations()) * i64(DATA_SIZE));
}

void bare_zlib_uncompress(benchmark::State &state)
{
    const Corpus &c = corpus();
    std::vector<u8> destination(BLOCK);
    for (auto _ : state) {
        for (const auto &[offset, stored] : c.blocks) {
            if (stored == BLOCK) {
                std::memcpy(destination.data(), c.stream.data() + offset, BLOCK);
            } else {
                // uncompress takes the buffer's capacity in length and overwrites it with the size
                // produced, so it must be set again for each block.
                uLongf length = BLOCK;
                if (uncompress(destination.data(), &length, c.stream.data() + offset, stored) != Z_OK)
                    state.SkipWithError("zlib refused a block");
            }
            benchmark::DoNotOptimize(destination.data());
        }
    }
    state.SetBytesProcessed(i64(state.iterations()) * i64(DATA_SIZE));
}

// Collects each run's bytes per second to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    using Run = benchmark::BenchmarkReporter::Run;
    // Colour codes are used only when standard output is a terminal, so redirected output stays
    // plain.
    RatioReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // Aggregates and failed runs are left out. With repetitions, each run replaces the one
        // before it under the same name, so the last one counts.
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                m_seconds[run.run_name.function_name] = run.GetAdjustedRealTime();
    }

    void print_ratio() const
    {
        // These names must match the ones registered in main. If a filter leaves either benchmark
        // out, nothing is printed.
        auto stream = m_seconds.find("CompressedInputStream");
        auto bare = m_seconds.find("zlib uncompress");
        if (stream == m_seconds.end() || bare == m_seconds.end())
            return;
        const Corpus &c = corpus();
        std::printf("\n%zu blocks (%llu stored raw), %.1f MB compressed from %.1f MB\n", c.blocks.size(),
                    (unsigned long long)c.raw_blocks, c.stream.size() / 1e6, DATA_SIZE / 1e6);
        // Both process the same number of bytes, so the throughput ratio is the inverse ratio of
        // the times: 90 ms bare against 100 ms for the stream prints 0.90.
        std::printf("CompressedInputStream throughput relative to bare zlib uncompress: %.2f (goal: >= 0.90)\n",
                    bare->second / stream->second);
    }

private:
    // Real time per iteration by benchmark name, in the registered unit, milliseconds for both;
    // the unit cancels in the ratio.
    std::map<std::string, double> m_seconds;
};

} // namespace bench_compressed_stream

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Builds the data before any benchmark runs, so generating and compressing it is not charged
    // to the first one.
    bench_compressed_stream::corpus();
    benchmark::RegisterBenchmark("CompressedInputStream", bench_compressed_stream::compressed_input_stream)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("zlib uncompress", bench_compressed_stream::bare_zlib_uncompress)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    bench_compressed_stream::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio();
    benchmark::Shutdown();
    return 0;
}
