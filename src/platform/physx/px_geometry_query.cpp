/*
 * Answers sweeps, overlaps and penetration depths between single geometries, and between a convex
 * geometry and triangles. Pairs of spheres and capsules are reduced to segments with a radius and
 * solved in closed form for sweeps and penetration; other convex pairs become temporary Bullet
 * shapes measured by its closest-point detector. Sweeps step forward by repeated distance
 * measurements. Meshes and height fields are taken apart into world-space triangles, filtered by
 * bounding boxes and then tested one by one. The queries keep no state between calls.
 */
#include "platform/physx/px_geometry_query.h"

#include "platform/physx/px_bullet_internal.h"

#include <BulletCollision/CollisionShapes/btTriangleShape.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkEpaPenetrationDepthSolver.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkPairDetector.h>
#include <BulletCollision/NarrowPhaseCollision/btPointCollector.h>
#include <BulletCollision/NarrowPhaseCollision/btVoronoiSimplexSolver.h>
#include <LinearMath/btConvexHullComputer.h>
#include <btBulletCollisionCommon.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace ironfern {
namespace px_geometry_query_detail {

using px_detail::to_bt;
using px_detail::to_px;

// Sweeps stop advancing once the gap is below this; the answer is then within it of the true touch.
constexpr PxReal SWEEP_TOLERANCE = 1e-5f;
// Caps the distance measurements of one sweep; a sweep that has not come within the tolerance by
// then answers no hit.
constexpr int SWEEP_ITERATIONS = 64;

// A convex geometry as Bullet sees it. Margins are exactly the rounded part of spheres and capsules and 0
// elsewhere, so that distances are the geometries' own.
struct ConvexShape {
    std::unique_ptr<btConvexShape> shape;
    // The Bullet shape's frame within the geometry's.
    btTransform offset = btTransform::getIdentity();
};

// Turns the vertex into the frame of the scale axes, multiplies there and turns it back. Without a
// rotation this is a plain product: (1, 2, 3) scaled by (2, 1, 1) gives (2, 2, 3).
PxVec3 scaled_vertex(const PxMeshScale &s, const PxVec3 &v)
{
    return s.rotation.rotateInv(s.scale.multiply(s.rotation.rotate(v)));
}

// Builds a Bullet shape for the four convex kinds. Planes, triangle meshes, height fields and
// convex meshes without vertices answer false, which callers turn into "no hit" or "no overlap".
bool make_convex(const PxGeometry &geometry, ConvexShape &out)
{
    switch (geometry.getType()) {
    case PxGeometryType::eSPHERE: {
        const auto &g = static_cast<const PxSphereGeometry &>(geometry);
        out.shape = std::make_unique<btSphereShape>(g.radius);
        return true;
    }
    case PxGeometryType::eCAPSULE: {
        const auto &g = static_cast<const PxCapsuleGeometry &>(geometry);
        // Bullet takes the full length of the cylinder, so a half height of 0.5 is passed as 1.
        out.shape = std::make_unique<btCapsuleShapeX>(g.radius, 2.0f * g.halfHeight);
        return true;
    }
    case PxGeometryType::eBOX: {
        const auto &g = static_cast<const PxBoxGeometry &>(geometry);
        auto box = std::make_unique<btBoxShape>(to_bt(g.halfExtents));
        // Bullet stores a box shrunk by its margin; setting the margin to 0 gives the core its
        // full half extents again.
        box->setMargin(0.0f);
        out.shape = std::move(box);
        return true;
    }
    case PxGeometryType::eCONVEXMESH: {
        const auto &g = static_cast<const PxConvexMeshGeometry &>(geometry);
        if (!g.convexMesh || g.convexMesh->getNbVertices() == 0)
            return false;
        auto hull = std::make_unique<btConvexHullShape>();
        const PxVec3 *vertices = g.convexMesh->getVertices();
        // Passing false puts off the local bounds, which are then computed once after the loop
        // instead of at each point.
        for (PxU32 i = 0; i < g.convexMesh->getNbVertices(); ++i)
            hull->addPoint(to_bt(scaled_vertex(g.scale, vertices[i])), false);
        hull->recalcLocalAabb();
        hull->setMargin(0.0f);
        out.shape = std::move(hull);
        return true;
    }
    default: return false;
    }
}

// The corners are expected in world space already, so callers pair this shape with an identity
// transform.
std::unique_ptr<btTriangleShape> make_triangle(const PxTriangle &t)
{
    auto shape = std::make_unique<btTriangleShape>(to_bt(t.verts[0]), to_bt(t.verts[1]), to_bt(t.verts[2]));
    shape->setMargin(0.0f);
    return shape;
}

// Signed distance between two convex shapes (negative: penetration depth), the normal from b towards a and the
// nearest point on b.
struct Separation {
    // Stays false when the detector produced no result; the other fields then mean nothing and
    // callers must test this first.
    bool valid = false;
    PxReal distance = 0.0f;
    PxVec3 normal;
    PxVec3 point_on_b;
};

// GJK measures the gap while the shapes are apart, and the EPA solver supplies the depth once they
// overlap, which is why both are handed to the detector.
Separation separation(const btConvexShape &a, const btTransform &pose_a, const btConvexShape &b,
                      const btTransform &pose_b)
{
    btVoronoiSimplexSolver simplex;
    btGjkEpaPenetrationDepthSolver epa;
    btGjkPairDetector detector(&a, &b, &simplex, &epa);
    btDiscreteCollisionDetectorInterface::ClosestPointInput input;
    input.m_transformA = pose_a;
    input.m_transformB = pose_b;
    // A huge limit, so that far pairs still get a result: a sweep needs the size of the gap at its
    // start.
    input.m_maximumDistanceSquared = BT_LARGE_FLOAT;
    btPointCollector result;
    detector.getClosestPoints(input, result, nullptr);
    Separation s;
    if (!result.m_hasResult)
        return s;
    s.valid = true;
    s.distance = result.m_distance;
    s.normal = to_px(result.m_normalOnBInWorld).getNormalized();
    s.point_on_b = to_px(result.m_pointInWorld);
    return s;
}

// Spheres and capsules as a segment and a radius, for the exact closed forms.
bool as_segment(const PxGeometry &geometry, const PxTransform &pose, PxVec3 &p0, PxVec3 &p1, PxReal &radius)
{
    if (geometry.getType() == PxGeometryType::eSPHERE) {
        p0 = p1 = pose.p;
        radius = static_cast<const PxSphereGeometry &>(geometry).radius;
        return true;
    }
    if (geometry.getType() == PxGeometryType::eCAPSULE) {
        const auto &g = static_cast<const PxCapsuleGeometry &>(geometry);
        const PxVec3 axis = pose.q.getBasisVector0() * g.halfHeight;
        p0 = pose.p - axis;
        p1 = pose.p + axis;
        radius = g.radius;
        return true;
    }
    return false;
}

// Any unit vector across the segment, for segments that cross each other.
PxVec3 across(const PxVec3 &segment)
{
    // A zero-length segment is treated as pointing along +z, so two spheres with the same centre
    // get +y as their normal.
    const PxVec3 axis = segment.magnitudeSquared() > 0.0f ? segment.getNormalized() : PxVec3(0, 0, 1);
    // The helper axis must not be nearly parallel to the segment, or the cross product would
    // shrink towards zero and have no usable direction.
    const PxVec3 other = std::fabs(axis.x) < 0.9f ? PxVec3(1, 0, 0) : PxVec3(0, 1, 0);
    return axis.cross(other).getNormalized();
}

// Finds the closest points of the two segments and takes both radii off their distance. Spheres of
// radius 1 at x = 3 (a) and x = 0 (b) give a length of 3, a distance of 1, the normal (1, 0, 0)
// and the point (1, 0, 0) on b.
Separation segment_separation(const PxVec3 &a0, const PxVec3 &a1, PxReal ra, const PxVec3 &b0, const PxVec3 &b1,
                              PxReal rb)
{
    PxReal s, t;
    closest_segment_parameters(a0, a1, b0, b1, s, t);
    const PxVec3 pa = a0 + (a1 - a0) * s, pb = b0 + (b1 - b0) * t;
    const PxVec3 between = pa - pb;
    const PxReal length = between.magnitude();
    Separation out;
    out.valid = true;
    // When the segments meet, the difference has no direction to normalize, so a perpendicular of
    // a's segment serves as the normal.
    out.normal = length > 1e-12f ? between * (1.0f / length) : across(a1 - a0);
    out.distance = length - ra - rb;
    out.point_on_b = pb + out.normal * rb;
    return out;
}

// Owns the Bullet shape and holds its world transform; it has to outlive the separation calls that
// refer to the shape.
struct Posed {
    ConvexShape convex;
    btTransform pose;
};

bool make_posed(const PxGeometry &geometry, const PxTransform &pose, Posed &out)
{
    if (!make_convex(geometry, out.convex))
        return false;
    // Applied right to left: the shape's frame goes into the geometry's, then into the world.
    out.pose = to_bt(pose) * out.convex.offset;
    return true;
}

// Conservative advancement: the moving shape advances by the gap over the closing speed until the gap is gone.
// separation_at(t) answers the separation with the moving shape t along the direction.
template <class F> bool advance(const PxVec3 &direction, PxReal max_distance, F &&separation_at, PxSweepHit &hit)
{
    // Example: a sphere of radius 1 at x = 0 moves along +x towards another at x = 5. The gap is 3
    // and the closing speed 1, so t becomes 2.999995; the next gap, about 0.000005, is within the
    // tolerance and the hit is reported there. For convex shapes the gap along the normal must be
    // closed before they can touch, so a step does not jump past the first contact.
    PxReal t = 0.0f;
    for (int i = 0; i < SWEEP_ITERATIONS; ++i) {
        const Separation s = separation_at(t);
        if (!s.valid)
            return false;
        if (s.distance <= SWEEP_TOLERANCE) {
            // Shapes that overlap at the start report distance 0 and a normal against the motion,
            // because a penetration normal may point elsewhere. Shapes that start apart but within
            // the tolerance also get distance 0, yet keep the measured normal.
            hit.distance = i == 0 && s.distance < 0.0f ? 0.0f : t;
            hit.normal = hit.distance == 0.0f && s.distance < 0.0f ? -direction : s.normal;
            hit.position = s.point_on_b;
            return true;
        }
        // The normal points from the target to the moving shape, so moving closer gives a positive
        // value. Sideways or receding motion cannot bring two convex shapes together, and stopping
        // here also keeps the division below from a zero or negative divisor.
        const PxReal closing = -direction.dot(s.normal);
        if (closing <= 1e-7f)
            return false;
        // Aiming at half the tolerance keeps the answer a hair short of the touch, so that a touch exactly at the
        // end of the reach is still found and a stop there leaves the shapes apart.
        t += (s.distance - 0.5f * SWEEP_TOLERANCE) / closing;
        if (t > max_distance)
            return false;
    }
    return false;
}

bool sweep_convex(const PxVec3 &direction, PxReal max_distance, const Posed &moving, const btConvexShape &target,
                  const btTransform &target_pose, PxSweepHit &hit)
{
    // Only the origin moves; the rotation stays that of the start pose for the whole sweep.
    auto at = [&](PxReal t) {
        btTransform pose = moving.pose;
        pose.setOrigin(pose.getOrigin() + to_bt(direction * t));
        return separation(*moving.convex.shape, pose, target, target_pose);
    };
    return advance(direction, max_distance, at, hit);
}

PxBounds3 bounds_of(const btConvexShape &shape, const btTransform &pose)
{
    btVector3 lo, hi;
    shape.getAabb(pose, lo, hi);
    return {to_px(lo), to_px(hi)};
}

// Boxes that merely share a face count as touching, so a contact at distance 0 still reaches the
// exact test.
bool boxes_touch(const PxBounds3 &a, const PxBounds3 &b)
{
    for (int i = 0; i < 3; ++i)
        if (a.minimum[i] > b.maximum[i] || b.minimum[i] > a.maximum[i])
            return false;
    return true;
}

PxBounds3 triangle_bounds(const PxTriangle &t)
{
    PxBounds3 b{t.verts[0], t.verts[0]};
    for (const PxVec3 &v : t.verts)
        for (int i = 0; i < 3; ++i) {
            b.minimum[i] = std::min(b.minimum[i], v[i]);
            b.maximum[i] = std::max(b.maximum[i], v[i]);
        }
    return b;
}

bool degenerate(const PxTriangle &t)
{
    // The cross product's length is twice the area, so the limit is 1e-10 for that length. Legs of
    // 1e-6 at a right angle give 1e-12 and are rejected, as their normal would be mostly rounding
    // noise.
    return (t.verts[1] - t.verts[0]).cross(t.verts[2] - t.verts[0]).magnitudeSquared() <= 1e-20f;
}

// The cheap rejections come first, so the Bullet shape and the detector run only for triangles
// whose box meets the geometry's. Exact contact counts as touching.
bool convex_touches_triangle(const Posed &posed, const PxBounds3 &bounds, const PxTriangle &triangle)
{
    if (degenerate(triangle) || !boxes_touch(bounds, triangle_bounds(triangle)))
        return false;
    const auto shape = make_triangle(triangle);
    const Separation s = separation(*posed.convex.shape, posed.pose, *shape, btTransform::getIdentity());
    return s.valid && s.distance <= 0.0f;
}

// Writes one page of the overlapping triangles' indices in ascending order. start_index counts
// overlaps to skip, not triangles: with overlaps 2, 5, 9 and 12, two slots and start_index 1, it
// writes 5 and 9, then meets 12, sets overflow and answers 2. Overflow stays false when the
// overlaps exactly fill the buffer.
template <class Fetch>
PxU32 list_overlaps(const PxGeometry &geometry, const PxTransform &pose, PxU32 triangle_count, Fetch &&fetch,
                    PxU32 *results, PxU32 max_results, PxU32 start_index, bool &overflow)
{
    overflow = false;
    Posed posed;
    if (!make_posed(geometry, pose, posed))
        return 0;
    const PxBounds3 bounds = bounds_of(*posed.convex.shape, posed.pose);
    PxU32 found = 0, written = 0;
    PxTriangle triangle;
    for (PxU32 i = 0; i < triangle_count; ++i) {
        fetch(i, triangle);
        if (!convex_touches_triangle(posed, bounds, triangle))
            continue;
        if (found++ < start_index)
            continue;
        if (written == max_results) {
            overflow = true;
            break;
        }
        results[written++] = i;
    }
    return written;
}

// Two triangles per cell: 3 rows by 4 columns make 2 * 2 * 3 = 12. Fields with fewer than two rows
// or columns count as empty, which keeps the subtractions from wrapping and getTriangle from
// dividing by zero.
PxU32 height_field_triangle_count(const PxHeightFieldGeometry &g)
{
    if (!g.heightField || g.heightField->getNbRows() < 2 || g.heightField->getNbColumns() < 2)
        return 0;
    return 2 * (g.heightField->getNbRows() - 1) * (g.heightField->getNbColumns() - 1);
}

PxU32 mesh_triangle_count(const PxTriangleMeshGeometry &g)
{
    return g.triangleMesh ? g.triangleMesh->getNbTriangles() : 0;
}

bool overlaps_plane(const Posed &posed, const PxTransform &plane_pose)
{
    // The plane keeps x <= 0 of its frame: the geometry touches it when its lowest point along the normal does.
    const PxVec3 normal = plane_pose.q.getBasisVector0();
    // The transposed rotation is its inverse and brings the direction into the shape's own frame,
    // where Bullet looks up support points.
    btVector3 local_direction = posed.pose.getBasis().transpose() * to_bt(-normal);
    // This support point includes the margin, and so the radius of spheres and capsules. A sphere
    // of radius 1 centred 0.5 in front of the plane has its lowest point at -0.5 and touches.
    const btVector3 support =
        posed.pose * posed.convex.shape->localGetSupportingVertex(local_direction.safeNormalize());
    return (to_px(support) - plane_pose.p).dot(normal) <= 0.0f;
}

} // namespace px_geometry_query_detail

