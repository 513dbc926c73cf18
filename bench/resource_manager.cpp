// ResourceManager::get against the lookups a user would otherwise write: a std::unordered_map::find under a
// std::mutex and under a std::shared_mutex (shared lock), on 1, 4 and 8 threads, for 10,000 loaded resources looked
// up in random order; and on 4 threads while a writer changes the table in the background (the manager: the main
// thread loads, flushes and unloads a resource of its own; the maps: an insert and an erase under the exclusive
// lock), the writer pausing 100 microseconds between changes. The resources are really loaded: a bundle is written
// to a temporary folder, read by the loader thread and brought in, as a package load does. After the runs a table
// prints each baseline's time relative to the manager's (> 1: the manager is faster); the goals are the manager at
// least as fast as the std::mutex map on 1 thread and as the std::shared_mutex map on 4 and 8.
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_registry.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/stream_reader.h"
#include "support/bench_support.h"
#include "writers/bundle_writer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace bench_resource_manager {

using ironfern::u32;
using ironfern::u64;

constexpr u64 TYPE = 0xa14e55a9c2b0d7e1ull;
constexpr u32 RESOURCE_COUNT = 10000;
constexpr u32 LOOKUPS = 4096;
// The resource the writer loads and unloads: in the bundle, never looked up.
constexpr u32 WRITER_RESOURCES = 1;

void *load_resource(void *, u64 name, ironfern::StreamReader &, ironfern::Allocator &allocator, void *)
{
    u64 *data = static_cast<u64 *>(allocator.allocate(sizeof(u64), 8).pointer);
    *data = name;
    return data;
}

void unload_resource(void *, void *data, ironfern::Allocator &allocator, void *) { allocator.deallocate(data); }

// The names looked up, in a fixed random order shared by every contender.
std::vector<u64> g_names;
std::vector<u32> g_order;
std::vector<u64> g_writer_names;

struct Loaded {
    std::string directory;
    ironfern::ProxyAllocator *thread_allocator = nullptr;
    ironfern::ThreadRegistry *registry = nullptr;
    ironfern::DiskFileSystem *file_system = nullptr;
    ironfern::BundleReader *bundle = nullptr;
    ironfern::ResourceLoader *loader = nullptr;
    ironfern::ResourceManager *manager = nullptr;
};
Loaded g_loaded;

std::unordered_map<u64, void *> g_map;
std::mutex g_mutex;
std::shared_mutex g_shared_mutex;

void load_everything()
{
    std::mt19937_64 random(7);
    ironfern::test::BundleWriter writer;
    for (u32 i = 0; i < RESOURCE_COUNT; ++i) {
        g_names.push_back(random());
        writer.resource(TYPE, g_names.back(), {1, 2, 3, 4});
    }
    for (u32 i = 0; i < LOOKUPS; ++i)
        g_order.push_back(u32(random() % RESOURCE_COUNT));
    for (u32 i = 0; i < WRITER_RESOURCES; ++i) {
        g_writer_names.push_back(random());
        writer.resource(TYPE, g_writer_names.back(), {5, 6, 7, 8});
    }

    char pattern[] = "/tmp/bench_resource_manager.XXXXXX";
    g_loaded.directory = mkdtemp(pattern);
    ironfern::test::write_whole_file(g_loaded.directory + "/bundle", writer.bundle());
    ironfern::test::write_whole_file(g_loaded.directory + "/bundle.stream", writer.stream_file());

    ironfern::Allocator &a = *ironfern::default_allocator();
    g_loaded.thread_allocator = a.make_new<ironfern::ProxyAllocator>("bench_threads", a, 1);
    g_loaded.registry = a.make_new<ironfern::ThreadRegistry>(*g_loaded.thread_allocator, "main");
    g_loaded.file_system = a.make_new<ironfern::DiskFileSystem>(g_loaded.directory.c_str());
    g_loaded.bundle = a.make_new<ironfern::BundleReader>(*g_loaded.file_system, "bundle", "bundle.stream");
    g_loaded.bundle->read_index();
    g_loaded.loader = a.make_new<ironfern::ResourceLoader>(*g_loaded.registry, nullptr);
    g_loaded.manager = a.make_new<ironfern::ResourceManager>(*g_loaded.loader);
    ironfern::ResourceTypeRecord *record = g_loaded.manager->register_type(TYPE);
    record->load = load_resource;
    record->unload = unload_resource;
    for (u64 name : g_names)
        g_loaded.manager->load(TYPE, name, g_loaded.bundle);
    g_loaded.manager->flush();
    for (u64 name : g_names)
        g_map[name] = g_loaded.manager->get(TYPE, name);
}

void unload_everything()
{
    for (u64 name : g_names)
        g_loaded.manager->unload(TYPE, name, g_loaded.bundle);
    ironfern::Allocator &a = *ironfern::default_allocator();
    a.make_delete(g_loaded.manager);
    a.make_delete(g_loaded.loader);
    a.make_delete(g_loaded.bundle);
    a.make_delete(g_loaded.file_system);
    a.make_delete(g_loaded.registry);
    a.make_delete(g_loaded.thread_allocator);
    std::filesystem::remove_all(g_loaded.directory);
}

