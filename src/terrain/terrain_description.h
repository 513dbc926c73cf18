// The terrain descriptions of a unit resource, read in place by the terrain: a name, bounds, patch records, up to
// 16 layers of up to 8 records each, and a data block. Owned by the UnitResource, arrays on its allocator; filled
// on the loader thread (the reader refuses more layers or records than there is room for), then read-only. The
// meaning of the words belongs to the terrain; only their order and widths are fixed here.
#pragma once

#include "foundation/array.h"

namespace ironfern {

inline constexpr u32 MAX_TERRAIN_LAYERS = 16;
inline constexpr u32 MAX_TERRAIN_LAYER_RECORDS = 8;
struct TerrainChannelRecord {
    u32 word;
    struct {
        u64 name;
        u32 a;
        u32 b;
    } entries[4];
};
struct TerrainLayer {
    u64 name;
    u32 word;
    u32 kind;
    struct {
        u32 word;
        TerrainChannelRecord channel;
    } channels[4];
    u32 record_count;
    struct {
        u32 word;
        u32 values[4];
    } records[MAX_TERRAIN_LAYER_RECORDS];
};

struct TerrainDescription {
    explicit TerrainDescription(Allocator &allocator) : patches(allocator), data(allocator) {}
    u32 name = 0;
    u32 second_word = 0;
    f32 bounding_volume[7] = {};
    u32 third_word = 0;
    // Six words per patch.
    Array<u32> patches;
    u32 fourth_word = 0;
    u32 layer_count = 0;
    TerrainLayer layers[MAX_TERRAIN_LAYERS] = {};
    Array<u8> data;
};

} // namespace ironfern
