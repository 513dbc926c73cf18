// The navigation mesh over blobs from the writer: the refusal of corrupt blobs (each falls back to the empty mesh
// with an error naming its owner), the polygon queries' tolerances, tie and height rules, and indices out of range.
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "physics/navigation_mesh.h"
#include "support/log_lines.h"
#include "writers/navigation_mesh_writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>

namespace ironfern {
namespace navigation_mesh_test {

using namespace test;

// A blob kept 4-byte aligned, as level resources hold it.
struct Blob {
    // The words give the bytes 4-byte alignment, which construct demands of a blob. The real byte
    // count lives in size, since the last word may be padding.
    std::vector<u32> words;
    u64 size = 0;

    // Rounds up to whole words: 356 bytes take 89 words, and 353 would take 89 as well.
    explicit Blob(const std::vector<u8> &bytes) : words((bytes.size() + 3) / 4), size(bytes.size())
    {
        std::memcpy(words.data(), bytes.data(), bytes.size());
    }
    u8 *bytes() { return reinterpret_cast<u8 *>(words.data()); }
    u32 polygons() const { return words[0]; }
    u32 vertices() const { return words[1]; }
    // The header is three u32 counts, 12 bytes. A polygon record is 24 bytes: six u16 vertex
    // slots, then six u16 neighbour slots from byte 12. Vertex slot 2 is therefore at +4 and
    // neighbour slot 4 at +12 + 8.
    u64 polygon_offset(u32 p) const { return 12 + 24ull * p; }
    // Nodes follow the polygons and the 12-byte vertices, 20 bytes each, with the link at +16
    // after four bounds. Both counts are read from the header at the time of the call, so an edit
    // to them moves every node offset.
    u64 node_offset(u32 i) const { return 12 + 24ull * polygons() + 12ull * vertices() + 20ull * i; }
    void set_u16(u64 offset, u16 value) { std::memcpy(bytes() + offset, &value, 2); }
    void set_i32(u64 offset, i32 value) { std::memcpy(bytes() + offset, &value, 4); }
};

// Builds a mesh from a source and keeps what it was built from. The destructor body destroys the
// mesh before the members go, so the allocator is still there to take the memory back.
struct Mesh {
    ProxyAllocator allocator{"navigation_mesh_test", *default_allocator(), 1};
    Blob blob;
    NavigationMesh mesh;
    // What construct returned. Tests assert it before querying, because a refused blob leaves an
    // empty mesh that still answers.
    bool taken;