// Gives the positions of the closest points as fractions from 0 to 1 of each segment. It solves
// for the infinite lines, clamps s, derives t from it, and if t falls outside clamps t and derives
// s again. For (0,0,0)-(2,0,0) and (1,-1,0)-(1,3,0), a = 4, e = 16, b = 0, c = -2 and f = 4, so s
// = 32 / 64 = 0.5 and t = 4 / 16 = 0.25: both points are (1,0,0).
void closest_segment_parameters(const PxVec3 &p0, const PxVec3 &p1, const PxVec3 &q0, const PxVec3 &q1, PxReal &s,
                                PxReal &t)
{
    const PxVec3 d1 = p1 - p0, d2 = q1 - q0, r = p0 - q0;
    const PxReal a = d1.dot(d1), e = d2.dot(d2), f = d2.dot(r);
    constexpr PxReal tiny = 1e-12f;
    // Segments shrunk to points are handled first, because a and e are divisors further down.
    if (a <= tiny && e <= tiny) {
        s = t = 0.0f;
        return;
    }
    if (a <= tiny) {
        s = 0.0f;
        t = std::clamp(f / e, 0.0f, 1.0f);
        return;
    }
    const PxReal c = d1.dot(r);
    if (e <= tiny) {
        t = 0.0f;
        s = std::clamp(-c / a, 0.0f, 1.0f);
        return;
    }
    const PxReal b = d1.dot(d2), denominator = a * e - b * b;
    // Parallel segments bring the denominator to about zero and have many equally close pairs; s =
    // 0 picks one of them, and the steps below still bring t into range.
    s = denominator > tiny ? std::clamp((b * f - c * e) / denominator, 0.0f, 1.0f) : 0.0f;
    t = (b * s + f) / e;
    if (t < 0.0f) {
        t = 0.0f;
        s = std::clamp(-c / a, 0.0f, 1.0f);
    } else if (t > 1.0f) {
        t = 1.0f;
        s = std::clamp((b - c) / a, 0.0f, 1.0f);
    }
}

