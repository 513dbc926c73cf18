/*
 * Answers questions about pixel formats from one constant table indexed by format id. The look-ups
 * go through info, which sends out-of-range ids to the UNKNOWN row. The surface size takes one of
 * three paths: whole 4 x 4 blocks, a bit rate over a smallest surface for PVRTC, or plain width x
 * bytes x height.
 */
#include "render/pixel_format.h"

namespace ironfern {
namespace pixel_format_detail {

struct PixelFormatInfo {
    const char *keyword;
    u32 bits_per_pixel;
    // Bytes per pixel, or per 4 x 4 block for the block-compressed formats.
    u32 bytes;
};

// A row's position is its format id, so the order must match PixelFormatId. A missing last row
// would still compile and read as zeros with a null keyword. The PVRTC rows have 0 bytes because
// their size comes from the bit rate instead.
const PixelFormatInfo TABLE[PIXEL_FORMAT_COUNT] = {
    {"R8G8B8A8", 32, 4},          // 0
    {"R32F", 32, 4},              // 1
    {nullptr, 16, 2},             // 2
    {"DEPTH_STENCIL", 32, 4},     // 3
    {nullptr, 4, 8},              // 4 BC1
    {nullptr, 8, 16},             // 5 BC2
    {nullptr, 8, 16},             // 6 BC3
    {nullptr, 4, 8},              // 7 BC4
    {nullptr, 4, 16},             // 8 BC5 (two BC4 blocks: 16 bytes although its table rate is 4 bits)
    {"R32G32B32A32F", 128, 16},   // 9
    {"SHADOW_MAP", 32, 4},        // 10
    {"HDR_ACCUMULATION", 64, 8},  // 11
    {"BUFFER_32F", 32, 4},        // 12
    {"R16F", 16, 2},              // 13
    {"R16G16B16A16F", 64, 8},     // 14
    {nullptr, 64, 8},             // 15
    {nullptr, 16, 2},             // 16
    {"R8G8", 16, 2},              // 17
    {nullptr, 32, 4},             // 18
    {"R16G16F", 32, 4},           // 19
    {"R8", 8, 1},                 // 20
    {"DEPTH16", 16, 2},           // 21
    {"STENCIL8", 8, 1},           // 22
    {nullptr, 2, 0},              // 23 PVRTC
    {nullptr, 2, 0},              // 24
    {nullptr, 4, 0},              // 25
    {nullptr, 4, 0},              // 26
    {nullptr, 16, 8},             // 27 ETC2
    {nullptr, 16, 8},             // 28
    {nullptr, 16, 16},            // 29
    {nullptr, 16, 8},             // 30
    {nullptr, 16, 16},            // 31
    {nullptr, 32, 4},             // 32
    {"R32UNORM", 32, 4},          // 33
    {"R32G32UINT", 64, 8},        // 34
    {"R16UINT", 16, 2},           // 35
    {"R32UINT", 32, 4},           // 36
    {"UNKNOWN", 0, 0},            // 37
};

const PixelFormatInfo &info(PixelFormat format)
{
    // The id is unsigned, so this one comparison catches every value outside the table.
    return TABLE[format < PIXEL_FORMAT_COUNT ? format : PIXEL_FORMAT_UNKNOWN];
}

} // namespace pixel_format_detail

u32 pixel_format_bits_per_pixel(PixelFormat format) { return pixel_format_detail::info(format).bits_per_pixel; }

u32 pixel_format_bytes_per_pixel(PixelFormat format) { return pixel_format_detail::info(format).bytes; }

bool pixel_format_is_block_compressed(PixelFormat format)
{
    // Both tests are ranges and depend on the ids of each family staying consecutive.
    return (format >= PIXEL_FORMAT_BC1 && format <= PIXEL_FORMAT_BC5) ||
           (format >= PIXEL_FORMAT_ETC2_RGB8 && format <= PIXEL_FORMAT_ETC2_RG11);
}

bool pixel_format_is_pvrtc(PixelFormat format)
{
    return format >= PIXEL_FORMAT_PVRTC_RGB_2BPP && format <= PIXEL_FORMAT_PVRTC_RGBA_4BPP;
}

u64 pixel_format_surface_size(PixelFormat format, u32 width, u32 height)
{
    const u64 w = width, h = height;
    const u32 bytes = pixel_format_bytes_per_pixel(format);
    if (pixel_format_is_block_compressed(format)) {
        // Partial blocks round up, and a zero dimension still counts as one block: a 5 x 5 BC1
        // surface is 2 x 2 blocks of 8 bytes, 32 in all.
        const u64 bw = (w + 3) / 4, bh = (h + 3) / 4;
        return (bw > 1 ? bw : 1) * (bh > 1 ? bh : 1) * bytes;
    }
    if (pixel_format_is_pvrtc(format)) {
        // The hardware decodes whole blocks, so a surface never counts less than its smallest size.
        const bool two_bit = format <= PIXEL_FORMAT_PVRTC_RGBA_2BPP;
        // A 4 x 4 surface at 2 bits counts as 16 x 8, which is 256 bits or 32 bytes; at 4 bits it
        // counts as 8 x 8, also 32 bytes.
        const u64 min_w = two_bit ? 16 : 8, min_h = 8;
        const u64 bits = pixel_format_bits_per_pixel(format);
        return ((w > min_w ? w : min_w) * (h > min_h ? h : min_h) * bits + 7) / 8;
    }
    // Rows are tightly packed, with no pitch alignment. UNKNOWN has 0 bytes and so gives 0 for any
    // dimensions.
    return w * bytes * h;
}

// Callers must check for null before using the result as a string.
const char *pixel_format_keyword(PixelFormat format) { return pixel_format_detail::info(format).keyword; }

} // namespace ironfern
