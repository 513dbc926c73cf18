// Surface sizes of the pixel formats, level sizes of a texture and the red/blue exchange over every subresource.
#include "render/pixel_format.h"
#include "render/texture_description.h"
#include "foundation/memory.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <vector>

namespace ironfern::render_test {
namespace pixel_format_test {

TEST(PixelFormat, SurfaceSizes)
{
    struct Case {
        PixelFormat format;
        u32 width, height;
        u64 bytes;
    };
    const Case cases[] = {
        {PIXEL_FORMAT_BC1, 1, 1, 8},                // a partial block is a whole block
        {PIXEL_FORMAT_BC1, 0, 0, 8},                // and so is no block at all
        {PIXEL_FORMAT_BC3, 256, 256, 65536},        // 64 x 64 blocks of 16 bytes
        {PIXEL_FORMAT_BC5, 5, 5, 4 * 16},           // 16-byte blocks although its rate is 4 bits
        {PIXEL_FORMAT_ETC2_R11, 8, 4, 2 * 8},       //
        {PIXEL_FORMAT_ETC2_RGBA8, 4, 4, 16},        //
        {PIXEL_FORMAT_PVRTC_RGB_2BPP, 1, 1, 32},    // counted as 16 x 8 at 2 bits
        {PIXEL_FORMAT_PVRTC_RGBA_2BPP, 17, 9, 39},  // (17 x 9 x 2 + 7) / 8
        {PIXEL_FORMAT_PVRTC_RGB_4BPP, 1, 1, 32},    // counted as 8 x 8 at 4 bits
        {PIXEL_FORMAT_R8G8B8A8, 3, 5, 60},          //
        {PIXEL_FORMAT_R8G8B8A8, 0, 5, 0},           // no raising to 1 outside blocks
        {PIXEL_FORMAT_R32G32B32A32F, 2, 3, 96},     //
        {PIXEL_FORMAT_R8, 7, 3, 21},                //
        {PIXEL_FORMAT_UNKNOWN, 16, 16, 0},          //
        {200, 16, 16, 0},                           // outside the table: UNKNOWN
        {PIXEL_FORMAT_R32G32B32A32F, 65536, 65536, 1ull << 36}, // no 32-bit wrap
    };
    for (const Case &c : cases)
        EXPECT_EQ(pixel_format_surface_size(c.format, c.width, c.height), c.bytes)
            << "format " << c.format << " " << c.width << " x " << c.height;

    // Bytes per block for the block formats, bits / 8 for the others (0 where that has no meaning).
    const u32 expected_bytes[PIXEL_FORMAT_COUNT] = {4, 4, 2, 4, 8, 16, 16, 8, 16, 16, 4, 8, 4, 2, 8, 8, 2, 2, 4,
                                                    4, 1, 2, 1, 0, 0, 0, 0, 8, 8, 16, 8, 16, 4, 4, 8, 2, 4, 0};
    for (u32 f = 0; f < PIXEL_FORMAT_COUNT; ++f) {
        EXPECT_EQ(pixel_format_bytes_per_pixel(f), expected_bytes[f]) << "format " << f;
        if (!pixel_format_is_block_compressed(f) && !pixel_format_is_pvrtc(f)) {
            EXPECT_EQ(pixel_format_bytes_per_pixel(f), pixel_format_bits_per_pixel(f) / 8) << "format " << f;
        }
    }
    EXPECT_STREQ(pixel_format_keyword(PIXEL_FORMAT_HDR_ACCUMULATION), "HDR_ACCUMULATION");
    EXPECT_EQ(pixel_format_keyword(PIXEL_FORMAT_BC1), nullptr);
}

TEST(TextureDescription, MipSizeShiftsWithoutRaisingToOne)
{
    TextureDescriptionCore core;
    core.format = PIXEL_FORMAT_R8G8B8A8;
    core.width = 1;
    core.height = 4;
    EXPECT_EQ(core.mip_size(0), 16u);
    EXPECT_EQ(core.mip_size(1), 0u);
    core.format = PIXEL_FORMAT_BC1;
    EXPECT_EQ(core.mip_size(1), 8u);
    EXPECT_EQ(core.mip_size(40), 8u);
    core.format = PIXEL_FORMAT_R16F;
    core.width = 256;
    core.height = 128;
    EXPECT_EQ(core.mip_size(3), 32u * 16 * 2);
}

// Each surface's pixels are {i, 0x11 * s, 0xf0 + i, 0xee}: after the exchange byte 0 and byte 2 trade places.
TEST(TextureDescription, SwapRedBlueVisitsEverySubresourceOfFourBytePixels)
{
    struct Case {
        const char *what;
        PixelFormat format;
        u32 image_type, width, height, layers, mip_levels;
        std::vector<u32> pixels_per_surface; // the list's order
        bool swaps;
    };
    const Case cases[] = {
        {"2D with levels down to 1 x 1", PIXEL_FORMAT_R8G8B8A8, TEXTURE_2D, 4, 2, 1, 3, {8, 2, 1}, true},
        {"cube", PIXEL_FORMAT_R8G8B8A8, TEXTURE_CUBE, 2, 2, 6, 2, {4, 1, 4, 1, 4, 1, 4, 1, 4, 1, 4, 1}, true},
        {"volume: 2 + 1 slices", PIXEL_FORMAT_R8G8B8A8, TEXTURE_VOLUME, 2, 2, 2, 2, {4, 4, 1}, true},
        {"32-bit float is four bytes too", PIXEL_FORMAT_R32F, TEXTURE_2D, 2, 1, 1, 1, {2}, true},
        {"block format", PIXEL_FORMAT_BC1, TEXTURE_2D, 4, 4, 1, 1, {2}, false},
        {"two-byte pixels", PIXEL_FORMAT_R16G16B16A16F, TEXTURE_2D, 2, 1, 1, 1, {4}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // One exact-size block per surface, so a walk past a surface's end is caught.
        std::vector<std::vector<u8>> surfaces;
        for (u32 s = 0; s < c.pixels_per_surface.size(); ++s) {
            std::vector<u8> bytes;
            for (u32 i = 0; i < c.pixels_per_surface[s]; ++i)
                bytes.insert(bytes.end(), {u8(i), u8(0x11 * s), u8(0xf0 + i), 0xee});
            surfaces.push_back(bytes);
        }
        TextureDescription d{0, {c.format, c.image_type, 0, c.width, c.height, c.layers, c.mip_levels},
                             Array<const void *>(*default_allocator())};
        for (std::vector<u8> &s : surfaces)
            d.data.push_back(s.data());
        d.swap_red_blue();
        for (u32 s = 0; s < surfaces.size(); ++s)
            for (u32 i = 0; i < c.pixels_per_surface[s]; ++i) {
                const u8 *p = surfaces[s].data() + 4 * i;
                EXPECT_EQ(p[0], c.swaps ? u8(0xf0 + i) : u8(i)) << "surface " << s << " pixel " << i;
                EXPECT_EQ(p[1], u8(0x11 * s));
                EXPECT_EQ(p[2], c.swaps ? u8(i) : u8(0xf0 + i));
                EXPECT_EQ(p[3], 0xee);
            }
    }
}

TEST(TextureDescription, SwapRedBlueStopsAtTheEndOfAShortList)
{
    std::vector<u8> only(16, 1);
    only[2] = 3;
    TextureDescription d{0, {PIXEL_FORMAT_R8G8B8A8, TEXTURE_2D, 0, 2, 2, 1, 5}, Array<const void *>(*default_allocator())};
    d.data.push_back(only.data());
    d.data.push_back(nullptr);
    d.swap_red_blue();
    EXPECT_EQ(only[0], 3);
    EXPECT_EQ(only[2], 1);
}

} // namespace pixel_format_test
} // namespace ironfern::render_test
