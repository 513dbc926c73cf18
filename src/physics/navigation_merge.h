// Joins navigation meshes, each placed by its own transform, into one new blob in world space: vertices transformed,
// polygon and vertex indices renumbered, border edges of different meshes that coincide within a tolerance linked
// as neighbours (so a path search crosses from one to the other), and a new bounding-box tree built bottom-up by
// greedily pairing the nodes whose union box is smallest.
//
// The sources are blobs a NavigationMesh admitted (or the empty blob); they are trusted. Merged polygon and vertex
// counts must stay below 65535, as indices are 16-bit and 0xffff means none: a larger merge is refused with an
// error under "NavigationMesh" and answers null.
//
// Main thread only (scratch memory of the calling thread).
#pragma once

#include "foundation/math_types.h"
#include "foundation/types.h"

namespace ironfern {

class Allocator;
struct NavigationMeshData;

// The new blob (12 + 24P + 12V + 20N bytes, 4-aligned, from out; the caller frees it), or null for a merge too
// large. Points transform as row vectors (x, y, z, 1) times the transform.
NavigationMeshData *merge_navigation_meshes(Allocator &out, u32 count, const NavigationMeshData *const data[],
                                            const Matrix4x4 transforms[], f32 tolerance);

} // namespace ironfern
