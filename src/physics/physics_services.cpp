/*
 * Answers questions about an actor's collision shapes by reading the simulation library afresh on
 * each call; nothing is cached. The shape queries go through shape_at, then ask the shape for the
 * geometry of one kind, which doubles as the test that it is of that kind. World poses pass
 * through pose_to_matrix, and meshes get their scale multiplied in ahead of it. The ray test walks
 * the same shape list but keeps its running best in the caller's result.
 */
#include "physics/physics_services.h"

#include "physics/actor.h"
#include "platform/physx/px_actor.h"
#include "platform/physx/px_geometry_query.h"
#include "platform/physx/px_shape.h"

#include <cmath>

namespace ironfern {

namespace physics_services_detail {

// The shape at index, with the world pose it stands at; null past the list.
PxShape *shape_at(const Actor *actor, u32 index, PxTransform *world = nullptr)
{
    // The bound is tested before the library is asked; an actor without shapes fails even for
    // index 0, since 0 >= 0.
    if (!actor || !actor->rigid || index >= actor->rigid->getNbShapes())
        return nullptr;
    PxShape *shape = nullptr;
    // Fetches one pointer starting at index, so no buffer for the whole list is needed. shape
    // stays null if nothing is written.
    actor->rigid->getShapes(&shape, 1, index);
    // The library's product applies its right side first: shape to actor, then actor to world.
    // Without a shape, world is left unset, so callers must test the shape before reading it.
    if (shape && world)
        *world = actor->rigid->getGlobalPose() * shape->getLocalPose();
    return shape;
}

// With row vectors a acts first and b second, the reverse of the reading order of the library's
// pose product.
Matrix4x4 multiply(const Matrix4x4 &a, const Matrix4x4 &b)
{
    Matrix4x4 out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out.m[4 * r + c] = a.m[4 * r] * b.m[c] + a.m[4 * r + 1] * b.m[4 + c] + a.m[4 * r + 2] * b.m[8 + c] +
                               a.m[4 * r + 3] * b.m[12 + c];
    return out;
}

// M diag(scale) M^T, M the rotation of the scale, as a matrix with no translation.
Matrix4x4 mesh_scale_matrix(const PxMeshScale &scale)
{
    // A vertex is turned into the scale's axes, stretched and turned back. Scale (2, 1, 1) with a
    // quarter turn about z gives rows (0, 1, 0) and (-1, 0, 0) here, and so diag(1, 2, 1): the
    // stretch lands on y.
    const Matrix4x4 m = pose_to_matrix(PxTransform(PxVec3(0.0f), scale.rotation));
    Matrix4x4 out = Matrix4x4::identity();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out.m[4 * r + c] = m.m[4 * r] * scale.scale.x * m.m[4 * c] + m.m[4 * r + 1] * scale.scale.y * m.m[4 * c + 1] +
                               m.m[4 * r + 2] * scale.scale.z * m.m[4 * c + 2];
    return out;
}

} // namespace physics_services_detail

namespace psd = physics_services_detail;

Matrix4x4 pose_to_matrix(const PxTransform &pose)
{
    const f32 x = pose.q.x, y = pose.q.y, z = pose.q.z, w = pose.q.w;
    const f32 n = x * x + y * y + z * z + w * w;
    // Dividing by the squared length normalises without a square root: (0, 0, 2, 2) has n = 8 and
    // s = 0.25, giving the same quarter turn as its unit form. For n = 0 any finite s would do, as
    // every product is zero; 1 avoids the division.
    const f32 s = n == 0.0f ? 1.0f : 2.0f / n;
    const f32 xs = x * s, ys = y * s, zs = z * s;
    return Matrix4x4{{1.0f - y * ys - z * zs, x * ys + w * zs, x * zs - w * ys, 0.0f,
                      x * ys - w * zs, 1.0f - x * xs - z * zs, y * zs + w * xs, 0.0f,
                      x * zs + w * ys, y * zs - w * xs, 1.0f - x * xs - y * ys, 0.0f,
                      pose.p.x, pose.p.y, pose.p.z, 1.0f}};
}

// 0 is also the sphere's type, so a caller that must tell a sphere from a missing shape needs
// sphere_shape.
int shape_geometry_type(const Actor *actor, u32 index)
{
    const PxShape *shape = psd::shape_at(actor, index);
    return shape ? int(shape->getGeometryType()) : 0;
}

int sphere_shape(const Actor *actor, u32 index, SphereShapeRecord *out)
{
    PxTransform world;
    const PxShape *shape = psd::shape_at(actor, index, &world);
    PxSphereGeometry g;
    if (!shape || !out || !shape->getSphereGeometry(g))
        return 0;
    out->world = pose_to_matrix(world);
    out->radius = g.radius;
    return 1;
}

int capsule_shape(const Actor *actor, u32 index, CapsuleShapeRecord *out)
{
    PxTransform world;
    const PxShape *shape = psd::shape_at(actor, index, &world);
    PxCapsuleGeometry g;
    if (!shape || !out || !shape->getCapsuleGeometry(g))
        return 0;
    out->world = pose_to_matrix(world);
    out->radius = g.radius;
    // Measured along the shape's local x axis from the centre to the centre of a cap, without the
    // radius: radius 0.5 and half height 1 make a capsule 3 long.
    out->half_height = g.halfHeight;
    return 1;
}

int box_shape(const Actor *actor, u32 index, BoxShapeRecord *out)
{
    PxTransform world;
    const PxShape *shape = psd::shape_at(actor, index, &world);
    PxBoxGeometry g;
    if (!shape || !out || !shape->getBoxGeometry(g))
        return 0;
    out->world = pose_to_matrix(world);
    out->half_extents[0] = g.halfExtents.x;
    out->half_extents[1] = g.halfExtents.y;
    out->half_extents[2] = g.halfExtents.z;
    return 1;
}

int triangle_mesh_shape(const Actor *actor, u32 index, ShapeMeshData *out)
{
    PxTransform world;
    const PxShape *shape = psd::shape_at(actor, index, &world);
    PxTriangleMeshGeometry g;
    if (!shape || !out || !shape->getTriangleMeshGeometry(g) || !g.triangleMesh)
        return 0;
    const PxTriangleMesh &mesh = *g.triangleMesh;
    // Points into the library's own arrays; nothing is copied.
    out->indices = mesh.getTriangles();
    out->primitive_count = mesh.getNbTriangles();
    // Bytes per index, three indices to a triangle: 10 triangles with 16-bit indices take 60
    // bytes.
    out->index_size = mesh.getTriangleMeshFlags().isSet(PxTriangleMeshFlag::e16_BIT_INDICES) ? 2 : 4;
    out->vertices = mesh.getVertices();
    out->vertex_stride = 12;
    // The scale must come first, because it is defined in the mesh's own space.
    out->transform = psd::multiply(psd::mesh_scale_matrix(g.scale), pose_to_matrix(world));
    return 1;
}

int convex_mesh_shape(const Actor *actor, u32 index, ShapeMeshData *out)
{
    PxTransform world;
    const PxShape *shape = psd::shape_at(actor, index, &world);
    PxConvexMeshGeometry g;
    if (!shape || !out || !shape->getConvexMeshGeometry(g) || !g.convexMesh)
        return 0;
    const PxConvexMesh &mesh = *g.convexMesh;
    out->indices = mesh.getIndexBuffer();
    // Polygons differ in vertex count, so the index buffer cannot be read in threes. Corner i of a
    // polygon is indices[base + i], with base and count from the two functions below.
    out->primitive_count = mesh.getNbPolygons();
    out->index_size = 1;
    out->vertices = mesh.getVertices();
    out->vertex_stride = 12;
    out->transform = psd::multiply(psd::mesh_scale_matrix(g.scale), pose_to_matrix(world));
    return 1;
}

u32 convex_polygon_vertex_count(const Actor *actor, u32 index, u32 polygon)
{
    const PxShape *shape = psd::shape_at(actor, index);
    PxConvexMeshGeometry g;
    PxHullPolygon data;
    if (!shape || !shape->getConvexMeshGeometry(g) || !g.convexMesh || !g.convexMesh->getPolygonData(polygon, data))
        return 0;
    return data.mNbVerts;
}

// 0 can also be a real base, so failure shows only in the vertex count.
u32 convex_polygon_index_base(const Actor *actor, u32 index, u32 polygon)
{
    const PxShape *shape = psd::shape_at(actor, index);
    PxConvexMeshGeometry g;
    PxHullPolygon data;
    if (!shape || !shape->getConvexMeshGeometry(g) || !g.convexMesh || !g.convexMesh->getPolygonData(polygon, data))
        return 0;
    return data.mIndexBase;
}

int height_field_shape(const Actor *actor, u32 index, HeightFieldShapeRecord *out)
{
    const PxShape *shape = psd::shape_at(actor, index);
    PxHeightFieldGeometry g;
    if (!shape || !out || !shape->getHeightFieldGeometry(g) || !g.heightField)
        return 0;
    out->rows = g.heightField->getNbRows();
    out->columns = g.heightField->getNbColumns();
    out->row_scale = g.rowScale;
    out->column_scale = g.columnScale;
    return 1;
}

int height_field_point(const Actor *actor, u32 index, f32 row, f32 column, Vector3 *out)
{
    PxTransform world;
    const PxShape *shape = psd::shape_at(actor, index, &world);
    PxHeightFieldGeometry g;
    if (!shape || !out || !shape->getHeightFieldGeometry(g) || !g.heightField)
        return 0;
    // The height is looked up in grid units, before any scale. Row 2.5 with a row scale of 4
    // samples at 2.5 but lies at local x = 10.
    const f32 h = g.heightField->getHeight(row, column);
    const PxVec3 local(row * g.rowScale, h * g.heightScale, column * g.columnScale);
    const Matrix4x4 m = pose_to_matrix(world);
    out->x = local.x * m.m[0] + local.y * m.m[4] + local.z * m.m[8] + m.m[12];
    out->y = local.x * m.m[1] + local.y * m.m[5] + local.z * m.m[9] + m.m[13];
    out->z = local.x * m.m[2] + local.y * m.m[6] + local.z * m.m[10] + m.m[14];
    return 1;
}

void raycast_actor(const Actor &actor, ActorRaycastResult &out, const Vector3 &origin, const Vector3 &direction,
                   f32 max_distance)
{
    // Filled before the early return, so the result is valid for an actor without a body. distance
    // starts as the ray's limit and shrinks with each accepted hit.
    out = ActorRaycastResult{false, max_distance, {0.0f, 0.0f, 0.0f}, 0xffffffffu};
    if (!actor.rigid)
        return;
    // The library expects a direction of unit length; it is passed on as given.
    const PxVec3 from(origin.x, origin.y, origin.z), along(direction.x, direction.y, direction.z);
    const u32 count = actor.rigid->getNbShapes();
    for (u32 i = 0; i < count; ++i) {
        PxShape *shape = nullptr;
        actor.rigid->getShapes(&shape, 1, i);
        PxRaycastHit hit;
        // Later shapes are searched only up to the best hit so far. With a limit of 10 and shapes
        // at 7, 4 and 4, the second wins and the third fails 4 < 4. A hit exactly at max_distance
        // is dropped too.
        if (!shape || !PxShapeRaycast(*shape, *actor.rigid, from, along, out.distance,
                                      PxHitFlags(static_cast<PxU16>(PxHitFlag::eNORMAL | PxHitFlag::eDISTANCE)), hit) ||
            !(hit.distance < out.distance))
            continue;
        out.hit = true;
        out.distance = hit.distance;
        out.normal = Vector3{hit.normal.x, hit.normal.y, hit.normal.z};
        // Clears the index of a farther mesh hit, which would otherwise stick to a nearer sphere
        // or box.
        out.material_index = 0xffffffffu;
        PxHeightFieldGeometry field;
        PxTriangleMeshGeometry mesh;
        if (shape->getHeightFieldGeometry(field) && field.heightField)
            out.material_index = field.heightField->getTriangleMaterialIndex(hit.faceIndex);
        else if (shape->getTriangleMeshGeometry(mesh) && mesh.triangleMesh)
            out.material_index = mesh.triangleMesh->getTriangleMaterialIndex(hit.faceIndex);
    }
}

} // namespace ironfern
