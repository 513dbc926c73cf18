// Where wind comes from: a world's vector fields, sampled for physics by whoever owns both (the world implements
// it over its vector-field system). Main thread.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

struct VectorField;

class VectorFieldSampler {
public:
    // One velocity (x, y, z) per position of field, for n positions inside the box [box_min, box_max]. What the
    // field does not cover is left as it was: callers zero out first.
    virtual void evaluate(const VectorField *field, const Vector3 &box_min, const Vector3 &box_max,
                          const Vector4 *positions, u32 n, Vector4 *out_samples) const = 0;

protected:
    ~VectorFieldSampler() = default;
};

} // namespace ironfern