namespace pgq = px_geometry_query_detail;

// Moves geometry0 against a resting geometry1. The direction must have length 1, since the
// travelled parameter is reported as the distance. On a miss hit is left as it was. Planes,
// triangle meshes and height fields answer false on either side.
bool PxGeometryQuery::sweep(const PxVec3 &unit_direction, PxReal max_distance, const PxGeometry &geometry0,
                            const PxTransform &pose0, const PxGeometry &geometry1, const PxTransform &pose1,
                            PxSweepHit &hit, PxHitFlags hit_flags, PxReal inflation)
{
    (void)inflation;
    // Written as a negated comparison so that a NaN distance is refused as well as a negative one.
    if (!(max_distance >= 0.0f) || !unit_direction.isFinite())
        return false;
    PxVec3 a0, a1, b0, b1;
    PxReal ra, rb;
    bool found;
    if (pgq::as_segment(geometry0, pose0, a0, a1, ra) && pgq::as_segment(geometry1, pose1, b0, b1, rb)) {
        auto at = [&](PxReal t) {
            const PxVec3 shift = unit_direction * t;
            return pgq::segment_separation(a0 + shift, a1 + shift, ra, b0, b1, rb);
        };
        found = pgq::advance(unit_direction, max_distance, at, hit);
    } else {
        pgq::Posed moving, target;
        if (!pgq::make_posed(geometry0, pose0, moving) || !pgq::make_posed(geometry1, pose1, target))
            return false;
        found = pgq::sweep_convex(unit_direction, max_distance, moving, *target.convex.shape, target.pose, hit);
    }
    if (found) {
        hit.flags = hit_flags & PxHitFlags(static_cast<PxU16>(PxHitFlag::eDEFAULT));
        // A convex target has no triangle to name, so the index is set to all ones.
        hit.faceIndex = 0xffffffffu;
    }
    return found;
}

