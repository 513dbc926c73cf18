// The 4x4 product of the scene graph, a x b in the row-vector convention (a applied first), shared by the update
// kernels and the pose conversions so both give the same bits. Each output row is the sum, in a fixed left-to-right
// order, of b's rows scaled by that row of a: (a0 b0 + a1 b1) + a2 b2 + a3 b3. The build forbids fused multiply-adds,
// so the four lanes of a vector product give exactly the scalar result. Any thread; out may alias neither input.
#pragma once

#include "foundation/math_types.h"

#include <cstring>

namespace ironfern {

namespace matrix_product_detail {
typedef f32 f32x4 __attribute__((vector_size(16)));

inline f32x4 load_row(const f32 *p)
{
    f32x4 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline void store_row(f32 *p, f32x4 v)
{
    std::memcpy(p, &v, sizeof(v));
}
} // namespace matrix_product_detail

// out := a x b for a given as four rows of four floats.
inline void matrix_product(const f32 *a, const f32 *b, f32 *out)
{
    using namespace matrix_product_detail;
    const f32x4 b0 = load_row(b), b1 = load_row(b + 4), b2 = load_row(b + 8), b3 = load_row(b + 12);
    for (int r = 0; r < 4; ++r) {
        const f32 *ar = a + 4 * r;
        store_row(out + 4 * r, b0 * ar[0] + b1 * ar[1] + b2 * ar[2] + b3 * ar[3]);
    }
}

inline Matrix4x4 matrix_product(const Matrix4x4 &a, const Matrix4x4 &b)
{
    Matrix4x4 out;
    matrix_product(a.m, b.m, out.m);
    return out;
}

} // namespace ironfern
