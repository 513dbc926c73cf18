/*
 * Converts between float channels and the bytes of one element, driven by the packing, channel
 * count and sRGB flag in the format table. Packing clamps to what the target can hold before
 * converting, because an out-of-range or NaN float has no defined integer conversion. Encoding a
 * texel is the same operation as packing a clear colour, so filtered and cleared pixels round
 * alike. Values move through memcpy, which lets elements sit at any alignment.
 */
#include "platform/d3d11/pixel_packing.h"

#include "foundation/half_float.h"
#include "platform/d3d11/dxgi_format_table.h"

#include <cmath>
#include <cstring>

namespace ironfern {

namespace {

// NaN becomes 0; infinities clamp to 0 or 1 by their sign.
float saturate(float v)
{
    return v != v ? 0.0f : (v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v));
}

// Round-to-nearest quantisation, as the API's float-to-unorm conversion.
// In double: 2^24 - 1 has no float, and rounding it to 2^24 would carry into the stencil byte of D24S8.
std::uint32_t to_unorm(float v, std::uint32_t max)
{
    return std::uint32_t(double(saturate(v)) * max + 0.5);
}

// Truncates toward zero and clamps: with max 255, 3.9 gives 3 and 300 gives 255. The negated test
// sends NaN to 0 together with zero and negative values.
std::uint32_t to_uint(float v, std::uint64_t max)
{
    if (!(v > 0.0f))
        return 0;
    // Compared in double because 2^32 - 1 has no exact float.
    if (double(v) >= double(max))
        return std::uint32_t(max);
    return std::uint32_t(v);
}

// NaN gives 0, values outside the range give the nearer limit, and the rest truncate toward zero,
// so -3.9 gives -3.
std::int32_t to_sint(float v, std::int64_t min, std::int64_t max)
{
    if (v != v)
        return 0;
    if (double(v) <= double(min))
        return std::int32_t(min);
    if (double(v) >= double(max))
        return std::int32_t(max);
    return std::int32_t(v);
}

// binary16 to binary32, exact for every half value.
float half_to_float(std::uint16_t h)
{
    const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1fu;
    const std::uint32_t mantissa = h & 0x3ffu;
    float magnitude;
    // Zero and subnormals have no implicit leading bit: 0x0001 is 1 * 2^-24. Normal values add it
    // as 0x400, so 0x3c00 (exponent 15) is 1024 * 2^-10 = 1.
    if (exponent == 0)
        magnitude = std::ldexp(float(mantissa), -24);
    else if (exponent == 31)
        magnitude = mantissa ? NAN : INFINITY;
    else
        magnitude = std::ldexp(float(mantissa | 0x400u), int(exponent) - 25);
    std::uint32_t bits;
    std::memcpy(&bits, &magnitude, 4);
    // The sign is set as a bit rather than by negation, so negative zero keeps it.
    bits |= sign;
    float out;
    std::memcpy(&out, &bits, 4);
    return out;
}

// Copies the low `bytes` bytes of the value, which relies on a little-endian machine; `bytes` is
// at most 4.
void store(std::uint8_t *out, std::uint32_t value, std::uint32_t bytes)
{
    std::memcpy(out, &value, bytes);
}

} // namespace