// Moving geometry0 by direction * depth resolves the overlap: two spheres of radius 1 whose
// centres are 1.5 apart give a depth of 0.5. Shapes that only touch answer false here, although
// overlap accepts them. The outputs are written only on success.
bool PxGeometryQuery::computePenetration(PxVec3 &direction, PxReal &depth, const PxGeometry &geometry0,
                                         const PxTransform &pose0, const PxGeometry &geometry1,
                                         const PxTransform &pose1)
{
    PxVec3 a0, a1, b0, b1;
    PxReal ra, rb;
    pgq::Separation s;
    if (pgq::as_segment(geometry0, pose0, a0, a1, ra) && pgq::as_segment(geometry1, pose1, b0, b1, rb)) {
        s = pgq::segment_separation(a0, a1, ra, b0, b1, rb);
    } else {
        pgq::Posed a, b;
        if (!pgq::make_posed(geometry0, pose0, a) || !pgq::make_posed(geometry1, pose1, b))
            return false;
        s = pgq::separation(*a.convex.shape, a.pose, *b.convex.shape, b.pose);
    }
    if (!s.valid || !(s.distance < 0.0f))
        return false;
    direction = s.normal;
    depth = -s.distance;
    return true;
}

// The order of the arguments matters: geometry0 must be convex, while geometry1 may also be a
// plane, a triangle mesh or a height field.
bool PxGeometryQuery::overlap(const PxGeometry &geometry0, const PxTransform &pose0, const PxGeometry &geometry1,
                              const PxTransform &pose1)
{
    pgq::Posed a;
    if (!pgq::make_posed(geometry0, pose0, a))
        return false;
    bool overflow = false;
    PxU32 index = 0;
    switch (geometry1.getType()) {
    case PxGeometryType::ePLANE: return pgq::overlaps_plane(a, pose1);
    case PxGeometryType::eTRIANGLEMESH:
        // One result slot is enough, as only the question whether anything was found matters.
        return PxMeshQuery::findOverlapTriangleMesh(geometry0, pose0,
                                                    static_cast<const PxTriangleMeshGeometry &>(geometry1), pose1,
                                                    &index, 1, 0, overflow) > 0;
    case PxGeometryType::eHEIGHTFIELD:
        return PxMeshQuery::findOverlapHeightField(geometry0, pose0,
                                                   static_cast<const PxHeightFieldGeometry &>(geometry1), pose1, &index,
                                                   1, 0, overflow) > 0;
    default: {
        pgq::Posed b;
        if (!pgq::make_posed(geometry1, pose1, b))
            return false;
        const pgq::Separation s = pgq::separation(*a.convex.shape, a.pose, *b.convex.shape, b.pose);
        return s.valid && s.distance <= 0.0f;
    }
    }
}

