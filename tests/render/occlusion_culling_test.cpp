// The occluder search and the occlusion test: which faces become occluders (size, facing, the cap, the ranking),
// occluder boxes off screen, spheres against hand-made occluders plane by plane, random scenes against a brute-force
// check of the masks and a segment-through-the-box check of what the occluders hide, a mirrored occluder, and many
// searches and occlusion runs waited for at random points while other tasks run.
#include "render/occluder_search.h"
#include "render/occlusion_culling.h"

#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "render/cullable_soa.h"
#include "render/frustum_culling.h"
#include "render/render_camera.h"
#include "scene/matrix_product.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace ironfern {
namespace occlusion_culling_test {

constexpr u32 ALL = 0xffffffffu;

u32 round4(u32 n)
{
    return (n + 3) & ~3u;
}

// The six per-entry arrays of one result, 16-byte aligned.
struct Arrays {
    struct alignas(16) Quad {
        u32 v[4];
    };
    explicit Arrays(u32 n) : words(6 * (round4(n) / 4 + 1)), stride(round4(n) + 4) {}
    u32 *array(u32 k) { return &words[0].v[0] + k * stride; }
    f32 *farray(u32 k) { return reinterpret_cast<f32 *>(array(k)); }
    void bind(CullingResult &r, CullableSoA *store)
    {
        r.mask = array(0), r.indices = array(1);
        r.rect_min_x = farray(2), r.rect_min_y = farray(3), r.rect_max_x = farray(4), r.rect_max_y = farray(5);
        r.store = store;
        r.count = round4(store->live_count());
    }
    std::vector<Quad> words;
    u32 stride;
};

Matrix4x4 translation(f32 x, f32 y, f32 z)
{
    return {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1}};
}

void add_box(CullableSoA &store, const Vector3 &lo, const Vector3 &hi, const Matrix4x4 &pose, u32 flags = 1)
{
    f32 values[CullableSoA::VALUE_COUNT] = {lo.x, lo.y, lo.z, hi.x, hi.y, hi.z};
    std::memcpy(values + 6, pose.m, 64);
    store.add(values, 0, store.live_count(), flags);
}

// An unrotated box by its world minimum and maximum.
void add_world_box(CullableSoA &store, const Vector3 &lo, const Vector3 &hi, u32 flags = 1)
{
    add_box(store, lo, hi, Matrix4x4::identity(), flags);
}

// A sphere as a box of half-size r / sqrt(3) around c, whose bounding sphere has radius r (to rounding).
void add_sphere(CullableSoA &store, const Vector3 &c, f32 r, u32 flags = 1)
{
    const f32 h = r / std::sqrt(3.0f);
    add_box(store, {-h, -h, -h}, {h, h, h}, translation(c.x, c.y, c.z), flags);
}

// A camera at pose looking along the pose's second row.
std::unique_ptr<RenderCamera> camera_at(const Matrix4x4 &pose, u32 projection = CAMERA_PROJECTION_PERSPECTIVE)
{
    const CameraProjection block = projection == CAMERA_PROJECTION_PERSPECTIVE
                                       ? CameraProjection{1.2f, {0, 0, 0, 0}, {0, 0}, PROJECTION_FIELD_OF_VIEW}
                                       : CameraProjection{0.0f, {-30, 30, -30, 30}, {0, 0}, PROJECTION_EXTENTS};
    auto out = std::make_unique<RenderCamera>(projection, 0.5f, 200.0f, block, pose);
    out->update_frustum(1280, 720, -1);
    return out;
}

// Looking along +z from (x, y, z), up along -y.
Matrix4x4 looking_up(f32 x, f32 y, f32 z)
{
    return {{1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, x, y, z, 1}};
}

// One search's set with its plane storage.
struct Search {
    Search(Allocator &allocator, ThreadPool &pool, CullableSoA &store, const RenderCamera &camera, u32 max,
           f32 min_edge = 2.0f)
        : planes(5 * max)
    {
        set.allocator = &allocator;
        set.max_occluders = max;
        set.min_edge = min_edge;
        set.planes = planes.data();
        set.store = &store;
        set.pool = &pool;
        set.camera = &camera;
        set.view_projection = matrix_product(camera.view, camera.projection);
    }
    u32 run()
    {
        set.found = 0xdead;
        launch_find_occluders(set)->wait();
        return set.found;
    }
    const FrustumPlane &plane(u32 occluder, u32 p) const { return planes[5 * occluder + p]; }

