// Writes "ies" resources, baked light profiles: the 16-byte header {u32 first word (not read by the engine), f32
// largest vertical angle in radians, u32 texel offset, u32 texel count}, then the row of R16F texels (16-bit half
// floats). The plain form places the row right after the header; the raw form writes any header words over a row
// put at row_offset, so that fixtures can name rows outside the file. Plain functions, any thread.
//   write_ies_profile(1.0471976f, {0x3c00, 0x3800});
#pragma once

#include "foundation/types.h"

#include <vector>

namespace ironfern::test {

std::vector<u8> write_ies_profile(f32 largest_angle, const std::vector<u16> &texels, u32 first_word = 0);

struct IesHeaderWords {
    u32 first_word = 0;
    f32 largest_angle = 0.0f;
    u32 texel_offset = 0;
    u32 texel_count = 0;
};
std::vector<u8> write_ies_profile_raw(const IesHeaderWords &header, const std::vector<u16> &texels, u32 row_offset);

} // namespace ironfern::test
