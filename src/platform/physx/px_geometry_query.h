// Queries on single geometries and triangle lists, and the scene overlap query. Geometries are posed by
// PxTransforms; the convex ones (sphere, capsule, box, convex mesh) can be swept and measured against each other,
// triangle meshes and height fields only list their triangles. Normals of sweeps and penetrations point from the
// second geometry towards the first (the way the first must go to leave it). Main thread, or any thread that owns
// the geometries.
#pragma once

#include "platform/physx/px_geometry.h"
#include "platform/physx/px_query.h"

namespace ironfern {

class PxScene;

struct PxTriangle {
    PxVec3 verts[3];
    PxTriangle() = default;
    PxTriangle(const PxVec3 &a, const PxVec3 &b, const PxVec3 &c) : verts{a, b, c} {}
    // Front faces wind counter-clockwise about this.
    PxVec3 normal() const { return (verts[1] - verts[0]).cross(verts[2] - verts[0]).getNormalized(); }
};

class PxGeometryQuery {
public:
    // Moves geometry0 from pose0 along unit_direction by up to max_distance; true with the first touch of geometry1:
    // the distance travelled, the touching point and the normal at it. A start inside geometry1 is a hit at
    // distance 0 with the normal against the direction. False for a geometry that is not convex.
    static bool sweep(const PxVec3 &unit_direction, PxReal max_distance, const PxGeometry &geometry0,
                      const PxTransform &pose0, const PxGeometry &geometry1, const PxTransform &pose1, PxSweepHit &hit,
                      PxHitFlags hit_flags = PxHitFlags(PxHitFlag::eDEFAULT), PxReal inflation = 0.0f);
    // True when the two convex geometries overlap (touching does not count): the shortest move of geometry0 that
    // separates them is direction * depth.
    static bool computePenetration(PxVec3 &direction, PxReal &depth, const PxGeometry &geometry0,
                                   const PxTransform &pose0, const PxGeometry &geometry1, const PxTransform &pose1);
    // True when the convex geometry0 touches or overlaps geometry1 (convex, plane, triangle mesh or height field).
    static bool overlap(const PxGeometry &geometry0, const PxTransform &pose0, const PxGeometry &geometry1,
                        const PxTransform &pose1);
};

class PxMeshQuery {
public:
    // The triangle in world space (mesh scale and pose applied). Height field triangles: cell (row r, column c)
    // holds triangles 2 * (r * (columns - 1) + c) and the one after it.
    static void getTriangle(const PxTriangleMeshGeometry &mesh, const PxTransform &pose, PxU32 index, PxTriangle &out);
    static void getTriangle(const PxHeightFieldGeometry &field, const PxTransform &pose, PxU32 index, PxTriangle &out);
    // Indices of the triangles the convex geometry touches, from the start_index-th found on; at most max_results
    // are written and overflow tells whether more were found.
    static PxU32 findOverlapTriangleMesh(const PxGeometry &geometry, const PxTransform &pose,
                                         const PxTriangleMeshGeometry &mesh, const PxTransform &mesh_pose,
                                         PxU32 *results, PxU32 max_results, PxU32 start_index, bool &overflow);
    static PxU32 findOverlapHeightField(const PxGeometry &geometry, const PxTransform &pose,
                                        const PxHeightFieldGeometry &field, const PxTransform &field_pose,
                                        PxU32 *results, PxU32 max_results, PxU32 start_index, bool &overflow);
    // Sweeps the convex geometry against triangles (world space) and answers the nearest hit; faceIndex names the
    // triangle. Unless double_sided, a triangle is only hit on its front face. cached_index (may be null) is the
    // triangle tried first, a hint only.
    static bool sweep(const PxVec3 &unit_direction, PxReal distance, const PxGeometry &geometry,
                      const PxTransform &pose, PxU32 triangle_count, const PxTriangle *triangles, PxSweepHit &hit,
                      PxHitFlags hit_flags = PxHitFlags(PxHitFlag::eDEFAULT), const PxU32 *cached_index = nullptr,
                      PxReal inflation = 0.0f, bool double_sided = false);
};

// The closest points of segments p0-p1 and q0-q1 as parameters s (on p) and t (on q), both clamped to [0, 1].
void closest_segment_parameters(const PxVec3 &p0, const PxVec3 &p1, const PxVec3 &q0, const PxVec3 &q1, PxReal &s,
                                PxReal &t);

// The pose of a capsule (axis along local x) whose segment runs from p0 to p1; half_height (may be null) receives
// half the segment's length. A segment of no length keeps the identity rotation.
PxTransform PxTransformFromSegment(const PxVec3 &p0, const PxVec3 &p1, PxReal *half_height = nullptr);

// The faces of the convex mesh's hull in world space (mesh scale and pose applied), each polygon as a fan of
// triangles winding counter-clockwise seen from outside; at most max_triangles are written. Answers the number of
// triangles the hull has.
PxU32 PxConvexMeshTriangles(const PxConvexMeshGeometry &convex, const PxTransform &pose, PxTriangle *out,
                            PxU32 max_triangles);

// A ray against one shape of the actor, met as the scene's ray casts meet it (the actor need not be in a scene);
// true with the hit nearer than max_distance. faceIndex names the hit triangle of a triangle mesh or height field
// (as PxMeshQuery::getTriangle numbers them), else 0xffffffff.
bool PxShapeRaycast(const PxShape &shape, const PxRigidActor &actor, const PxVec3 &origin,
                    const PxVec3 &unit_direction, PxReal max_distance, PxHitFlags hit_flags, PxRaycastHit &hit);

// PxScene::overlap, kept for its callers.
bool PxSceneOverlap(const PxScene &scene, const PxGeometry &geometry, const PxTransform &pose, PxOverlapCallback &hits,
                    const PxQueryFilterData &filter_data = PxQueryFilterData(),
                    PxQueryFilterCallback *filter_callback = nullptr);

} // namespace ironfern
