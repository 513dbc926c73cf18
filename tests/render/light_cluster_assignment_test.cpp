// The geometry of cluster assignment on its own: screen rectangles, bounds, the cone tests, marking into block slots
// and packing into the two buffer formats.
#include "foundation/memory.h"
#include "render/camera_projection.h"
#include "render/light.h"
#include "render/light_cluster_assignment.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace ironfern {
namespace light_cluster_assignment_test {

Matrix4x4 projection()
{
    CameraProjection block{1.0f, {}, {}, PROJECTION_FIELD_OF_VIEW};
    return camera_projection({0.5f, 1000.0f, CAMERA_MODE_MONO, CAMERA_PROJECTION_PERSPECTIVE}, block, 16.0f / 9.0f);
}

// A grid with its planes, lists and scratch slots.
struct Grid {
    Grid(u32 c, u32 r, u32 s, f32 max_depth = 100.0f)
        : columns(c), rows(r), slices(s), max_depth(max_depth), blocks(ClusterBlockCounts::of(c, r, s)),
          slots(*default_allocator(), blocks.total()), planes(c + r + s + 3)
    {
        list.reset(blocks.total());
        cluster_planes(Matrix4x4::inverse(p), 0.5f, max_depth / f32(s), c, r, s, planes.data(),
                       planes.data() + c + 1, planes.data() + c + r + 2);
    }
    LightClusterRecord record(const ClusterScreenRect &rect, Vector3 position, const LightDescription &light,
                              u32 index = 0)
    {
        return {{rect.rect[0], rect.rect[1], rect.rect[2], rect.rect[3]},
                {rect.depth[0], rect.depth[1]},
                index,
                columns,
                rows,
                slices,
                columns * rows,
                max_depth,
                position,
                &light,
                planes.data(),
                planes.data() + columns + rows + 2,
                planes.data() + columns + 1};
    }
    u32 insert_omni(Vector3 centre, f32 radius, u32 index = 0)
    {
        light.falloff_end = radius;
        return insert_omni_light(record(sphere_screen_rect(centre, radius, p, 0.5f), centre, light, index), list,
                                 blocks, slots);
    }
    u32 used_slots() const
    {
        u32 n = 0;
        for (u32 b = 0; b < blocks.total(); ++b)
            n += list.count(b);
        return n;
    }

