/*
 * Passes a batch of positions on to the world's vector-field system.
 */
#include "world/world_wind.h"

#include "particles/vector_field_system.h"
#include "world/world.h"

namespace ironfern {

void WorldWind::evaluate(const VectorField *field, const Vector3 &box_min, const Vector3 &box_max,
                         const Vector4 *positions, u32 n, Vector4 *out_samples) const
{
    // Without a system out_samples is not written: it keeps what the caller put there.
    if (const VectorFieldSystem *fields = m_world->vector_fields())
        fields->evaluate(field, box_min, box_max, positions, n, out_samples);
}

} // namespace ironfern
