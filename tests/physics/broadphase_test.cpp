// The broadphase's grid sizes, the strictness of its overlap test, wrapped cells, reuse of cell slots and ids, the
// refusal of dead ids and non-finite input, and the pair sweep along both axes, pair for pair in the order of a plain
// sweep.
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "physics/broadphase.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace ironfern {
namespace broadphase_test {

struct Fixture {
    ProxyAllocator allocator{"broadphase_test", *default_allocator(), 1};
};

std::set<void *> objects_of(const Array<BroadphaseEntry> &entries)
{
    std::set<void *> out;
    for (const BroadphaseEntry &e : entries)
        out.insert(e.object);
    return out;
}

void *tag(uintptr_t n) { return reinterpret_cast<void *>(n); }

TEST(Broadphase, GridSizeFollowsTheExpectedCount)
{
    const std::pair<i32, i32> cases[] = {{0, 1}, {10, 1}, {20, 1}, {30, 2}, {100, 5}, {1000, 34}, {10000, 204},
                                         {-5, 1}};
    for (const auto &[expected, size] : cases)
        EXPECT_EQ(Broadphase::grid_size_for(expected), size) << expected;
    Fixture f;
    Broadphase b(f.allocator, 0.5f, 1000);
    EXPECT_EQ(b.grid_size(), 34);
    EXPECT_FLOAT_EQ(b.cell_size(), 1.0f);
}

TEST(Broadphase, QueryIsStrictAndFindsContainingSpheres)
{
    Fixture f;
    Broadphase b(f.allocator, 1.0f, 1000);
    b.add(tag(1), {0, 0, 0}, 1.0f);
    b.add(tag(2), {3, 0, 0}, 1.0f);
    b.add(tag(3), {0, 1.5f, 0}, 1.0f);
    Array<BroadphaseEntry> out(f.allocator);
    // Touching exactly (distance 2 = 1 + 1) is not an overlap.
    b.query({2, 0, 0}, 1.0f, out);
    EXPECT_EQ(objects_of(out), (std::set<void *>{tag(2)}));
    out.clear();
    // Radius 0: the spheres that strictly contain the point; (0, 0.6) is inside 1 and 3.
    b.query({0, 0.6f, 0}, 0.0f, out);
    EXPECT_EQ(objects_of(out), (std::set<void *>{tag(1), tag(3)}));
    out.clear();
    b.query({0, 1.0f, 0}, 0.0f, out); // on the border of 1
    EXPECT_EQ(objects_of(out), (std::set<void *>{tag(3)}));
    out.clear();
    // z counts in the distance.
    b.query({0, 0, 1.5f}, 0.4f, out);
    EXPECT_TRUE(out.empty());
}

TEST(Broadphase, FarEntryInAWrappedCellIsRejectedByDistance)
{
    Fixture f;
    Broadphase b(f.allocator, 0.5f, 30); // grid 2, cell 1
    ASSERT_EQ(b.grid_size(), 2);
    b.add(tag(1), {100.5f, 100.5f, 0}, 0.5f);
    b.add(tag(2), {0.5f, 0.5f, 0}, 0.5f);
    b.add(tag(3), {-41.5f, 0.5f, 0}, 0.5f);
    // All three share the wrapped cell (0, 0).
    EXPECT_EQ(b.cell_count(), 1u);
    Array<BroadphaseEntry> out(f.allocator);
    b.query({0.5f, 0.5f, 0}, 0.25f, out);
    EXPECT_EQ(objects_of(out), (std::set<void *>{tag(2)}));
    out.clear();
    b.query({-41.2f, 0.7f, 0}, 0.25f, out);
    EXPECT_EQ(objects_of(out), (std::set<void *>{tag(3)}));
    out.clear();
    // A query wider than the whole grid visits each wrapped cell once and reports each entry once.
    b.query({0, 0, 0}, 1000.0f, out);
    EXPECT_EQ(out.size(), 3u);
}

TEST(Broadphase, QueryFindsEntriesAcrossCellBordersAndNegativeCoordinates)
{
    Fixture f;
    Broadphase b(f.allocator, 1.0f, 10000);
    std::vector<Vector3> points;
    for (i32 i = -6; i <= 6; ++i)
        for (i32 j = -6; j <= 6; ++j)
            points.push_back({i * 0.77f, j * 1.13f, 0});
    for (u32 i = 0; i < points.size(); ++i)
        b.add(tag(i + 1), points[i], 0.25f + 0.05f * f32(i % 15));
    Array<BroadphaseEntry> out(f.allocator);
    for (const Vector3 q : {Vector3{0, 0, 0}, Vector3{-2.3f, 1.7f, 0}, Vector3{3.9f, -4.1f, 0}}) {
        out.clear();
        b.query(q, 1.0f, out);
        std::set<void *> expected;
        for (u32 i = 0; i < points.size(); ++i) {
            const f32 dx = q.x - points[i].x, dy = q.y - points[i].y;
            if (std::sqrt(dx * dx + dy * dy) < 1.0f + 0.25f + 0.05f * f32(i % 15))
                expected.insert(tag(i + 1));
        }
        EXPECT_EQ(objects_of(out), expected);
    }
}

TEST(Broadphase, MoveKeepsTheIdAndRemoveReleasesTheCellSlot)
{
    Fixture f;
    Broadphase b(f.allocator, 0.5f, 1000);
    const u32 a = b.add(tag(1), {0.5f, 0.5f, 0}, 0.5f);
    const u32 c = b.add(tag(2), {5.5f, 5.5f, 0}, 0.5f);
    const BroadphaseCellKey first = b.cell_of({0.5f, 0.5f, 0}, 0.5f);
    const u32 slot = b.cell_slot(first);
    // Within the cell only the position changes.
    EXPECT_TRUE(b.move(a, {0.6f, 0.6f, 0}));
    EXPECT_EQ(b.cell_count(), 2u);
    // Across cells: same id, the old cell stays in the map (empty).
    EXPECT_TRUE(b.move(a, {10.5f, 0.5f, 0}));
    EXPECT_EQ(b.cell_count(), 3u);
    Array<BroadphaseEntry> out(f.allocator);
    b.query({10.5f, 0.5f, 0}, 0.1f, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].object, tag(1));
    EXPECT_EQ(b.entry(a).position.x, 10.5f);
    // Remove the only entry of a cell, then add into another new cell: the freed slot is taken again.
    const u32 moved_slot = b.cell_slot(b.cell_of({10.5f, 0.5f, 0}, 0.5f));
    EXPECT_TRUE(b.remove(a));
    EXPECT_EQ(b.cell_slot(b.cell_of({10.5f, 0.5f, 0}, 0.5f)), 0xffffffffu);
    b.add(tag(3), {20.5f, 20.5f, 0}, 0.5f);
    EXPECT_EQ(b.cell_slot(b.cell_of({20.5f, 20.5f, 0}, 0.5f)), moved_slot);
    EXPECT_EQ(b.cell_slot(first), slot);
    (void)c;
}

