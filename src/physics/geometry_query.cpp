/*
 * Collects the geometry near a moving capsule into a flat cache and tests the capsule against it.
 * update_touched_geometry fills a stream of u32 records, each a header and a body sized by its
 * kind, and an array of triangles that the triangle records index. The static part comes first and
 * is kept while queries stay inside the cached bounds; dynamic shapes and obstacles follow it and
 * are rewritten. sweep_capsule and find_deepest_overlap walk the stream and pick a function by
 * record kind. Tests run relative to each record's origin, and contacts are moved back to world
 * space.
 */
#include "physics/geometry_query.h"

#include "platform/physx/px_actor.h"
#include "platform/physx/px_scene.h"
#include "platform/physx/px_shape.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace ironfern {
namespace geometry_query_detail {

// The most touches one gather takes from the scene; the static and the dynamic gather each have
// this much room.
constexpr u32 OVERLAP_HITS = 100;
// Offset per axis for a segment end with no projection inside a triangle. Its squared length,
// 3e12, fails the radius test in penetrate_triangles unless the radius is above about 1.7 million.
constexpr f32 NO_PROJECTION = 1000000.0f;

void put_floats(Array<u32> &stream, const f32 *values, u32 count)
{
    for (u32 i = 0; i < count; ++i) {
        u32 word;
        // Keeps the exact bits, so touched_float reads back the same value; memcpy does this
        // without breaking the aliasing rules.
        std::memcpy(&word, &values[i], 4);
        stream.push_back(word);
    }
}

void put_vector(Array<u32> &stream, const PxVec3 &v)
{
    const f32 values[3] = {v.x, v.y, v.z};
    put_floats(stream, values, 3);
}

// Appends a header and answers the record's first word.
u32 put_header(Array<u32> &stream, TouchedKind kind, const PxVec3 &origin, u64 object)
{
    const u32 at = stream.size();
    // The header is six words: the kind, three for the origin, then the low and high half of the
    // object. touched_origin and touched_object read them at fixed places, so the order must
    // change in all of them together.
    stream.push_back(kind);
    put_vector(stream, origin);
    stream.push_back(u32(object));
    stream.push_back(u32(object >> 32));
    return at;
}

// i counts words of the body, after the header, so 3 reads body words 3 to 5.
PxVec3 body_vector(const u32 *record, u32 i)
{
    return {touched_float(record, i), touched_float(record, i + 1), touched_float(record, i + 2)};
}

// For the body's integer fields, the count and first index of a triangle record; the other fields
// are floats and go through touched_float.
u32 body_word(const u32 *record, u32 i)
{
    return record[TOUCHED_HEADER_WORDS + i];
}

// A PhysX capsule lies along its local x axis and halfHeight leaves out the round caps, so a and b
// are the centres of the caps, not the tips.
void capsule_ends(const PxCapsuleGeometry &capsule, const PxTransform &pose, PxVec3 &a, PxVec3 &b)
{
    const PxVec3 axis = pose.q.getBasisVector0() * capsule.halfHeight;
    a = pose.p - axis;
    b = pose.p + axis;
}

// --- The sweep row ---

bool sweep_segment_record(const PxVec3 &start, const PxVec3 &end, f32 radius, const PxCapsuleGeometry &capsule,
                          const PxTransform &pose, const PxVec3 &direction, f32 reach, PxSweepHit &hit)
{
    f32 half_height;
    const PxTransform target = PxTransformFromSegment(start, end, &half_height);
    return PxGeometryQuery::sweep(direction, reach, capsule, pose, PxCapsuleGeometry(radius, half_height), target, hit);
}

bool sweep_mover(const TouchedGeometryCache &, const u32 *record, const PxCapsuleGeometry &capsule,
                 const PxTransform &pose, const PxVec3 &direction, f32 reach, PxSweepHit &hit, u32 &)
{
    // A mover record keeps its ends in world space, while the pose is already relative to the
    // origin, so the origin is taken off the ends here.
    const PxVec3 origin = touched_origin(record);
    return sweep_segment_record(body_vector(record, 0) - origin, body_vector(record, 3) - origin,
                                touched_float(record, 6), capsule, pose, direction, reach, hit);
}

bool sweep_triangles(const TouchedGeometryCache &cache, const u32 *record, const PxCapsuleGeometry &capsule,
                     const PxTransform &pose, const PxVec3 &direction, f32 reach, PxSweepHit &hit, u32 &remembered)
{
    const u32 count = body_word(record, 0), first = body_word(record, 1);
    // Comparing with what is left after first avoids a sum that could wrap: with 10 triangles and
    // first 8, a count of 3 is refused because 3 > 2.
    if (count == 0 || first > cache.triangles.size() || count > cache.triangles.size() - first)
        return false;
    // The hint names the triangle the library tries first. It may have been remembered from
    // another record's run, so an index past this run becomes 0.
    const u32 hint = remembered < count ? remembered : 0;
    if (!PxMeshQuery::sweep(direction, reach, capsule, pose, count, cache.triangles.data() + first, hit,
                            PxHitFlags(PxHitFlag::eDEFAULT), &hint))
        return false;
    // The index counts from the start of this run and not of cache.triangles, since the library
    // was handed the run's first triangle.
    remembered = hit.faceIndex;
    return true;
}

// Body words as add_shape writes them: centre in 0 to 2, half extents in 3 to 5, rotation x, y, z,
// w in 6 to 9.
bool sweep_box(const TouchedGeometryCache &, const u32 *record, const PxCapsuleGeometry &capsule,
               const PxTransform &pose, const PxVec3 &direction, f32 reach, PxSweepHit &hit, u32 &)
{
    const PxQuat rotation(touched_float(record, 6), touched_float(record, 7), touched_float(record, 8),
                          touched_float(record, 9));
    return PxGeometryQuery::sweep(direction, reach, capsule, pose, PxBoxGeometry(body_vector(record, 3)),
                                  PxTransform(body_vector(record, 0), rotation), hit);
}

bool sweep_sphere(const TouchedGeometryCache &, const u32 *record, const PxCapsuleGeometry &capsule,
                  const PxTransform &pose, const PxVec3 &direction, f32 reach, PxSweepHit &hit, u32 &)
{
    return PxGeometryQuery::sweep(direction, reach, capsule, pose, PxSphereGeometry(touched_float(record, 3)),
                                  PxTransform(body_vector(record, 0)), hit);
}

bool sweep_capsule_record(const TouchedGeometryCache &, const u32 *record, const PxCapsuleGeometry &capsule,
                          const PxTransform &pose, const PxVec3 &direction, f32 reach, PxSweepHit &hit, u32 &)
{
    // These ends were stored relative to the origin, so unlike a mover's they are used as they
    // are.
    return sweep_segment_record(body_vector(record, 0), body_vector(record, 3), touched_float(record, 6), capsule, pose,
                                direction, reach, hit);
}

// --- The overlap row ---

bool penetrate_segment_record(const PxVec3 &start, const PxVec3 &end, f32 radius, const PxCapsuleGeometry &capsule,
                              const PxTransform &pose, PxVec3 &normal, f32 &depth, PxVec3 &point)
{
    f32 half_height;
    const PxTransform target = PxTransformFromSegment(start, end, &half_height);
    // The normal is the direction that moves the capsule out of the target, and depth is how far
    // it has to go.
    if (!PxGeometryQuery::computePenetration(normal, depth, capsule, pose, PxCapsuleGeometry(radius, half_height),
                                             target))
        return false;
    PxVec3 a, b;
    capsule_ends(capsule, pose, a, b);
    f32 s, t;
    closest_segment_parameters(a, b, start, end, s, t);
    // The closest point on the target's axis, pushed out along the normal to the target's surface.
    // s, the place on the moving capsule, is not needed.
    point = start + (end - start) * t + normal * radius;
    return true;
}

bool penetrate_mover(const TouchedGeometryCache &, const u32 *record, const PxCapsuleGeometry &capsule,
                     const PxTransform &pose, PxVec3 &normal, f32 &depth, PxVec3 &point)
{
    const PxVec3 origin = touched_origin(record);
    return penetrate_segment_record(body_vector(record, 0) - origin, body_vector(record, 3) - origin,
                                    touched_float(record, 6), capsule, pose, normal, depth, point);
}

bool penetrate_capsule(const TouchedGeometryCache &, const u32 *record, const PxCapsuleGeometry &capsule,
                       const PxTransform &pose, PxVec3 &normal, f32 &depth, PxVec3 &point)
{
    return penetrate_segment_record(body_vector(record, 0), body_vector(record, 3), touched_float(record, 6), capsule,
                                    pose, normal, depth, point);
}

bool penetrate_box(const TouchedGeometryCache &, const u32 *record, const PxCapsuleGeometry &capsule,
                   const PxTransform &pose, PxVec3 &normal, f32 &depth, PxVec3 &point)
{
    const PxQuat rotation(touched_float(record, 6), touched_float(record, 7), touched_float(record, 8),
                          touched_float(record, 9));
    if (!PxGeometryQuery::computePenetration(normal, depth, capsule, pose, PxBoxGeometry(body_vector(record, 3)),
                                             PxTransform(body_vector(record, 0), rotation)))
        return false;
    // The end of the capsule's segment deepest in the box; its rounded side reaches into the box by the depth,
    // which puts the touching point on the box's surface.
    PxVec3 a, b;
    capsule_ends(capsule, pose, a, b);
    const f32 pa = a.dot(normal), pb = b.dot(normal);
    // Ends equally deep, as when the capsule lies flat on a face, give its centre, so the point
    // does not jump to one end.
    const PxVec3 deepest = pa == pb ? pose.p : (pa < pb ? a : b);
    // With the normal up, radius 0.5 and the deeper end 0.3 above the face, the depth is 0.2 and
    // the point's height is 0.3 - 0.5 + 0.2 = 0, on the face.
    point = deepest - normal * capsule.radius + normal * depth;
    return true;
}

bool penetrate_sphere(const TouchedGeometryCache &, const u32 *record, const PxCapsuleGeometry &capsule,
                      const PxTransform &pose, PxVec3 &normal, f32 &depth, PxVec3 &point)
{
    const f32 radius = touched_float(record, 3);
    if (!PxGeometryQuery::computePenetration(normal, depth, capsule, pose, PxSphereGeometry(radius),
                                             PxTransform(body_vector(record, 0))))
        return false;
    // The normal points from the sphere to the capsule, so this is the place on the sphere's
    // surface that faces the capsule.
    point = body_vector(record, 0) + normal * radius;
    return true;
}

// The projection of p onto the triangle's plane when it falls inside the triangle.
bool project_inside(const PxTriangle &t, const PxVec3 &p, PxVec3 &out)
{
    // Solves for barycentric weights: v belongs to verts[1], u to verts[2] and the rest to
    // verts[0]. For corners (0,0,0), (1,0,0), (0,1,0) and p = (0.25, 0.25, 2), v and u are 0.25,
    // the rest is 0.5, and the answer is (0.25, 0.25, 0).
    const PxVec3 e0 = t.verts[1] - t.verts[0], e1 = t.verts[2] - t.verts[0], w = p - t.verts[0];
    const f32 d00 = e0.dot(e0), d01 = e0.dot(e1), d11 = e1.dot(e1), d20 = w.dot(e0), d21 = w.dot(e1);
    const f32 denominator = d00 * d11 - d01 * d01;
    // A triangle without area has no plane to project onto and would divide by 0;
    // penetrate_triangles still measures its edges.
    if (denominator == 0.0f)
        return false;
    const f32 v = (d11 * d20 - d01 * d21) / denominator, u = (d00 * d21 - d01 * d20) / denominator;
    const f32 weight = 1.0f - v - u;
    if (v < 0.0f || v > 1.0f || u < 0.0f || u > 1.0f || weight < 0.0f || weight > 1.0f)
        return false;
    out = t.verts[0] + e0 * v + e1 * u;
    return true;
}

// Finds the shortest vector from the capsule's axis segment to the run's triangles, edge by edge
// and from each segment end to the face. There is contact when its length is within the radius,
// and one contact stands for the whole run.
bool penetrate_triangles(const TouchedGeometryCache &cache, const u32 *record, const PxCapsuleGeometry &capsule,
                         const PxTransform &pose, PxVec3 &normal, f32 &depth, PxVec3 &point)
{
    const u32 count = body_word(record, 0), first = body_word(record, 1);
    if (count == 0 || first > cache.triangles.size() || count > cache.triangles.size() - first)
        return false;
    PxVec3 a, b;
    capsule_ends(capsule, pose, a, b);
    // The bounds of the whole capsule, round caps included. A triangle whose bounds only touch
    // them, or miss them on some axis, is skipped before the costlier tests.
    PxVec3 lo, hi;
    for (int i = 0; i < 3; ++i) {
        lo[i] = std::min(a[i], b[i]) - capsule.radius;
        hi[i] = std::max(a[i], b[i]) + capsule.radius;
    }
    f32 best = 3.4028235e38f;
    PxVec3 best_vector, best_point;
    bool any = false;
    for (u32 k = first; k < first + count; ++k) {
        const PxTriangle &t = cache.triangles[k];
        bool apart = false;
        for (int i = 0; i < 3 && !apart; ++i) {
            const f32 tmin = std::min({t.verts[0][i], t.verts[1][i], t.verts[2][i]});
            const f32 tmax = std::max({t.verts[0][i], t.verts[1][i], t.verts[2][i]});
            apart = tmin >= hi[i] || tmax <= lo[i];
        }
        if (apart)
            continue;
        // Compares squared lengths, so a single square root after the loop is enough. On a tie the
        // earlier candidate stays.
        auto consider = [&](const PxVec3 &from, const PxVec3 &to) {
            const PxVec3 v = to - from;
            if (v.magnitudeSquared() < best) {
                best = v.magnitudeSquared();
                best_vector = v;
                best_point = to;
                any = true;
            }
        };
        for (int e = 0; e < 3; ++e) {
            const PxVec3 &q0 = t.verts[e], &q1 = t.verts[(e + 1) % 3];
            f32 s, u;
            closest_segment_parameters(a, b, q0, q1, s, u);
            consider(a + (b - a) * s, q0 + (q1 - q0) * u);
        }
        // The edges alone would miss a capsule standing over the middle of a large triangle, where
        // the closest point lies in the face.
        for (const PxVec3 &end : {a, b}) {
            PxVec3 projected;
            if (project_inside(t, end, projected))
                consider(end, projected);
            else
                consider(PxVec3(0, 0, 0), PxVec3(NO_PROJECTION, NO_PROJECTION, NO_PROJECTION));
        }
    }
    if (!any || capsule.radius * capsule.radius < best)
        return false;
    const f32 length = std::sqrt(best);
    depth = capsule.radius - length;
    // best_vector runs from the capsule to the triangle, so it is turned round to point at the
    // capsule like the other kinds' normals. At radius 0.5 and distance 0.3 the depth above is
    // 0.2. When the axis lies on the triangle there is no direction to scale, so +z is used.
    normal = length >= 1e-20f ? best_vector * (-1.0f / length) : PxVec3(0, 0, 1);
    point = best_point;
    return true;
}

// Both rows are indexed by a record's first word, so their order must follow TouchedKind, and a
// new kind needs an entry in each. Records of a kind with a null entry are passed over.
constexpr CapsuleSweepTable SWEEP_TABLE = {
    {nullptr, sweep_mover, sweep_triangles, sweep_box, sweep_sphere, sweep_capsule_record},
    {nullptr, penetrate_mover, penetrate_triangles, penetrate_box, penetrate_sphere, penetrate_capsule},
};

PxTransform capsule_pose(const PxVec3 &up, const PxVec3 &centre)
{
    return PxTransform(centre, rotation_from_x(up));
}

// Calls f(record) for every record of the stream; a record of an unknown kind or cut short ends the walk.
template <class F> void walk(const TouchedGeometryCache &cache, F &&f)
{
    const u32 *stream = cache.stream.data();
    // The loop test makes sure the header can be read, and the size test below that the body is
    // whole, so f may read all the fields of its record's kind. f answers whether to go on.
    for (u32 at = 0; at + TOUCHED_HEADER_WORDS <= cache.stream.size();) {
        const u32 kind = stream[at];
        if (kind >= TOUCHED_KIND_COUNT || at + TOUCHED_RECORD_WORDS[kind] > cache.stream.size())
            return;
        if (!f(stream + at))
            return;
        at += TOUCHED_RECORD_WORDS[kind];
    }
}

void append_triangle_run(TouchedGeometryCache &cache, const PxVec3 &origin, const PxShape *shape,
                         const PxTriangle *triangles, u32 count)
{
    put_header(cache.stream, TOUCHED_TRIANGLES, origin, u64(reinterpret_cast<uintptr_t>(shape)));
    cache.stream.push_back(count);
    // Taken before the triangles are added, so it is the index of the run's first one. An index
    // stays right when the array grows and moves, which a pointer would not. An empty run still
    // gets a record, which the triangle tests answer with false.
    cache.stream.push_back(cache.triangles.size());
    for (u32 i = 0; i < count; ++i)
        cache.triangles.push_back(
            {triangles[i].verts[0] - origin, triangles[i].verts[1] - origin, triangles[i].verts[2] - origin});
}

// Triangle indices of a mesh or height field under the box, growing the list until it holds them all.
template <class Find> void find_all(Array<u32> &indices, Find &&find)
{
    // A full list means starting over with twice the room: 200 triangles overflow 64 and 128, fit
    // in 256, and the list is then cut to 200.
    indices.resize(64);
    for (;;) {
        bool overflow = false;
        const u32 found = find(indices.data(), indices.size(), overflow);
        if (!overflow) {
            indices.resize(found);
            return;
        }
        indices.resize(indices.size() * 2);
    }
}

// Spheres, capsules and boxes keep their form; planes, convex meshes, triangle meshes and height
// fields become runs of triangles. The shape's address is stored as the record's object, so it is
// of use only while the shape exists.
void add_shape(TouchedGeometryCache &cache, const PxShape &shape, const PxTransform &pose, const PxVec3 &origin,
               const PxBounds3 &bounds)
{
    const u64 object = u64(reinterpret_cast<uintptr_t>(&shape));
    const PxGeometryHolder held = shape.getGeometry();
    switch (held.getType()) {
    case PxGeometryType::eSPHERE: {
        put_header(cache.stream, TOUCHED_SPHERE, origin, object);
        put_vector(cache.stream, pose.p - origin);
        put_floats(cache.stream, &held.sphere().radius, 1);
        break;
    }
    case PxGeometryType::ePLANE: {
        // A PhysX plane faces along its local x axis. It has no end, so a square patch of it,
        // large enough for the bounds, is stored as two triangles.
        const PxVec3 n = pose.q.getBasisVector0();
        // A normal close to the y axis would make the cross product almost zero, so the x axis
        // serves as the tangent there.
        const PxVec3 t1 = std::fabs(n.y) > 0.9999f ? PxVec3(1, 0, 0) : PxVec3(0, 1, 0).cross(n).getNormalized();
        const PxVec3 t2 = n.cross(t1);
        // The full diagonal of the bounds. No point of the bounds is further than half of it from
        // their centre, so a patch reaching this far each way from p covers the plane's part
        // inside them.
        const f32 e = (bounds.maximum - bounds.minimum).magnitude();
        const PxVec3 p = origin - n * (origin - pose.p).dot(n);
        const PxVec3 c0 = p - t1 * e + t2 * e, c1 = p - t1 * e - t2 * e, c2 = p + t1 * e - t2 * e,
                     c3 = p + t1 * e + t2 * e;
        // Both triangles are wound so that their own normals point along n, the plane's open side.
        const PxTriangle triangles[2] = {{c0, c1, c2}, {c0, c2, c3}};
        append_triangle_run(cache, origin, &shape, triangles, 2);
        break;
    }
    case PxGeometryType::eCAPSULE: {
        const PxVec3 axis = pose.q.getBasisVector0() * held.capsule().halfHeight;
        put_header(cache.stream, TOUCHED_CAPSULE, origin, object);
        put_vector(cache.stream, pose.p - axis - origin);
        put_vector(cache.stream, pose.p + axis - origin);
        put_floats(cache.stream, &held.capsule().radius, 1);
        break;
    }
    case PxGeometryType::eBOX: {
        // sweep_box and penetrate_box use the stored rotation as it is, so it is brought to unit
        // length here.
        const PxQuat q = pose.q.getNormalized();
        put_header(cache.stream, TOUCHED_BOX, origin, object);
        put_vector(cache.stream, pose.p - origin);
        put_vector(cache.stream, held.box().halfExtents);
        const f32 rotation[4] = {q.x, q.y, q.z, q.w};
        put_floats(cache.stream, rotation, 4);
        break;
    }
    case PxGeometryType::eCONVEXMESH: {
        Array<PxTriangle> triangles(cache.triangles.allocator());
        // Called twice: without a buffer to learn the count, then with a list of that size to
        // fill.
        triangles.resize(PxConvexMeshTriangles(held.convexMesh(), pose, nullptr, 0));
        PxConvexMeshTriangles(held.convexMesh(), pose, triangles.data(), triangles.size());
        append_triangle_run(cache, origin, &shape, triangles.data(), triangles.size());
        break;
    }
    case PxGeometryType::eTRIANGLEMESH:
    case PxGeometryType::eHEIGHTFIELD: {
        // The bounds are axis-aligned, so the box needs no rotation. Only triangles that meet it
        // are copied, which keeps the cache small for a large mesh.
        const PxBoxGeometry box(bounds.getExtents());
        const PxTransform box_pose(bounds.getCenter());
        Array<u32> indices(cache.triangles.allocator());
        const bool mesh = held.getType() == PxGeometryType::eTRIANGLEMESH;
        find_all(indices, [&](u32 *out, u32 capacity, bool &overflow) {
            return mesh ? PxMeshQuery::findOverlapTriangleMesh(box, box_pose, held.triangleMesh(), pose, out, capacity,
                                                               0, overflow)
                        : PxMeshQuery::findOverlapHeightField(box, box_pose, held.heightField(), pose, out, capacity, 0,
                                                              overflow);
        });
        Array<PxTriangle> triangles(cache.triangles.allocator());
        triangles.resize(indices.size());
        for (u32 i = 0; i < indices.size(); ++i) {
            if (mesh)
                PxMeshQuery::getTriangle(held.triangleMesh(), pose, indices[i], triangles[i]);
            else
                PxMeshQuery::getTriangle(held.heightField(), pose, indices[i], triangles[i]);
        }
        append_triangle_run(cache, origin, &shape, triangles.data(), triangles.size());
        break;
    }
    default: break; // a geometry of no known kind adds nothing
    }
}

// Segment against an axis-aligned box, squared: the segment is sampled at the parameters where the distance
// function can bend (it is convex along the segment), refined by a ternary search.
f32 segment_box_distance_squared(const PxVec3 &p0, const PxVec3 &p1, const PxBounds3 &box)
{
    auto at = [&](f32 s) {
        const PxVec3 p = p0 + (p1 - p0) * s;
        f32 d = 0.0f;
        for (int i = 0; i < 3; ++i) {
            // How far p lies outside the box on this axis, and 0 between the two faces, so a point
            // inside the box has distance 0.
            const f32 excess = std::max({box.minimum[i] - p[i], 0.0f, p[i] - box.maximum[i]});
            d += excess * excess;
        }
        return d;
    };
    // Each round keeps two thirds of the range, and 60 rounds leave less than 1e-10 of it. The
    // ends are measured as well, since the search only comes near a minimum at 0 or 1.
    f32 lo = 0.0f, hi = 1.0f;
    for (int i = 0; i < 60; ++i) {
        const f32 m1 = lo + (hi - lo) / 3.0f, m2 = hi - (hi - lo) / 3.0f;
        if (at(m1) <= at(m2))
            hi = m2;
        else
            lo = m1;
    }
    return std::min({at(0.0f), at(1.0f), at(0.5f * (lo + hi))});
}

void add_obstacles(TouchedGeometryCache &cache, const MoverObstacle *obstacles, u32 count)
{
    const PxVec3 origin = cache.bounds.getCenter();
    for (u32 i = 0; i < count; ++i) {
        const MoverObstacle &o = obstacles[i];
        // The bounds are compared first, then the true distance, which knows the round shape: an
        // obstacle of radius 1 lying 0.9 outside on both x and y passes the first test and fails
        // the second, as 1.62 > 1. Just touching counts as inside.
        bool apart = false;
        for (int k = 0; k < 3 && !apart; ++k)
            apart = std::min(o.start[k], o.end[k]) - o.radius > cache.bounds.maximum[k] ||
                    std::max(o.start[k], o.end[k]) + o.radius < cache.bounds.minimum[k];
        if (apart || segment_box_distance_squared(o.start, o.end, cache.bounds) > o.radius * o.radius)
            continue;
        // Here the object is the obstacle's index in the caller's list, not an address, so a
        // reader of touched_object must look at the kind first.
        put_header(cache.stream, TOUCHED_MOVER, origin, i);
        put_vector(cache.stream, o.start);
        put_vector(cache.stream, o.end);
        put_floats(cache.stream, &o.radius, 1);
    }
}

} // namespace geometry_query_detail

