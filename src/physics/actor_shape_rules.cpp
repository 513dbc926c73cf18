/*
 * Works out how an actor's scale changes its shapes and mass values. A placement matrix is split
 * into a rigid pose and a scale, shape_scale turns that scale into factors along a shape's own
 * axes, and the scaled_ functions apply such factors to each kind of geometry, with lower limits
 * that keep dimensions above zero. Matrices hold their axes in rows and the translation in the
 * last row.
 */
#include "physics/actor_shape_rules.h"

#include "foundation/log.h"

#include <cmath>

namespace ironfern {
namespace actor_shape_rules_detail {

const char CATEGORY[] = "Physics";
constexpr f32 SMALLEST_FACTOR = 1e-5f;
constexpr f32 SMALLEST_DIMENSION = 1e-6f;

f32 row_length(const f32 *row)
{
    return std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
}

f32 determinant_3x3(const Matrix4x4 &m)
{
    const f32 *a = m.m;
    return a[0] * (a[5] * a[10] - a[6] * a[9]) - a[1] * (a[4] * a[10] - a[6] * a[8]) +
           a[2] * (a[4] * a[9] - a[5] * a[8]);
}

// NaN compares false and is returned unchanged.
f32 at_least(f32 value, f32 smallest)
{
    return value < smallest ? smallest : value;
}

// 3x3 blocks, row-major.
void multiply(const f32 *a, const f32 *b, f32 *out)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out[3 * r + c] = a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c] + a[3 * r + 2] * b[6 + c];
}

// Divides the cofactors by the determinant. On false, out is left unwritten, so the caller must
// supply its own fallback.
bool invert(const f32 *a, f32 *out)
{
    const f32 c0 = a[4] * a[8] - a[5] * a[7];
    const f32 c1 = a[5] * a[6] - a[3] * a[8];
    const f32 c2 = a[3] * a[7] - a[4] * a[6];
    const f32 det = a[0] * c0 + a[1] * c1 + a[2] * c2;
    if (det == 0.0f || !std::isfinite(det))
        return false;
    const f32 inv = 1.0f / det;
    out[0] = c0 * inv;
    out[1] = (a[2] * a[7] - a[1] * a[8]) * inv;
    out[2] = (a[1] * a[5] - a[2] * a[4]) * inv;
    out[3] = c1 * inv;
    out[4] = (a[0] * a[8] - a[2] * a[6]) * inv;
    out[5] = (a[2] * a[3] - a[0] * a[5]) * inv;
    out[6] = c2 * inv;
    out[7] = (a[1] * a[6] - a[0] * a[7]) * inv;
    out[8] = (a[0] * a[4] - a[1] * a[3]) * inv;
    return true;
}

Vector3 normalised(Vector3 v)
{
    const f32 length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (length == 0.0f)
        return v;
    return {v.x / length, v.y / length, v.z / length};
}

} // namespace actor_shape_rules_detail

namespace asr = actor_shape_rules_detail;

RigidPose matrix_to_transform(const Matrix4x4 &m, Vector3 &out_scale)
{
    // A negative determinant means mirroring, which no quaternion can express. Negating all three
    // rows removes it: diagonal (-2, 3, 4) gives scale (-2, -3, -4) and a rotation with diagonal
    // (1, -1, -1).
    const f32 sign = asr::determinant_3x3(m) < 0.0f ? -1.0f : 1.0f;
    f32 lengths[3];
    bool degenerate = false;
    for (int r = 0; r < 3; ++r) {
        lengths[r] = asr::row_length(m.m + 4 * r);
        degenerate = degenerate || lengths[r] < 1e-5f;
    }
    out_scale = {sign * lengths[0], sign * lengths[1], sign * lengths[2]};
    Quaternion q = Quaternion::identity();
    // A row that is nearly zero has no usable direction, so the rotation stays identity while the
    // scale still reports the measured lengths.
    if (!degenerate) {
        Matrix3x3 rotation;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                rotation.m[3 * r + c] = m.m[4 * r + c] / (sign * lengths[r]);
        q = Matrix3x3::to_quaternion(rotation);
        const f32 length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
        if (length != 0.0f)
            q = {q.x / length, q.y / length, q.z / length, q.w / length};
    }
    return {q, {m.m[12], m.m[13], m.m[14]}};
}

ShapeScale shape_scale(const Matrix4x4 &local_pose, const Vector3 &scale)
{
    const f32 l[9] = {local_pose.m[0], local_pose.m[1], local_pose.m[2], local_pose.m[4], local_pose.m[5],
                      local_pose.m[6], local_pose.m[8], local_pose.m[9], local_pose.m[10]};
    f32 inverse[9];
    if (!asr::invert(l, inverse))
        for (int i = 0; i < 9; ++i)
            inverse[i] = i % 4 == 0 ? 1.0f : 0.0f;
    const f32 s[9] = {scale.x, 0, 0, 0, scale.y, 0, 0, 0, scale.z};
    f32 ls[9];
    f32 lsl[9];
    asr::multiply(l, s, ls);
    // Takes a shape-space vector to actor space, scales it there and brings it back, so row
    // lengths are the stretch along the shape's axes. For a shape turned 90 degrees about z, scale
    // (2, 3, 1) gives factors (3, 2, 1).
    asr::multiply(ls, inverse, lsl);
    const Vector3 f = {asr::at_least(asr::row_length(lsl), asr::SMALLEST_FACTOR),
                       asr::at_least(asr::row_length(lsl + 3), asr::SMALLEST_FACTOR),
                       asr::at_least(asr::row_length(lsl + 6), asr::SMALLEST_FACTOR)};
    // A mirrored placement shows in the sign every scale component carries.
    const bool mirrored = scale.x < 0.0f;
    return {f, mirrored ? Vector3{-f.x, -f.y, -f.z} : f};
}