TEST(Broadphase, IdsReuseLastFreedFirstAndAscendingAfterAll)
{
    Fixture f;
    for (const bool call_all : {false, true}) {
        Broadphase b(f.allocator, 1.0f, 100);
        EXPECT_EQ(b.add(tag(1), {0, 0, 0}, 1.0f), 0u);
        EXPECT_EQ(b.add(tag(2), {1, 0, 0}, 1.0f), 1u);
        EXPECT_EQ(b.add(tag(3), {2, 0, 0}, 1.0f), 2u);
        b.remove(1);
        b.remove(0);
        Array<BroadphaseEntry> all(f.allocator);
        if (call_all) {
            b.all(all);
            ASSERT_EQ(all.size(), 1u);
            EXPECT_EQ(all[0].object, tag(3));
        }
        EXPECT_EQ(b.add(tag(4), {0, 0, 0}, 1.0f), call_all ? 1u : 0u) << call_all;
    }
}

TEST(Broadphase, RefusesBadIdsAndNonFiniteInput)
{
    Fixture f;
    test::LogLines log;
    const f32 nan = std::numeric_limits<f32>::quiet_NaN(), inf = std::numeric_limits<f32>::infinity();
    Broadphase b(f.allocator, 1.0f, 100);
    const u32 id = b.add(tag(1), {0, 0, 0}, 1.0f);
    EXPECT_TRUE(b.remove(id));
    EXPECT_FALSE(b.remove(id));   // twice
    EXPECT_FALSE(b.remove(7));    // never added
    EXPECT_FALSE(b.move(id, {1, 1, 1}));
    EXPECT_FALSE(b.move(99, {1, 1, 1}));
    ASSERT_EQ(log.warnings.size(), 4u);
    EXPECT_EQ(log.warnings[0], "Broadphase: Cannot remove entry 0: no such entry");
    // The id was freed once only: two adds get two different ids.
    const u32 x = b.add(tag(2), {0, 0, 0}, 1.0f), y = b.add(tag(3), {0, 0, 0}, 1.0f);
    EXPECT_NE(x, y);
    EXPECT_EQ(b.add(tag(4), {nan, 0, 0}, 1.0f), BROADPHASE_INVALID_ID);
    EXPECT_EQ(b.add(tag(4), {0, inf, 0}, 1.0f), BROADPHASE_INVALID_ID);
    EXPECT_EQ(b.add(tag(4), {0, 0, 0}, 0.0f), BROADPHASE_INVALID_ID);
    EXPECT_EQ(b.add(tag(4), {0, 0, 0}, -1.0f), BROADPHASE_INVALID_ID);
    EXPECT_EQ(b.add(tag(4), {0, 0, 0}, nan), BROADPHASE_INVALID_ID);
    EXPECT_FALSE(b.move(x, {nan, 0, 0}));
    EXPECT_EQ(b.entry(x).position.x, 0.0f);
    Array<BroadphaseEntry> out(f.allocator);
    b.query({nan, 0, 0}, 1.0f, out);
    b.query({0, 0, 0}, nan, out);
    EXPECT_TRUE(out.empty());
    b.all(out);
    EXPECT_EQ(out.size(), 2u);
    // Huge but finite coordinates still file and find.
    const u32 far = b.add(tag(5), {3.0e38f, -3.0e38f, 0}, 1.0f);
    out.clear();
    b.query({3.0e38f, -3.0e38f, 0}, 1.0f, out);
    EXPECT_EQ(objects_of(out), (std::set<void *>{tag(5)}));
    EXPECT_TRUE(b.remove(far));
    // A bad construction radius falls back to 1.
    for (const f32 r : {0.0f, -2.0f, nan, inf}) {
        Broadphase c(f.allocator, r, -10);
        EXPECT_EQ(c.cell_size(), 2.0f);
        EXPECT_EQ(c.grid_size(), 1);
    }
    EXPECT_EQ(log.warnings.size(), 4u + 6u + 8u);
}

