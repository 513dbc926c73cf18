/*
 * Answers questions about DXGI formats from one constant table: how large an element is, which
 * typeless family it belongs to and how a view or a clear must treat it. dxgi_format_info finds
 * the row, and the size and compatibility helpers decide from its fields, so a new format needs
 * just a new row to work in them. srgb_partner is the exception and names its two formats
 * directly. The table is constant, so calls need no order and no lock.
 */
#include "platform/d3d11/dxgi_format_table.h"

namespace ironfern {

namespace {

using P = ClearPacking;

// format, element bytes, channels, channel bytes, block, typeless, depth, srgb, packing, family
#define ROW(f, bytes, ch, chb, block, tl, ds, srgb, pack, fam)                                                         \
    DxgiFormatInfo                                                                                                     \
    {                                                                                                                  \
        DXGI_FORMAT_##f, true, bytes, ch, chb, block, tl, ds, srgb, pack, DXGI_FORMAT_##fam                            \
    }

// ROW sets known to true and completes both enum names from their short forms. Where channel bytes
// are not 0, channels times channel bytes must equal the element bytes, as in 4 * 2 = 8 for
// R16G16B16A16. Block rows give the size of a 4x4 block: 8 bytes for BC1 and BC4, 16 for BC2, BC3
// and BC5. The last column must name the family's typeless format, because formats_compatible
// compares it; D16_UNORM therefore sits in the R16_TYPELESS family.
const DxgiFormatInfo g_formats[] = {
    ROW(R32G32B32A32_TYPELESS, 16, 4, 4, false, true, false, false, P::none, R32G32B32A32_TYPELESS),
    ROW(R32G32B32A32_FLOAT, 16, 4, 4, false, false, false, false, P::float32, R32G32B32A32_TYPELESS),
    ROW(R32G32B32A32_UINT, 16, 4, 4, false, false, false, false, P::uint_, R32G32B32A32_TYPELESS),
    ROW(R32G32B32A32_SINT, 16, 4, 4, false, false, false, false, P::sint_, R32G32B32A32_TYPELESS),
    ROW(R32G32B32_TYPELESS, 12, 3, 4, false, true, false, false, P::none, R32G32B32_TYPELESS),
    ROW(R32G32B32_FLOAT, 12, 3, 4, false, false, false, false, P::float32, R32G32B32_TYPELESS),
    ROW(R32G32B32_UINT, 12, 3, 4, false, false, false, false, P::uint_, R32G32B32_TYPELESS),
    ROW(R32G32B32_SINT, 12, 3, 4, false, false, false, false, P::sint_, R32G32B32_TYPELESS),
    ROW(R16G16B16A16_TYPELESS, 8, 4, 2, false, true, false, false, P::none, R16G16B16A16_TYPELESS),
    ROW(R16G16B16A16_FLOAT, 8, 4, 2, false, false, false, false, P::float16, R16G16B16A16_TYPELESS),
    ROW(R16G16B16A16_UNORM, 8, 4, 2, false, false, false, false, P::unorm16, R16G16B16A16_TYPELESS),
    ROW(R16G16B16A16_UINT, 8, 4, 2, false, false, false, false, P::uint_, R16G16B16A16_TYPELESS),
    ROW(R16G16B16A16_SINT, 8, 4, 2, false, false, false, false, P::sint_, R16G16B16A16_TYPELESS),
    ROW(R32G32_TYPELESS, 8, 2, 4, false, true, false, false, P::none, R32G32_TYPELESS),
    ROW(R32G32_FLOAT, 8, 2, 4, false, false, false, false, P::float32, R32G32_TYPELESS),
    ROW(R32G32_UINT, 8, 2, 4, false, false, false, false, P::uint_, R32G32_TYPELESS),
    ROW(R32G32_SINT, 8, 2, 4, false, false, false, false, P::sint_, R32G32_TYPELESS),
    ROW(R8G8B8A8_TYPELESS, 4, 4, 1, false, true, false, false, P::none, R8G8B8A8_TYPELESS),
    ROW(R8G8B8A8_UNORM, 4, 4, 1, false, false, false, false, P::unorm8, R8G8B8A8_TYPELESS),
    ROW(R8G8B8A8_UNORM_SRGB, 4, 4, 1, false, false, false, true, P::unorm8, R8G8B8A8_TYPELESS),
    ROW(R8G8B8A8_UINT, 4, 4, 1, false, false, false, false, P::uint_, R8G8B8A8_TYPELESS),
    ROW(R8G8B8A8_SINT, 4, 4, 1, false, false, false, false, P::sint_, R8G8B8A8_TYPELESS),
    ROW(R16G16_TYPELESS, 4, 2, 2, false, true, false, false, P::none, R16G16_TYPELESS),
    ROW(R16G16_FLOAT, 4, 2, 2, false, false, false, false, P::float16, R16G16_TYPELESS),
    ROW(R16G16_UNORM, 4, 2, 2, false, false, false, false, P::unorm16, R16G16_TYPELESS),
    ROW(R16G16_SINT, 4, 2, 2, false, false, false, false, P::sint_, R16G16_TYPELESS),
    ROW(R32_TYPELESS, 4, 1, 4, false, true, false, false, P::none, R32_TYPELESS),
    ROW(R32_FLOAT, 4, 1, 4, false, false, false, false, P::float32, R32_TYPELESS),
    ROW(R32_UINT, 4, 1, 4, false, false, false, false, P::uint_, R32_TYPELESS),
    ROW(R32_SINT, 4, 1, 4, false, false, false, false, P::sint_, R32_TYPELESS),
    ROW(R24G8_TYPELESS, 4, 2, 0, false, true, false, false, P::none, R24G8_TYPELESS),
    ROW(D24_UNORM_S8_UINT, 4, 2, 0, false, false, true, false, P::depth24_stencil8, R24G8_TYPELESS),
    ROW(R24_UNORM_X8_TYPELESS, 4, 1, 0, false, false, false, false, P::none, R24G8_TYPELESS),
    ROW(R8G8_TYPELESS, 2, 2, 1, false, true, false, false, P::none, R8G8_TYPELESS),
    ROW(R8G8_UNORM, 2, 2, 1, false, false, false, false, P::unorm8, R8G8_TYPELESS),
    ROW(R16_TYPELESS, 2, 1, 2, false, true, false, false, P::none, R16_TYPELESS),
    ROW(R16_FLOAT, 2, 1, 2, false, false, false, false, P::float16, R16_TYPELESS),
    ROW(D16_UNORM, 2, 1, 2, false, false, true, false, P::depth16, R16_TYPELESS),
    ROW(R16_UNORM, 2, 1, 2, false, false, false, false, P::unorm16, R16_TYPELESS),
    ROW(R16_UINT, 2, 1, 2, false, false, false, false, P::uint_, R16_TYPELESS),
    ROW(R16_SINT, 2, 1, 2, false, false, false, false, P::sint_, R16_TYPELESS),
    ROW(R8_TYPELESS, 1, 1, 1, false, true, false, false, P::none, R8_TYPELESS),
    ROW(R8_UNORM, 1, 1, 1, false, false, false, false, P::unorm8, R8_TYPELESS),
    ROW(BC1_TYPELESS, 8, 4, 0, true, true, false, false, P::none, BC1_TYPELESS),
    ROW(BC1_UNORM, 8, 4, 0, true, false, false, false, P::none, BC1_TYPELESS),
    ROW(BC1_UNORM_SRGB, 8, 4, 0, true, false, false, true, P::none, BC1_TYPELESS),
    ROW(BC2_TYPELESS, 16, 4, 0, true, true, false, false, P::none, BC2_TYPELESS),
    ROW(BC2_UNORM, 16, 4, 0, true, false, false, false, P::none, BC2_TYPELESS),
    ROW(BC2_UNORM_SRGB, 16, 4, 0, true, false, false, true, P::none, BC2_TYPELESS),
    ROW(BC3_TYPELESS, 16, 4, 0, true, true, false, false, P::none, BC3_TYPELESS),
    ROW(BC3_UNORM, 16, 4, 0, true, false, false, false, P::none, BC3_TYPELESS),
    ROW(BC3_UNORM_SRGB, 16, 4, 0, true, false, false, true, P::none, BC3_TYPELESS),
    ROW(BC4_TYPELESS, 8, 1, 0, true, true, false, false, P::none, BC4_TYPELESS),
    ROW(BC4_UNORM, 8, 1, 0, true, false, false, false, P::none, BC4_TYPELESS),
    ROW(BC5_TYPELESS, 16, 2, 0, true, true, false, false, P::none, BC5_TYPELESS),
    ROW(BC5_UNORM, 16, 2, 0, true, false, false, false, P::none, BC5_TYPELESS),
};

#undef ROW

// Zero element bytes make format_row_bytes answer 0 for a format without a row, while the false
// block flag makes format_row_count give the height back unchanged.
const DxgiFormatInfo g_unknown = {DXGI_FORMAT_UNKNOWN, false, 0, 0, 0, false, false, false, false, P::none,
                                  DXGI_FORMAT_UNKNOWN};

} // namespace

// The reference points at constant data with static lifetime, so callers may keep it. Check known
// before relying on the sizes.
const DxgiFormatInfo &dxgi_format_info(DXGI_FORMAT format)
{
    // A linear scan, so rows may stand in any order; if a format had two rows, the first would
    // win.
    for (const DxgiFormatInfo &info : g_formats)
        if (info.format == format)
            return info;
    return g_unknown;
}

std::uint64_t format_row_bytes(DXGI_FORMAT format, std::uint32_t width)
{
    const DxgiFormatInfo &info = dxgi_format_info(format);
    // Partial blocks count as whole ones: 5 pixels of BC1 give (5 + 3) / 4 = 2 blocks, so 16
    // bytes. Widening before the addition keeps a width near the 32-bit limit from wrapping to a
    // tiny size. Width 0 gives 0.
    if (info.block_compressed)
        return (std::uint64_t(width) + 3) / 4 * info.element_bytes;
    // Widened first, since a large width times 16 bytes can exceed 32 bits.
    return std::uint64_t(width) * info.element_bytes;
}

std::uint32_t format_row_count(DXGI_FORMAT format, std::uint32_t height)
{
    // Heights round up to rows of blocks: 10 pixels give (10 + 3) / 4 = 3. The sum is taken in 64
    // bits, and the quotient then fits 32 bits again.
    if (dxgi_format_info(format).block_compressed)
        return height == 0 ? 0 : std::uint32_t((std::uint64_t(height) + 3) / 4);
    return height;
}

// The order of the arguments matters: an R32_TYPELESS resource accepts an R32_FLOAT view, but an
// R32_FLOAT resource refuses both R32_UINT and R32_TYPELESS views.
bool formats_compatible(DXGI_FORMAT resource, DXGI_FORMAT view)
{
    // Tested before the lookup, so a format without a row is still compatible with itself.
    if (resource == view)
        return true;
    const DxgiFormatInfo &r = dxgi_format_info(resource);
    const DxgiFormatInfo &v = dxgi_format_info(view);
    // Only a typeless resource may be seen through another format of its family.
    return r.known && v.known && r.typeless && r.family == v.family;
}

DXGI_FORMAT srgb_partner(DXGI_FORMAT format)
{
    // The only 8-bit UNORM colour format the devices know that has an sRGB twin.
    if (format == DXGI_FORMAT_R8G8B8A8_UNORM)
        return DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
    if (format == DXGI_FORMAT_R8G8B8A8_UNORM_SRGB)
        return DXGI_FORMAT_R8G8B8A8_UNORM;
    // Block formats end here too, though BC1 to BC3 have sRGB rows in the table.
    return DXGI_FORMAT_UNKNOWN;
}

} // namespace ironfern
