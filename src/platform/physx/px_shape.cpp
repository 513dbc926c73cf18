/*
 * Holds one actor's collision shape and turns its geometry into the Bullet shape that stands for
 * it. A setter goes through the actor's wait_for_step before it stores anything, then tells the
 * actor or its scene which derived state is stale. Meshes, height fields and materials are shared
 * and reference counted: a shape takes its references when it stores them and gives them back on
 * replacement or destruction. Bullet shapes may point into those shared objects, so the order of
 * teardown matters.
 */
#include "platform/physx/px_bullet_internal.h"
#include "platform/physx/px_objects_internal.h"
#include "platform/physx/px_report_internal.h"
#include "platform/physx/px_scene_internal.h"

#include <BulletCollision/CollisionShapes/btHeightfieldTerrainShape.h>
#include <btBulletCollisionCommon.h>

#include <algorithm>

namespace ironfern::px_detail {

namespace {

// Small margins keep convex hulls close to their points (Bullet's default adds 4 cm around a hull).
constexpr btScalar kHullMargin = 0.005f;

// Takes the reference that drop_geometry_references later gives back, so the two switches must
// cover the same types. Spheres, boxes, capsules and planes hold their values directly and need no
// counting.
void add_geometry_reference(const PxGeometryHolder &g)
{
    switch (g.getType()) {
    case PxGeometryType::eCONVEXMESH: static_cast<ConvexMeshImpl *>(g.convexMesh().convexMesh)->add_reference(); break;
    case PxGeometryType::eTRIANGLEMESH:
        static_cast<TriangleMeshImpl *>(g.triangleMesh().triangleMesh)->add_reference();
        break;
    case PxGeometryType::eHEIGHTFIELD:
        static_cast<HeightFieldImpl *>(g.heightField().heightField)->add_reference();
        break;
    default: break;
    }
}

} // namespace

// Picks the check by the type tag, which must match the real class because the casts are
// unchecked. A plane has no dimensions to test, and an unknown type is refused.
bool geometry_valid(const PxGeometry &geometry)
{
    switch (geometry.getType()) {
    case PxGeometryType::eSPHERE: return static_cast<const PxSphereGeometry &>(geometry).isValid();
    case PxGeometryType::eBOX: return static_cast<const PxBoxGeometry &>(geometry).isValid();
    case PxGeometryType::eCAPSULE: return static_cast<const PxCapsuleGeometry &>(geometry).isValid();
    case PxGeometryType::ePLANE: return true;
    case PxGeometryType::eCONVEXMESH: return static_cast<const PxConvexMeshGeometry &>(geometry).isValid();
    case PxGeometryType::eTRIANGLEMESH: return static_cast<const PxTriangleMeshGeometry &>(geometry).isValid();
    case PxGeometryType::eHEIGHTFIELD: return static_cast<const PxHeightFieldGeometry &>(geometry).isValid();
    default: return false;
    }
}

// Does not validate: geometry and materials must have been checked by the caller. No Bullet shape
// is made here either; that waits for build_bullet_shape.
ShapeImpl::ShapeImpl(ActorCore &actor, const PxGeometry &geometry, PxMaterial *const *materials, PxU16 count,
                     PxShapeFlags flags)
    : m_actor(actor), m_id(actor.physics.next_id()), m_geometry(geometry), m_flags(flags)
{
    add_geometry_reference(m_geometry);
    set_materials(materials, count);
}

// The Bullet shape goes first because a triangle mesh or height field shape points at data owned
// by the mesh or field, which may vanish with the last reference.
ShapeImpl::~ShapeImpl()
{
    m_bullet.reset();
    drop_geometry_references();
    for (MaterialImpl *m : m_materials) {
        m->release_reference();
    }
}

// Works on whatever m_geometry holds at the moment of the call and does not clear it, so a caller
// must replace the geometry or be destroying the shape afterwards; a second call would release
// twice.
void ShapeImpl::drop_geometry_references()
{
    switch (m_geometry.getType()) {
    case PxGeometryType::eCONVEXMESH:
        static_cast<ConvexMeshImpl *>(m_geometry.convexMesh().convexMesh)->release_reference();
        break;
    case PxGeometryType::eTRIANGLEMESH:
        static_cast<TriangleMeshImpl *>(m_geometry.triangleMesh().triangleMesh)->release_reference();
        break;
    case PxGeometryType::eHEIGHTFIELD:
        static_cast<HeightFieldImpl *>(m_geometry.heightField().heightField)->release_reference();
        break;
    default: break;
    }
}

// The actor does the removal, since it owns the shape. Nothing may touch members after
// detach_shape, as the shape may be gone by then.
void ShapeImpl::release()
{
    m_actor.wait_for_step("PxShape::release");
    m_actor.detach_shape(*this);
}

// Builds into a local pointer and replaces m_bullet at the end, so an unknown type returns false
// with the previous Bullet shape still in place.
bool ShapeImpl::build_bullet_shape()
{
    // Reset first because only height fields need an offset; the other types share the shape's own
    // origin.
    m_bullet_offset = PxTransform();
    std::unique_ptr<btCollisionShape> shape;
    switch (m_geometry.getType()) {
    case PxGeometryType::eSPHERE: shape = std::make_unique<btSphereShape>(m_geometry.sphere().radius); break;
    case PxGeometryType::eBOX: shape = std::make_unique<btBoxShape>(to_bt(m_geometry.box().halfExtents)); break;
    case PxGeometryType::eCAPSULE:
        // Bullet's capsule height is the distance between the cap centres, without the caps.
        // Radius 0.5 and half height 1 give a height of 2 and a total length of 3 along x.
        shape = std::make_unique<btCapsuleShapeX>(m_geometry.capsule().radius, 2.0f * m_geometry.capsule().halfHeight);
        break;
    // The plane passes through the shape origin with its normal along local +x, so the local pose
    // alone places and turns it.
    case PxGeometryType::ePLANE: shape = std::make_unique<btStaticPlaneShape>(btVector3(1, 0, 0), 0.0f); break;
    case PxGeometryType::eCONVEXMESH: {
        const PxConvexMeshGeometry &g = m_geometry.convexMesh();
        auto hull = std::make_unique<btConvexHullShape>();
        for (PxU32 i = 0; i < g.convexMesh->getNbVertices(); ++i) {
            const PxVec3 v = g.convexMesh->getVertices()[i];
            // Scales along the axes of the scale rotation: turn the vertex into that frame,
            // multiply, turn back. With an identity rotation and scale (2, 1, 1), vertex (1, 3, 0)
            // becomes (2, 3, 0).
            const PxVec3 s = g.scale.rotation.rotateInv(g.scale.scale.multiply(g.scale.rotation.rotate(v)));
            // Passing false skips the bounds update per point; recalcLocalAabb after the loop does
            // it once, and without it the hull would keep stale bounds.
            hull->addPoint(to_bt(s), false);
        }
        hull->recalcLocalAabb();
        hull->setMargin(kHullMargin);
        shape = std::move(hull);
        break;
    }
    case PxGeometryType::eTRIANGLEMESH: {
        const PxTriangleMeshGeometry &g = m_geometry.triangleMesh();
        // Wraps the mesh's own Bullet shape instead of copying triangles, so shapes with different
        // scales can share one mesh. The wrapper does not own what it wraps; the mesh reference
        // keeps it alive.
        shape = std::make_unique<btScaledBvhTriangleMeshShape>(
            static_cast<TriangleMeshImpl *>(g.triangleMesh)->bullet_shape(), to_bt(g.scale.scale));
        break;
    }
    case PxGeometryType::eHEIGHTFIELD: {
        const PxHeightFieldGeometry &g = m_geometry.heightField();
        const HeightFieldImpl &field = *static_cast<HeightFieldImpl *>(g.heightField);
        // Bullet reads the heights in place, so the field must outlive this shape. Rows run along
        // x and columns along z; the 1 makes y the up axis.
        auto terrain = std::make_unique<btHeightfieldTerrainShape>(
            static_cast<int>(field.getNbRows()), static_cast<int>(field.getNbColumns()), field.bullet_heights().data(),
            field.min_height(), field.max_height(), 1, false);
        terrain->setLocalScaling(btVector3(g.rowScale, g.heightScale, g.columnScale));
        // Bullet centres the grid on its bounds; our sample (0, 0) stands at the shape origin.
        m_bullet_offset = PxTransform(PxVec3(0.5f * static_cast<PxReal>(field.getNbRows() - 1) * g.rowScale,
                                             0.5f * (field.min_height() + field.max_height()) * g.heightScale,
                                             0.5f * static_cast<PxReal>(field.getNbColumns() - 1) * g.columnScale));
        shape = std::move(terrain);
        break;
    }
    default: return false;
    }
    // Leads from a Bullet collision shape back to this object.
    shape->setUserPointer(this);
    m_bullet = std::move(shape);
    return true;
}

// The type of a shape is fixed for life; a refused geometry leaves the old one untouched.
bool ShapeImpl::setGeometry(const PxGeometry &geometry)
{
    m_actor.wait_for_step("PxShape::setGeometry");
    if (geometry.getType() != m_geometry.getType() || !geometry_valid(geometry)) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxShape::setGeometry: invalid geometry or another type");
        return false;
    }
    // The new reference is taken before the old one is dropped, so setting the same mesh again,
    // perhaps with another scale, cannot bring its count to zero. The old geometry is put back for
    // a moment because drop_geometry_references reads m_geometry.
    PxGeometryHolder old = m_geometry;
    m_geometry.storeAny(geometry);
    add_geometry_reference(m_geometry);
    PxGeometryHolder current = m_geometry;
    m_geometry = old;
    drop_geometry_references();
    m_geometry = current;
    // Must come after m_geometry holds the new value, so that anything rebuilt from it sees the
    // new geometry.
    m_actor.shapes_changed();
    return true;
}