namespace gqd = geometry_query_detail;

u32 touched_kind(const u32 *record)
{
    return record[0];
}

PxVec3 touched_origin(const u32 *record)
{
    f32 v[3];
    std::memcpy(v, record + 1, sizeof(v));
    return {v[0], v[1], v[2]};
}

u64 touched_object(const u32 *record)
{
    return u64(record[4]) | (u64(record[5]) << 32);
}

f32 touched_float(const u32 *record, u32 i)
{
    f32 v;
    std::memcpy(&v, record + TOUCHED_HEADER_WORDS + i, 4);
    return v;
}

const CapsuleSweepTable &capsule_sweep_table()
{
    return gqd::SWEEP_TABLE;
}

PxQuat rotation_from_x(const PxVec3 &to)
{
    const f32 c = to.x;
    // For the direction opposite to x the formula below gives a zero quaternion, which cannot be
    // normalised; half a turn about z is the answer there.
    if (c < -0.9999999f)
        return PxQuat(0, 0, 1, 0);
    const PxVec3 v = PxVec3(1, 0, 0).cross(to);
    // The cross product with 1 + cosine is the wanted rotation before scaling, provided that `to`
    // has unit length. For (0, 0, 1) it is (0, -1, 0, 1), a quarter turn that carries x to z.
    return PxQuat(v.x, v.y, v.z, 1.0f + c).getNormalized();
}

