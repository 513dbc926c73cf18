// The 32-bit entity handle that component managers, scripts and the C API hold. Plain values: any thread may build
// or split one; only the EntityManager (main thread) can say whether a handle still names a live entity.
//
// Layout: bits 0-21 the index, bits 22-29 the index's generation when the handle was made, bits 30-31 zero.
// 0 is "no entity": index 0 is reserved and its generation is 255, so handle 0 is never alive.
// Scripts see a handle as the light userdata value (handle << 2) | 3.
#pragma once

#include "foundation/types.h"

namespace ironfern {

using Entity = u32;

inline constexpr Entity NO_ENTITY = 0;
inline constexpr u32 ENTITY_INDEX_MASK = 0x3fffff;
inline constexpr u32 ENTITY_GENERATION_SHIFT = 22;
inline constexpr u32 ENTITY_GENERATION_MASK = 0xff;
// The largest index a handle can carry; past it an index would spill into the generation bits.
inline constexpr u32 MAX_ENTITY_INDEX = ENTITY_INDEX_MASK;

constexpr Entity make_entity(u32 index, u8 generation)
{
    return index + (u32(generation) << ENTITY_GENERATION_SHIFT);
}
constexpr u32 entity_index(Entity entity)
{
    return entity & ENTITY_INDEX_MASK;
}
constexpr u8 entity_generation(Entity entity)
{
    return u8((entity >> ENTITY_GENERATION_SHIFT) & ENTITY_GENERATION_MASK);
}

} // namespace ironfern
