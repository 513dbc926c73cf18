// Frustum culling on the thread pool: sphere and box masks, rectangles and both compactions against a scalar
// reference of the same single-precision formulas on random stores, with no worker and with eight; the chunking of
// the tasks; the size thresholds, near-plane straddlers, never-culled objects; compaction in place; filler slots past
// the live count.
#include "render/frustum_culling.h"

#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "render/cullable_soa.h"
#include "render/render_camera.h"
#include "scene/matrix_product.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace ironfern {
namespace frustum_culling_test {

// Checks the culling stages against scalar code that repeats their formulas one object at a time.
// A CullableSoA holds the objects; a CullingResult borrows a store and six arrays from Arrays, and
// the launches fill its masks and rectangles in tasks that must be waited for before anything is
// read. Compaction then turns masks into a shorter index list in place, which the box test can
// take as input. Results are compared bit for bit in most places, so the reference functions must
// keep their order of operations. The later tests compare the kernels of different widths with the
// four-lane or one-by-one versions on awkward input.
constexpr u32 V = CULLING_VISIBLE;

// Rounds up to a multiple of four, the group size the kernels write in: 5 gives 8, 8 stays 8 and 0
// stays 0.
u32 round4(u32 n) { return (n + 3) & ~3u; }

// The six per-entry arrays of one result, 16-byte aligned.
struct Arrays {
    struct alignas(16) Quad {
        u32 v[4];
    };
    // Each array gets its rounded length plus one spare group, so even n = 0 has storage to point
    // at. For n = 5 that is 8 / 4 + 1 = 3 quads an array, 18 in all, and a stride of 12 words, the
    // same 3 quads.
    explicit Arrays(u32 n) : words(6 * (round4(n) / 4 + 1)), stride(round4(n) + 4) {}
    // The stride is a multiple of four words, so each array starts on a Quad boundary and keeps
    // the 16-byte alignment. Array 0 is the mask, 1 the indices, and 2 to 5 the rectangle's min x,
    // min y, max x and max y.
    u32 *array(u32 k) { return &words[0].v[0] + k * stride; }
    f32 *farray(u32 k) { return reinterpret_cast<f32 *>(array(k)); }
    // The result only borrows these pointers, so this object and the store must outlive its use.
    // Binding again also restores count, which compaction lowers.
    void bind(CullingResult &r, CullableSoA *store, u32 count)
    {
        r.mask = array(0), r.indices = array(1);
        r.rect_min_x = farray(2), r.rect_min_y = farray(3), r.rect_max_x = farray(4), r.rect_max_y = farray(5);
        r.store = store;
        r.count = count;
    }
    std::vector<Quad> words;
    u32 stride;
};

// Appends one object. Flags of 1 make an ordinary one; 5 adds the bit of value 4, which compaction
// reads as never culled.
void add_box(CullableSoA &store, const Vector3 &lo, const Vector3 &hi, const Matrix4x4 &pose, u32 flags = 1)
{
    f32 values[CullableSoA::VALUE_COUNT] = {lo.x, lo.y, lo.z, hi.x, hi.y, hi.z};
    // The store takes 22 floats in a row: six bounds, then the sixteen pose elements (64 bytes).
    std::memcpy(values + 6, pose.m, 64);
    store.add(values, 0, store.live_count(), flags);
}

// Random boxes with random rotated and scaled poses around the origin, some never culled.
void fill(CullableSoA &store, u32 n, u32 seed)
{
    // A fixed seed gives the same store on each run of a build, so a failing entry can be looked
    // at again.
    std::mt19937 random(seed);
    std::uniform_real_distribution<f32> unit(-1.0f, 1.0f), size(0.05f, 3.0f), place(-60.0f, 60.0f);
    for (u32 i = 0; i < n; ++i) {
        const f32 a = 3.0f * unit(random), c = std::cos(a), s = std::sin(a), k = 0.5f + size(random);
        // Rows are the axes and the last row is the translation, as row vectors need. The
        // initialisers in braces are evaluated left to right, so the order of the random draws is
        // fixed.
        Matrix4x4 pose{{c * k, s * k, 0, 0, -s * k, c * k, 0, 0, 0, 0, k, 0, place(random), place(random),
                        place(random) * 0.3f, 1}};
        const Vector3 lo{-size(random), -size(random), -size(random)};
        const Vector3 hi{size(random) * (i % 7 == 0 ? 0.01f : 1.0f), size(random), size(random)};
        // Slots 0, 97, 194 and so on are never culled. Slot 0 is among them, so the store of one
        // object always keeps its object.
        add_box(store, lo, hi, pose, i % 97 == 0 ? 5u : 1u);
    }
}

// --- The scalar reference: the same formulas and the same order of operations, one object at a time. -------------

u32 reference_sphere(const CullableSoA &store, u32 slot, const FrustumPlane (&planes)[6])
{
    // Counts are rounded up to groups of four, so entries past the last object do occur; they
    // answer culled without their data being read.
    if (slot >= store.live_count())
        return 0;
    const f32 x = store.center_x()[slot], y = store.center_y()[slot], z = store.center_z()[slot];
    const f32 r = store.radius()[slot];
    // An object is out when centre distance plus radius falls short of a plane's d. With normal
    // (1, 0, 0), d = 2 and x = 1, a radius of 1 gives 2 <= 2 and is kept, while 0.5 is culled. The
    // negated form matters for NaN: the comparison is then false, so the object is culled.
    for (const FrustumPlane &p : planes)
        if (!(p.d <= p.nx * x + p.ny * y + p.nz * z + r))
            return 0;
    return V;
}

// The rectangle is in clip units, where -1 to 1 spans the screen. It isn't clamped and is filled
// in for culled boxes too, since the kernels' rectangles are compared for all entries.
struct BoxAnswer {
    u32 mask;
    f32 rect[4];
};

// If either operand is NaN the comparison is false and b is returned, so the operands can't be
// swapped and std::min, which would return a, is no replacement. Taking min_of(min_x, NaN) gives
// NaN, and a next corner at 3 then replaces it, as min_of(NaN, 3) is 3.
f32 min_of(f32 a, f32 b) { return a < b ? a : b; }
f32 max_of(f32 a, f32 b) { return a > b ? a : b; }
// A NaN comes out as 0, because max_of returns its second operand for it.
f32 clamp01(f32 v) { return min_of(max_of(v, 0.0f), 1.0f); }

// Multiplies pose and view-projection, carries the eight corners into clip space, and derives from
// them the outside test, the screen rectangle and the size test. The thresholds tx and ty are
// shares of the screen's width and height.
BoxAnswer reference_box(const CullableSoA &store, u32 slot, const Matrix4x4 &vp, f32 tx, f32 ty)
{
    // An entry past the live count is worked out with slot 0's box and masked off at the end. The
    // kernels' rectangles must match there as well, so the substitute slot is part of the expected
    // result.
    const bool live = slot < store.live_count();
    if (!live)
        slot = 0;
    f32 m[16];
    // Row r of the pose times column c of the view-projection. Float addition depends on its
    // order, so regrouping these four terms could change the last bit and fail the comparisons.
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 4; ++c)
            m[4 * r + c] = store.pose(4 * r)[slot] * vp.m[c] + store.pose(4 * r + 1)[slot] * vp.m[4 + c] +
                           store.pose(4 * r + 2)[slot] * vp.m[8 + c] + store.pose(4 * r + 3)[slot] * vp.m[12 + c];
    const f32 lo[3] = {store.min_x()[slot], store.min_y()[slot], store.min_z()[slot]};
    const f32 hi[3] = {store.max_x()[slot], store.max_y()[slot], store.max_z()[slot]};
    // Entry k stays true while all corners so far lie beyond plane k. A box is outside only if a
    // single plane has all eight beyond it; corners split between different planes don't reject
    // it.
    bool all[6] = {true, true, true, true, true, true}, behind_any = false;
    f32 min_x = 3.4028235e38f, min_y = min_x, max_x = -3.4028235e38f, max_y = max_x;
    for (u32 corner = 0; corner < 8; ++corner) {
        // Bits 0, 1 and 2 of the corner number choose the high x, y and z: corner 5 is high x, low
        // y, high z.
        const f32 x = corner & 1 ? hi[0] : lo[0], y = corner & 2 ? hi[1] : lo[1], z = corner & 4 ? hi[2] : lo[2];
        const f32 cx = x * m[0] + y * m[4] + z * m[8] + m[12];
        const f32 cy = x * m[1] + y * m[5] + z * m[9] + m[13];
        const f32 cz = x * m[2] + y * m[6] + z * m[10] + m[14];
        const f32 cw = x * m[3] + y * m[7] + z * m[11] + m[15];
        // Near, far, right, left, top and bottom. Equality counts as beyond, so a box that merely
        // touches the view from outside is culled. A NaN makes its comparison false, which keeps
        // that plane from rejecting the box.
        const bool conditions[6] = {cz <= 0, cz >= cw, cx >= cw, cx <= 0 - cw, cy >= cw, cy <= 0 - cw};
        for (int k = 0; k < 6; ++k)
            all[k] = all[k] && conditions[k];
        behind_any = behind_any || cz <= 0;
        // Keeps the divisor positive: a w of zero or below would divide by zero or mirror the
        // corner. NaN also ends up as 1e-4.
        const f32 w = cw > 1e-4f ? cw : 1e-4f;
        min_x = min_of(min_x, cx / w), min_y = min_of(min_y, cy / w);
        max_x = max_of(max_x, cx / w), max_y = max_of(max_y, cy / w);
    }
    // The projection of a corner on or behind the near plane says nothing about the screen area
    // covered, so the rectangle becomes the whole screen. Its size is then 1 by 1, which passes
    // any threshold up to 1.
    if (behind_any)
        min_x = min_y = -1.0f, max_x = max_y = 1.0f;
    const bool outside = all[0] || all[1] || all[2] || all[3] || all[4] || all[5];
    // Maps -1 to 1 onto 0 to 1 and clamps first, so just the part on screen counts: min_x = -3 and
    // max_x = 0 give 0.5 - 0 = 0.5.
    const f32 width = clamp01(max_x * 0.5f + 0.5f) - clamp01(min_x * 0.5f + 0.5f);
    const f32 height = clamp01(max_y * 0.5f + 0.5f) - clamp01(min_y * 0.5f + 0.5f);
    // Reaching one threshold is enough, so a long thin object stays and one small in both
    // directions goes.
    const bool passes = tx <= width || ty <= height;
    return {live && !outside && passes ? V : 0u, {min_x, min_y, max_x, max_y}};
}

