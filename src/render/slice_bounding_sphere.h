// The sphere around one slice of a view frustum that the cascaded shadow kernel fits each cascade to, from two
// diagonals of the slice: one on its near face (a0 to a1) and the matching one on its far face (b0 to b1, b0 behind
// a0 and b1 behind a1), which together span a symmetric trapezoid through the view axis. The sphere is the smallest
// one through the ends of both diagonals, or the longer diagonal's own sphere when that already holds the shorter one;
// by symmetry it then holds all eight corners of the slice. Any thread.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

struct SliceSphere {
    f32 x, y, z, radius;
};

// The pairs may come in either order; each keeps its own order.
void slice_bounding_sphere(SliceSphere &out, const Vector3 &a0, const Vector3 &a1, const Vector3 &b0,
                           const Vector3 &b1);

} // namespace ironfern
