// The pixel formats that render targets, textures, the DDS reader and writer and the render device share, by their
// u32 ids (37 is UNKNOWN), and the byte sizes of their surfaces. Plain functions over a constant table: any thread.
// An id outside the table (38 and above) is treated as UNKNOWN: 0 bits, 0 bytes, no block.
//   u64 bytes = pixel_format_surface_size(PIXEL_FORMAT_BC3, 256, 256);  // 65536
#pragma once

#include "foundation/types.h"

namespace ironfern {

using PixelFormat = u32;

enum PixelFormatId : u32 {
    PIXEL_FORMAT_R8G8B8A8 = 0,
    PIXEL_FORMAT_R32F = 1,
    PIXEL_FORMAT_R16_SINT = 2,
    PIXEL_FORMAT_DEPTH_STENCIL = 3,
    PIXEL_FORMAT_BC1 = 4,
    PIXEL_FORMAT_BC2 = 5,
    PIXEL_FORMAT_BC3 = 6,
    PIXEL_FORMAT_BC4 = 7,
    PIXEL_FORMAT_BC5 = 8,
    PIXEL_FORMAT_R32G32B32A32F = 9,
    PIXEL_FORMAT_SHADOW_MAP = 10,
    PIXEL_FORMAT_HDR_ACCUMULATION = 11,
    PIXEL_FORMAT_BUFFER_32F = 12,
    PIXEL_FORMAT_R16F = 13,
    PIXEL_FORMAT_R16G16B16A16F = 14,
    PIXEL_FORMAT_R16G16B16A16_UNORM = 15,
    PIXEL_FORMAT_R16_UNORM = 16,
    PIXEL_FORMAT_R8G8 = 17,
    PIXEL_FORMAT_R16G16_UNORM = 18,
    PIXEL_FORMAT_R16G16F = 19,
    PIXEL_FORMAT_R8 = 20,
    PIXEL_FORMAT_DEPTH16 = 21,
    PIXEL_FORMAT_STENCIL8 = 22,
    PIXEL_FORMAT_PVRTC_RGB_2BPP = 23,
    PIXEL_FORMAT_PVRTC_RGBA_2BPP = 24,
    PIXEL_FORMAT_PVRTC_RGB_4BPP = 25,
    PIXEL_FORMAT_PVRTC_RGBA_4BPP = 26,
    PIXEL_FORMAT_ETC2_RGB8 = 27,
    PIXEL_FORMAT_ETC2_RGB8A1 = 28,
    PIXEL_FORMAT_ETC2_RGBA8 = 29,
    PIXEL_FORMAT_ETC2_R11 = 30,
    PIXEL_FORMAT_ETC2_RG11 = 31,
    PIXEL_FORMAT_R32_OTHER = 32,
    PIXEL_FORMAT_R32UNORM = 33,
    PIXEL_FORMAT_R32G32UINT = 34,
    PIXEL_FORMAT_R16UINT = 35,
    PIXEL_FORMAT_R32UINT = 36,
    PIXEL_FORMAT_UNKNOWN = 37,
};

inline constexpr u32 PIXEL_FORMAT_COUNT = 38;

// The table's bits per pixel (for the PVRTC formats the rate their size rule uses).
u32 pixel_format_bits_per_pixel(PixelFormat format);
// Bytes per pixel, or per 4 x 4 block for the BC and ETC2 formats; 0 for PVRTC and UNKNOWN.
u32 pixel_format_bytes_per_pixel(PixelFormat format);
// The BC (4..8) and ETC2 (27..31) formats, sized in 4 x 4 blocks.
bool pixel_format_is_block_compressed(PixelFormat format);
// The PVRTC formats (23..26), sized by bits over a smallest surface.
bool pixel_format_is_pvrtc(PixelFormat format);
// Bytes of one width x height surface; u64, so no product of a 32-bit width and height can wrap.
u64 pixel_format_surface_size(PixelFormat format, u32 width, u32 height);
// The keyword render resource sets use ("R8G8B8A8", "UNKNOWN", ...); null for formats without one.
const char *pixel_format_keyword(PixelFormat format);

} // namespace ironfern