// Kept entries of a walk over count entries, as (slot, entry it came from).
std::vector<std::pair<u32, u32>> reference_compaction(const CullableSoA &store, const u32 *mask,
                                                      const u32 *indices, u32 count, bool by_slot)
{
    std::vector<std::pair<u32, u32>> kept;
    for (u32 i = 0; i < count; ++i) {
        // By slot, entry i stands for slot i and indices isn't read, so it may be null.
        const u32 slot = by_slot ? i : indices[i];
        // The range check comes first and guards the flags read. Bit 4 keeps an object even when
        // its mask is 0.
        if (slot < store.live_count() && (mask[i] || (store.flags()[slot] & 4)))
            kept.push_back({slot, i});
    }
    return kept;
}

class FrustumCulling : public test::ThreadingTest {
protected:
    // A camera at (x, 0, 0) looking along +y, turned by angle about z.
    static std::unique_ptr<RenderCamera> camera(f32 x, f32 angle)
    {
        const f32 c = std::cos(angle), s = std::sin(angle);
        Matrix4x4 pose{{c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, x, 0, 0, 1}};
        auto out = std::make_unique<RenderCamera>(CAMERA_PROJECTION_PERSPECTIVE, 0.5f, 80.0f,
                                                  CameraProjection{1.2f, {0, 0, 0, 0}, {0, 0}, 0}, pose);
        out->update_frustum(1280, 720, -1);
        return out;
    }
};

