// A scene-graph node's pose relative to its parent: a rotation (rows are the node's unit axes), a position and a
// per-axis scale, sixteen floats so that node arrays stay 16-byte strided. Plain values: any thread, no allocation,
// no failure. A mirroring matrix converts to a proper rotation with all three scales negated, and a matrix with a
// zero-length (or NaN) axis to the identity rotation with the measured scales, so every input gives some pose.
//
// matrix(t): row r (r < 3) is rotation row r times scale[r] with 0 in the fourth column; row 3 is (position, 1).
// Points are row vectors, so multiply(a, b) is a placed in b's frame: matrix(a) x matrix(b).
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

struct LocalTransform {
    Matrix3x3 rotation;
    Vector3 position;
    Vector3 scale;
    f32 pad;

    static constexpr LocalTransform identity()
    {
        return {{{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f}}, {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, 0.0f};
    }

    Matrix4x4 matrix() const;

    static LocalTransform from_matrix(const Matrix4x4 &m);
    // from_matrix(matrix(a) x matrix(b)).
    static LocalTransform multiply(const LocalTransform &a, const LocalTransform &b);
    // from_matrix(matrix(a) x inverse(matrix(b))): a seen from b.
    static LocalTransform relative(const LocalTransform &a, const LocalTransform &b);
};

static_assert(sizeof(LocalTransform) == 64, "node arrays rely on a 64-byte pose");

// The lengths of m's first three rows, all negated when m mirrors: the scale from_matrix finds.
Vector3 signed_row_scale(const Matrix4x4 &m);

} // namespace ironfern
