// The triangle tree's box query on a hand-built tree: touching boxes, empty leaves, escapes past missed subtrees,
// malformed escapes and items naming triangles the geometry does not have.
#include "render/triangle_tree.h"

#include "foundation/memory.h"
#include "writers/scene_resource_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace ironfern {
namespace {

// Copied byte for byte into the block, so it must stay 32 bytes: six floats and two integers. In a
// leaf, first and end are a half-open range of items. In an inner node, first is the negated index
// of the node after its subtree: -4 in node 1 leads to node 4.
struct NodeDesc {
    f32 min[3], max[3];
    i32 first, end;
};

std::vector<u8> tree_block(const std::vector<NodeDesc> &nodes, const std::vector<u32> &items)
{
    std::vector<u8> block(12 + nodes.size() * 32 + items.size() * 4);
    // Node count, offset of the nodes, offset of the items. For the five sample nodes the items
    // start at 12 + 5 * 32 = 172.
    const u32 header[3] = {u32(nodes.size()), 12, u32(12 + nodes.size() * 32)};
    std::memcpy(block.data(), header, 12);
    for (size_t i = 0; i < nodes.size(); ++i)
        std::memcpy(block.data() + 12 + i * 32, &nodes[i], 32);
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!items.empty())
        std::memcpy(block.data() + header[2], items.data(), items.size() * 4);
    return block;
}

// Root over [0, 4]^3; inner node 1 over [0, 2]^3 with leaves 2 ([0, 1]^3, items 0-1) and 3 ([1, 2]^3, empty);
// leaf 4 over [3, 4]^3 with items 2-3.
std::vector<NodeDesc> sample_nodes()
{
    // Parents come before their children, so the walk only ever moves forward. The root's -5
    // equals the node count, which ends it.
    return {{{0, 0, 0}, {4, 4, 4}, -5, 0},
            {{0, 0, 0}, {2, 2, 2}, -4, 0},
            {{0, 0, 0}, {1, 1, 1}, 0, 2},
            {{1, 1, 1}, {2, 2, 2}, 2, 2},
            {{3, 3, 3}, {4, 4, 4}, 2, 4}};
}
// Item 11 also has bits 27 and 28 set as flags. The query returns items with their flags in place.
const std::vector<u32> SAMPLE_ITEMS = {10, 11 | (3u << 27), 12, 13};

TEST(TriangleTree, BoxTable)
{
    struct Case {
        const char *what;
        f32 box[6];
        std::vector<u32> items;
    };
    // Touching counts as meeting: a box ending at x = 0 still finds the first leaf, which starts
    // there. The box at 1.5 reaches leaf 3, whose range 2 to 2 holds nothing. The box at 3.5
    // misses node 1 and follows its escape to leaf 4.
    const Case cases[] = {
        {"everything", {-1, -1, -1, 5, 5, 5}, {10, 11 | (3u << 27), 12, 13}},
        {"touching the first leaf's face", {-1, -1, -1, 0, 0.5f, 0.5f}, {10, 11 | (3u << 27)}},
        {"only the empty leaf adds nothing", {1.5f, 1.5f, 1.5f, 1.9f, 1.9f, 1.9f}, {}},
        {"a missed inner node skips to the last leaf", {3.5f, 3.5f, 3.5f, 3.6f, 3.6f, 3.6f}, {12, 13}},
        {"apart on z only", {0, 0, 4.01f, 4, 4, 5}, {}},
    };
    const std::vector<u8> block = tree_block(sample_nodes(), SAMPLE_ITEMS);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Array<u32> out(*default_allocator());
        TriangleTree::query_box(out, block.data(), c.box, 100);
        EXPECT_EQ(std::vector<u32>(out.begin(), out.end()), c.items);
    }
}

