/*
 * Poses go to matrices and back: multiply and relative form a matrix product, and from_matrix
 * splits the result again. Rows are divided by their length and not made perpendicular, so a skew
 * from uneven scales stays in the rotation, and matrix() gives the three axes back up to rounding.
 */
#include "scene/local_transform.h"

#include "scene/matrix_product.h"

#include <cmath>

namespace ironfern {

Matrix4x4 LocalTransform::matrix() const
{
    const f32 s[3] = {scale.x, scale.y, scale.z};
    Matrix4x4 out;
    for (int r = 0; r < 3; ++r) {
        out.m[4 * r + 0] = rotation.m[3 * r + 0] * s[r];
        out.m[4 * r + 1] = rotation.m[3 * r + 1] * s[r];
        out.m[4 * r + 2] = rotation.m[3 * r + 2] * s[r];
        out.m[4 * r + 3] = 0.0f;
    }
    out.m[12] = position.x;
    out.m[13] = position.y;
    out.m[14] = position.z;
    out.m[15] = 1.0f;
    return out;
}

Vector3 signed_row_scale(const Matrix4x4 &m)
{
    f32 s[3];
    for (int r = 0; r < 3; ++r) {
        const f32 *row = m.m + 4 * r;
        s[r] = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
    }
    // A mirror keeps a proper rotation once every axis is flipped; which axis was mirrored cannot be told apart.
    if (Matrix4x4::determinant(m) < 0.0f)
        return {-s[0], -s[1], -s[2]};
    return {s[0], s[1], s[2]};
}

LocalTransform LocalTransform::from_matrix(const Matrix4x4 &m)
{
    LocalTransform t;
    const Vector3 signed_scale = signed_row_scale(m);
    const f32 s[3] = {signed_scale.x, signed_scale.y, signed_scale.z};
    bool degenerate = false;
    // v != v holds only for NaN. One bad axis replaces the whole rotation, since dividing its row
    // by zero or NaN would put non-finite values into the pose.
    for (f32 v : s)
        degenerate |= v == 0.0f || v != v;
    if (degenerate) {
        t.rotation = {{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f}};
    } else {
        // Dividing by the signed scale undoes a mirror: rows (-2,0,0), (0,3,0), (0,0,4) have
        // scales (-2,-3,-4) and leave the diagonal 1, -1, -1, a proper half turn about x.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                t.rotation.m[3 * r + c] = m.m[4 * r + c] / s[r];
    }
    t.position = {m.m[12], m.m[13], m.m[14]};
    t.scale = {s[0], s[1], s[2]};
    t.pad = 0.0f;
    return t;
}

LocalTransform LocalTransform::multiply(const LocalTransform &a, const LocalTransform &b)
{
    return from_matrix(matrix_product(a.matrix(), b.matrix()));
}

LocalTransform LocalTransform::relative(const LocalTransform &a, const LocalTransform &b)
{
    return from_matrix(matrix_product(a.matrix(), Matrix4x4::inverse(b.matrix())));
}

} // namespace ironfern
