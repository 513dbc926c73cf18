// RenderVariableTable::find (sorted array, binary search) against absl::flat_hash_map and std::unordered_map keyed
// by the same IdString32 name ids, for tables of 64 and 512 settings, a typical and a large render configuration.
// Each iteration looks up every name once in a shuffled order. After the runs a table prints each library's time
// relative to the table (> 1 means the table is faster). Run with --benchmark_repetitions=N for medians.
#include "foundation/id_string.h"
#include "render/render_variable.h"

#include <absl/container/flat_hash_map.h>
#include "support/bench_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace bench_render_variable_table {

using ironfern::f32;
using ironfern::u32;

bench_support::MallocAllocator g_allocator;

std::vector<u32> name_ids(long n)
{
    std::vector<u32> ids;
    for (long i = 0; i < n; ++i)
        ids.push_back(ironfern::IdString32(("setting_" + std::to_string(i)).c_str()).id);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
    return ids;
}

void find_table(benchmark::State &state)
{
    const std::vector<u32> ids = name_ids(state.range(0));
    ironfern::RenderVariableTable table(g_allocator);
    for (u32 id : ids)
        table.add(id).set_float(f32(id & 0xff));
    for (auto _ : state) {
        f32 sum = 0;
        for (u32 id : ids)
            sum += table.find(id)->float_value();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <class Map> void find_map(benchmark::State &state)
{
    const std::vector<u32> ids = name_ids(state.range(0));
    Map map;
    for (u32 id : ids)
        map[id] = f32(id & 0xff);
    for (auto _ : state) {
        f32 sum = 0;
        for (u32 id : ids)
            sum += map.find(id)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

const char *const TABLE = "RenderVariableTable";
const char *const ABSL = "absl::flat_hash_map";
const char *const STD = "std::unordered_map";

} // namespace bench_render_variable_table

int main(int argc, char **argv)
{
    using namespace bench_render_variable_table;
    for (long n : {64L, 512L}) {
        benchmark::RegisterBenchmark((std::string("find/") + TABLE).c_str(), find_table)->Arg(n);
        benchmark::RegisterBenchmark((std::string("find/") + ABSL).c_str(),
                                     find_map<absl::flat_hash_map<u32, f32>>)->Arg(n);
        benchmark::RegisterBenchmark((std::string("find/") + STD).c_str(), find_map<std::unordered_map<u32, f32>>)
            ->Arg(n);
    }
    benchmark::Initialize(&argc, argv);
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nTime relative to RenderVariableTable (> 1: the table is faster)\n");
    std::printf("%8s %14s %20s %20s\n", "entries", "table ns/iter", ABSL, STD);
    for (long n : {64L, 512L}) {
        auto t = [&](const char *lib) { return reporter.time_of(std::string("find/") + lib + "/" + std::to_string(n)); };
        const double base = t(TABLE);
        if (base > 0)
            std::printf("%8ld %14.1f %19.2fx %19.2fx\n", n, base, t(ABSL) / base, t(STD) / base);
    }
    benchmark::Shutdown();
    return 0;
}
