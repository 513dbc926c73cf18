/*
 * Works out the byte size of a mip level and swaps the red and blue bytes of a texture's initial
 * data. Both shift the full dimensions by the level, but swap_red_blue raises a result of 0 to 1
 * and mip_size does not.
 */
#include "render/texture_description.h"

namespace ironfern {

u64 TextureDescriptionCore::mip_size(u32 level) const
{
    // Shifting a u32 by 32 or more is undefined, so such levels count as 0 x 0.
    const u32 w = level < 32 ? width >> level : 0;
    const u32 h = level < 32 ? height >> level : 0;
    return pixel_format_surface_size(format, w, h);
}

void TextureDescription::swap_red_blue()
{
    if (pixel_format_bytes_per_pixel(core.format) != 4 || pixel_format_is_block_compressed(core.format))
        return;
    const bool volume = core.image_type == TEXTURE_VOLUME;
    // A volume's list holds max(1, depth >> k) slices per level, not layers x levels surfaces.
    const u32 outer = volume ? 1 : core.layers;
    // Walks the flat pointer list; a null entry still uses up its place. A volume of depth 4 with
    // 3 levels has 4 + 2 + 1 = 7 entries.
    u32 next = 0;
    for (u32 layer = 0; layer < outer; ++layer) {
        for (u32 level = 0; level < core.mip_levels && level < 32; ++level) {
            const u64 w = core.width >> level, h = core.height >> level;
            const u64 pixels = (w ? w : 1) * (h ? h : 1);
            const u32 depth = core.layers >> level;
            const u32 surfaces = volume ? (depth ? depth : 1) : 1;
            for (u32 s = 0; s < surfaces; ++s, ++next) {
                if (next >= data.size())
                    return;
                u8 *pixel = static_cast<u8 *>(const_cast<void *>(data[next]));
                if (!pixel)
                    continue;
                for (u64 i = 0; i < pixels; ++i, pixel += 4) {
                    const u8 first = pixel[0];
                    pixel[0] = pixel[2];
                    pixel[2] = first;
                }
            }
        }
    }
}

} // namespace ironfern
