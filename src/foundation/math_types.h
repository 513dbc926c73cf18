// The float math types every subsystem and the script interface share, and their out-of-line helpers.
// Plain values with no invariants: callers own them, any thread may use them, nothing allocates or fails.
// Layout is fixed because poses and rotations are stored in resources and handed to scripts: a Matrix4x4 is 16 f32
// in row-major order (element (r, c) is m[4r + c]); points are row vectors (p' = p * M), rows 0-2 hold the x, y
// and z axes and row 3 the translation. A Quaternion is (x, y, z, w) with w the scalar part.
// The helpers' results are reproduced bit for bit (stored poses, script results): their formulas keep a fixed order
// of operations, and the build keeps the compiler from fusing multiplies and adds.
#pragma once

#include "foundation/types.h"

namespace ironfern {

struct Vector3 {
    f32 x, y, z;
};

struct Vector4 {
    f32 x, y, z, w;
};

struct Quaternion {
    f32 x, y, z, w;

    static constexpr Quaternion identity() { return {0.0f, 0.0f, 0.0f, 1.0f}; }

    // The rotation whose x axis is a x b, whose y axis is a and whose z axis is b.
    static Quaternion from_axes(const Vector3 &a, const Vector3 &b);
    // Rotation about x by angles.x, then about y by angles.y, then about z by angles.z (degrees): qx * qy * qz.
    static Quaternion from_euler_degrees(const Vector3 &angles);
    // The Hamilton product a b: b's rotation first, then a's.
    static constexpr Quaternion product(const Quaternion &a, const Quaternion &b)
    {
        return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
                a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
    }
    // (-x, -y, -z, w) / |q|², a zero quaternion taken as of length 1.
    static constexpr Quaternion inverse(const Quaternion &q)
    {
        f32 n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
        if (n == 0.0f)
            n = 1.0f;
        return {-q.x / n, -q.y / n, -q.z / n, q.w / n};
    }
};

// 3x3 rotation block, row-major: element (r, c) is m[3r + c].
struct Matrix3x3 {
    f32 m[9];

    // The sign is fixed (callers rely on it): w comes out negative when the trace is at least 0.
    static Quaternion to_quaternion(const Matrix3x3 &m);
    // The rotation of q scaled by 2 / |q|^2, so a quaternion that is not normalised still gives a rotation; a zero
    // quaternion (scale taken as 1) gives the identity.
    static Matrix3x3 from_quaternion(const Quaternion &q);
};

struct Matrix4x4 {
    f32 m[16];

    static constexpr Matrix4x4 identity()
    {
        return {{1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f}};
    }

    // Gauss-Jordan elimination with partial pivoting. A singular matrix is not an error: elimination stops at the
    // first zero (or NaN) pivot and the partly reduced result comes back. Callers that care test the determinant.
    static Matrix4x4 inverse(const Matrix4x4 &m);
    // Of the full 4x4 matrix; negative for a mirroring pose.
    static f32 determinant(const Matrix4x4 &m);
    // Rotation of the upper 3x3 block; m[15] takes part in the trace, so pass poses with m[15] = 1.
    static Quaternion to_quaternion(const Matrix4x4 &m);
    // Rotation with each axis's scale divided out; a mirroring matrix (negative determinant) has all three axes
    // negated first. An axis shorter than 1e-5 gives the identity rotation.
    static Quaternion rotation(const Matrix4x4 &m);
};

} // namespace ironfern