// Runs the whole chain on the same results: sphere masks, compaction by slot, box test through the
// indices, compaction through the indices. Each stage is compared with the reference worked out
// from the stage before, so a failure points at the stage that first goes wrong.
TEST_F(FrustumCulling, MasksRectanglesAndKeptListsEqualTheScalarReferenceWithAndWithoutWorkers)
{
    // 3001 needs three sphere chunks of at most 1024 and ends off a multiple of four; 1 and 0 are
    // the small edges, and 700 fits one chunk.
    const u32 sizes[] = {3001, 1, 0, 700};
    // With no workers the tasks have to be run by the waiting thread itself.
    for (u32 workers : {0u, 8u}) {
        ThreadPool pool(m_locked, workers, m_registry, 0);
        std::vector<std::unique_ptr<CullableSoA>> stores;
        std::vector<Arrays> arrays;
        std::vector<std::unique_ptr<RenderCamera>> cameras;
        std::vector<const RenderCamera *> camera_list;
        CullingResult results[5];
        for (u32 i = 0; i < 4; ++i) {
            stores.push_back(std::make_unique<CullableSoA>(m_locked));
            fill(*stores.back(), sizes[i], 11 + i);
            arrays.emplace_back(sizes[i]);
            cameras.push_back(camera(f32(i) * 3.0f, f32(i) * 1.3f));
            camera_list.push_back(cameras.back().get());
        }
        // The last result has no store: every operation passes it over.
        cameras.push_back(camera(0, 0));
        // The launches read their arrays in step with the results, so the result without a store
        // still needs a camera at its index.
        camera_list.push_back(cameras.back().get());
        for (u32 i = 0; i < 4; ++i)
            arrays[i].bind(results[i], stores[i].get(), round4(sizes[i]));

        // The bound counts are rounded up, 3001 to 3004, so the masks compared below include three
        // entries with no object that must be 0.
        launch_sphere_frustum_culling(5, results, m_locked, camera_list.data(), pool);
        EXPECT_EQ(results[4].pending, nullptr);
        for (CullingResult &r : results)
            r.wait_sphere_culling();
        u32 visible = 0;
        for (u32 i = 0; i < 4; ++i)
            for (u32 e = 0; e < results[i].count; ++e) {
                const u32 expected = reference_sphere(*stores[i], e, camera_list[i]->planes);
                ASSERT_EQ(results[i].mask[e], expected) << workers << " workers, result " << i << " entry " << e;
                visible += expected != 0;
            }
        // Of 3702 objects some must be in and some out; otherwise masks that are all equal could
        // match without testing much.
        EXPECT_GT(visible, 100u);
        EXPECT_LT(visible, 3000u) << "the scene is partly culled";

        // Compaction by slot: two results as tasks, the others directly.
        std::vector<std::vector<std::pair<u32, u32>>> expected_kept;
        // Taken before compaction, which overwrites count and indices in place.
        for (u32 i = 0; i < 4; ++i)
            expected_kept.push_back(
                reference_compaction(*stores[i], results[i].mask, nullptr, results[i].count, true));
        launch_build_indirection(2, results, m_locked, true, true, pool);
        results[0].wait_build_indirection();
        results[1].wait_build_indirection();
        // The same compaction as a plain call on this thread, for the empty store and the one of
        // 700.
        results[2].compact_visible(true, true);
        results[3].compact_visible(true, true);
        for (u32 i = 0; i < 4; ++i) {
            ASSERT_EQ(results[i].count, expected_kept[i].size()) << workers << " workers, result " << i;
            for (u32 j = 0; j < results[i].count; ++j)
                ASSERT_EQ(results[i].indices[j], expected_kept[i][j].first) << i << " " << j;
            // The list is padded with slot 0 to a multiple of four, because the box test reads
            // indices in groups of four: with 5 kept, entries 5 to 7 must be 0 and not leftovers.
            for (u32 j = results[i].count; j < round4(results[i].count); ++j)
                EXPECT_EQ(results[i].indices[j], 0u);
        }

        // The box test through the indices, then compaction keeping rectangles.
        Matrix4x4 vps[5];
        f32 tx[5], ty[5];
        for (u32 i = 0; i < 5; ++i) {
            // View comes first, as points are row vectors multiplied from the left.
            vps[i] = matrix_product(camera_list[i]->view, camera_list[i]->projection);
            // Four pixels of a 1280 by 720 screen, as shares of its width and height.
            tx[i] = 4.0f / 1280.0f, ty[i] = 4.0f / 720.0f;
        }
        // Overwrites the sphere masks. A never-culled object can get mask 0 here; its flag brings
        // it through the compaction that follows.
        launch_obb_frustum_culling(5, results, m_locked, vps, pool, tx, ty);
        for (CullingResult &r : results)
            r.wait_obb_culling();
        for (u32 i = 0; i < 4; ++i) {
            for (u32 e = 0; e < results[i].count; ++e) {
                const BoxAnswer a = reference_box(*stores[i], results[i].indices[e], vps[i], tx[i], ty[i]);
                ASSERT_EQ(results[i].mask[e], a.mask) << workers << " workers, result " << i << " entry " << e;
                const f32 rect[4] = {results[i].rect_min_x[e], results[i].rect_min_y[e], results[i].rect_max_x[e],
                                     results[i].rect_max_y[e]};
                // Compares bits rather than values, so even 0 against -0 counts as a difference.
                ASSERT_EQ(std::memcmp(rect, a.rect, sizeof rect), 0) << i << " " << e;
            }
            expected_kept[i] = reference_compaction(*stores[i], results[i].mask, results[i].indices,
                                                    results[i].count, false);
        }
        // Compaction moves the rectangles over one another, so the kept ones are copied out
        // beforehand, four floats an entry: entry j starts at 4 * j.
        std::vector<std::vector<f32>> rects(4);
        for (u32 i = 0; i < 4; ++i)
            for (const auto &k : expected_kept[i])
                for (f32 *a : {results[i].rect_min_x, results[i].rect_min_y, results[i].rect_max_x,
                               results[i].rect_max_y})
                    rects[i].push_back(a[k.second]);
        // Both switches are off here: entries go through the indices, and the rectangles move
        // along with them.
        launch_build_indirection(5, results, m_locked, false, false, pool);
        for (CullingResult &r : results)
            r.wait_build_indirection();
        for (u32 i = 0; i < 4; ++i) {
            ASSERT_EQ(results[i].count, expected_kept[i].size()) << workers << " workers, result " << i;
            for (u32 j = 0; j < results[i].count; ++j) {
                ASSERT_EQ(results[i].indices[j], expected_kept[i][j].first) << i << " " << j;
                const f32 got[4] = {results[i].rect_min_x[j], results[i].rect_min_y[j], results[i].rect_max_x[j],
                                    results[i].rect_max_y[j]};
                ASSERT_EQ(std::memcmp(got, &rects[i][4 * j], sizeof got), 0) << i << " " << j;
            }
        }
        EXPECT_GT(results[0].count, 10u);
    }
}

