/*
 * Pins the mapping from a pixel format number to its DXGI formats for the resource, the view, the
 * sRGB view and the depth-stencil view, and the arithmetic for a texture level's row pitch and row
 * count. Both are checked as plain functions without a device. Another test makes one texture per
 * format on each device and takes d3d_resource_format as its reference, so it relies on the
 * mapping being right.
 */
#include "d3d_resource_bench.h"
#include "on_each_device.h"

#include "render/d3d11/d3d_pixel_formats.h"

namespace ironfern {
namespace {

// Where a format has no sRGB variant, srgb repeats view. Where the mapping has no separate
// depth-stencil format, depth_stencil repeats the typeless resource format: R16 rows give
// D16_UNORM, but R32 rows stay R32_TYPELESS.
struct FormatRow {
    DXGI_FORMAT resource, view, srgb, depth_stencil;
};

class D3DPixelFormatsOnEachDevice : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(D3DPixelFormatsOnEachDevice);

TEST(D3DPixelFormats, every_format_maps_to_its_resource_view_srgb_and_depth_stencil_formats)
{
    const FormatRow U = {DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN};
    // The position in the array is the pixel format number, so a row added or dropped in the
    // middle shifts every row after it. Rows missing at the end would be zero-initialised, and
    // zero is DXGI_FORMAT_UNKNOWN, so they would pass for U rows without a compile error.
    const FormatRow rows[PIXEL_FORMAT_COUNT] = {
        {DXGI_FORMAT_R8G8B8A8_TYPELESS, DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB,
         DXGI_FORMAT_R8G8B8A8_TYPELESS},
        {DXGI_FORMAT_R32_TYPELESS, DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_TYPELESS},
        {DXGI_FORMAT_R16_TYPELESS, DXGI_FORMAT_R16_SINT, DXGI_FORMAT_R16_SINT, DXGI_FORMAT_D16_UNORM},
        {DXGI_FORMAT_R24G8_TYPELESS, DXGI_FORMAT_R24_UNORM_X8_TYPELESS, DXGI_FORMAT_R24_UNORM_X8_TYPELESS,
         DXGI_FORMAT_D24_UNORM_S8_UINT},
        {DXGI_FORMAT_BC1_TYPELESS, DXGI_FORMAT_BC1_UNORM, DXGI_FORMAT_BC1_UNORM_SRGB, DXGI_FORMAT_BC1_TYPELESS},
        {DXGI_FORMAT_BC2_TYPELESS, DXGI_FORMAT_BC2_UNORM, DXGI_FORMAT_BC2_UNORM_SRGB, DXGI_FORMAT_BC2_TYPELESS},
        {DXGI_FORMAT_BC3_TYPELESS, DXGI_FORMAT_BC3_UNORM, DXGI_FORMAT_BC3_UNORM_SRGB, DXGI_FORMAT_BC3_TYPELESS},
        {DXGI_FORMAT_BC4_TYPELESS, DXGI_FORMAT_BC4_UNORM, DXGI_FORMAT_BC4_UNORM, DXGI_FORMAT_BC4_TYPELESS},
        {DXGI_FORMAT_BC5_TYPELESS, DXGI_FORMAT_BC5_UNORM, DXGI_FORMAT_BC5_UNORM, DXGI_FORMAT_BC5_TYPELESS},
        {DXGI_FORMAT_R32G32B32A32_TYPELESS, DXGI_FORMAT_R32G32B32A32_FLOAT, DXGI_FORMAT_R32G32B32A32_FLOAT,
         DXGI_FORMAT_R32G32B32A32_TYPELESS},
        {DXGI_FORMAT_R24G8_TYPELESS, DXGI_FORMAT_R24_UNORM_X8_TYPELESS, DXGI_FORMAT_R24_UNORM_X8_TYPELESS,
         DXGI_FORMAT_D24_UNORM_S8_UINT},
        {DXGI_FORMAT_R16G16B16A16_TYPELESS, DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT,
         DXGI_FORMAT_R16G16B16A16_TYPELESS},
        {DXGI_FORMAT_R32_TYPELESS, DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_TYPELESS},
        {DXGI_FORMAT_R16_TYPELESS, DXGI_FORMAT_R16_FLOAT, DXGI_FORMAT_R16_FLOAT, DXGI_FORMAT_D16_UNORM},
        {DXGI_FORMAT_R16G16B16A16_TYPELESS, DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT,
         DXGI_FORMAT_R16G16B16A16_TYPELESS},
        {DXGI_FORMAT_R16G16B16A16_TYPELESS, DXGI_FORMAT_R16G16B16A16_UNORM, DXGI_FORMAT_R16G16B16A16_UNORM,
         DXGI_FORMAT_R16G16B16A16_TYPELESS},
        {DXGI_FORMAT_R16_TYPELESS, DXGI_FORMAT_R16_UNORM, DXGI_FORMAT_R16_UNORM, DXGI_FORMAT_D16_UNORM},
        {DXGI_FORMAT_R8G8_TYPELESS, DXGI_FORMAT_R8G8_UNORM, DXGI_FORMAT_R8G8_UNORM, DXGI_FORMAT_R8G8_TYPELESS},
        {DXGI_FORMAT_R16G16_TYPELESS, DXGI_FORMAT_R16G16_UNORM, DXGI_FORMAT_R16G16_UNORM, DXGI_FORMAT_R16G16_TYPELESS},
        {DXGI_FORMAT_R16G16_TYPELESS, DXGI_FORMAT_R16G16_FLOAT, DXGI_FORMAT_R16G16_FLOAT, DXGI_FORMAT_R16G16_TYPELESS},
        {DXGI_FORMAT_R8_TYPELESS, DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8_TYPELESS},
        U,
        U,
        U,
        U,
        U,
        U,
        U,
        U,
        U,
        U,
        U,
        U,
        U,
        {DXGI_FORMAT_R32G32_TYPELESS, DXGI_FORMAT_R32G32_UINT, DXGI_FORMAT_R32G32_UINT, DXGI_FORMAT_R32G32_TYPELESS},
        {DXGI_FORMAT_R16_TYPELESS, DXGI_FORMAT_R16_UINT, DXGI_FORMAT_R16_UINT, DXGI_FORMAT_D16_UNORM},
        {DXGI_FORMAT_R32_TYPELESS, DXGI_FORMAT_R32_UINT, DXGI_FORMAT_R32_UINT, DXGI_FORMAT_R32_TYPELESS},
        U,
    };
    for (u32 f = 0; f < PIXEL_FORMAT_COUNT; ++f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(d3d_resource_format(f), rows[f].resource);
        EXPECT_EQ(d3d_view_format(f, false), rows[f].view);
        EXPECT_EQ(d3d_view_format(f, true), rows[f].srgb);
        EXPECT_EQ(d3d_depth_stencil_view_format(f), rows[f].depth_stencil);
    }
    // The first number past the table and the largest u32 must both give unknown.
    EXPECT_EQ(d3d_resource_format(PIXEL_FORMAT_COUNT), DXGI_FORMAT_UNKNOWN);
    EXPECT_EQ(d3d_view_format(0xffffffff, true), DXGI_FORMAT_UNKNOWN);
}

TEST_P(D3DPixelFormatsOnEachDevice, the_device_refuses_exactly_the_formats_that_map_to_unknown)
{
    test::ResourceBench b;
    for (u32 f = 0; f < PIXEL_FORMAT_COUNT; ++f) {
        // The format number doubles as the texture's slot, so each format gets its own record. 4 x
        // 4 texels make one whole block, since D3D11 wants block-compressed textures with sides
        // that are multiples of 4.
        b.create(test::texture_header(f, f, TEXTURE_2D, 4, 4, 1, 1));
        TextureRecord *record = b.manager->texture(f);
        // The record and its texture holder are expected even for a refused format; just the D3D11
        // resource inside is null.
        ASSERT_TRUE(record && record->texture);
        bool made = record->texture->resource() != nullptr;
        EXPECT_EQ(made, d3d_resource_format(f) != DXGI_FORMAT_UNKNOWN) << "format " << f;
        EXPECT_EQ(bool(record->view), made) << "format " << f;
    }
}

TEST(D3DPixelFormats, level_pitch_counts_blocks_of_at_least_one_and_bits_otherwise)
{
    // Block formats round up to whole 4 x 4 blocks: BC1 at 6 x 6 has 2 blocks of 8 bytes across,
    // so 16 bytes and 2 rows; BC5 at 5 x 9 has 2 blocks of 16, so 32 bytes and 3 rows. A size of 0
    // x 0 still counts as one block. Other formats multiply width by texel size: 3 x 4 = 12 for
    // R8G8B8A8.
    struct Case {
        PixelFormat format;
        u32 width, height, row_pitch, rows;
    } cases[] = {
        {PIXEL_FORMAT_BC1, 1, 1, 8, 1},  {PIXEL_FORMAT_BC1, 4, 4, 8, 1},
        {PIXEL_FORMAT_BC1, 6, 6, 16, 2}, {PIXEL_FORMAT_BC3, 0, 0, 16, 1},
        {PIXEL_FORMAT_BC5, 5, 9, 32, 3}, {PIXEL_FORMAT_R8G8B8A8, 3, 2, 12, 2},
        {PIXEL_FORMAT_R8, 5, 1, 5, 1},   {PIXEL_FORMAT_R32G32B32A32F, 2, 2, 32, 2},
    };
    for (const Case &c : cases) {
        D3DLevelPitch p = d3d_level_pitch(c.format, c.width, c.height);
        EXPECT_EQ(p.row_pitch, c.row_pitch) << c.format << " " << c.width;
        EXPECT_EQ(p.rows, c.rows) << c.format << " " << c.height;
    }
}

} // namespace
} // namespace ironfern
