/*
 * Writes DDS files and the texture resources that wrap them. A caller can fill in header fields
 * and pixels by hand, or pass a list of mip levels to have them split between a stream file and a
 * smaller DDS holding the last levels. Both routes end in the same two writers, which put fields
 * at fixed offsets in a zeroed header and append the payload unchecked.
 */
#include "writers/texture_writer.h"

#include <cstring>

namespace ironfern::test {
namespace {

void put(std::vector<u8> &out, size_t at, u32 value) { std::memcpy(out.data() + at, &value, 4); }

} // namespace

// The first character lands in the lowest byte, so "DXT1" gives 0x31545844; a shorter string
// leaves the upper bytes 0.
u32 dds_fourcc(const char *four_characters)
{
    u32 value = 0;
    for (u32 i = 0; i < 4 && four_characters[i]; ++i)
        value |= u32(u8(four_characters[i])) << (8 * i);
    return value;
}

DdsHeaderFields dds_bgra_fields(u32 width, u32 height, u32 alpha_mask)
{
    DdsHeaderFields f;
    f.width = width;
    f.height = height;
    f.pitch = width * 4;
    // 0x40 marks RGB data and 0x01 adds that the alpha mask is valid.
    f.pf_flags = alpha_mask ? 0x41 : 0x40;
    f.bit_count = 32;
    f.red_mask = 0x00ff0000;
    f.green_mask = 0x0000ff00;
    f.blue_mask = 0x000000ff;
    f.alpha_mask = alpha_mask;
    return f;
}

std::vector<u8> write_dds_file(const DdsHeaderFields &f, const std::vector<u8> &pixels)
{
    // 4 bytes of magic and a 124-byte header; bytes not set below stay 0.
    std::vector<u8> out(128, 0);
    put(out, 0, f.magic);
    const size_t h = 4;
    put(out, h + 0, f.size);
    put(out, h + 4, f.flags);
    put(out, h + 8, f.height);
    put(out, h + 12, f.width);
    put(out, h + 16, f.pitch);
    put(out, h + 20, f.depth);
    put(out, h + 24, f.mip_count);
    // The size of the pixel format block, fixed here and not taken from the fields.
    put(out, h + 72, 32);
    put(out, h + 76, f.pf_flags);
    put(out, h + 80, f.fourcc);
    put(out, h + 84, f.bit_count);
    put(out, h + 88, f.red_mask);
    put(out, h + 92, f.green_mask);
    put(out, h + 96, f.blue_mask);
    put(out, h + 100, f.alpha_mask);
    put(out, h + 104, f.caps);
    put(out, h + 108, f.caps2);
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

std::vector<u8> write_texture_resource(const TextureHeaderFields &header, const std::vector<u8> &dds_file)
{
    // The wrapper's header is 152 bytes, and the DDS file follows it directly.
    std::vector<u8> out(152, 0);
    out[0] = header.streamable ? 1 : 0;
    for (u32 i = 0; i < 3; ++i)
        put(out, 4 + 4 * i, header.streaming_fields[i]);
    for (u32 i = 0; i < 32; ++i)
        put(out, 16 + 4 * i, header.mip_table[i]);
    put(out, 144, header.category);
    put(out, 148, header.streaming_last);
    out.insert(out.end(), dds_file.begin(), dds_file.end());
    return out;
}

// Expects the levels largest first. The last base levels stay in the resource and the earlier ones
// go to the stream.
StreamableTextureFiles write_streamable_texture(DdsHeaderFields fields, const std::vector<std::vector<u8>> &levels,
                                                u32 base, u32 category)
{
    const u32 n = u32(levels.size());
    // With 10 levels and a base of 4, 6 are streamed; a base of 10 or more streams none.
    const u32 streamed = base < n ? n - base : 0;
    TextureHeaderFields header;
    header.streamable = true;
    header.category = category;
    header.streaming_fields[0] = streamed;
    // The full size is recorded here, before the fields are reduced for the DDS header.
    header.streaming_fields[1] = fields.width;
    header.streaming_fields[2] = fields.height;
    StreamableTextureFiles files;
    std::vector<u8> base_pixels;
    u32 offset = 0;
    for (u32 j = 0; j < n; ++j) {
        // The table has room for 16 offset and size pairs; the data of further levels is still
        // written.
        if (j < 16) {
            header.mip_table[2 * j] = offset;
            header.mip_table[2 * j + 1] = u32(levels[j].size());
        }
        // Runs on across the split, so a base level's table offset counts the streamed levels
        // before it.
        offset += u32(levels[j].size());
        std::vector<u8> &to = j < streamed ? files.stream : base_pixels;
        to.insert(to.end(), levels[j].begin(), levels[j].end());
    }
    // The DDS describes its own largest level: 1024 wide with 6 levels streamed becomes 16. A side
    // that would shift to 0 becomes 1.
    fields.width = fields.width >> streamed ? fields.width >> streamed : 1;
    fields.height = fields.height >> streamed ? fields.height >> streamed : 1;
    // A pitch of 0 stays 0; any other is recomputed for the reduced width.
    if (fields.pitch)
        fields.pitch = fields.width * (fields.bit_count / 8);
    fields.mip_count = n - streamed;
    files.resource = write_texture_resource(header, write_dds_file(fields, base_pixels));
    return files;
}

} // namespace ironfern::test
