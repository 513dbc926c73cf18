// Ray casts on mesh geometry: the direction-length rules, the nearest face of a closed mesh from either side, 16-
// and 32-bit indices, random rays against a double-precision reference, and rays through shared edges and vertices.
#include "render/mesh_raycast.h"

#include "support/mesh_geometry_fixture.h"
#include "foundation/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace ironfern {
namespace {

struct RayCase {
    const char *what;
    f32 origin[3], direction[3], distance;
    bool hit;
    f32 expect_distance, normal[3];
};

TEST(MeshRaycast, RayTable)
{
    // The box of half size 1 around the origin: a ray from x = -7 meets its -x face 6 units away.
    const RayCase cases[] = {
        {"tiny direction misses", {-7, 0.1f, 0.2f}, {1e-7f, 0, 0}, 100, false, 100, {}},
        {"length 2 searches twice the distance", {-7, 0.1f, 0.2f}, {2, 0, 0}, 10, true, 3, {-1, 0, 0}},
        {"too short a search misses", {-7, 0.1f, 0.2f}, {2, 0, 0}, 2.9f, false, 2.9f, {}},
        {"back faces count: from inside", {0, 0.1f, 0}, {0, 0, 1}, 10, true, 1, {0, 0, 1}},
        {"the nearer face from +z", {0.1f, 0.2f, 5}, {0, 0, -1}, 10, true, 4, {0, 0, 1}},
        {"pointing away misses", {-7, 0.1f, 0.2f}, {-1, 0, 0}, 100, false, 100, {}},
        {"zero distance misses", {-7, 0.1f, 0.2f}, {1, 0, 0}, 0, false, 0, {}},
    };
    for (bool wide : {false, true}) {
        MeshGeometry geometry(*default_allocator());
        test::fill_box(geometry, 1, wide);
        for (const RayCase &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (wide ? " (32-bit)" : " (16-bit)"));
            f32 distance = c.distance, normal[3] = {9, 9, 9};
            u32 triangle = 77;
            EXPECT_EQ(geometry.raycast(c.origin, c.direction, distance, normal, triangle), c.hit);
            EXPECT_NEAR(distance, c.expect_distance, 1e-5f);
            if (!c.hit) {
                EXPECT_EQ(triangle, 77u);
                EXPECT_EQ(normal[0], 9.0f);
                continue;
            }
            EXPECT_LT(triangle, 12u);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(normal[k], c.normal[k], 1e-6f);
        }
    }
}

TEST(MeshRaycast, DegenerateTriangleHitGivesZeroNormalAndALaterEqualHitWins)
{
    MeshGeometry geometry(*default_allocator());
    // Two copies of one tiny triangle (|N| below 1e-4) at z = 1: the second is reported.
    test::fill_geometry(geometry, {-0.005f, -0.005f, 1, 0.005f, -0.005f, 1, 0, 0.005f, 1}, {0, 1, 2, 0, 1, 2}, false);
    const f32 origin[3] = {0, 0, 0}, direction[3] = {0, 0, 1};
    f32 distance = 5, normal[3];
    u32 triangle = 0;
    ASSERT_TRUE(geometry.raycast(origin, direction, distance, normal, triangle));
    EXPECT_EQ(triangle, 1u);
    EXPECT_FLOAT_EQ(distance, 1);
    EXPECT_EQ(normal[0], 0.0f);
    EXPECT_EQ(normal[2], 0.0f);
}

TEST(MeshRaycast, PositionsOutsideTheVertexBytesAreNotRead)
{
    MeshGeometry geometry(*default_allocator());
    test::fill_box(geometry, 1, false);
    // A claimed stride past the bytes: the last vertex's position would lie outside them.
    geometry.vertex_buffer.stride = 16;
    const f32 origin[3] = {-7, 0, 0}, direction[3] = {1, 0, 0};
    f32 distance = 100, normal[3];
    u32 triangle;
    EXPECT_FALSE(geometry.raycast(origin, direction, distance, normal, triangle));
    EXPECT_EQ(distance, 100.0f);
}

// Möller–Trumbore in double precision, accepting only rays clear of the edges.
bool reference_hit(const f64 o[3], const f64 d[3], const f32 *a, const f32 *b, const f32 *c, f64 &t, f64 margin)
{
    const f64 e1[3] = {f64(b[0]) - a[0], f64(b[1]) - a[1], f64(b[2]) - a[2]};
    const f64 e2[3] = {f64(c[0]) - a[0], f64(c[1]) - a[1], f64(c[2]) - a[2]};
    const f64 p[3] = {d[1] * e2[2] - d[2] * e2[1], d[2] * e2[0] - d[0] * e2[2], d[0] * e2[1] - d[1] * e2[0]};
    const f64 det = e1[0] * p[0] + e1[1] * p[1] + e1[2] * p[2];
    if (std::fabs(det) < 1e-12)
        return false;
    const f64 s[3] = {o[0] - a[0], o[1] - a[1], o[2] - a[2]};
    const f64 u = (s[0] * p[0] + s[1] * p[1] + s[2] * p[2]) / det;
    const f64 q[3] = {s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2], s[0] * e1[1] - s[1] * e1[0]};
    const f64 v = (d[0] * q[0] + d[1] * q[1] + d[2] * q[2]) / det;
    t = (e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) / det;
    if (u < -margin || v < -margin || u + v > 1 + margin || t < 0)
        return false;
    // Near an edge either answer is right: the caller skips the ray.
    if (u < margin || v < margin || u + v > 1 - margin)
        t = -1;
    return true;
}