    explicit Mesh(const NavigationMeshSource &source, const Matrix4x4 &pose = Matrix4x4::identity())
        : blob(write_navigation_mesh(source))
    {
        taken = mesh.construct(allocator, pose, blob.bytes(), blob.size, "levels/test");
    }
    ~Mesh() { mesh.destroy(); }
};

NavigationMeshSource polygons(std::vector<Vector3> vertices, std::vector<std::vector<u16>> list)
{
    return {std::move(vertices), std::move(list)};
}

// At coordinates near 100 neighbouring floats are about 7.6e-6 apart, so 1e-5 forgives one step of
// rounding there but not two.
void expect_near(const Vector3 &got, const Vector3 &want, const char *what)
{
    EXPECT_NEAR(got.x, want.x, 1e-5f) << what;
    EXPECT_NEAR(got.y, want.y, 1e-5f) << what;
    EXPECT_NEAR(got.z, want.z, 1e-5f) << what;
}

TEST(NavigationMesh, CorruptBlobsAreRefusedForTheEmptyMesh)
{
    struct Case {
        const char *name;
        // Edits a fresh valid blob in place. Changing size alone shortens what construct is told
        // and leaves the words as they were.
        std::function<void(Blob &)> corrupt;
        // A part of the expected message, looked up with find, so the text around it may vary.
        const char *error;
    };
    // A 2 x 2 grid: node 0 and node 1 are inner nodes, node 2 a leaf.
    const Case cases[] = {
        {"one byte short", [](Blob &b) { b.size -= 1; }, "need 356 bytes, 355 present"},
        {"a header alone", [](Blob &b) { b.size = 8; }, "cannot hold the 12-byte header"},
        {"counts past the bytes", [](Blob &b) { b.words[2] = 0x7fffffff; }, "bytes, 356 present"},
        {"too many polygons", [](Blob &b) { b.words[0] = 70000; }, "pass the limit of 65535"},
        {"slot 2 unused", [](Blob &b) { b.set_u16(b.polygon_offset(1) + 4, 0xffff); },
         "polygon 1 leaves vertex slot 2 unused"},
        {"vertex out of range", [](Blob &b) { b.set_u16(b.polygon_offset(3) + 6, 9); },
         "polygon 3 names vertex 9 of 9"},
        {"neighbour out of range", [](Blob &b) { b.set_u16(b.polygon_offset(0) + 12, 4); },
         "polygon 0 names neighbour 4 of 4"},
        {"neighbour across an unused slot", [](Blob &b) { b.set_u16(b.polygon_offset(0) + 12 + 8, 1); },
         "polygon 0 has neighbour 1 across unused slot 4"},
        {"leaf out of range", [](Blob &b) { b.set_i32(b.node_offset(2) + 16, 4); }, "node 2 names polygon 4 of 4"},
        {"escape back to itself", [](Blob &b) { b.set_i32(b.node_offset(1) + 16, -1); },
         "node 1 escapes back to node 1"},
        {"escape backwards", [](Blob &b) { b.set_i32(b.node_offset(4) + 16, -2); }, "node 4 escapes back to node 2"},
    };
    // An inner node's link is minus the index of the node that follows its subtree, so it has to
    // lead forwards. In the escape cases node 1 holding -1 leads to itself and node 4 holding -2
    // leads back to node 2; a walk along such links would not end.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProxyAllocator allocator("navigation_mesh_test", *default_allocator(), 1);
        Blob blob(write_navigation_mesh(navigation_grid(2, 2)));
        // 12 + 4 * 24 + 9 * 12 + 7 * 20 = 356. The error texts in the table quote this size, so a
        // change in the writer's layout stops the test here.
        ASSERT_EQ(blob.size, 356u);
        c.corrupt(blob);
        LogLines log;
        NavigationMesh mesh;
        EXPECT_FALSE(mesh.construct(allocator, Matrix4x4::identity(), blob.bytes(), blob.size, "levels/yard"));
        ASSERT_EQ(log.errors.size(), 1u);
        EXPECT_NE(log.errors[0].find("NavigationMesh: The navigation mesh of `levels/yard` is not used: "),
                  std::string::npos)
            << log.errors[0];
        EXPECT_NE(log.errors[0].find(c.error), std::string::npos) << log.errors[0];
        // After a refusal the object is still usable as an empty mesh: queries find nothing, the
        // tag is set, and destroy gives back whatever was allocated.
        EXPECT_EQ(mesh.polygon_count(), 0u);
        EXPECT_EQ(mesh.find_polygon({0.5f, 0.5f, 0.0f}), -1);
        EXPECT_EQ(mesh.tag, NAVIGATION_MESH_TAG_VALUE);
        mesh.destroy();
        EXPECT_EQ(allocator.total_allocated(), 0u);
    }
}

TEST(NavigationMesh, ValidEmptyAndMisalignedBlobs)
{
    ProxyAllocator allocator("navigation_mesh_test", *default_allocator(), 1);
    LogLines log;
    // The writer ends the root's subtree with INT_MIN, which must not be negated.
    Blob grid(write_navigation_mesh(navigation_grid(3, 3)));
    i32 root_link;
    // The link is copied out as bytes because the blob is stored as u32 words.
    std::memcpy(&root_link, grid.bytes() + grid.node_offset(0) + 16, 4);
    EXPECT_EQ(root_link, NAVIGATION_ESCAPE_END);
    NavigationMesh mesh;
    EXPECT_TRUE(mesh.construct(allocator, Matrix4x4::identity(), grid.bytes(), grid.size, "levels/grid"));
    EXPECT_EQ(mesh.polygon_count(), 9u);
    EXPECT_EQ(mesh.vertex_count(), 16u);
    mesh.destroy();

    Blob empty(write_navigation_mesh({}));
    // No polygons, vertices or nodes leave just the header of three zero counts.
    EXPECT_EQ(empty.size, 12u);
    EXPECT_TRUE(mesh.construct(allocator, Matrix4x4::identity(), empty.bytes(), empty.size, "levels/empty"));
    EXPECT_EQ(mesh.search_records(), nullptr);
    mesh.destroy();
    // Null with size 0 counts as an empty mesh, not as a corrupt blob. The same object is
    // constructed again after each destroy.
    EXPECT_TRUE(mesh.construct(allocator, Matrix4x4::identity(), nullptr, 0, "levels/none"));
    mesh.destroy();
    // Checked before the misaligned blob, so that the single error expected below can come from
    // that one alone.
    EXPECT_TRUE(log.errors.empty());

    // The aligned array makes storage + 1 misaligned for certain. The grid takes 12 + 9 * 24 + 16
    // * 12 + 17 * 20 = 760 bytes, so the shifted copy fits.
    alignas(4) u8 storage[1024];
    std::memcpy(storage + 1, grid.bytes(), grid.size);
    EXPECT_FALSE(mesh.construct(allocator, Matrix4x4::identity(), storage + 1, grid.size, "levels/shifted"));
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_NE(log.errors[0].find("not 4-byte aligned"), std::string::npos);
    mesh.destroy();
    EXPECT_EQ(allocator.total_allocated(), 0u);
}

TEST(NavigationMesh, FindPolygonTolerancesTiesAndHeights)
{
    Mesh grid(navigation_grid(2, 1));
    ASSERT_TRUE(grid.taken);
    // 0.001 on every side of a box, compared strictly.
    EXPECT_EQ(grid.mesh.find_polygon({-0.0005f, 0.5f, 0.0f}), 0);
    // -0.001 + 0.001 only reaches the box's edge at 0, and the strict comparison refuses that.
    EXPECT_EQ(grid.mesh.find_polygon({-0.001f, 0.5f, 0.0f}), -1);
    EXPECT_EQ(grid.mesh.find_polygon({1.5f, -0.0005f, 0.0f}), 1);
    EXPECT_EQ(grid.mesh.find_polygon({1.5f, -0.001f, 0.0f}), -1);

    // Listed right first: the tree meets the left one first, and it wins the tie on the shared edge.
    Mesh swapped(polygons({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0}},
                          {{1, 2, 5, 4}, {0, 1, 4, 3}}));
    ASSERT_TRUE(swapped.taken);
    EXPECT_EQ(swapped.mesh.find_polygon({1.0f, 0.5f, 0.0f}), 1);
    EXPECT_EQ(swapped.mesh.find_polygon({1.2f, 0.5f, 0.0f}), 0);

