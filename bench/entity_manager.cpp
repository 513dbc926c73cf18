// EntityManager create, destroy and alive over 10^6 entities against the plain alternative a programmer would write
// (a std::vector of generation bytes and owners with a std::deque free list, the same reuse rule), and the
// debug-name component's lookup (the single-instance base's entity -> instance map) against std::unordered_map and
// absl::flat_hash_map of the same 10^6 handles. Every run does 10^6 operations per iteration and is reported in
// milliseconds, so its time per iteration reads as nanoseconds per operation. After the runs a table prints each
// alternative's time relative to the engine's (> 1 means the engine is faster).
#include "entity/entity_manager.h"
#include "entity/debug_name_component.h"

#include "support/bench_support.h"
#include <absl/container/flat_hash_map.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <malloc.h>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace bench_entity_manager {

using ironfern::Entity;
using ironfern::u32;
using ironfern::u8;

constexpr u32 N = 1000000;

bench_support::MallocAllocator g_allocator;

struct Engine {
    static constexpr const char *NAME = "EntityManager";
    ironfern::EntityManager manager{g_allocator};
    Entity create(void *owner) { return manager.create(owner); }
    void destroy(Entity e) { manager.destroy(e); }
    bool alive(Entity e) const { return manager.alive(e); }
};

// The same handles and reuse rule, written with standard containers.
struct Plain {
    static constexpr const char *NAME = "vector+deque";
    std::vector<u8> generation{255};
    std::vector<void *> owner{nullptr};
    std::deque<u32> free;
    Entity create(void *o)
    {
        u32 index;
        if (free.size() <= 1024) {
            index = u32(generation.size());
            generation.push_back(0);
            owner.push_back(nullptr);
        } else {
            index = free.front();
            free.pop_front();
        }
        owner[index] = o;
        return ironfern::make_entity(index, generation[index]);
    }
    bool alive(Entity e) const
    {
        u32 index = ironfern::entity_index(e);
        return index < generation.size() && generation[index] == ironfern::entity_generation(e);
    }
    void destroy(Entity e)
    {
        if (!alive(e))
            return;
        u32 index = ironfern::entity_index(e);
        ++generation[index];
        owner[index] = nullptr;
        free.push_back(index);
    }
};

void *const OWNER = &g_allocator;

template <class T> void create(benchmark::State &state)
{
    for (auto _ : state) {
        auto entities = std::make_unique<T>();
        for (u32 i = 0; i < N; ++i)
            benchmark::DoNotOptimize(entities->create(OWNER));
        state.PauseTiming();
        entities.reset();
        state.ResumeTiming();
    }
}

template <class T> void destroy(benchmark::State &state)
{
    std::vector<Entity> handles(N);
    for (auto _ : state) {
        state.PauseTiming();
        auto entities = std::make_unique<T>();
        for (u32 i = 0; i < N; ++i)
            handles[i] = entities->create(OWNER);
        state.ResumeTiming();
        for (Entity e : handles)
            entities->destroy(e);
        state.PauseTiming();
        entities.reset();
        state.ResumeTiming();
    }
}

// Half the handles are stale; shuffled, so every test lands somewhere else in the table.
template <class T> void alive(benchmark::State &state)
{
    T entities;
    std::vector<Entity> handles(N);
    for (u32 i = 0; i < N; ++i)
        handles[i] = entities.create(OWNER);
    for (u32 i = 0; i < N; i += 2)
        entities.destroy(handles[i]);
    std::mt19937 random(7);
    std::shuffle(handles.begin(), handles.end(), random);
    for (auto _ : state) {
        u32 live = 0;
        for (Entity e : handles)
            live += entities.alive(e);
        benchmark::DoNotOptimize(live);
    }
}

// --- lookup ------------------------------------------------------------------------------------------------------

struct Handles {
    std::vector<Entity> made;
    std::vector<Entity> shuffled;
};

