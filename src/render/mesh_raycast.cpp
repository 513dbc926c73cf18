#include "render/mesh_raycast.h"

#include "render/mesh_geometry.h"

#include <cmath>
#include <cstring>

namespace ironfern {

namespace {

// Every component of a tiny or huge direction squared could leave single precision.
f64 length_of(const f32 v[3])
{
    return std::sqrt(f64(v[0]) * v[0] + f64(v[1]) * v[1] + f64(v[2]) * v[2]);
}

// What the watertight test derives from the direction alone, worked out once per ray rather than per triangle.
struct ShearedRay {
    int kx, ky, kz;
    f32 sx, sy, sz;

    // False for a direction whose largest component is 0 (nothing can be hit).
    bool set(const f32 d[3])
    {
        const f32 ax = std::fabs(d[0]), ay = std::fabs(d[1]), az = std::fabs(d[2]);
        kz = 0;
        if (ay > ax)
            kz = 1;
        if (az > (kz == 0 ? ax : ay))
            kz = 2;
        kx = (kz + 1) % 3;
        ky = (kx + 1) % 3;
        if (!(d[kz] >= 0.0f)) {
            const int swap = kx;
            kx = ky;
            ky = swap;
        }
        if (d[kz] == 0.0f)
            return false;
        sz = 1.0f / d[kz];
        sx = d[kx] * sz;
        sy = d[ky] * sz;
        return true;
    }

    // Shearing the triangle into the ray's frame makes the edge tests exact in sign, so a ray through a shared edge
    // or vertex cannot slip between two triangles.
    bool intersect(const f32 origin[3], const f32 a[3], const f32 b[3], const f32 c[3], f32 *in_out_distance,
                   f32 &out_u, f32 &out_v, f32 &out_w) const
    {
        const f32 A[3] = {a[0] - origin[0], a[1] - origin[1], a[2] - origin[2]};
        const f32 B[3] = {b[0] - origin[0], b[1] - origin[1], b[2] - origin[2]};
        const f32 C[3] = {c[0] - origin[0], c[1] - origin[1], c[2] - origin[2]};
        const f32 Ax = A[kx] - sx * A[kz], Ay = A[ky] - sy * A[kz];
        const f32 Bx = B[kx] - sx * B[kz], By = B[ky] - sy * B[kz];
        const f32 Cx = C[kx] - sx * C[kz], Cy = C[ky] - sy * C[kz];
        const f32 U = Cx * By - Cy * Bx, V = Ax * Cy - Ay * Cx, W = Bx * Ay - By * Ax;
        if ((U < 0.0f || V < 0.0f || W < 0.0f) && (U > 0.0f || V > 0.0f || W > 0.0f))
            return false;
        const f32 det = U + V + W;
        if (det == 0.0f)
            return false;
        const f32 T = sz * (U * A[kz] + V * B[kz] + W * C[kz]);
        const f32 signed_t = det < 0.0f ? -T : T, abs_det = std::fabs(det);
        if (signed_t < 0.0f || (in_out_distance && signed_t > abs_det * *in_out_distance))
            return false;
        out_u = U / det;
        out_v = V / det;
        out_w = W / det;
        if (in_out_distance)
            *in_out_distance = T / det;
        return true;
    }
};

// The triangle loop with the ray's axes fixed at compile time, so the sheared coordinates stay in registers. The
// arithmetic is ShearedRay::intersect's, operation for operation; U and V of opposite signs reject before W is
// made.
template <int KX, int KY, int KZ, typename Index>
bool cast_sheared(const Index *indices, u32 triangle_count, const u8 *positions, u32 stride, const f32 origin[3],
                  const ShearedRay &ray, f32 &tmax, f32 out_normal[3], u32 &out_triangle)
{
    const f32 ox = origin[KX], oy = origin[KY], oz = origin[KZ], sx = ray.sx, sy = ray.sy, sz = ray.sz;
    bool hit = false;
    for (u32 i = 0; i < triangle_count; ++i) {
        f32 a[3], b[3], c[3];
        std::memcpy(a, positions + u64(indices[3 * u64(i)]) * stride, 12);
        std::memcpy(b, positions + u64(indices[3 * u64(i) + 1]) * stride, 12);
        std::memcpy(c, positions + u64(indices[3 * u64(i) + 2]) * stride, 12);
        const f32 az = a[KZ] - oz, bz = b[KZ] - oz, cz = c[KZ] - oz;
        const f32 ax = (a[KX] - ox) - sx * az, ay = (a[KY] - oy) - sy * az;
        const f32 bx = (b[KX] - ox) - sx * bz, by = (b[KY] - oy) - sy * bz;
        const f32 cx = (c[KX] - ox) - sx * cz, cy = (c[KY] - oy) - sy * cz;
        const f32 U = cx * by - cy * bx, V = ax * cy - ay * cx;
        // Opposite signs give a negative product; a product that underflows only skips this shortcut.
        if (U * V < 0.0f)
            continue;
        const f32 W = bx * ay - by * ax;
        if ((U < 0.0f || V < 0.0f || W < 0.0f) && (U > 0.0f || V > 0.0f || W > 0.0f))
            continue;
        const f32 det = U + V + W;
        if (det == 0.0f)
            continue;
        const f32 T = sz * (U * az + V * bz + W * cz);
        const f32 signed_t = det < 0.0f ? -T : T;
        if (signed_t < 0.0f || signed_t > std::fabs(det) * tmax)
            continue;
        tmax = T / det;
        const f32 e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const f32 e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const f32 n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                          e1[0] * e2[1] - e1[1] * e2[0]};
        const f64 n_length = length_of(n);
        for (int k = 0; k < 3; ++k)
            out_normal[k] = n_length < 1e-4 ? 0.0f : f32(n[k] / n_length);
        out_triangle = i;
        hit = true;
    }
    return hit;
}

template <typename Index>
bool raycast_triangles(const Index *indices, u32 triangle_count, const u8 *positions, u32 stride,
                       const f32 origin[3], const f32 direction[3], f32 &in_out_distance, f32 out_normal[3],
                       u32 &out_triangle)
{
    const f64 length = length_of(direction);
    if (!(length >= 1e-6))
        return false;
    const f32 scale = f32(length);
    const f32 d[3] = {direction[0] / scale, direction[1] / scale, direction[2] / scale};
    ShearedRay ray;
    if (!ray.set(d))
        return false;
    f32 tmax = in_out_distance * scale;
    bool hit = false;
    const auto cast = [&](auto kernel) {
        hit = kernel(indices, triangle_count, positions, stride, origin, ray, tmax, out_normal, out_triangle);
    };
    switch (ray.kz * 3 + ray.kx) {
    case 0 * 3 + 1: cast(cast_sheared<1, 2, 0, Index>); break;
    case 0 * 3 + 2: cast(cast_sheared<2, 1, 0, Index>); break;
    case 1 * 3 + 2: cast(cast_sheared<2, 0, 1, Index>); break;
    case 1 * 3 + 0: cast(cast_sheared<0, 2, 1, Index>); break;
    case 2 * 3 + 0: cast(cast_sheared<0, 1, 2, Index>); break;
    default: cast(cast_sheared<1, 0, 2, Index>); break;
    }
    if (hit)
        in_out_distance = tmax / scale;
    return hit;
}

} // namespace

