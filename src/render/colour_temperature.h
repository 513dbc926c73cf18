// The colour of a black body of a temperature in kelvin, as linear RGB: render data turns colour temperatures into
// light colours with it. Linear between the 25 entries of its table (0 to 20000 K); at or below 0 K black, above 20000
// K the last entry's colour. Plain function, any thread.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

Vector3 colour_temperature_to_rgb(f32 kelvin);

} // namespace ironfern
