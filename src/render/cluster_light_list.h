// The per-block light lists of clustered shading and their packing into the two GPU formats. The grid of clusters
// (columns × rows × slices) is cut into blocks of 16 columns by 4 rows of one slice; a list keeps, per block, up to
// 255 slots {light index, 64-bit mask with one bit per cluster of the block}, so a light that covers a block takes one
// slot however many of its clusters it touches. While one light is inserted, ClusterBlockSlots remembers the slot it
// holds in each block it touched, so marking never searches a block's slots.
//
// Packing writes one 8-byte entry per cluster (word 0: offset of its first reference in bits 0-15, the counts of the
// spot-with-slot and omni-with-slot lists in bits 16-23 and 24-31; word 1: the counts of the omni, omni-shadowed, spot
// and spot-shadowed lists, one byte each) and the 16-bit references (light index × 4) of every cluster in a row, list
// by list, in the order the lights first touched the block. The formats cap what they can say: a block list past 255
// slots does not take the light (the mark is refused and flagged), and references past 65,535 are not written (the
// later clusters say offset 65,535 and no lights).
//
// Plain data on the renderer thread (one run at a time); the lists' storage comes from the owner's allocator and only
// grows.
#pragma once

#include "foundation/array.h"

namespace ironfern {

inline constexpr u32 CLUSTER_BLOCK_COLUMNS = 16;
inline constexpr u32 CLUSTER_BLOCK_ROWS = 4;
// Slots of one block of one list: the per-list count of a cluster entry is one byte.
inline constexpr u32 CLUSTER_BLOCK_SLOTS = 255;
inline constexpr u8 CLUSTER_NO_SLOT = 255;
// The offset of a cluster entry has 16 bits.
inline constexpr u32 CLUSTER_MAX_REFERENCES = 65535;
// The lists in the order their references are packed.
enum ClusterListKind : u32 {
    CLUSTER_LIST_OMNI = 0,
    CLUSTER_LIST_OMNI_SHADOWED = 1,
    CLUSTER_LIST_SPOT = 2,
    CLUSTER_LIST_SPOT_SHADOWED = 3,
    CLUSTER_LIST_OMNI_WITH_SLOT = 4,
    CLUSTER_LIST_SPOT_WITH_SLOT = 5,
    CLUSTER_LIST_COUNT = 6,
};

// The grid's size in blocks: block (bc, br, s) has index bc + block_columns × (br + block_rows × s).
struct ClusterBlockCounts {
    u32 block_columns;
    u32 block_rows;
    u32 slices;

    static ClusterBlockCounts of(u32 columns, u32 rows, u32 slices)
    {
        return {(columns + CLUSTER_BLOCK_COLUMNS - 1) / CLUSTER_BLOCK_COLUMNS,
                (rows + CLUSTER_BLOCK_ROWS - 1) / CLUSTER_BLOCK_ROWS, slices};
    }
    u32 total() const { return block_columns * block_rows * slices; }
};

class ClusterLightList {
public:
    explicit ClusterLightList(Allocator &allocator) : lights(allocator), masks(allocator), counts(allocator) {}

    // Room for blocks blocks (kept when larger), every block emptied.
    void reset(u32 blocks);
    u8 count(u32 block) const { return counts[block]; }
    i16 light(u32 block, u32 slot) const { return lights[block * CLUSTER_BLOCK_SLOTS + slot]; }
    u64 mask(u32 block, u32 slot) const { return masks[block * CLUSTER_BLOCK_SLOTS + slot]; }

    Array<i16> lights; // CLUSTER_BLOCK_SLOTS per block
    Array<u64> masks;  // CLUSTER_BLOCK_SLOTS per block
    Array<u8> counts;  // one per block
};

// The slot the light being inserted holds in each block (CLUSTER_NO_SLOT: none yet), and the blocks it took one in,
// so that end_light puts back only those.
class ClusterBlockSlots {
public:
    ClusterBlockSlots(Allocator &allocator, u32 blocks);
    // Forgets the current light's slots.
    void end_light();

    Array<u8> slot;
    Array<u32> touched;
    // Set when a mark found its block's list full; stays set until cleared by the owner.
    bool list_full = false;
};

// Marks clusters x0 to x1 - 1 of row y of slice s for the light in list (bits ORed into the light's slot of each block
// the run crosses, the block's next slot taken where the light has none yet). Returns how many clusters were marked:
// those of a block whose list is full are not (and slots.list_full is set).
inline u32 mark_clusters(ClusterLightList &list, const ClusterBlockCounts &blocks, ClusterBlockSlots &slots, i16 light,
                         u32 x0, u32 x1, u32 y, u32 s)
{
    u32 marked = 0;
    const u32 row_block = blocks.block_columns * (y / CLUSTER_BLOCK_ROWS + blocks.block_rows * s);
    const u32 row_shift = (y % CLUSTER_BLOCK_ROWS) * CLUSTER_BLOCK_COLUMNS;
    while (x0 < x1) {
        const u32 column = x0 % CLUSTER_BLOCK_COLUMNS;
        const u32 n = x1 - x0 < CLUSTER_BLOCK_COLUMNS - column ? x1 - x0 : CLUSTER_BLOCK_COLUMNS - column;
        const u32 block = x0 / CLUSTER_BLOCK_COLUMNS + row_block;
        const u64 bits = (n == 64 ? ~u64(0) : (u64(1) << n) - 1) << (row_shift + column);
        x0 += n;
        u8 &held = slots.slot[block];
        if (held != CLUSTER_NO_SLOT) {
            list.masks[block * CLUSTER_BLOCK_SLOTS + held] |= bits;
            marked += n;
            continue;
        }
        const u8 j = list.counts[block];
        if (j >= CLUSTER_BLOCK_SLOTS) {
            slots.list_full = true;
            continue;
        }
        list.masks[block * CLUSTER_BLOCK_SLOTS + j] = bits;
        list.lights[block * CLUSTER_BLOCK_SLOTS + j] = light;
        list.counts[block] = u8(j + 1);
        held = j;
        slots.touched.push_back(block);
        marked += n;
    }
    return marked;
}

// One cluster: mark_clusters of a run of one.
inline bool mark_cluster(ClusterLightList &list, const ClusterBlockCounts &blocks, ClusterBlockSlots &slots, i16 light,
                         u32 x, u32 y, u32 s)
{
    return mark_clusters(list, blocks, slots, light, x, x + 1, y, s) != 0;
}

struct ClusterPackResult {
    u32 references;   // written to light_index
    bool capped;      // some were left out at CLUSTER_MAX_REFERENCES
};

// Fills cluster_data (two u32 per cluster of the columns × rows × slices grid; null: not written) and light_index
// (null: not written; at most capacity references) from the six lists, which hold the grid's blocks. Each block's
// lists are turned sideways first (about 16 KB on the stack), so that a cluster's references are read in one pass.
ClusterPackResult pack_cluster_lists(const ClusterLightList *const (&lists)[CLUSTER_LIST_COUNT], u32 columns, u32 rows,
                                     u32 slices, u32 *cluster_data, u16 *light_index, u32 capacity);

} // namespace ironfern
