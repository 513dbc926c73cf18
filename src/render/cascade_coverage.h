// Which cascades of a cascaded shadow map contain an object entirely, so that a later cascade need not draw it again:
// one 4-bit mask per object id (bit c: inside cascade c) packed into a byte array, and the filter that drops covered
// objects from a cascade's culling result. Only cascades 0 to 3 have a bit; from cascade 4 on nothing is marked or
// tested, and such a cascade draws every visible object.
//
// Renderer thread (the cascaded shadow kernel), between the cascade's box test and its drawing.
#pragma once

#include "foundation/types.h"

namespace ironfern {

struct CullingResult;

inline constexpr u32 CASCADE_COVERAGE_BITS = 4;

// The mask of id n is in byte n / ids_per_byte: its low four bits for even n, its high four for odd n. The caller
// gives room for every id the stores can hold, and three bytes more that the filter may read but never writes, and
// clears it before the first cascade.
struct CascadeCoverage {
    u8 *masks;
    u32 ids_per_byte;
};

// For a result whose box test has run: keeps, in order and in place in indices, the visible entries whose object no
// earlier cascade contains entirely (an entry past the store's live count names no object and is dropped), marks
// cascade c in the mask of each kept object whose rectangle lies strictly inside (-1, 1) in x and y, and sets count to
// the kept number. The rectangle arrays are not moved. A result without a store is left alone.
void filter_cascade_coverage(CascadeCoverage &coverage, CullingResult &result, u32 cascade);

} // namespace ironfern
