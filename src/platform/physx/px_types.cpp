/*
 * Builds quaternions in two ways, from an angle about a unit axis and from a rotation matrix,
 * ready for the inline products and rotations of the quaternion type.
 */
#include "platform/physx/px_types.h"

namespace ironfern {

PxQuat::PxQuat(PxReal angle_radians, const PxVec3 &unit_axis)
{
    // A quaternion carries half the angle: 90 degrees about z gives z = w = 0.7071. The axis is
    // not normalised here, so any other length would scale x, y and z and spoil the unit length.
    const PxReal s = std::sin(angle_radians * 0.5f);
    x = unit_axis.x * s;
    y = unit_axis.y * s;
    z = unit_axis.z * s;
    w = std::cos(angle_radians * 0.5f);
}

// Shepperd's method: pick the largest of the four squared components to divide by, so the result stays accurate for
// every rotation.
PxQuat::PxQuat(const PxMat33 &m)
{
    const PxReal m00 = m.column0.x, m11 = m.column1.y, m22 = m.column2.z;
    const PxReal trace = m00 + m11 + m22;
    if (trace > 0.0f) {
        // Here s is four times w: the identity has trace 3, so s = 4 and w = 1.
        PxReal s = std::sqrt(trace + 1.0f) * 2.0f;
        w = 0.25f * s;
        x = (m.column1.z - m.column2.y) / s;
        y = (m.column2.x - m.column0.z) / s;
        z = (m.column0.y - m.column1.x) / s;
    } else if (m00 > m11 && m00 > m22) {
        PxReal s = std::sqrt(1.0f + m00 - m11 - m22) * 2.0f;
        w = (m.column1.z - m.column2.y) / s;
        x = 0.25f * s;
        y = (m.column1.x + m.column0.y) / s;
        z = (m.column2.x + m.column0.z) / s;
    } else if (m11 > m22) {
        PxReal s = std::sqrt(1.0f + m11 - m00 - m22) * 2.0f;
        w = (m.column2.x - m.column0.z) / s;
        x = (m.column1.x + m.column0.y) / s;
        y = 0.25f * s;
        z = (m.column2.y + m.column1.z) / s;
    } else {
        // A half turn about z has the diagonal -1, -1, 1 and lands here: s = 4, z = 1 and w = 0,
        // where dividing by w would fail.
        PxReal s = std::sqrt(1.0f + m22 - m00 - m11) * 2.0f;
        w = (m.column0.y - m.column1.x) / s;
        x = (m.column2.x + m.column0.z) / s;
        y = (m.column2.y + m.column1.z) / s;
        z = 0.25f * s;
    }
}

} // namespace ironfern