std::set<std::pair<i32, i32>> pairs_of(const Array<BroadphasePair> &pairs)
{
    std::set<std::pair<i32, i32>> out;
    for (const BroadphasePair &p : pairs)
        out.insert({std::min(p.first, p.second), std::max(p.first, p.second)});
    return out;
}

TEST(Broadphase, FindIntersectingPairsAlongBothAxes)
{
    Fixture f;
    for (const i32 axis : {0, 1}) {
        for (const i32 along : {0, 1, 2}) {
            auto at = [&](f32 d, f32 base) {
                Vector3 v{base, base * 0.5f, -base};
                (&v.x)[along] += d;
                return v;
            };
            const Vector3 points[] = {at(0, 0), at(1.9f, 0), at(0, 10), at(2.0f, 10), at(0, 20), at(0, 20)};
            Array<BroadphasePair> out(f.allocator);
            find_intersecting_pairs(points, 6, 1.0f, axis, out);
            EXPECT_EQ(pairs_of(out), (std::set<std::pair<i32, i32>>{{0, 1}, {4, 5}})) << axis << " " << along;
            EXPECT_EQ(out.size(), 2u);
        }
    }
    // Non-finite points pair with nothing; an absurd distance still ends at the last point.
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const Vector3 odd[] = {{nan, 0, 0}, {0, 0, 0}, {0, nan, 0}, {1, 1, 1}};
    Array<BroadphasePair> out(f.allocator);
    find_intersecting_pairs(odd, 4, 3.0e38f, 0, out);
    EXPECT_EQ(pairs_of(out), (std::set<std::pair<i32, i32>>{{1, 3}}));
}

