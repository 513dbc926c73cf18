// Shrinks the shadow views of one atlas run until their regions fit the atlas's area. Passes walk the records from
// the lowest priority up, halving each resolution (one at the minimum is set to the minimum) and stopping as soon as
// the total fits; a pass that halves nothing ends the work even when the total is still too large, and the packer
// then runs out of room for the last views. Sums are kept in 64 bits: a few hundred 4096-texel views overflow 32.
// Plain function of its arguments: any thread that owns them; nothing fails.
#pragma once

#include "foundation/types.h"

namespace ironfern {

struct ShadowRecord;
struct ShadowSortItem;

// items: sorted, highest priority first, each naming a record of records. sum: the records' squared resolutions.
// Returns the new sum.
u64 fit_shadow_budget(const ShadowSortItem *items, u32 count, ShadowRecord *records, u32 atlas_width, u32 atlas_height,
                      u64 sum, u32 min_resolution);

} // namespace ironfern
