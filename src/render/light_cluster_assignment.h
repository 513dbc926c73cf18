// Which clusters of the clustered-shading grid a light touches. View space has x to the right, y forward (depth) and
// z up; columns count from the left of the screen, rows from the top, slices from the camera. A plane (a, b, c, d)
// holds the points with a·x + b·y + c·z + d = 0; every column, row and slice plane has the clusters of higher index on
// its positive side. Column planes have c = 0, row planes a = 0, both pass through the eye; slice plane i lies at depth
// near + i × (max depth / slices).
//
// sphere_screen_rect bounds a sphere on screen by its tangent planes through the eye; light_cluster_bounds turns that
// rectangle and the depth range into cluster ranges (slices counted from depth 0, as the shaders look them up). An omni
// light is inserted by cutting its sphere slice by slice into circles (the centre slice keeps the sphere), row by row
// into chords (the row holding the centre, found from the row planes, keeps the whole circle), and shrinking each
// chord's column range from both ends; a spot light by narrowing the three ranges with plane tests of its cone and
// testing the remaining clusters' bounding spheres against the cone. Both mark through cluster_light_list.h.
//
// Pure functions of their arguments (the marks go to the given list and slots): any thread, one list per thread;
// nothing allocates or fails (an omni insertion keeps about 11 KB of per-light tables on the stack). Values that are not finite never turn into out-of-range integers: every float that
// becomes an index is clamped first.
#pragma once

#include "foundation/math_types.h"
#include "render/cluster_light_list.h"

namespace ironfern {

struct LightDescription;

// x, y, width, height of the screen rectangle in [0, 1] units (y from the top), and the view-depth range.
struct ClusterScreenRect {
    f32 rect[4];
    f32 depth[2];
};

// What one insertion reads.
struct LightClusterRecord {
    f32 rect[4];
    f32 depth_range[2];
    u32 light_index; // low 16 bits stored in the lists
    u32 columns, rows, slices;
    u32 clusters_per_slice;
    f32 max_depth;
    Vector3 position; // view space; the apex of a spot light's cone
    const LightDescription *light; // falloff end and spot angle end are read
    const Vector4 *column_planes; // columns + 1
    const Vector4 *slice_planes;  // slices + 1
    const Vector4 *row_planes;    // rows + 1
    // The bounding spheres of spot_cluster_spheres for this grid, or null to work them out per cluster.
    const Vector4 *cluster_spheres = nullptr;
};

// Each first and end clamped into [0, count] (end one past the last); the centres are not clamped, only kept within
// [-1, count] so that their side of every index stays what it is.
struct LightClusterBounds {
    u32 first_column, end_column;
    u32 first_slice, end_slice;
    u32 first_row, end_row;
    i32 centre_slice, centre_row;
};

// A cone with a flat cap: apex, unit axis, height along the axis and the cap's radius.
struct ClusterCone {
    Vector3 apex;
    Vector3 axis;
    f32 height;
    f32 radius;
};

// The screen rectangle and depth range of the view-space sphere (centre, radius) under projection (row-vector,
// P[1][0] and P[1][1] the offsets); a sphere wholly nearer than near gives (1, 1, 0, 0) and depths (1, 1).
ClusterScreenRect sphere_screen_rect(Vector3 centre, f32 radius, const Matrix4x4 &projection, f32 near_range);
LightClusterBounds light_cluster_bounds(const LightClusterRecord &record);
// The column, row and slice planes of a grid, from the inverse of the projection: columns + 1, rows + 1 and slices + 1
// planes into the three outputs.
void cluster_planes(const Matrix4x4 &inverse_projection, f32 near_range, f32 slice_depth, u32 columns, u32 rows,
                    u32 slices, Vector4 *column_planes, Vector4 *row_planes, Vector4 *slice_planes);

// The bounding sphere (centre, radius) of every cluster as the spot insertion tests it, at x + columns × (y + rows × s):
// the corners of column x and row y at the depths near + s × (max depth - near) / slices and the next.
void spot_cluster_spheres(f32 near_range, f32 max_depth, const Matrix4x4 &projection, u32 columns, u32 rows,
                          u32 slices, Vector4 *out);

// Each returns the number of clusters it marked (marks a full block list refused are not counted). The light's slots
// are given back (slots.end_light) before returning.
u32 insert_omni_light(const LightClusterRecord &record, ClusterLightList &list, const ClusterBlockCounts &blocks,
                      ClusterBlockSlots &slots);
u32 insert_spot_light(const LightClusterRecord &record, Vector3 direction, f32 near_range,
                      const Matrix4x4 &projection, ClusterLightList &list, const ClusterBlockCounts &blocks,
                      ClusterBlockSlots &slots);

// True when some point of the cone lies on the negative side of the plane.
bool cone_reaches_negative_side(const ClusterCone &cone, Vector4 plane);
// True when the sphere (centre, radius) may meet the cone (half angle with the given sine and cosine); never false
// for a sphere that does.
bool cone_intersects_sphere(Vector3 centre, f32 radius, const ClusterCone &cone, f32 sin_half_angle,
                            f32 cos_half_angle);

} // namespace ironfern