// An index past the mesh gives a default triangle, and a corner whose vertex index is out of range
// keeps its default value. The remaining corners are scaled in mesh space before the pose is
// applied.
void PxMeshQuery::getTriangle(const PxTriangleMeshGeometry &mesh, const PxTransform &pose, PxU32 index, PxTriangle &out)
{
    out = PxTriangle();
    if (index >= pgq::mesh_triangle_count(mesh))
        return;
    const void *indices = mesh.triangleMesh->getTriangles();
    const bool sixteen_bit = mesh.triangleMesh->getTriangleMeshFlags().isSet(PxTriangleMeshFlag::e16_BIT_INDICES);
    const PxVec3 *vertices = mesh.triangleMesh->getVertices();
    const PxU32 vertex_count = mesh.triangleMesh->getNbVertices();
    for (int k = 0; k < 3; ++k) {
        const PxU32 v = sixteen_bit ? PxU32(static_cast<const PxU16 *>(indices)[3 * index + k])
                                    : static_cast<const PxU32 *>(indices)[3 * index + k];
        if (v < vertex_count)
            out.verts[k] = pose.transform(pgq::scaled_vertex(mesh.scale, vertices[v]));
    }
    // A mirroring scale turns the faces inside out; swapping two corners keeps them facing out.
    if (mesh.scale.scale.x * mesh.scale.scale.y * mesh.scale.scale.z < 0.0f)
        std::swap(out.verts[1], out.verts[2]);
}

