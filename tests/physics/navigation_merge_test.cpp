// Merging writer-made meshes: stitching of coinciding borders of different meshes (tolerance, end point order along
// y, never within one mesh), the identity merge, the tree's shape for no and one polygon, the validity of every
// merged blob and its tree's answers against a scan of all polygons, the tree against a plain build that scans every
// node for each partner, the heap's layout against the standard heap, and the refusal of merges past 16-bit indices.
#include "foundation/memory.h"
#include "foundation/min_heap.h"
#include "foundation/proxy_allocator.h"
#include "physics/navigation_merge.h"
#include "physics/navigation_mesh.h"
#include "support/log_lines.h"
#include "writers/navigation_mesh_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace ironfern {
namespace navigation_merge_test {

using namespace test;

// A writer blob in 4-aligned memory.
struct Source {
    std::vector<u32> words;
    u64 size = 0;

    explicit Source(const NavigationMeshSource &source)
    {
        const std::vector<u8> bytes = write_navigation_mesh(source);
        EXPECT_FALSE(bytes.empty()) << navigation_mesh_source_error(source);
        size = bytes.size();
        words.resize((size + 3) / 4);
        std::memcpy(words.data(), bytes.data(), size);
    }
    const NavigationMeshData *data() const { return reinterpret_cast<const NavigationMeshData *>(words.data()); }
};

struct Merged {
    ProxyAllocator allocator{"navigation_merge_test", *default_allocator(), 1};
    NavigationMeshData *data = nullptr;