TEST(TriangleTree, MalformedEscapesEndTheWalkAndStrangeItemsAreSkipped)
{
    const f32 miss_first_subtree[6] = {3.5f, 3.5f, 3.5f, 3.6f, 3.6f, 3.6f};
    // From node 1, -1 leads back to node 1 and would loop for ever, -6 leads past the five nodes,
    // and INT32_MIN has no positive counterpart in 32 bits.
    for (i32 escape : {-1, -6, INT32_MIN}) {
        SCOPED_TRACE(escape);
        std::vector<NodeDesc> nodes = sample_nodes();
        nodes[1].first = escape; // node 1 misses the box, so its escape is followed
        const std::vector<u8> block = tree_block(nodes, SAMPLE_ITEMS);
        Array<u32> out(*default_allocator());
        TriangleTree::query_box(out, block.data(), miss_first_subtree, 100);
        // Leaf 4 does meet this box, so an empty result shows that the walk stopped at the bad
        // escape instead of stepping on.
        EXPECT_EQ(out.size(), 0u);
    }
    // Items whose triangle index is not below the count are left out; the flag bits do not count.
    const std::vector<u8> block = tree_block(sample_nodes(), SAMPLE_ITEMS);
    const f32 all[6] = {-1, -1, -1, 5, 5, 5};
    Array<u32> out(*default_allocator());
    // With a count of 12, items 12 and 13 go. Item 11 stays although its raw value with flags is
    // 402653195, because only the index part is compared.
    TriangleTree::query_box(out, block.data(), all, 12);
    EXPECT_EQ(std::vector<u32>(out.begin(), out.end()), (std::vector<u32>{10, 11 | (3u << 27)}));
}

TEST(TriangleTree, AWrittenTreeFindsEveryTriangleWhoseBoundsMeetTheBox)
{
    // 300 small random triangles, 32-bit indices, positions after a two-float channel.
    test::UnitGeometryDesc geometry;
    geometry.channels = {{4, 1, 0, 0, 0}, {0, 2, 0, 0, 0}};
    // Two floats and then three for the position make 20 bytes, matching the vertex array of five
    // below.
    geometry.stride = 20;
    geometry.index_format = 1;
    std::mt19937 random(7);
    std::uniform_real_distribution<f32> unit(-1, 1);
    std::vector<std::array<f32, 6>> bounds;
    for (u32 t = 0; t < 300; ++t) {
        const f32 centre[3] = {unit(random) * 20, unit(random) * 20, unit(random) * 20};
        // Starts inside out, so the first corner sets both the minimum and the maximum.
        std::array<f32, 6> b = {1e30f, 1e30f, 1e30f, -1e30f, -1e30f, -1e30f};
        for (u32 corner = 0; corner < 3; ++corner) {
            f32 vertex[5] = {0, 0};
            for (int k = 0; k < 3; ++k) {
                vertex[2 + k] = centre[k] + unit(random);
                b[k] = std::min(b[k], vertex[2 + k]);
                b[k + 3] = std::max(b[k + 3], vertex[2 + k]);
            }
            const u8 *p = reinterpret_cast<const u8 *>(vertex);
            geometry.vertex_data.insert(geometry.vertex_data.end(), p, p + sizeof vertex);
            // No vertex is shared: triangle t owns vertices 3t to 3t + 2, which gives 900 indices
            // for 300 triangles.
            const u32 index = 3 * t + corner;
            const u8 *i = reinterpret_cast<const u8 *>(&index);
            geometry.index_data.insert(geometry.index_data.end(), i, i + 4);
        }
        bounds.push_back(b);
    }
    geometry.index_count = 900;
    const std::vector<u8> block = test::write_triangle_tree(geometry, 4);
    for (int q = 0; q < 50; ++q) {
        const f32 c[3] = {unit(random) * 20, unit(random) * 20, unit(random) * 20}, h = 3;
        const f32 box[6] = {c[0] - h, c[1] - h, c[2] - h, c[0] + h, c[1] + h, c[2] + h};
        Array<u32> out(*default_allocator());
        TriangleTree::query_box(out, block.data(), box, 300);
        // The items carry no flags here, so they compare directly with triangle numbers.
        const std::set<u32> found(out.begin(), out.end());
        EXPECT_EQ(found.size(), out.size()) << "no triangle twice";
        // Checked in one direction only: every triangle whose bounds meet the box must be found,
        // but extra ones are allowed, since a leaf that is reached gives all its items.
        for (u32 t = 0; t < 300; ++t) {
            bool meets = true;
            for (int k = 0; k < 3; ++k)
                meets = meets && bounds[t][k] <= box[k + 3] && bounds[t][k + 3] >= box[k];
            if (meets)
                EXPECT_TRUE(found.count(t)) << "query " << q << " triangle " << t;
        }
    }
}

} // namespace
} // namespace ironfern
