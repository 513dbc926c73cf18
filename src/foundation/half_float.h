// Conversion of 32-bit floats to IEEE 754 binary16 half floats (1 sign bit, 5 exponent bits with bias 15, 10
// mantissa bits) for data handed to the renderer. Rounds to nearest with ties away from zero; values past the half
// range become infinity, a NaN stays a NaN, and magnitudes below about 2^-25 become +0 (sign dropped).
// Pure function: any thread.
#pragma once

#include "foundation/types.h"

namespace ironfern {

u16 float_to_half(f32 value);

} // namespace ironfern