    Merged(std::vector<const Source *> sources, std::vector<Matrix4x4> transforms, f32 tolerance)
    {
        std::vector<const NavigationMeshData *> blobs;
        for (const Source *s : sources)
            blobs.push_back(s->data());
        data = merge_navigation_meshes(allocator, u32(blobs.size()), blobs.data(), transforms.data(), tolerance);
    }
    ~Merged()
    {
        if (data)
            allocator.deallocate(data);
    }
    u64 size() const
    {
        return NAVIGATION_HEADER_SIZE + u64(data->polygon_count) * NAVIGATION_POLYGON_SIZE +
               u64(data->vertex_count) * NAVIGATION_VERTEX_SIZE + u64(data->node_count) * NAVIGATION_NODE_SIZE;
    }
    const NavigationPolygon &polygon(u32 p) const { return data->polygons()[p]; }
};

Matrix4x4 translation(f32 x, f32 y, f32 z = 0.0f)
{
    Matrix4x4 m = Matrix4x4::identity();
    m.m[12] = x;
    m.m[13] = y;
    m.m[14] = z;
    return m;
}

// A quarter turn about z (x -> y, y -> -x) then a move.
Matrix4x4 turned(f32 x, f32 y)
{
    Matrix4x4 m = translation(x, y);
    m.m[0] = 0.0f;
    m.m[1] = 1.0f;
    m.m[4] = -1.0f;
    m.m[5] = 0.0f;
    return m;
}

u32 border_count(const NavigationMeshData &d)
{
    u32 n = 0;
    for (u32 p = 0; p < d.polygon_count; ++p)
        for (u32 k = 0; k < 6; ++k)
            n += d.polygons()[p].vertices[k] != NAVIGATION_NONE && d.polygons()[p].neighbours[k] == NAVIGATION_NONE;
    return n;
}

TEST(NavigationMerge, CoincidingBordersLinkWithinTheTolerance)
{
    // Two 2 x 1 strips, the second moved up by one: the first's top edges run right to left, the second's bottom
    // edges left to right over the same points.
    const Source strip(navigation_grid(2, 1));
    for (const f32 tolerance : {0.1f, 0.0f}) {
        SCOPED_TRACE(tolerance);
        Merged m({&strip, &strip}, {Matrix4x4::identity(), translation(0.0f, 1.0f)}, tolerance);
        ASSERT_NE(m.data, nullptr);
        ASSERT_EQ(m.data->polygon_count, 4u);
        EXPECT_EQ(m.data->vertex_count, 12u);
        ASSERT_EQ(NavigationMeshData::check(m.data, m.size()), nullptr);
        // Polygon slots from the writer: 0 bottom, 1 right, 2 top, 3 left.
        const bool linked = tolerance > 0.0f;
        EXPECT_EQ(m.polygon(0).neighbours[2], linked ? 2 : NAVIGATION_NONE);
        EXPECT_EQ(m.polygon(1).neighbours[2], linked ? 3 : NAVIGATION_NONE);
        EXPECT_EQ(m.polygon(2).neighbours[0], linked ? 0 : NAVIGATION_NONE);
        EXPECT_EQ(m.polygon(3).neighbours[0], linked ? 1 : NAVIGATION_NONE);
        // The copied inner adjacency is renumbered.
        EXPECT_EQ(m.polygon(2).neighbours[1], 3);
        EXPECT_EQ(m.polygon(3).neighbours[3], 2);
        EXPECT_EQ(border_count(*m.data), linked ? 8u : 12u);

        NavigationMesh mesh;
        ASSERT_TRUE(mesh.construct(m.allocator, Matrix4x4::identity(), m.data, m.size(), "merged"));
        Array<i32> path(m.allocator);
        EXPECT_EQ(mesh.search_polygons(0, 3, {}, path), linked);
        if (linked) {
            EXPECT_EQ(path.size(), 3u);
            EXPECT_EQ(path[0], 0);
            EXPECT_EQ(path[path.size() - 1], 3);
        }
        mesh.destroy();
    }
}

TEST(NavigationMerge, BordersAlongYMatchInEitherEndPointOrder)
{
    // The shared edge leans a little, differently in each mesh, so the end point with the smaller x is the bottom
    // one in the first mesh and the top one in the second.
    NavigationMeshSource left;
    left.vertices = {{0, 0, 0}, {2.0f, 0, 0}, {2.04f, 1, 0}, {0, 1, 0}};
    left.polygons = {{0, 1, 2, 3}};
    NavigationMeshSource right;
    right.vertices = {{2.05f, 0, 0}, {4, 0, 0}, {4, 1, 0}, {2.0f, 1, 0}};
    right.polygons = {{0, 1, 2, 3}};
    const Source a(left), b(right);
    for (const f32 tolerance : {0.1f, 0.03f}) {
        SCOPED_TRACE(tolerance);
        Merged m({&a, &b}, {Matrix4x4::identity(), Matrix4x4::identity()}, tolerance);
        ASSERT_NE(m.data, nullptr);
        const bool linked = tolerance > 0.06f;
        EXPECT_EQ(m.polygon(0).neighbours[1], linked ? 1 : NAVIGATION_NONE);
        EXPECT_EQ(m.polygon(1).neighbours[3], linked ? 0 : NAVIGATION_NONE);
        EXPECT_EQ(border_count(*m.data), linked ? 6u : 8u);
    }
    // Turned a quarter about z and moved, the same pair still links (the edge now runs along x).
    Merged m({&a, &b}, {turned(10, 10), turned(10, 10)}, 0.1f);
    EXPECT_EQ(m.polygon(0).neighbours[1], 1);
    EXPECT_EQ(m.polygon(1).neighbours[3], 0);
}

TEST(NavigationMerge, BordersOfOneMeshNeverLink)
{
    // Two squares whose shared side has its own vertices in each, so the writer leaves them unlinked.
    NavigationMeshSource pair;
    pair.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {1, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}};
    pair.polygons = {{0, 1, 2, 3}, {4, 5, 6, 7}};
    const Source both(pair);
    Merged one({&both}, {Matrix4x4::identity()}, 0.1f);
    ASSERT_NE(one.data, nullptr);
    EXPECT_EQ(border_count(*one.data), 8u);
    // The same squares as two meshes do link.
    NavigationMeshSource first, second;
    first.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    first.polygons = {{0, 1, 2, 3}};
    second.vertices = {{1, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}};
    second.polygons = {{0, 1, 2, 3}};
    const Source a(first), b(second);
    Merged two({&a, &b}, {Matrix4x4::identity(), Matrix4x4::identity()}, 0.1f);
    EXPECT_EQ(border_count(*two.data), 6u);
    // A third mesh over the same edge: the stored edge is matched again and the last match wins.
    Merged three({&a, &b, &b}, {Matrix4x4::identity(), Matrix4x4::identity(), Matrix4x4::identity()}, 0.1f);
    EXPECT_EQ(three.polygon(0).neighbours[1], 2);
    EXPECT_EQ(three.polygon(1).neighbours[3], 0);
    EXPECT_EQ(three.polygon(2).neighbours[3], 0);
}

