// Texture streaming's per-frame work and its staging. A world of 5,000 streamed textures (1024 x 1024 BC1, 11
// mips), 5,000 materials of two textures each and 20,000 meshes: one frame is the render pass's visibility reports
// for V visible meshes (gathered for the view and handed over in one call, as the render pass does),
// apply_visibility at the present and the manager's update, against folding the same reports into an Abseil
// flat_hash_map keyed by texture (the largest level and area per texture), writing the targets and summing the same
// totals. Staging churn: ranges of 1 KB to 512 KB taken from and given back to a 16 MB staging buffer, a window of up
// to 32 live, against glibc malloc and free of the same sizes in the same order. Printed afterwards: both ratios
// (goal >= 1.0) and the frame's cost per visible mesh at each V, which should stay flat (linear in the visible
// meshes).
#include "render/resource_streaming_manager.h"
#include "render/streaming_staging.h"
#include "render/texture_streamer.h"

#include "support/bench_support.h"

#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench_texture_streaming {

using namespace ironfern;

constexpr u32 TEXTURES = 5000;
constexpr u32 MESHES = 20000;
constexpr u32 SIZE = 1024;
constexpr u32 BASE = 3;
constexpr u32 STREAMED = 8;
const u32 VISIBLE[] = {1000, 5000, 20000};

bench_support::MallocAllocator g_allocator;

TextureStreamingHeader header()
{
    TextureStreamingHeader h;
    h.streamable = 1;
    h.streamable_mips = STREAMED;
    h.width = h.height = SIZE;
    u32 offset = 0;
    for (u32 j = 0; j < STREAMED + BASE; ++j) {
        const u32 side = std::max(1u, SIZE >> j);
        h.mips[j] = {offset, u32(pixel_format_surface_size(PIXEL_FORMAT_BC1, side, side))};
        offset += h.mips[j].size;
    }
    return h;
}

u32 material_texture(u32 material, u32 which) { return 1 + (material + which * 7) % TEXTURES; }
u32 mesh_material(u32 mesh) { return mesh % TEXTURES; }
// Half extents in normalized device coordinates: from specks to most of the screen.
f32 mesh_extent(u32 mesh) { return 0.002f + f32((mesh * 2654435761u) >> 22) / 1200.0f; }

struct World {
    TextureStreamer streamer{g_allocator, nullptr, 0, nullptr, nullptr};
    ResourceStreamingManager manager{g_allocator, nullptr, &streamer, u64(1) << 40};
    u32 row = 0;

    World()
    {
        const TextureStreamingHeader h = header();
        TextureDescriptionCore core;
        core.format = PIXEL_FORMAT_BC1;
        core.width = core.height = SIZE >> STREAMED;
        core.layers = 1;
        core.mip_levels = BASE;
        for (u32 t = 0; t < TEXTURES; ++t)
            streamer.add_now(u64(t + 1) * 0x9e3779b97f4a7c15ull, h, t + 1, core, 0);
        row = manager.allocate_row();
        for (u32 m = 0; m < TEXTURES; ++m) {
            const u32 textures[2] = {material_texture(m, 0), material_texture(m, 1)};
            manager.add_users(row, m, textures, 2);
        }
        for (u32 mesh = 0; mesh < MESHES; ++mesh) {
            const u32 material = mesh_material(mesh);
            manager.register_mesh(row, mesh, &material, 1);
        }
    }
};

void streaming_frame(benchmark::State &state)
{
    static World world;
    const u32 visible = u32(state.range(0));
    std::vector<ResourceStreamingManager::VisibilityReport> reports(visible);
    for (auto _ : state) {
        // As the render pass hands over a view's visible meshes: gathered, then reported in one call.
        for (u32 mesh = 0; mesh < visible; ++mesh) {
            const f32 e = mesh_extent(mesh);
            reports[mesh] = {-e, -e, e, e, mesh};
        }
        world.manager.record_visibility(0, world.row, reports.data(), visible);
        world.manager.apply_visibility(0, 1280, 720);
        world.manager.update(1.0f / 60.0f);
        benchmark::DoNotOptimize(world.manager.total());
    }
    state.SetItemsProcessed(i64(state.iterations()) * visible);
}

