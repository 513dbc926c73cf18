// RenderDevice::gather_and_sort of 24-byte sort entries from four render contexts against std::stable_sort and
// std::sort of the same entries (gathered into a std::vector first, as the device would have to). Keys are random
// in the bits the layer, pass and depth fields use, so several radix passes run.

#include "foundation/memory.h"
#include "render/render_context.h"
#include "render/render_entry_sort.h"
#include "support/bench_support.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace bench_render_sort {

using namespace ironfern;

// Times three ways of merging the entries of four render contexts into one array ordered by key,
// at four sizes. Each benchmark builds its own Contexts from a generator seeded with the size, so
// all three sort the same entries. Gathering is timed along with sorting in each of them. main
// registers the runs, then looks their times up by name to print the ratios.
bench_support::MallocAllocator g_system;

std::vector<RenderContextEntry> make_entries(u32 n)
{
    std::mt19937_64 random(n);
    std::vector<RenderContextEntry> entries(n);
    for (u32 i = 0; i < n; ++i) {
        // Random bits land in 55 to 63, 52 to 54, 3 to 18 and 0 to 2; bits 19 to 51 stay zero.
        // That is 31 random bits, so a million entries hold roughly 230 pairs with equal keys.
        u64 key = (random() & 0x1ffull) << 55 | (random() & 0x7) << 52 | (random() & 0xffff) << 3 | (random() & 7);
        entries[i] = {key, nullptr, i};
    }
    return entries;
}

struct Contexts {
    explicit Contexts(u32 n)
    {
        std::vector<RenderContextEntry> entries = make_entries(n);
        for (u32 c = 0; c < 4; ++c) {
            contexts[c] = new RenderContext(g_system);
            // Deals the entries out in turn: with n = 10, context 0 gets 0, 4 and 8, and context 3
            // gets 3 and 7. Each context's own entries are therefore unsorted too.
            for (u32 i = c; i < n; i += 4)
                contexts[c]->entries().push_back(entries[i]);
        }
    }
    ~Contexts()
    {
        for (RenderContext *c : contexts)
            delete c;
    }
    RenderContext *contexts[4];
};

void gather_and_sort(benchmark::State &state)
{
    Contexts contexts(u32(state.range(0)));
    RenderEntrySort sorter(g_system);
    Array<RenderContextEntry> out(g_system);
    for (auto _ : state) {
        // The contexts are not refilled between iterations, so the gather must leave their entries
        // in place for later iterations to sort the same input.
        sorter.gather_and_sort(contexts.contexts, 4, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <bool STABLE> void std_sort(benchmark::State &state)
{
    Contexts contexts(u32(state.range(0)));
    std::vector<RenderContextEntry> out;
    // Only the key is compared. Entries with equal keys keep their gathered order, context 0
    // first, under std::stable_sort, but may come out in any order under std::sort.
    auto less = [](const RenderContextEntry &a, const RenderContextEntry &b) { return a.sort_key < b.sort_key; };
    for (auto _ : state) {
        // clear keeps the capacity, so only the first iteration pays for growing the vector.
        out.clear();
        for (RenderContext *c : contexts.contexts)
            out.insert(out.end(), c->entries().begin(), c->entries().end());
        if constexpr (STABLE)
            std::stable_sort(out.begin(), out.end(), less);
        else
            std::sort(out.begin(), out.end(), less);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

const char *const RADIX = "gather_and_sort";
const char *const STABLE = "std::stable_sort";
const char *const SORT = "std::sort";
const long SIZES[] = {1000L, 10000L, 100000L, 1000000L};

} // namespace bench_render_sort

int main(int argc, char **argv)
{
    using namespace bench_render_sort;
    for (long n : SIZES) {
        benchmark::RegisterBenchmark((std::string("sort/") + RADIX).c_str(), gather_and_sort)->Arg(n);
        benchmark::RegisterBenchmark((std::string("sort/") + STABLE).c_str(), std_sort<true>)->Arg(n);
        benchmark::RegisterBenchmark((std::string("sort/") + SORT).c_str(), std_sort<false>)->Arg(n);
    }
    benchmark::Initialize(&argc, argv);
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nTime relative to gather_and_sort (> 1: gather_and_sort is faster)\n");
    std::printf("%8s %14s %20s %20s\n", "entries", "radix ns/iter", STABLE, SORT);
    for (long n : SIZES) {
        auto t = [&](const char *lib) {
            // Arg adds "/" and the size to the registered name, giving for example
            // "sort/std::sort/1000".
            return reporter.time_of(std::string("sort/") + lib + "/" + std::to_string(n));
        };
        const double base = t(RADIX);
        // Sizes without a radix time, such as those a filter left out, get no row. Otherwise 2000
        // ns against a base of 1000 ns prints 2.00x.
        if (base > 0)
            std::printf("%8ld %14.1f %19.2fx %19.2fx\n", n, base, t(STABLE) / base, t(SORT) / base);
    }
    benchmark::Shutdown();
    return 0;
}
