#include "render/light_cluster_assignment.h"

#include "render/light.h"

#include <emmintrin.h>

#include <bit>
#include <cmath>
#include <limits>

namespace ironfern {

namespace light_cluster_assignment_detail {

Vector3 sub(Vector3 a, Vector3 b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vector3 add_scaled(Vector3 a, Vector3 b, f32 s)
{
    return {a.x + b.x * s, a.y + b.y * s, a.z + b.z * s};
}
f32 dot(Vector3 a, Vector3 b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vector3 cross(Vector3 a, Vector3 b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
f32 length(Vector3 a)
{
    return std::sqrt(dot(a, a));
}
// Unit length, or zero when shorter than 0.0001.
Vector3 normalised(Vector3 a)
{
    const f32 l = length(a);
    if (!(l >= 0.0001f))
        return {0, 0, 0};
    return {a.x / l, a.y / l, a.z / l};
}
f32 plane_distance(Vector4 p, Vector3 q)
{
    return p.x * q.x + p.y * q.y + p.z * q.z + p.w;
}
Vector4 negated(Vector4 p)
{
    return {-p.x, -p.y, -p.z, -p.w};
}

// Float indices into [0, count], rounded down or up; NaN and anything below 0 give 0, anything past count gives
// count. Converting an out-of-range float to an integer is undefined, so the bounds are applied in floating point
// first (and the conversion then truncates, which is the rounding down of a value that is not negative). Written as
// selects rather than branches: lights partly off the grid make them unpredictable.
f32 clamped(f32 v, f32 low, f32 high)
{
    const f32 above = v > low ? v : low; // NaN gives low
    return above < high ? above : high;
}
u32 floor_index(f32 v, u32 count)
{
    return u32(clamped(v, 0.0f, f32(count)));
}
u32 ceil_index(f32 v, u32 count)
{
    const f32 c = clamped(v, 0.0f, f32(count));
    const u32 i = u32(c);
    return i + (f32(i) < c ? 1 : 0);
}
// A centre index (rounded towards zero) kept within [-1, count]: enough to tell which side of it every index lies on.
i32 to_centre(f32 v, u32 count)
{
    return i32(clamped(v, -1.0f, f32(count)));
}

// Bounds both screen axes by the tangent planes through the eye (see sphere_screen_rect): the two tangent planes of
// each axis are worked out side by side, one per lane, then applied in order.
void bound_axes(const f32 (&a)[2], f32 c, f32 r, const f32 (&k)[2], const f32 (&o)[2], f32 (&lo)[2], f32 (&hi)[2])
{
    const __m128 va = _mm_setr_ps(a[0], a[0], a[1], a[1]), vc = _mm_set1_ps(c), vr = _mm_set1_ps(r);
    const __m128 r2 = _mm_mul_ps(vr, vr), a2 = _mm_mul_ps(va, va), c2 = _mm_mul_ps(vc, vc);
    const __m128 q = _mm_sub_ps(_mm_mul_ps(r2, a2), _mm_mul_ps(_mm_sub_ps(r2, c2), _mm_add_ps(a2, c2)));
    const __m128 inverse = _mm_div_ps(_mm_set1_ps(1.0f), _mm_add_ps(a2, c2));
    // (root + r·a) in the first lane of an axis, (r·a - root) in the second.
    const __m128 root = _mm_xor_ps(_mm_sqrt_ps(q), _mm_setr_ps(0.0f, -0.0f, 0.0f, -0.0f));
    const __m128 nx = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(vr, va), root), inverse);
    const __m128 nz = _mm_div_ps(_mm_sub_ps(vr, _mm_mul_ps(nx, va)), vc);
    const __m128 slope = _mm_div_ps(nz, nx);
    const __m128 depth =
        _mm_div_ps(_mm_sub_ps(_mm_add_ps(c2, a2), r2), _mm_sub_ps(vc, _mm_mul_ps(slope, va)));
    const __m128 coordinate =
        _mm_sub_ps(_mm_setr_ps(o[0], o[0], o[1], o[1]), _mm_mul_ps(_mm_setr_ps(k[0], k[0], k[1], k[1]), slope));
    alignas(16) f32 lanes[4][4];
    _mm_store_ps(lanes[0], q);
    _mm_store_ps(lanes[1], nx);
    _mm_store_ps(lanes[2], depth);
    _mm_store_ps(lanes[3], coordinate);
    for (u32 axis = 0; axis < 2; ++axis) {
        if (!(lanes[0][2 * axis] > 0.0f)) {
            // The eye is inside the sphere's silhouette on this axis.
            lo[axis] = std::fmax(lo[axis], -1.0f);
            hi[axis] = std::fmin(hi[axis], 1.0f);
            continue;
        }
        for (u32 lane = 2 * axis; lane < 2 * axis + 2; ++lane) {
            if (!(lanes[2][lane] > 0.0f))
                continue;
            if (lanes[1][lane] > 0.0f)
                lo[axis] = std::fmax(lo[axis], lanes[3][lane]);
            else
                hi[axis] = std::fmin(hi[axis], lanes[3][lane]);
        }
    }
}

// Through the clip-space points, back in view space; the plane through them and the eye.
Vector4 plane_through(const Matrix4x4 &inverse_projection, const Vector4 (&clip)[3])
{
    Vector3 p[3];
    for (u32 i = 0; i < 3; ++i) {
        const f32 *m = inverse_projection.m;
        const Vector4 c = clip[i];
        const f32 x = c.x * m[0] + c.y * m[4] + c.z * m[8] + c.w * m[12];
        const f32 y = c.x * m[1] + c.y * m[5] + c.z * m[9] + c.w * m[13];
        const f32 z = c.x * m[2] + c.y * m[6] + c.z * m[10] + c.w * m[14];
        const f32 w = c.x * m[3] + c.y * m[7] + c.z * m[11] + c.w * m[15];
        f32 reciprocal = 1.0f / w;
        reciprocal = reciprocal * (2.0f - w * reciprocal);
        p[i] = {x * reciprocal, y * reciprocal, z * reciprocal};
    }
    const Vector3 n = normalised(cross(sub(p[1], p[0]), sub(p[2], p[0])));
    return {n.x, n.y, n.z, 0.0f};
}

// Narrows [first, end] to the planes the cone reaches across (see insert_spot_light).
void tighten(const ClusterCone &cone, const Vector4 *planes, u32 &first, u32 &end)
{
    i32 b = i32(first);
    while (b <= i32(end) && !cone_reaches_negative_side(cone, planes[b]))
        ++b;
    const i32 new_first = b - 1 > 0 ? b - 1 : 0;
    i32 m = i32(end);
    while (m >= new_first && !cone_reaches_negative_side(cone, negated(planes[m])))
        --m;
    const i32 new_end = m + 1 < i32(end) ? m + 1 : i32(end);
    first = u32(new_first);
    end = new_end > new_first ? u32(new_end) : u32(new_first);
}

// The sphere round the eight corners of cluster (x, y, k) as the spot insertion places them.
void cluster_sphere(f32 near_range, f32 max_depth, const Matrix4x4 &projection, u32 columns, u32 rows, u32 slices,
                    u32 x, u32 y, u32 k, Vector4 &out)
{
    const f32 spread = (max_depth - near_range) / f32(slices);
    const f32 px = projection.m[0], pz = projection.m[9];
    const f32 depth[2] = {near_range + f32(k) * spread, near_range + f32(k + 1) * spread};
    const f32 zt = 1.0f - 2.0f * f32(y) / f32(rows);
    const f32 zb = 1.0f - 2.0f * f32(y + 1) / f32(rows);
    const f32 xl = 2.0f * f32(x) / f32(columns) - 1.0f;
    const f32 xr = 2.0f * f32(x + 1) / f32(columns) - 1.0f;
    Vector3 corners[8];
    u32 n = 0;
    for (f32 dz : depth)
        for (f32 fz : {zt, zb})
            for (f32 fx : {xl, xr})
                corners[n++] = {fx * dz / px, dz, fz * dz / pz};
    Vector3 centre{0, 0, 0};
    for (const Vector3 &c : corners)
        centre = add_scaled(centre, c, 1.0f / 8.0f);
    f32 radius2 = 0.0f;
    for (const Vector3 &c : corners) {
        const Vector3 d = sub(c, centre);
        const f32 l2 = dot(d, d);
        radius2 = l2 > radius2 ? l2 : radius2;
    }
    out = {centre.x, centre.y, centre.z, std::sqrt(radius2)};
}

bool rejected(const LightClusterBounds &b, const LightClusterRecord &r)
{
    return (b.first_column == 0 && b.end_column == 0) || (b.first_column >= r.columns && b.end_column >= r.columns) ||
           (b.first_row == 0 && b.end_row == 0) || (b.first_row >= r.rows && b.end_row >= r.rows);
}

// The column planes one omni light's rows are tested against, from its first column's plane to its end column's:
// the part of each plane's distance that does not change from row to row (a·u) and b, four planes to a step; the
// distances a·u + b·g of the chord's depth g (one depth serves every row of a slice but those of the sphere's own
// slice); and per row the planes the chord lies wholly on the negative side of and on the positive side of, one bit
// each. A grid has at most 256 columns, so 257 planes.
struct ColumnTests {
    static constexpr u32 MAX_PLANES = 257;
    static constexpr u32 PADDED = (MAX_PLANES + 3) / 4 * 4;
    static constexpr u32 WORDS = (MAX_PLANES + 63) / 64;
    alignas(16) f32 across[PADDED];
    alignas(16) f32 forward[PADDED];
    alignas(16) f32 distance[PADDED];
    f32 depth;
    u32 span;
    u64 negative[WORDS];
    u64 positive[WORDS];

    ColumnTests(const Vector4 *planes, u32 first, u32 end, f32 u) : span(end - first + 1)
    {
        for (u32 i = 0; i < span; ++i) {
            across[i] = planes[first + i].x * u;
            forward[i] = planes[first + i].y;
        }
        for (u32 i = span; i % 4; ++i)
            across[i] = forward[i] = 0.0f;
        // Not a depth any row has: the first row works the distances out.
        depth = std::numeric_limits<f32>::quiet_NaN();
    }
    void set_depth(f32 g)
    {
        depth = g;
        const __m128 d = _mm_set1_ps(g);
        for (u32 i = 0; i < span; i += 4)
            _mm_store_ps(distance + i, _mm_add_ps(_mm_load_ps(across + i), _mm_mul_ps(_mm_load_ps(forward + i), d)));
    }
    // The chord's columns, [first, last): from the first column, step past every plane the chord (half width hw at
    // depth g) lies wholly beyond (hw <= a·u + b·g); from the end column, step back past every plane it lies wholly
    // before (hw <= -(a·u + b·g)). All the planes are tested at once and the steps read off as runs of set bits.
    void chord(f32 hw, f32 g, u32 first_column, u32 end_column, u32 &first, u32 &last)
    {
        if (!(g == depth))
            set_depth(g);
        if (span > 64) {
            wide_chord(hw, first_column, end_column, first, last);
            return;
        }
        // One word each: the bits past the span are not read (capped, or shifted out).
        const __m128 half_width = _mm_set1_ps(hw), sign = _mm_set1_ps(-0.0f);
        const u32 steps = end_column - first_column; // span - 1, at least 1
        u64 n = 0, p = 0;
        for (u32 i = 0; i < span; i += 4) {
            const __m128 d = _mm_load_ps(distance + i);
            n |= u64(_mm_movemask_ps(_mm_cmple_ps(half_width, d))) << i;
            p |= u64(_mm_movemask_ps(_mm_cmple_ps(half_width, _mm_xor_ps(d, sign)))) << i;
        }
        const u32 up = u32(std::countr_one(n >> 1));
        first = first_column + (up < steps ? up : steps);
        const u32 back = u32(std::countl_one(p << (64 - steps)));
        last = end_column - (back < end_column - first ? back : end_column - first);
    }
    void wide_chord(f32 hw, u32 first_column, u32 end_column, u32 &first, u32 &last);
};

// The row planes one omni light's rows are cut by, from its first row's plane to its end row's, and per slice what
// each plane gives: the signed distance of the circle's centre (which side of it the centre lies on), and the part of
// the circle in the row beyond it (half width, depth, and whether any is left). Negating a plane flips the sign of
// the cut's offset only, so one set of values serves the row on either side of the plane.
struct RowCuts {
    static constexpr u32 MAX_PLANES = 257;
    static constexpr u32 PADDED = (MAX_PLANES + 3) / 4 * 4;
    static constexpr u32 WORDS = (MAX_PLANES + 63) / 64;
    alignas(16) f32 x[PADDED], y[PADDED], z[PADDED], w[PADDED];
    alignas(16) f32 distance[PADDED], half_width[PADDED], depth[PADDED];
    u64 usable[WORDS];
    u32 span;

    RowCuts(const Vector4 *planes, u32 first, u32 end) : span(end - first + 1)
    {
        for (u32 i = 0; i < span; ++i) {
            x[i] = planes[first + i].x;
            y[i] = planes[first + i].y;
            z[i] = planes[first + i].z;
            w[i] = planes[first + i].w;
        }
        for (u32 i = span; i % 4; ++i)
            x[i] = y[i] = z[i] = w[i] = 0.0f;
    }
    // The circle of radius dr at depth e round (u, h); in the sphere's own slice, the sphere of that radius.
    void cut(f32 u, f32 e, f32 h, f32 dr, bool sphere)
    {
        const __m128 vu = _mm_set1_ps(u), ve = _mm_set1_ps(e), vh = _mm_set1_ps(h), vdr = _mm_set1_ps(dr);
        const __m128 dr2 = _mm_mul_ps(vdr, vdr), magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        for (u32 i = 0; i < WORDS; ++i)
            usable[i] = 0;
        for (u32 i = 0; i < span; i += 4) {
            const __m128 px = _mm_load_ps(x + i), py = _mm_load_ps(y + i), pz = _mm_load_ps(z + i);
            const __m128 d = _mm_add_ps(
                _mm_add_ps(_mm_add_ps(_mm_mul_ps(px, vu), _mm_mul_ps(py, ve)), _mm_mul_ps(pz, vh)),
                _mm_load_ps(w + i));
            _mm_store_ps(distance + i, d);
            __m128 kept, g, hw;
            if (sphere) {
                const __m128 k = _mm_add_ps(_mm_mul_ps(ve, py), _mm_mul_ps(vh, pz));
                kept = _mm_cmpnle_ps(vdr, _mm_and_ps(k, magnitude));
                hw = _mm_sqrt_ps(_mm_sub_ps(dr2, _mm_mul_ps(k, k)));
                g = _mm_sub_ps(ve, _mm_mul_ps(k, py));
            } else {
                const __m128 k = _mm_add_ps(vh, _mm_div_ps(_mm_mul_ps(ve, py), pz));
                const __m128 left = _mm_sub_ps(dr2, _mm_mul_ps(k, k));
                kept = _mm_cmpgt_ps(left, _mm_setzero_ps());
                hw = _mm_sqrt_ps(left);
                g = ve;
            }
            _mm_store_ps(half_width + i, hw);
            _mm_store_ps(depth + i, g);
            usable[i / 64] |= u64(_mm_movemask_ps(kept)) << (i % 64);
        }
    }
};

// How many bits are set in a row from bit `from` upwards (within the span).
u32 ones_upwards(const u64 *bits, u32 span, u32 from)
{
    u32 total = 0;
    while (from < span) {
        const u32 shift = from % 64;
        const u32 ones = u32(std::countr_one(bits[from / 64] >> shift));
        total += ones;
        if (ones < 64 - shift)
            break;
        from += ones;
    }
    return total;
}
// How many bits are set in a row from bit `from` downwards.
u32 ones_downwards(const u64 *bits, u32 from)
{
    u32 total = 0;
    for (;;) {
        const u32 shift = 63 - from % 64;
        const u32 ones = u32(std::countl_one(bits[from / 64] << shift));
        total += ones;
        if (ones < 64 - shift || from < 64)
            break;
        from -= ones;
    }
    return total;
}

void ColumnTests::wide_chord(f32 hw, u32 first_column, u32 end_column, u32 &first, u32 &last)
{
    const __m128 half_width = _mm_set1_ps(hw), sign = _mm_set1_ps(-0.0f);
    const u32 steps = end_column - first_column;
    for (u32 start = 0; start < span; start += 64) {
        const u32 stop = span - start < 64 ? span : start + 64;
        u64 n = 0, p = 0;
        for (u32 i = start; i < stop; i += 4) {
            const __m128 d = _mm_load_ps(distance + i);
            n |= u64(_mm_movemask_ps(_mm_cmple_ps(half_width, d))) << (i - start);
            p |= u64(_mm_movemask_ps(_mm_cmple_ps(half_width, _mm_xor_ps(d, sign)))) << (i - start);
        }
        const u64 kept = stop - start == 64 ? ~u64(0) : (u64(1) << (stop - start)) - 1;
        negative[start / 64] = n & kept;
        positive[start / 64] = p & kept;
    }
    first = first_column + ones_upwards(negative, span, 1);
    const u32 back = ones_downwards(positive, steps - 1);
    last = end_column - (back < end_column - first ? back : end_column - first);
}

} // namespace light_cluster_assignment_detail

using namespace light_cluster_assignment_detail;

ClusterScreenRect sphere_screen_rect(Vector3 centre, f32 radius, const Matrix4x4 &projection, f32 near_range)
{
    if (centre.y + radius < near_range)
        return {{1, 1, 0, 0}, {1, 1}};
    f32 lo[2] = {-1000000.0f, -1000000.0f};
    f32 hi[2] = {1000000.0f, 1000000.0f};
    const f32 *p = projection.m;
    bound_axes({centre.x, -centre.z}, centre.y, radius, {p[0], p[9]}, {p[4], -p[5]}, lo, hi);
    return {{(lo[0] + 1.0f) / 2.0f, (lo[1] + 1.0f) / 2.0f, (hi[0] - lo[0]) / 2.0f, (hi[1] - lo[1]) / 2.0f},
            {centre.y - radius, centre.y + radius}};
}

LightClusterBounds light_cluster_bounds(const LightClusterRecord &r)
{
    const f32 d = r.max_depth / f32(r.slices);
    const f32 rx = r.rect[0], ry = r.rect[1], rw = r.rect[2], rh = r.rect[3];
    const f32 z0 = r.depth_range[0], z1 = r.depth_range[1];
    LightClusterBounds b;
    b.first_column = floor_index(rx * f32(r.columns), r.columns);
    b.end_column = ceil_index((rx + rw) * f32(r.columns), r.columns);
    b.first_row = floor_index(ry * f32(r.rows), r.rows);
    b.end_row = ceil_index((ry + rh) * f32(r.rows), r.rows);
    b.first_slice = floor_index(z0 / d, r.slices);
    b.end_slice = ceil_index(z1 / d, r.slices);
    b.centre_slice = to_centre((z0 + z1) / (2.0f * d), r.slices);
    b.centre_row = to_centre((ry + rh / 2.0f) * f32(r.rows), r.rows);
    return b;
}

void cluster_planes(const Matrix4x4 &inverse_projection, f32 near_range, f32 slice_depth, u32 columns, u32 rows,
                    u32 slices, Vector4 *column_planes, Vector4 *row_planes, Vector4 *slice_planes)
{
    for (u32 i = 0; i <= slices; ++i)
        slice_planes[i] = {0.0f, 1.0f, 0.0f, -(near_range + f32(i) * slice_depth)};
    for (u32 m = 0; m <= rows; ++m) {
        const f32 h = (1.0f - f32(m) / f32(rows)) * 2.0f - 1.0f;
        row_planes[m] = plane_through(inverse_projection, {{-1, h, 0, 1}, {-1, h, 1, 1}, {1, h, 0, 1}});
    }
    for (u32 m = 0; m <= columns; ++m) {
        const f32 h = (f32(m) / f32(columns)) * 2.0f - 1.0f;
        column_planes[m] = plane_through(inverse_projection, {{h, -1, 0, 1}, {h, -1, 1, 1}, {h, 1, 0, 1}});
    }
}

u32 insert_omni_light(const LightClusterRecord &r, ClusterLightList &list, const ClusterBlockCounts &blocks,
                      ClusterBlockSlots &slots)
{
    const LightClusterBounds b = light_cluster_bounds(r);
    // No column (or no slice) between the bounds: no row can mark.
    if (rejected(b, r) || b.first_column >= b.end_column)
        return 0;
    const f32 u = r.position.x, w = r.position.y, h = r.position.z;
    const f32 rho = r.light->falloff_end;
    const i16 light = i16(u16(r.light_index));
    if (b.first_row >= b.end_row)
        return 0;
    ColumnTests columns(r.column_planes, b.first_column, b.end_column, u);
    RowCuts cuts(r.row_planes, b.first_row, b.end_row);
    u32 marked = 0;
    for (u32 j = b.first_slice; j < b.end_slice; ++j) {
        const bool centre_slice = i32(j) == b.centre_slice;
        f32 e = w, dr = rho;
        if (!centre_slice) {
            const Vector4 plane = i32(j) < b.centre_slice ? r.slice_planes[j + 1] : negated(r.slice_planes[j]);
            const f32 dh = plane.y * w + plane.w;
            if (rho <= std::fabs(dh))
                continue;
            e = w - plane.y * dh;
            dr = std::sqrt(rho * rho - dh * dh);
        }
        cuts.cut(u, e, h, dr, centre_slice);
        for (u32 k = b.first_row; k < b.end_row; ++k) {
            f32 hw = dr, g = e;
            // The row holding the circle's centre keeps the whole circle; any other row is cut by its border nearer
            // the centre. The sides are read off the planes rather than off the screen rectangle, whose centre is
            // not the light's row once the rectangle is clamped (the eye within the sphere's silhouette on one axis).
            const u32 i = k - b.first_row;
            const bool below = cuts.distance[i + 1] > 0.0f;
            const bool above = cuts.distance[i] < 0.0f;
            if (below || above) {
                const u32 m = below ? i + 1 : i;
                if (!(cuts.usable[m / 64] >> (m % 64) & 1))
                    continue;
                hw = cuts.half_width[m];
                g = cuts.depth[m];
            }
            u32 first, last;
            columns.chord(hw, g, b.first_column, b.end_column, first, last);
            if (first < last)
                marked += mark_clusters(list, blocks, slots, light, first, last, k, j);
        }
    }
    slots.end_light();
    return marked;
}

u32 insert_spot_light(const LightClusterRecord &r, Vector3 direction, f32 near_range, const Matrix4x4 &projection,
                      ClusterLightList &list, const ClusterBlockCounts &blocks, ClusterBlockSlots &slots)
{
    LightClusterBounds b = light_cluster_bounds(r);
    if (rejected(b, r))
        return 0;
    const f32 half_angle = r.light->spot_angle_end / 2.0f;
    const f32 height = r.light->falloff_end;
    const ClusterCone cone{r.position, direction, height, std::tan(half_angle) * height};
    tighten(cone, r.column_planes, b.first_column, b.end_column);
    tighten(cone, r.slice_planes, b.first_slice, b.end_slice);
    tighten(cone, r.row_planes, b.first_row, b.end_row);
    const f32 sin_half = std::sin(half_angle), cos_half = std::cos(half_angle);
    const i16 light = i16(u16(r.light_index));
    u32 marked = 0;
    Vector4 own;
    for (u32 k = b.first_slice; k < b.end_slice; ++k)
        for (u32 y = b.first_row; y < b.end_row; ++y)
            for (u32 x = b.first_column; x < b.end_column; ++x) {
                const Vector4 *sphere = &own;
                if (r.cluster_spheres)
                    sphere = r.cluster_spheres + (x + r.columns * (y + r.rows * k));
                else
                    cluster_sphere(near_range, r.max_depth, projection, r.columns, r.rows, r.slices, x, y, k, own);
                if (cone_intersects_sphere({sphere->x, sphere->y, sphere->z}, sphere->w, cone, sin_half, cos_half))
                    marked += mark_cluster(list, blocks, slots, light, x, y, k) ? 1 : 0;
            }
    slots.end_light();
    return marked;
}

void spot_cluster_spheres(f32 near_range, f32 max_depth, const Matrix4x4 &projection, u32 columns, u32 rows,
                          u32 slices, Vector4 *out)
{
    for (u32 k = 0; k < slices; ++k)
        for (u32 y = 0; y < rows; ++y)
            for (u32 x = 0; x < columns; ++x)
                cluster_sphere(near_range, max_depth, projection, columns, rows, slices, x, y, k,
                               out[x + columns * (y + rows * k)]);
}

bool cone_reaches_negative_side(const ClusterCone &cone, Vector4 plane)
{
    if (plane_distance(plane, cone.apex) < 0.0f)
        return true;
    const Vector3 n{plane.x, plane.y, plane.z};
    const Vector3 u = normalised(cross(cone.axis, n));
    const Vector3 v = normalised(cross(cone.axis, u));
    const Vector3 q = add_scaled(add_scaled(cone.apex, cone.axis, cone.height), v, cone.radius);
    return plane_distance(plane, q) < 0.0f;
}

bool cone_intersects_sphere(Vector3 centre, f32 radius, const ClusterCone &cone, f32 sin_half_angle,
                            f32 cos_half_angle)
{
    const Vector3 p = add_scaled(cone.apex, cone.axis, -(radius / sin_half_angle));
    const Vector3 v = sub(centre, p);
    if (dot(v, cone.axis) < length(v) * cos_half_angle)
        return false;
    const Vector3 w = sub(centre, cone.apex);
    const f32 m = dot(w, cone.axis);
    if (-m >= length(w) * sin_half_angle)
        return radius >= length(w);
    return m - cone.height - radius <= 0.0f;
}

} // namespace ironfern