TEST(Broadphase, FindIntersectingPairsMatchesBruteForce)
{
    Fixture f;
    std::vector<Vector3> points;
    u32 seed = 12345;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return f32(seed >> 8) / f32(1 << 24) * 20.0f - 10.0f;
    };
    for (u32 i = 0; i < 300; ++i)
        points.push_back({next(), next(), next() * 0.1f});
    for (const i32 axis : {0, 1}) {
        Array<BroadphasePair> out(f.allocator);
        find_intersecting_pairs(points.data(), u32(points.size()), 0.6f, axis, out);
        std::set<std::pair<i32, i32>> expected;
        for (u32 i = 0; i < points.size(); ++i)
            for (u32 j = i + 1; j < points.size(); ++j)
                if (std::fabs(points[i].x - points[j].x) < 1.2f && std::fabs(points[i].y - points[j].y) < 1.2f &&
                    std::fabs(points[i].z - points[j].z) < 1.2f)
                    expected.insert({i32(i), i32(j)});
        EXPECT_EQ(pairs_of(out), expected);
        EXPECT_EQ(out.size(), expected.size());
    }
}

TEST(Broadphase, QueriesAfterAddsMovesAndRemovesMatchAScanOfLiveEntries)
{
    // Expected counts whose grids are looked up through the slot table (34 x 34) and through the map alone.
    for (const i32 expected : {1000, 20000}) {
        SCOPED_TRACE(expected);
        Fixture f;
        Broadphase b(f.allocator, 1.0f, expected);
        std::vector<Vector3> at(300);
        std::vector<f32> radius(300);
        std::vector<u32> ids;
        u32 seed = 4242;
        auto next = [&](f32 lo, f32 hi) {
            seed = seed * 1664525u + 1013904223u;
            return lo + (hi - lo) * f32(seed >> 8) / f32(1 << 24);
        };
        for (u32 i = 0; i < 300; ++i) {
            at[i] = {next(-40, 40), next(-40, 40), next(-1, 1)};
            radius[i] = next(0.2f, 1.0f);
            ids.push_back(b.add(tag(i + 1), at[i], radius[i]));
            ASSERT_EQ(ids.back(), i);
        }
        std::vector<bool> live(300, true);
        for (u32 round = 0; round < 400; ++round) {
            const u32 i = u32(next(0, 300)) % 300;
            if (!live[i]) {
                continue;
            } else if (round % 7 == 0) {
                ASSERT_TRUE(b.remove(i));
                live[i] = false;
            } else {
                // Small steps mostly stay in the cell, large ones leave it.
                const f32 step = round % 3 == 0 ? 9.0f : 0.3f;
                at[i] = {at[i].x + next(-step, step), at[i].y + next(-step, step), at[i].z};
                ASSERT_TRUE(b.move(i, at[i]));
            }
            const Vector3 q{next(-40, 40), next(-40, 40), next(-1, 1)};
            const f32 r = next(0.0f, 3.0f);
            Array<BroadphaseEntry> out(f.allocator);
            b.query(q, r, out);
            std::set<void *> expected_objects;
            for (u32 e = 0; e < 300; ++e) {
                const f32 dx = q.x - at[e].x, dy = q.y - at[e].y, dz = q.z - at[e].z;
                if (live[e] && std::sqrt(dx * dx + dy * dy + dz * dz) < r + radius[e])
                    expected_objects.insert(tag(e + 1));
            }
            ASSERT_EQ(objects_of(out), expected_objects) << round;
            ASSERT_EQ(out.size(), expected_objects.size());
            for (const BroadphaseEntry &e : out)
                ASSERT_EQ(e.position.x, at[reinterpret_cast<uintptr_t>(e.object) - 1].x);
        }
    }
}

