// The path search over writer-made grids: the open list's tie rules against the standard heap algorithms, full and
// partial paths, obstructions and the cost limit, entry points, the reversal of the whole path array, the limits
// under which no polygon is closed, and the portals of funnel.
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "physics/navigation_mesh.h"
#include "writers/navigation_mesh_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace ironfern {
namespace navigation_search_test {

using namespace test;

struct Grid {
    ProxyAllocator allocator{"navigation_search_test", *default_allocator(), 1};
    std::vector<u32> words;
    NavigationMesh mesh;

    Grid(u32 columns, u32 rows)
    {
        const std::vector<u8> bytes = write_navigation_mesh(navigation_grid(columns, rows));
        words.resize((bytes.size() + 3) / 4);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        EXPECT_TRUE(mesh.construct(allocator, Matrix4x4::identity(), words.data(), bytes.size(), "levels/grid"));
    }
    ~Grid() { mesh.destroy(); }

    std::vector<i32> search(i32 start, i32 goal, const NavigationSearchParameters &parameters = {},
                            bool *found = nullptr)
    {
        Array<i32> path(allocator);
        const bool result = mesh.search_polygons(start, goal, parameters, path);
        if (found)
            *found = result;
        return std::vector<i32>(path.begin(), path.end());
    }
    const NavigationSearchRecord &record(i32 p) const { return mesh.search_records()[p]; }
    bool touched(i32 p) const { return record(p).stamp == mesh.search_counter(); }
};

f32 distance(const Vector3 &a, const Vector3 &b)
{
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

TEST(NavigationSearch, OpenListFollowsTheStandardHeapOnTies)
{
    ProxyAllocator allocator("navigation_search_test", *default_allocator(), 1);
    std::mt19937 random(7);
    const auto greater = [](const NavigationOpenEntry &a, const NavigationOpenEntry &b) {
        return a.estimate > b.estimate;
    };
    Array<NavigationOpenEntry> heap(allocator);
    std::vector<NavigationOpenEntry> reference;
    for (i32 step = 0; step < 2000; ++step) {
        // Few distinct estimates, so ties decide most pops.
        if (reference.empty() || random() % 3 != 0) {
            const NavigationOpenEntry e = {f32(random() % 5), step};
            navigation_open_push(heap, e);
            reference.push_back(e);
            std::push_heap(reference.begin(), reference.end(), greater);
        } else {
            std::pop_heap(reference.begin(), reference.end(), greater);
            const NavigationOpenEntry want = reference.back();
            reference.pop_back();
            const NavigationOpenEntry got = navigation_open_pop(heap);
            ASSERT_EQ(got.polygon, want.polygon) << "step " << step;
            ASSERT_EQ(heap.size(), reference.size());
        }
    }
}

TEST(NavigationSearch, FullPathsAndStartEqualToGoal)
{
    Grid grid(10, 10);
    bool found = false;
    EXPECT_EQ(grid.search(5, 5, {}, &found), std::vector<i32>{5});
    EXPECT_TRUE(found);
    const std::vector<i32> path = grid.search(0, 99, {}, &found);
    EXPECT_TRUE(found);
    ASSERT_GE(path.size(), 19u);
    EXPECT_EQ(path.front(), 0);
    EXPECT_EQ(path.back(), 99);
    for (size_t k = 1; k < path.size(); ++k) {
        const i32 a = path[k - 1], b = path[k];
        EXPECT_EQ(std::abs(a - b) == 1 || std::abs(a - b) == 10, true) << a << " -> " << b;
    }
    // A second search reuses the records without clearing them.
    EXPECT_EQ(grid.search(0, 2), (std::vector<i32>{0, 1, 2}));
}

TEST(NavigationSearch, PartialPathTowardsAGoalPoint)
{
    Grid grid(40, 40);
    Array<i32> path(grid.allocator);
    const Vector3 goal = {35.5f, 30.5f, 0.0f};
    NavigationSearchParameters parameters;
    parameters.max_expanded = 100;
    EXPECT_FALSE(grid.mesh.search(0, grid.mesh.polygon_center(0), -1, goal, parameters, path));
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], 0);
    // The end is the closed polygon whose entry point is nearest the goal point.
    const i32 end = path.back();
    u32 closed = 0;
    for (i32 p = 0; p < 1600; ++p) {
        if (!grid.touched(p) || !grid.record(p).closed)
            continue;
        ++closed;
        EXPECT_LE(distance(grid.record(end).entry, goal), distance(grid.record(p).entry, goal)) << p;
    }
    EXPECT_EQ(closed, 100u);
    // Each step's parent is the step before it.
    for (u32 k = 1; k < path.size(); ++k)
        EXPECT_EQ(grid.record(path[k]).parent, path[k - 1]);
}

