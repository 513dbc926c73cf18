// The one table of the DXGI formats the render device uses: element size (bytes per pixel, or per 4x4 block for the
// block-compressed formats), the typeless family a view may reinterpret, depth/stencil and sRGB kinds, and how a
// clear colour is packed. Read-only data: any thread. An unknown format answers a record whose `known` is false.
#pragma once

#include "platform/d3d11/d3d11_types.h"

namespace ironfern {

// How a clear colour (four floats) or a depth/stencil pair becomes the bytes of one element.
enum class ClearPacking : std::uint8_t {
    none, // typeless or block-compressed: cannot be cleared through a view
    unorm8,
    unorm16,
    float16,
    float32,
    uint_, // the float converted to an unsigned integer of the channel's width
    sint_, // the float converted to a signed integer of the channel's width
    depth24_stencil8,
    depth16,
};

struct DxgiFormatInfo {
    DXGI_FORMAT format;
    bool known;
    std::uint8_t element_bytes; // per pixel, or per 4x4 block when block_compressed
    std::uint8_t channels;
    std::uint8_t channel_bytes; // 0 for packed and block formats
    bool block_compressed;
    bool typeless;
    bool depth_stencil; // usable by a depth-stencil view
    bool srgb;
    ClearPacking packing;
    DXGI_FORMAT family; // the typeless format of its family (itself when typeless)
};

const DxgiFormatInfo &dxgi_format_info(DXGI_FORMAT format);

// Bytes of one row of `width` pixels and the number of rows of `height` pixels (rows of blocks when compressed).
std::uint64_t format_row_bytes(DXGI_FORMAT format, std::uint32_t width);
std::uint32_t format_row_count(DXGI_FORMAT format, std::uint32_t height);

// True when a view of `view` may look at a resource made with `resource` (same format or same typeless family).
bool formats_compatible(DXGI_FORMAT resource, DXGI_FORMAT view);
// The 8-bit UNORM colour format's sRGB-encoding twin and back; UNKNOWN for a format without one.
DXGI_FORMAT srgb_partner(DXGI_FORMAT format);

} // namespace ironfern
