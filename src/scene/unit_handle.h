// The 32-bit handle that everything outside a world holds instead of a Unit pointer: scripts, flow graphs, the C
// API, the network synchronizer and the world's own queues. Plain values, no ownership, any thread may build or
// split one; only the UnitManager (main thread) can say whether a handle still names a live unit.
//
// Layout: bits 0-21 the slot index, bits 22-29 the slot's generation when the handle was given, bits 30-31 zero.
// 0 is "no unit": slot 0 is reserved, so no live unit ever has handle 0 whatever the generation.
#pragma once

#include "foundation/types.h"

namespace ironfern {

using UnitHandle = u32;

inline constexpr UnitHandle NO_UNIT_HANDLE = 0;
inline constexpr u32 UNIT_HANDLE_INDEX_MASK = 0x3fffff;
inline constexpr u32 UNIT_HANDLE_GENERATION_SHIFT = 22;
inline constexpr u32 UNIT_HANDLE_GENERATION_MASK = 0xff;
// The largest index a handle can carry; a slot table may never grow past it or indices would spill into the
// generation bits and alias older handles.
inline constexpr u32 MAX_UNIT_HANDLE_INDEX = UNIT_HANDLE_INDEX_MASK;

constexpr UnitHandle make_unit_handle(u32 index, u8 generation)
{
    return index + (u32(generation) << UNIT_HANDLE_GENERATION_SHIFT);
}
constexpr u32 unit_handle_index(UnitHandle handle)
{
    return handle & UNIT_HANDLE_INDEX_MASK;
}
constexpr u8 unit_handle_generation(UnitHandle handle)
{
    return u8((handle >> UNIT_HANDLE_GENERATION_SHIFT) & UNIT_HANDLE_GENERATION_MASK);
}

} // namespace ironfern