TEST(NavigationSearch, ObstructionsAndTheCostLimit)
{
    // A corridor of five cells; the middle one obstructed cuts it in two.
    Grid grid(5, 1);
    grid.mesh.set_obstructed(2, true);
    bool found = true;
    EXPECT_EQ(grid.search(0, 4, {}, &found), (std::vector<i32>{0, 1}));
    EXPECT_FALSE(found);
    EXPECT_FALSE(grid.touched(2));
    // An obstructed start is still searched from.
    EXPECT_EQ(grid.search(2, 2, {}, &found), std::vector<i32>{2});
    EXPECT_TRUE(found);
    grid.mesh.set_obstructed(2, false);

    // Cell 2 is entered at cost 1.5 > 1.2: closed and counted, not expanded, not the partial result although it
    // is nearer the goal than cell 1.
    NavigationSearchParameters parameters;
    parameters.max_cost = 1.2f;
    EXPECT_EQ(grid.search(0, 4, parameters, &found), (std::vector<i32>{0, 1}));
    EXPECT_FALSE(found);
    EXPECT_TRUE(grid.touched(2) && grid.record(2).closed);
    EXPECT_FALSE(grid.touched(3));
    parameters.max_cost = FLT_MAX;
    parameters.max_expanded = 2;
    EXPECT_EQ(grid.search(0, 4, parameters, &found), (std::vector<i32>{0, 1}));
}

TEST(NavigationSearch, GoalEntryPointAndWholeArrayReversal)
{
    Grid grid(5, 1);
    const Vector3 start = {0.2f, 0.3f, 0.0f};
    const Vector3 goal = {2.7f, 0.9f, 0.0f};
    Array<i32> path(grid.allocator);
    path.push_back(100);
    path.push_back(200);
    EXPECT_TRUE(grid.mesh.search(0, start, 2, goal, {}, path));
    const std::vector<i32> got(path.begin(), path.end());
    EXPECT_EQ(got, (std::vector<i32>{0, 1, 2, 200, 100}));
    EXPECT_EQ(grid.record(2).entry.x, goal.x);
    EXPECT_EQ(grid.record(2).entry.y, goal.y);
    // Cell 1 is entered at the midpoint of the edge it shares with cell 0.
    EXPECT_EQ(grid.record(1).entry.x, 1.0f);
    EXPECT_EQ(grid.record(1).entry.y, 0.5f);
    EXPECT_FLOAT_EQ(grid.record(2).cost, distance(start, {1, 0.5f, 0}) + distance({1, 0.5f, 0}, goal));
}

TEST(NavigationSearch, NothingClosedGivesFalseAndNoPath)
{
    Grid grid(3, 1);
    NavigationSearchParameters none;
    none.max_expanded = 0;
    NavigationSearchParameters negative;
    negative.max_cost = -1.0f;
    bool found = true;
    EXPECT_TRUE(grid.search(0, 2, none, &found).empty());
    EXPECT_FALSE(found);
    EXPECT_TRUE(grid.search(0, 2, negative, &found).empty());
    EXPECT_FALSE(found);
    EXPECT_TRUE(grid.search(-1, 2).empty());
    EXPECT_TRUE(grid.search(3, 2).empty());
    // A goal out of range is never reached, like -1.
    EXPECT_EQ(grid.search(0, 7, {}, &found).front(), 0);
    EXPECT_FALSE(found);
}

TEST(NavigationSearch, FunnelPortals)
{
    Grid grid(3, 2);
    u16 first[4] = {}, second[4] = {};
    // Cell 0 is vertices 0, 1, 5, 4; its edge towards cell 1 runs 1 -> 5, its edge towards cell 3 runs 5 -> 4.
    const u16 two[] = {0, 1};
    EXPECT_EQ(grid.mesh.funnel(2, two, first, second), 1);
    EXPECT_EQ(second[0], 1);
    EXPECT_EQ(first[0], 5);
    // Cell 1 (1, 2, 6, 5) reaches cell 0 across its closing edge, slot 3 back to slot 0: 5 -> 1.
    const u16 around[] = {1, 0, 3, 4};
    EXPECT_EQ(grid.mesh.funnel(4, around, first, second), 3);
    EXPECT_EQ(second[0], 5);
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(second[1], 5);
    EXPECT_EQ(first[1], 4);
    EXPECT_EQ(second[2], 5);
    EXPECT_EQ(first[2], 9);
    const u16 gap[] = {0, 2};
    EXPECT_EQ(grid.mesh.funnel(2, gap, first, second), -1);
    const u16 outside[] = {0xffff, 0};
    EXPECT_EQ(grid.mesh.funnel(2, outside, first, second), -1);
    const u16 none_after[] = {0, 0xffff};
    EXPECT_EQ(grid.mesh.funnel(2, none_after, first, second), -1);
    EXPECT_EQ(grid.mesh.funnel(1, two, first, second), 0);
    EXPECT_EQ(grid.mesh.funnel(0, two, first, second), -1);
}

} // namespace navigation_search_test
} // namespace ironfern