const Handles &handles()
{
    static Handles h;
    if (h.made.empty()) {
        // Real handles: made by an entity manager, some indices reused with a later generation.
        Engine engine;
        for (u32 i = 0; i < N + 2000; ++i) {
            Entity e = engine.create(OWNER);
            if (i % 500 == 0)
                engine.destroy(e);
            else if (h.made.size() < N)
                h.made.push_back(e);
        }
        h.shuffled = h.made;
        std::mt19937 random(11);
        std::shuffle(h.shuffled.begin(), h.shuffled.end(), random);
    }
    return h;
}

struct DebugNames {
    static constexpr const char *NAME = "DebugNameComponent";
    ironfern::DebugNameComponent names{g_allocator};
    void insert(Entity e) { names.create(e, 0); }
    u32 lookup(Entity e) const { return names.lookup(e, 0); }
};

struct StdMap {
    static constexpr const char *NAME = "std::unordered_map";
    std::unordered_map<u32, u32> map;
    void insert(Entity e) { map.emplace(e, u32(map.size() + 1)); }
    u32 lookup(Entity e) const
    {
        auto it = map.find(e);
        return it == map.end() ? 0 : it->second;
    }
};

struct AbslMap {
    static constexpr const char *NAME = "absl::flat_hash_map";
    absl::flat_hash_map<u32, u32> map;
    void insert(Entity e) { map.emplace(e, u32(map.size() + 1)); }
    u32 lookup(Entity e) const
    {
        auto it = map.find(e);
        return it == map.end() ? 0 : it->second;
    }
};

template <class T> void lookup(benchmark::State &state)
{
    const Handles &h = handles();
    auto table = std::make_unique<T>();
    for (Entity e : h.made)
        table->insert(e);
    for (auto _ : state) {
        u32 sum = 0;
        for (Entity e : h.shuffled)
            sum += table->lookup(e);
        benchmark::DoNotOptimize(sum);
    }
}

class RatioReporter : public bench_support::RecordingReporter {
public:
    void print_ratios() const
    {
        std::printf("\nNanoseconds per operation over 10^6 entities; alternatives relative to the engine "
                    "(> 1: the engine is faster)\n");
        std::printf("%-10s %14s %18s %22s\n", "operation", Engine::NAME, Plain::NAME, "");
        for (const char *op : {"create", "destroy", "alive"}) {
            double base = time_of(std::string(op) + "/" + Engine::NAME);
            double plain = time_of(std::string(op) + "/" + Plain::NAME);
            if (base > 0)
                std::printf("%-10s %14.2f %17.2fx\n", op, base, plain / base);
        }
        double base = time_of(std::string("lookup/") + DebugNames::NAME);
        double std_time = time_of(std::string("lookup/") + StdMap::NAME);
        double absl_time = time_of(std::string("lookup/") + AbslMap::NAME);
        std::printf("%-10s %14s %22s %22s\n", "", DebugNames::NAME, StdMap::NAME, AbslMap::NAME);
        if (base > 0)
            std::printf("%-10s %14.2f %21.2fx %21.2fx\n", "lookup", base, std_time / base, absl_time / base);
    }
};

void register_all()
{
    // Each engine run sits next to its alternative, so machine load drifts over both alike.
    benchmark::RegisterBenchmark("create/EntityManager", create<Engine>)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("create/vector+deque", create<Plain>)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("destroy/EntityManager", destroy<Engine>)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("destroy/vector+deque", destroy<Plain>)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("alive/EntityManager", alive<Engine>)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("alive/vector+deque", alive<Plain>)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("lookup/DebugNameComponent", lookup<DebugNames>)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("lookup/std::unordered_map", lookup<StdMap>)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("lookup/absl::flat_hash_map", lookup<AbslMap>)->Unit(benchmark::kMillisecond);
}

} // namespace bench_entity_manager

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Freed memory stays in the process, so no run pays the heap's first page faults for another.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    bench_entity_manager::register_all();
    bench_entity_manager::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