void reset_touched_geometry(TouchedGeometryCache &cache)
{
    cache.triangles.set_capacity(0);
    cache.stream.set_capacity(0);
    cache.bounds = TouchedGeometryCache::EMPTY_BOUNDS;
    // These lengths must fall with the arrays, as update_touched_geometry resizes to them and a
    // stale one would grow the emptied arrays again.
    cache.static_stream_length = 0;
    cache.static_triangle_count = 0;
}

PxBounds3 swept_bounds(f32 radius_plus_offset, f32 cylinder_height, const PxVec3 &up, const PxVec3 &start_centre,
                       const PxVec3 &displacement)
{
    PxBounds3 out;
    const PxVec3 end = start_centre + displacement;
    for (int i = 0; i < 3; ++i) {
        // The segment's reach along this axis plus the round cap. With radius 0.5, height 1, up
        // along z and a move of 2 along x from the origin, the box runs from -0.5 to 2.5 in x and
        // from -1 to 1 in z.
        const f32 half = std::fabs(up[i]) * cylinder_height * 0.5f + radius_plus_offset;
        out.minimum[i] = std::min(start_centre[i], end[i]) - half;
        out.maximum[i] = std::max(start_centre[i], end[i]) + half;
    }
    return out;
}

PxBounds3 enlarged_bounds(const PxBounds3 &bounds)
{
    // getExtents is half the size, so a box 2 wide becomes 3 wide about the same centre. Used as
    // the cached bounds, the margin lets the capsule move a little before the static shapes are
    // gathered again.
    const PxVec3 centre = bounds.getCenter(), half = bounds.getExtents() * 1.5f;
    return {centre - half, centre + half};
}

