// Four f32 lanes for code that processes four objects (or the four elements of a matrix row) at once: the culling
// store and its kernels. Float4Sse2 maps each operation onto one SSE2 instruction (the x86-64 baseline);
// Float4Scalar computes the same lanes one by one with the same IEEE results, bit for bit, NaN lanes included, so a
// build without SSE2, or one that defines IRONFERN_SCALAR_FLOAT4, gives the same answers. `float4` names the one
// in use. Plain values: any thread, no allocation, no failure.
//
// Comparisons answer lane masks (all ones or all zeros); and/or/and_not/select work on those masks. min and max
// follow the instructions: when a lane compares unordered (a NaN) the second operand's lane comes back. Aligned loads
// and stores need 16-byte aligned addresses.
//
//     float4 c = float4::load(center_x + i), r = float4::load(radius + i);
//     float4 visible = cmp_le(float4::splat(d), c * float4::splat(nx) + r);
#pragma once

#include "foundation/types.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ironfern {

struct Float4Scalar {
    f32 v[4];

    static Float4Scalar splat(f32 x) { return {{x, x, x, x}}; }
    static Float4Scalar set(f32 x, f32 y, f32 z, f32 w) { return {{x, y, z, w}}; }
    static Float4Scalar zero() { return {{0.0f, 0.0f, 0.0f, 0.0f}}; }
    static Float4Scalar load(const f32 *p) { return load_unaligned(p); }
    static Float4Scalar load_unaligned(const f32 *p) { return {{p[0], p[1], p[2], p[3]}}; }
    // Four u32 taken bit for bit as lanes (flags words, masks).
    static Float4Scalar load_bits(const u32 *p)
    {
        Float4Scalar r;
        std::memcpy(r.v, p, sizeof r.v);
        return r;
    }
    void store(f32 *p) const { store_unaligned(p); }
    void store_unaligned(f32 *p) const { p[0] = v[0], p[1] = v[1], p[2] = v[2], p[3] = v[3]; }
    void store_bits(u32 *p) const { std::memcpy(p, v, sizeof v); }

    f32 lane(u32 i) const { return v[i & 3]; }
    // Bit 0 from lane 0 ... bit 3 from lane 3: each lane's sign bit.
    u32 sign_bits() const
    {
        u32 r = 0;
        for (u32 i = 0; i < 4; ++i)
            r |= (bits(v[i]) >> 31) << i;
        return r;
    }

    friend Float4Scalar operator+(Float4Scalar a, Float4Scalar b)
    {
        return each(a, b, [](f32 x, f32 y) { return x + y; });
    }
    friend Float4Scalar operator-(Float4Scalar a, Float4Scalar b)
    {
        return each(a, b, [](f32 x, f32 y) { return x - y; });
    }
    friend Float4Scalar operator*(Float4Scalar a, Float4Scalar b)
    {
        return each(a, b, [](f32 x, f32 y) { return x * y; });
    }
    friend Float4Scalar operator/(Float4Scalar a, Float4Scalar b)
    {
        return each(a, b, [](f32 x, f32 y) { return x / y; });
    }
    friend Float4Scalar min(Float4Scalar a, Float4Scalar b)
    {
        return each(a, b, [](f32 x, f32 y) { return x < y ? x : y; });
    }
    friend Float4Scalar max(Float4Scalar a, Float4Scalar b)
    {
        return each(a, b, [](f32 x, f32 y) { return x > y ? x : y; });
    }
    friend Float4Scalar sqrt(Float4Scalar a)
    {
        return each(a, a, [](f32 x, f32) { return std::sqrt(x); });
    }

    friend Float4Scalar cmp_lt(Float4Scalar a, Float4Scalar b)
    {
        return mask(a, b, [](f32 x, f32 y) { return x < y; });
    }
    friend Float4Scalar cmp_le(Float4Scalar a, Float4Scalar b)
    {
        return mask(a, b, [](f32 x, f32 y) { return x <= y; });
    }
    friend Float4Scalar cmp_gt(Float4Scalar a, Float4Scalar b)
    {
        return mask(a, b, [](f32 x, f32 y) { return x > y; });
    }
    friend Float4Scalar cmp_ge(Float4Scalar a, Float4Scalar b)
    {
        return mask(a, b, [](f32 x, f32 y) { return x >= y; });
    }

