// The triangle tree's box query on a hand-built tree: touching boxes, empty leaves, escapes past missed subtrees,
// malformed escapes and items naming triangles the geometry does not have.
#include "render/triangle_tree.h"

#include "foundation/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ironfern {
namespace {

struct NodeDesc {
    f32 min[3], max[3];
    i32 first, end;
};

std::vector<u8> tree_block(const std::vector<NodeDesc> &nodes, const std::vector<u32> &items)
{
    std::vector<u8> block(12 + nodes.size() * 32 + items.size() * 4);
    const u32 header[3] = {u32(nodes.size()), 12, u32(12 + nodes.size() * 32)};
    std::memcpy(block.data(), header, 12);
    for (size_t i = 0; i < nodes.size(); ++i)
        std::memcpy(block.data() + 12 + i * 32, &nodes[i], 32);
    if (!items.empty())
        std::memcpy(block.data() + header[2], items.data(), items.size() * 4);
    return block;
}

// Root over [0, 4]^3; inner node 1 over [0, 2]^3 with leaves 2 ([0, 1]^3, items 0-1) and 3 ([1, 2]^3, empty);
// leaf 4 over [3, 4]^3 with items 2-3.
std::vector<NodeDesc> sample_nodes()
{
    return {{{0, 0, 0}, {4, 4, 4}, -5, 0},
            {{0, 0, 0}, {2, 2, 2}, -4, 0},
            {{0, 0, 0}, {1, 1, 1}, 0, 2},
            {{1, 1, 1}, {2, 2, 2}, 2, 2},
            {{3, 3, 3}, {4, 4, 4}, 2, 4}};
}
const std::vector<u32> SAMPLE_ITEMS = {10, 11 | (3u << 27), 12, 13};

TEST(TriangleTree, BoxTable)
{
    struct Case {
        const char *what;
        f32 box[6];
        std::vector<u32> items;
    };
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
    for (i32 escape : {-1, -6, INT32_MIN}) {
        SCOPED_TRACE(escape);
        std::vector<NodeDesc> nodes = sample_nodes();
        nodes[1].first = escape; // node 1 misses the box, so its escape is followed
        const std::vector<u8> block = tree_block(nodes, SAMPLE_ITEMS);
        Array<u32> out(*default_allocator());
        TriangleTree::query_box(out, block.data(), miss_first_subtree, 100);
        EXPECT_EQ(out.size(), 0u);
    }
    // Items whose triangle index is not below the count are left out; the flag bits do not count.
    const std::vector<u8> block = tree_block(sample_nodes(), SAMPLE_ITEMS);
    const f32 all[6] = {-1, -1, -1, 5, 5, 5};
    Array<u32> out(*default_allocator());
    TriangleTree::query_box(out, block.data(), all, 12);
    EXPECT_EQ(std::vector<u32>(out.begin(), out.end()), (std::vector<u32>{10, 11 | (3u << 27)}));
}

} // namespace
} // namespace ironfern