// This and the getters below answer false and leave out untouched when the shape has another type.
bool ShapeImpl::getSphereGeometry(PxSphereGeometry &out) const
{
    if (m_geometry.getType() != PxGeometryType::eSPHERE) {
        return false;
    }
    out = m_geometry.sphere();
    return true;
}
bool ShapeImpl::getBoxGeometry(PxBoxGeometry &out) const
{
    if (m_geometry.getType() != PxGeometryType::eBOX) {
        return false;
    }
    out = m_geometry.box();
    return true;
}
bool ShapeImpl::getCapsuleGeometry(PxCapsuleGeometry &out) const
{
    if (m_geometry.getType() != PxGeometryType::eCAPSULE) {
        return false;
    }
    out = m_geometry.capsule();
    return true;
}
bool ShapeImpl::getPlaneGeometry(PxPlaneGeometry &out) const
{
    if (m_geometry.getType() != PxGeometryType::ePLANE) {
        return false;
    }
    out = m_geometry.plane();
    return true;
}
// The copy carries the mesh pointer, but no reference is taken here on the caller's behalf.
bool ShapeImpl::getConvexMeshGeometry(PxConvexMeshGeometry &out) const
{
    if (m_geometry.getType() != PxGeometryType::eCONVEXMESH) {
        return false;
    }
    out = m_geometry.convexMesh();
    return true;
}
bool ShapeImpl::getTriangleMeshGeometry(PxTriangleMeshGeometry &out) const
{
    if (m_geometry.getType() != PxGeometryType::eTRIANGLEMESH) {
        return false;
    }
    out = m_geometry.triangleMesh();
    return true;
}
bool ShapeImpl::getHeightFieldGeometry(PxHeightFieldGeometry &out) const
{
    if (m_geometry.getType() != PxGeometryType::eHEIGHTFIELD) {
        return false;
    }
    out = m_geometry.heightField();
    return true;
}