TEST(MeshRaycast, RandomRaysAgreeWithADoublePrecisionReference)
{
    std::mt19937 random(1234);
    std::uniform_real_distribution<f32> unit(-1, 1);
    std::vector<f32> positions;
    std::vector<u32> indices;
    for (u32 i = 0; i < 60 * 3; ++i) {
        positions.push_back(unit(random) * 4);
        positions.push_back(unit(random) * 4);
        positions.push_back(unit(random) * 4);
        indices.push_back(i);
    }
    MeshGeometry narrow(*default_allocator()), wide(*default_allocator());
    test::fill_geometry(narrow, positions, indices, false);
    test::fill_geometry(wide, positions, indices, true);
    u32 checked = 0;
    for (int r = 0; r < 10000; ++r) {
        const f32 origin[3] = {unit(random) * 8, unit(random) * 8, unit(random) * 8};
        const f32 direction[3] = {unit(random) * 3, unit(random) * 3, unit(random) * 3};
        const f64 o[3] = {origin[0], origin[1], origin[2]}, d[3] = {direction[0], direction[1], direction[2]};
        f64 best = 1e30;
        u32 best_triangle = ~0u;
        bool near_edge = false;
        for (u32 i = 0; i < 60; ++i) {
            f64 t;
            if (!reference_hit(o, d, &positions[9 * i], &positions[9 * i + 3], &positions[9 * i + 6], t, 1e-3))
                continue;
            if (t < 0) {
                near_edge = true;
                continue;
            }
            if (t < best) {
                best = t;
                best_triangle = i;
            }
        }
        if (near_edge)
            continue;
        f32 distance = 1e30f, normal[3];
        u32 triangle = ~0u;
        const bool hit = narrow.raycast(origin, direction, distance, normal, triangle);
        ASSERT_EQ(hit, best_triangle != ~0u) << "ray " << r;
        f32 wide_distance = 1e30f, wide_normal[3];
        u32 wide_triangle = ~0u;
        ASSERT_EQ(wide.raycast(origin, direction, wide_distance, wide_normal, wide_triangle), hit);
        if (!hit)
            continue;
        ++checked;
        EXPECT_EQ(triangle, best_triangle) << "ray " << r;
        // Relative to the scene's scale: an f32 origin 8 units out carries that much error into a short distance.
        EXPECT_NEAR(distance, best, 1e-5 * std::max(best, 1.0)) << "ray " << r;
        EXPECT_EQ(wide_triangle, triangle);
        EXPECT_EQ(wide_distance, distance);
    }
    EXPECT_GT(checked, 500u);
}

TEST(MeshRaycast, RaysThroughSharedEdgesAndVerticesNeverSlipThrough)
{
    // A closed mesh: every ray from outside through its centre region meets it. Rays aimed exactly at vertices and
    // at points on shared edges of the box's faces and diagonals.
    MeshGeometry geometry(*default_allocator());
    test::fill_box(geometry, 1, false);
    std::mt19937 random(99);
    std::uniform_real_distribution<f32> unit(-1, 1);
    for (int r = 0; r < 2000; ++r) {
        // A point on an edge: two coordinates at ±1 or on a face diagonal (x = y on z = ±1).
        f32 target[3];
        const int kind = r % 3;
        const f32 s = unit(random);
        if (kind == 0) {
            target[0] = r & 4 ? 1.0f : -1.0f;
            target[1] = r & 8 ? 1.0f : -1.0f;
            target[2] = s;
        } else if (kind == 1) {
            target[0] = s;
            target[1] = s;
            target[2] = r & 4 ? 1.0f : -1.0f;
        } else {
            target[0] = r & 4 ? 1.0f : -1.0f;
            target[1] = r & 8 ? 1.0f : -1.0f;
            target[2] = r & 16 ? 1.0f : -1.0f;
        }
        const f32 origin[3] = {unit(random) * 0.5f, unit(random) * 0.5f, unit(random) * 0.5f};
        const f32 direction[3] = {target[0] - origin[0], target[1] - origin[1], target[2] - origin[2]};
        f32 distance = 10, normal[3];
        u32 triangle;
        EXPECT_TRUE(geometry.raycast(origin, direction, distance, normal, triangle))
            << "ray " << r << " towards " << target[0] << " " << target[1] << " " << target[2];
    }
}

} // namespace
} // namespace ironfern