TEST(NavigationMerge, IdentityMergeKeepsTheMeshAndRebuildsTheTree)
{
    for (const NavigationMeshSource &source : {navigation_grid(4, 3), navigation_hexagon_corridor(3)}) {
        const Source s(source);
        Merged m({&s}, {Matrix4x4::identity()}, 0.1f);
        ASSERT_NE(m.data, nullptr);
        const NavigationMeshData &in = *s.data();
        ASSERT_EQ(m.data->polygon_count, in.polygon_count);
        ASSERT_EQ(m.data->vertex_count, in.vertex_count);
        EXPECT_EQ(std::memcmp(m.data->polygons(), in.polygons(), in.polygon_count * NAVIGATION_POLYGON_SIZE), 0);
        EXPECT_EQ(std::memcmp(m.data->vertices(), in.vertices(), in.vertex_count * NAVIGATION_VERTEX_SIZE), 0);
        EXPECT_EQ(m.data->node_count, 2 * in.polygon_count - 1);
        EXPECT_EQ(m.data->nodes()[0].link, NAVIGATION_ESCAPE_END);
        EXPECT_EQ(NavigationMeshData::check(m.data, m.size()), nullptr);
    }
}

TEST(NavigationMerge, NoMeshesAndOnePolygon)
{
    Merged none({}, {}, 0.1f);
    ASSERT_NE(none.data, nullptr);
    EXPECT_EQ(none.size(), 12u);
    EXPECT_EQ(none.allocator.allocated_size(none.data), 12u);
    EXPECT_EQ(none.data->polygon_count + none.data->vertex_count + none.data->node_count, 0u);

    const Source empty(NavigationMeshSource{});
    NavigationMeshSource triangle;
    triangle.vertices = {{0, 0, 1}, {2, 0, 1}, {0, 3, 1}};
    triangle.polygons = {{0, 1, 2}};
    const Source t(triangle);
    Merged one({&empty, &t, &empty}, {Matrix4x4::identity(), translation(1, 1, 1), Matrix4x4::identity()}, 0.1f);
    ASSERT_NE(one.data, nullptr);
    ASSERT_EQ(one.data->node_count, 1u);
    const NavigationNode &leaf = one.data->nodes()[0];
    EXPECT_EQ(leaf.link, 0);
    EXPECT_EQ(leaf.min_x, 1.0f);
    EXPECT_EQ(leaf.min_y, 1.0f);
    EXPECT_EQ(leaf.max_x, 3.0f);
    EXPECT_EQ(leaf.max_y, 4.0f);
    EXPECT_EQ(one.data->vertices()[2].z, 2.0f);
    EXPECT_EQ(NavigationMeshData::check(one.data, one.size()), nullptr);
}

