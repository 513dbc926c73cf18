// How wind pushes one shape: its drag coefficient, the area it shows the wind and the height above the body's
// centre of mass (halved) where the push acts, from its geometry; and which shapes a wind's collision filter
// reaches. Plain functions of their arguments; any thread.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class PxGeometryHolder;
struct CollisionFilter;
struct PxFilterData;

struct WindDrag {
    f32 coefficient = 0.0f;
    f32 area = 0.0f;
    f32 height = 0.0f;
};

// Spheres and capsules 0.47, boxes 1.0, convex meshes 0.8 (by their unscaled bounds, as boxes); no drag for any
// other geometry.
WindDrag wind_drag(const PxGeometryHolder &geometry);
// What the wind keeps of one shape with drag between frames: its figures and the collision type bits of its
// simulation filter.
struct WindShape {
    WindDrag drag;
    u64 is = 0;
    u64 collides_with = 0;
};
WindShape wind_shape(const WindDrag &drag, const PxFilterData &shape);
// True when the filter and the shape's simulation filter share a collision type bit in either direction.
bool wind_reaches(const CollisionFilter &filter, const PxFilterData &shape);
bool wind_reaches(const CollisionFilter &filter, const WindShape &shape);
// The force of air at sea level (1.225 kg/m^3) flowing at speed past the shape.
inline f32 wind_force(const WindDrag &drag, f32 speed)
{
    return drag.area * 1.225f * drag.coefficient * speed * speed * 0.5f;
}

} // namespace ironfern
