/*
 * Turns each member of a "swaps" object into a pair of name ids at parse time, so a run only walks
 * ids and hashes no strings.
 */
#include "render/resource_swap_modifier.h"

#include "foundation/id_string.h"
#include "render/modifier_keys.h"
#include "render/render_resource_set.h"
#include "render/resource_generator_context.h"

namespace ironfern {

void ResourceSwapModifier::parse(ConstConfigValue entry)
{
    ConstConfigValue swaps = entry.member("swaps");
    const u32 count = swaps.member_count();
    pairs.resize(count);
    for (u32 i = 0; i < count; ++i)
        pairs[i] = {IdString32(swaps.member_name(i)).id, name_id_of(swaps.member_value(i))};
}

void ResourceSwapModifier::run(ResourceGeneratorContext &context) const
{
    if (!context.resources)
        return;
    // Order matters when pairs share a name: (a, b) then (b, c) leaves b's first resource under c.
    for (const ResourceSwapPair &p : pairs)
        context.resources->swap_resources(p.a, p.b);
}

} // namespace ironfern
