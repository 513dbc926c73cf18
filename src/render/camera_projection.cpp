/*
 * Turns a camera's projection block into the numbers that culling and drawing use.
 * projection_extents reduces a block to left, right, bottom and top; camera_projection and
 * stereo_block both build on it, the latter merging two eyes into one symmetric block.
 * frustum_planes and frustum_corners go the other way and recover geometry from a finished matrix.
 * Nothing is kept between calls.
 */
#include "render/camera_projection.h"

#include <cmath>

namespace ironfern {

void projection_extents(const CameraProperties &properties, const CameraProjection &block, f32 aspect, f32 (&out)[4])
{
    const f32 n = properties.near_range;
    // An orthographic camera takes the stored extents whatever the block's kind.
    if (properties.projection_type != CAMERA_PROJECTION_PERSPECTIVE || block.kind == PROJECTION_EXTENTS) {
        for (int i = 0; i < 4; ++i)
            out[i] = block.frustum[i];
    } else if (block.kind == PROJECTION_FIELD_OF_VIEW) {
        // Half the height of the near rectangle. A field of view of pi/2, near 0.1 and aspect 2
        // give c = 0.1 and the extents (-0.2, 0.2, -0.1, 0.1).
        const f32 c = std::tan(block.vertical_fov * 0.5f) * n;
        out[0] = -c * aspect;
        out[1] = c * aspect;
        out[2] = -c;
        out[3] = c;
    } else if (block.kind == PROJECTION_NEAR_SCALED_EXTENTS) {
        for (int i = 0; i < 4; ++i)
            out[i] = block.frustum[i] * n;
    } else {
        for (f32 &e : out)
            e = 0.0f;
    }
}

Matrix4x4 camera_projection(const CameraProperties &properties, const CameraProjection &block, f32 aspect)
{
    f32 e[4];
    projection_extents(properties, block, aspect, e);
    const f32 l = e[0], r = e[1], b = e[2], t = e[3];
    const f32 n = properties.near_range, f = properties.far_range;
    Matrix4x4 p{};
    if (properties.projection_type == CAMERA_PROJECTION_PERSPECTIVE) {
        p.m[0] = 2.0f * n / (r - l);
        p.m[1] = block.shear[1];
        p.m[4] = (r + l) / (l - r);
        p.m[5] = (t + b) / (b - t);
        // Clip w is view y, so the divided depth is (y - n) * f / ((f - n) * y): 0 at y = n and 1
        // at y = f.
        p.m[6] = f / (f - n);
        p.m[7] = 1.0f;
        p.m[8] = block.shear[0];
        p.m[9] = 2.0f * n / (t - b);
        p.m[14] = -n * f / (f - n);
    } else {
        p.m[0] = 2.0f / ((r - l) * aspect);
        p.m[6] = 1.0f / (f - n);
        p.m[9] = 2.0f / (t - b);
        p.m[12] = -(r + l) / (r - l);
        p.m[13] = -(t + b) / (t - b);
        p.m[14] = -n / (f - n);
        p.m[15] = 1.0f;
    }
    return p;
}

CameraProjection stereo_block(const CameraProperties &properties, const CameraProjection *blocks, u32 count,
                              f32 aspect)
{
    // blocks[0] is read even when count is 0; its field of view survives, while shear, extents and
    // kind are replaced.
    CameraProjection out = blocks[0];
    const f32 s0 = std::fabs(blocks[0].shear[0]), s1 = std::fabs(blocks[0].shear[1]);
    f32 c = 0.0f, h = 0.0f;
    for (u32 i = 0; i < count && i < 2; ++i) {
        f32 e[4];
        projection_extents(properties, blocks[i], aspect, e);
        const f32 l = e[0], r = e[1], b = e[2], t = e[3];
        c = std::fmax(c, std::fmax(std::fabs(b * s0 + l), std::fabs(t * s0 + r)));
        h = std::fmax(h, std::fmax(std::fabs(l * s1 + b), std::fabs(r * s1 + t)));
    }
    out.frustum[0] = -c;
    out.frustum[1] = c;
    out.frustum[2] = -h;
    out.frustum[3] = h;
    out.shear[0] = 0.0f;
    out.shear[1] = 0.0f;
    out.kind = PROJECTION_EXTENTS;
    return out;
}

void frustum_planes(const Matrix4x4 &vp, FrustumPlane (&out)[6])
{
    auto column = [&](int c) { return Vector4{vp.m[c], vp.m[4 + c], vp.m[8 + c], vp.m[12 + c]}; };
    auto plus = [](Vector4 a, Vector4 b) { return Vector4{a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w}; };
    auto minus = [](Vector4 a, Vector4 b) { return Vector4{a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w}; };
    const Vector4 c0 = column(0), c1 = column(1), c2 = column(2), c3 = column(3);
    // Row vectors make each clip component a dot product with a column, so the tests 0 <= z <= w,
    // -w <= x <= w and -w <= y <= w become sums and differences of columns.
    const Vector4 planes[6] = {c2, minus(c3, c2), plus(c3, c0), minus(c3, c0), plus(c3, c1), minus(c3, c1)};
    for (int i = 0; i < 6; ++i) {
        const Vector4 &p = planes[i];
        const f32 length = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
        // d changes sign because the distance is dot(n, p) - d.
        out[i] = {p.x / length, p.y / length, p.z / length, -p.w / length};
    }
}

void frustum_corners(Vector3 (&out)[8], f32 near_range, f32 far_range, const Matrix4x4 &pose,
                     const Matrix4x4 &projection, f32 x0, f32 x1, f32 y0, f32 y1, f32 from, f32 to, bool to_world)
{
    const Matrix4x4 inverse = Matrix4x4::inverse(projection);
    const f32 xs[4] = {x1, x0, x1, x0}, ys[4] = {y0, y0, y1, y1};
    Vector4 points[8];
    for (int i = 0; i < 8; ++i) {
        const Vector4 q = transform_point({xs[i & 3], ys[i & 3], i < 4 ? 0.0f : 1.0f, 1.0f}, inverse);
        points[i] = {q.x / q.w, q.y / q.w, q.z / q.w, 1.0f};
    }
    const f32 depth = far_range - near_range;
    // A slice from 0 to depth gives u = 0 and v = 1, the whole frustum.
    const f32 u = from / depth, v = to / depth;
    for (int i = 0; i < 4; ++i) {
        // Copies, since both ends are overwritten below.
        const Vector4 a = points[i], b = points[i + 4];
        points[i] = {a.x + u * (b.x - a.x), a.y + u * (b.y - a.y), a.z + u * (b.z - a.z), 1.0f};
        points[i + 4] = {a.x + v * (b.x - a.x), a.y + v * (b.y - a.y), a.z + v * (b.z - a.z), 1.0f};
    }
    for (int i = 0; i < 8; ++i) {
        const Vector4 p = to_world ? transform_point(points[i], pose) : points[i];
        out[i] = {p.x, p.y, p.z};
    }
}

} // namespace ironfern