// Appends to the cache and clears nothing, so the static and the dynamic gather can follow each
// other. The records take the centre of the bounds as their origin.
void gather_touched_geometry(const PxScene &scene, const PxBounds3 &bounds, const QueryFilterParameters &parameters,
                             u16 flags, TouchedGeometryCache &cache)
{
    const PxVec3 origin = bounds.getCenter();
    PxQueryFilterData filter;
    if (parameters.filter_data)
        filter.data = *parameters.filter_data;
    // No library filter object is ever given, so its two stages are off; every overlap is a touch.
    filter.flags =
        PxQueryFlags(u16((flags & ~(PxQueryFlag::ePREFILTER | PxQueryFlag::ePOSTFILTER)) | PxQueryFlag::eNO_BLOCK));
    PxOverlapHit touches[gqd::OVERLAP_HITS];
    PxOverlapBuffer hits(touches, gqd::OVERLAP_HITS);
    PxSceneOverlap(scene, PxBoxGeometry(bounds.getExtents()), PxTransform(origin), hits, filter, nullptr);
    for (u32 i = 0; i < hits.nbTouches; ++i) {
        const PxOverlapHit &hit = touches[i];
        // Triggers only report and must not stop the capsule.
        if (!hit.shape || hit.shape->getFlags().isSet(PxShapeFlag::eTRIGGER_SHAPE))
            continue;
        if (parameters.pre_filter && !parameters.pre_filter(parameters.pre_filter_user_data, hit.shape))
            continue;
        const PxRigidActor *actor = hit.shape->getActor();
        // A shape's local pose is relative to its actor, so the two are combined into the world
        // pose that add_shape takes.
        const PxTransform pose = actor ? actor->getGlobalPose() * hit.shape->getLocalPose() : hit.shape->getLocalPose();
        gqd::add_shape(cache, *hit.shape, pose, origin, bounds);
    }
}

