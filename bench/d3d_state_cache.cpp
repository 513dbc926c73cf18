// Lookups of 264-byte blend descriptions, as render jobs re-apply blend blocks: the resource manager's blend-state
// creator on a cache hit (its lock, MurmurHash2 of every byte, byte compare) and its HashMap alone, against
// std::unordered_map with a byte-string key (the description's bytes as a std::string, built per lookup) and
// Abseil's flat_hash_map with the same key looked up through an absl::string_view. 64 distinct descriptions, visited in
// a shuffled order. After the runs a table prints each time relative to the manager's (> 1: the manager is faster),
// from the medians of five interleaved repetitions unless the command line sets its own.
#include "foundation/memory.h"
#include "platform/d3d11/dxgi_settings.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/d3d11/render_state_blocks.h"
#include "support/bench_support.h"

#include <absl/container/flat_hash_map.h>
#include <absl/strings/string_view.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace bench_d3d_state_cache {

using namespace ironfern;

constexpr u32 DISTINCT = 64, LOOKUPS = 4096;

struct Fixture {
    std::vector<D3D11_BLEND_DESC> descriptions;
    std::vector<u32> order; // indices into descriptions
};

const Fixture &fixture()
{
    static Fixture f = [] {
        Fixture out;
        for (u32 i = 0; i < DISTINCT; ++i) {
            D3D11_BLEND_DESC d = initial_blend_description();
            d.IndependentBlendEnable = i % 2;
            d.RenderTarget[i % 8].BlendEnable = 1;
            d.RenderTarget[i % 8].SrcBlend = D3D11_BLEND(2 + i / 8);
            d.RenderTarget[7].RenderTargetWriteMask = UINT8(i);
            out.descriptions.push_back(d);
        }
        std::mt19937 random(7);
        for (u32 i = 0; i < LOOKUPS; ++i)
            out.order.push_back(random() % DISTINCT);
        return out;
    }();
    return f;
}

std::string key_of(const D3D11_BLEND_DESC &d)
{
    return std::string(reinterpret_cast<const char *>(&d), sizeof d);
}

void manager_lookup(benchmark::State &state)
{
    const Fixture &f = fixture();
    D3DRenderDevice device(nullptr);
    if (!device.initialize(RenderDeviceSettings())) {
        state.SkipWithError("no device");
        return;
    }
    D3DResourceManager &manager = device.resource_manager();
    for (const D3D11_BLEND_DESC &d : f.descriptions)
        manager.create_blend_state(d);
    for (auto _ : state)
        for (u32 i : f.order)
            benchmark::DoNotOptimize(manager.create_blend_state(f.descriptions[i]));
    state.SetItemsProcessed(state.iterations() * LOOKUPS);
}

void hash_map_lookup(benchmark::State &state)
{
    const Fixture &f = fixture();
    bench_support::MallocAllocator allocator;
    StateCache<D3D11_BLEND_DESC, ID3D11BlendState> cache(allocator);
    for (u32 i = 0; i < DISTINCT; ++i)
        cache.get_or_insert(description_lookup(f.descriptions[i])) =
            reinterpret_cast<ID3D11BlendState *>(uintptr_t(i + 1));
    for (auto _ : state)
        for (u32 i : f.order)
            benchmark::DoNotOptimize(cache.value(cache.find(description_lookup(f.descriptions[i]))));
    state.SetItemsProcessed(state.iterations() * LOOKUPS);
}

void std_lookup(benchmark::State &state)
{
    const Fixture &f = fixture();
    std::unordered_map<std::string, void *> map;
    for (u32 i = 0; i < DISTINCT; ++i)
        map[key_of(f.descriptions[i])] = reinterpret_cast<void *>(uintptr_t(i + 1));
    for (auto _ : state)
        for (u32 i : f.order)
            benchmark::DoNotOptimize(map.find(key_of(f.descriptions[i]))->second);
    state.SetItemsProcessed(state.iterations() * LOOKUPS);
}

void absl_lookup(benchmark::State &state)
{
    const Fixture &f = fixture();
    absl::flat_hash_map<std::string, void *> map;
    for (u32 i = 0; i < DISTINCT; ++i)
        map[key_of(f.descriptions[i])] = reinterpret_cast<void *>(uintptr_t(i + 1));
    for (auto _ : state)
        for (u32 i : f.order) {
            absl::string_view key(reinterpret_cast<const char *>(&f.descriptions[i]), sizeof(D3D11_BLEND_DESC));
            benchmark::DoNotOptimize(map.find(key)->second);
        }
    state.SetItemsProcessed(state.iterations() * LOOKUPS);
}

class RatioReporter : public bench_support::RecordingReporter {
public:
    void print_ratios() const
    {
        const double base = time_of("blend_lookup/D3DResourceManager") / LOOKUPS;
        const double base_cpu = cpu_time_of("blend_lookup/D3DResourceManager") / LOOKUPS;
        if (base <= 0 || base_cpu <= 0)
            return;
        std::printf("\nTime per lookup relative to D3DResourceManager::create_blend_state (> 1: it is faster)\n");
        std::printf("%-22s %11s %8s %11s %8s\n", "", "real time", "", "CPU time", "");
        for (const char *name : {"D3DResourceManager", "HashMap", "std::unordered_map", "absl::flat_hash_map"}) {
            const double t = time_of(std::string("blend_lookup/") + name) / LOOKUPS;
            const double c = cpu_time_of(std::string("blend_lookup/") + name) / LOOKUPS;
            std::printf("%-22s %8.1f ns %7.2fx %8.1f ns %7.2fx\n", name, t, t / base, c, c / base_cpu);
        }
    }
};

} // namespace bench_d3d_state_cache

int main(int argc, char **argv)
{
    using namespace bench_d3d_state_cache;
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    ironfern::memory_startup();
    ironfern::DxgiSettings &dxgi = ironfern::dxgi_settings();
    dxgi.adapters = &ironfern::dxgi_fixed_adapter_table();
    dxgi.sink = ironfern::PresentSinkKind::none;
    // Side by side, so machine load drifts over them alike.
    benchmark::RegisterBenchmark("blend_lookup/D3DResourceManager", manager_lookup);
    benchmark::RegisterBenchmark("blend_lookup/HashMap", hash_map_lookup);
    benchmark::RegisterBenchmark("blend_lookup/std::unordered_map", std_lookup);
    benchmark::RegisterBenchmark("blend_lookup/absl::flat_hash_map", absl_lookup);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    ironfern::memory_shutdown();
    return 0;
}
