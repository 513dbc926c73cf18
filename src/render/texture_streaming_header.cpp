/*
 * Unpacks a compiled texture's streaming fields, then decides whether they fit the loaded
 * description. The reader copies values unchecked, so mip arithmetic must wait until the refusal
 * check returns null. Inside that check order matters: the count limits bound the shifts and table
 * indices used after them.
 */
#include "render/texture_streaming_header.h"

#include "render/texture_resource.h"

#include <cstring>

namespace ironfern {

TextureStreamingHeader read_texture_streaming_header(const TextureResourceHeader &header)
{
    TextureStreamingHeader out;
    out.streamable = header.streamable;
    out.streamable_mips = header.streaming_fields[0];
    out.width = header.streaming_fields[1];
    out.height = header.streaming_fields[2];
    // The table is copied as raw bytes, so its length must change in both structs together.
    static_assert(sizeof(out.mips) == sizeof(header.streaming_data));
    std::memcpy(out.mips, header.streaming_data, sizeof(out.mips));
    return out;
}

const char *texture_streaming_refusal(const TextureStreamingHeader &header, const TextureDescription &description)
{
    const TextureDescriptionCore &core = description.core;
    if (core.image_type != TEXTURE_2D || core.layers != 1)
        return "only 2D textures of one layer stream";
    const u32 s = header.streamable_mips;
    const u32 b = core.mip_levels;
    // Testing s first keeps the subtraction from wrapping; s + b could wrap, as 0xffffffff + 2
    // gives 1.
    if (s == 0 || b == 0 || s > TEXTURE_STREAMING_MAX_MIPS || b > TEXTURE_STREAMING_MAX_MIPS - s)
        return "the streamed and resident mip counts do not fit the mip table";
    if (header.width == 0 || header.height == 0)
        return "the full size is empty";
    // Here s is at most 15, so the shift is defined. Sizes stop at 1: 8x2 with s = 2 gives 2x1.
    const u32 base_width = header.width >> s ? header.width >> s : 1;
    const u32 base_height = header.height >> s ? header.height >> s : 1;
    if (base_width != core.width || base_height != core.height)
        return "the full size does not halve to the resident size";
    const u32 n = s + b;
    u64 end = 0;
    for (u32 j = 0; j < n; ++j) {
        const TextureMipRange &mip = header.mips[j];
        // Gaps between mips pass; after a mip ending at 100, offset 100 passes and 99 is refused.
        if (mip.offset < end)
            return "the mip table does not ascend";
        // Widened before adding, so a sum past 32 bits is caught instead of wrapping.
        end = u64(mip.offset) + mip.size;
        if (end > 0xffffffffull)
            return "the mip table passes the end of the stream data";
    }
    for (u32 j = 0; j < s; ++j) {
        const u32 w = header.width >> j, h = header.height >> j;
        const u64 need = pixel_format_surface_size(core.format, w ? w : 1, h ? h : 1);
        // A zero need is refused explicitly, since any entry size would satisfy the comparison.
        if (need == 0 || header.mips[j].size < need)
            return "a streamed mip is smaller than its dimensions need";
    }
    return nullptr;
}

} // namespace ironfern
