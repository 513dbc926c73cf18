/*
 * Converts between rotation matrices, axes, Euler angles and quaternions, and computes 4x4
 * determinants and inverses. Both to_quaternion functions and rotation hand a row-major 3x3 block
 * and a trace term to quaternion_of_rotation; from_axes gets there by building a Matrix4x4 first.
 * That shared path fixes the sign of the result, so a change in it reaches four public functions.
 * The functions work on their arguments and locals only, so no call depends on an earlier one.
 */
#include "foundation/math_types.h"

#include <cmath>

namespace ironfern {

namespace math_types_detail {

// Rotation of a 3x3 block given by its nine elements (row-major) and its trace term t: m00 + m11 + m22 + 1 for a
// plain 3x3 block, m00 + m11 + m22 + m33 for a 4x4 matrix. The classic branch on the trace (Shoemake, "Animating
// rotation with quaternion curves"); the first branch yields the negated quaternion, which callers depend on.
Quaternion quaternion_of_rotation(const f32 *e, f32 t)
{
    auto at = [e](int r, int c) { return e[3 * r + c]; };
    f32 q[4];
    // For a pure rotation t is 4w², so this branch has |w| of at least 0.5 and s of at least 2,
    // which keeps the division well conditioned. The identity has t = 4 and s = 4 and gives (0, 0,
    // 0, -1).
    if (t >= 1.0f) {
        f32 s = 2.0f * std::sqrt(t);
        f32 inv = 1.0f / s;
        q[3] = -0.25f * s;
        q[0] = (at(2, 1) - at(1, 2)) * inv;
        q[1] = (at(0, 2) - at(2, 0)) * inv;
        q[2] = (at(1, 0) - at(0, 1)) * inv;
    } else {
        f32 m00 = at(0, 0), m11 = at(1, 1), m22 = at(2, 2);
        // Picks the largest diagonal element, so that the root below is taken of the largest of
        // 4x², 4y² and 4z² and stays away from zero. On a tie between m00 and m11 the choice is 1.
        // A half turn about x, diag(1, -1, -1), has t = 0, picks 0 and gives s = 4 and x = 1.
        int i = m22 > std::fmax(m00, m11) ? 2 : (m00 > m11 ? 0 : 1);
        int j = (i + 1) % 3;
        int k = (j + 1) % 3;
        f32 s = 2.0f * std::sqrt(at(i, i) - at(j, j) - at(k, k) + 1.0f);
        f32 inv = 1.0f / s;
        q[i] = 0.25f * s;
        q[j] = (at(i, j) + at(j, i)) * inv;
        q[k] = (at(i, k) + at(k, i)) * inv;
        q[3] = -((at(k, j) - at(j, k)) * inv);
    }
    return {q[0], q[1], q[2], q[3]};
}

f32 determinant_4x4(const f32 *m)
{
    // Expansion by 2x2 minors of the first two rows against the last two.
    f32 s0 = m[0] * m[5] - m[1] * m[4];
    f32 s1 = m[0] * m[6] - m[2] * m[4];
    f32 s2 = m[0] * m[7] - m[3] * m[4];
    f32 s3 = m[1] * m[6] - m[2] * m[5];
    f32 s4 = m[1] * m[7] - m[3] * m[5];
    f32 s5 = m[2] * m[7] - m[3] * m[6];
    f32 c5 = m[10] * m[15] - m[11] * m[14];
    f32 c4 = m[9] * m[15] - m[11] * m[13];
    f32 c3 = m[9] * m[14] - m[10] * m[13];
    f32 c2 = m[8] * m[15] - m[11] * m[12];
    f32 c1 = m[8] * m[14] - m[10] * m[12];
    f32 c0 = m[8] * m[13] - m[9] * m[12];
    // Each product pairs minors over complementary columns: s0 covers columns 0 and 1, c5 columns
    // 2 and 3.
    return s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
}

} // namespace math_types_detail

Quaternion Matrix3x3::to_quaternion(const Matrix3x3 &m)
{
    f32 t = m.m[0] + m.m[4] + m.m[8] + 1.0f;
    return math_types_detail::quaternion_of_rotation(m.m, t);
}

Matrix3x3 Matrix3x3::from_quaternion(const Quaternion &q)
{
    const f32 norm = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    const f32 s = norm == 0.0f ? 1.0f : 2.0f / norm;
    const f32 xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z;
    const f32 xy = q.x * q.y, xz = q.x * q.z, yz = q.y * q.z;
    const f32 wx = q.w * q.x, wy = q.w * q.y, wz = q.w * q.z;
    // Laid out for row vectors, so the wx, wy and wz signs are the transpose of the column-vector
    // form. A quarter turn about z (z = w = 0.7071) gives row 0 = (0, 1, 0): the x axis goes to
    // +y.
    return {{1.0f - s * (yy + zz), s * (xy + wz), s * (xz - wy), //
             s * (xy - wz), 1.0f - s * (xx + zz), s * (yz + wx), //
             s * (xz + wy), s * (yz - wx), 1.0f - s * (xx + yy)}};
}

Quaternion Matrix4x4::to_quaternion(const Matrix4x4 &m)
{
    const f32 e[9] = {m.m[0], m.m[1], m.m[2], m.m[4], m.m[5], m.m[6], m.m[8], m.m[9], m.m[10]};
    f32 t = m.m[0] + m.m[5] + m.m[10] + m.m[15];
    return math_types_detail::quaternion_of_rotation(e, t);
}

Quaternion Matrix4x4::rotation(const Matrix4x4 &m)
{
    f32 scale[3];
    for (int r = 0; r < 3; ++r) {
        const f32 *row = m.m + 4 * r;
        scale[r] = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
    }
    // A mirroring matrix keeps a proper rotation once every axis is flipped.
    if (math_types_detail::determinant_4x4(m.m) < 0.0f) {
        // Negating three rows flips the determinant's sign. For diag(-1, 1, 1) the scales become
        // -1 and the block below diag(1, -1, -1), a half turn about x.
        for (f32 &s : scale)
            s = -s;
    }
    // The scales may be negative by now, hence the test on both sides of zero; it must come before
    // the division.
    for (f32 s : scale) {
        if (s > -1e-5f && s < 1e-5f)
            return Quaternion::identity();
    }
    f32 e[9];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            e[3 * r + c] = m.m[4 * r + c] / scale[r];
    }
    f32 t = e[0] + e[4] + e[8] + m.m[15];
    return math_types_detail::quaternion_of_rotation(e, t);
}