    friend Float4Scalar operator&(Float4Scalar a, Float4Scalar b)
    {
        return bitwise(a, b, [](u32 x, u32 y) { return x & y; });
    }
    friend Float4Scalar operator|(Float4Scalar a, Float4Scalar b)
    {
        return bitwise(a, b, [](u32 x, u32 y) { return x | y; });
    }
    // ~a & b, as the instruction has it.
    friend Float4Scalar and_not(Float4Scalar a, Float4Scalar b)
    {
        return bitwise(a, b, [](u32 x, u32 y) { return ~x & y; });
    }
    // Lanes of a where mask is set, of b elsewhere (bitwise, so a mask must be all ones or all zeros per lane).
    friend Float4Scalar select(Float4Scalar mask, Float4Scalar a, Float4Scalar b)
    {
        return (mask & a) | and_not(mask, b);
    }

private:
    static u32 bits(f32 x)
    {
        u32 u;
        std::memcpy(&u, &x, sizeof u);
        return u;
    }
    static f32 from_bits(u32 u)
    {
        f32 x;
        std::memcpy(&x, &u, sizeof x);
        return x;
    }
    template <class F> static Float4Scalar each(Float4Scalar a, Float4Scalar b, F f)
    {
        return {{f(a.v[0], b.v[0]), f(a.v[1], b.v[1]), f(a.v[2], b.v[2]), f(a.v[3], b.v[3])}};
    }
    template <class F> static Float4Scalar mask(Float4Scalar a, Float4Scalar b, F f)
    {
        Float4Scalar r;
        for (u32 i = 0; i < 4; ++i)
            r.v[i] = from_bits(f(a.v[i], b.v[i]) ? 0xffffffffu : 0u);
        return r;
    }
    template <class F> static Float4Scalar bitwise(Float4Scalar a, Float4Scalar b, F f)
    {
        Float4Scalar r;
        for (u32 i = 0; i < 4; ++i)
            r.v[i] = from_bits(f(bits(a.v[i]), bits(b.v[i])));
        return r;
    }
};

#if defined(__SSE2__)

struct Float4Sse2 {
    __m128 v;

    static Float4Sse2 splat(f32 x) { return {_mm_set1_ps(x)}; }
    static Float4Sse2 set(f32 x, f32 y, f32 z, f32 w) { return {_mm_setr_ps(x, y, z, w)}; }
    static Float4Sse2 zero() { return {_mm_setzero_ps()}; }
    static Float4Sse2 load(const f32 *p) { return {_mm_load_ps(p)}; }
    static Float4Sse2 load_unaligned(const f32 *p) { return {_mm_loadu_ps(p)}; }
    static Float4Sse2 load_bits(const u32 *p)
    {
        return {_mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)))};
    }
    void store(f32 *p) const { _mm_store_ps(p, v); }
    void store_unaligned(f32 *p) const { _mm_storeu_ps(p, v); }
    void store_bits(u32 *p) const { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_castps_si128(v)); }

    f32 lane(u32 i) const
    {
        alignas(16) f32 out[4];
        _mm_store_ps(out, v);
        return out[i & 3];
    }
    u32 sign_bits() const { return u32(_mm_movemask_ps(v)); }

    friend Float4Sse2 operator+(Float4Sse2 a, Float4Sse2 b) { return {_mm_add_ps(a.v, b.v)}; }
    friend Float4Sse2 operator-(Float4Sse2 a, Float4Sse2 b) { return {_mm_sub_ps(a.v, b.v)}; }
    friend Float4Sse2 operator*(Float4Sse2 a, Float4Sse2 b) { return {_mm_mul_ps(a.v, b.v)}; }
    friend Float4Sse2 operator/(Float4Sse2 a, Float4Sse2 b) { return {_mm_div_ps(a.v, b.v)}; }
    friend Float4Sse2 min(Float4Sse2 a, Float4Sse2 b) { return {_mm_min_ps(a.v, b.v)}; }
    friend Float4Sse2 max(Float4Sse2 a, Float4Sse2 b) { return {_mm_max_ps(a.v, b.v)}; }
    friend Float4Sse2 sqrt(Float4Sse2 a) { return {_mm_sqrt_ps(a.v)}; }

    friend Float4Sse2 cmp_lt(Float4Sse2 a, Float4Sse2 b) { return {_mm_cmplt_ps(a.v, b.v)}; }
    friend Float4Sse2 cmp_le(Float4Sse2 a, Float4Sse2 b) { return {_mm_cmple_ps(a.v, b.v)}; }
    friend Float4Sse2 cmp_gt(Float4Sse2 a, Float4Sse2 b) { return {_mm_cmpgt_ps(a.v, b.v)}; }
    friend Float4Sse2 cmp_ge(Float4Sse2 a, Float4Sse2 b) { return {_mm_cmpge_ps(a.v, b.v)}; }

    friend Float4Sse2 operator&(Float4Sse2 a, Float4Sse2 b) { return {_mm_and_ps(a.v, b.v)}; }
    friend Float4Sse2 operator|(Float4Sse2 a, Float4Sse2 b) { return {_mm_or_ps(a.v, b.v)}; }
    friend Float4Sse2 and_not(Float4Sse2 a, Float4Sse2 b) { return {_mm_andnot_ps(a.v, b.v)}; }
    friend Float4Sse2 select(Float4Sse2 mask, Float4Sse2 a, Float4Sse2 b)
    {
        return {_mm_or_ps(_mm_and_ps(mask.v, a.v), _mm_andnot_ps(mask.v, b.v))};
    }
};

#endif

#if defined(__SSE2__) && !defined(IRONFERN_SCALAR_FLOAT4)
using float4 = Float4Sse2;
#else
using float4 = Float4Scalar;
#endif

} // namespace ironfern
