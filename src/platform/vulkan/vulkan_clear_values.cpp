/*
 * Turns the stored bytes of one texel, or one stored depth code, back into the clear value that
 * encodes to the same bits. For colours, a table gives the channel kind, count and width of a
 * format; each channel is then loaded as an integer and decoded by its kind. Formats outside the
 * table, and patterns with no certain value, answer false and leave the output unwritten.
 */
#include "platform/vulkan/vulkan_clear_values.h"

#include <cmath>
#include <cstring>

namespace ironfern {

namespace {

enum class ChannelKind : std::uint8_t { unorm, srgb, uint_, sint_, sfloat };

// One kind and one width describe the whole element, so only formats whose channels are equally
// wide fit in here. Alpha of an sRGB format is the one exception in kind, and the decoding loop
// treats it apart.
struct ClearLayout {
    ChannelKind kind;
    std::uint8_t channels;
    std::uint8_t bytes; // per channel
};

// Adding a format here is enough to make the colour function accept it, provided its channels lie
// in memory in the order red, green, blue, alpha: channel c is read at byte c * bytes and written
// to component c.
bool clear_layout(VkFormat format, ClearLayout *out)
{
    switch (format) {
    case VK_FORMAT_R32G32B32A32_SFLOAT: *out = {ChannelKind::sfloat, 4, 4}; return true;
    case VK_FORMAT_R32G32B32A32_UINT: *out = {ChannelKind::uint_, 4, 4}; return true;
    case VK_FORMAT_R32G32B32A32_SINT: *out = {ChannelKind::sint_, 4, 4}; return true;
    case VK_FORMAT_R32G32B32_SFLOAT: *out = {ChannelKind::sfloat, 3, 4}; return true;
    case VK_FORMAT_R32G32B32_UINT: *out = {ChannelKind::uint_, 3, 4}; return true;
    case VK_FORMAT_R32G32B32_SINT: *out = {ChannelKind::sint_, 3, 4}; return true;
    case VK_FORMAT_R16G16B16A16_SFLOAT: *out = {ChannelKind::sfloat, 4, 2}; return true;
    case VK_FORMAT_R16G16B16A16_UNORM: *out = {ChannelKind::unorm, 4, 2}; return true;
    case VK_FORMAT_R16G16B16A16_UINT: *out = {ChannelKind::uint_, 4, 2}; return true;
    case VK_FORMAT_R16G16B16A16_SINT: *out = {ChannelKind::sint_, 4, 2}; return true;
    case VK_FORMAT_R32G32_SFLOAT: *out = {ChannelKind::sfloat, 2, 4}; return true;
    case VK_FORMAT_R32G32_UINT: *out = {ChannelKind::uint_, 2, 4}; return true;
    case VK_FORMAT_R32G32_SINT: *out = {ChannelKind::sint_, 2, 4}; return true;
    case VK_FORMAT_R8G8B8A8_UNORM: *out = {ChannelKind::unorm, 4, 1}; return true;
    case VK_FORMAT_R8G8B8A8_SRGB: *out = {ChannelKind::srgb, 4, 1}; return true;
    case VK_FORMAT_R8G8B8A8_UINT: *out = {ChannelKind::uint_, 4, 1}; return true;
    case VK_FORMAT_R8G8B8A8_SINT: *out = {ChannelKind::sint_, 4, 1}; return true;
    case VK_FORMAT_R16G16_SFLOAT: *out = {ChannelKind::sfloat, 2, 2}; return true;
    case VK_FORMAT_R16G16_UNORM: *out = {ChannelKind::unorm, 2, 2}; return true;
    case VK_FORMAT_R16G16_SINT: *out = {ChannelKind::sint_, 2, 2}; return true;
    case VK_FORMAT_R32_SFLOAT: *out = {ChannelKind::sfloat, 1, 4}; return true;
    case VK_FORMAT_R32_UINT: *out = {ChannelKind::uint_, 1, 4}; return true;
    case VK_FORMAT_R32_SINT: *out = {ChannelKind::sint_, 1, 4}; return true;
    case VK_FORMAT_R8G8_UNORM: *out = {ChannelKind::unorm, 2, 1}; return true;
    case VK_FORMAT_R16_SFLOAT: *out = {ChannelKind::sfloat, 1, 2}; return true;
    case VK_FORMAT_R16_UNORM: *out = {ChannelKind::unorm, 1, 2}; return true;
    case VK_FORMAT_R16_UINT: *out = {ChannelKind::uint_, 1, 2}; return true;
    case VK_FORMAT_R16_SINT: *out = {ChannelKind::sint_, 1, 2}; return true;
    case VK_FORMAT_R8_UNORM: *out = {ChannelKind::unorm, 1, 1}; return true;
    default: return false;
    }
}

// Assembles the channel with its lowest byte first, whatever the host's byte order: the bytes
// 0x34, 0x12 give 0x1234. The count must be at most 4, since the result has 32 bits.
std::uint32_t load(const std::uint8_t *bytes, std::uint32_t count)
{
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < count; ++i)
        value |= std::uint32_t(bytes[i]) << (8 * i);
    return value;
}

// A quarter step above the code: both rounding and truncation land on it. 1.0 stays exact for the top code.
float unorm_value(std::uint32_t code, std::uint32_t max)
{
    // Code 128 of 255 becomes 128.25 / 255; scaled by 255 again it is about 128.25, which rounds
    // and truncates to 128. The top code would come out above 1.0 by the same sum, so it is given
    // exactly.
    return code == max ? 1.0f : float((double(code) + 0.25) / double(max));
}

double srgb_decode(double v)
{
    // The two pieces of the sRGB curve: code 10 is 10 / 255 = 0.0392 and takes the linear piece,
    // code 11 is 0.0431 and takes the power.
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// Normal and zero halves only: every such half is a float the driver's conversion gives back unchanged.
bool half_value(std::uint32_t bits, float *out)
{
    const std::uint32_t exponent = (bits >> 10) & 0x1f, mantissa = bits & 0x3ff;
    // Exponent 31 marks infinities and NaNs, and exponent 0 with a mantissa marks subnormals; both
    // are turned down.
    if (exponent == 0x1f || (exponent == 0 && mantissa != 0))
        return false;
    const float sign = (bits & 0x8000) ? -1.0f : 1.0f;
    // Zero has no implicit leading bit, so the rebias below would turn it into a small non-zero
    // number. Multiplying by the sign keeps negative zero apart from positive zero.
    if (exponent == 0) {
        *out = sign * 0.0f;
        return true;
    }
    // Widens the half to a float: the sign moves from bit 15 to bit 31, the exponent bias goes
    // from 15 to 127 (hence 112), and the 10 mantissa bits move to the top of 23. The half 0x3C00
    // has exponent 15, which becomes 127, giving 0x3F800000, or 1.0.
    std::uint32_t single = ((bits & 0x8000u) << 16) | ((exponent + 112u) << 23) | (mantissa << 13);
    std::memcpy(out, &single, 4);
    return true;
}

} // namespace

bool vulkan_exact_clear_colour(VkFormat image_format, const std::uint8_t *element, VkClearColorValue *out)
{
    ClearLayout layout{};
    if (!clear_layout(image_format, &layout))
        return false;
    // Components the format does not have stay zero.
    VkClearColorValue value{};
    for (std::uint32_t c = 0; c < layout.channels; ++c) {
        const std::uint32_t raw = load(element + c * layout.bytes, layout.bytes);
        // The four-byte case is separate because shifting a 32-bit value by 32 is undefined. Two
        // bytes give 65535.
        const std::uint32_t max = layout.bytes == 4 ? 0xffffffffu : (1u << (8 * layout.bytes)) - 1;
        switch (layout.kind) {
        case ChannelKind::unorm: value.float32[c] = unorm_value(raw, max); break;
        case ChannelKind::srgb:
            // The sRGB code's own linear value: the driver's encoding lands on the code itself, a whole step from
            // either neighbour. Alpha is stored linearly.
            if (c == 3)
                value.float32[c] = unorm_value(raw, max);
            else
                value.float32[c] = float(srgb_decode(double(raw) / 255.0));
            break;
        case ChannelKind::uint_: value.uint32[c] = raw; break;
        // Sign extension: flipping the sign bit and subtracting its weight maps the raw code to
        // its signed value. For one byte, 0xFE ^ 0x80 = 126, and 126 - 128 = -2. Four-byte values
        // already fill the integer.
        case ChannelKind::sint_: {
            const std::uint32_t sign = 1u << (8 * layout.bytes - 1);
            value.int32[c] = layout.bytes == 4 ? std::int32_t(raw) : std::int32_t(raw ^ sign) - std::int32_t(sign);
            break;
        }
        case ChannelKind::sfloat:
            if (layout.bytes == 2) {
                if (!half_value(raw, &value.float32[c]))
                    return false;
            } else {
                // A NaN's payload is the driver's to keep or not.
                if ((raw & 0x7f800000u) == 0x7f800000u && (raw & 0x7fffffu))
                    return false;
                // The bits are copied, not converted, so infinities and subnormals of 32-bit
                // floats pass through as they are.
                std::memcpy(&value.float32[c], &raw, 4);
            }
            break;
        }
    }
    *out = value;
    return true;
}

// For 16-bit depth each code is accepted, and a stored value above 0xffff answers false. For
// 24-bit depth only 0 and 0xffffff are accepted; other depth formats are refused.
bool vulkan_exact_clear_depth(VkFormat image_format, std::uint32_t stored, float *out)
{
    if (image_format == VK_FORMAT_D16_UNORM && stored <= 0xffff) {
        *out = unorm_value(stored, 0xffff);
        return true;
    }
    // A float has too few bits to place a quarter step between 24-bit codes; only the ends are certain.
    if (image_format == VK_FORMAT_D24_UNORM_S8_UINT && (stored == 0 || stored == 0xffffff)) {
        *out = stored ? 1.0f : 0.0f;
        return true;
    }
    return false;
}

} // namespace ironfern
