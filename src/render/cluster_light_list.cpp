#include "render/cluster_light_list.h"

#include <bit>
#include <cstring>

namespace ironfern {

void ClusterLightList::reset(u32 blocks)
{
    if (counts.size() < blocks) {
        lights.resize(blocks * CLUSTER_BLOCK_SLOTS);
        masks.resize(blocks * CLUSTER_BLOCK_SLOTS);
        counts.resize(blocks);
    }
    std::memset(counts.data(), 0, blocks);
}

ClusterBlockSlots::ClusterBlockSlots(Allocator &allocator, u32 blocks) : slot(allocator), touched(allocator)
{
    slot.resize(blocks);
    std::memset(slot.data(), CLUSTER_NO_SLOT, blocks);
    touched.set_capacity(blocks < 64 ? blocks : 64);
}

void ClusterBlockSlots::end_light()
{
    for (u32 block : touched)
        slot[block] = CLUSTER_NO_SLOT;
    touched.clear();
}

ClusterPackResult pack_cluster_lists(const ClusterLightList *const (&lists)[CLUSTER_LIST_COUNT], u32 columns, u32 rows,
                                     u32 slices, u32 *cluster_data, u16 *light_index, u32 capacity)
{
    constexpr u32 BITS = CLUSTER_BLOCK_COLUMNS * CLUSTER_BLOCK_ROWS;
    const ClusterBlockCounts blocks = ClusterBlockCounts::of(columns, rows, slices);
    const u32 limit = capacity < CLUSTER_MAX_REFERENCES ? capacity : CLUSTER_MAX_REFERENCES;
    u32 t = 0;
    bool capped = false;
    for (u32 s = 0; s < slices; ++s)
        for (u32 br = 0; br < blocks.block_rows; ++br)
            for (u32 bc = 0; bc < blocks.block_columns; ++bc) {
                const u32 b = bc + blocks.block_columns * (br + blocks.block_rows * s);
                // Per cluster of the block and per list, how many references, from the set bits of every slot; then
                // where each (cluster, list) run starts in light_index and where it must stop.
                u8 counts[BITS][CLUSTER_LIST_COUNT] = {}; // a list holds at most 255 lights per block
                bool any = false;
                for (u32 l = 0; l < CLUSTER_LIST_COUNT; ++l)
                    for (u32 j = 0; j < lists[l]->count(b); ++j)
                        for (u64 m = lists[l]->mask(b, j); m; m &= m - 1) {
                            ++counts[std::countr_zero(m)][l];
                            any = true;
                        }
                u16 cursor[BITS][CLUSTER_LIST_COUNT], end[BITS][CLUSTER_LIST_COUNT]; // below 65,536
                for (u32 bit = 0; bit < BITS; ++bit) {
                    const u32 x = bc * CLUSTER_BLOCK_COLUMNS + bit % CLUSTER_BLOCK_COLUMNS;
                    const u32 y = br * CLUSTER_BLOCK_ROWS + bit / CLUSTER_BLOCK_COLUMNS;
                    if (x >= columns || y >= rows) {
                        for (u32 l = 0; l < CLUSTER_LIST_COUNT; ++l)
                            cursor[bit][l] = end[bit][l] = 0;
                        continue;
                    }
                    const u32 first = t;
                    for (u32 l = 0; l < CLUSTER_LIST_COUNT; ++l) {
                        u32 n = counts[bit][l];
                        if (n > limit - t) {
                            n = limit - t;
                            capped = true;
                        }
                        cursor[bit][l] = u16(t);
                        end[bit][l] = u16(t + n);
                        counts[bit][l] = u8(n);
                        t += n;
                    }
                    if (!cluster_data)
                        continue;
                    const u8 *n = counts[bit];
                    u32 *entry = cluster_data + 2 * (x + columns * y + columns * rows * s);
                    entry[0] = first | u32(n[CLUSTER_LIST_SPOT_WITH_SLOT]) << 16 | u32(n[CLUSTER_LIST_OMNI_WITH_SLOT]) << 24;
                    entry[1] = u32(n[CLUSTER_LIST_OMNI]) | u32(n[CLUSTER_LIST_OMNI_SHADOWED]) << 8 |
                               u32(n[CLUSTER_LIST_SPOT]) << 16 | u32(n[CLUSTER_LIST_SPOT_SHADOWED]) << 24;
                }
                if (!light_index || !any)
                    continue;
                // Slots in order within each list, so a cluster's references keep the order lights reached the block.
                for (u32 l = 0; l < CLUSTER_LIST_COUNT; ++l)
                    for (u32 j = 0; j < lists[l]->count(b); ++j) {
                        const u16 reference = u16(u32(u16(lists[l]->light(b, j))) * 4);
                        for (u64 m = lists[l]->mask(b, j); m; m &= m - 1) {
                            const u32 bit = u32(std::countr_zero(m));
                            if (cursor[bit][l] < end[bit][l])
                                light_index[cursor[bit][l]++] = reference;
                        }
                    }
            }
    return {t, capped};
}

} // namespace ironfern
