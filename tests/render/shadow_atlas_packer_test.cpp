// Packing square shadow regions into the atlas's unit square: exact fits, splits, handing regions back, running out
// of room and out of nodes.
#include "foundation/memory.h"
#include "render/shadow_atlas_packer.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

namespace ironfern {
namespace shadow_atlas_packer_test {

struct Packer {
    AtlasNodePool pool{*default_allocator()};
    AtlasNode root = AtlasNode::root();
    u32 atlas = 1024;

    // The leaf for a region of side texels, marked taken.
    AtlasNode *take(u32 side)
    {
        AtlasNode *leaf = AtlasNode::insert(&root, {side / f32(atlas), side / f32(atlas)}, pool);
        if (leaf)
            leaf->used = 1;
        return leaf;
    }
};

std::pair<f32, f32> origin(const AtlasNode *leaf)
{
    return {leaf->x, leaf->y};
}

TEST(ShadowAtlasPacker, TheWholeAtlasIsTheRootItself)
{
    Packer p;
    EXPECT_EQ(p.take(1024), &p.root);
    EXPECT_EQ(p.root.first_child, nullptr);
    EXPECT_EQ(p.pool.size(), 0u);
    EXPECT_EQ(p.take(1), nullptr);
}

TEST(ShadowAtlasPacker, QuartersFillTheQuadrantsThenNothingFits)
{
    Packer p;
    std::vector<std::pair<f32, f32>> origins;
    for (u32 i = 0; i < 4; ++i) {
        AtlasNode *leaf = p.take(512);
        ASSERT_NE(leaf, nullptr) << i;
        EXPECT_EQ(leaf->width, 0.5f);
        EXPECT_EQ(leaf->height, 0.5f);
        origins.push_back(origin(leaf));
    }
    EXPECT_EQ(origins, (std::vector<std::pair<f32, f32>>{{0, 0}, {0.5f, 0}, {0, 0.5f}, {0.5f, 0.5f}}));
    const u32 nodes = p.pool.size();
    EXPECT_EQ(p.take(512), nullptr);
    EXPECT_EQ(p.take(1), nullptr);
    EXPECT_EQ(p.root.used, 1) << "a full tree is marked so";
    EXPECT_EQ(p.pool.size(), nodes) << "refused requests split nothing";
}

TEST(ShadowAtlasPacker, ALargerRequestAfterASmallerOneFails)
{
    Packer p;
    ASSERT_NE(p.take(512), nullptr);
    EXPECT_EQ(p.take(1024), nullptr);
    ASSERT_NE(p.take(256), nullptr) << "a failed request leaves room for a smaller one";
}

TEST(ShadowAtlasPacker, ARegionHandedBackIsFoundAgain)
{
    Packer p;
    AtlasNode *kept = p.take(512);
    AtlasNode *returned = p.take(512);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(returned, nullptr);
    returned->used = 0; // its view had nothing to draw
    EXPECT_EQ(p.take(512), returned);
    // Handed back again, it is split for a smaller request.
    returned->used = 0;
    AtlasNode *smaller = p.take(256);
    ASSERT_NE(smaller, nullptr);
    EXPECT_EQ(origin(smaller), origin(returned));
}

TEST(ShadowAtlasPacker, RequestsNeedNotBeSquare)
{
    // Requests in atlas units need not be square: a 2:1 atlas gives a square view half the width and all the height.
    AtlasNodePool pool(*default_allocator());
    AtlasNode root = AtlasNode::root();
    AtlasNode *a = AtlasNode::insert(&root, {0.5f, 1.0f}, pool);
    ASSERT_NE(a, nullptr);
    a->used = 1;
    // The split follows the larger leftover: the width, so the halves lie side by side.
    AtlasNode *b = AtlasNode::insert(&root, {0.5f, 1.0f}, pool);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(origin(a), (std::pair<f32, f32>{0, 0}));
    EXPECT_EQ(origin(b), (std::pair<f32, f32>{0.5f, 0}));
    EXPECT_EQ(pool.size(), 2u);
}

TEST(ShadowAtlasPacker, TheInsertNeedingNode4097Fails)
{
    // Full-width strips of 1/4096: each takes one split (two nodes). With the root outside the pool, 2048 strips
    // spend it exactly; with the root taken from it, the 2048th strip gets node 4096 but not 4097.
    for (const bool root_from_pool : {false, true}) {
        // The allocator fills new blocks with a pattern, which acquire must not hand out.
        test::TestAllocator allocator;
        AtlasNodePool pool(allocator);
        AtlasNode outside = AtlasNode::root();
        AtlasNode *root = &outside;
        if (root_from_pool) {
            root = pool.acquire();
            ASSERT_NE(root, nullptr);
            EXPECT_TRUE(root->first_child == nullptr && root->second_child == nullptr && root->x == 0 && root->y == 0 &&
                        root->width == 0 && root->height == 0 && root->used == 0);
            *root = AtlasNode::root();
        }
        const AtlasRequest strip{1.0f, 1.0f / 4096};
        const u32 fitting = root_from_pool ? 2047 : 2048;
        for (u32 i = 0; i < fitting; ++i) {
            AtlasNode *leaf = AtlasNode::insert(root, strip, pool);
            ASSERT_NE(leaf, nullptr) << i;
            EXPECT_EQ(leaf->y, f32(i) / 4096) << i;
            leaf->used = 1;
        }
        EXPECT_EQ(AtlasNode::insert(root, strip, pool), nullptr) << root_from_pool;
        EXPECT_EQ(pool.size(), AtlasNodePool::CAPACITY) << root_from_pool;
        EXPECT_EQ(pool.acquire(), nullptr) << root_from_pool;
        EXPECT_EQ(allocator.allocations(), 1u) << "the pool never grows: nodes point at each other";
    }
}

TEST(ShadowAtlasPacker, ASplitThatGetsOneNodeLinksNone)
{
    AtlasNodePool pool(*default_allocator());
    while (pool.size() < AtlasNodePool::CAPACITY - 1)
        pool.acquire();
    AtlasNode root = AtlasNode::root();
    EXPECT_EQ(AtlasNode::insert(&root, {0.5f, 0.5f}, pool), nullptr);
    EXPECT_EQ(root.first_child, nullptr);
    // The root is still a free leaf: the whole atlas fits, and a second search walks no half-made split.
    EXPECT_EQ(AtlasNode::insert(&root, {0.5f, 0.5f}, pool), nullptr);
    EXPECT_EQ(AtlasNode::insert(&root, {1.0f, 1.0f}, pool), &root);
}

// Random power-of-two views, some handed back: every region has the requested size, lies in the atlas and overlaps no
// region still taken.
TEST(ShadowAtlasPacker, RegionsNeverOverlap)
{
    std::mt19937 rng(4096);
    for (u32 round = 0; round < 20; ++round) {
        Packer p;
        std::vector<AtlasNode *> taken;
        for (u32 i = 0; i < 200; ++i) {
            const u32 side = 1024u >> std::uniform_int_distribution<u32>(1, 6)(rng);
            AtlasNode *leaf = p.take(side);
            if (!leaf)
                break; // a run stops packing at its first failure
            const f32 size = side / 1024.0f;
            ASSERT_EQ(leaf->width, size);
            ASSERT_EQ(leaf->height, size);
            ASSERT_GE(leaf->x, 0.0f);
            ASSERT_GE(leaf->y, 0.0f);
            ASSERT_LE(leaf->x + size, 1.0f);
            ASSERT_LE(leaf->y + size, 1.0f);
            for (const AtlasNode *other : taken) {
                const bool apart = leaf->x + leaf->width <= other->x || other->x + other->width <= leaf->x ||
                                   leaf->y + leaf->height <= other->y || other->y + other->height <= leaf->y;
                ASSERT_TRUE(apart) << "round " << round << ", request " << i;
            }
            if (rng() % 4 == 0)
                leaf->used = 0;
            else
                taken.push_back(leaf);
        }
    }
}

} // namespace shadow_atlas_packer_test
} // namespace ironfern
