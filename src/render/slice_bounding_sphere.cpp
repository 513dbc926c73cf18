#include "render/slice_bounding_sphere.h"

#include <cmath>

namespace ironfern {

namespace slice_sphere_detail {

Vector3 minus(const Vector3 &a, const Vector3 &b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vector3 midpoint(const Vector3 &a, const Vector3 &b)
{
    return {(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f, (a.z + b.z) * 0.5f};
}
f32 length_squared(const Vector3 &v) { return v.x * v.x + v.y * v.y + v.z * v.z; }

} // namespace slice_sphere_detail

void slice_bounding_sphere(SliceSphere &out, const Vector3 &a0_in, const Vector3 &a1_in, const Vector3 &b0_in,
                           const Vector3 &b1_in)
{
    using namespace slice_sphere_detail;
    // A is the shorter diagonal, B the longer.
    const bool exchange = length_squared(minus(a0_in, a1_in)) > length_squared(minus(b0_in, b1_in));
    const Vector3 &a0 = exchange ? b0_in : a0_in, &a1 = exchange ? b1_in : a1_in;
    const Vector3 &b0 = exchange ? a0_in : b0_in, &b1 = exchange ? a1_in : b1_in;

    const Vector3 centre_b = midpoint(b0, b1);
    const f32 b_squared = length_squared(minus(b0, b1));
    const f32 b_length = std::sqrt(b_squared);
    const f32 radius_b = b_length * 0.5f;
    if (radius_b >= std::sqrt(length_squared(minus(a1, centre_b)))) {
        out = {centre_b.x, centre_b.y, centre_b.z, radius_b};
        return;
    }

    // The centre lies on the axis through both midpoints, at t from B's towards A's, where the ends of both
    // diagonals are equally far: t^2 + |B|^2 / 4 = (h - t)^2 + |A|^2 / 4 with h^2 = q the trapezoid's height squared.
    const Vector3 centre_a = midpoint(a0, a1);
    const f32 a_squared = length_squared(minus(a0, a1));
    const f32 d = b_length - std::sqrt(a_squared);
    const f32 q = length_squared(minus(a1, b1)) - d * d * 0.25f;
    const f32 t = (4.0f * q + a_squared - b_squared) / 8.0f / std::sqrt(q);
    const f32 radius = std::sqrt(t * t + b_squared * 0.25f);
    const Vector3 axis = minus(centre_a, centre_b);
    const f32 axis_length = std::sqrt(length_squared(axis));
    Vector3 u{0.0f, 0.0f, 0.0f};
    if (double(axis_length) >= 0.0001)
        u = {axis.x / axis_length, axis.y / axis_length, axis.z / axis_length};
    out = {centre_b.x + t * u.x, centre_b.y + t * u.y, centre_b.z + t * u.z, radius};
}

} // namespace ironfern