// Answers whether the cache was rewritten. When the cached bounds cover the query and no refresh
// is asked, it is left alone, dynamic shapes and obstacles included.
bool update_touched_geometry(TouchedGeometryCache &cache, const PxBounds3 &query_bounds, const PxBounds3 &enlarged,
                             bool refresh, const PxScene &scene, const QueryFilterParameters &parameters,
                             const MoverObstacle *obstacles, u32 obstacle_count)
{
    bool covered = true;
    for (int i = 0; i < 3; ++i)
        covered = covered && cache.bounds.minimum[i] <= query_bounds.minimum[i] &&
                  cache.bounds.maximum[i] >= query_bounds.maximum[i];
    if (!covered) {
        const u32 stamp = cache.world_stamp;
        reset_touched_geometry(cache);
        cache.world_stamp = stamp;
        cache.bounds = enlarged;
        // Gathers within the cached bounds and not the smaller query, so the result also serves
        // later queries inside them, and the dynamic gather below shares its origin.
        gather_touched_geometry(scene, cache.bounds, parameters, u16(parameters.flags & ~PxQueryFlag::eDYNAMIC), cache);
        cache.static_stream_length = cache.stream.size();
        cache.static_triangle_count = cache.triangles.size();
    } else if (!refresh) {
        return false;
    }
    // Cuts off the previous dynamic shapes and obstacles and keeps the static part in front. A
    // SweepContact's record points into the stream, so it must not be used after an update that
    // answers true.
    cache.stream.resize(cache.static_stream_length);
    cache.triangles.resize(cache.static_triangle_count);
    gather_touched_geometry(scene, cache.bounds, parameters, u16(parameters.flags & ~PxQueryFlag::eSTATIC), cache);
    gqd::add_obstacles(cache, obstacles, obstacle_count);
    return true;
}

