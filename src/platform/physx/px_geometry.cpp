/*
 * Decides whether geometry values are usable and keeps a geometry of any kind by value. The checks
 * test the type tag along with the numbers and the mesh pointer. The holder has a separate member
 * for each kind: storeAny fills the one the tag names and any() picks the member by the same tag,
 * so a new kind has to be added to both switches.
 */
#include "platform/physx/px_geometry.h"

namespace ironfern {

namespace {
bool positive_finite(PxReal v)
{
    return std::isfinite(v) && v > 0.0f;
}
// Negative factors pass because they mirror; a zero would flatten the mesh.
bool scale_valid(const PxMeshScale &s)
{
    return s.scale.isFinite() && s.scale.x != 0.0f && s.scale.y != 0.0f && s.scale.z != 0.0f && s.rotation.isUnit();
}
} // namespace

bool PxSphereGeometry::isValid() const
{
    return m_type == PxGeometryType::eSPHERE && positive_finite(radius);
}
bool PxBoxGeometry::isValid() const
{
    return m_type == PxGeometryType::eBOX && positive_finite(halfExtents.x) && positive_finite(halfExtents.y) &&
           positive_finite(halfExtents.z);
}
// A half height of 0 is accepted and leaves a sphere.
bool PxCapsuleGeometry::isValid() const
{
    return m_type == PxGeometryType::eCAPSULE && positive_finite(radius) && std::isfinite(halfHeight) &&
           halfHeight >= 0.0f;
}
bool PxConvexMeshGeometry::isValid() const
{
    return m_type == PxGeometryType::eCONVEXMESH && convexMesh != nullptr && scale_valid(scale);
}
bool PxTriangleMeshGeometry::isValid() const
{
    return m_type == PxGeometryType::eTRIANGLEMESH && triangleMesh != nullptr && scale_valid(scale);
}
bool PxHeightFieldGeometry::isValid() const
{
    return m_type == PxGeometryType::eHEIGHTFIELD && heightField != nullptr && positive_finite(heightScale) &&
           positive_finite(rowScale) && positive_finite(columnScale);
}

// The product is taken in 64 bits, since 65536 by 65536 would wrap to 0 in 32. The limit is 2^28
// samples, so 16384 by 16384 just passes.
bool PxHeightFieldDesc::isValid() const
{
    return nbRows >= 2 && nbColumns >= 2 && format == PxHeightFieldFormat::eS16_TM && samples.data != nullptr &&
           samples.stride >= sizeof(PxHeightFieldSample) && std::isfinite(thickness) &&
           std::isfinite(convexEdgeThreshold) && static_cast<PxU64>(nbRows) * nbColumns <= 0x10000000ull;
}

// The tag alone picks the cast, so it must match the object's real type. Values are stored
// unchecked, and members of other kinds keep what they held.
void PxGeometryHolder::storeAny(const PxGeometry &geometry)
{
    m_type = geometry.getType();
    switch (m_type) {
    case PxGeometryType::eSPHERE: m_sphere = static_cast<const PxSphereGeometry &>(geometry); break;
    case PxGeometryType::eBOX: m_box = static_cast<const PxBoxGeometry &>(geometry); break;
    case PxGeometryType::eCAPSULE: m_capsule = static_cast<const PxCapsuleGeometry &>(geometry); break;
    case PxGeometryType::ePLANE: m_plane = static_cast<const PxPlaneGeometry &>(geometry); break;
    case PxGeometryType::eCONVEXMESH: m_convex = static_cast<const PxConvexMeshGeometry &>(geometry); break;
    case PxGeometryType::eTRIANGLEMESH: m_triangles = static_cast<const PxTriangleMeshGeometry &>(geometry); break;
    case PxGeometryType::eHEIGHTFIELD: m_height_field = static_cast<const PxHeightFieldGeometry &>(geometry); break;
    default: m_type = PxGeometryType::eINVALID; break;
    }
}

const PxGeometry &PxGeometryHolder::any() const
{
    switch (m_type) {
    case PxGeometryType::eBOX: return m_box;
    case PxGeometryType::eCAPSULE: return m_capsule;
    case PxGeometryType::ePLANE: return m_plane;
    case PxGeometryType::eCONVEXMESH: return m_convex;
    case PxGeometryType::eTRIANGLEMESH: return m_triangles;
    case PxGeometryType::eHEIGHTFIELD: return m_height_field;
    default: return m_sphere; // a holder with nothing stored answers an empty sphere
    }
}

} // namespace ironfern