f32 Matrix4x4::determinant(const Matrix4x4 &m)
{
    return math_types_detail::determinant_4x4(m.m);
}

Matrix4x4 Matrix4x4::inverse(const Matrix4x4 &m)
{
    f32 a[4][4];
    f32 r[4][4];
    for (int row = 0; row < 4; ++row) {
        for (int c = 0; c < 4; ++c) {
            a[row][c] = m.m[4 * row + c];
            r[row][c] = row == c ? 1.0f : 0.0f;
        }
    }
    for (int i = 0; i < 4; ++i) {
        int p = i;
        f32 best = std::fabs(a[i][i]);
        // Only rows from i down are candidates, since those above already hold finished pivots.
        for (int row = i + 1; row < 4; ++row) {
            f32 v = std::fabs(a[row][i]);
            if (v > best) {
                best = v;
                p = row;
            }
        }
        if (p != i) {
            for (int c = 0; c < 4; ++c) {
                f32 t = a[i][c];
                a[i][c] = a[p][c];
                a[p][c] = t;
                t = r[i][c];
                r[i][c] = r[p][c];
                r[p][c] = t;
            }
        }
        f32 h = a[i][i];
        // NaN compares unequal to everything, so it is caught by the second test.
        if (h == 0.0f || h != h)
            break;
        f32 inv = 1.0f / h;
        for (int c = 0; c < 4; ++c) {
            a[i][c] *= inv;
            r[i][c] *= inv;
        }
        for (int j = 0; j < 4; ++j) {
            if (j == i)
                continue;
            // Saved first because the loop overwrites a[j][i] when c reaches i.
            f32 f = a[j][i];
            for (int c = 0; c < 4; ++c) {
                a[j][c] -= f * a[i][c];
                r[j][c] -= f * r[i][c];
            }
        }
    }
    Matrix4x4 out;
    // r started as the identity and took the same row operations as a, so it holds the inverse
    // once a is reduced to the identity. An all-zero matrix stops at the first pivot and returns
    // the identity.
    for (int row = 0; row < 4; ++row) {
        for (int c = 0; c < 4; ++c)
            out.m[4 * row + c] = r[row][c];
    }
    return out;
}

Quaternion Quaternion::from_axes(const Vector3 &a, const Vector3 &b)
{
    // Starting from the identity leaves m[15] = 1, which the trace term needs. Scale is not
    // divided out, so a and b should be perpendicular unit vectors.
    Matrix4x4 m = Matrix4x4::identity();
    m.m[0] = a.y * b.z - a.z * b.y;
    m.m[1] = a.z * b.x - a.x * b.z;
    m.m[2] = a.x * b.y - a.y * b.x;
    m.m[4] = a.x;
    m.m[5] = a.y;
    m.m[6] = a.z;
    m.m[8] = b.x;
    m.m[9] = b.y;
    m.m[10] = b.z;
    return Matrix4x4::to_quaternion(m);
}

Quaternion Quaternion::from_euler_degrees(const Vector3 &angles)
{
    // pi / 360 as an f32: degrees to half-angle radians in one multiply.
    const f32 half_radians_per_degree = 0.008726646f;
    f32 hx = angles.x * half_radians_per_degree;
    f32 hy = angles.y * half_radians_per_degree;
    f32 hz = angles.z * half_radians_per_degree;
    // The sines and cosines are computed in f32 and widened, so the products below round to f32
    // only once; changing either width can change the result's bits.
    f64 cx = std::cos(hx), sx = std::sin(hx);
    f64 cy = std::cos(hy), sy = std::sin(hy);
    f64 cz = std::cos(hz), sz = std::sin(hz);
    return {
        f32(cy * sx * cz + sy * cx * sz),
        f32(sy * cx * cz - cy * sx * sz),
        f32(cy * cx * sz + sy * sx * cz),
        f32(cy * cx * cz - sy * sx * sz),
    };
}

} // namespace ironfern
