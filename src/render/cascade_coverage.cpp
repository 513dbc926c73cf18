#include "render/cascade_coverage.h"

#include "render/cullable_soa.h"
#include "render/culling_result.h"

namespace ironfern {

void filter_cascade_coverage(CascadeCoverage &coverage, CullingResult &result, u32 cascade)
{
    if (!result.store)
        return;
    const u32 *ids = result.store->ids();
    // A mask has four bits: a fifth cascade's bit would land in the next object's nibble.
    const bool tracked = cascade < CASCADE_COVERAGE_BITS;
    const u8 earlier = u8((1u << (tracked ? cascade : 0)) - 1);
    u32 kept = 0;
    for (u32 j = 0; j < result.count; ++j) {
        if (result.mask[j] == 0)
            continue;
        if (tracked) {
            const u32 id = ids[result.indices[j]];
            u8 &byte = coverage.masks[id / coverage.ids_per_byte];
            const u32 shift = (id & 1) * 4;
            if ((byte >> shift) & earlier)
                continue;
            if (result.rect_min_x[j] > -1.0f && result.rect_max_x[j] < 1.0f && result.rect_min_y[j] > -1.0f &&
                result.rect_max_y[j] < 1.0f)
                byte = u8(byte | (1u << (cascade + shift)));
        }
        result.indices[kept++] = result.indices[j];
    }
    result.count = kept;
}

} // namespace ironfern
