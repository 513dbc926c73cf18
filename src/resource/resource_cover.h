// The greedy cover a mod package is built with when the game runs from bundles: the set of (type, name) pairs the
// package still needs, the step that takes a bundle's pairs out of it (keeping the bundle's order), and the choice
// of the game bundle that holds most of what is left (the earlier bundle on a tie), which is the usual greedy
// approximation of a set cover. The set lives on its allocator; one thread at a time.
// Failure: best_covering_bundle answers null when no bundle holds any pair that is left; the caller must stop.
#pragma once

#include "foundation/hash_map.h"
#include "resource/package_listing.h"

namespace ironfern {

struct GameBundleRecord;

// Buckets on the low halves of type and name, XORed.
struct ResourceIdHash {
    static u32 hash(const PackageResourceName &key) { return u32(key.type) ^ u32(key.name); }
    static bool equal(const PackageResourceName &a, const PackageResourceName &b)
    {
        return a.type == b.type && a.name == b.name;
    }
};

using ResourceIdSet = HashSet<PackageResourceName, ResourceIdHash>;

// Appends to out every pair of resources (count of them) that is in set, in the resources' order, and removes
// those pairs from set.
void take_covered_resources(ResourceIdSet &set, const PackageResourceName *resources, u32 count,
                            Array<PackageResourceName> &out);
// The bundle holding most pairs of set; of equal counts the earlier one; null when none holds any.
const GameBundleRecord *best_covering_bundle(const ResourceIdSet &set, GameBundleRecord *const *bundles, u32 count);

} // namespace ironfern
