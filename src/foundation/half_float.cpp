#include "foundation/half_float.h"

#include <cstring>

namespace ironfern {

u16 float_to_half(f32 value)
{
    u32 bits;
    std::memcpy(&bits, &value, sizeof bits);
    const u32 sign = (bits >> 16) & 0x8000;
    const u32 exponent_byte = (bits >> 23) & 0xff;
    u32 mantissa = bits & 0x7fffff;

    if (exponent_byte == 255) {
        if (mantissa == 0)
            return u16(sign | 0x7c00);
        // Keep the top of the payload; a payload that lived only in the dropped bits would read as infinity.
        u32 payload = mantissa >> 13;
        return u16(sign | 0x7c00 | (payload ? payload : 1));
    }

    // Rebias from 127 to 15.
    const i32 exponent = i32(exponent_byte) - 112;
    if (exponent > 0) {
        if (mantissa & 0x1000) {
            mantissa += 0x2000;
            if (mantissa & 0x800000)
                return exponent + 1 > 30 ? u16(sign | 0x7c00) : u16(sign | u32(exponent + 1) << 10);
        }
        if (exponent > 30)
            return u16(sign | 0x7c00);
        return u16(sign | u32(exponent) << 10 | mantissa >> 13);
    }
    if (exponent >= -10) {
        // Subnormal half: the implicit leading 1 becomes explicit and shifts into the mantissa. A round that
        // carries out of the mantissa lands on the smallest normal, which is the right answer.
        u32 m = (mantissa | 0x800000) >> (1 - exponent);
        if (m & 0x1000)
            m += 0x2000;
        return u16(sign | m >> 13);
    }
    return 0;
}

} // namespace ironfern
