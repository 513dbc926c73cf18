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
    // Where each list's count goes in a cluster_data entry: word (shift / 32), bit (shift % 32).
    constexpr u32 COUNT_SHIFT[CLUSTER_LIST_COUNT] = {32, 40, 48, 56, 24, 16};
    const ClusterBlockCounts blocks = ClusterBlockCounts::of(columns, rows, slices);
    const u32 limit = capacity < CLUSTER_MAX_REFERENCES ? capacity : CLUSTER_MAX_REFERENCES;
    u32 t = 0;
    bool capped = false;
    for (u32 s = 0; s < slices; ++s)
        for (u32 br = 0; br < blocks.block_rows; ++br)
            for (u32 bc = 0; bc < blocks.block_columns; ++bc) {
                const u32 b = bc + blocks.block_columns * (br + blocks.block_rows * s);
                // The lists with lights in this block; per cluster of the block and per such list, how many
                // references (from the set bits of every slot), then where each run starts in light_index and stops.
                u32 active[CLUSTER_LIST_COUNT];
                u32 active_count = 0;
                for (u32 l = 0; l < CLUSTER_LIST_COUNT; ++l)
                    if (lists[l]->count(b))
                        active[active_count++] = l;
                u8 counts[CLUSTER_LIST_COUNT][BITS]; // a list holds at most 255 lights per block
                u16 cursor[CLUSTER_LIST_COUNT][BITS], end[CLUSTER_LIST_COUNT][BITS]; // below 65,536
                for (u32 a = 0; a < active_count; ++a) {
                    const u32 l = active[a];
                    std::memset(counts[l], 0, BITS);
                    for (u32 j = 0; j < lists[l]->count(b); ++j)
                        for (u64 m = lists[l]->mask(b, j); m; m &= m - 1)
                            ++counts[l][std::countr_zero(m)];
                }
                for (u32 bit = 0; bit < BITS; ++bit) {
                    const u32 x = bc * CLUSTER_BLOCK_COLUMNS + bit % CLUSTER_BLOCK_COLUMNS;
                    const u32 y = br * CLUSTER_BLOCK_ROWS + bit / CLUSTER_BLOCK_COLUMNS;
                    if (x >= columns || y >= rows) {
                        for (u32 a = 0; a < active_count; ++a)
                            cursor[active[a]][bit] = end[active[a]][bit] = 0;
                        continue;
                    }
                    u64 entry = t;
                    for (u32 a = 0; a < active_count; ++a) {
                        const u32 l = active[a];
                        u32 n = counts[l][bit];
                        if (n > limit - t) {
                            n = limit - t;
                            capped = true;
                        }
                        cursor[l][bit] = u16(t);
                        end[l][bit] = u16(t + n);
                        entry |= u64(n) << COUNT_SHIFT[l];
                        t += n;
                    }
                    if (cluster_data) {
                        u32 *out = cluster_data + 2 * (x + columns * y + columns * rows * s);
                        out[0] = u32(entry);
                        out[1] = u32(entry >> 32);
                    }
                }
                if (!light_index)
                    continue;
                // Slots in order within each list, so a cluster's references keep the order lights reached the block.
                for (u32 a = 0; a < active_count; ++a) {
                    const u32 l = active[a];
                    for (u32 j = 0; j < lists[l]->count(b); ++j) {
                        const u16 reference = u16(u32(u16(lists[l]->light(b, j))) * 4);
                        for (u64 m = lists[l]->mask(b, j); m; m &= m - 1) {
                            const u32 bit = u32(std::countr_zero(m));
                            if (cursor[l][bit] < end[l][bit])
                                light_index[cursor[l][bit]++] = reference;
                        }
                    }
                }
            }
    return {t, capped};
}

} // namespace ironfern