TEST_F(FrustumCulling, OrthographicViewsEqualTheReferenceBitForBitWhateverTheirGroupsHold)
{
    // An orthographic view gives affine boxes w = 1 at every corner, which the kernel uses; a group of four with a
    // projective pose or a box that is not finite must come out as the general formulas give it all the same.
    ThreadPool pool(m_locked, 0, m_registry, 0);
    CullableSoA store(m_locked);
    // 203 objects fill fifty groups of four and leave three over, so the boxes added below begin
    // inside a group.
    fill(store, 203, 5);
    // Slot 9 is the single projective pose in its group, while 50 and 51 share one, so these
    // groups mix affine and projective lanes.
    for (u32 slot : {9u, 50u, 51u}) {
        // These views leave w alone, so w = 0.002 * x + 1.5. With x within 3 of zero it stays near
        // 1.5, positive but no longer 1.
        store.pose(3)[slot] = 0.002f; // w grows along x
        store.pose(15)[slot] = 1.5f;
    }
    // Beyond the far plane of the third view, but without end along x: its far corners have w = inf × 0, NaN.
    const Matrix4x4 far_away{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 50, 0, 1}};
    for (u32 e = 0; e < 16; ++e)
        store.pose(e)[120] = far_away.m[e];
    store.min_x()[120] = store.min_y()[120] = store.min_z()[120] = 0.0f;
    store.max_y()[120] = store.max_z()[120] = 0.1f;
    // In the third view the corners at infinite x have z = inf and w = NaN. The far test inf >=
    // NaN is false, so the general formulas keep the box. Taking w as 1 would find all eight
    // corners past the far plane and cull it, so this slot catches a shortcut used where it
    // doesn't hold.
    store.max_x()[120] = std::numeric_limits<f32>::infinity();
    // Boxes whose nearest face lies exactly on a clip plane of the fourth view (x = ±64, y = ±64, z = 32 or -32 give
    // ±1, 1 and 0): outside, as every corner meets the plane's condition with equality or beyond.
    const Vector3 touching[6] = {{64, 0, 0}, {-64, 0, 0}, {0, 64, 0}, {0, -64, 0}, {0, 0, 32}, {0, 0, -32}};
    for (u32 k = 0; k < 6; ++k) {
        const Vector3 t = touching[k];
        // The box reaches 2 units outward from its touching face and spans 0 to 1 on the other
        // axes, so one plane alone can reject it. At x = 64 it covers 64 to 66, which this view
        // maps to 1 and up.
        const Vector3 lo{t.x < 0 ? -2.0f : 0.0f, t.y < 0 ? -2.0f : 0.0f, t.z < 0 ? -2.0f : 0.0f};
        const Vector3 hi{t.x > 0 ? 2.0f : t.x < 0 ? 0.0f : 1.0f, t.y > 0 ? 2.0f : t.y < 0 ? 0.0f : 1.0f,
                         t.z > 0 ? 2.0f : t.z < 0 ? 0.0f : 1.0f};
        add_box(store, lo, hi, Matrix4x4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, t.x, t.y, t.z, 1}});
    }
    const f32 c = std::cos(0.7f), s = std::sin(0.7f);
    // Rotated about z, scaled into clip space and moved: column 3 stays exactly (0, 0, 0, 1).
    const Matrix4x4 views[] = {
        {{c / 40, 0, s / 40, 0, 0, 1.0f / 90, 0, 0, -s / 40, 0, c / 40, 0, 0.1f, 0.5f, -0.2f, 1}},
        {{1.0f / 70, 0, 0, 0, 0, 0, 1.0f / 80, 0, 0, 1.0f / 20, 0, 0, 0, 0, 0.5f, 1}},
        {{0.01f, 0.01f, 0.01f, 0, 0, 0.01f, 0.02f, 0, 0.02f, 0, 0.01f, 0, 0, 0, 0.5f, 1}},
        {{1.0f / 64, 0, 0, 0, 0, 1.0f / 64, 0, 0, 0, 0, 1.0f / 64, 0, 0, 0, 0.5f, 1}},
    };
    for (const Matrix4x4 &vp : views) {
        Arrays arrays(store.live_count());
        CullingResult result;
        arrays.bind(result, &store, round4(store.live_count()));
        // Without indices, entry e is slot e. The 209 objects are rounded to 212 entries, so the
        // last three have no object.
        result.indices = nullptr;
        const f32 tx = 4.0f / 2048.0f, ty = 4.0f / 1024.0f;
        launch_obb_frustum_culling(1, &result, m_locked, &vp, pool, &tx, &ty);
        result.wait_obb_culling();
        u32 kept = 0;
        for (u32 e = 0; e < result.count; ++e) {
            const BoxAnswer a = reference_box(store, e, vp, tx, ty);
            ASSERT_EQ(result.mask[e], a.mask) << e;
            const f32 rect[4] = {result.rect_min_x[e], result.rect_min_y[e], result.rect_max_x[e],
                                 result.rect_max_y[e]};
            ASSERT_EQ(std::memcmp(rect, a.rect, sizeof rect), 0) << e;
            kept += a.mask != 0;
        }
        // Each view must keep some boxes and drop some, or the comparison would prove little.
        EXPECT_GT(kept, 5u);
        EXPECT_LT(kept, store.live_count());
    }
    // Checks the reference itself. Thresholds of 0 let the size test pass, so a mask of 0 here
    // comes from the clip planes.
    for (u32 slot = 203; slot < 209; ++slot)
        EXPECT_EQ(reference_box(store, slot, views[3], 0.0f, 0.0f).mask, 0u) << slot;
}