    std::vector<FrustumPlane> planes;
    OccluderSet set;
};

// The brute force: hidden exactly when inside all five planes of some occluder (n·c - d >= r each).
bool reference_hidden(const OccluderSet &set, const CullableSoA &store, u32 slot)
{
    const f32 x = store.center_x()[slot], y = store.center_y()[slot], z = store.center_z()[slot];
    const f32 r = store.radius()[slot];
    for (u32 o = 0; o < set.found; ++o) {
        bool inside = true;
        for (u32 p = 0; p < 5; ++p) {
            const FrustumPlane &q = set.planes[5 * o + p];
            inside = inside && ((q.nx * x + q.ny * y) + q.nz * z) - q.d >= r;
        }
        if (inside)
            return true;
    }
    return false;
}

// Whether the segment from a to b meets the box of slot s (slab test in the box's own space).
bool segment_meets_box(const CullableSoA &store, u32 s, const Vector3 &a, const Vector3 &b)
{
    f32 pose[16];
    for (u32 e = 0; e < 16; ++e)
        pose[e] = store.pose(e)[s];
    Matrix4x4 m;
    std::memcpy(m.m, pose, 64);
    const Matrix4x4 inv = Matrix4x4::inverse(m);
    auto local = [&](const Vector3 &p) {
        return Vector3{p.x * inv.m[0] + p.y * inv.m[4] + p.z * inv.m[8] + inv.m[12],
                       p.x * inv.m[1] + p.y * inv.m[5] + p.z * inv.m[9] + inv.m[13],
                       p.x * inv.m[2] + p.y * inv.m[6] + p.z * inv.m[10] + inv.m[14]};
    };
    const Vector3 p = local(a), q = local(b);
    const f32 from[3] = {p.x, p.y, p.z}, to[3] = {q.x, q.y, q.z};
    const f32 lo[3] = {store.min_x()[s], store.min_y()[s], store.min_z()[s]};
    const f32 hi[3] = {store.max_x()[s], store.max_y()[s], store.max_z()[s]};
    f64 t0 = 0, t1 = 1;
    const f64 slack = 1e-3;
    for (int k = 0; k < 3; ++k) {
        const f64 d = f64(to[k]) - from[k];
        if (std::fabs(d) < 1e-12) {
            if (from[k] < lo[k] - slack || from[k] > hi[k] + slack)
                return false;
            continue;
        }
        f64 u = (lo[k] - slack - from[k]) / d, v = (hi[k] + slack - from[k]) / d;
        if (u > v)
            std::swap(u, v);
        t0 = std::max(t0, u), t1 = std::min(t1, v);
    }
    return t0 <= t1;
}

class OcclusionCulling : public test::ThreadingTest {};

TEST_F(OcclusionCulling, FacesGoByTheirFirstEdgeTheirFacingAndTheCap)
{
    ThreadPool pool(m_locked, 0, m_registry, 0);
    // Looking up from the origin at boxes above it: only their bottom face {0, 1, 2, 3} faces the camera.
    const std::unique_ptr<RenderCamera> up = camera_at(looking_up(0, 0, 0));
    struct Case {
        const char *name;
        Vector3 lo, hi;
        u32 found;
    };
    const Case cases[] = {
        {"1.5 along x: the edge from corner 0 to 1 is too short", {-0.75f, -1.5f, 5}, {0.75f, 1.5f, 6}, 0},
        {"3 along x: taken although its other edge is 1.5", {-1.5f, -0.75f, 5}, {1.5f, 0.75f, 6}, 1},
        {"the camera inside the box sees no face from outside", {-3, -3, -1}, {3, 3, 6}, 0},
    };
    for (const Case &c : cases) {
        CullableSoA store(m_locked);
        add_world_box(store, c.lo, c.hi);
        Search search(m_locked, pool, store, *up, 15);
        ASSERT_EQ(search.run(), c.found) << c.name;
        if (c.found) {
            // Plane 0 is the face's plane, its normal into the box; the edge planes hold the face's centre.
            const FrustumPlane &face = search.plane(0, 0);
            EXPECT_EQ(face.nz, 1.0f) << c.name;
            EXPECT_EQ(face.d, 5.0f) << c.name;
            for (u32 p = 1; p < 5; ++p) {
                const FrustumPlane &q = search.plane(0, p);
                EXPECT_GT(q.nz * 5.0f - q.d, 0.0f) << c.name << " edge plane " << p;
                EXPECT_LT(std::fabs(q.nx * 0 + q.ny * 0 + q.nz * 0 - q.d), 1e-5f) << "through the camera";
            }
        }
    }

    // Eight boxes side by side in front of the camera, each showing its front face and one side face: 16 faces.
    const std::unique_ptr<RenderCamera> ahead = camera_at(Matrix4x4::identity());
    CullableSoA row(m_locked);
    for (f32 x : {1.0f, 5.0f, 9.0f, 13.0f})
        for (f32 side : {1.0f, -1.0f})
            add_world_box(row, {side > 0 ? x : -x - 2.5f, 20, -1.5f}, {side > 0 ? x + 2.5f : -x, 22.5f, 1.5f});
    Search roomy(m_locked, pool, row, *ahead, 20);
    EXPECT_EQ(roomy.run(), 16u);
    Search capped(m_locked, pool, row, *ahead, 15);
    EXPECT_EQ(capped.run(), 15u) << "the cap stops the search between two faces of one box";
    Search one(m_locked, pool, row, *ahead, 1);
    EXPECT_EQ(one.run(), 1u);
    Search none(m_locked, pool, row, *ahead, 0);
    EXPECT_EQ(none.run(), 0u);
}

