// A ray cast against the triangles of a unit's meshes: each mesh takes the ray into its own space through the
// inverse of its node's world matrix, so distances stay in lengths of the world direction, and the nearest hit over
// all meshes counts. Main thread (it reads the unit's scene graph and meshes).
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

class Unit;

struct UnitMeshHit {
    f32 distance;
    Vector3 normal; // world space, unit length (zero for a degenerate triangle)
    u32 mesh;       // index into the unit's meshes
    u32 triangle;
};

// Searches up to `length` direction lengths from origin. Hidden meshes (culling flag 0x1 or visibility bit 0
// clear) are skipped unless all_meshes; a mesh without geometry or whose world matrix has fewer than two axes of any
// length is skipped. False, with out untouched, when nothing is hit.
bool unit_mesh_raycast(const Unit &unit, const Vector3 &origin, const Vector3 &direction, f32 length, bool all_meshes,
                       UnitMeshHit &out);

// The material id of the triangle's batch in the mesh: upper 32 bits the IdString32 name of the mesh's material at
// the batch's slot, lower 32 bits 0; 0 when no batch holds the triangle or the slot has no material.
u64 unit_mesh_triangle_material(const Unit &unit, u32 mesh, u32 triangle);

} // namespace ironfern