PxRigidActor *ShapeImpl::getActor() const
{
    return &m_actor.self;
}

void ShapeImpl::setContactOffset(PxReal offset)
{
    m_actor.wait_for_step("PxShape::setContactOffset");
    m_contact_offset = offset;
}

void ShapeImpl::setLocalPose(const PxTransform &pose)
{
    m_actor.wait_for_step("PxShape::setLocalPose");
    if (!pose.isValid()) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxShape::setLocalPose: pose is not valid");
        return;
    }
    m_local_pose = pose;
    // A shape outside the actor's compound (a query-only shape, such as a vehicle's wheel moved every substep)
    // changes nothing Bullet holds: queries read the pose from the shape.
    if (collides())
        m_actor.place_compound_children();
}

// The pairs are forgotten because their filter answers came from the old data. The new stamp is
// given even when the actor is in no scene.
void ShapeImpl::setSimulationFilterData(const PxFilterData &data)
{
    m_actor.wait_for_step("PxShape::setSimulationFilterData");
    m_simulation_filter = data;
    m_actor.shape_stamp = m_actor.physics.next_shape_stamp();
    if (m_actor.scene) {
        m_actor.scene->forget_shape_pairs(*this, false);
        m_actor.scene->actor_collision_changed(m_actor);
    }
}

