// A pose as the simulation reports it, and the two tests that decide whether a node must follow it. Plain values:
// any thread, no allocation, no failure.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

struct RigidPose {
    Quaternion rotation; // (x, y, z, w)
    Vector3 position;
};

// The matrix's rotation against the pose's (or its negation, the same rotation): changed when the squared
// component differences sum past 1e-10.
bool rotation_changed(const RigidPose &pose, const Matrix4x4 &world);
// Exact comparison with the matrix's translation: a body at rest reports the very floats it was given.
bool position_unchanged(const RigidPose &pose, const Matrix4x4 &world);

} // namespace ironfern
