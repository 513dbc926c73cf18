// ".ies" sources: IESNA LM-63 photometric files (the 1986, 1991, 1995 and 2002 layouts), each baked into the "ies"
// resource of its name: one row of R16F texels holding the candela over the vertical angle, averaged over the
// horizontal angles and normalised to the peak, from 0 up to the largest vertical angle at which the profile emits
// light (the first listed angle past the last non-zero value, else the last angle), sampled at texels spread evenly
// over that range with linear interpolation between the listed angles. 256 texels unless the header's user keyword
// "[_TEXELS]" asks for another count (1 to 4096). TILT=INCLUDE data is read and skipped; TILT=<file> needs nothing.
// A refused file names the file, the line and the field on stderr and answers false. Plain functions, one thread.
#pragma once

#include "foundation/types.h"

#include <string>
#include <vector>

namespace ironfern::data_tool {

inline constexpr u32 IES_DEFAULT_TEXELS = 256;

// The text of a ".ies" source -> the resource's bytes, in place.
bool compile_ies_source(const std::string &relative, std::vector<u8> &in_out_bytes);

} // namespace ironfern::data_tool
