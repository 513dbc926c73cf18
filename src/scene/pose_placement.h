// A local pose placed in the world: matrix(local) written straight into an output matrix, alone or times a parent,
// without forming the local matrix in memory first. Shared by the scene-graph sweeps and the transform component,
// which must give the same bits as matrix_product(local.matrix(), parent). Any thread; out may alias no input.
#pragma once

#include "scene/local_transform.h"
#include "scene/matrix_product.h"

#include <cstring>

namespace ironfern {

// matrix(local) written straight into out.
inline void place_root(const LocalTransform &t, Matrix4x4 &out)
{
    const f32 *r = t.rotation.m;
    const f32 s[3] = {t.scale.x, t.scale.y, t.scale.z};
    f32 *o = out.m;
    for (int k = 0; k < 3; ++k) {
        o[4 * k + 0] = r[3 * k + 0] * s[k];
        o[4 * k + 1] = r[3 * k + 1] * s[k];
        o[4 * k + 2] = r[3 * k + 2] * s[k];
        o[4 * k + 3] = 0.0f;
    }
    o[12] = t.position.x;
    o[13] = t.position.y;
    o[14] = t.position.z;
    o[15] = 1.0f;
}

// A matrix held as its four rows in registers: a sweep hands a result straight to the next product that reads it,
// instead of storing it and waiting for the load to take it back from the store buffer.
struct MatrixRows {
    matrix_product_detail::f32x4 r0, r1, r2, r3;
};

inline MatrixRows load_rows(const Matrix4x4 &m)
{
    using namespace matrix_product_detail;
    return {load_row(m.m), load_row(m.m + 4), load_row(m.m + 8), load_row(m.m + 12)};
}

// matrix(local) x parent in one step: each scaled rotation row is one vector product (its fourth lane, the next
// row's first value, is never used) and each output row is the same sum matrix_product forms, the zero fourth
// column included, so the bits match the two-step form. Stores the result in out and gives back its rows.
inline MatrixRows place_under(const LocalTransform &t, const MatrixRows &parent, Matrix4x4 &out)
{
    using namespace matrix_product_detail;
    static_assert(sizeof(LocalTransform) == 64, "rows are read as four floats from within the pose");
    const f32x4 b0 = parent.r0, b1 = parent.r1, b2 = parent.r2, b3 = parent.r3;
    const f32x4 zero_column = b3 * 0.0f;
    // Rows start 12 bytes apart; the last one's fourth float is position.x, still inside the pose.
    const unsigned char *rows = reinterpret_cast<const unsigned char *>(&t.rotation);
    const f32 s[3] = {t.scale.x, t.scale.y, t.scale.z};
    f32x4 result[3];
    for (int k = 0; k < 3; ++k) {
        f32x4 a;
        std::memcpy(&a, rows + 12 * k, sizeof(a));
        a *= s[k];
        result[k] = b0 * a[0] + b1 * a[1] + b2 * a[2] + zero_column;
        store_row(out.m + 4 * k, result[k]);
    }
    const f32x4 last = b0 * t.position.x + b1 * t.position.y + b2 * t.position.z + b3 * 1.0f;
    store_row(out.m + 12, last);
    return {result[0], result[1], result[2], last};
}

// The same from a parent in memory, for sweeps that keep no rows: without a result to give back, each row goes
// straight to its store (the form above, inlined here, kept its rows on the stack and cost a quarter more a node).
inline void place_under(const LocalTransform &t, const Matrix4x4 &parent, Matrix4x4 &out)
{
    using namespace matrix_product_detail;
    const f32x4 b0 = load_row(parent.m), b1 = load_row(parent.m + 4), b2 = load_row(parent.m + 8),
                b3 = load_row(parent.m + 12);
    const f32x4 zero_column = b3 * 0.0f;
    const unsigned char *rows = reinterpret_cast<const unsigned char *>(&t.rotation);
    const f32 s[3] = {t.scale.x, t.scale.y, t.scale.z};
    for (int k = 0; k < 3; ++k) {
        f32x4 a;
        std::memcpy(&a, rows + 12 * k, sizeof(a));
        a *= s[k];
        store_row(out.m + 4 * k, b0 * a[0] + b1 * a[1] + b2 * a[2] + zero_column);
    }
    store_row(out.m + 12, b0 * t.position.x + b1 * t.position.y + b2 * t.position.z + b3 * 1.0f);
}

} // namespace ironfern
