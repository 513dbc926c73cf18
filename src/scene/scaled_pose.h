// A world pose built from a rotation, a scale along each rotated axis and a position: the rotation's rows are
// normalised, then scaled, so a rotation matrix that lost its unit length does not leak into the scale. Any thread.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

// handedness multiplies every scale: -1 mirrors the pose, 1 keeps it. A row of zero length stays zero.
Matrix4x4 scaled_pose(const Quaternion &rotation, const Vector3 &scale, f32 handedness, const Vector3 &position);

} // namespace ironfern