void PxMeshQuery::getTriangle(const PxHeightFieldGeometry &field, const PxTransform &pose, PxU32 index, PxTriangle &out)
{
    out = PxTriangle();
    if (index >= pgq::height_field_triangle_count(field))
        return;
    const PxHeightField &h = *field.heightField;
    const PxU32 columns = h.getNbColumns();
    // With 4 columns there are 3 cells per row, so index 7 is cell 3: row 1, column 0, second
    // triangle.
    const PxU32 cell = index / 2, row = cell / (columns - 1), column = cell % (columns - 1);
    auto corner = [&](PxU32 r, PxU32 c) {
        const PxReal height = PxReal(h.getSample(r, c).height) * field.heightScale;
        return pose.transform(PxVec3(PxReal(r) * field.rowScale, height, PxReal(c) * field.columnScale));
    };
    const PxVec3 p00 = corner(row, column), p01 = corner(row, column + 1), p10 = corner(row + 1, column),
                 p11 = corner(row + 1, column + 1);
    // With the flag set the two triangles share the diagonal p00-p11, otherwise p01-p10.
    const bool second = index % 2 != 0;
    // Both windings face +y of the field; the tessellation flag picks the diagonal.
    if (h.getSample(row, column).tessFlag())
        out = second ? PxTriangle(p00, p01, p11) : PxTriangle(p00, p11, p10);
    else
        out = second ? PxTriangle(p10, p01, p11) : PxTriangle(p00, p01, p10);
    // Scales of opposite signs mirror the field and turn its faces down.
    if (field.rowScale * field.heightScale * field.columnScale < 0.0f)
        std::swap(out.verts[1], out.verts[2]);
}