    Matrix4x4 p = projection();
    u32 columns, rows, slices;
    f32 max_depth;
    ClusterBlockCounts blocks;
    ClusterLightList list{*default_allocator()};
    ClusterBlockSlots slots;
    std::vector<Vector4> planes;
    LightDescription light;
};

ClusterPackResult pack(const ClusterLightList &list, u32 c, u32 r, u32 s, std::vector<u32> &cluster_data,
                       std::vector<u16> &light_index, u32 kind = CLUSTER_LIST_OMNI)
{
    ClusterLightList empty(*default_allocator());
    empty.reset(ClusterBlockCounts::of(c, r, s).total());
    const ClusterLightList *lists[CLUSTER_LIST_COUNT] = {&empty, &empty, &empty, &empty, &empty, &empty};
    lists[kind] = &list;
    cluster_data.assign(2 * c * r * s, 0xdeadbeefu);
    return pack_cluster_lists(lists, c, r, s, cluster_data.data(), light_index.data(), u32(light_index.size()));
}

TEST(LightClusterAssignment, ScreenRectanglesBoundTheSphereOnScreen)
{
    const Matrix4x4 p = projection();
    // Wholly nearer than the near plane: the rectangle that selects nothing.
    ClusterScreenRect r = sphere_screen_rect({0, 0.2f, 0}, 0.2f, p, 0.5f);
    EXPECT_EQ(std::vector<f32>(r.rect, r.rect + 4), (std::vector<f32>{1, 1, 0, 0}));
    EXPECT_EQ(std::vector<f32>(r.depth, r.depth + 2), (std::vector<f32>{1, 1}));

    // The eye inside the sphere: the whole screen.
    r = sphere_screen_rect({0.3f, 1.0f, -0.2f}, 5.0f, p, 0.5f);
    EXPECT_EQ(std::vector<f32>(r.rect, r.rect + 4), (std::vector<f32>{0, 0, 1, 1}));
    EXPECT_FLOAT_EQ(r.depth[0], -4.0f);

    // A sphere straight ahead: its tangent lines at ±asin(r / d), centred, x scaled by P[0][0] and y by P[2][1].
    r = sphere_screen_rect({0, 10, 0}, 1, p, 0.5f);
    const f32 t = std::tan(std::asin(0.1f));
    EXPECT_NEAR(r.rect[2], t * p.m[0], 1e-5f);
    EXPECT_NEAR(r.rect[3], t * p.m[9], 1e-5f);
    EXPECT_NEAR(r.rect[0] + r.rect[2] / 2, 0.5f, 1e-6f);
    EXPECT_NEAR(r.rect[1] + r.rect[3] / 2, 0.5f, 1e-6f);
    // Above the axis is the upper half of the screen (y counts from the top).
    r = sphere_screen_rect({0, 10, 3}, 1, p, 0.5f);
    EXPECT_LT(r.rect[1] + r.rect[3], 0.5f);
}

TEST(LightClusterAssignment, BoundsClampIntoTheGridWhateverTheRectangle)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const f32 inf = std::numeric_limits<f32>::infinity();
    LightDescription light;
    const struct {
        f32 rect[4];
        f32 depth[2];
        u32 expected[6]; // first/end column, first/end slice, first/end row
    } cases[] = {
        {{0.25f, 0.5f, 0.25f, 0.2f}, {13.0f, 30.0f}, {4, 8, 3, 8, 4, 7}},
        {{-3, -3, 10, 10}, {-5, 500}, {0, 16, 0, 24, 0, 9}},
        {{1e30f, -1e30f, 1e30f, 2e30f}, {-1e30f, 1e30f}, {16, 16, 0, 24, 0, 9}},
        {{nan, nan, nan, nan}, {nan, nan}, {0, 0, 0, 0, 0, 0}},
        {{-inf, 0, inf, inf}, {0, inf}, {0, 0, 0, 24, 0, 9}},
    };
    for (const auto &c : cases) {
        LightClusterRecord r{{c.rect[0], c.rect[1], c.rect[2], c.rect[3]},
                             {c.depth[0], c.depth[1]},
                             0,
                             16,
                             9,
                             24,
                             144,
                             100.0f,
                             {},
                             &light,
                             nullptr,
                             nullptr,
                             nullptr};
        const LightClusterBounds b = light_cluster_bounds(r);
        EXPECT_EQ((std::vector<u32>{b.first_column, b.end_column, b.first_slice, b.end_slice, b.first_row, b.end_row}),
                  std::vector<u32>(c.expected, c.expected + 6))
            << c.rect[0];
        EXPECT_GE(b.centre_row, -1);
        EXPECT_LE(b.centre_row, 9);
        EXPECT_GE(b.centre_slice, -1);
        EXPECT_LE(b.centre_slice, 24);
    }
}

TEST(LightClusterAssignment, SpheresOffTheGridMarkNothing)
{
    Grid g(16, 9, 24);
    EXPECT_EQ(g.insert_omni({0, 0.2f, 0}, 0.2f), 0u);    // before the near plane
    EXPECT_EQ(g.insert_omni({100, 10, 0}, 1), 0u);       // right of the screen
    EXPECT_EQ(g.insert_omni({-100, 10, 0}, 1), 0u);      // left of it
    EXPECT_EQ(g.insert_omni({0, 10, 100}, 1), 0u);       // above it
    EXPECT_EQ(g.used_slots(), 0u);
    // One on screen marks, and takes one slot per block it touched.
    const u32 marked = g.insert_omni({0, 20, 0}, 6);
    EXPECT_GT(marked, 0u);
    EXPECT_GT(g.used_slots(), 0u);
    EXPECT_LE(g.used_slots(), marked);
    for (u8 s : g.slots.slot)
        EXPECT_EQ(s, CLUSTER_NO_SLOT); // given back after the light
}