// The pool has no workers, so tasks stay queued until the wait and can be counted beforehand.
TEST_F(FrustumCulling, TasksAreChunkedByTheirTestsChunkSize)
{
    ThreadPool pool(m_locked, 0, m_registry, 0);
    const std::unique_ptr<RenderCamera> view = camera(0, 0);
    const RenderCamera *cameras[] = {view.get()};
    struct Case {
        const char *name;
        u32 live;
        std::vector<std::pair<u32, u32>> chunks;
    };
    // Sphere chunks cover the live objects, not the rounded entries: 1025 objects make a second
    // chunk of 1, although the count is 1028.
    const Case cases[] = {
        {"no live object", 0, {}},
        {"a thousand", 1000, {{0, 1000}}},
        {"one past a chunk", 1025, {{0, 1024}, {1024, 1}}},
    };
    for (const Case &c : cases) {
        CullableSoA store(m_locked);
        fill(store, c.live, 3);
        Arrays arrays(c.live);
        CullingResult result;
        arrays.bind(result, &store, round4(c.live));
        launch_sphere_frustum_culling(1, &result, m_locked, cameras, pool);
        // Even with no chunk to run there is a pending block, with zero records, which the wait
        // has to release.
        ASSERT_NE(result.pending, nullptr) << c.name;
        EXPECT_EQ(pool.queued_tasks(), c.chunks.size()) << c.name;
        ASSERT_EQ(result.pending->record_count, c.chunks.size()) << c.name;
        for (u32 k = 0; k < c.chunks.size(); ++k) {
            EXPECT_EQ(result.pending->record(k).first, c.chunks[k].first) << c.name;
            EXPECT_EQ(result.pending->record(k).count, c.chunks[k].second) << c.name;
            EXPECT_EQ(result.pending->record(k).done.load(), 0) << c.name;
        }
        // The wait runs the queued tasks on this thread, then clears pending, so the result can be
        // launched again.
        result.wait_sphere_culling();
        EXPECT_EQ(result.pending, nullptr);
        EXPECT_EQ(pool.queued_tasks(), 0u);
    }

    // A result count of 130 rounds to 132: boxes in 128 and 4.
    CullableSoA store(m_locked);
    fill(store, 130, 4);
    Arrays arrays(130);
    CullingResult result;
    // The count goes in unrounded here. Box chunks are cut from the entry count, in steps of 128,
    // as the box test may run over an index list instead of the whole store.
    arrays.bind(result, &store, 130);
    const Matrix4x4 vp = Matrix4x4::identity();
    const f32 threshold = 0.0f;
    launch_obb_frustum_culling(1, &result, m_locked, &vp, pool, &threshold, &threshold);
    ASSERT_EQ(result.pending->record_count, 2u);
    EXPECT_EQ(result.pending->record(0).count, 128u);
    EXPECT_EQ(result.pending->record(1).first, 128u);
    EXPECT_EQ(result.pending->record(1).count, 4u);
    EXPECT_EQ(pool.queued_tasks(), 2u);
    result.wait_obb_culling();
}

TEST_F(FrustumCulling, SmallObjectsGoByBothThresholdsAndNearPlaneStraddlersCoverTheScreen)
{
    ThreadPool pool(m_locked, 0, m_registry, 0);
    CullableSoA store(m_locked);
    const Matrix4x4 identity = Matrix4x4::identity();
    // With an identity view-projection, clip x and y are the box's own: 2 / 1280 per pixel across.
    const f32 px = 2.0f / 1280.0f, py = 2.0f / 720.0f;
    add_box(store, {0, 0, 0.5f}, {3 * px, 5 * py, 0.5f}, identity);       // 3 × 5 pixels
    add_box(store, {0, 0, 0.5f}, {3 * px, 3 * py, 0.5f}, identity);       // 3 × 3
    add_box(store, {0, 0, -0.5f}, {px * 0.1f, py * 0.1f, 0.5f}, identity); // straddles the near plane
    add_box(store, {2, 2, 0.5f}, {3, 3, 0.6f}, identity);                   // right of the screen
    add_box(store, {0.1f, 0.1f, 0.5f}, {0.2f, 0.2f, 0.6f}, identity);       // well inside
    Arrays arrays(5);
    CullingResult result;
    arrays.bind(result, &store, 8);
    result.indices = nullptr; // entry i is slot i
    const f32 tx = 4.0f / 1280.0f, ty = 4.0f / 720.0f;
    launch_obb_frustum_culling(1, &result, m_locked, &identity, pool, &tx, &ty);
    result.wait_obb_culling();
    // Entry 0 is 3 pixels wide but 5 high and passes on height; entry 1 is under 4 both ways.
    // Entry 2 is a tenth of a pixel but crosses the near plane, so it counts as full screen. Entry
    // 3 lies to the right of the view, entry 4 is well inside, and 5 to 7 have no object.
    const u32 expected[8] = {V, 0, V, 0, V, 0, 0, 0};
    for (u32 e = 0; e < 8; ++e)
        EXPECT_EQ(result.mask[e], expected[e]) << e;
    EXPECT_EQ(result.rect_min_x[2], -1.0f);
    EXPECT_EQ(result.rect_min_y[2], -1.0f);
    EXPECT_EQ(result.rect_max_x[2], 1.0f);
    EXPECT_EQ(result.rect_max_y[2], 1.0f);
    EXPECT_FLOAT_EQ(result.rect_max_x[0], 3 * px);
    EXPECT_FLOAT_EQ(result.rect_max_y[0], 5 * py);
}

