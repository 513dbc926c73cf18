// "resource_swap" (type 11): exchanges pairs of named resources in the resource set of the run, so later modifiers of
// the same generator see each pair's two resources in each other's places. Made and parsed once per parse of the
// render configuration; owns its pairs array (from the owning generator's allocator); one thread at a time. Nothing
// is reported: a missing "swaps" gives no pairs, a member value that is not a string pairs with name id 0.
#pragma once

#include "foundation/array.h"
#include "foundation/const_config_value.h"
#include "render/modifier.h"

namespace ironfern {

struct ResourceGeneratorContext;

struct ResourceSwapPair {
    u32 a;
    u32 b;
};

class ResourceSwapModifier : public Modifier {
public:
    explicit ResourceSwapModifier(Allocator &allocator) : Modifier(MODIFIER_RESOURCE_SWAP), pairs(allocator) {}

    void parse(ConstConfigValue entry);
    // Swaps each pair in the context's resource set, in order.
    void run(ResourceGeneratorContext &context) const;

    Array<ResourceSwapPair> pairs;
};

} // namespace ironfern
