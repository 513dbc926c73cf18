/*
 * Builds a world matrix row by row from a quaternion, replacing each row's length by the wanted
 * scale.
 */
#include "scene/scaled_pose.h"

#include <cmath>

namespace ironfern {

Matrix4x4 scaled_pose(const Quaternion &rotation, const Vector3 &scale, f32 handedness, const Vector3 &position)
{
    const Matrix3x3 r = Matrix3x3::from_quaternion(rotation);
    const f32 axis_scale[3] = {scale.x, scale.y, scale.z};
    Matrix4x4 m = Matrix4x4::identity();
    for (int row = 0; row < 3; ++row) {
        const f32 *in = r.m + 3 * row;
        const f32 length = std::sqrt(in[0] * in[0] + in[1] * in[1] + in[2] * in[2]);
        // Normalises and scales in one factor: a row of length 2 with scale 3 and handedness -1
        // gets k = -1.5 and ends 3 long.
        const f32 k = length > 0.0f ? handedness * axis_scale[row] / length : 0.0f;
        for (int c = 0; c < 3; ++c)
            m.m[4 * row + c] = in[c] * k;
    }
    m.m[12] = position.x;
    m.m[13] = position.y;
    m.m[14] = position.z;
    return m;
}

} // namespace ironfern