    // A point 1 over a low polygon and 4 under a high one that covers it: the low one is cheaper.
    Mesh layered(polygons({{0, 0, 5}, {2, 0, 5}, {2, 2, 5}, {0, 2, 5}, {1.5f, 0, 0}, {4, 0, 0}, {4, 2, 0}, {1.5f, 2, 0}},
                          {{0, 1, 2, 3}, {4, 5, 6, 7}}));
    ASSERT_TRUE(layered.taken);
    // Cost is outside plus plane. Here both polygons contain the point, so heights decide: 1 for
    // the low one against 4 for the high one. At height 4.5 it is 4.5 against 0.5, and the high
    // one wins.
    EXPECT_EQ(layered.mesh.find_polygon({1.6f, 1.0f, 1.0f}), 1);
    EXPECT_EQ(layered.mesh.find_polygon({1.6f, 1.0f, 4.5f}), 0);
    // Polygon 1 starts at x = 1.5, so a point at x = 1 lies 0.5 outside it and 1 above its plane.
    const NavigationPolygonDistance d = layered.mesh.polygon_distance({1.0f, 1.0f, 1.0f}, 1);
    EXPECT_NEAR(d.outside, 0.5f, 1e-6f);
    EXPECT_NEAR(d.plane, 1.0f, 1e-6f);

    // Nearest: far off the mesh, the least outside + plane.
    EXPECT_EQ(grid.mesh.find_nearest_polygon({10.0f, 0.5f, 0.0f}), 1);
    // Polygon 0 costs 10 + 3, polygon 1 costs 11 + 3; the height adds the same to both.
    EXPECT_EQ(grid.mesh.find_nearest_polygon({-10.0f, 0.7f, 3.0f}), 0);
    EXPECT_EQ(grid.mesh.find_nearest_polygon({1.7f, 40.0f, -2.0f}), 1);
}