f32 scaled_sphere_radius(f32 radius, const Vector3 &f)
{
    // A sphere cannot stretch unevenly, so it takes the mean factor: radius 2 under (1, 2, 3)
    // becomes 4.
    return asr::at_least(radius * (f.x + f.y + f.z) / 3.0f, asr::SMALLEST_DIMENSION);
}

Vector3 scaled_box_half_extents(const Vector3 &h, const Vector3 &f)
{
    return {asr::at_least(h.x * f.x, asr::SMALLEST_DIMENSION), asr::at_least(h.y * f.y, asr::SMALLEST_DIMENSION),
            asr::at_least(h.z * f.z, asr::SMALLEST_DIMENSION)};
}

void scaled_capsule(f32 radius, f32 length, const Vector3 &f, f32 &out_radius, f32 &out_half_height)
{
    const f32 r = asr::at_least(radius * (f.y + f.z) / 2.0f, asr::SMALLEST_DIMENSION);
    // The total length scales along x and the new hemispheres are taken off. Radius 1, length 4
    // under (2, 1, 3) gives radius 2 and cylinder 12 - 4 = 8, so half height 4. If the hemispheres
    // use up the length, a tiny cylinder remains and the capsule may end up longer than the scaled
    // length.
    const f32 cylinder = (2.0f * radius + length) * f.x - 2.0f * r;
    out_radius = r;
    out_half_height = (cylinder > 1e-6f ? cylinder : 1e-6f) / 2.0f;
}

void scaled_height_field(f32 &height_scale, f32 &row_scale, f32 &column_scale, const Vector3 &f)
{
    // The parameters are both input and result; heights run along y, rows along x and columns
    // along z.
    height_scale *= f.y;
    row_scale *= f.x;
    column_scale *= f.z;
    if (height_scale < 1.5259022e-9f) {
        height_scale = 1.5259022e-9f;
        log_warning(asr::CATEGORY, "Height field height scale too small, clamped at minimum");
    }
    if (row_scale < 1e-8f) {
        row_scale = 1e-8f;
        log_warning(asr::CATEGORY, "Height field row scale too small, clamped at minimum");
    }
    if (column_scale < 1e-8f) {
        column_scale = 1e-8f;
        log_warning(asr::CATEGORY, "Height field column scale too small, clamped at minimum");
    }
}

Matrix4x4 plane_frame(const Vector3 &n)
{
    // Picks a perpendicular that cannot vanish for a unit normal: when z is below 0.5 in
    // magnitude, x and y hold the rest of the length. The normal itself is not normalised, so it
    // must arrive with unit length. Normal (0, 1, 0) gives y (-1, 0, 0) and z (0, 0, 1).
    const Vector3 y = asr::normalised(std::fabs(n.z) >= 0.5f ? Vector3{0.0f, n.z, -n.y} : Vector3{-n.y, n.x, 0.0f});
    const Vector3 z = {n.y * y.z - n.z * y.y, n.z * y.x - n.x * y.z, n.x * y.y - n.y * y.x};
    Matrix4x4 m = Matrix4x4::identity();
    const Vector3 rows[3] = {n, y, z};
    for (int r = 0; r < 3; ++r) {
        m.m[4 * r] = rows[r].x;
        m.m[4 * r + 1] = rows[r].y;
        m.m[4 * r + 2] = rows[r].z;
    }
    return m;
}

void DensityAverage::add(f32 shape_density)
{
    if (shapes == 0) {
        density = shape_density;
    } else if (shape_density != density) {
        log_warning(asr::CATEGORY, "Create Actor: Shape density varies. Using average.");
        // A running mean in which each shape counts equally, whatever its volume: 1000, 1000, then
        // 400 gives (2000 + 400) / 3 = 800. The comparison is with the mean so far, and a shape
        // equal to it would leave it unchanged anyway.
        density = (density * f32(shapes) + shape_density) / f32(shapes + 1);
    }
    ++shapes;
}

Vector3 inertia_with_floor(const Vector3 &inertia, f32 ratio)
{
    f32 largest = inertia.x > inertia.y ? inertia.x : inertia.y;
    largest = largest > inertia.z ? largest : inertia.z;
    // Limits how far the smaller components may fall below the largest: ratio 0.1 on (10, 0.5, 4)
    // sets a floor of 1 and gives (10, 1, 4).
    const f32 floor = ratio * largest;
    return {inertia.x < floor ? floor : inertia.x, inertia.y < floor ? floor : inertia.y,
            inertia.z < floor ? floor : inertia.z};
}

} // namespace ironfern
