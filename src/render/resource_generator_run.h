// Running resource generators on the renderer thread: run_modifier dispatches one modifier by its type with the key
// base key | counter << 46; a generator's run numbers its modifiers with a counter from 1 (nested modifiers of a
// dynamic_branch or generate_mips advance it too, so every modifier that records gets its own band of sort keys);
// a layer config's run gives each layer's generator a copy of the context's resource set, so swaps last for one
// layer only. Names a run lacks (a generator, a resource, a material, the variables or named values it needs) are
// skipped and logged once per name. The context's maker owns what the runs record into.
#pragma once

#include "foundation/types.h"
#include "render/layer_config.h"

namespace ironfern {

class Modifier;
class RenderContext;
class ResourceGenerator;
class ResourceGeneratorSet;
struct ResourceGeneratorContext;

// The counter's share of a sort key is bits 46 to 54; a larger counter would carry into the layer's ordinal, so a run
// dispatches at most this many modifiers (nested ones and mip levels counted) and skips the rest, reported once.
inline constexpr u32 MAX_RUN_COUNTER = 511;
// True (reported once) when counter has passed MAX_RUN_COUNTER: loops over modifiers stop.
bool run_counter_spent(ResourceGeneratorContext &context, const u32 *counter);

// What an extension's run receives.
struct ExtensionRunArgs {
    void *data;
    RenderContext *render_context;
    u64 key;
    u32 *counter;
    ResourceGeneratorContext *context;
    u32 output_mip_level;
};

// One modifier of owner; counter is the generator run's, read (and advanced by nesting modifiers) here.
void run_modifier(ResourceGenerator &owner, Modifier &modifier, RenderContext &render_context, u64 base_key,
                  u32 *counter, ResourceGeneratorContext &context, u32 output_mip_level);
// The factory's run of an extension modifier, when it has one.
void run_extension_modifier(Modifier &modifier, RenderContext &render_context, u64 base_key, u32 *counter,
                            ResourceGeneratorContext &context, u32 output_mip_level);
// For each layer naming a generator, in order: that generator run over a copy of the context's resource set, at the
// layer's sort key. The context's set is put back afterwards.
void run_resource_generators(const LayerConfig &layers, ResourceGeneratorSet &set, ResourceGeneratorContext &context);

} // namespace ironfern
