#include "foundation/half_float.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace ironfern {
namespace half_float_test {

f32 from_bits(u32 bits)
{
    f32 f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

bool is_half_nan(u16 h)
{
    return (h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0;
}

TEST(FloatToHalf, Cases)
{
    struct Case {
        f32 value;
        u16 half;
    };
    const Case cases[] = {
        {1.0f, 0x3c00},
        {-1.0f, 0xbc00},
        {0.5f, 0x3800},
        {65504.0f, 0x7bff},                     // the largest half
        {65519.0f, 0x7bff},                     // below the midpoint to infinity
        {65520.0f, 0x7c00},                     // the midpoint rounds away to infinity
        {1e10f, 0x7c00},                        // far past the range
        {-1e10f, 0xfc00},                       // negative overflow keeps its sign
        {std::ldexp(1.0f, -14), 0x0400},        // the smallest normal
        {std::ldexp(1.0f, -24), 0x0001},        // the smallest subnormal
        {std::ldexp(1.0f, -25), 0x0001},        // half of it rounds away from zero
        {-std::ldexp(1.0f, -25), 0x8001},       // likewise, with its sign
        {std::ldexp(1.0f, -26), 0x0000},        // below about 2^-25: zero
        {-std::ldexp(1.0f, -30), 0x0000},       // tiny negatives lose the sign
        {-0.0f, 0x0000},                        // so does negative zero
        {std::ldexp(2047.0f, -25), 0x0400},     // the largest subnormal's upper midpoint rounds into the normals
        {1.0f + std::ldexp(1.0f, -11), 0x3c01}, // a tie between two normals rounds away
        {from_bits(0x7f800000), 0x7c00},        // infinity
        {from_bits(0xff800000), 0xfc00},        // negative infinity
    };
    for (const Case &c : cases)
        EXPECT_EQ(float_to_half(c.value), c.half) << c.value;
}

TEST(FloatToHalf, NanStaysNan)
{
    const u32 nans[] = {0x7fc00000, 0xffc00000, 0x7f800001 /* payload only in bits that are dropped */, 0x7fffffff};
    for (u32 bits : nans)
        EXPECT_TRUE(is_half_nan(float_to_half(from_bits(bits)))) << std::hex << bits;
}

// The nearest half with ties away from zero, worked out in double precision from the value rather than its bits.
u16 reference_half(f32 value)
{
    double a = std::fabs(double(value));
    u16 sign = std::signbit(value) ? 0x8000 : 0;
    if (a >= 65520.0)
        return sign | 0x7c00;
    if (a < std::ldexp(1.0, -25))
        return 0;
    if (a < std::ldexp(1.0, -14))
        return sign | u16(std::floor(a / std::ldexp(1.0, -24) + 0.5)); // 1024 lands on the smallest normal
    int e;
    std::frexp(a, &e); // a = f * 2^e, f in [0.5, 1)
    int exponent = e - 1;
    double r = std::floor(a / std::ldexp(1.0, exponent - 10) + 0.5);
    if (r == 2048.0) {
        r = 1024.0;
        ++exponent;
    }
    return sign | u16((exponent + 15) << 10) | u16(r - 1024.0);
}

TEST(FloatToHalf, AgreesWithRoundingWorkedOutFromTheValue)
{
    // A prime stride visits every exponent and a spread of mantissas, both signs.
    for (u64 bits = 0; bits <= 0xffffffffull; bits += 4099) {
        f32 value = from_bits(u32(bits));
        if (std::isnan(value))
            continue;
        ASSERT_EQ(float_to_half(value), reference_half(value)) << std::hex << bits;
    }
}

} // namespace half_float_test
} // namespace ironfern
