/*
 * Shrinks resolutions in the caller's records in place, keeping the running sum exact after each
 * change so the loops can stop at the first fit.
 */
#include "render/shadow_atlas_budget.h"

#include "render/shadow_light_selection.h"

namespace ironfern {

u64 fit_shadow_budget(const ShadowSortItem *items, u32 count, ShadowRecord *records, u32 atlas_width, u32 atlas_height,
                      u64 sum, u32 min_resolution)
{
    const u64 area = u64(atlas_width) * atlas_height;
    while (sum > area) {
        bool halved = false;
        // For a 1024 by 1024 atlas and two 1024 views, the last item drops to 512 (sum 1310720),
        // then the first (sum 524288), which fits.
        for (u32 i = count; i-- > 0 && sum > area;) {
            u32 &resolution = records[items[i].record].resolution;
            sum -= u64(resolution) * resolution;
            if (resolution > min_resolution) {
                resolution >>= 1;
                halved = true;
            } else {
                resolution = min_resolution;
            }
            sum += u64(resolution) * resolution;
        }
        if (!halved)
            break;
    }
    return sum;
}

} // namespace ironfern
