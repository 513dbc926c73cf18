// The engine's pixel formats as Direct3D 11 sees them: the typeless format a texture or render target is created
// with, the format its linear and sRGB views read it in, and the format of a depth-stencil view. Constant tables,
// any thread. Formats with no Direct3D 11 texture (and ids past the table) answer DXGI_FORMAT_UNKNOWN, which the
// device refuses at creation.
#pragma once

#include "platform/d3d11/d3d11_types.h"
#include "render/pixel_format.h"

namespace ironfern {

DXGI_FORMAT d3d_resource_format(PixelFormat format);
DXGI_FORMAT d3d_view_format(PixelFormat format, bool srgb);
DXGI_FORMAT d3d_depth_stencil_view_format(PixelFormat format);

// Row pitch and row count of one level of `width` x `height` pixels: 4 x 4 blocks for the block-compressed formats
// (at least one block), bits per pixel otherwise.
struct D3DLevelPitch {
    u32 row_pitch;
    u32 rows;
};
D3DLevelPitch d3d_level_pitch(PixelFormat format, u32 width, u32 height);

} // namespace ironfern
