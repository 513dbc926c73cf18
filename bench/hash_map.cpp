// HashMap against std::unordered_map and absl::flat_hash_map, in one run: find (hit and miss) and insertion with
// growth from empty, for 10^3, 10^5 and 10^6 entries. Keys are IdString64 identifiers of generated resource names,
// as the engine's maps hold them (HashMap buckets on their upper half; the others use their default hashes). After
// the runs a table prints each library's time relative to HashMap (> 1 means HashMap is faster).
#include "foundation/hash_map.h"
#include "foundation/id_string.h"

#include <absl/container/flat_hash_map.h>
#include "support/bench_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace bench_hash_map {

using ironfern::u32;
using ironfern::u64;

bench_support::MallocAllocator g_allocator;

struct IronfernMap {
    static constexpr const char *NAME = "HashMap";
    ironfern::HashMap<u64, u64> map{g_allocator};
    void insert(u64 key, u64 value) { map.get_or_insert(key) = value; }
    u64 find(u64 key) const
    {
        u32 slot = map.find(key);
        return slot == map.END ? 0 : map.value(slot);
    }
};

struct StdMap {
    static constexpr const char *NAME = "std::unordered_map";
    std::unordered_map<u64, u64> map;
    void insert(u64 key, u64 value) { map[key] = value; }
    u64 find(u64 key) const
    {
        auto it = map.find(key);
        return it == map.end() ? 0 : it->second;
    }
};

struct AbslMap {
    static constexpr const char *NAME = "absl::flat_hash_map";
    absl::flat_hash_map<u64, u64> map;
    void insert(u64 key, u64 value) { map[key] = value; }
    u64 find(u64 key) const
    {
        auto it = map.find(key);
        return it == map.end() ? 0 : it->second;
    }
};

// Keys present in the map, the same keys in a shuffled lookup order, and keys that are absent.
struct KeySet {
    std::vector<u64> present;
    std::vector<u64> lookups;
    std::vector<u64> absent;
};

const KeySet &keys_for(size_t n)
{
    static std::map<size_t, KeySet> cache;
    KeySet &set = cache[n];
    if (!set.present.empty())
        return set;
    char name[64];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "units/props/crate_%zu", i);
        set.present.push_back(ironfern::IdString64(name).id);
        std::snprintf(name, sizeof name, "units/props/missing_%zu", i);
        set.absent.push_back(ironfern::IdString64(name).id);
    }
    set.lookups = set.present;
    std::mt19937_64 random(12345);
    std::shuffle(set.lookups.begin(), set.lookups.end(), random);
    std::shuffle(set.absent.begin(), set.absent.end(), random);
    return set;
}

template <class Map> void find_hit(benchmark::State &state)
{
    const KeySet &keys = keys_for(size_t(state.range(0)));
    Map map;
    for (u64 key : keys.present)
        map.insert(key, key ^ 1);
    size_t i = 0;
    u64 sum = 0;
    for (auto _ : state) {
        sum += map.find(keys.lookups[i]);
        if (++i == keys.lookups.size())
            i = 0;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

template <class Map> void find_miss(benchmark::State &state)
{
    const KeySet &keys = keys_for(size_t(state.range(0)));
    Map map;
    for (u64 key : keys.present)
        map.insert(key, key ^ 1);
    size_t i = 0;
    u64 sum = 0;
    for (auto _ : state) {
        sum += map.find(keys.absent[i]);
        if (++i == keys.absent.size())
            i = 0;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

// From an empty map to n entries, growing as it goes; the map's destruction is part of the measure for all three.
template <class Map> void insert_grow(benchmark::State &state)
{
    const KeySet &keys = keys_for(size_t(state.range(0)));
    for (auto _ : state) {
        Map map;
        for (u64 key : keys.present)
            map.insert(key, key);
        benchmark::DoNotOptimize(map.find(keys.present[0]));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Collects every run's time per iteration so the ratios can be printed once all runs are done.
class RatioReporter : public bench_support::RecordingReporter {
public:
    void print_ratios() const
    {
        const char *ops[] = {"find_hit", "find_miss", "insert_grow"};
        const long sizes[] = {1000, 100000, 1000000};
        std::printf("\nTime relative to HashMap (> 1: HashMap is faster)\n");
        std::printf("%-12s %9s %14s %20s %21s\n", "operation", "entries", "HashMap", StdMap::NAME, AbslMap::NAME);
        for (const char *op : ops)
            for (long n : sizes) {
                double base = time_of(op, IronfernMap::NAME, n);
                double std_time = time_of(op, StdMap::NAME, n);
                double absl_time = time_of(op, AbslMap::NAME, n);
                if (base <= 0)
                    continue;
                std::printf("%-12s %9ld %11.2f %s %19.2fx %20.2fx\n", op, n, base, unit(op), std_time / base,
                            absl_time / base);
            }
    }

private:
    static const char *unit(const char *op) { return std::string(op) == "insert_grow" ? "us" : "ns"; }
    double time_of(const char *op, const char *map, long n) const
    {
        return RecordingReporter::time_of(std::string(op) + "/" + map + "/" + std::to_string(n));
    }
};

// The three libraries run side by side for each operation and size, so machine load drifts over them alike.
void register_all()
{
    for (long n : {1000L, 100000L, 1000000L}) {
        // Arg(n) appends "/n" to each name: "find_hit/HashMap/1000".
        benchmark::RegisterBenchmark("find_hit/HashMap", find_hit<IronfernMap>)->Arg(n);
        benchmark::RegisterBenchmark("find_hit/std::unordered_map", find_hit<StdMap>)->Arg(n);
        benchmark::RegisterBenchmark("find_hit/absl::flat_hash_map", find_hit<AbslMap>)->Arg(n);
        benchmark::RegisterBenchmark("find_miss/HashMap", find_miss<IronfernMap>)->Arg(n);
        benchmark::RegisterBenchmark("find_miss/std::unordered_map", find_miss<StdMap>)->Arg(n);
        benchmark::RegisterBenchmark("find_miss/absl::flat_hash_map", find_miss<AbslMap>)->Arg(n);
        benchmark::RegisterBenchmark("insert_grow/HashMap", insert_grow<IronfernMap>)
            ->Arg(n)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("insert_grow/std::unordered_map", insert_grow<StdMap>)
            ->Arg(n)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("insert_grow/absl::flat_hash_map", insert_grow<AbslMap>)
            ->Arg(n)
            ->Unit(benchmark::kMicrosecond);
    }
}

// Keeps freed memory in the process and grows every map once before timing, so no library pays the first page
// faults of the heap for the others (glibc would otherwise hand large blocks back to the kernel between runs).
void warm_up_heap()
{
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    const KeySet &keys = keys_for(1000000);
    {
        IronfernMap a;
        StdMap b;
        AbslMap c;
        for (u64 key : keys.present) {
            a.insert(key, key);
            b.insert(key, key);
            c.insert(key, key);
        }
    }
}

} // namespace bench_hash_map

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench_hash_map::warm_up_heap();
    bench_hash_map::register_all();
    bench_hash_map::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