bool ray_triangle_intersect(const f32 origin[3], const f32 d[3], const f32 a[3], const f32 b[3], const f32 c[3],
                            f32 *in_out_distance, f32 &out_u, f32 &out_v, f32 &out_w)
{
    ShearedRay ray;
    return ray.set(d) && ray.intersect(origin, a, b, c, in_out_distance, out_u, out_v, out_w);
}

bool raycast_triangles_u16(const u16 *indices, u32 triangle_count, const u8 *positions, u32 stride,
                           const f32 origin[3], const f32 direction[3], f32 &in_out_distance, f32 out_normal[3],
                           u32 &out_triangle)
{
    return raycast_triangles(indices, triangle_count, positions, stride, origin, direction, in_out_distance,
                             out_normal, out_triangle);
}

bool raycast_triangles_u32(const u32 *indices, u32 triangle_count, const u8 *positions, u32 stride,
                           const f32 origin[3], const f32 direction[3], f32 &in_out_distance, f32 out_normal[3],
                           u32 &out_triangle)
{
    return raycast_triangles(indices, triangle_count, positions, stride, origin, direction, in_out_distance,
                             out_normal, out_triangle);
}

bool MeshGeometry::raycast(const f32 origin[3], const f32 direction[3], f32 &in_out_distance, f32 out_normal[3],
                           u32 &out_triangle) const
{
    const u8 *positions = position_data();
    const u32 stride = vertex_buffer.stride;
    // The reader checked every index against the vertex count; the position's 12 bytes must also lie inside the
    // vertex bytes, which a channel at the end of a short stride would not.
    if (!positions || vertex_buffer.vertex_count == 0 || stride == 0 ||
        u64(positions - vertex_data.begin()) + u64(vertex_buffer.vertex_count - 1) * stride + 12 > vertex_data.size())
        return false;
    const u32 available = index_data.size() / index_size();
    const u32 triangle_count = (index_buffer.index_count < available ? index_buffer.index_count : available) / 3;
    if (index_size() == 2) {
        // Array storage is at least 4-byte aligned, so the indices are read in place.
        return raycast_triangles_u16(reinterpret_cast<const u16 *>(index_data.begin()), triangle_count, positions,
                                     stride, origin, direction, in_out_distance, out_normal, out_triangle);
    }
    return raycast_triangles_u32(reinterpret_cast<const u32 *>(index_data.begin()), triangle_count, positions, stride,
                                 origin, direction, in_out_distance, out_normal, out_triangle);
}

} // namespace ironfern