TEST(LightClusterAssignment, RowsFindTheLightsCentreWhenItsRectangleIsClamped)
{
    // The eye lies within this sphere's vertical silhouette, so its rectangle spans every row though its centre is
    // high above the axis: row 1 must be cut at its upper border, nearer the centre, to be found in slice 4.
    Grid g(16, 9, 24, 60.0f);
    const ClusterScreenRect rect = sphere_screen_rect({2.54f, -0.05f, 6.24f}, 10.82f, g.p, 0.5f);
    EXPECT_EQ(rect.rect[1], 0.0f);
    EXPECT_EQ(rect.rect[3], 1.0f);
    EXPECT_GT(g.insert_omni({2.54f, -0.05f, 6.24f}, 10.82f), 0u);
    const u32 block = 0 + g.blocks.block_columns * (1 / 4 + g.blocks.block_rows * 4);
    const u64 bit = u64(1) << (1 * 16 + 8); // cluster (8, 1, 4)
    ASSERT_EQ(g.list.count(block), 1u);
    EXPECT_NE(g.list.mask(block, 0) & bit, 0u);
}

TEST(LightClusterAssignment, ConeTests)
{
    // Apex at the origin along +y, height 10, half angle 45°: cap radius 10.
    const ClusterCone cone{{0, 0, 0}, {0, 1, 0}, 10, 10};
    const struct {
        Vector4 plane;
        bool reaches;
    } planes[] = {
        {{0, 1, 0, 1}, false},   // everything at y >= -1 is positive: the cone is
        {{0, 1, 0, -1}, true},   // the apex lies below y = 1
        {{0, -1, 0, 11}, false}, // y <= 11 holds the cap
        {{0, -1, 0, 9}, true},   // the cap passes y = 9
        {{1, 0, 0, 9}, true},    // the rim reaches x = -10
        {{1, 0, 0, 11}, false},
        {{-0.70710678f, 0.70710678f, 0, 0.01f}, false}, // a plane along the cone's side, just outside it
    };
    for (const auto &c : planes)
        EXPECT_EQ(cone_reaches_negative_side(cone, c.plane), c.reaches) << c.plane.x << " " << c.plane.w;

    const f32 s = std::sin(0.7853982f), co = std::cos(0.7853982f);
    const struct {
        Vector3 centre;
        f32 radius;
        bool meets;
    } spheres[] = {
        {{0, 5, 0}, 0.5f, true},      // on the axis
        {{8, 5, 0}, 1.0f, false},     // beside the cone, clear of it
        {{8, 5, 0}, 3.0f, true},      // beside it, reaching in
        {{0, 12, 0}, 1.5f, false},    // beyond the cap
        {{0, 12, 0}, 2.5f, true},     // touching the cap
        {{0, -3, 0}, 2.0f, false},    // behind the apex
        {{0, -1, 0}, 2.0f, true},     // round the apex
    };
    for (const auto &c : spheres)
        EXPECT_EQ(cone_intersects_sphere(c.centre, c.radius, cone, s, co), c.meets)
            << c.centre.x << " " << c.centre.y << " " << c.radius;
}

TEST(LightClusterAssignment, MarkingTakesOneSlotPerBlockAndPackingListsEveryBit)
{
    // A light on 20 clusters of one block: one slot, 20 bits, 20 references.
    Grid g(16, 4, 1);
    for (u32 y = 0; y < 4; ++y)
        for (u32 x = 3; x < 8; ++x)
            EXPECT_TRUE(mark_cluster(g.list, g.blocks, g.slots, 5, x, y, 0));
    g.slots.end_light();
    ASSERT_EQ(g.list.count(0), 1u);
    EXPECT_EQ(std::popcount(g.list.mask(0, 0)), 20);
    std::vector<u32> cd;
    std::vector<u16> li(100, 0xffff);
    EXPECT_EQ(pack(g.list, 16, 4, 1, cd, li).references, 20u);
    EXPECT_EQ(std::vector<u16>(li.begin(), li.begin() + 21), [] {
        std::vector<u16> v(20, 20);
        v.push_back(0xffff);
        return v;
    }());
    // Cluster (3, 1): after the five of row 0, one reference from the omni list.
    EXPECT_EQ(cd[2 * (3 + 16)], 5u);
    EXPECT_EQ(cd[2 * (3 + 16) + 1], 1u);

    // Lights 3 then 1 on one cluster pack as 12 then 4, in every list position.
    for (u32 kind = 0; kind < CLUSTER_LIST_COUNT; ++kind) {
        Grid two(16, 4, 1);
        mark_cluster(two.list, two.blocks, two.slots, 3, 2, 2, 0);
        two.slots.end_light();
        mark_cluster(two.list, two.blocks, two.slots, 1, 2, 2, 0);
        two.slots.end_light();
        std::fill(li.begin(), li.end(), 0xffff);
        EXPECT_EQ(pack(two.list, 16, 4, 1, cd, li, kind).references, 2u);
        EXPECT_EQ(li[0], 12u);
        EXPECT_EQ(li[1], 4u);
        const u32 w0 = cd[2 * (2 + 2 * 16)], w1 = cd[2 * (2 + 2 * 16) + 1];
        const u32 shift[CLUSTER_LIST_COUNT] = {32, 40, 48, 56, 24, 16}; // word 1 bytes, then word 0's top bytes
        const u64 both = u64(w1) << 32 | w0;
        EXPECT_EQ(both, u64(2) << shift[kind]) << kind;
    }
}