// Edits a copy and passes it on, so the rule in setFlags applies here too. To turn a simulation
// shape into a trigger, clear eSIMULATION_SHAPE first; setting eTRIGGER_SHAPE before that is
// refused.
void ShapeImpl::setFlag(PxShapeFlag::Enum flag, bool value)
{
    PxShapeFlags flags = m_flags;
    if (value) {
        flags.set(flag);
    } else {
        flags.clear(flag);
    }
    setFlags(flags);
}

void ShapeImpl::setFlags(PxShapeFlags flags)
{
    m_actor.wait_for_step("PxShape::setFlags");
    if (flags.isSet(PxShapeFlag::eSIMULATION_SHAPE) && flags.isSet(PxShapeFlag::eTRIGGER_SHAPE)) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER,
                  "PxShape::setFlags: a shape cannot be a simulation shape and a trigger shape at once");
        return;
    }
    // Compares just the simulation and trigger bits, mask 5. Going from 11 to 3 drops
    // eVISUALIZATION and leaves 1 on both sides, so the collision shapes stay as they are and the
    // scene is told of a query change alone.
    const bool collision_changed =
        (flags & PxShapeFlags(static_cast<PxU8>(PxShapeFlag::eSIMULATION_SHAPE | PxShapeFlag::eTRIGGER_SHAPE))) !=
        (m_flags & PxShapeFlags(static_cast<PxU8>(PxShapeFlag::eSIMULATION_SHAPE | PxShapeFlag::eTRIGGER_SHAPE)));
    m_flags = flags;
    if (collision_changed) {
        if (m_actor.scene) {
            m_actor.scene->forget_shape_pairs(*this, false);
        }
        m_actor.shapes_changed();
    } else if (m_actor.scene) {
        m_actor.scene->query_shapes_changed(m_actor);
    }
}

// Unchecked part shared by the constructor and setMaterials. New references are taken before old
// ones are released, so a material in both lists survives. A material listed twice is counted
// twice, matching one release per entry.
void ShapeImpl::set_materials(PxMaterial *const *materials, PxU16 count)
{
    std::vector<MaterialImpl *> next;
    for (PxU16 i = 0; i < count; ++i) {
        auto *m = static_cast<MaterialImpl *>(materials[i]);
        m->add_reference();
        next.push_back(m);
    }
    for (MaterialImpl *m : m_materials) {
        m->release_reference();
    }
    m_materials = std::move(next);
}

void ShapeImpl::setMaterials(PxMaterial *const *materials, PxU16 count)
{
    m_actor.wait_for_step("PxShape::setMaterials");
    // The null and count tests come first so that any_of never walks a missing array.
    if (!materials || count == 0 || count > 128 ||
        std::any_of(materials, materials + count, [](PxMaterial *m) { return m == nullptr; })) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "PxShape::setMaterials: 1 to 128 materials, none null");
        return;
    }
    set_materials(materials, count);
}

// Copies a window of the list without taking references. With 5 materials, start 4 and room for 2
// it returns 1; a start past the end returns 0.
PxU32 ShapeImpl::getMaterials(PxMaterial **out_buffer, PxU32 buffer_size, PxU32 start_index) const
{
    PxU32 n = 0;
    for (PxU32 i = start_index; i < m_materials.size() && n < buffer_size; ++i) {
        out_buffer[n++] = m_materials[i];
    }
    return n;
}

} // namespace ironfern::px_detail