TEST_F(FrustumCulling, CompactionKeepsVisibleAndNeverCulledEntriesInOrderInPlace)
{
    CullableSoA store(m_locked);
    // Slot 4 alone carries the never-culled bit, and its mask below is 0, so it can survive only
    // through the flag.
    for (u32 i = 0; i < 8; ++i)
        add_box(store, {-1, -1, -1}, {1, 1, 1}, Matrix4x4::identity(), i == 4 ? 5u : 1u);
    Arrays arrays(8);
    CullingResult result;
    arrays.bind(result, &store, 8);
    const u32 masks[8] = {V, 0, V, 0, 0, 0, 0, V};
    for (u32 i = 0; i < 8; ++i)
        result.mask[i] = masks[i];
    result.compact_visible(true, true);
    ASSERT_EQ(result.count, 4u) << "slot 4 is never culled";
    const u32 with_bit[4] = {0, 2, 4, 7};
    for (u32 j = 0; j < 4; ++j)
        EXPECT_EQ(result.indices[j], with_bit[j]);

    store.flags()[4] = 1;
    // Binding again puts count back to 8; the compaction above had lowered it to 4.
    arrays.bind(result, &store, 8);
    for (u32 i = 0; i < 8; ++i)
        result.mask[i] = masks[i];
    result.compact_visible(true, true);
    ASSERT_EQ(result.count, 3u);
    // Three slots are kept; the final 0 is the padding up to four, not slot 0 kept a second time.
    const u32 kept[4] = {0, 2, 7, 0};
    for (u32 j = 0; j < 4; ++j)
        EXPECT_EQ(result.indices[j], kept[j]) << j;

    // Through indices with rectangles: entry order is kept and the rectangles follow their entries.
    const u32 order[3] = {7, 0, 2};
    // Entries become (slot 7, kept), (slot 0, dropped) and (slot 2, kept), with the entry number
    // as rectangle min x.
    for (u32 j = 0; j < 3; ++j) {
        result.indices[j] = order[j];
        result.mask[j] = j == 1 ? 0 : V;
        result.rect_min_x[j] = f32(j);
    }
    result.count = 3;
    result.compact_visible(false, false);
    ASSERT_EQ(result.count, 2u);
    EXPECT_EQ(result.indices[0], 7u);
    EXPECT_EQ(result.indices[1], 2u);
    // Slot 2 moved from entry 2 to entry 1 and brought its rectangle value 2 with it.
    EXPECT_EQ(result.rect_min_x[1], 2.0f);
    EXPECT_EQ(result.indices[2], 0u);
    EXPECT_EQ(result.indices[3], 0u);

    // A result with no store is passed over and its count stays 0.
    CullingResult nothing;
    nothing.compact_visible(true, false);
    EXPECT_EQ(nothing.count, 0u);
}

TEST_F(FrustumCulling, SlotsPastTheLiveCountAreCulledWhateverTheyHold)
{
    ThreadPool pool(m_locked, 0, m_registry, 0);
    const std::unique_ptr<RenderCamera> view = camera(0, 0);
    const RenderCamera *cameras[] = {view.get()};
    CullableSoA store(m_locked);
    // All six boxes are equal, in view and never culled, so position in the store is the one thing
    // that can tell them apart.
    for (u32 i = 0; i < 6; ++i)
        add_box(store, {-1, -1, -1}, {1, 1, 1}, Matrix4x4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 10, 0, 1}}, 5);
    store.remove(5);
    ASSERT_EQ(store.live_count(), 5u);
    // The vacated slot still sits in view: only its position past the live count keeps it out.
    FrustumPlane planes[6];
    std::memcpy(planes, view->planes, sizeof planes);
    // The reference answers 0 for slot 5 because of its position, so the equal box in slot 4 shows
    // that the vacated place would be visible.
    ASSERT_EQ(reference_sphere(store, 4, planes), V);

    Arrays arrays(8);
    CullingResult result;
    arrays.bind(result, &store, 8);
    launch_sphere_frustum_culling(1, &result, m_locked, cameras, pool);
    result.wait_sphere_culling();
    for (u32 e = 0; e < 8; ++e)
        EXPECT_EQ(result.mask[e], e < 5 ? V : 0u) << e;

    const Matrix4x4 vp = matrix_product(view->view, view->projection);
    // Thresholds of 0 rule out the size test as the reason for a mask of 0.
    const f32 threshold = 0.0f;
    result.indices = nullptr;
    launch_obb_frustum_culling(1, &result, m_locked, &vp, pool, &threshold, &threshold);
    result.wait_obb_culling();
    for (u32 e = 0; e < 8; ++e)
        EXPECT_EQ(result.mask[e], e < 5 ? V : 0u) << e;
    // Compaction writes its list here, so the array set to null for the box test has to be put
    // back.
    result.indices = arrays.array(1);
    // Masks are set even past the live count. Those three entries have both a set mask and a
    // leftover never-culled flag, and must be dropped all the same.
    for (u32 e = 0; e < 8; ++e)
        result.mask[e] = V;
    result.compact_visible(true, true);
    EXPECT_EQ(result.count, 5u) << "never-culled flags past the live count are not read";
}