TEST_F(OcclusionCulling, EqualScreenSharesAreTakenLargerSlotFirst)
{
    ThreadPool pool(m_locked, 0, m_registry, 0);
    const std::unique_ptr<RenderCamera> ahead = camera_at(Matrix4x4::identity());
    // Two walls beside the camera, each reaching behind it: both cover the whole screen (a share of exactly 1).
    const Vector3 left_lo{-5, -2, -2}, left_hi{-3, 12, 2}, right_lo{3, -2, -2}, right_hi{5, 12, 2};
    for (bool left_first : {true, false}) {
        CullableSoA store(m_locked);
        add_world_box(store, left_first ? left_lo : right_lo, left_first ? left_hi : right_hi);
        add_world_box(store, left_first ? right_lo : left_lo, left_first ? right_hi : left_hi);
        Search search(m_locked, pool, store, *ahead, 1);
        ASSERT_EQ(search.run(), 1u);
        // The left wall's inner face points along -x into it, the right wall's along +x.
        EXPECT_EQ(search.plane(0, 0).nx, left_first ? 1.0f : -1.0f) << "slot 1 goes first";
    }
}

TEST_F(OcclusionCulling, OccludersOffScreenOrAbsentFindNothingAndOcclusionThenStartsNothing)
{
    ThreadPool pool(m_locked, 2, m_registry, 0);
    const std::unique_ptr<RenderCamera> ahead = camera_at(Matrix4x4::identity());
    CullableSoA occluders(m_locked);
    add_world_box(occluders, {-10, -20, -10}, {10, -15, 10}); // behind the camera
    add_world_box(occluders, {100, 10, -10}, {120, 30, 10});  // far to the right
    add_world_box(occluders, {-10, 300, -10}, {10, 310, 10}); // past the far plane
    Search search(m_locked, pool, occluders, *ahead, 15);
    EXPECT_EQ(search.run(), 0u);

    CullableSoA empty(m_locked);
    Search nothing(m_locked, pool, empty, *ahead, 15);
    EXPECT_EQ(nothing.run(), 0u);

    CullableSoA objects(m_locked);
    for (u32 i = 0; i < 9; ++i)
        add_sphere(objects, {0, 30.0f + f32(i), 0}, 0.5f);
    Arrays arrays(9);
    CullingResult result;
    arrays.bind(result, &objects);
    result.start_occlusion_culling(m_locked, &search.set);
    EXPECT_EQ(result.pending, nullptr);
    result.start_occlusion_culling(m_locked, nullptr);
    EXPECT_EQ(result.pending, nullptr);
    EXPECT_EQ(pool.queued_tasks(), 0u);
}

