/*
 * Builds wireframe shapes out of straight segments handed to add_line(). The public methods that
 * take counts bound them first, then pass them to helpers, where circle() and arc() do the curved
 * work for the larger shapes. circle_axes() supplies the two axes of a circle's plane and gives
 * the same pair for the same normal, so a cone's bars and its ring start at the same angle.
 * Normals are expected at unit length.
 */
#include "scene/line_object.h"

#include "foundation/log.h"

#include <cmath>

namespace ironfern {
namespace line_object_detail {

constexpr f32 TWO_PI = 6.28318530717958647692f;
constexpr f32 PI = 3.14159265358979323846f;
constexpr f32 SHORTEST = 0.0001f;
constexpr i32 ARROW_SEGMENTS = 12;
constexpr i32 ARROW_BARS = 6;
constexpr i32 CAPSULE_END_PARTS = 2;

Vector3 add(const Vector3 &a, const Vector3 &b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

Vector3 sub(const Vector3 &a, const Vector3 &b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

Vector3 scaled(const Vector3 &v, f32 s)
{
    return {v.x * s, v.y * s, v.z * s};
}

Vector3 cross(const Vector3 &a, const Vector3 &b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

f32 length(const Vector3 &v)
{
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

Vector3 normalize(const Vector3 &v)
{
    const f32 l = length(v);
    // Written as a negated test so that a NaN length also gives the zero vector.
    if (!(l >= SHORTEST))
        return {0.0f, 0.0f, 0.0f};
    return scaled(v, 1.0f / l);
}

// A point of the circle of radius r about centre on the axes a and b, at angle theta.
Vector3 on_circle(const Vector3 &centre, f32 r, const Vector3 &a, const Vector3 &b, f32 theta)
{
    return add(centre, scaled(add(scaled(a, std::cos(theta)), scaled(b, std::sin(theta))), r));
}

// A caller's count within [1, MAX_COUNT]; 0 (with a warning naming the builder) for one of 0 or less.
i32 usable_count(i32 count, const char *builder, const char *what)
{
    if (count <= 0) {
        log_warning("LineObject", format_message("%s: %s count %d draws nothing", builder, what, count));
        return 0;
    }
    return count < LineObject::MAX_COUNT ? count : LineObject::MAX_COUNT;
}

// The segments of a circle of radius rho in a sphere of radius r drawn with s segments at its widest. The result is
// at most s, so a bounded s keeps every ring bounded.
i32 ring_segments(i32 s, f32 rho, f32 r)
{
    // Rounding to the nearest count keeps segments about equally long on smaller rings: s = 12 at
    // rho = 0.866 r gives floor(10.39 + 0.5) = 10. A tiny ring may get 0, which circle() and arc()
    // skip.
    return i32(std::floor(f32(s) * rho / r + 0.5f));
}

// Rejects zero, negative and NaN radii and those whose square overflows: the callers divide by r
// and convert rho / r to an integer, which is undefined for a value that is not finite.
bool usable_radius(f32 r)
{
    return r > 0.0f && r * r < 3.4028235e38f;
}

void circle(LineObject &lines, const Vector3 &centre, f32 r, const Vector3 &n, i32 s, u32 colour)
{
    if (s <= 0)
        return;
    Vector3 a, b;
    circle_axes(n, a, b);
    const f32 step = TWO_PI / f32(s);
    Vector3 previous = on_circle(centre, r, a, b, 0.0f);
    for (i32 i = 1; i <= s; ++i) {
        const Vector3 point = on_circle(centre, r, a, b, f32(i) * step);
        lines.add_line(previous, point, colour);
        previous = point;
    }
}

void cone(LineObject &lines, const Vector3 &tip, const Vector3 &base, f32 r, i32 s, i32 k, u32 colour)
{
    const Vector3 n = normalize(sub(tip, base));
    circle(lines, base, r, n, s, colour);
    Vector3 a, b;
    circle_axes(n, a, b);
    const f32 step = k > 0 ? TWO_PI / f32(k) : 0.0f;
    // With 12 segments and 6 bars the steps are 30 and 60 degrees, so the bars end on every second
    // corner of the ring.
    for (i32 j = 0; j < k; ++j)
        lines.add_line(tip, on_circle(base, r, a, b, f32(j) * step), colour);
}

// The arc from q around the axis u through the centre c, over the angle phi in s segments.
void arc(LineObject &lines, const Vector3 &c, const Vector3 &q, const Vector3 &u, f32 phi, i32 s, u32 colour)
{
    if (s <= 0)
        return;
    const Vector3 v = sub(q, c);
    // u must be a unit vector square to v. The arc then turns from v towards v x u: with v along
    // +x and u along +z it heads for -y. Swapping the factors would bend the arcs of half_sphere()
    // to the other side.
    const Vector3 t = scaled(cross(normalize(v), u), length(v));
    const f32 step = phi / f32(s);
    Vector3 previous = q;
    for (i32 i = 1; i <= s; ++i) {
        const f32 theta = f32(i) * step;
        const Vector3 point = add(c, add(scaled(v, std::cos(theta)), scaled(t, std::sin(theta))));
        lines.add_line(previous, point, colour);
        previous = point;
    }
}

void sphere(LineObject &lines, const Vector3 &centre, f32 r, i32 s, i32 m, u32 colour)
{
    if (!usable_radius(r))
        return;
    const Vector3 axes[3] = {{0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 0.0f}, {1.0f, 0.0f, 0.0f}};
    // Part i puts a ring at distance l from the centre on both sides of each axis, except at i =
    // 0, where the two coincide: m = 2 gives 3 + 6 = 9 rings. l stays below r, so the root never
    // sees a negative number.
    for (i32 i = 0; i < m; ++i) {
        const f32 l = f32(i) * r / f32(m);
        const f32 rho = std::sqrt(r * r - l * l);
        const i32 segments = ring_segments(s, rho, r);
        for (const Vector3 &axis : axes)
            circle(lines, add(centre, scaled(axis, l)), rho, axis, segments, colour);
        if (i == 0)
            continue;
        for (const Vector3 &axis : axes)
            circle(lines, sub(centre, scaled(axis, l)), rho, axis, segments, colour);
    }
}

// Draws the half that lies away from n. Rings step from the centre along -n, and each arc is a
// half turn whose start direction crossed with its signed axis gives -n, so all of them bulge the
// same way. m = 2 gives 2 rings and 6 arcs.
void half_sphere(LineObject &lines, const Vector3 &centre, f32 r, const Vector3 &n, i32 s, i32 m, u32 colour)
{
    if (!usable_radius(r))
        return;
    Vector3 a, b;
    circle_axes(n, a, b);
    const Vector3 minus_n = scaled(n, -1.0f);
    const Vector3 minus_a = scaled(a, -1.0f);
    const Vector3 minus_b = scaled(b, -1.0f);
    for (i32 i = 0; i < m; ++i) {
        const f32 w = f32(i) * r / f32(m);
        const f32 rho = std::sqrt(r * r - w * w);
        const i32 segments = ring_segments(s, rho, r);
        circle(lines, sub(centre, scaled(n, w)), rho, minus_n, segments, colour);
        const Vector3 along_a = add(centre, scaled(a, w));
        arc(lines, along_a, add(along_a, scaled(b, rho)), a, PI, segments, colour);
        const Vector3 along_b = add(centre, scaled(b, w));
        arc(lines, along_b, add(along_b, scaled(a, rho)), minus_b, PI, segments, colour);
        if (i == 0)
            continue;
        const Vector3 back_a = sub(centre, scaled(a, w));
        arc(lines, back_a, sub(back_a, scaled(b, rho)), minus_a, PI, segments, colour);
        const Vector3 back_b = sub(centre, scaled(b, w));
        arc(lines, back_b, sub(back_b, scaled(a, rho)), b, PI, segments, colour);
    }
}

} // namespace line_object_detail

namespace lod = line_object_detail;

// Both candidates for a are square to n, but (-n.y, n.x, 0) vanishes for n along z and (0, n.z,
// -n.y) for n along x, so n.z decides which one is long enough to normalize. n = (0, 0, 1) gives a
// = (0, 1, 0) and b = (-1, 0, 0).
void circle_axes(const Vector3 &n, Vector3 &a, Vector3 &b)
{
    if (!(n.z > -0.5f && n.z < 0.5f))
        a = lod::normalize({0.0f, n.z, -n.y});
    else
        a = lod::normalize({-n.y, n.x, 0.0f});
    b = lod::cross(n, a);
}

void LineObject::add_circle(const Vector3 &centre, f32 radius, const Vector3 &normal, i32 segments, u32 colour)
{
    lod::circle(*this, centre, radius, normal, lod::usable_count(segments, "add_circle", "segment"), colour);
}

void LineObject::add_cone(const Vector3 &tip, const Vector3 &base_centre, f32 radius, i32 segments, i32 bars,
                          u32 colour)
{
    // Both counts are checked before either is used, so each bad one gets its warning, and one bad
    // count drops the whole cone.
    const i32 s = lod::usable_count(segments, "add_cone", "segment");
    const i32 k = lod::usable_count(bars, "add_cone", "bar");
    if (s && k)
        lod::cone(*this, tip, base_centre, radius, s, k, colour);
}

void LineObject::add_box(const Matrix4x4 &pose, const Vector3 &e, u32 colour)
{
    const f32 *m = pose.m;
    // Scales the corner signs by the half extents e, then applies the pose to a row vector, with
    // the translation in m[12] to m[14].
    auto corner = [&](i32 x, i32 y, i32 z) {
        const f32 px = f32(x) * e.x, py = f32(y) * e.y, pz = f32(z) * e.z;
        return Vector3{px * m[0] + py * m[4] + pz * m[8] + m[12], px * m[1] + py * m[5] + pz * m[9] + m[13],
                       px * m[2] + py * m[6] + pz * m[10] + m[14]};
    };
    // An edge is drawn only from its end at -1, so each of the 12 appears once: corner (-1, -1,
    // -1) starts three, (1, 1, 1) none.
    for (i32 x = -1; x <= 1; x += 2)
        for (i32 y = -1; y <= 1; y += 2)
            for (i32 z = -1; z <= 1; z += 2) {
                const Vector3 from = corner(x, y, z);
                if (x < 0)
                    add_line(from, corner(1, y, z), colour);
                if (y < 0)
                    add_line(from, corner(x, 1, z), colour);
                if (z < 0)
                    add_line(from, corner(x, y, 1), colour);
            }
}

void LineObject::add_sphere(const Vector3 &centre, f32 radius, i32 segments, i32 parts, u32 colour)
{
    const i32 s = lod::usable_count(segments, "add_sphere", "segment");
    const i32 m = lod::usable_count(parts, "add_sphere", "part");
    if (s && m)
        lod::sphere(*this, centre, radius, s, m, colour);
}

void LineObject::add_half_sphere(const Vector3 &centre, f32 radius, const Vector3 &normal, i32 segments, i32 parts,
                                 u32 colour)
{
    const i32 s = lod::usable_count(segments, "add_half_sphere", "segment");
    const i32 m = lod::usable_count(parts, "add_half_sphere", "part");
    if (s && m)
        lod::half_sphere(*this, centre, radius, normal, s, m, colour);
}

void LineObject::add_capsule(const Vector3 &from, const Vector3 &to, f32 radius, i32 segments, i32, i32 bars,
                             u32 colour)
{
    const i32 s = lod::usable_count(segments, "add_capsule", "segment");
    if (!s)
        return;
    const Vector3 along = lod::sub(to, from);
    const Vector3 d = lod::normalize(along);
    // Ends closer than SHORTEST give no axis to build around, so a single sphere at from stands
    // for the capsule.
    if (d.x == 0.0f && d.y == 0.0f && d.z == 0.0f) {
        lod::sphere(*this, from, radius, s, lod::CAPSULE_END_PARTS, colour);
        return;
    }
    // No side lines is a capsule of its two ends, not a mistake.
    const i32 k = bars < LineObject::MAX_COUNT ? bars : LineObject::MAX_COUNT;
    Vector3 a, b;
    circle_axes(d, a, b);
    const f32 step = k > 0 ? lod::TWO_PI / f32(k) : 0.0f;
    for (i32 j = 0; j < k; ++j) {
        const Vector3 start = lod::on_circle(from, radius, a, b, f32(j) * step);
        add_line(start, lod::add(start, along), colour);
    }
    // half_sphere() bulges away from its normal, so each end is given the direction that points
    // into the capsule.
    lod::half_sphere(*this, from, radius, d, s, lod::CAPSULE_END_PARTS, colour);
    lod::half_sphere(*this, to, radius, lod::scaled(d, -1.0f), s, lod::CAPSULE_END_PARTS, colour);
}

void LineObject::add_arrow(const Vector3 &from, const Vector3 &to, f32 head_length, f32 head_radius, u32 colour)
{
    add_line(from, to, colour);
    const Vector3 d = lod::normalize(lod::sub(to, from));
    // An arrow from (0, 0, 0) to (10, 0, 0) with head_length 2 has its cone base at (8, 0, 0);
    // shaft, 12 ring segments and 6 bars make 19 lines.
    lod::cone(*this, to, lod::sub(to, lod::scaled(d, head_length)), head_radius, lod::ARROW_SEGMENTS, lod::ARROW_BARS,
              colour);
}

void LineObject::add_cross(const Vector3 &p, f32 h, u32 colour)
{
    add_line({p.x - h, p.y, p.z}, {p.x + h, p.y, p.z}, colour);
    add_line({p.x, p.y - h, p.z}, {p.x, p.y + h, p.z}, colour);
    add_line({p.x, p.y, p.z - h}, {p.x, p.y, p.z + h}, colour);
}

} // namespace ironfern
