/*
 * Both forms end in the raw writer, which lays the header and texel row into a zeroed buffer
 * without comparing the two.
 */
#include "writers/ies_writer.h"

#include <cstring>

namespace ironfern::test {

std::vector<u8> write_ies_profile(f32 largest_angle, const std::vector<u16> &texels, u32 first_word)
{
    return write_ies_profile_raw({first_word, largest_angle, 16, u32(texels.size())}, texels, 16);
}

std::vector<u8> write_ies_profile_raw(const IesHeaderWords &header, const std::vector<u16> &texels, u32 row_offset)
{
    // At least 16 bytes, so the header fits: row_offset 4 with 2 texels would end at 8.
    std::vector<u8> out(16 > row_offset + texels.size() * 2 ? 16 : row_offset + texels.size() * 2, 0);
    std::memcpy(out.data(), &header.first_word, 4);
    std::memcpy(out.data() + 4, &header.largest_angle, 4);
    std::memcpy(out.data() + 8, &header.texel_offset, 4);
    std::memcpy(out.data() + 12, &header.texel_count, 4);
    if (!texels.empty())
        std::memcpy(out.data() + row_offset, texels.data(), texels.size() * 2);
    return out;
}

} // namespace ironfern::test
