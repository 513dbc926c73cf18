// Which lights get atlas shadow views, their records, priorities and order, and the projected bounds of light
// volumes against an independent double-precision projection.
#include "foundation/memory.h"
#include "render/render_camera.h"
#include "render/render_light.h"
#include "render/shadow_light_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace ironfern {
namespace shadow_light_selection_test {

// Lights builds a list of render lights, and Selection::run passes it with a flat or perspective
// camera to select_shadow_views, which fills four arrays for the tests to read. The arrays chain
// by index: first_view maps a light to its first view, a record names its view, and a sort item
// names its record, so sorting moves the items alone. Selection keeps its arrays between runs, so
// a test can plant leftovers in them first. The priority, key, screen-rectangle and bounds
// functions are also called directly, and the bounds are checked by recomputing the projection in
// doubles.
constexpr u32 OMNI = LIGHT_TYPE_OMNI, SPOT = LIGHT_TYPE_SPOT, BOX = LIGHT_TYPE_BOX,
              DIRECTIONAL = LIGHT_TYPE_DIRECTIONAL;
constexpr u32 SHADOWS = LIGHT_CASTS_SHADOWS, DISABLED = LIGHT_DISABLED, BAKED = LIGHT_BAKED;

// Matrices here act on row vectors: elements 0-2, 4-6 and 8-10 hold the x, y and z axes, and 12-14
// the position.
Matrix4x4 translation(f32 x, f32 y, f32 z)
{
    Matrix4x4 m = Matrix4x4::identity();
    m.m[12] = x;
    m.m[13] = y;
    m.m[14] = z;
    return m;
}

// Free-standing render lights; kept where they are made (render objects do not copy), listed in order.
struct Lights {
    // The returned reference survives later calls, since growing the vector moves the pointers and
    // not the lights. Fields other than type, flags and pose keep the description's defaults.
    RenderLight &add(u32 type, u32 flags, const Matrix4x4 &pose = Matrix4x4::identity())
    {
        owned.push_back(std::make_unique<RenderLight>());
        RenderLight &light = *owned.back();
        light.description.type = type;
        light.description.flags = flags;
        light.pose = pose;
        list.push_back(&light);
        return light;
    }
    // A box light spanning [lo, hi] in its local frame.
    RenderLight &add_box(Vector3 lo, Vector3 hi, const Matrix4x4 &pose = Matrix4x4::identity())
    {
        RenderLight &light = add(BOX, SHADOWS, pose);
        LightDescription &d = light.description;
        // A box shares its description fields with the other light types: spot_angle_start is its
        // lowest z and spot_angle_end its highest y. Setting a cone angle on a box therefore
        // changes its size.
        d.falloff_start = lo.x, d.box_min_y = lo.y, d.spot_angle_start = lo.z;
        d.falloff_end = hi.x, d.spot_angle_end = hi.y, d.box_max_z = hi.z;
        return light;
    }
    std::vector<std::unique_ptr<RenderLight>> owned;
    // Raw pointers in the order of adding, valid while owned lives. A light's index here is also
    // its index in Selection::first_view.
    std::vector<const RenderLight *> list;
};

// A camera whose view and projection are the identity: a point's clip coordinates are its world ones (w = 1), so a
// volume's bounds on screen are its world x and y divided by 1.0001.
using FlatCamera = RenderCamera;

// A perspective camera, by default at the origin looking along +y (view space: x right, y forward, z up).
struct PerspectiveCamera {
    explicit PerspectiveCamera(const Matrix4x4 &at = Matrix4x4::identity())
        : camera(CAMERA_PROJECTION_PERSPECTIVE, 0.1f, 200.0f, {1.2f, {}, {}, PROJECTION_FIELD_OF_VIEW}, at)
    {
        camera.update_frustum(1280.0f, 720.0f, -1.0f);
    }
    // Lets the wrapper be passed wherever a RenderCamera is taken. The reference is good only as
    // long as the wrapper, so a temporary PerspectiveCamera() serves for the one call it is
    // written in.
    operator const RenderCamera &() const { return camera; }
    RenderCamera camera;
};

struct Selection {
    Selection()
        : views(*default_allocator()), first_view(*default_allocator()), records(*default_allocator()),
          items(*default_allocator())
    {}
    // Returns the sum of the squared resolutions over the records. The default limits give 1024,
    // 512 and 256 texels for classes 0, 1 and 2.
    u64 run(const Lights &lights, const RenderCamera &camera, u32 min_resolution = 128, u32 max_resolution = 1024)
    {
        return select_shadow_views(lights.list.data(), u32(lights.list.size()), camera, min_resolution, max_resolution,
                                   views, first_view, records, items);
    }
    // Walks the whole array rather than just the views that records name, so a stale active flag
    // left in an unused entry shows up in the result.
    std::vector<u32> active_views() const
    {
        std::vector<u32> out;
        for (u32 i = 0; i < views.size(); ++i)
            if (views[i].active)
                out.push_back(i);
        return out;
    }
    Array<ShadowView> views;
    Array<u32> first_view;
    Array<ShadowRecord> records;
    Array<ShadowSortItem> items;
};

void expect_matrix_eq(const Matrix4x4 &a, const Matrix4x4 &b, const char *what)
{
    // EXPECT_FLOAT_EQ allows a few units in the last place, which leaves room for the rounding of
    // normalised axes.
    for (u32 i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(a.m[i], b.m[i]) << what << ", element " << i;
}

TEST(ShadowLightSelection, EveryVisibleLightOwnsViewsAndOnlyShadowedOnesAreActive)
{
    Lights lights;
    Matrix4x4 scaled = translation(1, 20, 2);
    scaled.m[0] = 3.0f; // a scaled x axis: views and records take the unit axis
    RenderLight &spot = lights.add(SPOT, SHADOWS, scaled);
    lights.add(OMNI, SHADOWS, translation(-2, 15, 0));
    lights.add(SPOT, SHADOWS, translation(2, 25, 0));
    Selection s;
    // Left over from a larger run: every entry active.
    s.views.resize(30);
    for (ShadowView &v : s.views)
        v.active = 1;

    s.run(lights, PerspectiveCamera());
    EXPECT_EQ(std::vector<u32>(s.first_view.begin(), s.first_view.end()), (std::vector<u32>{0, 1, 7}));
    // Six entries are reserved per light, 3 * 6 = 18, although the lights use only 1 + 6 + 1 = 8
    // from the front. Entries 8 to 17 come from the planted leftovers, so their active flags must
    // have been cleared.
    ASSERT_EQ(s.views.size(), 18u);
    std::vector<u32> expected_active{0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(s.active_views(), expected_active);
    ASSERT_EQ(s.records.size(), 8u);
    ASSERT_EQ(s.items.size(), 8u);
    for (u32 i = 0; i < s.records.size(); ++i) {
        // Record and view numbers agree only because no light is skipped here. An unshadowed light
        // would take a view without a record and shift the two apart.
        EXPECT_EQ(s.records[i].view, i);
        EXPECT_EQ(s.items[i].record, i);
        expect_matrix_eq(s.views[i].pose, s.records[i].pose, "view pose against record pose");
    }
    Matrix4x4 unscaled = scaled;
    unscaled.m[0] = 1.0f;
    expect_matrix_eq(s.records[0].pose, unscaled, "spot pose");
    EXPECT_EQ(s.records[0].light.falloff_end, spot.description.falloff_end);
    EXPECT_EQ(s.records[7].light.type, SPOT);
}

TEST(ShadowLightSelection, LightsThatDoNotQualifyGetNoRecord)
{
    struct Case {
        const char *what;
        u32 type, flags;
        f32 spot_angle_end;
        bool selected;
    };
    const Case cases[] = {
        {"spot", SPOT, SHADOWS, 0.8f, true},
        {"box", BOX, SHADOWS, 1.0f, true},
        {"spot with a closed cone", SPOT, SHADOWS, 0.0f, false},
        {"spot with a negative cone", SPOT, SHADOWS, -0.5f, false},
        {"baked", SPOT, SHADOWS | BAKED, 0.8f, false},
        {"baked omni", OMNI, SHADOWS | BAKED, 0.8f, false},
        {"disabled", SPOT, SHADOWS | DISABLED, 0.8f, false},
        {"casts no shadow", SPOT, 0, 0.8f, false},
        {"directional", DIRECTIONAL, SHADOWS, 0.8f, false},
        {"unknown type", 7, SHADOWS, 0.8f, false},
    };
    for (const Case &c : cases) {
        Lights lights;
        RenderLight &light = lights.add(c.type, c.flags, translation(0, 10, 0));
        light.description.spot_angle_end = c.spot_angle_end;
        // These two matter to the box row, where spot_angle_end is the highest y: 1.0 equals
        // box_min_y, so that box is flat along y and must still be selected.
        light.description.falloff_start = -1.0f, light.description.box_min_y = 1.0f;
        Selection s;
        const u64 sum = s.run(lights, PerspectiveCamera());
        EXPECT_EQ(s.records.size(), c.selected ? 1u : 0u) << c.what;
        EXPECT_EQ(s.items.size(), s.records.size()) << c.what;
        // A rejected light reserves its six views too; it just leaves them inactive.
        EXPECT_EQ(s.views.size(), 6u) << c.what;
        EXPECT_EQ(s.active_views(), c.selected ? std::vector<u32>{0} : std::vector<u32>{}) << c.what;
        EXPECT_EQ(sum, c.selected ? u64(s.records[0].resolution) * s.records[0].resolution : 0u) << c.what;
        // The pose is written even for rejected lights. The baked omni light gets its own pose in
        // view 0, not the rotated pose of a cube face.
        expect_matrix_eq(s.views[0].pose, translation(0, 10, 0), c.what);
    }
}

TEST(ShadowLightSelection, AnOmniLightIsSixSpotViewsAlongTheCubeFaces)
{
    // Rows x, y, z of each face, written out here rather than taken from the code.
    const f32 faces[6][9] = {
        {0, 1, 0, -1, 0, 0, 0, 0, 1}, {0, -1, 0, 1, 0, 0, 0, 0, 1}, {-1, 0, 0, 0, -1, 0, 0, 0, 1},
        {1, 0, 0, 0, 1, 0, 0, 0, 1},  {1, 0, 0, 0, 0, -1, 0, 1, 0}, {1, 0, 0, 0, 0, 1, 0, -1, 0},
    };
    Lights lights;
    lights.add(SPOT, 0, translation(0, 5, 0)); // unshadowed, so the omni light's views start at 1
    // A rotated and scaled pose: only its position reaches the faces.
    Matrix4x4 pose{{0, 2, 0, 0, -2, 0, 0, 0, 0, 0, 2, 0, 3, 12, 5, 1}};
    RenderLight &omni = lights.add(OMNI, SHADOWS | 0x100, pose);
    omni.description.falloff_end = 4.0f;
    Selection s;
    s.run(lights, PerspectiveCamera());
    ASSERT_EQ(s.first_view[1], 1u);
    ASSERT_EQ(s.records.size(), 6u);
    for (u32 f = 0; f < 6; ++f) {
        const ShadowRecord &r = s.records[f];
        Matrix4x4 expected = Matrix4x4::identity();
        // Spreads nine packed values over the upper 3x3 of a 4x4 matrix, skipping the fourth
        // column: i = 5 goes to 4 * 1 + 2 = 6.
        for (u32 i = 0; i < 9; ++i)
            expected.m[4 * (i / 3) + i % 3] = faces[f][i];
        expected.m[12] = 3, expected.m[13] = 12, expected.m[14] = 5;
        expect_matrix_eq(r.pose, expected, "face pose");
        expect_matrix_eq(s.views[1 + f].pose, expected, "face view pose");
        EXPECT_EQ(r.view, 1 + f);
        EXPECT_EQ(r.light.type, SPOT);
        // The omni light was given the extra bit 0x100, which must not reach the records of its
        // faces.
        EXPECT_EQ(r.light.flags, 1u);
        // This is pi / 2 as a float, the full opening angle of a cube face. The cone's half angle
        // is 45 degrees, so at falloff_end 4 its radius is 4 as well.
        EXPECT_EQ(r.light.spot_angle_end, 1.5707964f);
        EXPECT_EQ(r.light.falloff_end, 4.0f);
        // The low 62 bits of a key hold the light's address and the top two its class. The six
        // faces share the address bits, which is what lets sorting keep them together.
        const u64 identity_bits = (u64(1) << 62) - 1;
        EXPECT_EQ(s.items[f].key & identity_bits, u64(reinterpret_cast<uintptr_t>(&omni)) & identity_bits);
    }
    EXPECT_EQ(s.active_views(), (std::vector<u32>{1, 2, 3, 4, 5, 6}));
}

// Both limits are exclusive: exactly 0.66 is still class 1 and exactly 0.33 class 2. The nextafter
// rows take the smallest float above each limit to pin this down.
TEST(ShadowLightSelection, CoverageGivesTheClass)
{
    const struct {
        f32 coverage;
        u32 expected;
    } cases[] = {
        {1.0f, 0}, {std::nextafter(0.66f, 1.0f), 0}, {0.66f, 1}, {std::nextafter(0.33f, 1.0f), 1}, {0.33f, 2},
        {0.0f, 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(shadow_priority_class(c.coverage), c.expected) << c.coverage;
}

// The top two bits hold 3 minus the class, so a larger key means a larger light: class 0 gives
// binary 11, or 0xc in the top digit, and class 2 gives 01, or 0x4.
TEST(ShadowLightSelection, KeysPutTheClassAboveTheLightIdentity)
{
    const struct {
        u32 priority_class;
        u64 identity, key;
    } cases[] = {
        {0, 0x1234, 0xc000000000001234ull},
        {1, 0x1234, 0x8000000000001234ull},
        {2, 0x1234, 0x4000000000001234ull},
        {2, 0xffffffffffffffffull, 0x7fffffffffffffffull}, // the identity's top bits give way to the class
    };
    for (const auto &c : cases)
        EXPECT_EQ(shadow_sort_key(c.priority_class, c.identity), c.key) << c.priority_class;
}

TEST(ShadowLightSelection, ScreenRectOfBoxes)
{
    // Through the flat camera a box's x and y bounds land on screen divided by 1.0001.
    const f32 k = 1.0f / 1.0001f;
    // Bounds from -1..1 map to 0..1 by 0.5 + v / 2, with y not flipped, and the edges are then
    // clamped: 1.5..3 becomes 1..1, a width of 0. The classes agree with coverage as width times
    // height: the middle box covers about 0.7 * 0.7 = 0.49, class 1, although either side alone
    // exceeds 0.66.
    const struct {
        const char *what;
        Vector3 lo, hi;
        LightScreenRect rect;
        u32 priority_class;
    } cases[] = {
        {"whole screen", {-1, -1, 0}, {1, 1, 1}, {0.5f - 0.5f * k, 0.5f - 0.5f * k, k, k}, 0},
        {"middle", {-0.7f, -0.7f, 0}, {0.7f, 0.7f, 1}, {0.5f - 0.35f * k, 0.5f - 0.35f * k, 0.7f * k, 0.7f * k}, 1},
        {"small", {0.1f, 0.2f, 0}, {0.3f, 0.3f, 1}, {0.5f + 0.05f * k, 0.5f + 0.1f * k, 0.1f * k, 0.05f * k}, 2},
        {"larger than the screen", {-5, -5, 0}, {5, 5, 1}, {0, 0, 1, 1}, 0},
        {"beyond the right edge", {1.5f, -1, 0}, {3, 1, 1}, {1, 0.5f - 0.5f * k, 0, k}, 2},
        {"beyond the bottom edge", {-1, -4, 0}, {1, -2, 1}, {0.5f - 0.5f * k, 0, k, 0}, 2},
    };
    for (const auto &c : cases) {
        Lights lights;
        RenderLight &light = lights.add_box(c.lo, c.hi);
        const LightScreenRect r = light_screen_rect(light.description, light.pose, FlatCamera());
        EXPECT_NEAR(r.x, c.rect.x, 1e-6) << c.what;
        EXPECT_NEAR(r.y, c.rect.y, 1e-6) << c.what;
        EXPECT_NEAR(r.width, c.rect.width, 1e-6) << c.what;
        EXPECT_NEAR(r.height, c.rect.height, 1e-6) << c.what;
        Selection s;
        s.run(lights, FlatCamera());
        ASSERT_EQ(s.items.size(), 1u) << c.what;
        EXPECT_EQ(s.items[0].key >> 62, 3u - c.priority_class) << c.what;
    }
}

TEST(ShadowLightSelection, ResolutionHalvesPerClassDownToTheMinimum)
{
    // The maximum is halved once per class and then raised to the minimum. With 512 and 1024,
    // class 2 would get 256 and is lifted to 512; a minimum above the maximum wins outright. With
    // 0 and 1 the halving reaches 0, and the record is still made.
    const struct {
        u32 min_resolution, max_resolution;
        u32 expected[3]; // classes 0, 1, 2
    } cases[] = {
        {128, 1024, {1024, 512, 256}},
        {512, 1024, {1024, 512, 512}},
        {2048, 1024, {2048, 2048, 2048}},
        {0, 1, {1, 0, 0}},
    };
    for (const auto &c : cases) {
        Lights lights;
        lights.add_box({-1, -1, 0}, {1, 1, 1});             // class 0
        lights.add_box({-0.7f, -0.7f, 0}, {0.7f, 0.7f, 1}); // class 1
        lights.add_box({0, 0, 0}, {0.1f, 0.1f, 1});         // class 2
        Selection s;
        const u64 sum = s.run(lights, FlatCamera(), c.min_resolution, c.max_resolution);
        u64 squares = 0;
        for (u32 i = 0; i < 3; ++i) {
            EXPECT_EQ(s.records[i].resolution, c.expected[i]) << c.min_resolution << " " << i;
            squares += u64(c.expected[i]) * c.expected[i];
        }
        EXPECT_EQ(sum, squares);
    }
}

TEST(ShadowLightSelection, SortedKeysPutLargeLightsFirstAndKeepOmniFacesTogether)
{
    Lights lights;
    lights.add_box({0, 0, 0}, {0.1f, 0.1f, 1});         // class 2
    lights.add_box({-0.7f, -0.7f, 0}, {0.7f, 0.7f, 1}); // class 1
    RenderLight &omni = lights.add(OMNI, SHADOWS);      // small and off screen on every face: class 2
    omni.description.falloff_end = 0.05f;
    lights.add_box({0.3f, 0.3f, 0}, {0.35f, 0.35f, 1}); // class 2
    lights.add_box({-1, -1, 0}, {1, 1, 1});             // class 0
    Selection s;
    s.run(lights, FlatCamera());
    ASSERT_EQ(s.items.size(), 10u);
    // Only the items move. Records and views stay in light order, so a sorted item must be
    // followed through its record index.
    sort_shadow_items(s.items.data(), s.items.size());

    // Which light each record came from, by its first view.
    auto light_of = [&](u32 record) {
        // Finds the last light whose first view is not past the record's view. Here first_view is
        // {0, 1, 2, 8, 9}, so record 5, in view 5, belongs to light 2, the omni light.
        u32 view = s.records[record].view, light = 0;
        while (light + 1 < s.first_view.size() && s.first_view[light + 1] <= view)
            ++light;
        return lights.list[light];
    };
    std::vector<const RenderLight *> order;
    for (const ShadowSortItem &item : s.items)
        order.push_back(light_of(item.record));
    std::vector<const RenderLight *> small{lights.list[0], lights.list[2], lights.list[3]};
    // Within a class the address decides, larger first, to match the descending keys. Heap
    // addresses vary from run to run, so the expected order has to be computed here.
    std::sort(small.begin(), small.end(), std::greater<>());
    std::vector<const RenderLight *> expected{lights.list[4], lights.list[1]};
    for (const RenderLight *light : small)
        expected.insert(expected.end(), light == &omni ? 6 : 1, light);
    EXPECT_EQ(order, expected);
}

// Per-light results through a real perspective camera, against a double-precision projection of the same points
// (the rim from cos and sin of each 6-degree step rather than by repeated rotation).
TEST(ShadowLightSelection, NdcBoundsMatchAnIndependentProjection)
{
    std::mt19937 rng(135);
    auto uniform = [&](f64 lo, f64 hi) { return f32(std::uniform_real_distribution<f64>(lo, hi)(rng)); };
    // Overwrites only the 3x3 part, so the position that translation() put into the matrix stays.
    // Calling them the other way round would lose the rotation.
    auto rotation = [&](f64 a, f64 b, Matrix4x4 &m) {
        // Rotation about z by a, then about x by b.
        const f64 ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
        const f64 r[9] = {ca, sa, 0, -sa * cb, ca * cb, sb, sa * sb, -ca * sb, cb};
        for (u32 i = 0; i < 9; ++i)
            m.m[4 * (i / 3) + i % 3] = f32(r[i]);
    };
    Matrix4x4 eye = translation(0.5f, -3.0f, 1.0f);
    rotation(0.2, -0.1, eye);
    const PerspectiveCamera camera(eye);

    for (u32 round = 0; round < 200; ++round) {
        LightDescription d;
        // Even rounds test spots and odd rounds boxes, 100 of each.
        d.type = round % 2 ? BOX : SPOT;
        Matrix4x4 pose = translation(uniform(-6, 6), uniform(12, 30), uniform(-4, 4));
        rotation(uniform(-3.1, 3.1), uniform(-3.1, 3.1), pose);
        std::vector<std::array<f64, 3>> points;
        if (d.type == SPOT) {
            d.falloff_end = uniform(0.5, 3);
            d.spot_angle_end = uniform(0.05, 1.5);
            // spot_angle_end is the full cone angle, hence the half. The cone opens along local +y
            // from an apex at the origin: falloff 2 and angle 1 give a rim radius of 2 * tan(0.5),
            // about 1.09.
            const f64 radius = f64(d.falloff_end) * std::tan(f64(d.spot_angle_end) / 2);
            points.push_back({0, 0, 0});
            for (u32 k = 0; k < 60; ++k) {
                const f64 a = k * 6.0 * M_PI / 180.0;
                points.push_back({radius * std::cos(a), d.falloff_end, -radius * std::sin(a)});
            }
        } else {
            // The minima are drawn from -3..0 and the maxima from 0..3, so no box is inside out.
            d.falloff_start = uniform(-3, 0), d.box_min_y = uniform(-3, 0), d.spot_angle_start = uniform(-3, 0);
            d.falloff_end = uniform(0, 3), d.spot_angle_end = uniform(0, 3), d.box_max_z = uniform(0, 3);
            for (f64 x : {f64(d.falloff_start), f64(d.falloff_end)})
                for (f64 y : {f64(d.box_min_y), f64(d.spot_angle_end)})
                    for (f64 z : {f64(d.spot_angle_start), f64(d.box_max_z)})
                        points.push_back({x, y, z});
        }
        // The search starts from 1 and -1, not from infinities, so points wholly beyond an edge
        // keep the start value on the near side: x from 1.5 to 3 would give bounds 1 to 3.
        f64 lo_x = 1, hi_x = -1, lo_y = 1, hi_y = -1;
        for (const auto &q : points) {
            f64 v[4] = {q[0], q[1], q[2], 1}, w[4] = {}, c[4] = {};
            // Pose, view and projection are applied in this order to a row vector. The result is
            // copied back into v after each step, so changing the order would change the
            // transform.
            for (const Matrix4x4 *m :
                 {static_cast<const Matrix4x4 *>(&pose), &camera.camera.view, &camera.camera.projection}) {
                for (u32 col = 0; col < 4; ++col) {
                    w[col] = 0;
                    for (u32 row = 0; row < 4; ++row)
                        w[col] += v[row] * f64(m->m[4 * row + col]);
                }
                std::copy(w, w + 4, v);
            }
            std::copy(v, v + 4, c);
            // The same 0.0001 is added to w as in the flat camera's 1.0001. Nothing is clipped, so
            // a negative w would mirror the point.
            const f64 x = c[0] / (c[3] + 0.0001), y = c[1] / (c[3] + 0.0001);
            lo_x = std::min(lo_x, x), hi_x = std::max(hi_x, x), lo_y = std::min(lo_y, y), hi_y = std::max(hi_y, y);
        }
        const LightNdcBounds b = light_ndc_bounds(d, pose, camera);
        EXPECT_NEAR(b.min_x, lo_x, 1e-5) << round;
        EXPECT_NEAR(b.max_x, hi_x, 1e-5) << round;
        EXPECT_NEAR(b.min_y, lo_y, 1e-5) << round;
        EXPECT_NEAR(b.max_y, hi_y, 1e-5) << round;
    }
}

TEST(ShadowLightSelection, PointsBehindTheCameraAreProjectedUnclipped)
{
    // Clip coordinates (x, y, 0, z): the corners at z = -1 lie behind the camera and land mirrored.
    FlatCamera camera;
    // The third row sends z into w and the last row is zero, so w is the corner's z alone: -1 or 2
    // for this box.
    camera.projection = Matrix4x4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}};
    LightDescription d;
    d.type = BOX;
    d.falloff_start = 1, d.box_min_y = 1, d.spot_angle_start = -1;
    d.falloff_end = 2, d.spot_angle_end = 3, d.box_max_z = 2;
    const LightNdcBounds b = light_ndc_bounds(d, Matrix4x4::identity(), camera);
    // The minima come from the corners behind, 2 / -0.9999 or about -2.0002, and the maxima from
    // those ahead, 2 / 2.0001 or about 0.99995. Dropping the corners behind would raise min_x to
    // about 0.5.
    const f32 behind = -1.0f + 0.0001f, ahead = 2.0f + 0.0001f;
    EXPECT_FLOAT_EQ(b.min_x, 2.0f / behind);
    EXPECT_FLOAT_EQ(b.max_x, 2.0f / ahead);
    EXPECT_FLOAT_EQ(b.min_y, 3.0f / behind);
    EXPECT_FLOAT_EQ(b.max_y, 3.0f / ahead);
}

TEST(ShadowLightSelection, SumOfSquaresDoesNotWrapAt32Bits)
{
    Lights lights;
    for (u32 i = 0; i < 300; ++i)
        lights.add(SPOT, SHADOWS, translation(0, 10, 0));
    Selection s;
    // Equal limits fix every resolution at 4096 whatever the class. One square is 2^24, so 256
    // lights reach 2^32 exactly, and 300 give 5033164800, which a 32-bit sum could not hold.
    EXPECT_EQ(s.run(lights, PerspectiveCamera(), 4096, 4096), 300ull * 4096 * 4096);
}

} // namespace shadow_light_selection_test
} // namespace ironfern
