// Reading a DDS file from memory: read_dds of a 4096 x 4096 DXT5 texture with its full chain of 13 levels (22.4 MB
// of pixel data) against memcpy of the same pixel bytes, the least any reader must do. Two pairs: into one warm
// destination that every iteration reuses (the reader's own cost), and into a fresh malloc block per iteration (what
// a load pays, page faults included). After the runs the throughput of read_dds relative to memcpy is printed for
// both; the goal is at least 0.50.
#include "render/dds_file.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "writers/texture_writer.h"

#include "support/bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace bench_read_dds {

using namespace ironfern;

constexpr u32 SIZE = 4096;
constexpr u32 LEVELS = 13;

bench_support::MallocAllocator g_allocator;

struct File {
    std::vector<u8> bytes;
    u64 pixel_bytes = 0;
};

const File &file()
{
    static File f = [] {
        File out;
        test::DdsHeaderFields fields;
        fields.width = fields.height = SIZE;
        fields.mip_count = LEVELS;
        fields.flags = 0xa1007;
        fields.fourcc = test::dds_fourcc("DXT5");
        for (u32 k = 0; k < LEVELS; ++k)
            out.pixel_bytes += pixel_format_surface_size(PIXEL_FORMAT_BC3, SIZE >> k, SIZE >> k);
        std::vector<u8> pixels(out.pixel_bytes);
        u32 x = 1;
        for (u8 &b : pixels) {
            x = x * 1664525u + 1013904223u;
            b = u8(x >> 24);
        }
        out.bytes = test::write_dds_file(fields, pixels);
        return out;
    }();
    return f;
}

// Hands out one block again and again: the destination stays warm, as memcpy's does.
class ReusedBlock : public Allocator {
public:
    explicit ReusedBlock(u64 size) : Allocator(nullptr), m_block(size) {}
    MemoryBlock allocate(u64 size, u32) override
    {
        return size <= m_block.size() ? MemoryBlock{m_block.data(), size} : MemoryBlock{};
    }
    u64 deallocate(void *) override { return 0; }
    u64 allocated_size(void *) override { return m_block.size(); }
    u8 *data() { return m_block.data(); }

private:
    std::vector<u8> m_block;
};

void read_once(benchmark::State &state, Allocator &pixels)
{
    const File &f = file();
    SharedRef<InputStream> stream =
        SharedRef<InputStream>::adopt(g_allocator.make_new<MemoryInputStream>(f.bytes.data(), f.bytes.size()),
                                      g_allocator);
    StreamReader reader(g_allocator, stream);
    TextureDescription d{TextureDescription::NO_HANDLE, {}, Array<const void *>(g_allocator)};
    if (read_dds(reader, d, pixels) != nullptr || d.data.size() != LEVELS)
        state.SkipWithError("read_dds refused the file");
    benchmark::DoNotOptimize(d.data[0]);
    if (!d.data.empty())
        pixels.deallocate(const_cast<void *>(d.data[0]));
}

void read_dds_warm(benchmark::State &state)
{
    ReusedBlock pixels(file().pixel_bytes);
    for (auto _ : state)
        read_once(state, pixels);
    state.SetBytesProcessed(i64(state.iterations()) * i64(file().pixel_bytes));
}

void memcpy_warm(benchmark::State &state)
{
    const File &f = file();
    std::vector<u8> destination(f.pixel_bytes);
    for (auto _ : state) {
        std::memcpy(destination.data(), f.bytes.data() + 128, f.pixel_bytes);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(i64(state.iterations()) * i64(f.pixel_bytes));
}

void read_dds_fresh(benchmark::State &state)
{
    for (auto _ : state)
        read_once(state, g_allocator);
    state.SetBytesProcessed(i64(state.iterations()) * i64(file().pixel_bytes));
}

void memcpy_fresh(benchmark::State &state)
{
    const File &f = file();
    for (auto _ : state) {
        void *destination = std::malloc(f.pixel_bytes);
        std::memcpy(destination, f.bytes.data() + 128, f.pixel_bytes);
        benchmark::DoNotOptimize(destination);
        benchmark::ClobberMemory();
        std::free(destination);
    }
    state.SetBytesProcessed(i64(state.iterations()) * i64(f.pixel_bytes));
}

} // namespace bench_read_dds

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    using namespace bench_read_dds;
    file();
    benchmark::RegisterBenchmark("read_dds warm", read_dds_warm)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("memcpy warm", memcpy_warm)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("read_dds fresh", read_dds_fresh)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("memcpy fresh", memcpy_fresh)->Unit(benchmark::kMillisecond)->UseRealTime();
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n4096 x 4096 DXT5, %u levels, %.1f MB of pixel data\n", LEVELS, file().pixel_bytes / 1e6);
    for (const char *kind : {"warm", "fresh"}) {
        const double reader = reporter.time_of(std::string("read_dds ") + kind + "/real_time");
        const double copy = reporter.time_of(std::string("memcpy ") + kind + "/real_time");
        if (reader > 0 && copy > 0)
            std::printf("read_dds throughput relative to memcpy (%s destination): %.2f (goal: >= 0.50)\n", kind,
                        copy / reader);
    }
    benchmark::Shutdown();
    return 0;
}
