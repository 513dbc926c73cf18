// The projection builders cameras share on both sides of the thread boundary: the extents of a projection block, the
// projection matrix of a camera's properties and one block, the combined block that covers both eyes of a stereo
// camera, the six frustum planes of a view-projection matrix and the corners of a depth slice of a frustum.
// Row-vector matrices (p × M), view space x right, y forward, z up, clip depth 0 at near and 1 at far.
// Plain functions of their arguments: any thread, no allocation, nothing fails (degenerate input gives degenerate
// matrices, never a trap).
#pragma once

#include "foundation/math_types.h"
#include "render/unit_templates.h"

namespace ironfern {

inline constexpr u32 CAMERA_PROJECTION_ORTHOGRAPHIC = 0;
inline constexpr u32 CAMERA_PROJECTION_PERSPECTIVE = 1;
inline constexpr u32 CAMERA_MODE_MONO = 0;
inline constexpr u32 CAMERA_MODE_STEREO = 1;
// Kinds of a projection block.
inline constexpr u32 PROJECTION_FIELD_OF_VIEW = 0;
inline constexpr u32 PROJECTION_EXTENTS = 1;
inline constexpr u32 PROJECTION_NEAR_SCALED_EXTENTS = 2;

// Near, far, mode and projection type: 16 bytes, as camera messages carry them.
struct CameraProperties {
    f32 near_range = 0.0f;
    f32 far_range = 0.0f;
    u32 mode = CAMERA_MODE_MONO;
    u32 projection_type = CAMERA_PROJECTION_PERSPECTIVE;
};
static_assert(sizeof(CameraProperties) == 16);
static_assert(sizeof(CameraProjection) == 32);

// One plane {nx, ny, nz, d}: the signed distance of p is dot(n, p) - d, positive inside.
struct FrustumPlane {
    f32 nx, ny, nz, d;
};

// (left, right, bottom, top) of the block for these properties and aspect.
void projection_extents(const CameraProperties &properties, const CameraProjection &block, f32 aspect, f32 (&out)[4]);
Matrix4x4 camera_projection(const CameraProperties &properties, const CameraProjection &block, f32 aspect);
// Extents that cover the first count blocks (at most 2), symmetric, kind PROJECTION_EXTENTS, no shear; the field of
// view is the first block's.
CameraProjection stereo_block(const CameraProperties &properties, const CameraProjection *blocks, u32 count,
                              f32 aspect);
// Near, far, left, right, bottom, top of the view-projection matrix, each divided by the length of its normal.
void frustum_planes(const Matrix4x4 &view_projection, FrustumPlane (&out)[6]);
// The eight corners of the slice from view depth near + from to near + to of the clip rectangle (x0, x1, y0, y1):
// four at the slice's near end, then the four at its far end, in view space, or in world space (by pose) when
// to_world is set.
void frustum_corners(Vector3 (&out)[8], f32 near_range, f32 far_range, const Matrix4x4 &pose,
                     const Matrix4x4 &projection, f32 x0, f32 x1, f32 y0, f32 y1, f32 from, f32 to, bool to_world);

// The row vector p × m. Inline: projecting points one at a time is a hot path for scripts and flows.
inline Vector4 transform_point(const Vector4 &p, const Matrix4x4 &m)
{
    const f32 *r = m.m;
    return {p.x * r[0] + p.y * r[4] + p.z * r[8] + p.w * r[12], p.x * r[1] + p.y * r[5] + p.z * r[9] + p.w * r[13],
            p.x * r[2] + p.y * r[6] + p.z * r[10] + p.w * r[14], p.x * r[3] + p.y * r[7] + p.z * r[11] + p.w * r[15]};
}

} // namespace ironfern