TEST(LightClusterAssignment, PackingSkipsTheBitsOfBlocksPastTheGridsEdge)
{
    // 20 × 6 × 1: two block columns and two block rows; block (1, 1) holds clusters x 16..19, y 4..5 only.
    Grid g(20, 6, 1);
    ASSERT_EQ(g.blocks.total(), 4u);
    mark_cluster(g.list, g.blocks, g.slots, 2, 16, 4, 0);
    g.list.masks[3 * CLUSTER_BLOCK_SLOTS] = ~u64(0); // every bit, as if the light covered the whole block
    g.slots.end_light();
    std::vector<u32> cd;
    std::vector<u16> li(64, 0xffff);
    EXPECT_EQ(pack(g.list, 20, 6, 1, cd, li).references, 8u); // exactly sized cluster_data: ASan sees any stray write
    for (u32 y = 0; y < 6; ++y)
        for (u32 x = 0; x < 20; ++x)
            EXPECT_EQ(cd[2 * (x + 20 * y) + 1], x >= 16 && y >= 4 ? 1u : 0u) << x << "," << y;
}

TEST(LightClusterAssignment, FullBlockListsAndTheReferenceCapLeaveLightsOutInsteadOfWrapping)
{
    // 300 lights on one block: the 256th and later are refused, the count stays 255.
    Grid g(16, 4, 1);
    u32 accepted = 0;
    for (i16 light = 0; light < 300; ++light) {
        accepted += mark_cluster(g.list, g.blocks, g.slots, light, 0, 0, 0) ? 1 : 0;
        g.slots.end_light();
    }
    EXPECT_EQ(accepted, 255u);
    EXPECT_TRUE(g.slots.list_full);
    EXPECT_EQ(g.list.count(0), 255u);
    std::vector<u32> cd;
    std::vector<u16> li(300, 0xffff);
    EXPECT_EQ(pack(g.list, 16, 4, 1, cd, li).references, 255u);
    EXPECT_EQ(cd[1], 255u);
    EXPECT_EQ(li[254], 254u * 4);
    EXPECT_EQ(li[255], 0xffff);

    // References stop at the capacity given, and at 65,535 whatever the capacity.
    Grid wide(256, 256, 1);
    for (i16 light = 0; light < 2; ++light) {
        for (u32 y = 0; y < 256; ++y)
            for (u32 x = 0; x < 256; ++x)
                mark_cluster(wide.list, wide.blocks, wide.slots, light, x, y, 0);
        wide.slots.end_light();
    }
    std::vector<u16> big(70000, 0xffff);
    const ClusterPackResult result = pack(wide.list, 256, 256, 1, cd, big);
    EXPECT_EQ(result.references, CLUSTER_MAX_REFERENCES);
    EXPECT_TRUE(result.capped);
    EXPECT_EQ(big[CLUSTER_MAX_REFERENCES], 0xffff);
    for (u32 c = 0; c < 256 * 256; ++c)
        ASSERT_LE(cd[2 * c] & 0xffff, CLUSTER_MAX_REFERENCES);
}

} // namespace light_cluster_assignment_test
} // namespace ironfern