// The pairs in the order of the plainest sweep: whole records sorted by key, equal keys by index, each followed by
// every later record while the keys stay within the width.
std::vector<std::pair<i32, i32>> plain_sweep(const std::vector<Vector3> &points, f32 distance, i32 axis)
{
    struct Record {
        f32 k0, k1, k2;
        i32 index;
    };
    std::vector<Record> records;
    for (u32 i = 0; i < points.size(); ++i) {
        const Vector3 &p = points[i];
        records.push_back(axis == 1 ? Record{p.y, p.z, p.x, i32(i)} : Record{p.x, p.y, p.z, i32(i)});
    }
    std::stable_sort(records.begin(), records.end(), [](const Record &a, const Record &b) { return a.k0 < b.k0; });
    const f32 w = distance + distance;
    std::vector<std::pair<i32, i32>> out;
    for (u32 i = 0; i < records.size(); ++i)
        for (u32 j = i + 1; j < records.size() && records[j].k0 - records[i].k0 < w; ++j) {
            const f32 d1 = records[j].k1 - records[i].k1, d2 = records[j].k2 - records[i].k2;
            if (-w < d1 && d1 < w && -w < d2 && d2 < w)
                out.push_back({records[i].index, records[j].index});
        }
    return out;
}

TEST(Broadphase, FindIntersectingPairsComeInTheOrderOfAPlainSweep)
{
    Fixture f;
    struct Case {
        u32 count;
        f32 extent; // coordinates spread over [-extent, extent), the third scaled by height
        f32 height;
        f32 step;    // > 0: coordinates on a lattice of this step, many equal, +0 and -0 among them
        u32 spread;  // every spread-th key (0: none) is thrown far out, which crowds the others together
        f32 distance;
    };
    const Case cases[] = {
        // 700 points over 12 x 12 at width 0.8 give windows of some 47 points, wide enough to be swept in strips.
        {700, 6.0f, 0.2f, 0.5f, 0, 0.4f},
        {700, 6.0f, 0.2f, 0.0f, 0, 0.4f},
        // Windows of a few points, swept whole: keys all different, repeated, crowded by far ones, spread to near
        // the float limit, all zero, and few.
        {700, 60.0f, 0.02f, 0.0f, 0, 0.4f},
        {700, 60.0f, 0.02f, 0.5f, 0, 0.4f},
        {700, 60.0f, 0.02f, 0.0f, 3, 0.4f},
        {300, 1.5e38f, 0.02f, 0.0f, 0, 1.0e37f},
        {40, 1.0f, 0.2f, 4.0f, 0, 0.4f},
        {5, 1.0f, 0.2f, 0.0f, 0, 0.4f},
    };
    for (const Case &c : cases) {
        std::vector<Vector3> points;
        u32 seed = 777;
        auto next = [&] {
            seed = seed * 1664525u + 1013904223u;
            const f32 v = f32(seed >> 8) / f32(1 << 24) * (c.extent + c.extent) - c.extent;
            return c.step > 0.0f ? std::round(v / c.step) * c.step * ((seed & 1) ? 1.0f : -1.0f) : v;
        };
        for (u32 i = 0; i < c.count; ++i) {
            points.push_back({next(), next(), next() * c.height});
            if (c.spread != 0 && i % c.spread == 0)
                points.back().x = (i / c.spread) % 2 ? 1.0e30f : -2.0e30f;
        }
        for (const i32 axis : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "count " << c.count << " extent " << c.extent << " step " << c.step
                                            << " spread " << c.spread << " axis " << axis);
            // Pairs are appended after what out holds.
            Array<BroadphasePair> out(f.allocator);
            out.push_back({-7, -9});
            find_intersecting_pairs(points.data(), u32(points.size()), c.distance, axis, out);
            const std::vector<std::pair<i32, i32>> expected = plain_sweep(points, c.distance, axis);
            ASSERT_EQ(out.size(), expected.size() + 1);
            EXPECT_EQ(std::make_pair(out[0].first, out[0].second), std::make_pair(-7, -9));
            for (u32 i = 0; i < expected.size(); ++i)
                ASSERT_EQ(std::make_pair(out[i + 1].first, out[i + 1].second), expected[i]) << i;
        }
    }
}

} // namespace broadphase_test
} // namespace ironfern
