// The screen rectangles, the omni insertion and the packing against plain forms of the same steps (one plane test per column step, one
// counter per cluster and list): on random scenes the lists, cluster_data and light_index must come out bit for bit
// the same, with the reference cap reached or not, either buffer left out, and block lists filled to their limit.
#include "foundation/memory.h"
#include "render/camera_projection.h"
#include "render/light.h"
#include "render/light_cluster_assignment.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace ironfern {
namespace cluster_assignment_reference_test {

// Negating all four components keeps the plane where it is and swaps which side counts as
// positive.
Vector4 flipped(Vector4 p)
{
    return {-p.x, -p.y, -p.z, -p.w};
}
// This is a true distance only if the plane's xyz part has unit length. Callers that test just the
// sign don't depend on that.
f32 distance_to(Vector4 p, Vector3 q)
{
    return p.x * q.x + p.y * q.y + p.z * q.z + p.w;
}

// Works in the 2D plane of one screen axis and depth: a circle at (a, c) with radius r, seen from
// the origin, is bounded by its two tangent lines. The results are compared bit for bit, so even
// an algebraically equal rewrite, such as dividing instead of multiplying by the inverse, can
// change the last bit and fail the tests.
void plain_bound_axis(f32 a, f32 c, f32 r, f32 k, f32 o, f32 &lo, f32 &hi)
{
    const f32 r2 = r * r, a2 = a * a, c2 = c * c;
    // Multiplied out, q is c2 * (a2 + c2 - r2), so it is positive only when the origin lies
    // outside the circle and c is not zero.
    const f32 q = r2 * a2 - (r2 - c2) * (a2 + c2);
    // With no tangents to use, the axis falls back to the whole screen, -1 to 1. The negated test
    // also sends a NaN here.
    if (!(q > 0.0f)) {
        lo = std::fmax(lo, -1.0f);
        hi = std::fmin(hi, 1.0f);
        return;
    }
    const f32 root = std::sqrt(q);
    const f32 inverse = 1.0f / (a2 + c2);
    // The x parts of the two unit normals n that satisfy n · (a, c) = r. For a = 0, c = 10, r = 1,
    // q is 9900 and the normals are about 0.995 and -0.995.
    const f32 normals[2] = {(root + r * a) * inverse, (r * a - root) * inverse};
    for (f32 nx : normals) {
        const f32 nz = (r - nx * a) / c;
        const f32 slope = nz / nx;
        // Depth of the point where the line touches the circle, 99 / 10 = 9.9 in the same example.
        // A touching point at or behind the eye gives no screen bound. If nx is zero the slope is
        // infinite, and the depth then fails this test as well.
        const f32 depth = (c2 + a2 - r2) / (c - slope * a);
        if (!(depth > 0.0f))
            continue;
        // On the tangent line the axis value divided by depth is -slope, so k scales it and o
        // shifts it to the screen. A positive nx means the circle lies on the larger side, which
        // makes this a lower bound; otherwise it is an upper one.
        const f32 coordinate = o - k * slope;
        if (nx > 0.0f)
            lo = std::fmax(lo, coordinate);
        else
            hi = std::fmin(hi, coordinate);
    }
}

ClusterScreenRect plain_screen_rect(Vector3 centre, f32 radius, const Matrix4x4 &projection, f32 near_range)
{
    // A sphere that ends before the near plane gets a rectangle of zero size. Depth is the y axis
    // here.
    if (centre.y + radius < near_range)
        return {{1, 1, 0, 0}, {1, 1}};
    // A side that gets no tangent in front of the eye keeps its huge start value and so stays
    // practically unbounded.
    f32 lo[2] = {-1000000.0f, -1000000.0f};
    f32 hi[2] = {1000000.0f, 1000000.0f};
    const f32 *p = projection.m;
    plain_bound_axis(centre.x, centre.y, radius, p[0], p[4], lo[0], hi[0]);
    // The vertical axis is -z, so both the centre and the offset p[5] are negated, and the smaller
    // coordinate belongs to the larger z.
    plain_bound_axis(-centre.z, centre.y, radius, p[9], -p[5], lo[1], hi[1]);
    // Maps -1..1 to 0..1 and stores the minimum corner followed by the size, not the maximum
    // corner.
    return {{(lo[0] + 1.0f) / 2.0f, (lo[1] + 1.0f) / 2.0f, (hi[0] - lo[0]) / 2.0f, (hi[1] - lo[1]) / 2.0f},
            {centre.y - radius, centre.y + radius}};
}

// Shrinks the sphere step by step: to a circle on the slice plane nearest its centre, then to a
// half width on the nearest row plane, and finally trims the columns that this half width cannot
// reach. Returns the sum of what mark_clusters reports.
u32 plain_insert_omni(const LightClusterRecord &r, ClusterLightList &list, const ClusterBlockCounts &blocks,
                      ClusterBlockSlots &slots)
{
    const LightClusterBounds b = light_cluster_bounds(r);
    // A column or row range collapsed onto either end of the grid covers no cluster. Nothing has
    // been marked yet, so this path leaves without end_light.
    if ((b.first_column == 0 && b.end_column == 0) || (b.first_column >= r.columns && b.end_column >= r.columns) ||
        (b.first_row == 0 && b.end_row == 0) || (b.first_row >= r.rows && b.end_row >= r.rows))
        return 0;
    const f32 u = r.position.x, w = r.position.y, h = r.position.z;
    const f32 rho = r.light->falloff_end;
    u32 marked = 0;
    for (u32 j = b.first_slice; j < b.end_slice; ++j) {
        // Compared as signed numbers because centre_slice is signed. In the centre's own slice the
        // full radius applies.
        const bool centre_slice = i32(j) == b.centre_slice;
        f32 e = w, dr = rho;
        if (!centre_slice) {
            // Slices before the centre are cut at their far plane and slices after it at their
            // near plane, the one closest to the centre in both cases.
            const Vector4 plane = i32(j) < b.centre_slice ? r.slice_planes[j + 1] : flipped(r.slice_planes[j]);
            const f32 dh = plane.y * w + plane.w;
            if (rho <= std::fabs(dh))
                continue;
            e = w - plane.y * dh;
            // Radius of the circle the plane cuts from the sphere: for rho = 5 and dh = 3 it is 4.
            // The check above keeps the root's argument from going negative.
            dr = std::sqrt(rho * rho - dh * dh);
        }
        for (u32 k = b.first_row; k < b.end_row; ++k) {
            f32 hw = dr, g = e;
            const Vector3 centre{u, e, h};
            // The centre lies outside row k if it is past either bounding plane. If it is between
            // them, the row keeps the full dr.
            const bool below = distance_to(r.row_planes[k + 1], centre) > 0.0f;
            const bool above = distance_to(r.row_planes[k], centre) < 0.0f;
            if (below || above) {
                const Vector4 plane = below ? r.row_planes[k + 1] : flipped(r.row_planes[k]);
                if (centre_slice) {
                    // In the centre slice the light is still a sphere, so the distance is taken
                    // perpendicular to the row plane, and the centre's depth moves to g along with
                    // the projection.
                    const f32 kk = e * plane.y + h * plane.z;
                    if (dr <= std::fabs(kk))
                        continue;
                    hw = std::sqrt(dr * dr - kk * kk);
                    g = e - kk * plane.y;
                } else {
                    // In other slices the circle lies flat at depth e. The row plane crosses that
                    // depth in the line z = -e * plane.y / plane.z, so kk is measured within the
                    // slice plane and the depth g stays e.
                    const f32 kk = h + e * plane.y / plane.z;
                    const f32 left = dr * dr - kk * kk;
                    if (!(left > 0.0f))
                        continue;
                    hw = std::sqrt(left);
                }
            }
            u32 first = b.first_column;
            // Drops columns from the low side while the light lies wholly beyond their upper
            // plane. first can reach end_column, which leaves an empty range.
            while (first + 1 <= b.end_column) {
                const Vector4 &p = r.column_planes[first + 1];
                if (!(hw <= p.x * u + p.y * g))
                    break;
                ++first;
            }
            u32 last = b.end_column;
            // Does the same from the high side against each column's lower plane. Requiring last >
            // first also keeps last - 1 from wrapping below zero.
            while (last >= first + 1) {
                const Vector4 &p = r.column_planes[last - 1];
                if (!(hw <= -(p.x * u + p.y * g)))
                    break;
                --last;
            }
            // The index is squeezed into 16 signed bits here, and plain_pack casts it back through
            // u16, so indices above 32767 survive the sign.
            if (first < last)
                marked += mark_clusters(list, blocks, slots, i16(u16(r.light_index)), first, last, k, j);
        }
    }
    // Called once per light, after its last slice, and not per slice or row.
    slots.end_light();
    return marked;
}

// Walks the clusters block by block and appends each one's lights, list after list, to one running
// array. Either output pointer may be null; the counting and the result stay the same.
ClusterPackResult plain_pack(const ClusterLightList *const (&lists)[CLUSTER_LIST_COUNT], u32 columns, u32 rows,
                             u32 slices, u32 *cluster_data, u16 *light_index, u32 capacity)
{
    // Bit position of each list's 8-bit count in the 64-bit entry, above a 16-bit start offset.
    // With offset 5, two lights in list 0 and one in list 4, the low word is 0x01000005 and the
    // high word 2. A count above 255 would spill into its neighbour.
    const u32 shift[CLUSTER_LIST_COUNT] = {32, 40, 48, 56, 24, 16};
    const ClusterBlockCounts blocks = ClusterBlockCounts::of(columns, rows, slices);
    const u32 limit = capacity < CLUSTER_MAX_REFERENCES ? capacity : CLUSTER_MAX_REFERENCES;
    u32 t = 0;
    bool capped = false;
    for (u32 s = 0; s < slices; ++s)
        for (u32 br = 0; br < blocks.block_rows; ++br)
            for (u32 bc = 0; bc < blocks.block_columns; ++bc) {
                const u32 b = bc + blocks.block_columns * (br + blocks.block_rows * s);
                for (u32 bit = 0; bit < 64; ++bit) {
                    // One mask covers 16 columns by 4 rows. Blocks at the edge are partial: with
                    // 37 columns, block column 2 spans x 32 to 47 but only 32 to 36 exist.
                    const u32 x = bc * 16 + bit % 16, y = br * 4 + bit / 16;
                    if (x >= columns || y >= rows)
                        continue;
                    u64 entry = t;
                    for (u32 l = 0; l < CLUSTER_LIST_COUNT; ++l) {
                        u32 n = 0;
                        for (u32 j = 0; j < lists[l]->count(b); ++j) {
                            if (!(lists[l]->mask(b, j) >> bit & 1))
                                continue;
                            // Set only when a reference is really dropped, so an exact fit is not
                            // reported as capped. The walk goes on, and later clusters still get
                            // an entry, with zero counts.
                            if (t == limit) {
                                capped = true;
                                continue;
                            }
                            // Stores the light number times four; light 300 becomes 1200. The
                            // product fits 16 bits up to light 16383.
                            if (light_index)
                                light_index[t] = u16(u32(u16(lists[l]->light(b, j))) * 4);
                            ++t;
                            ++n;
                        }
                        entry |= u64(n) << shift[l];
                    }
                    if (cluster_data) {
                        // References follow block order, but the entries are addressed in plain
                        // column, row, slice order, two words per cluster with the low word first.
                        cluster_data[2 * (x + columns * y + columns * rows * s)] = u32(entry);
                        cluster_data[2 * (x + columns * y + columns * rows * s) + 1] = u32(entry >> 32);
                    }
                }
            }
    return {t, capped};
}

struct Scene {
    u32 columns, rows, slices;
    // Divided evenly among the slices.
    f32 max_depth;
    u32 lights;
    f32 spread;     // lights lie within spread × depth of the view axis
    f32 big_radius; // the few huge lights
    u32 kinds;      // the lights go into the first kinds lists
};

// Six lists of each kind filled by either insertion, and the planes they share.
struct Filled {
    // Two objects built from the same scene and seed must draw the same random numbers in the same
    // order, so no draw may depend on plain.
    Filled(const Scene &scene, u32 seed, bool plain)
        : blocks(ClusterBlockCounts::of(scene.columns, scene.rows, scene.slices)),
          slots(*default_allocator(), blocks.total()),
          planes(scene.columns + scene.rows + scene.slices + 3)
    {
        const f32 near = 0.5f;
        CameraProjection block{1.0f, {}, {}, PROJECTION_FIELD_OF_VIEW};
        const Matrix4x4 p =
            camera_projection({near, 1000.0f, CAMERA_MODE_MONO, CAMERA_PROJECTION_PERSPECTIVE}, block, 16.0f / 9.0f);
        // One vector holds all three plane arrays, each with one plane more than it has cells,
        // hence the + 3 in its size.
        Vector4 *columns = planes.data(), *rows = columns + scene.columns + 1, *slice = rows + scene.rows + 1;
        cluster_planes(Matrix4x4::inverse(p), near, scene.max_depth / f32(scene.slices), scene.columns, scene.rows,
                       scene.slices, columns, rows, slice);
        for (ClusterLightList &l : lists)
            l.reset(blocks.total());
        std::mt19937 random(seed);
        std::uniform_real_distribution<f32> unit(0, 1);
        // Sized up front because the records keep pointers to the elements, which growth would
        // move.
        descriptions.resize(scene.lights);
        for (u32 i = 0; i < scene.lights; ++i) {
            // Runs from just behind the eye to past the last slice: -2 to 108 for a max_depth of
            // 100.
            const f32 depth = -2.0f + unit(random) * scene.max_depth * 1.1f;
            const f32 pick = unit(random);
            LightDescription &d = descriptions[i];
            // About 85% of the lights are small, 12% medium and 3% huge. Whichever branch is taken
            // draws exactly one number.
            d.falloff_end = pick < 0.85f ? 0.2f + unit(random) * 3.0f
                            : pick < 0.97f ? 3.0f + unit(random) * 8.0f
                                           : scene.big_radius * (0.5f + unit(random));
            // The floor of 1 keeps lights near or behind the eye spread out sideways.
            const f32 reach = scene.spread * (depth > 1.0f ? depth : 1.0f);
            const Vector3 centre{(unit(random) * 2 - 1) * reach, depth, (unit(random) * 2 - 1) * reach * 0.6f};
            const ClusterScreenRect rect = plain ? plain_screen_rect(centre, d.falloff_end, p, near)
                                                 : sphere_screen_rect(centre, d.falloff_end, p, near);
            // The record takes the slice planes before the row planes, the reverse of their order
            // in memory.
            const LightClusterRecord record{{rect.rect[0], rect.rect[1], rect.rect[2], rect.rect[3]},
                                            {rect.depth[0], rect.depth[1]},
                                            i,
                                            scene.columns,
                                            scene.rows,
                                            scene.slices,
                                            scene.columns * scene.rows,
                                            scene.max_depth,
                                            centre,
                                            &d,
                                            columns,
                                            slice,
                                            rows};
            ClusterLightList &list = lists[random() % scene.kinds];
            marked.push_back(plain ? plain_insert_omni(record, list, blocks, slots)
                                   : insert_omni_light(record, list, blocks, slots));
        }
    }

