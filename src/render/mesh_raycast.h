// Ray casts against the triangles of a mesh geometry's CPU copy: every triangle is tested with the watertight
// single-precision test (no back-face culling) and the nearest hit is kept. Distances measure along the direction
// as given, so the point at t is origin + t * direction. Only read the geometry; any thread while its resource stays
// loaded. MeshGeometry::raycast (declared with the geometry) picks the index width.
#pragma once

#include "foundation/types.h"

namespace ironfern {

// True on a hit: u, v, w are its barycentric weights of a, b, c and *in_out_distance (when given) becomes the hit
// distance along the unit direction; a hit beyond the given distance misses. Nothing is written on a miss.
bool ray_triangle_intersect(const f32 origin[3], const f32 unit_direction[3], const f32 a[3], const f32 b[3],
                            const f32 c[3], f32 *in_out_distance, f32 &out_u, f32 &out_v, f32 &out_w);

// Triangle i uses indices 3i .. 3i + 2; positions are `stride` bytes apart and every index must name a vertex the
// caller holds. Searches up to *in_out_distance (in direction lengths); on a hit writes the distance, the unit face
// normal ((0, 0, 0) for a degenerate triangle) and the triangle index. A direction shorter than 1e-6 misses and
// writes nothing.
bool raycast_triangles_u16(const u16 *indices, u32 triangle_count, const u8 *positions, u32 stride,
                           const f32 origin[3], const f32 direction[3], f32 &in_out_distance, f32 out_normal[3],
                           u32 &out_triangle);
bool raycast_triangles_u32(const u32 *indices, u32 triangle_count, const u8 *positions, u32 stride,
                           const f32 origin[3], const f32 direction[3], f32 &in_out_distance, f32 out_normal[3],
                           u32 &out_triangle);

} // namespace ironfern