TEST_F(OcclusionCulling, ASphereIsHiddenOnlyInsideAllFivePlanes)
{
    // One occluder by hand: behind z = 10 within the square column |x| <= 5, |y| <= 5 (the planes need not meet at
    // a camera for the test).
    FrustumPlane planes[5] = {{0, 0, 1, 10}, {1, 0, 0, -5}, {-1, 0, 0, -5}, {0, 1, 0, -5}, {0, -1, 0, -5}};
    struct Case {
        const char *name;
        Vector3 c;
        f32 r;
        bool hidden;
    };
    const Case cases[] = {
        {"well inside", {0, 0, 20}, 1, true},
        {"touching plane 0 from inside", {0, 0, 12}, 2, true},
        {"crossing plane 0", {0, 0, 11}, 2, false},
        {"crossing plane 1", {-4.5f, 0, 20}, 1, false},
        {"crossing plane 2", {4.5f, 0, 20}, 1, false},
        {"crossing plane 3", {0, -4.5f, 20}, 1, false},
        {"crossing plane 4", {0, 4.5f, 20}, 1, false},
        {"in front", {0, 0, 0}, 1, false},
        {"beside", {20, 0, 20}, 1, false},
    };
    ThreadPool pool(m_locked, 0, m_registry, 0);
    CullableSoA store(m_locked);
    // A small box for the exact radius: its bounding sphere is what the kernel tests; a never-culled sphere goes
    // with each case so that the compaction can be checked too.
    for (const Case &c : cases) {
        add_box(store, {-c.r, 0, 0}, {c.r, 0, 0}, translation(c.c.x, c.c.y, c.c.z));
        add_box(store, {-c.r, 0, 0}, {c.r, 0, 0}, translation(c.c.x, c.c.y, c.c.z), 5);
    }
    OccluderSet set;
    set.allocator = &m_locked;
    set.max_occluders = 2;
    set.planes = planes;
    set.found = 1;
    set.pool = &pool;
    for (bool through_indices : {false, true}) {
        Arrays arrays(store.live_count());
        CullingResult result;
        arrays.bind(result, &store);
        if (through_indices) {
            // Every slot, backwards.
            result.count = store.live_count();
            for (u32 i = 0; i < result.count; ++i)
                result.indices[i] = result.count - 1 - i;
        } else {
            result.indices = nullptr;
        }
        result.start_occlusion_culling(m_locked, &set);
        ASSERT_NE(result.pending, nullptr);
        result.wait_occlusion_culling();
        EXPECT_EQ(result.pending, nullptr);
        for (u32 e = 0; e < store.live_count(); ++e) {
            const u32 slot = through_indices ? result.indices[e] : e;
            const Case &c = cases[slot / 2];
            EXPECT_EQ(result.mask[e], c.hidden ? 0u : ALL) << c.name << (through_indices ? " (indices)" : "");
        }
        if (!through_indices) {
            for (u32 e = store.live_count(); e < result.count; ++e)
                EXPECT_EQ(result.mask[e], 0u) << "filler slot " << e;
            continue;
        }
        result.compact_visible(false, true);
        u32 kept = 0;
        for (const Case &c : cases)
            kept += c.hidden ? 1 : 2;
        ASSERT_EQ(result.count, kept) << "hidden spheres go, never-culled ones stay";
        for (u32 j = 0; j < result.count; ++j) {
            const u32 slot = result.indices[j];
            EXPECT_TRUE(!cases[slot / 2].hidden || slot % 2 == 1) << cases[slot / 2].name;
        }
    }
}

TEST_F(OcclusionCulling, OcclusionTasksComeInChunksOf512QueuedAtOnce)
{
    ThreadPool pool(m_locked, 0, m_registry, 0);
    CullableSoA store(m_locked);
    for (u32 i = 0; i < 1100; ++i)
        add_sphere(store, {f32(i), 0, 0}, 0.5f);
    FrustumPlane planes[5] = {{0, 0, 1, 10}, {1, 0, 0, -5}, {-1, 0, 0, -5}, {0, 1, 0, -5}, {0, -1, 0, -5}};
    OccluderSet set;
    set.allocator = &m_locked;
    set.max_occluders = 1;
    set.planes = planes;
    set.found = 1;
    set.pool = &pool;
    Arrays arrays(1100);
    CullingResult result;
    arrays.bind(result, &store);
    result.indices = nullptr;
    result.count = 1027;
    result.start_occlusion_culling(m_locked, &set);
    ASSERT_NE(result.pending, nullptr);
    ASSERT_EQ(result.pending->record_count, 3u);
    EXPECT_EQ(pool.queued_tasks(), 3u);
    const u32 chunks[3][2] = {{0, 512}, {512, 512}, {1024, 3}};
    for (u32 k = 0; k < 3; ++k) {
        EXPECT_EQ(result.pending->record(k).first, chunks[k][0]);
        EXPECT_EQ(result.pending->record(k).count, chunks[k][1]);
    }
    // The planes were copied: the set may change before the tasks run.
    planes[0].d = -1000.0f;
    result.wait_occlusion_culling();
    for (u32 e = 0; e < 1028; ++e)
        ASSERT_EQ(result.mask[e], ALL) << e;
}

