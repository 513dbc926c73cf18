/*
 * Turns PhysX shapes and movers into coloured lines appended to a LineObject. Vehicles resolve to
 * their bodies, bodies to their shapes, and shapes to a geometry with a world pose; draw_geometry
 * then picks the drawing for the geometry type. Meshes and height fields are expanded here edge by
 * edge, while spheres, capsules and boxes go to the LineObject's own calls. The observer matters
 * only to height fields, which are drawn finely around it. A mover is drawn from its own
 * dimensions rather than from a shape. No state is kept between calls.
 */
#include "physics/physics_debug_drawing.h"

#include "physics/mover.h"
#include "physics/physics_services.h"
#include "physics/vehicle.h"
#include "platform/physx/px_actor.h"
#include "platform/physx/px_shape.h"
#include "scene/line_object.h"

#include <cmath>

namespace ironfern {
namespace physics_debug_drawing_detail {

constexpr i32 SPHERE_SEGMENTS = 20;
constexpr i32 SPHERE_PARTS = 2;
constexpr i32 CAPSULE_SEGMENTS = 20;
constexpr i32 CAPSULE_RINGS = 4;
constexpr i32 CAPSULE_BARS = 10;
constexpr i32 MOVER_SEGMENTS = 40;
constexpr i32 MOVER_BARS = 12;
// Divides the sample count of each side to give the coarse step, so it sets the density of the
// coarse grid rather than an exact number of cells.
constexpr u32 HEIGHT_FIELD_CELLS = 32;
// In samples to each side of the observer, not in world units. It is signed because subtracting it
// from a sample index may go below zero.
constexpr i64 FINE_REACH = 200;
constexpr f32 LARGEST = 3.4028235e38f;
constexpr f32 RING_STEP = 0.2f;

Vector3 row(const Matrix4x4 &m, u32 r)
{
    // With row vectors, rows 0 to 2 are the axes of the frame and row 3 is its position.
    return {m.m[4 * r], m.m[4 * r + 1], m.m[4 * r + 2]};
}

Vector3 add(const Vector3 &a, const Vector3 &b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

Vector3 scaled(const Vector3 &v, f32 s)
{
    return {v.x * s, v.y * s, v.z * s};
}

f32 dot(const Vector3 &a, const Vector3 &b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// A point of the shape's frame in the world: p x M (row vectors).
Vector3 placed(const Matrix4x4 &m, const PxVec3 &p)
{
    const f32 *e = m.m;
    return {p.x * e[0] + p.y * e[4] + p.z * e[8] + e[12], p.x * e[1] + p.y * e[5] + p.z * e[9] + e[13],
            p.x * e[2] + p.y * e[6] + p.z * e[10] + e[14]};
}

// The mesh scale works along the axes of its rotation.
PxVec3 mesh_scaled(const PxMeshScale &scale, const PxVec3 &v)
{
    // Rotates into the scale's frame, scales there and rotates back. With a scale of (2, 1, 1) and
    // a quarter turn about z, the mesh's y axis lands on the frame's x axis, so (0, 1, 0) becomes
    // (0, 2, 0) and (1, 0, 0) stays as it is.
    const PxQuat r = scale.rotation.getNormalized();
    const PxVec3 in_frame = r.rotate(v);
    return r.rotateInv(PxVec3(in_frame.x * scale.scale.x, in_frame.y * scale.scale.y, in_frame.z * scale.scale.z));
}

void draw_convex(const PxConvexMeshGeometry &g, const Matrix4x4 &m, u32 colour, LineObject &lines)
{
    const PxConvexMesh *mesh = g.convexMesh;
    if (!mesh)
        return;
    const PxVec3 *vertices = mesh->getVertices();
    const PxU8 *indices = mesh->getIndexBuffer();
    const PxU32 vertex_count = mesh->getNbVertices();
    if (!vertices || !indices)
        return;
    for (PxU32 p = 0; p < mesh->getNbPolygons(); ++p) {
        PxHullPolygon polygon;
        if (!mesh->getPolygonData(p, polygon))
            continue;
        const PxU32 n = polygon.mNbVerts;
        // The modulo closes the outline: with four vertices, k = 3 joins the last to the first.
        // Neighbouring faces each draw the edge they share. An index out of range drops only the
        // edges that use it.
        for (PxU32 k = 0; k < n; ++k) {
            const PxU8 a = indices[polygon.mIndexBase + k];
            const PxU8 b = indices[polygon.mIndexBase + (k + 1) % n];
            if (a >= vertex_count || b >= vertex_count)
                continue;
            lines.add_line(placed(m, mesh_scaled(g.scale, vertices[a])), placed(m, mesh_scaled(g.scale, vertices[b])),
                           colour);
        }
    }
}

void draw_triangles(const PxTriangleMeshGeometry &g, const Matrix4x4 &m, u32 colour, LineObject &lines)
{
    const PxTriangleMesh *mesh = g.triangleMesh;
    if (!mesh)
        return;
    const PxVec3 *vertices = mesh->getVertices();
    const void *triangles = mesh->getTriangles();
    if (!vertices || !triangles)
        return;
    // The index buffer is untyped and its width depends on this flag; reading it at the wrong
    // width would give meaningless corners.
    const bool short_indices = mesh->getTriangleMeshFlags().isSet(PxTriangleMeshFlag::e16_BIT_INDICES);
    const PxU32 vertex_count = mesh->getNbVertices();
    auto index = [&](PxU32 i) {
        return short_indices ? PxU32(static_cast<const PxU16 *>(triangles)[i]) : static_cast<const PxU32 *>(triangles)[i];
    };
    for (PxU32 t = 0; t < mesh->getNbTriangles(); ++t) {
        PxU32 corner[3];
        bool inside = true;
        // Triangle 2 reads indices 6, 7 and 8. All three are checked before a vertex is fetched,
        // and one bad corner drops the whole triangle.
        for (PxU32 k = 0; k < 3; ++k) {
            corner[k] = index(3 * t + k);
            inside = inside && corner[k] < vertex_count;
        }
        if (!inside)
            continue;
        Vector3 p[3];
        for (PxU32 k = 0; k < 3; ++k)
            p[k] = placed(m, mesh_scaled(g.scale, vertices[corner[k]]));
        lines.add_line(p[0], p[1], colour);
        lines.add_line(p[1], p[2], colour);
        lines.add_line(p[2], p[0], colour);
    }
}

// Sample-space coordinate of the observer clamped to the field's range of samples along one axis.
i64 clamped_sample(f32 coordinate, u32 count)
{
    // Clamped as a float before the cast, since converting a value i64 cannot hold is undefined.
    // With 64 samples, 12.7 gives 12, -3.2 gives 0 and 70.4 gives 63. count must not be 0, or
    // count - 1 wraps.
    const f32 c = std::floor(coordinate);
    const f32 last = f32(count - 1);
    return i64(c < 0.0f ? 0.0f : (c > last ? last : c));
}

void draw_height_field(const PxHeightFieldGeometry &g, const Matrix4x4 &m, u32 colour, LineObject &lines,
                       const Matrix4x4 &observer)
{
    const PxHeightField *field = g.heightField;
    if (!field)
        return;
    // Below two samples on a side there is no cell to draw. The check also keeps count - 1 at 1 or
    // more in the code below.
    const u32 rows = field->getNbRows(), columns = field->getNbColumns();
    if (rows < 2 || columns < 2)
        return;
    // The observer in sample space: the pose's axes are orthonormal, so its inverse is the transposed rotation.
    const Vector3 o = row(observer, 3);
    // Offset from the field's origin; its dot product with each axis, divided by that axis's
    // scale, gives a position in samples.
    const Vector3 d = {o.x - m.m[12], o.y - m.m[13], o.z - m.m[14]};
    const f32 oi = dot(d, row(m, 0)) / g.rowScale;
    const f32 oh = dot(d, row(m, 1)) / g.heightScale;
    const f32 oj = dot(d, row(m, 2)) / g.columnScale;
    // Written as a negated range test so that NaN fails it too. A scale of zero yields infinity or
    // NaN, and then nothing is drawn.
    for (const f32 c : {oi, oh, oj})
        if (!(c > -LARGEST && c < LARGEST))
            return;

    // Rows run along the shape's x axis, columns along z and heights along y.
    auto point = [&](u32 i, u32 j) {
        const f32 h = field->getHeight(PxReal(i), PxReal(j));
        return placed(m, PxVec3(f32(i) * g.rowScale, h * g.heightScale, f32(j) * g.columnScale));
    };
    // Cells from (i0, j0) while a whole cell fits before (i1, j1), j outside.
    auto grid = [&](u32 i0, u32 i1, u32 si, u32 j0, u32 j1, u32 sj) {
        for (u32 j = j0; j + sj <= j1; j += sj)
            for (u32 i = i0; i + si <= i1; i += si) {
                // A cell draws two of its sides and the diagonal between b and c. Its other two
                // sides are drawn by the next cells along i and j, so the grid's far borders have
                // no lines of their own.
                const Vector3 a = point(i, j), b = point(i + si, j), c = point(i, j + sj);
                lines.add_line(a, b, colour);
                lines.add_line(b, c, colour);
                lines.add_line(c, a, colour);
            }
    };
    // Coarse over everything; a field of fewer than 32 samples steps by one.
    const u32 si = rows / HEIGHT_FIELD_CELLS > 0 ? rows / HEIGHT_FIELD_CELLS : 1;
    const u32 sj = columns / HEIGHT_FIELD_CELLS > 0 ? columns / HEIGHT_FIELD_CELLS : 1;
    // With 100 rows the step is 3 and 33 cells end exactly at sample 99. With 70 rows the step is
    // 2 and the cells end at sample 68, because the remaining single sample does not make a whole
    // cell.
    grid(0, rows - 1, si, 0, columns - 1, sj);
    // Fine near the observer.
    const i64 ci = clamped_sample(oi, rows), cj = clamped_sample(oj, columns);
    // Brings a signed sample index back into 0 to count - 1 before it becomes unsigned; a negative
    // one would otherwise wrap to a huge index.
    auto within = [](i64 v, u32 count) { return u32(v < 0 ? 0 : (v > i64(count - 1) ? i64(count - 1) : v)); };
    // With 1000 rows and the observer at row 50 this covers rows 0 to 250. An observer beside the
    // field was clamped to its border, so the fine patch lies against that border. At most 400 by
    // 400 cells of three lines are added, up to 480000 lines on top of the coarse grid.
    grid(within(ci - FINE_REACH, rows), within(ci + FINE_REACH, rows), 1, within(cj - FINE_REACH, columns),
         within(cj + FINE_REACH, columns), 1);
}

} // namespace physics_debug_drawing_detail

namespace pdd = physics_debug_drawing_detail;

void draw_geometry(const PxGeometryHolder &geometry, const PxTransform &pose, u32 colour, LineObject &lines,
                   const Matrix4x4 &observer)
{
    const Matrix4x4 m = pose_to_matrix(pose);
    const Vector3 at = pdd::row(m, 3);
    switch (geometry.getType()) {
    case PxGeometryType::eSPHERE:
        lines.add_sphere(at, geometry.sphere().radius, pdd::SPHERE_SEGMENTS, pdd::SPHERE_PARTS, colour);
        break;
    case PxGeometryType::eCAPSULE: {
        // A PhysX capsule lies along its local x axis, and halfHeight reaches from the centre to
        // the middle of an end cap, not to its tip.
        const Vector3 half = pdd::scaled(pdd::row(m, 0), geometry.capsule().halfHeight);
        lines.add_capsule(pdd::add(at, pdd::scaled(half, -1.0f)), pdd::add(at, half), geometry.capsule().radius,
                          pdd::CAPSULE_SEGMENTS, pdd::CAPSULE_RINGS, pdd::CAPSULE_BARS, colour);
        break;
    }
    case PxGeometryType::eBOX: {
        const PxVec3 &e = geometry.box().halfExtents;
        lines.add_box(m, {e.x, e.y, e.z}, colour);
        break;
    }
    case PxGeometryType::eCONVEXMESH: pdd::draw_convex(geometry.convexMesh(), m, colour, lines); break;
    case PxGeometryType::eTRIANGLEMESH: pdd::draw_triangles(geometry.triangleMesh(), m, colour, lines); break;
    case PxGeometryType::eHEIGHTFIELD:
        pdd::draw_height_field(geometry.heightField(), m, colour, lines, observer);
        break;
    default: break; // planes are endless
    }
}

void draw_shape(const PxShape &shape, u32 colour, LineObject &lines, const Matrix4x4 &observer)
{
    const PxRigidActor *actor = shape.getActor();
    // The product applies the shape's local pose first and the actor's pose second; swapping them
    // would misplace every shape that has an offset. Without an actor the local pose is taken as
    // the world pose.
    const PxTransform world = actor ? actor->getGlobalPose() * shape.getLocalPose() : shape.getLocalPose();
    draw_geometry(shape.getGeometry(), world, colour, lines, observer);
}

void draw_actor_shapes(const PxRigidActor &actor, u32 colour, LineObject &lines, const Matrix4x4 &observer)
{
    PxShape *shapes[16];
    const PxU32 count = actor.getNbShapes();
    // Fetched in batches of 16 so that a fixed array serves any number of shapes: 35 shapes take
    // three rounds of 16, 16 and 3.
    for (PxU32 start = 0; start < count; start += 16) {
        const PxU32 got = actor.getShapes(shapes, 16, start);
        for (PxU32 i = 0; i < got; ++i)
            draw_shape(*shapes[i], colour, lines, observer);
    }
}

void draw_vehicle_shapes(const Vehicle *const *vehicles, u32 count, LineObject &lines, const Matrix4x4 &observer)
{
    // Null entries and vehicles without a body are skipped, so the array may have gaps.
    for (u32 i = 0; i < count; ++i)
        if (const PxRigidDynamic *body = vehicles[i] ? vehicles[i]->body() : nullptr)
            draw_actor_shapes(*body, physics_debug_colour::VEHICLE, lines, observer);
}

void draw_mover(const Mover &mover, LineObject &lines)
{
    namespace colour = physics_debug_colour;
    const f32 radius = mover.capsule_radius();
    const f32 skin = mover.radius(); // radius and contact offset
    const f32 half = mover.cylinder_height() * 0.5f;
    const Vector3 up = mover.up();
    const Vector3 foot = mover.position();
    // The position is the foot point, where the outer capsule touches the ground. With radius 0.3,
    // skin 0.35 and cylinder height 1.2, the centre is 0.95 above the foot and the cap centres are
    // at 0.35 and 1.55; the outer capsule spans 0 to 1.9, the inner one 0.05 to 1.85.
    const Vector3 centre = pdd::add(foot, pdd::scaled(up, skin + half));
    const Vector3 low = pdd::add(centre, pdd::scaled(up, -half));
    const Vector3 high = pdd::add(centre, pdd::scaled(up, half));
    lines.add_capsule(low, high, radius, pdd::MOVER_SEGMENTS, pdd::CAPSULE_RINGS, pdd::MOVER_BARS,
                      colour::MOVER_CAPSULE);
    lines.add_capsule(low, high, skin, pdd::MOVER_SEGMENTS, pdd::CAPSULE_RINGS, pdd::MOVER_BARS, colour::MOVER_SKIN);
    // The cross through the centre follows the world x and y axes, whatever the mover's up
    // direction is.
    lines.add_line({centre.x - radius, centre.y, centre.z}, {centre.x + radius, centre.y, centre.z},
                   colour::MOVER_MARKS);
    lines.add_line({centre.x, centre.y - radius, centre.z}, {centre.x, centre.y + radius, centre.z},
                   colour::MOVER_MARKS);
    lines.add_arrow(pdd::add(low, pdd::scaled(up, -radius)), centre, 0.1f, 0.025f, colour::MOVER_MARKS);
    const u32 ring_colour = mover.standing() ? colour::MOVER_STANDING : colour::MOVER_NOT_STANDING;
    // A bounded count of rings: a huge or broken radius must not flood the lines.
    u32 rings = 0;
    // Rings shrink from twice the skin radius: a skin of 0.35 gives radii of about 0.7, 0.5, 0.3
    // and 0.1. For an infinite or very large r, subtracting the step leaves r unchanged, so only
    // the count ends the loop; a NaN draws no ring.
    for (f32 r = 2.0f * skin; r > 0.0f && rings < u32(LineObject::MAX_COUNT); r -= pdd::RING_STEP, ++rings)
        lines.add_circle(foot, r, up, pdd::MOVER_SEGMENTS, ring_colour);
}

} // namespace ironfern