TEST(NavigationMesh, PlacementMovesQueriesAndVertices)
{
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[12] = 100.0f;
    pose.m[14] = 2.0f;
    Mesh grid(navigation_grid(2, 1), pose);
    EXPECT_EQ(grid.mesh.find_polygon({101.5f, 0.5f, 2.0f}), 1);
    EXPECT_EQ(grid.mesh.find_polygon({1.5f, 0.5f, 2.0f}), -1);
    Vector3 v;
    // Vertex 5 is (2, 1, 0) in the mesh and comes back with the pose applied. polygon_center below
    // does not apply it.
    ASSERT_TRUE(grid.mesh.vertex_position(5, v));
    expect_near(v, {102.0f, 1.0f, 2.0f}, "vertex 5");
    expect_near(grid.mesh.project_to_polygon({100.3f, 0.3f, 7.0f}, 0), {100.3f, 0.3f, 2.0f}, "projected");
    expect_near(grid.mesh.polygon_center(1), {1.5f, 0.5f, 0.0f}, "centre in mesh space");
}

TEST(NavigationMesh, ConstrainUsesEdgeLinesInSlotOrder)
{
    Mesh triangle(polygons({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}, {{0, 1, 2}}));
    Vector3 inside = {0.5f, 0.5f, 3.0f};
    EXPECT_FALSE(triangle.mesh.constrain_to_polygon(inside, 0));
    expect_near(inside, {0.5f, 0.5f, 3.0f}, "inside, height kept");
    // Onto the hypotenuse's line at (-2, 4), then onto the line x = 0 beyond its segment.
    Vector3 beyond = {-1.0f, 5.0f, 0.0f};
    // The point is 1 too far in both x and y for the line x + y = 2, which gives (-2, 4); the edge
    // on x = 0 then gives (0, 4). Earlier edges are not tried again, so the result is still past
    // the hypotenuse.
    EXPECT_TRUE(triangle.mesh.constrain_to_polygon(beyond, 0));
    expect_near(beyond, {0.0f, 4.0f, 0.0f}, "beyond the corner");
}

TEST(NavigationMesh, UpdatePolygonFollowsUnobstructedNeighbours)
{
    Mesh grid(navigation_grid(2, 1, 1.0f, 0.5f));
    Vector3 normal = {9, 9, 9};
    // Inside: kept, only dropped onto the plane.
    Vector3 point = {0.4f, 0.5f, 3.0f};
    // Passed by reference: update_polygon starts from this polygon and writes back the one it
    // settles on, so later steps depend on it.
    i32 polygon = 0;
    EXPECT_FALSE(grid.mesh.update_polygon(point, polygon, normal));
    EXPECT_EQ(polygon, 0);
    expect_near(point, {0.4f, 0.5f, 0.5f}, "inside");
    expect_near(normal, {0, 0, 1}, "normal");
    // Crossed into the neighbour, whose outside distance 0 is under w + 0.1.
    point = {1.3f, 0.5f, 0.2f};
    EXPECT_FALSE(grid.mesh.update_polygon(point, polygon, normal));
    EXPECT_EQ(polygon, 1);
    expect_near(point, {1.3f, 0.5f, 0.5f}, "in the neighbour");
    // Obstructed: never chosen; the point is pulled back to the shared edge.
    grid.mesh.set_obstructed(1, true);
    EXPECT_TRUE(grid.mesh.is_obstructed(1));
    point = {1.3f, 0.5f, 0.2f};
    // The step before left this at 1, so it is put back to start from the open polygon.
    polygon = 0;
    EXPECT_TRUE(grid.mesh.update_polygon(point, polygon, normal));
    EXPECT_EQ(polygon, 0);
    expect_near(point, {1.0f, 0.5f, 0.5f}, "held back");

    // Collinear first three vertices: no plane, a zero normal and the height left alone.
    Mesh flat(polygons({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {1, 1, 0}}, {{0, 1, 2, 3}}));
    point = {1.0f, 0.2f, 3.0f};
    polygon = 0;
    EXPECT_FALSE(flat.mesh.update_polygon(point, polygon, normal));
    expect_near(point, {1.0f, 0.2f, 3.0f}, "collinear");
    expect_near(normal, {0, 0, 0}, "zero normal");
}

