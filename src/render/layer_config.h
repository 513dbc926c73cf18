// Layer configs: named, ordered lists of layers, each layer one stage of a frame (its targets, clears, draw order and
// resource generator). The render configuration's loader builds the LayerConfigSet (layer_config_set.h) on the main
// thread while the renderer is idle; render contexts then read it from any recording thread (a set entry's index
// selects the per-layer-config slots of shader passes). Plain records, no lock.
#pragma once

#include "foundation/array.h"

namespace ironfern {

enum LayerSortMode : u32 { LAYER_SORT_FRONT_BACK = 0, LAYER_SORT_BACK_FRONT = 1, LAYER_SORT_EXPLICIT = 2 };

// A layer's sort key keeps its ordinal above bit 54; the 9 bits there hold this many layers per config.
inline constexpr u32 MAX_LAYERS_PER_CONFIG = 511;
inline constexpr u32 LAYER_RENDER_TARGET_SLOTS = 8;
enum LayerClearFlags : u32 { LAYER_CLEAR_SURFACE = 1, LAYER_CLEAR_DEPTH = 2, LAYER_CLEAR_STENCIL = 4 };

struct Layer {
    u32 name_id = 0;
    u32 sort_mode = LAYER_SORT_FRONT_BACK;
    u64 sort_key = 0; // (ordinal in its layer config, from 1) << 55
    u32 render_targets[8] = {};
    u32 depth_stencil_target = 0;
    u32 resource_generator = 0;
    i32 max_resolve_count = -1;
    u32 clear_flags = 0;
    bool invalidate_targets = false;
};

using LayerConfig = Array<Layer>;

// One entry of the set: the config and its position among the render configuration's configs.
struct LayerConfigSetEntry {
    explicit LayerConfigSetEntry(Allocator &allocator) : layers(allocator) {}

    u32 name_id = 0;
    LayerConfig layers;
    u32 index = 0;
};

} // namespace ironfern