    // Must stay declared before slots, whose initialiser calls blocks.total().
    ClusterBlockCounts blocks;
    ClusterBlockSlots slots;
    std::vector<Vector4> planes;
    std::vector<LightDescription> descriptions;
    // One entry per list, so a change of CLUSTER_LIST_COUNT has to be matched here and in the
    // shift table of plain_pack.
    ClusterLightList lists[CLUSTER_LIST_COUNT] = {
        ClusterLightList(*default_allocator()), ClusterLightList(*default_allocator()),
        ClusterLightList(*default_allocator()), ClusterLightList(*default_allocator()),
        ClusterLightList(*default_allocator()), ClusterLightList(*default_allocator())};
    // One insertion result per light, in light order.
    std::vector<u32> marked;
};

TEST(ClusterAssignmentReference, ScreenRectanglesMatchThePlainFormBitForBit)
{
    CameraProjection block{1.0f, {}, {}, PROJECTION_FIELD_OF_VIEW};
    const Matrix4x4 p =
        camera_projection({0.5f, 1000.0f, CAMERA_MODE_MONO, CAMERA_PROJECTION_PERSPECTIVE}, block, 16.0f / 9.0f);
    // Edge cases such as an eye at the centre or on the surface of the sphere, a zero radius, a
    // centre behind the eye whose sphere reaches past the near plane, and spheres far off to one
    // side.
    const struct {
        Vector3 centre;
        f32 radius;
    } awkward[] = {
        {{0, 10, 0}, 1}, {{0, 0, 0}, 1}, {{0, 1, 0}, 1}, {{3, 2, -1}, 2.5f}, {{0, 10, 0}, 0},
        {{5, -3, 2}, 4}, {{-50, 10, 0}, 3}, {{0, 10, 30}, 3}, {{1e-20f, 1e-3f, 0}, 1e-3f}, {{0, 5, 5}, 7.0710678f},
    };
    std::vector<std::pair<Vector3, f32>> spheres;
    for (const auto &a : awkward)
        spheres.push_back({a.centre, a.radius});
    std::mt19937 random(7);
    std::uniform_real_distribution<f32> unit(-1, 1);
    // Depths run from -60 to 60 and radii from 0 to 30, so many spheres lie behind or around the
    // eye.
    for (u32 i = 0; i < 5000; ++i)
        spheres.push_back({{unit(random) * 40, unit(random) * 60, unit(random) * 25}, (unit(random) + 1) * 15});
    for (const auto &[centre, radius] : spheres) {
        const ClusterScreenRect fast = sphere_screen_rect(centre, radius, p, 0.5f);
        const ClusterScreenRect plain = plain_screen_rect(centre, radius, p, 0.5f);
        // Comparing bytes is stricter than ==: it tells 0 from -0 and accepts a NaN only with the
        // same bits.
        ASSERT_EQ(std::memcmp(&fast, &plain, sizeof fast), 0)
            << centre.x << " " << centre.y << " " << centre.z << " r " << radius;
    }
}

TEST(ClusterAssignmentReference, FastInsertionAndPackingMatchThePlainFormsExactly)
{
    const Scene scenes[] = {
        {16, 9, 24, 100.0f, 1024, 0.9f, 40.0f, 6}, {32, 18, 32, 100.0f, 400, 0.9f, 40.0f, 6},
        {20, 6, 3, 30.0f, 300, 0.6f, 15.0f, 6},    {37, 11, 5, 60.0f, 300, 1.2f, 30.0f, 6},
        {1, 1, 2, 10.0f, 50, 0.5f, 5.0f, 6},       {256, 3, 2, 50.0f, 200, 0.9f, 25.0f, 6},
        {16, 4, 1, 20.0f, 500, 0.05f, 4.0f, 2}, // one block past 255 lights in a list
    };
    u32 seed = 1;
    bool saw_full = false, saw_capped = false;
    for (const Scene &scene : scenes)
        for (u32 round = 0; round < 2; ++round, ++seed) {
            const Filled fast(scene, seed, false), plain(scene, seed, true);
            ASSERT_EQ(fast.marked, plain.marked) << scene.columns << " seed " << seed;
            // Remembers whether the limit was hit at all; the check after the loops relies on it.
            saw_full |= fast.slots.list_full;
            for (u32 l = 0; l < CLUSTER_LIST_COUNT; ++l)
                for (u32 b = 0; b < fast.blocks.total(); ++b) {
                    // The counts must match first, since the loop below indexes both lists by the
                    // fast one's count. The order within a block matters too, as packing copies it
                    // into light_index.
                    ASSERT_EQ(fast.lists[l].count(b), plain.lists[l].count(b)) << "list " << l << " block " << b;
                    for (u32 j = 0; j < fast.lists[l].count(b); ++j) {
                        ASSERT_EQ(fast.lists[l].light(b, j), plain.lists[l].light(b, j));
                        ASSERT_EQ(fast.lists[l].mask(b, j), plain.lists[l].mask(b, j));
                    }
                }

            // Both packers read the fast lists, just shown equal to the plain ones, so a
            // difference below can only come from packing.
            const ClusterLightList *lists[CLUSTER_LIST_COUNT];
            for (u32 l = 0; l < CLUSTER_LIST_COUNT; ++l)
                lists[l] = &fast.lists[l];
            const u32 clusters = scene.columns * scene.rows * scene.slices;
            // A run without buffers, just to learn how many references the scene needs.
            const ClusterPackResult whole =
                plain_pack(lists, scene.columns, scene.rows, scene.slices, nullptr, nullptr, CLUSTER_MAX_REFERENCES);
            // Every capacity from plenty down to a third of what is needed, and each buffer left out once.
            const u32 capacities[] = {70000, whole.references, whole.references / 3 + 1};
            for (u32 capacity : capacities)
                for (u32 buffers = 1; buffers <= 3; ++buffers) {
                    std::vector<u32> data[2];
                    std::vector<u16> index[2];
                    ClusterPackResult result[2];
                    for (u32 v = 0; v < 2; ++v) {
                        // Both versions start from the same filler, so an element that only one of
                        // them writes shows up as a difference, including those past the last
                        // reference.
                        data[v].assign(2 * clusters, 0xdeadbeefu);
                        index[v].assign(capacity, 0xabcd);
                        u32 *d = buffers & 1 ? data[v].data() : nullptr;
                        u16 *i = buffers & 2 ? index[v].data() : nullptr;
                        result[v] = v ? plain_pack(lists, scene.columns, scene.rows, scene.slices, d, i, capacity)
                                      : pack_cluster_lists(lists, scene.columns, scene.rows, scene.slices, d, i,
                                                           capacity);
                    }
                    saw_capped |= result[1].capped;
                    ASSERT_EQ(result[0].references, result[1].references) << capacity;
                    ASSERT_EQ(result[0].capped, result[1].capped) << capacity;
                    ASSERT_EQ(data[0], data[1]) << scene.columns << " seed " << seed << " capacity " << capacity;
                    ASSERT_EQ(index[0], index[1]) << scene.columns << " seed " << seed << " capacity " << capacity;
                }
        }
    // Without these two checks, a changed scene table could stop reaching the limits and the
    // comparisons would still pass.
    EXPECT_TRUE(saw_full);
    EXPECT_TRUE(saw_capped);
}

} // namespace cluster_assignment_reference_test
} // namespace ironfern
