// Writes DDS files field by field and compiled "texture" resources (a 152-byte streaming header, then a DDS file),
// for fixtures that ImageMagick cannot make: cubes, volumes, odd masks and hostile headers. The DDS header is
// written exactly as given (defaults: a one-level 2D file with size 124 and no pixel format), followed by the
// given pixel bytes. Plain functions, any thread.
//   DdsHeaderFields f;  f.width = f.height = 4;  f.fourcc = dds_fourcc("DXT1");
//   std::vector<u8> file = write_dds_file(f, std::vector<u8>(8, 0));
#pragma once

#include "foundation/types.h"

#include <vector>

namespace ironfern::test {

struct DdsHeaderFields {
    u32 magic = 0x20534444; // "DDS "
    u32 size = 124;
    u32 flags = 0x1007;
    u32 height = 1;
    u32 width = 1;
    u32 pitch = 0;
    u32 depth = 0;
    u32 mip_count = 1;
    u32 pf_flags = 0;
    u32 fourcc = 0;
    u32 bit_count = 0;
    u32 red_mask = 0;
    u32 green_mask = 0;
    u32 blue_mask = 0;
    u32 alpha_mask = 0;
    u32 caps = 0x1000;
    u32 caps2 = 0;
};

u32 dds_fourcc(const char *four_characters);

// The 32-bit B, G, R, A layout: masks 0x00ff0000, 0x0000ff00, 0x000000ff and the given alpha mask.
DdsHeaderFields dds_bgra_fields(u32 width, u32 height, u32 alpha_mask = 0xff000000);

std::vector<u8> write_dds_file(const DdsHeaderFields &fields, const std::vector<u8> &pixels);

struct TextureHeaderFields {
    bool streamable = false;
    u32 category = 0; // IdString32 of the category name
    u32 streaming_fields[3] = {0, 0, 0}; // streamed mip count, full width, full height
    u32 mip_table[32] = {};              // {byte offset, byte size} of mips 0 .. 15 in the stream data
    u32 streaming_last = 0;
};

std::vector<u8> write_texture_resource(const TextureHeaderFields &header, const std::vector<u8> &dds_file);

// A streamable texture: its compiled resource (the header with its mip table, then the `base` smallest mips as a
// DDS file) and its stream data (the larger mips, largest first). levels holds the pixel bytes of every mip, the
// largest first; fields describes the full texture (its size and mip count are set for the DDS file here). The mip
// table lists every mip as if all were in one run: the base mips continue after the stream data's end.
struct StreamableTextureFiles {
    std::vector<u8> resource;
    std::vector<u8> stream;
};
StreamableTextureFiles write_streamable_texture(DdsHeaderFields fields, const std::vector<std::vector<u8>> &levels,
                                                u32 base, u32 category = 0);

} // namespace ironfern::test