PxU32 PxMeshQuery::findOverlapTriangleMesh(const PxGeometry &geometry, const PxTransform &pose,
                                           const PxTriangleMeshGeometry &mesh, const PxTransform &mesh_pose,
                                           PxU32 *results, PxU32 max_results, PxU32 start_index, bool &overflow)
{
    // The lambda hands over triangles already in world space, and the indices written are those
    // getTriangle accepts.
    return pgq::list_overlaps(
        geometry, pose, pgq::mesh_triangle_count(mesh),
        [&](PxU32 i, PxTriangle &t) { getTriangle(mesh, mesh_pose, i, t); }, results, max_results, start_index,
        overflow);
}

PxU32 PxMeshQuery::findOverlapHeightField(const PxGeometry &geometry, const PxTransform &pose,
                                          const PxHeightFieldGeometry &field, const PxTransform &field_pose,
                                          PxU32 *results, PxU32 max_results, PxU32 start_index, bool &overflow)
{
    return pgq::list_overlaps(
        geometry, pose, pgq::height_field_triangle_count(field),
        [&](PxU32 i, PxTriangle &t) { getTriangle(field, field_pose, i, t); }, results, max_results, start_index,
        overflow);
}

// Finds the nearest hit of a moving convex geometry among world-space triangles. hit is written
// only when something is found, and faceIndex is the position in the given array. Unless
// double_sided is set, triangles whose normal does not oppose the motion are skipped.
bool PxMeshQuery::sweep(const PxVec3 &unit_direction, PxReal distance, const PxGeometry &geometry,
                        const PxTransform &pose, PxU32 triangle_count, const PxTriangle *triangles, PxSweepHit &hit,
                        PxHitFlags hit_flags, const PxU32 *cached_index, PxReal inflation, bool double_sided)
{
    (void)inflation;
    if (!(distance >= 0.0f) || !unit_direction.isFinite() || triangle_count == 0)
        return false;
    pgq::Posed moving;
    if (!pgq::make_posed(geometry, pose, moving))
        return false;
    // The region the shape passes through, for a cheap test of each triangle first.
    PxBounds3 swept = pgq::bounds_of(*moving.convex.shape, moving.pose);
    // The box at the end of the motion; merged with the start box it encloses the whole straight
    // path.
    const PxBounds3 end = {swept.minimum + unit_direction * distance, swept.maximum + unit_direction * distance};
    for (int i = 0; i < 3; ++i) {
        swept.minimum[i] = std::min(swept.minimum[i], end.minimum[i]);
        swept.maximum[i] = std::max(swept.maximum[i], end.maximum[i]);
    }
    // Starting with a likely triangle finds a short reach early, which lets later sweeps give up
    // sooner. An index out of range is ignored.
    const PxU32 first = cached_index && *cached_index < triangle_count ? *cached_index : 0;
    bool found = false;
    PxReal reach = distance;
    for (PxU32 n = 0; n < triangle_count; ++n) {
        // Wraps round so that each triangle is tried once: starting at 3 of 5, the order is 3, 4,
        // 0, 1, 2.
        const PxU32 i = (first + n) % triangle_count;
        const PxTriangle &t = triangles[i];
        if (pgq::degenerate(t) || (!double_sided && t.normal().dot(unit_direction) >= 0.0f) ||
            !pgq::boxes_touch(swept, pgq::triangle_bounds(t)))
            continue;
        const auto shape = pgq::make_triangle(t);
        PxSweepHit candidate;
        if (!pgq::sweep_convex(unit_direction, reach, moving, *shape, btTransform::getIdentity(), candidate))
            continue;
        // On equal distances the triangle tried first wins, so cached_index can decide ties.
        if (found && candidate.distance >= hit.distance)
            continue;
        found = true;
        hit = candidate;
        // Set after the copy, which would otherwise overwrite it with the candidate's own value.
        hit.faceIndex = i;
        reach = candidate.distance;
    }
    if (found)
        hit.flags = hit_flags & PxHitFlags(static_cast<PxU16>(PxHitFlag::eDEFAULT));
    return found;
}