// The caller sets contact.distance to the reach beforehand. Each accepted hit shortens it, so
// later records are swept only as far as the nearest hit yet. Without a hit, contact is left as it
// was.
bool sweep_capsule(const TouchedGeometryCache &cache, f32 radius, f32 cylinder_height, const PxVec3 &up,
                   const PxVec3 &centre, const PxVec3 &direction, SweepContact &contact, u32 &remembered_triangle)
{
    const PxCapsuleGeometry capsule(radius, cylinder_height * 0.5f);
    const PxQuat rotation = rotation_from_x(up);
    bool found = false;
    gqd::walk(cache, [&](const u32 *record) {
        const CapsuleSweepTable::Sweep sweep = gqd::SWEEP_TABLE.sweep[touched_kind(record)];
        if (!sweep)
            return true;
        const PxVec3 origin = touched_origin(record);
        PxSweepHit hit;
        hit.faceIndex = 0xffffffffu;
        hit.distance = 3.4028235e38f;
        // A copy, so a hit on a triangle that loses to a nearer contact does not replace the
        // remembered one.
        u32 remembered = remembered_triangle;
        if (!sweep(cache, record, capsule, PxTransform(centre - origin, rotation), direction, contact.distance, hit,
                   remembered))
            return true;
        // A distance of 0 means the capsule already overlaps the record at the start; it is passed
        // over so the capsule can move out, and find_deepest_overlap measures such overlaps. The
        // negated test also refuses a distance that is not a number.
        if (!(hit.distance < contact.distance) || hit.distance == 0.0f)
            return true;
        found = true;
        contact.distance = hit.distance;
        contact.point = hit.position + origin;
        contact.normal = hit.normal;
        contact.record = record;
        remembered_triangle = remembered;
        return hit.distance > 0.0f;
    });
    return found;
}

