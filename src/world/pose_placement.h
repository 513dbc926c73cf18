// A local pose placed in the world: matrix(local) written straight into an output matrix, alone or times a parent,
// without forming the local matrix in memory first. Shared by the scene-graph sweeps and the transform component,
// which must give the same bits as matrix_product(local.matrix(), parent). Any thread; out may alias no input.
#pragma once

#include "world/local_transform.h"
#include "world/matrix_product.h"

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

// matrix(local) x parent in one step: each scaled rotation row is one vector product (its fourth lane, the next
// row's first value, is never used) and each output row is the same sum matrix_product forms, the zero fourth
// column included, so the bits match the two-step form.
inline void place_under(const LocalTransform &t, const Matrix4x4 &parent, Matrix4x4 &out)
{
    using namespace matrix_product_detail;
    static_assert(sizeof(LocalTransform) == 64, "rows are read as four floats from within the pose");
    const f32x4 b0 = load_row(parent.m), b1 = load_row(parent.m + 4), b2 = load_row(parent.m + 8),
                b3 = load_row(parent.m + 12);
    const f32x4 zero_column = b3 * 0.0f;
    // Rows start 12 bytes apart; the last one's fourth float is position.x, still inside the pose.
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
