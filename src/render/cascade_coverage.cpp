#include "render/cascade_coverage.h"

#include "render/cullable_soa.h"
#include "render/culling_result.h"

namespace ironfern {

void filter_cascade_coverage(CascadeCoverage &coverage, CullingResult &result, u32 cascade)
{
    if (!result.store)
        return;
    const u32 *ids = result.store->ids();
    const u32 count = result.count;
    u32 *indices = result.indices;
    const u32 *mask = result.mask;
    // A mask has four bits: a fifth cascade's bit would land in the next object's nibble.
    const u32 live = result.store->live_count();
    if (cascade >= CASCADE_COVERAGE_BITS) {
        u32 kept = 0;
        for (u32 j = 0; j < count; ++j) {
            indices[kept] = indices[j];
            kept += u32(mask[j] != 0) & u32(indices[j] < live);
        }
        result.count = kept;
        return;
    }
    // Without branches: about half the entries are dropped in no order a predictor could learn, and each
    // misprediction cost more than the loop's work. Every entry's id is read whether or not it is kept (an entry
    // past the live count, which names no object and is never kept, reads slot 0's); its byte is written back
    // unchanged when nothing is marked.
    if (live == 0) {
        result.count = 0;
        return;
    }
    const u32 earlier = (1u << cascade) - 1;
    const f32 *min_x = result.rect_min_x, *max_x = result.rect_max_x;
    const f32 *min_y = result.rect_min_y, *max_y = result.rect_max_y;
    u8 *masks = coverage.masks;
    const u32 per_byte = coverage.ids_per_byte;
    u32 kept = 0;
    for (u32 j = 0; j < count; ++j) {
        const u32 slot = indices[j];
        const u32 id = ids[slot < live ? slot : 0];
        u8 &byte = masks[per_byte == 2 ? id >> 1 : id / per_byte];
        const u32 shift = (id & 1) * 4;
        const u32 bits = byte;
        const u32 keep = u32(mask[j] != 0) & u32(slot < live) & u32(((bits >> shift) & earlier) == 0);
        const u32 inside = u32(min_x[j] > -1.0f) & u32(max_x[j] < 1.0f) & u32(min_y[j] > -1.0f) &
                           u32(max_y[j] < 1.0f);
        byte = u8(bits | ((keep & inside) << (cascade + shift)));
        indices[kept] = slot;
        kept += keep;
    }
    result.count = kept;
}

} // namespace ironfern