// Here contact.distance is a result, the depth of the overlap. Its value on entry plays no part,
// since it is compared only once a first overlap has been found.
bool find_deepest_overlap(const TouchedGeometryCache &cache, f32 radius, f32 cylinder_height, const PxVec3 &up,
                          const PxVec3 &centre, SweepContact &contact)
{
    const PxCapsuleGeometry capsule(radius, cylinder_height * 0.5f);
    const PxQuat rotation = rotation_from_x(up);
    bool found = false;
    gqd::walk(cache, [&](const u32 *record) {
        const CapsuleSweepTable::Penetration penetration = gqd::SWEEP_TABLE.penetration[touched_kind(record)];
        if (!penetration)
            return true;
        const PxVec3 origin = touched_origin(record);
        PxVec3 normal, point;
        f32 depth = 0.0f;
        // Records that only touch, with a depth of 0, do not count, and of two equally deep
        // overlaps the earlier in the stream stays.
        if (!penetration(cache, record, capsule, PxTransform(centre - origin, rotation), normal, depth, point) ||
            !(depth > 0.0f) || (found && !(depth > contact.distance)))
            return true;
        found = true;
        contact.distance = depth;
        contact.normal = normal;
        contact.point = point + origin;
        contact.record = record;
        return true;
    });
    return found;
}

} // namespace ironfern
