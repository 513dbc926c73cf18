// Conversions between the floats of clears and filters and the bytes of one element of a format: clear packing
// (sRGB views encode before quantising), depth/stencil packing, and decode/encode of uncompressed colour for the mip
// filter. Pure functions, any thread. A format that cannot be handled answers false and writes nothing.
#pragma once

#include "platform/d3d11/d3d11_types.h"

namespace ironfern {

float srgb_to_linear(float value);
float linear_to_srgb(float value);

// Packs `colour` into `out_element` (element bytes of the format, at most 16).
bool pack_clear_colour(DXGI_FORMAT view_format, const float colour[4], std::uint8_t *out_element);

// Updates the depth and/or stencil part (D3D11_CLEAR_DEPTH / D3D11_CLEAR_STENCIL) of one element in place.
bool pack_depth_stencil(DXGI_FORMAT view_format, UINT clear_flags, float depth, std::uint8_t stencil,
                        std::uint8_t *inout_element);

// Uncompressed colour formats with unorm or float channels; sRGB formats decode to linear and encode from it.
bool texel_filterable(DXGI_FORMAT format);
void decode_texel(DXGI_FORMAT format, const std::uint8_t *element, float out_rgba[4]);
void encode_texel(DXGI_FORMAT format, const float rgba[4], std::uint8_t *out_element);

} // namespace ironfern