// Random occluder boxes (some rotated, scaled or mirrored) between the camera and random objects.
void fill_scene(CullableSoA &occluders, CullableSoA &objects, u32 seed, u32 object_count)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<f32> unit(-1.0f, 1.0f), size(1.0f, 6.0f), depth(8.0f, 30.0f);
    for (u32 i = 0; i < 12; ++i) {
        const f32 a = 3.0f * unit(random), c = std::cos(a), s = std::sin(a), k = 0.8f + 0.4f * unit(random);
        const f32 mirror = i % 4 == 3 ? -1.0f : 1.0f;
        const Matrix4x4 pose{{mirror * c * k, mirror * s * k, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 25.0f * unit(random),
                              depth(random), 8.0f * unit(random), 1}};
        add_box(occluders, {-size(random), -size(random), -size(random)}, {size(random), size(random), size(random)},
                pose, i % 5 == 4 ? 5u : 1u);
    }
    for (u32 i = 0; i < object_count; ++i)
        add_sphere(objects, {40.0f * unit(random), 10.0f + 60.0f * (unit(random) + 1), 15.0f * unit(random)},
                   0.2f + 2.0f * (unit(random) + 1) * 0.5f, i % 13 == 0 ? 5u : 1u);
}

TEST_F(OcclusionCulling, RandomScenesMatchTheBruteForceAndHideOnlyWhatIsBehindABox)
{
    u32 hidden_total = 0, hidden_never_culled = 0, found_total = 0;
    for (u32 workers : {0u, 6u}) {
        ThreadPool pool(m_locked, workers, m_registry, 0);
        for (u32 seed = 1; seed <= 6; ++seed) {
            const u32 projection = seed % 3 == 0 ? CAMERA_PROJECTION_ORTHOGRAPHIC : CAMERA_PROJECTION_PERSPECTIVE;
            const f32 turn = 0.2f * f32(seed % 3) - 0.2f, c = std::cos(turn), s = std::sin(turn);
            const std::unique_ptr<RenderCamera> camera =
                camera_at({{c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}, projection);
            CullableSoA occluders(m_locked), objects(m_locked);
            fill_scene(occluders, objects, seed, 1500);
            Search search(m_locked, pool, occluders, *camera, 15, 1.5f);
            const u32 found = search.run();
            found_total += found;

            // The view's pipeline up to occlusion: sphere, compaction, box, compaction keeping rectangles.
            Arrays arrays(objects.live_count());
            CullingResult result;
            arrays.bind(result, &objects);
            const RenderCamera *cameras[] = {camera.get()};
            launch_sphere_frustum_culling(1, &result, m_locked, cameras, pool);
            result.wait_sphere_culling();
            result.compact_visible(true, true);
            const f32 threshold = 0.0f;
            launch_obb_frustum_culling(1, &result, m_locked, &search.set.view_projection, pool, &threshold, &threshold);
            result.wait_obb_culling();
            result.compact_visible(false, false);
            const u32 before = result.count;
            const std::vector<u32> slots(result.indices, result.indices + before);
            std::vector<f32> rect_min_x(result.rect_min_x, result.rect_min_x + before);

            result.start_occlusion_culling(m_locked, &search.set);
            ASSERT_EQ(result.pending != nullptr, found > 0);
            result.wait_occlusion_culling();
            std::vector<u32> expected_kept;
            std::vector<f32> expected_rect;
            for (u32 e = 0; e < before; ++e) {
                const u32 slot = slots[e];
                const bool hidden = found > 0 && reference_hidden(search.set, objects, slot);
                if (found > 0)
                    ASSERT_EQ(result.mask[e], hidden ? 0u : ALL) << "seed " << seed << " entry " << e;
                const bool never_culled = objects.flags()[slot] & CULLING_NEVER_CULLED;
                hidden_total += hidden;
                hidden_never_culled += hidden && never_culled;
                if (!hidden || never_culled) {
                    expected_kept.push_back(slot);
                    expected_rect.push_back(rect_min_x[e]);
                }
                if (hidden) {
                    // Independent of the planes: the line of sight to the centre passes through an occluder box.
                    const Vector3 eye{camera->pose.m[12], camera->pose.m[13], camera->pose.m[14]};
                    const Vector3 centre{objects.center_x()[slot], objects.center_y()[slot], objects.center_z()[slot]};
                    Vector3 from = eye;
                    if (projection == CAMERA_PROJECTION_ORTHOGRAPHIC) {
                        // Along the view direction instead: from the camera's plane.
                        const Vector3 f{camera->pose.m[4], camera->pose.m[5], camera->pose.m[6]};
                        const f32 along =
                            (centre.x - eye.x) * f.x + (centre.y - eye.y) * f.y + (centre.z - eye.z) * f.z;
                        from = {centre.x - along * f.x, centre.y - along * f.y, centre.z - along * f.z};
                    }
                    bool behind_a_box = false;
                    for (u32 o = 0; o < occluders.live_count() && !behind_a_box; ++o)
                        behind_a_box = segment_meets_box(occluders, o, from, centre);
                    EXPECT_TRUE(behind_a_box) << "seed " << seed << " slot " << slot;
                }
            }
            if (found == 0)
                continue;
            result.compact_visible(false, false);
            ASSERT_EQ(result.count, expected_kept.size()) << "seed " << seed;
            for (u32 j = 0; j < result.count; ++j) {
                ASSERT_EQ(result.indices[j], expected_kept[j]) << "seed " << seed << " entry " << j;
                ASSERT_EQ(result.rect_min_x[j], expected_rect[j]) << "the rectangles follow their entries";
            }
        }
    }
    EXPECT_GT(found_total, 20u);
    EXPECT_GT(hidden_total, 100u) << "the scenes hide a fair share";
    EXPECT_GT(hidden_never_culled, 3u) << "never-culled entries behind occluders survive the compaction";
}

TEST_F(OcclusionCulling, AMirroredOccluderHidesWhatIsBehindItAndNothingBesideIt)
{
    ThreadPool pool(m_locked, 0, m_registry, 0);
    // The same box, 6 × 2 × 6 around (0, 20, 0), as its world pose has it and mirrored in x (which keeps its
    // world extent).
    const Matrix4x4 plain = translation(0, 20, 0);
    const Matrix4x4 mirrored{{-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 20, 0, 1}};
    struct Case {
        const char *name;
        Vector3 eye;
    };
    const Case cases[] = {
        {"in front", {0, 0, 0}},
        {"in front, off to one side", {8, 0, 2}},
        {"inside the box", {0, 20, 0}},
    };
    for (const Case &c : cases) {
        const std::unique_ptr<RenderCamera> camera = camera_at(translation(c.eye.x, c.eye.y, c.eye.z));
        u32 found[2];
        std::vector<u32> masks[2];
        for (u32 m = 0; m < 2; ++m) {
            CullableSoA occluders(m_locked);
            add_box(occluders, {-3, -1, -3}, {3, 1, 3}, m ? mirrored : plain);
            Search search(m_locked, pool, occluders, *camera, 15);
            found[m] = search.run();
            CullableSoA objects(m_locked);
            add_sphere(objects, {0, 30, 0}, 1);  // right behind the box, seen from the front
            add_sphere(objects, {7, 20, 0}, 1);  // beside it
            add_sphere(objects, {-7, 21, 0}, 1); // beside it on the other side
            add_sphere(objects, {0, 20, 6}, 1);  // above it
            add_sphere(objects, {0, 10, 0}, 1);  // between the camera and the box
            Arrays arrays(5);
            CullingResult result;
            arrays.bind(result, &objects);
            result.indices = nullptr;
            // What the masks hold when no occluder starts a test.
            std::fill(result.mask, result.mask + 8, ALL);
            result.start_occlusion_culling(m_locked, &search.set);
            result.wait_occlusion_culling();
            masks[m].assign(result.mask, result.mask + 5);
        }
        EXPECT_EQ(found[1], found[0]) << c.name << ": the mirrored box gives what its twin gives";
        for (u32 e = 1; e < 5; ++e)
            EXPECT_EQ(masks[1][e], ALL) << c.name << ": object " << e << " is not behind the mirrored box";
        EXPECT_EQ(masks[1][0], masks[0][0]) << c.name;
    }
    // Seen from the front, the object right behind is hidden by both.
    const std::unique_ptr<RenderCamera> front = camera_at(Matrix4x4::identity());
    CullableSoA occluders(m_locked), objects(m_locked);
    add_box(occluders, {-3, -1, -3}, {3, 1, 3}, mirrored);
    add_sphere(objects, {0, 30, 0}, 1);
    Search search(m_locked, pool, occluders, *front, 15);
    ASSERT_EQ(search.run(), 1u);
    EXPECT_EQ(search.plane(0, 0).ny, 1.0f) << "the face the camera sees, its normal into the box";
    EXPECT_EQ(search.plane(0, 0).d, 19.0f);
    EXPECT_TRUE(reference_hidden(search.set, objects, 0));
}

TEST_F(OcclusionCulling, ManySearchesAndOcclusionRunsWaitedForAtRandomPointsBesideOtherTasks)
{
    ThreadPool pool(m_locked, 3, m_registry, 0);
    const std::unique_ptr<RenderCamera> camera = camera_at(Matrix4x4::identity());
    constexpr u32 SCENES = 4;
    std::vector<std::unique_ptr<CullableSoA>> occluders, objects;
    for (u32 i = 0; i < SCENES; ++i) {
        occluders.push_back(std::make_unique<CullableSoA>(m_locked));
        objects.push_back(std::make_unique<CullableSoA>(m_locked));
        fill_scene(*occluders.back(), *objects.back(), 100 + i, 600);
    }
    // Tasks of another kind that run beside the culling throughout.
    std::atomic<i32> other_done{0};
    std::atomic<u64> other_sum{0};
    struct Other {
        std::atomic<i32> *done;
        std::atomic<u64> *sum;
        u32 spin;
    };
    auto other = [](void *data) {
        auto &o = *static_cast<Other *>(data);
        u64 v = 0;
        for (u32 k = 0; k < o.spin; ++k)
            v += k * k;
        o.sum->fetch_add(v, std::memory_order_relaxed);
        o.done->fetch_add(1, std::memory_order_release);
    };
    std::vector<Other> others(64, Other{&other_done, &other_sum, 0});
    std::mt19937 random(7);
    i32 others_queued = 0;
    u32 hidden = 0;
    struct Run {
        std::unique_ptr<Search> search;
        OccluderSearch *pending = nullptr;
        Arrays arrays{600};
        CullingResult result;
    };
    constexpr u32 ROUNDS = 250, BATCH = 4;
    for (u32 round = 0; round < ROUNDS; ++round) {
        Run runs[BATCH];
        for (u32 b = 0; b < BATCH; ++b) {
            const u32 scene = random() % SCENES;
            runs[b].search = std::make_unique<Search>(m_locked, pool, *occluders[scene], *camera, 15, 1.5f);
            runs[b].pending = launch_find_occluders(runs[b].search->set);
            runs[b].arrays.bind(runs[b].result, objects[scene].get());
            runs[b].result.indices = nullptr;
            if (random() % 2) {
                // The records of earlier rounds are done: each round waits for its own below.
                Other &o = others[(round * BATCH + b) % others.size()];
                o.spin = 200 + random() % 2000;
                const ThreadPoolTask task{other, &o, "other"};
                ++others_queued;
                pool.add_tasks(&task, 1, random() % 2);
            }
        }
        // Wait for the searches in a random order, starting each occlusion run as its search ends, and wait for
        // those in another order, with work of this thread in between.
        u32 order[BATCH] = {0, 1, 2, 3};
        std::shuffle(order, order + BATCH, random);
        for (u32 b : order) {
            for (u32 k = random() % 3; k > 0; --k)
                pool.run_one_task();
            runs[b].pending->wait();
            runs[b].result.start_occlusion_culling(m_locked, &runs[b].search->set);
        }
        std::shuffle(order, order + BATCH, random);
        for (u32 b : order) {
            runs[b].result.wait_occlusion_culling();
            if (runs[b].search->set.found > 0)
                for (u32 e = 0; e < runs[b].result.count; ++e)
                    hidden += runs[b].result.mask[e] == 0;
        }
        while (other_done.load(std::memory_order_acquire) != others_queued)
            pool.run_one_task();
    }
    EXPECT_GT(hidden, 1000u);
    EXPECT_TRUE(failed_asserts().empty());
}

} // namespace occlusion_culling_test
} // namespace ironfern
