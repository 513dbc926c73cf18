// The float-to-half lookup table: for the common case (halves with exponent field 1 to 29) a 32-bit float becomes
// a 16-bit half with one lookup and an add; float_to_half (foundation/half_float.h) handles the rest. The results
// are those of float_to_half for every input. 512 u16 entries indexed by the float's sign and biased exponent
// (bits >> 23), allocated from "application_static_allocator": init_float_to_half_table during application
// start-up and free_float_to_half_table at shutdown, both on the main thread; in between any thread may read it.
// Failure: init answers false (logged) when the allocator refuses; the table stays null and float_to_half_fast
// must not be called.
#pragma once

#include "foundation/half_float.h"

#include <cstring>

namespace ironfern {

inline constexpr u32 FLOAT_TO_HALF_TABLE_ENTRIES = 512;

// Null outside init/free.
extern u16 *float_to_half_table;

// Builds the table once; a second call keeps the first table. False when the allocator refuses.
bool init_float_to_half_table();
void free_float_to_half_table();

// Rounds to nearest with ties away from zero, as float_to_half does. The table must exist.
inline u16 float_to_half_fast(f32 value)
{
    u32 bits;
    std::memcpy(&bits, &value, sizeof bits);
    u16 entry = float_to_half_table[bits >> 23];
    if (entry == 0)
        return float_to_half(value);
    // Adding half a half-float step before the low 13 bits go rounds up at the tie; a carry out of the 10-bit
    // mantissa lands in the exponent field, which is the right answer (29 + 1 is still a finite half).
    return u16(entry + (((bits & 0x7fffff) + 0x1000) >> 13));
}

} // namespace ironfern