// Gives the pose that lays a capsule, which runs along x, over the segment: centred on the
// midpoint and turned from +x onto the axis. Equal end points give half height 0 and no turn.
PxTransform PxTransformFromSegment(const PxVec3 &p0, const PxVec3 &p1, PxReal *half_height)
{
    const PxVec3 axis = p1 - p0;
    const PxReal length = axis.magnitude();
    if (half_height)
        *half_height = 0.5f * length;
    PxTransform pose((p0 + p1) * 0.5f);
    if (length <= 0.0f)
        return pose;
    // The shortest arc from +x onto the axis.
    const PxVec3 to = axis * (1.0f / length);
    const PxReal c = to.x;
    // Close to -x both the cross product and 1 + c approach zero, which leaves no quaternion to
    // normalize, so a fixed half turn is used.
    if (c < -0.9999999f) {
        pose.q = PxQuat(0, 0, 1, 0); // half a turn about z
        return pose;
    }
    const PxVec3 v = PxVec3(1, 0, 0).cross(to);
    // The unnormalized quaternion holds the cross product and 1 + cosine. For an axis along +y
    // this is (0, 0, 1, 1), a quarter turn about z once normalized.
    pose.q = PxQuat(v.x, v.y, v.z, 1.0f + c).getNormalized();
    return pose;
}

// Computes the hull anew from the scaled and posed points, so the winding follows the final shape
// and a mirroring scale needs no corner swap. The answer is the full number of triangles, even
// beyond max_triangles; a larger answer than that tells the caller the output was cut short.
PxU32 PxConvexMeshTriangles(const PxConvexMeshGeometry &convex, const PxTransform &pose, PxTriangle *out,
                            PxU32 max_triangles)
{
    // Fewer than four points cannot enclose a volume.
    if (!convex.convexMesh || convex.convexMesh->getNbVertices() < 4)
        return 0;
    std::vector<PxVec3> points(convex.convexMesh->getNbVertices());
    const PxVec3 *vertices = convex.convexMesh->getVertices();
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i] = pose.transform(pgq::scaled_vertex(convex.scale, vertices[i]));
    btConvexHullComputer hull;
    if (hull.compute(&points[0].x, sizeof(PxVec3), static_cast<int>(points.size()), 0.0f, 0.0f) < 0.0f)
        return 0;
    PxU32 count = 0;
    for (int f = 0; f < hull.faces.size(); ++f) {
        const btConvexHullComputer::Edge *first = &hull.edges[hull.faces[f]];
        const PxVec3 a = px_detail::to_px(hull.vertices[first->getSourceVertex()]);
        const btConvexHullComputer::Edge *edge = first->getNextEdgeOfFace();
        PxVec3 b = px_detail::to_px(hull.vertices[edge->getSourceVertex()]);
        // Splits each face into a fan around its first vertex: a face a, b, c, d yields (a, b, c)
        // and (a, c, d), so a box's six faces make 12 triangles.
        for (edge = edge->getNextEdgeOfFace(); edge != first; edge = edge->getNextEdgeOfFace()) {
            const PxVec3 c = px_detail::to_px(hull.vertices[edge->getSourceVertex()]);
            if (count < max_triangles)
                out[count] = PxTriangle(a, b, c);
            ++count;
            b = c;
        }
    }
    return count;
}

bool PxSceneOverlap(const PxScene &scene, const PxGeometry &geometry, const PxTransform &pose, PxOverlapCallback &hits,
                    const PxQueryFilterData &filter_data, PxQueryFilterCallback *filter_callback)
{
    return scene.overlap(geometry, pose, hits, filter_data, filter_callback);
}

} // namespace ironfern