// Input is clamped to 0-1 first. The curve is linear near black and a power above the threshold;
// linear_to_srgb is its inverse.
float srgb_to_linear(float v)
{
    v = saturate(v);
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

float linear_to_srgb(float v)
{
    v = saturate(v);
    return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

// Channel c of the colour goes to the c-th channel of the element. An unsupported packing returns
// at the first channel, before a byte is written. A linear 0.5 becomes 188 in an sRGB view and 128
// in a plain unorm8 one.
bool pack_clear_colour(DXGI_FORMAT format, const float colour[4], std::uint8_t *out)
{
    const DxgiFormatInfo &info = dxgi_format_info(format);
    const std::uint32_t n = info.channels;
    const std::uint32_t b = info.channel_bytes;
    for (std::uint32_t c = 0; c < n; ++c) {
        float v = colour[c];
        switch (info.packing) {
        case ClearPacking::unorm8:
            // Alpha is never sRGB-encoded.
            out[c] = std::uint8_t(to_unorm(info.srgb && c < 3 ? linear_to_srgb(v) : v, 255));
            break;
        case ClearPacking::unorm16: store(out + c * 2, to_unorm(v, 65535), 2); break;
        case ClearPacking::float16: store(out + c * 2, float_to_half(v), 2); break;
        // Floats are stored bit for bit, without clamping.
        case ClearPacking::float32: std::memcpy(out + c * 4, &v, 4); break;
        // The shift needs 64 bits: for a 4-byte channel it is 1 << 32.
        case ClearPacking::uint_: store(out + c * b, to_uint(v, (std::uint64_t(1) << (8 * b)) - 1), b); break;
        case ClearPacking::sint_: {
            // One byte gives max 127 and min -128; four bytes give the full 32-bit range.
            const std::int64_t max = (std::int64_t(1) << (8 * b - 1)) - 1;
            store(out + c * b, std::uint32_t(to_sint(v, -max - 1, max)), b);
            break;
        }
        default: return false;
        }
    }
    return true;
}

// Reads the element, replaces the flagged part and writes it back, so clearing only depth keeps
// the stencil. Depth fills the low 24 bits and stencil the top 8: depth 1 with stencil 0x80 gives
// 0x80ffffff.
bool pack_depth_stencil(DXGI_FORMAT format, UINT flags, float depth, std::uint8_t stencil, std::uint8_t *element)
{
    switch (dxgi_format_info(format).packing) {
    case ClearPacking::depth24_stencil8: {
        std::uint32_t value;
        std::memcpy(&value, element, 4);
        if (flags & D3D11_CLEAR_DEPTH)
            value = (value & 0xff000000u) | to_unorm(depth, 0xffffff);
        if (flags & D3D11_CLEAR_STENCIL)
            value = (value & 0x00ffffffu) | (std::uint32_t(stencil) << 24);
        std::memcpy(element, &value, 4);
        return true;
    }
    case ClearPacking::depth16:
        if (flags & D3D11_CLEAR_DEPTH)
            store(element, to_unorm(depth, 65535), 2);
        // There is no stencil here, so a stencil flag is ignored and the call still succeeds.
        return true;
    default: return false;
    }
}

// Integer and depth packings are left out, as decode_texel has no case for them.
bool texel_filterable(DXGI_FORMAT format)
{
    const DxgiFormatInfo &info = dxgi_format_info(format);
    switch (info.packing) {
    case ClearPacking::unorm8:
    case ClearPacking::unorm16:
    case ClearPacking::float16:
    case ClearPacking::float32: return !info.block_compressed;
    default: return false;
    }
}

void decode_texel(DXGI_FORMAT format, const std::uint8_t *element, float out[4])
{
    const DxgiFormatInfo &info = dxgi_format_info(format);
    // Channels the format lacks read as 0, and a missing alpha as 1.
    out[0] = out[1] = out[2] = 0.0f;
    out[3] = 1.0f;
    for (std::uint32_t c = 0; c < info.channels; ++c) {
        switch (info.packing) {
        case ClearPacking::unorm8: {
            float v = float(element[c]) / 255.0f;
            out[c] = info.srgb && c < 3 ? srgb_to_linear(v) : v;
            break;
        }
        case ClearPacking::unorm16: {
            std::uint16_t v;
            std::memcpy(&v, element + c * 2, 2);
            out[c] = float(v) / 65535.0f;
            break;
        }
        case ClearPacking::float16: {
            std::uint16_t v;
            std::memcpy(&v, element + c * 2, 2);
            out[c] = half_to_float(v);
            break;
        }
        case ClearPacking::float32: std::memcpy(&out[c], element + c * 4, 4); break;
        default: break;
        }
    }
}

// The result is dropped, so an unsupported format leaves `out` untouched; ask texel_filterable
// first.
void encode_texel(DXGI_FORMAT format, const float rgba[4], std::uint8_t *out)
{
    pack_clear_colour(format, rgba, out);
}

} // namespace ironfern