// The same frame with the reports folded into a hash map keyed by texture, then applied and totalled.
void flat_hash_map_frame(benchmark::State &state)
{
    struct Seen {
        u32 level;
        f32 area;
    };
    static std::vector<std::vector<u32>> textures_of_material = [] {
        std::vector<std::vector<u32>> out(TEXTURES);
        for (u32 m = 0; m < TEXTURES; ++m)
            out[m] = {material_texture(m, 0), material_texture(m, 1)};
        return out;
    }();
    // The same mesh -> material lookup the manager's rows keep, and per texture its size and mip counts.
    static std::vector<std::vector<u32>> materials_of_mesh = [] {
        std::vector<std::vector<u32>> out(MESHES);
        for (u32 mesh = 0; mesh < MESHES; ++mesh)
            out[mesh] = {mesh_material(mesh)};
        return out;
    }();
    struct Texture {
        u32 width, height, total, base;
    };
    static std::vector<Texture> textures(TEXTURES + 1, Texture{SIZE, SIZE, STREAMED + BASE, BASE});
    static std::vector<TextureStreamingHeader> tables(TEXTURES + 1, header());
    static std::vector<u32> target(TEXTURES + 1, 0), current(TEXTURES + 1, BASE);
    static std::vector<f32> priority(TEXTURES + 1, 0.0f), timer(TEXTURES + 1, 90.0f);
    const u32 visible = u32(state.range(0));
    absl::flat_hash_map<u32, Seen> seen;
    for (auto _ : state) {
        for (u32 mesh = 0; mesh < visible; ++mesh) {
            const f32 e = mesh_extent(mesh);
            const f32 sx = 1280.0f * e, sy = 720.0f * e, area = e * e;
            for (u32 material : materials_of_mesh[mesh])
            for (u32 texture : textures_of_material[material]) {
                const Texture &t = textures[texture];
                u32 level = t.total, tw = t.width, th = t.height;
                while (level > 0 && f32(tw) >= sx && f32(th) >= sy) {
                    tw >>= 1;
                    th >>= 1;
                    --level;
                }
                level = std::clamp(level + 1, t.base, t.total);
                auto [it, fresh] = seen.try_emplace(texture, Seen{level, area});
                if (!fresh) {
                    it->second.level = std::max(it->second.level, level);
                    it->second.area = std::max(it->second.area, area);
                }
            }
        }
        for (const auto &[texture, s] : seen) {
            target[texture] = std::max(target[texture], s.level);
            priority[texture] = std::max(priority[texture], s.area);
            timer[texture] = 90.0f;
        }
        seen.clear();
        u64 total = 0;
        // As the manager counts: the level asked for where it differs from the one on the GPU.
        for (u32 t = 1; t <= TEXTURES; ++t) {
            const u32 level = std::max(current[t], target[t]);
            const TextureMipRange *mips = tables[t].mips;
            total += level > textures[t].base ? u64(mips[STREAMED - 1].offset) + mips[STREAMED - 1].size -
                                                    mips[textures[t].total - level].offset
                                              : 0;
            timer[t] = std::max(timer[t] - 1.0f / 60.0f, 0.0f);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(i64(state.iterations()) * visible);
}

// Sizes of 1 KB to 512 KB, the same sequence for both.
const std::vector<u64> &churn_sizes()
{
    static std::vector<u64> sizes = [] {
        std::vector<u64> out(4096);
        u32 x = 12345;
        for (u64 &s : out) {
            x = x * 1664525u + 1013904223u;
            s = 1024 + u64(x >> 13) % (512 * 1024);
        }
        return out;
    }();
    return sizes;
}

constexpr u32 WINDOW = 32;

void staging_churn(benchmark::State &state)
{
    StreamingStaging staging(g_allocator, 16 << 20);
    std::vector<StreamingStaging::Range> live;
    const std::vector<u64> &sizes = churn_sizes();
    size_t next = 0;
    for (auto _ : state) {
        const u64 size = sizes[next++ % sizes.size()];
        if (live.size() >= WINDOW) {
            staging.release(live.front().first, live.front().end);
            live.erase(live.begin());
        }
        StreamingStaging::Range r = staging.allocate(size);
        // A fragmented buffer: the oldest loads finish first, as streaming's would.
        while (r.first == StreamingStaging::NONE && !live.empty()) {
            staging.release(live.front().first, live.front().end);
            live.erase(live.begin());
            r = staging.allocate(size);
        }
        live.push_back(r);
        benchmark::DoNotOptimize(staging.data() + r.offset);
    }
    state.SetItemsProcessed(i64(state.iterations()));
}

void malloc_churn(benchmark::State &state)
{
    std::vector<void *> live;
    const std::vector<u64> &sizes = churn_sizes();
    size_t next = 0;
    for (auto _ : state) {
        const u64 size = sizes[next++ % sizes.size()];
        if (live.size() >= WINDOW) {
            std::free(live.front());
            live.erase(live.begin());
        }
        void *p = std::malloc(size);
        live.push_back(p);
        benchmark::DoNotOptimize(p);
    }
    for (void *p : live)
        std::free(p);
    state.SetItemsProcessed(i64(state.iterations()));
}

} // namespace bench_texture_streaming

int main(int argc, char **argv)
{
    if (!bench_support::initialize_interleaved(argc, argv))
        return 1;
    using namespace bench_texture_streaming;
    for (u32 v : VISIBLE) {
        benchmark::RegisterBenchmark("streaming frame", streaming_frame)->Arg(v)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("flat_hash_map frame", flat_hash_map_frame)->Arg(v)->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("staging churn", staging_churn);
    benchmark::RegisterBenchmark("malloc churn", malloc_churn);
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%u textures, %u materials of two textures, %u meshes\n", TEXTURES, TEXTURES, MESHES);
    for (u32 v : VISIBLE) {
        char ours_name[64], map_name[64];
        std::snprintf(ours_name, sizeof ours_name, "streaming frame/%u", v);
        std::snprintf(map_name, sizeof map_name, "flat_hash_map frame/%u", v);
        const double ours = reporter.cpu_time_of(ours_name);
        const double map = reporter.cpu_time_of(map_name);
        // Times in microseconds, as the runs are registered.
        if (ours > 0 && map > 0)
            std::printf("%5u visible: frame %.1f us (%.1f ns per visible mesh); flat_hash_map / streaming: %.2f "
                        "(goal: >= 1.0)\n",
                        v, ours, ours * 1e3 / v, map / ours);
    }
    const double staging = reporter.cpu_time_of("staging churn"), heap = reporter.cpu_time_of("malloc churn");
    if (staging > 0 && heap > 0)
        std::printf("staging churn: %.1f ns per range; malloc / staging: %.2f (goal: >= 1.0)\n", staging,
                    heap / staging);
    benchmark::Shutdown();
    return 0;
}
