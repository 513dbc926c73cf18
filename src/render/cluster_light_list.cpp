#include "render/cluster_light_list.h"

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
    const ClusterBlockCounts blocks = ClusterBlockCounts::of(columns, rows, slices);
    const u32 limit = capacity < CLUSTER_MAX_REFERENCES ? capacity : CLUSTER_MAX_REFERENCES;
    u32 t = 0;
    bool capped = false;
    for (u32 s = 0; s < slices; ++s)
        for (u32 br = 0; br < blocks.block_rows; ++br)
            for (u32 bc = 0; bc < blocks.block_columns; ++bc) {
                const u32 b = bc + blocks.block_columns * (br + blocks.block_rows * s);
                // Which bits each list has at all in this block, so most clusters skip most lists at once.
                u64 any[CLUSTER_LIST_COUNT];
                for (u32 l = 0; l < CLUSTER_LIST_COUNT; ++l) {
                    any[l] = 0;
                    for (u32 j = 0; j < lists[l]->count(b); ++j)
                        any[l] |= lists[l]->mask(b, j);
                }
                for (u32 bit = 0; bit < 64; ++bit) {
                    const u32 x = bc * CLUSTER_BLOCK_COLUMNS + bit % CLUSTER_BLOCK_COLUMNS;
                    const u32 y = br * CLUSTER_BLOCK_ROWS + bit / CLUSTER_BLOCK_COLUMNS;
                    if (x >= columns || y >= rows)
                        continue;
                    const u64 m = u64(1) << bit;
                    const u32 first = t;
                    u32 per_list[CLUSTER_LIST_COUNT] = {};
                    for (u32 l = 0; l < CLUSTER_LIST_COUNT; ++l) {
                        if (!(any[l] & m))
                            continue;
                        const ClusterLightList &list = *lists[l];
                        for (u32 j = 0; j < list.count(b); ++j) {
                            if (!(list.mask(b, j) & m))
                                continue;
                            if (t >= limit) {
                                capped = true;
                                continue;
                            }
                            if (light_index)
                                light_index[t] = u16(u32(u16(list.light(b, j))) * 4);
                            ++t;
                            ++per_list[l];
                        }
                    }
                    if (!cluster_data)
                        continue;
                    u32 *entry = cluster_data + 2 * (x + columns * y + columns * rows * s);
                    entry[0] = first | (per_list[CLUSTER_LIST_SPOT_WITH_SLOT] & 0xff) << 16 |
                               (per_list[CLUSTER_LIST_OMNI_WITH_SLOT] & 0xff) << 24;
                    entry[1] = (per_list[CLUSTER_LIST_OMNI] & 0xff) | (per_list[CLUSTER_LIST_OMNI_SHADOWED] & 0xff) << 8 |
                               (per_list[CLUSTER_LIST_SPOT] & 0xff) << 16 |
                               (per_list[CLUSTER_LIST_SPOT_SHADOWED] & 0xff) << 24;
                }
            }
    return {t, capped};
}

} // namespace ironfern
