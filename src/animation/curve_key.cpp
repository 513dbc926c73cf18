/*
 * Hashes an object, a property and a component into the u64 key that
 * CurveValueTable::find_components searches for.
 */
#include "animation/animation_pose.h"

namespace ironfern {

u64 curve_key(u32 object_id, u32 property_id, u32 component)
{
    constexpr u64 M = 0xc6a4a7935bd1e995ull;
    const u64 c = u64(component) * M;
    const u64 mix = (c ^ (c >> 47)) * M;
    return (((u64(object_id) << 32) | property_id) ^ mix) * M;
}

} // namespace ironfern
