// run_resource_generators over a layer config of 20 layers, each naming a generator that swaps two resources, with
// 200 resources in the context's set: the run gives each layer a copy of the set made by one merge (add_all). Next
// to it the same runs with each layer's copy built by RenderResourceSet::set of every entry, the literal way. After
// the runs a table prints the literal way's time relative to the run (> 1: the run is faster).
#include "render/resource_generator_run.h"
#include "foundation/compiled_settings.h"
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "render/layer_config.h"
#include "render/render_context.h"
#include "render/render_globals.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/render_resource_set.h"
#include "render/resource_generator_set.h"
#include "support/bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace bench_resource_generator_run {

using namespace ironfern;

// Layer l swaps r<l> with r<l+1>, so the last layer names r20 and RESOURCES must stay above LAYERS
// for every swap to find both names.
constexpr u32 LAYERS = 20;
constexpr u32 RESOURCES = 200;

// The input both contenders run on. Each benchmark function builds its own before its timing loop,
// so parsing and setup are not measured.
struct Fixture {
    Fixture()
    {
        render_globals_init();
        // For l = 0 this appends g0 with one resource_swap modifier whose swaps map r0 to "r1".
        std::string text = "resource_generators = {";
        for (u32 l = 0; l < LAYERS; ++l)
            text += "g" + std::to_string(l) + " = {modifiers = [{type = \"resource_swap\" swaps = {r" +
                    std::to_string(l) + " = \"r" + std::to_string(l + 1) + "\"}}]} ";
        text += "}";
        tree.set_object(0);
        config_text_parse(text.c_str(), u32(text.size()), tree);
        blob = config_to_blob(*default_allocator(), tree);
        ModifierParseArgs args;
        set.parse(ConstConfigValue::root(blob.blob).member("resource_generators"), args);
        for (u32 i = 0; i < RESOURCES; ++i) {
            targets.push_back(std::make_unique<RenderResource>(HANDLE_RENDER_TARGET));
            // The type sits above bit 24 and the index below it, so the handles stay distinct
            // while i is under 2^24.
            targets.back()->handle = HANDLE_RENDER_TARGET << 24 | i;
            // The set gets raw pointers and targets keeps ownership. Growing the vector moves only
            // the unique_ptrs, so pointers already stored here stay valid.
            resources.set(IdString32(("r" + std::to_string(i)).c_str()).id, targets.back().get());
        }
        layers.resize(LAYERS);
        for (u32 l = 0; l < LAYERS; ++l) {
            layers[l].resource_generator = IdString32(("g" + std::to_string(l)).c_str()).id;
            // Keys rise with the layer, from 1 << 55 to 20 << 55. The shifted value fits in 64
            // bits while l + 1 is below 512.
            layers[l].sort_key = u64(l + 1) << 55;
        }
        contexts.push_back(&render_context);
        // The context points at sibling members, so a Fixture must stay where it was constructed.
        context.render_contexts = &contexts;
        context.resources = &resources;
    }
    ~Fixture()
    {
        // The generators parsed from the blob are cleared before its memory is released.
        set.clear({});
        default_allocator()->deallocate(blob.blob);
        render_globals_shutdown();
    }

    ConfigValue tree{*default_allocator()};
    ConfigBlob blob;
    ResourceGeneratorSet set{*default_allocator()};
    std::vector<std::unique_ptr<RenderResource>> targets;
    RenderResourceSet resources{*default_allocator()};
    LayerConfig layers{*default_allocator()};
    RenderContext render_context{*default_allocator()};
    Array<RenderContext *> contexts{*default_allocator()};
    ResourceGeneratorContext context;
};

void run_merged(benchmark::State &state)
{
    Fixture f;
    for (auto _ : state) {
        run_resource_generators(f.layers, f.set, f.context);
        benchmark::ClobberMemory();
    }
    // One iteration counts as 20 items, so the reported rate is layers per second.
    state.SetItemsProcessed(state.iterations() * LAYERS);
}

void run_literal(benchmark::State &state)
{
    Fixture f;
    for (auto _ : state) {
        // Kept so that every layer copies the same original set and sees none of the swaps made in
        // an earlier layer's copy.
        RenderResourceSet *previous = f.context.resources;
        for (const Layer &layer : f.layers) {
            RenderResourceSet scratch(f.set.allocator());
            // One set call per entry: 200 per layer, 4,000 per iteration. This is the cost the
            // merge is compared with.
            for (u32 i = 0; i < previous->size(); ++i)
                scratch.set((*previous)[i].name, (*previous)[i].resource);
            f.context.resources = &scratch;
            f.set.run(layer.resource_generator, layer.sort_key, f.context);
            // Must come before the closing brace: scratch dies there and the context would be left
            // pointing at it.
            f.context.resources = previous;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * LAYERS);
}

} // namespace bench_resource_generator_run

int main(int argc, char **argv)
{
    using namespace bench_resource_generator_run;
    // Comes before any run because each Fixture takes memory from the default allocator.
    ironfern::memory_startup();
    benchmark::RegisterBenchmark("run_resource_generators", run_merged);
    benchmark::RegisterBenchmark("literal_set_per_entry", run_literal);
    benchmark::Initialize(&argc, argv);
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must match the registered ones, since they are the keys to the recorded times.
    const double merged = reporter.time_of("run_resource_generators");
    const double literal = reporter.time_of("literal_set_per_entry");
    // With 1000 ns merged and 2500 ns literal the ratio prints as 2.50x; without a positive merged
    // time it prints 0.00x instead of dividing.
    std::printf("\n%u layers, %u resources: run_resource_generators %.1f ns/iter, literal set per entry %.1f ns/iter, "
                "ratio %.2fx (> 1: the run is faster)\n",
                LAYERS, RESOURCES, merged, literal, merged > 0 ? literal / merged : 0.0);
    benchmark::Shutdown();
    ironfern::memory_shutdown();
    return 0;
}