void get_resource_manager(benchmark::State &state)
{
    u32 i = u32(state.thread_index()) * 977;
    for (auto _ : state) {
        void *data = g_loaded.manager->get(TYPE, g_names[g_order[i++ % LOOKUPS]]);
        benchmark::DoNotOptimize(data);
    }
}

void get_std_mutex(benchmark::State &state)
{
    u32 i = u32(state.thread_index()) * 977;
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(g_mutex);
        void *data = g_map.find(g_names[g_order[i++ % LOOKUPS]])->second;
        benchmark::DoNotOptimize(data);
    }
}

void get_std_shared_mutex(benchmark::State &state)
{
    u32 i = u32(state.thread_index()) * 977;
    for (auto _ : state) {
        std::shared_lock<std::shared_mutex> lock(g_shared_mutex);
        void *data = g_map.find(g_names[g_order[i++ % LOOKUPS]])->second;
        benchmark::DoNotOptimize(data);
    }
}

// The background writer of the "+writer" rows, one per run: started by the benchmark's first thread before the
// timing starts and stopped after it ends. The manager's writer stands for the main thread: while the readers run
// it is the one thread that changes the manager, as the manager asks.
enum class Contender { MANAGER, MUTEX, SHARED_MUTEX };

class BackgroundWriter {
public:
    void start(Contender contender)
    {
        m_stop.store(false);
        m_changes.store(0);
        m_thread = std::thread([this, contender] { run(contender); });
    }
    u64 stop()
    {
        m_stop.store(true);
        m_thread.join();
        return m_changes.load();
    }

private:
    void run(Contender contender)
    {
        const u64 name = g_writer_names[0];
        while (!m_stop.load(std::memory_order_relaxed)) {
            if (contender == Contender::MANAGER) {
                g_loaded.manager->load(TYPE, name, g_loaded.bundle);
                g_loaded.manager->flush();
                g_loaded.manager->unload(TYPE, name, g_loaded.bundle);
            } else if (contender == Contender::MUTEX) {
                { std::lock_guard<std::mutex> lock(g_mutex); g_map[name] = &g_map; }
                { std::lock_guard<std::mutex> lock(g_mutex); g_map.erase(name); }
            } else {
                { std::unique_lock<std::shared_mutex> lock(g_shared_mutex); g_map[name] = &g_map; }
                { std::unique_lock<std::shared_mutex> lock(g_shared_mutex); g_map.erase(name); }
            }
            m_changes.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<u64> m_changes{0};
};
BackgroundWriter g_writer;

template <void (*Get)(benchmark::State &), Contender C> void get_with_writer(benchmark::State &state)
{
    if (state.thread_index() == 0)
        g_writer.start(C);
    Get(state);
    if (state.thread_index() == 0)
        state.counters["changes"] = double(g_writer.stop());
}

BENCHMARK(get_resource_manager)->Name("get/ResourceManager")->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(get_std_mutex)->Name("get/std::mutex")->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(get_std_shared_mutex)->Name("get/std::shared_mutex")->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(get_with_writer<get_resource_manager, Contender::MANAGER>)
    ->Name("get+writer/ResourceManager")->Threads(4)->UseRealTime();
BENCHMARK(get_with_writer<get_std_mutex, Contender::MUTEX>)->Name("get+writer/std::mutex")->Threads(4)->UseRealTime();
BENCHMARK(get_with_writer<get_std_shared_mutex, Contender::SHARED_MUTEX>)
    ->Name("get+writer/std::shared_mutex")->Threads(4)->UseRealTime();

class RatioReporter : public bench_support::RecordingReporter {
public:
    void print_ratios() const
    {
        std::printf("\nns per get (per thread) and each baseline's time relative to the ResourceManager's "
                    "(> 1: the manager is faster; goals: std::mutex >= 1.00 on 1 thread, std::shared_mutex >= 1.00 "
                    "on 4 and 8)\n");
        std::printf("%-16s %14s %22s %26s\n", "row", "ResourceManager", "std::mutex", "std::shared_mutex");
        struct Row {
            const char *prefix;
            int threads;
        };
        for (Row row : {Row{"get", 1}, Row{"get", 4}, Row{"get", 8}, Row{"get+writer", 4}}) {
            std::string suffix = "/real_time/threads:" + std::to_string(row.threads);
            double base = time_of(std::string(row.prefix) + "/ResourceManager" + suffix);
            double mutex = time_of(std::string(row.prefix) + "/std::mutex" + suffix);
            double shared = time_of(std::string(row.prefix) + "/std::shared_mutex" + suffix);
            if (base <= 0)
                continue;
            std::string label = std::string(row.prefix) + " x" + std::to_string(row.threads);
            std::printf("%-16s %14.1f %14.1f (%.2fx) %18.1f (%.2fx)\n", label.c_str(), base * row.threads,
                        mutex * row.threads, mutex / base, shared * row.threads, shared / base);
        }
    }
};

} // namespace bench_resource_manager

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    ironfern::memory_startup();
    bench_resource_manager::load_everything();
    // The writer's resource lies behind the others in a bundle read forward: each load says so.
    ironfern::set_log_silenced(true);
    bench_resource_manager::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    bench_resource_manager::unload_everything();
    ironfern::memory_shutdown();
    return 0;
}