// The answer of a scan over every polygon whose box takes the point, by the same measure find_polygon uses.
f32 best_cost(const NavigationMesh &mesh, const Vector3 &p, i32 &out_polygon)
{
    const NavigationMeshData &d = mesh.data();
    f32 best = FLT_MAX;
    out_polygon = -1;
    for (u32 i = 0; i < d.polygon_count; ++i) {
        f32 x0 = FLT_MAX, y0 = FLT_MAX, x1 = -FLT_MAX, y1 = -FLT_MAX;
        for (u32 k = 0; k < 6 && d.polygons()[i].vertices[k] != NAVIGATION_NONE; ++k) {
            const Vector3 &v = d.vertices()[d.polygons()[i].vertices[k]];
            x0 = std::min(x0, v.x), y0 = std::min(y0, v.y), x1 = std::max(x1, v.x), y1 = std::max(y1, v.y);
        }
        if (!(x0 < p.x + 0.001f && p.x - 0.001f < x1 && y0 < p.y + 0.001f && p.y - 0.001f < y1))
            continue;
        const NavigationPolygonDistance c = mesh.polygon_distance(p, i32(i));
        if (c.outside + c.plane < best) {
            best = c.outside + c.plane;
            out_polygon = i32(i);
        }
    }
    return best;
}

TEST(NavigationMerge, MergedTreesAnswerLikeAScanOfAllPolygons)
{
    const Source grid(navigation_grid(6, 5, 1.5f, 0.5f));
    const Source corridor(navigation_hexagon_corridor(4));
    const Source small(navigation_grid(2, 2));
    Merged m({&grid, &corridor, &small, &corridor},
             {Matrix4x4::identity(), translation(-3, 9, 0), turned(12, -1), turned(-20, -4)}, 0.05f);
    ASSERT_NE(m.data, nullptr);
    ASSERT_EQ(NavigationMeshData::check(m.data, m.size()), nullptr);
    EXPECT_EQ(m.data->node_count, 2 * m.data->polygon_count - 1);
    NavigationMesh mesh;
    ASSERT_TRUE(mesh.construct(m.allocator, Matrix4x4::identity(), m.data, m.size(), "merged"));
    u32 seed = 99;
    auto next = [&](f32 lo, f32 hi) {
        seed = seed * 1664525u + 1013904223u;
        return lo + (hi - lo) * f32(seed >> 8) / f32(1 << 24);
    };
    u32 found = 0;
    for (u32 i = 0; i < 600; ++i) {
        const Vector3 p{next(-24, 16), next(-6, 14), next(-1, 1.5f)};
        i32 scanned;
        const f32 cost = best_cost(mesh, p, scanned);
        const i32 got = mesh.find_polygon(p);
        found += got >= 0;
        if (got == scanned)
            continue;
        // Equal measures may be found in either order.
        ASSERT_GE(got, 0);
        const NavigationPolygonDistance c = mesh.polygon_distance(p, got);
        EXPECT_EQ(c.outside + c.plane, cost) << p.x << ", " << p.y;
    }
    EXPECT_GT(found, 50u);
    for (u32 p = 0; p < mesh.polygon_count(); ++p) {
        const Vector3 center = mesh.polygon_center(i32(p));
        EXPECT_EQ(mesh.find_polygon(center), i32(p));
    }
    mesh.destroy();
}