// Small whole numbers make exact ties (a sphere touching a plane) common; NaN and infinite lanes must answer alike.
TEST_F(FrustumCulling, SphereKernelsOfEveryWidthGiveTheFourLaneMasks)
{
    std::mt19937 random(17);
    std::uniform_int_distribution<int> small(-4, 4), pick(0, 15);
    const f32 odd[] = {std::nanf(""), INFINITY, -INFINITY, 3.4e38f, -3.4e38f, 1e-40f, -0.0f};
    // Seven picks in sixteen give a special value: NaN, an infinity, a number near the float
    // limit, a denormal or negative zero. The rest give a small whole number.
    auto value = [&]() {
        const int k = pick(random);
        return k < 7 ? odd[k] : f32(small(random));
    };
    // Counts on both sides of sixteen, where a wide step ends exactly, just spills over or falls
    // one short.
    for (u32 live : {0u, 1u, 5u, 16u, 17u, 31u, 45u, 1024u, 1030u}) {
        // Slots past the live count hold leftovers that a step of sixteen lanes reaches.
        CullableSoA store(m_locked);
        store.set_count(live);
        store.resize(live + 40);
        // One value in sixteen goes through value(), so specials are rare and most lanes take the
        // ordinary path beside them.
        for (f32 *a : {store.center_x(), store.center_y(), store.center_z(), store.radius()})
            for (u32 i = 0; i < store.slot_count(); ++i)
                a[i] = pick(random) == 0 ? value() : f32(small(random));
        // A first and count as the launches make them, and ones ending short of the live count or past it.
        const std::pair<u32, u32> chunks[] = {{0, live}, {0, live / 2 + 1}, {live & ~3u, 3}, {4, live + 9}};
        for (u32 round = 0; round < 20; ++round)
            for (const auto &[first, count] : chunks) {
                SphereCullingTask task;
                task.store = &store;
                task.first = first;
                task.count = count;
                // The kernel holds each plane component four times over, once a lane, so the lanes
                // must be equal. The last four rounds put special values into the planes as well.
                for (auto &component : task.planes) {
                    component[0] = round < 16 ? f32(small(random)) : value();
                    component[1] = component[2] = component[3] = component[0];
                }
                // The 20 extra entries hold the marker 7 and show a wide step that writes beyond
                // its chunk.
                const u32 room = round4(first + count) + 20;
                std::vector<u32> four(room, 7u), any(room, 7u);
                task.mask = four.data();
                run_sphere_culling_four_lanes(task);
                task.mask = any.data();
                run_sphere_culling(task);
                // Whole arrays are compared, markers included, so a write outside the chunk fails
                // as well as a wrong mask.
                ASSERT_EQ(four, any) << live << " live, chunk " << first << " + " << count << ", round " << round;
                u32 written = 0;
                for (u32 e = 0; e < room; ++e)
                    written += four[e] != 7u;
                // First 4 and count 26 end at 30, rounded to 32, so 32 - 4 = 28 entries must have
                // lost their marker.
                ASSERT_EQ(written, round4(first + count) - first) << "only the chunk to the next multiple of four";
            }
    }
}

TEST_F(FrustumCulling, BoxKernelsOfEveryWidthGiveTheFourLaneMasksAndRectangles)
{
    std::mt19937 random(19);
    std::uniform_int_distribution<int> small(-8, 8), pick(0, 15);
    const f32 odd[] = {std::nanf(""), INFINITY, -INFINITY, 3.4e38f, -3.4e38f, 1e-40f, -0.0f};
    auto value = [&]() {
        const int k = pick(random);
        return k < 7 ? odd[k] : f32(small(random)) * 0.25f;
    };
    // Quarters are exact in binary, so ties between a corner and a clip plane come up often and
    // don't hang on rounding.
    auto mostly_plain = [&]() { return pick(random) == 0 ? value() : f32(small(random)) * 0.25f; };
    for (u32 live : {1u, 5u, 17u, 45u, 130u}) {
        CullableSoA store(m_locked);
        store.set_count(live);
        store.resize(live + 40);
        // The six bounds here and the sixteen pose elements filled in below make 22 arrays, all
        // randomised in the same way.
        f32 *arrays[22] = {store.min_x(), store.min_y(), store.min_z(), store.max_x(), store.max_y(), store.max_z()};
        for (u32 k = 0; k < 16; ++k)
            arrays[6 + k] = store.pose(k);
        for (f32 *a : arrays)
            for (u32 i = 0; i < store.slot_count(); ++i)
                a[i] = mostly_plain();
        // Most poses affine (last column 0, 0, 0, 1), which an affine view's steps use when all their lanes are.
        for (u32 i = 0; i < store.slot_count(); ++i)
            if (i % 23 != 5) {
                store.pose(3)[i] = store.pose(7)[i] = store.pose(11)[i] = 0.0f;
                store.pose(15)[i] = 1.0f;
            }
        const u32 n = round4(live) + 40;
        // Slots in and past the store, a group of four and a step of sixteen with no live slot among them, every
        // other slot, every third, and a run of consecutive slots (running past the live count).
        std::vector<u32> indices(n + 20);
        for (u32 &slot : indices)
            slot = std::uniform_int_distribution<u32>(0, live + 8)(random);
        // The whole group 4 to 7 points past the live count, so none of its lanes has an object to
        // compute with.
        for (u32 e = 4; e < 8; ++e)
            indices[e] = live + 2;
        // Sixteen entries in a row name the first slot past the live ones, an entire wide step
        // without an object.
        for (u32 e = 16; e < 32; ++e)
            indices[e] = live;
        // Slots 1, 3, 5 up to 31, an even spacing that a kernel must not take for a consecutive
        // run.
        for (u32 e = 32; e < 48; ++e)
            indices[e] = 2 * (e - 32) + 1;
        for (u32 e = 48; e < 64; ++e)
            indices[e] = 3 * (e - 48) + 2;
        // Consecutive slots from 0, cut off at the end of the list: with one live object the list
        // has 64 entries and this run is empty.
        for (u32 e = 64; e < 68 + live && e < n + 20; ++e)
            indices[e] = e - 64;
        const std::pair<u32, u32> chunks[] = {{0, n}, {0, 3}, {4, n - 4}, {16, 21}};
        for (u32 round = 0; round < 12; ++round)
            for (bool through_indices : {false, true})
                for (const auto &[first, count] : chunks) {
                    BoxCullingTask task;
                    task.store = &store;
                    // Null means entry e is slot e, so the same chunks run once by slot and once
                    // through the list.
                    task.indices = through_indices ? indices.data() : nullptr;
                    task.first = first;
                    task.count = count;
                    for (auto &element : task.view_projection) {
                        element[0] = round < 8 ? f32(small(random)) * 0.25f : value();
                        element[1] = element[2] = element[3] = element[0];
                    }
                    // Odd rounds set the last column to (0, 0, 0, 1), which makes the view affine;
                    // even rounds leave it random. Both paths thus meet affine and projective
                    // poses.
                    if (round % 2 == 1)
                        for (u32 e : {3u, 7u, 11u, 15u})
                            for (f32 &lane : task.view_projection[e])
                                lane = e == 15 ? 1.0f : 0.0f;
                    // A NaN threshold compares false with any size, so that axis can never let a
                    // box pass.
                    const f32 thresholds[] = {0.0f, 0.01f, 0.5f, std::nanf("")};
                    for (f32 *t : {task.threshold_x, task.threshold_y})
                        t[0] = t[1] = t[2] = t[3] = thresholds[pick(random) % 4];
                    const u32 room = round4(first + count) + 20;
                    // Mask and four rectangle arrays, compared bit for bit.
                    std::vector<u32> four(5 * room, 7u), any(5 * room, 7u);
                    // Both kernels get the same task, with just the output pointers changed: four
                    // rectangle arrays of room entries, then the mask at 4 * room.
                    for (std::vector<u32> *out : {&four, &any}) {
                        f32 *rects = reinterpret_cast<f32 *>(out->data());
                        task.rect_min_x = rects, task.rect_min_y = rects + room;
                        task.rect_max_x = rects + 2 * room, task.rect_max_y = rects + 3 * room;
                        task.mask = out->data() + 4 * room;
                        (out == &four ? run_box_culling_four_lanes : run_box_culling)(task);
                    }
                    // A NaN's sign and payload follow whichever operand the compiler put first: any NaN is equal.
                    auto is_nan = [](u32 bits) { return (bits & 0x7fffffffu) > 0x7f800000u; };
                    // Runs over the rectangles and not the masks. Bits are evened out where both
                    // sides hold a NaN; a NaN on one side alone still fails.
                    for (u32 w = 0; w < 4 * room; ++w)
                        if (is_nan(four[w]) && is_nan(any[w]))
                            any[w] = four[w];
                    ASSERT_EQ(four, any) << live << " live, chunk " << first << " + " << count << ", round " << round
                                         << (through_indices ? ", through indices" : "");
                    u32 written = 0;
                    for (u32 e = 0; e < room; ++e)
                        written += four[4 * room + e] != 7u;
                    // Counted on the mask array: the chunk 16 + 21 ends at 37, rounded to 40, so
                    // 24 entries must have been written.
                    ASSERT_EQ(written, round4(first + count) - first);
                }
    }
}

