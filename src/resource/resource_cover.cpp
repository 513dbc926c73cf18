#include "resource/resource_cover.h"

#include "resource/mod_record.h"

namespace ironfern {

void take_covered_resources(ResourceIdSet &set, const PackageResourceName *resources, u32 count,
                            Array<PackageResourceName> &out)
{
    // Every member is collected before any is removed, so a pair the bundle lists twice is taken at both places.
    u32 first = out.size();
    for (u32 i = 0; i < count; ++i)
        if (set.has(resources[i]))
            out.push_back(resources[i]);
    for (u32 i = first; i < out.size(); ++i)
        set.remove(out[i]);
}

const GameBundleRecord *best_covering_bundle(const ResourceIdSet &set, GameBundleRecord *const *bundles, u32 count)
{
    const GameBundleRecord *best = nullptr;
    u32 best_count = 0;
    for (u32 b = 0; b < count; ++b) {
        const Array<PackageResourceName> &resources = bundles[b]->resources;
        u32 covered = 0;
        for (const PackageResourceName &pair : resources)
            if (set.has(pair))
                ++covered;
        // Strictly more: a tie keeps the earlier bundle.
        if (covered > best_count) {
            best = bundles[b];
            best_count = covered;
        }
    }
    return best;
}

} // namespace ironfern