// The greedy build in its plainest form: each partner search scans every node made so far, and every popped
// candidate searches again. Written records in pre-order, as the merge writes them.
std::vector<NavigationNode> plain_tree(const NavigationMeshData &d)
{
    struct Node {
        i32 first, second, parent;
        f32 min_x, min_y, max_x, max_y;
        i32 polygon;
    };
    struct Candidate {
        i32 node, partner;
        f32 area;
    };
    std::vector<Node> nodes;
    for (u32 p = 0; p < d.polygon_count; ++p) {
        const NavigationPolygon &polygon = d.polygons()[p];
        const Vector3 &v0 = d.vertices()[polygon.vertices[0]];
        Node leaf{-1, -1, -1, v0.x, v0.y, v0.x, v0.y, i32(p)};
        for (u32 k = 1; k < 6 && polygon.vertices[k] != NAVIGATION_NONE; ++k) {
            const Vector3 &v = d.vertices()[polygon.vertices[k]];
            leaf.min_x = std::min(leaf.min_x, v.x), leaf.min_y = std::min(leaf.min_y, v.y);
            leaf.max_x = std::max(leaf.max_x, v.x), leaf.max_y = std::max(leaf.max_y, v.y);
        }
        nodes.push_back(leaf);
    }
    if (nodes.empty())
        return {};
    auto partner_of = [&](i32 node, f32 &area) {
        i32 best = -1;
        area = FLT_MAX;
        const Node &n = nodes[u32(node)];
        for (u32 i = 0; i < nodes.size(); ++i) {
            if (i32(i) == node || nodes[i].parent >= 0)
                continue;
            const f32 a = (std::max(n.max_y, nodes[i].max_y) - std::min(n.min_y, nodes[i].min_y)) *
                          (std::max(n.max_x, nodes[i].max_x) - std::min(n.min_x, nodes[i].min_x));
            if (best < 0 || a < area)
                best = i32(i), area = a;
        }
        return best;
    };
    auto key = [](const Candidate &c) { return c.area; };
    Array<Candidate> heap(*default_allocator());
    for (u32 p = 0; p < nodes.size(); ++p) {
        f32 area;
        const i32 partner = partner_of(i32(p), area);
        min_heap_push(heap, {i32(p), partner, area}, key);
    }
    for (u32 roots = u32(nodes.size()); roots > 1;) {
        const Candidate c = min_heap_pop(heap, key);
        if (nodes[u32(c.node)].parent >= 0)
            continue;
        f32 area;
        const i32 partner = partner_of(c.node, area);
        if (partner != c.partner) {
            min_heap_push(heap, {c.node, partner, area}, key);
            continue;
        }
        const Node &a = nodes[u32(c.node)], &b = nodes[u32(partner)];
        const Node inner{c.node, partner, -1, std::min(a.min_x, b.min_x), std::min(a.min_y, b.min_y),
                         std::max(a.max_x, b.max_x), std::max(a.max_y, b.max_y), -1};
        nodes.push_back(inner);
        nodes[u32(c.node)].parent = nodes[u32(partner)].parent = i32(nodes.size() - 1);
        --roots;
        min_heap_push(heap, {i32(nodes.size() - 1), -1, (inner.max_y - inner.min_y) * (inner.max_x - inner.min_x)},
                      key);
    }
    std::vector<NavigationNode> out;
    auto write = [&](auto &self, i32 index) -> void {
        const Node &n = nodes[u32(index)];
        out.push_back({n.min_x, n.min_y, n.max_x, n.max_y, n.polygon});
        if (n.polygon >= 0)
            return;
        const u32 at = u32(out.size() - 1);
        self(self, n.first);
        self(self, n.second);
        out[at].link = out.size() == 2 * d.polygon_count - 1 ? NAVIGATION_ESCAPE_END : -i32(out.size());
    };
    for (u32 i = 0; i < nodes.size(); ++i)
        if (nodes[i].parent < 0)
            write(write, i32(i));
    return out;
}

// A grid with its inner vertices moved a little (still convex), so boxes differ and ties are rare.
NavigationMeshSource jittered_grid(u32 columns, u32 rows, std::mt19937 &random)
{
    NavigationMeshSource s = navigation_grid(columns, rows);
    std::uniform_real_distribution<f32> jitter(-0.2f, 0.2f);
    for (Vector3 &v : s.vertices) {
        if (v.x > 0 && v.x < f32(columns) && v.y > 0 && v.y < f32(rows)) {
            v.x += jitter(random);
            v.y += jitter(random);
        }
        v.z = jitter(random);
    }
    return s;
}

