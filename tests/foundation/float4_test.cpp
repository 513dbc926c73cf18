// float4: the SSE2 lanes and the scalar build give the same bits for every operation, special values included, and
// both agree with plain one-lane arithmetic.
#include "foundation/float4.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace ironfern {
namespace float4_test {

u32 bits_of(f32 x)
{
    u32 u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

f32 from_bits(u32 u)
{
    f32 x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

template <class V> std::vector<u32> lanes(V v)
{
    u32 out[4];
    v.store_bits(out);
    return {out[0], out[1], out[2], out[3]};
}

// Same bits, except that two NaNs count as equal whatever their payloads.
void expect_same_lanes(const std::vector<u32> &a, const std::vector<u32> &b, const char *what)
{
    for (u32 i = 0; i < 4; ++i) {
        const f32 x = from_bits(a[i]), y = from_bits(b[i]);
        if (std::isnan(x) && std::isnan(y))
            continue;
        EXPECT_EQ(a[i], b[i]) << what << " lane " << i;
    }
}

const f32 INF = std::numeric_limits<f32>::infinity();
const f32 NAN_VALUE = std::numeric_limits<f32>::quiet_NaN();
const f32 DENORMAL = std::numeric_limits<f32>::denorm_min();

// Operands in groups of four lanes: signed zeros, infinities, NaN on either side, denormals, equal values.
const f32 VALUES[] = {0.0f,     -0.0f, 1.0f,   -1.0f, INF,    -INF,      NAN_VALUE, 2.5f, 1e30f, -1e-30f,
                      DENORMAL, 3.0f,  -7.25f, 0.1f,  1e-38f, 123456.0f, -2.0f,     4.0f, 0.5f,  1.0f};
constexpr u32 VALUE_COUNT = sizeof(VALUES) / sizeof(VALUES[0]);

template <class V> std::vector<std::vector<u32>> run_all(const f32 *a4, const f32 *b4)
{
    const V a = V::load_unaligned(a4), b = V::load_unaligned(b4);
    const V mask = cmp_lt(a, b);
    return {lanes(a + b),
            lanes(a - b),
            lanes(a * b),
            lanes(a / b),
            lanes(min(a, b)),
            lanes(max(a, b)),
            lanes(sqrt(a)),
            lanes(cmp_lt(a, b)),
            lanes(cmp_le(a, b)),
            lanes(cmp_gt(a, b)),
            lanes(cmp_ge(a, b)),
            lanes(a & b),
            lanes(a | b),
            lanes(and_not(a, b)),
            lanes(select(mask, a, b)),
            lanes(V::splat(a4[1])),
            lanes(V::set(a4[3], a4[2], a4[1], a4[0])),
            {mask.sign_bits(), bits_of(a.lane(2)), 0, 0}};
}

TEST(Float4, BothBuildsGiveTheSameBitsForEveryOperation)
{
#if defined(__SSE2__)
    const char *names[] = {"+",      "-",      "*",   "/",  "min",     "max",    "sqrt",  "cmp_lt", "cmp_le",
                           "cmp_gt", "cmp_ge", "and", "or", "and_not", "select", "splat", "set",    "sign_bits/lane"};
    // Every operand group against every other, shifted so that each value meets each in every lane.
    for (u32 i = 0; i < VALUE_COUNT; ++i)
        for (u32 j = 0; j < VALUE_COUNT; ++j) {
            const f32 a[4] = {VALUES[i], VALUES[(i + 1) % VALUE_COUNT], VALUES[(i + 2) % VALUE_COUNT],
                              VALUES[(i + 3) % VALUE_COUNT]};
            const f32 b[4] = {VALUES[j], VALUES[(j + 5) % VALUE_COUNT], VALUES[(j + 7) % VALUE_COUNT],
                              VALUES[(j + 11) % VALUE_COUNT]};
            const auto sse = run_all<Float4Sse2>(a, b);
            const auto scalar = run_all<Float4Scalar>(a, b);
            for (u32 k = 0; k < sse.size(); ++k) {
                SCOPED_TRACE(testing::Message() << "operands " << i << ", " << j);
                expect_same_lanes(sse[k], scalar[k], names[k]);
            }
        }
#else
    GTEST_SKIP() << "this build has no SSE2 to compare the scalar lanes with";
#endif
}

TEST(Float4, LanesFollowOneLaneArithmetic)
{
    const f32 a4[4] = {1.0f, -2.0f, NAN_VALUE, 9.0f};
    const f32 b4[4] = {3.0f, -2.0f, 1.0f, NAN_VALUE};
    const float4 a = float4::load_unaligned(a4), b = float4::load_unaligned(b4);

    // Masks are all ones or all zeros; a NaN compares false both ways.
    EXPECT_EQ(lanes(cmp_lt(a, b)), (std::vector<u32>{~0u, 0u, 0u, 0u}));
    EXPECT_EQ(lanes(cmp_le(a, b)), (std::vector<u32>{~0u, ~0u, 0u, 0u}));
    EXPECT_EQ(lanes(cmp_ge(a, b)), (std::vector<u32>{0u, ~0u, 0u, 0u}));
    EXPECT_EQ(cmp_le(a, b).sign_bits(), 0x3u);
    // Unordered lanes take the second operand, as the instructions do.
    EXPECT_EQ(min(a, b).lane(2), 1.0f);
    EXPECT_TRUE(std::isnan(min(a, b).lane(3)));
    EXPECT_EQ(max(a, b).lane(0), 3.0f);
    EXPECT_EQ((a * b + a).lane(0), 4.0f);
    EXPECT_EQ(sqrt(float4::splat(16.0f)).lane(3), 4.0f);
    EXPECT_EQ(select(cmp_lt(a, b), a, b).lane(0), 1.0f);
    EXPECT_EQ(select(cmp_lt(a, b), a, b).lane(1), -2.0f);

    // Aligned round trip.
    alignas(16) f32 out[4];
    float4::set(1.0f, 2.0f, 3.0f, 4.0f).store(out);
    EXPECT_EQ(float4::load(out).lane(3), 4.0f);
    EXPECT_EQ(float4::zero().sign_bits(), 0u);
    const u32 words[4] = {0x80000000u, 0, 0x80000001u, 1};
    EXPECT_EQ(float4::load_bits(words).sign_bits(), 0x5u);
}

} // namespace float4_test
} // namespace ironfern
