/*
 * Works out drag figures for a physics shape from its geometry type, and tests whether a wind's
 * collision filter meets the shape's. The figures can be kept with the shape's type bits in one
 * record, so that later tests need neither the geometry nor the filter data.
 */
#include "physics/wind_drag.h"

#include "physics/engine_filter.h"
#include "physics/physics_properties.h"
#include "platform/physx/px_geometry.h"

namespace ironfern {
namespace wind_drag_detail {

constexpr f32 PI = 3.14159265358979323846f;

// Averages over the three axes: the mean face area, and half the mean side as height. Sides 2, 4
// and 6 give 44 / 3, about 14.67, and 2.
WindDrag boxed(f32 coefficient, f32 x, f32 y, f32 z)
{
    return {coefficient, (x * y + x * z + y * z) / 3.0f, (x + y + z) / 6.0f};
}

} // namespace wind_drag_detail

WindDrag wind_drag(const PxGeometryHolder &geometry)
{
    namespace wdd = wind_drag_detail;
    switch (geometry.getType()) {
    case PxGeometryType::eSPHERE: {
        const f32 r = geometry.sphere().radius;
        return {0.47f, wdd::PI * r * r, r};
    }
    case PxGeometryType::eCAPSULE: {
        const f32 r = geometry.capsule().radius, h = geometry.capsule().halfHeight;
        // The side view: a 2r by 2h rectangle plus two half-circle ends, which make one full
        // circle.
        return {0.47f, 2.0f * r * 2.0f * h + wdd::PI * r * r, h + r};
    }
    case PxGeometryType::eBOX: {
        const PxVec3 &e = geometry.box().halfExtents;
        return wdd::boxed(1.0f, 2.0f * e.x, 2.0f * e.y, 2.0f * e.z);
    }
    case PxGeometryType::eCONVEXMESH: {
        const PxConvexMesh *mesh = geometry.convexMesh().convexMesh;
        if (!mesh)
            return {};
        const PxBounds3 bounds = mesh->getLocalBounds();
        const PxVec3 size = bounds.maximum - bounds.minimum;
        return wdd::boxed(0.8f, size.x, size.y, size.z);
    }
    default: return {};
    }
}

WindShape wind_shape(const WindDrag &drag, const PxFilterData &shape)
{
    return {drag, filter_is(shape) & FILTER_TYPE_BITS, filter_collides_with(shape) & FILTER_TYPE_BITS};
}

bool wind_reaches(const CollisionFilter &filter, const PxFilterData &shape)
{
    // The empty drag does not matter, as the other overload reads just the type bits.
    return wind_reaches(filter, wind_shape({}, shape));
}

bool wind_reaches(const CollisionFilter &filter, const WindShape &shape)
{
    return ((filter.collides_with & shape.is) | (filter.is & shape.collides_with)) != 0;
}

} // namespace ironfern
