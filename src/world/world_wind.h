// The world's vector fields as its physics world samples them for wind: it asks whatever vector-field system the
// world has at the time of the call (none once the world has begun to go: no wind). Main thread.
#pragma once

#include "physics/vector_field_sampler.h"

namespace ironfern {

class World;

class WorldWind final : public VectorFieldSampler {
public:
    explicit WorldWind(const World &world) : m_world(&world) {}
    void evaluate(const VectorField *field, const Vector3 &box_min, const Vector3 &box_max, const Vector4 *positions,
                  u32 n, Vector4 *out_samples) const override;

private:
    const World *m_world;
};

} // namespace ironfern