TEST(NavigationMerge, TreesMatchAPlainBuildThatScansEveryNode)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<u32> side(1, 9), kind(0, 3), meshes(1, 4);
    std::uniform_real_distribution<f32> angle(0.0f, 6.2831853f), place(-12.0f, 12.0f), scale(0.3f, 3.0f);
    // Scales 0 (every area 0, all ties) and 1e30 (areas past FLT_MAX), and a move to x = 3e38 (boxes whose min plus
    // max overflows), among random placements.
    for (u32 round = 0; round < 48; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<Source>> sources;
        std::vector<const Source *> pointers;
        std::vector<Matrix4x4> transforms;
        const u32 count = meshes(random);
        for (u32 i = 0; i < count; ++i) {
            const u32 k = kind(random), columns = side(random), rows = side(random);
            sources.push_back(std::make_unique<Source>(k == 0   ? navigation_grid(columns, rows)
                                                       : k == 1 ? navigation_hexagon_corridor(columns)
                                                                : jittered_grid(columns, rows, random)));
            pointers.push_back(sources.back().get());
            // Whole-unit moves of unturned grids keep many equal areas, which the heap's ties then order.
            Matrix4x4 t = translation(std::floor(place(random)), std::floor(place(random)));
            if (round % 3 == 1) {
                const f32 a = angle(random), s = scale(random);
                t.m[0] = s * std::cos(a), t.m[1] = s * std::sin(a);
                t.m[4] = -s * std::sin(a), t.m[5] = s * std::cos(a);
            }
            if (round == 5 || round == 6)
                t.m[0] = t.m[5] = round == 5 ? 0.0f : 1e30f;
            if (round == 7)
                t.m[12] = 3.0e38f;
            transforms.push_back(t);
        }
        Merged m(pointers, transforms, 0.1f);
        ASSERT_NE(m.data, nullptr);
        const std::vector<NavigationNode> plain = plain_tree(*m.data);
        ASSERT_EQ(m.data->node_count, plain.size());
        EXPECT_EQ(std::memcmp(m.data->nodes(), plain.data(), plain.size() * sizeof(NavigationNode)), 0);
    }
}

// The tree depends on which of equal areas pops first: the heap keeps the standard heap's layout, step by step, over
// keys with many ties and few.
TEST(NavigationMerge, HeapKeepsTheStandardHeapsLayout)
{
    struct Entry {
        f32 key;
        u32 id;
    };
    const auto key = [](const Entry &e) { return e.key; };
    const auto greater = [](const Entry &a, const Entry &b) { return a.key > b.key; };
    std::mt19937 random(11);
    for (const u32 range : {1u, 3u, 1000u}) {
        SCOPED_TRACE(range);
        Array<Entry> ours(*default_allocator());
        std::vector<Entry> standard;
        for (u32 step = 0; step < 3000; ++step) {
            if (standard.empty() || random() % 3 != 0) {
                const Entry e{f32(random() % range), step};
                min_heap_push(ours, e, key);
                standard.push_back(e);
                std::push_heap(standard.begin(), standard.end(), greater);
            } else {
                const Entry top = min_heap_pop(ours, key);
                std::pop_heap(standard.begin(), standard.end(), greater);
                ASSERT_EQ(top.id, standard.back().id);
                standard.pop_back();
            }
            ASSERT_EQ(ours.size(), standard.size());
            for (u32 i = 0; i < ours.size(); ++i)
                ASSERT_EQ(ours[i].id, standard[i].id) << step;
        }
    }
}

TEST(NavigationMerge, MergesPastSixteenBitIndicesAreRefused)
{
    const Source big(navigation_grid(256, 128)); // 32768 polygons, 33153 vertices
    LogLines log;
    Merged m({&big, &big}, {Matrix4x4::identity(), translation(300, 0)}, 0.1f);
    EXPECT_EQ(m.data, nullptr);
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_EQ(log.errors[0], "NavigationMesh: Cannot merge 2 navigation meshes: 65536 polygons and 66306 vertices, "
                             "at most 65534 of each fit");
    EXPECT_EQ(m.allocator.total_allocated(), 0u);
}

} // namespace navigation_merge_test
} // namespace ironfern