// Entries kept in long runs, in short ones and singly, never-culled slots with mask 0, and (through indices) slots
// past the live count: the kernel of every width keeps the same entries with the same rectangles, in place.
TEST_F(FrustumCulling, CompactionOfEveryWidthGivesTheOneByOneLists)
{
    std::mt19937 random(23);
    for (u32 live : {1u, 15u, 16u, 17u, 40u, 333u}) {
        CullableSoA store(m_locked);
        // Slots 3, 14, 25 and so on are never culled and get kept even at 0 percent.
        for (u32 i = 0; i < live; ++i)
            add_box(store, {-1, -1, -1}, {1, 1, 1}, Matrix4x4::identity(), i % 11 == 3 ? 5u : 1u);
        for (u32 percent : {0u, 5u, 50u, 95u, 100u})
            for (u32 flags = 0; flags < 4; ++flags) {
                // Bit 0 chooses by slot and bit 1 leaves the rectangles alone, so the four values
                // of flags cover all pairs.
                const bool by_slot = flags & 1, skip_rects = flags & 2;
                // By slot the count is rounded to whole groups. Through indices it is live + 9,
                // which need not be a multiple of four, so the tail of a step is tested too.
                const u32 count = by_slot ? round4(live) : live + 9;
                Arrays one(count), any(count);
                std::uniform_int_distribution<u32> hundred(0, 99), slot(0, live + 3);
                for (u32 e = 0; e < count; ++e) {
                    // At 0 and 100 % whole steps keep nothing or everything; any nonzero mask is kept.
                    const bool keep = hundred(random) < percent;
                    // Kept entries use two different nonzero masks, so a kernel that tests for
                    // equality with V would lose those holding 1.
                    one.array(0)[e] = keep ? (e % 3 ? V : 1u) : 0u;
                    // By slot the array is output only. The 7s are leftovers that would show up in
                    // the result if they were read as slots.
                    one.array(1)[e] = by_slot ? 7u : slot(random);
                    // The value names both entry and array: entry 12 in array 3 holds 12.75, so a
                    // rectangle moved to the wrong place or array is noticed.
                    for (u32 k = 2; k < 6; ++k)
                        one.farray(k)[e] = f32(e) + 0.25f * f32(k);
                }
                // Both sides start from identical data in separate storage, since compaction
                // overwrites its own input.
                any.words = one.words;
                CullingResult a, b;
                one.bind(a, &store, count);
                any.bind(b, &store, count);
                compact_visible_one_by_one(a, by_slot, skip_rects);
                b.compact_visible(by_slot, skip_rects);
                const std::string where = std::to_string(live) + " live, " + std::to_string(percent) + " % kept, " +
                                          (by_slot ? "by slot" : "through indices") +
                                          (skip_rects ? ", rectangles left" : ", rectangles moved");
                ASSERT_EQ(a.count, b.count) << where;
                // Goes up to the rounded count, so the zero padding is compared along with the
                // kept slots.
                for (u32 j = 0; j < round4(a.count); ++j)
                    ASSERT_EQ(a.indices[j], b.indices[j]) << where << ", entry " << j;
                // Rectangles are compared up to the count itself, as just the indices are padded
                // beyond it.
                if (!skip_rects)
                    for (u32 k = 2; k < 6; ++k)
                        for (u32 j = 0; j < a.count; ++j)
                            ASSERT_EQ(one.farray(k)[j], any.farray(k)[j]) << where << ", entry " << j;
            }
    }
}

} // namespace frustum_culling_test
} // namespace ironfern
