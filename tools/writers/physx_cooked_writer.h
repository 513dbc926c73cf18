// Writes cooked physics meshes in the physics layer's own format (src/platform/physx/px_cooked_format.h): convex
// meshes from their points, triangle meshes from points and index triples (with optional per-triangle materials),
// height fields from their samples row by row. The writers do not check their input, so tests can make hostile
// bytes. Plain functions, any thread.
//   auto bytes = write_cooked_convex_mesh({{-1, -1, -1}, {1, -1, -1}, ...});
#pragma once

#include "platform/physx/px_cooked_format.h"
#include "platform/physx/px_geometry.h"

#include <vector>

namespace ironfern::test {

std::vector<PxU8> write_cooked_convex_mesh(const std::vector<PxVec3> &points);
// sixteen_bit_indices: the mesh made from it keeps 16-bit indices (at most 65536 points).
std::vector<PxU8> write_cooked_triangle_mesh(const std::vector<PxVec3> &points, const std::vector<PxU32> &indices,
                                             const std::vector<PxU16> &materials = {},
                                             bool sixteen_bit_indices = false);
std::vector<PxU8> write_cooked_height_field(PxU32 rows, PxU32 columns, const std::vector<PxHeightFieldSample> &samples,
                                            PxReal thickness = -1.0f, PxReal convex_edge_threshold = 0.0f,
                                            PxU16 flags = 0);

// The eight corners of a box of the given half extents centred on the origin.
std::vector<PxVec3> box_corners(const PxVec3 &half_extents);

} // namespace ironfern::test