TEST(NavigationMesh, LocalBoundsAndTheEmptyMesh)
{
    Mesh hexagon(navigation_hexagon_corridor(1));
    ASSERT_TRUE(hexagon.taken);
    const f32 h = std::sqrt(3.0f) / 2.0f;
    // Slots 0 to 2 hold (1, 0), (0.5, h) and (-0.5, h), which give x from -0.5 to 1 and y from 0
    // to h.
    const NavigationLocalBounds bounds = hexagon.mesh.local_bounds();
    // Slots 3-5 hold (-1, 0), (-0.5, -h) and (0.5, -h): not visited.
    expect_near(bounds.min, {-0.5f, 0.0f, 0.0f}, "min");
    expect_near(bounds.max, {1.0f, h, 0.0f}, "max");
    u16 slots[6];
    EXPECT_EQ(hexagon.mesh.polygon_vertices(0, slots), 6u);
    EXPECT_EQ(slots[5], 5);

    Mesh empty({});
    ASSERT_TRUE(empty.taken);
    EXPECT_EQ(empty.mesh.find_polygon({0, 0, 0}), -1);
    EXPECT_EQ(empty.mesh.find_nearest_polygon({0, 0, 0}), -1);
    const NavigationLocalBounds none = empty.mesh.local_bounds();
    // With no vertex to widen them the bounds stay inverted, min above max, which tells them from
    // the box of a single point.
    EXPECT_EQ(none.min.x, FLT_MAX);
    EXPECT_EQ(none.max.z, -FLT_MAX);
}

TEST(NavigationMesh, IndicesOutOfRangeAnswerNothing)
{
    Mesh grid(navigation_grid(2, 1));
    u16 slots[6];
    Vector3 v = {7, 7, 7};
    Vector3 normal = {7, 7, 7};
    // Below the range, one past the two polygons, the value that marks an unused slot, and the
    // largest i32.
    for (i32 bad : {-1, 2, 0xffff, 0x7fffffff}) {
        SCOPED_TRACE(bad);
        grid.mesh.set_obstructed(bad, true);
        EXPECT_FALSE(grid.mesh.is_obstructed(bad));
        EXPECT_EQ(grid.mesh.polygon_vertices(bad, slots), 0u);
        EXPECT_EQ(grid.mesh.polygon_neighbours(bad, slots), 0u);
        // The largest float, so an invalid polygon cannot win a search for the least cost.
        EXPECT_EQ(grid.mesh.polygon_distance({0, 0, 0}, bad).outside, FLT_MAX);
        EXPECT_FALSE(grid.mesh.constrain_to_polygon(v, bad));
        i32 polygon = bad;
        EXPECT_FALSE(grid.mesh.update_polygon(v, polygon, normal));
        EXPECT_EQ(polygon, bad);
        expect_near(grid.mesh.project_to_polygon(v, bad), v, "unchanged");
    }
    // v went by reference through both moving calls for each bad index, so one check after the
    // loop covers them all.
    expect_near(v, {7, 7, 7}, "untouched");
    EXPECT_FALSE(grid.mesh.vertex_position(6, v));
    EXPECT_FALSE(grid.mesh.vertex_position(-1, v));
    // Shows that the set_obstructed calls with bad indices did not mark a real polygon instead.
    EXPECT_FALSE(grid.mesh.is_obstructed(0));
    EXPECT_FALSE(grid.mesh.is_obstructed(1));
    // The count covers the quad's used slots, borders included: slot 1 leads to polygon 1, while
    // slot 0 is a border and holds NAVIGATION_NONE.
    EXPECT_EQ(grid.mesh.polygon_neighbours(0, slots), 4u);
    EXPECT_EQ(slots[1], 1);
    EXPECT_EQ(slots[0], NAVIGATION_NONE);
}

} // namespace navigation_mesh_test
} // namespace ironfern
