// Loading a bundle package end to end (ResourcePackage load and flush: the loader thread reads the bundle through
// the file queue, decodes it and runs a load callback that copies each resource's bytes; the main thread brings
// every resource in, flushes and finally unloads it) against bare inflate of the same bundle file: one read of the
// file and a zlib uncompress of every block, the least any reader of the format can do. Two bundles: (a) 200
// resources of 1 MB of mixed content, (b) 20,000 resources of 100 bytes. After the runs a table prints resources
// per second, MB/s and the ratio; the goals are (a) at least 0.90 of bare inflate's throughput and (b) at most 2 us
// of engine time per resource beyond bare inflate.
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_registry.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/resource_package.h"
#include "resource/stream_reader.h"
#include "support/bench_support.h"
#include "writers/bundle_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

namespace bench_resource_package {

using ironfern::u32;
using ironfern::u64;
using ironfern::u8;

constexpr u64 TYPE = 0x6b1d5e3a90f2c447ull;
constexpr u32 BLOCK = 0x10000;

struct Bundle {
    const char *file;
    u32 count;
    u32 size;
    u64 bytes;
};
Bundle g_bundles[] = {{"large", 200, 1u << 20, 0}, {"small", 20000, 100, 0}};

std::string g_directory;
ironfern::ProxyAllocator *g_thread_allocator;
ironfern::ThreadRegistry *g_registry;
ironfern::DiskFileSystem *g_file_system;
ironfern::ResourceLoader *g_loader;
ironfern::ResourceManager *g_manager;

void *load_copy(void *, u64, ironfern::StreamReader &reader, ironfern::Allocator &allocator, void *)
{
    const u32 size = u32(reader.size());
    void *data = allocator.allocate(size ? size : 1, 16).pointer;
    reader.read_bytes(data, size);
    return data;
}

void unload_copy(void *, void *data, ironfern::Allocator &allocator, void *) { allocator.deallocate(data); }

void write_bundles()
{
    char pattern[] = "/tmp/bench_resource_package.XXXXXX";
    g_directory = mkdtemp(pattern);
    std::mt19937 random(99);
    const char text[] = "units/props/crate material texture package bundle stream ";
    for (Bundle &bundle : g_bundles) {
        ironfern::test::BundleWriter writer;
        std::vector<u8> data(bundle.size);
        for (u32 r = 0; r < bundle.count; ++r) {
            // Mixed content: incompressible, zero and text runs, as in the compressed-stream benchmark.
            for (u32 at = 0; at < bundle.size;) {
                u32 run = 1 + random() % 20000;
                run = run > bundle.size - at ? bundle.size - at : run;
                u32 kind = random() % 3;
                for (u32 i = 0; i < run; ++i)
                    data[at + i] = kind == 0 ? u8(random()) : kind == 1 ? 0 : u8(text[(at + i) % (sizeof text - 1)]);
                at += run;
            }
            // Names are hashes in real data; the resource map buckets on their upper bits.
            writer.resource(TYPE, (u64(random()) << 32 | random()) + r, data);
        }
        std::vector<u8> file = writer.bundle();
        bundle.bytes = u64(bundle.count) * bundle.size;
        ironfern::test::write_whole_file(g_directory + "/" + bundle.file, file);
    }
}

void package_load(benchmark::State &state, const Bundle *bundle)
{
    for (auto _ : state) {
        ironfern::ResourcePackage package(*ironfern::default_allocator(), *g_manager, 1);
        package.add_bundle_part(*g_file_system, bundle->file);
        package.load();
        package.flush();
        state.PauseTiming();
        package.unload();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * bundle->count);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bundle->bytes));
}

void bare_inflate(benchmark::State &state, const Bundle *bundle)
{
    std::vector<u8> file;
    std::vector<u8> destination(BLOCK);
    const std::string path = g_directory + "/" + bundle->file;
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Four tag bytes and the u64 decoded total, then {u32 stored size, bytes} per block.
        for (u64 at = 12; at + 4 <= file.size();) {
            u32 stored;
            std::memcpy(&stored, file.data() + at, 4);
            if (stored == BLOCK) {
                std::memcpy(destination.data(), file.data() + at + 4, BLOCK);
            } else {
                uLongf length = BLOCK;
                if (uncompress(destination.data(), &length, file.data() + at + 4, stored) != Z_OK)
                    state.SkipWithError("zlib refused a block");
            }
            benchmark::DoNotOptimize(destination.data());
            at += 4 + u64(stored);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * bundle->count);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bundle->bytes));
}

class RatioReporter : public bench_support::RecordingReporter {
public:
    void print_ratios() const
    {
        std::printf("\n%-6s %10s %14s %10s %14s %10s %12s\n", "bundle", "resources", "package res/s", "MB/s",
                    "inflate res/s", "MB/s", "ratio");
        for (const Bundle &bundle : g_bundles) {
            const double engine = time_of(std::string("ResourcePackage/") + bundle.file + "/real_time");
            const double bare = time_of(std::string("bare inflate/") + bundle.file + "/real_time");
            if (engine <= 0 || bare <= 0)
                continue;
            // Adjusted times are in milliseconds.
            std::printf("%-6s %10u %14.0f %10.1f %14.0f %10.1f %12.2f\n", bundle.file, bundle.count,
                        bundle.count / (engine / 1e3), bundle.bytes / 1e6 / (engine / 1e3),
                        bundle.count / (bare / 1e3), bundle.bytes / 1e6 / (bare / 1e3), bare / engine);
            std::printf("       engine time beyond bare inflate: %.2f us per resource\n",
                        (engine - bare) * 1e3 / bundle.count);
        }
        std::printf("goals: large ratio >= 0.90; small at most 2 us per resource beyond bare inflate\n");
    }
};

} // namespace bench_resource_package

int main(int argc, char **argv)
{
    using namespace bench_resource_package;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ironfern::memory_startup();
    write_bundles();
    ironfern::Allocator &a = *ironfern::default_allocator();
    g_thread_allocator = a.make_new<ironfern::ProxyAllocator>("bench_threads", a, 1);
    g_registry = a.make_new<ironfern::ThreadRegistry>(*g_thread_allocator, "main");
    g_file_system = a.make_new<ironfern::DiskFileSystem>(g_directory.c_str());
    g_loader = a.make_new<ironfern::ResourceLoader>(*g_registry, nullptr);
    g_manager = a.make_new<ironfern::ResourceManager>(*g_loader);
    ironfern::ResourceTypeRecord *record = g_manager->register_type(TYPE);
    record->load = load_copy;
    record->unload = unload_copy;
    // Log lines ("Loaded ... in ... seconds") would interleave with the table.
    ironfern::set_log_silenced(true);
    for (const Bundle &bundle : g_bundles) {
        benchmark::RegisterBenchmark((std::string("ResourcePackage/") + bundle.file).c_str(), package_load, &bundle)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("bare inflate/") + bundle.file).c_str(), bare_inflate, &bundle)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    ironfern::set_log_silenced(false);
    a.make_delete(g_manager);
    a.make_delete(g_loader);
    a.make_delete(g_file_system);
    a.make_delete(g_registry);
    a.make_delete(g_thread_allocator);
    std::filesystem::remove_all(g_directory);
    ironfern::memory_shutdown();
    return 0;
}
