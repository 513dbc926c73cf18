/*
 * Tests the functions that turn local poses and links into world matrices, called directly on a
 * graph's arrays. An oracle computes the expected matrices separately, and results are compared
 * bit for bit, so a change in the order of the arithmetic can fail here even if it is numerically
 * harmless. Besides the matrices, the tests check which nodes are reported as changed and that the
 * dirty bits end up cleared. In the bit arrays node n uses bit n + 1, and bit 0 tells whether any
 * node is set.
 */
#include "scene/scene_graph_update_kernels.h"

#include "scene/scene_graph.h"
#include "support/scene_graph_fixture.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace ironfern {
namespace {

using test::DirtyOracle;
using test::nodes_of;
using test::oracle_matrix;
using test::oracle_product;
using test::pose;
using test::same_bits;

// A small graph with every link kind:
//   0 root            1 under 0        2 under 1        3 under 0 (sibling of 1)
//   4 linked to node 1 of the parent graph            5 under 4
//   6 detached (kept parent 2)                        7 under 6
class KernelTest : public ::testing::Test {
protected:
    // The parent graph is brought up to date here because the linked sweep reads its world
    // matrices as they are and does not compute them.
    KernelTest()
    {
        const u32 links[8] = {make_link(0, 0), make_link(1, 0), make_link(1, 1), make_link(1, 0),
                              make_link(2, 1), make_link(1, 4), make_link(3, 2), make_link(1, 6)};
        for (u32 i = 0; i < 8; ++i) {
            // Node 3 is mirrored along z, so a negative determinant passes through the sweeps as
            // well.
            graph.local[i] = pose({0.2f, 0.3f + 0.1f * f32(i), 1.0f}, 0.4f * f32(i + 1), {f32(i), 1.0f, -2.0f},
                                  {1.0f + 0.1f * f32(i), 1.0f, i == 3 ? -1.0f : 1.0f});
            graph.links[i] = links[i];
            graph.names[i] = IdString32::from_id(i);
        }
        for (u32 i = 0; i < 3; ++i)
            parent.local[i] = pose({1.0f, 0.0f, 0.5f}, 1.1f * f32(i), {3.0f, f32(i), 0.0f}, {2.0f, 2.0f, 2.0f});
        parent.links[0] = make_link(0, 0);
        parent.links[1] = make_link(1, 0);
        parent.links[2] = make_link(1, 1);
        parent.dirty.set_all();
        // The changed array is optional; null means nobody wants the report.
        scene_graph_update_dirty(3, parent.local, parent.links, parent.world, parent.dirty, nullptr);
        // Start from garbage so that every write shows.
        for (u32 i = 0; i < 8; ++i)
            for (int k = 0; k < 16; ++k)
                graph.world[i].m[k] = 1000.0f + f32(16 * i + k);
    }

    test::TestAllocator allocator{"scene_graph_kernels"};
    SceneGraph parent{3, allocator};
    SceneGraph graph{8, allocator};
};

TEST_F(KernelTest, DirtySweepsRecomputeWhatTheRecursiveOracleSays)
{
    struct Case {
        const char *what;
        std::vector<u32> dirty;
        bool linked; // scene_graph_update_dirty_linked instead of scene_graph_update_dirty
        std::vector<u32> recomputed;
    };
    const Case cases[] = {
        {"nothing dirty: nothing written", {}, false, {}},
        {"only a parent dirty: it and its kind-1 descendants, not its sibling", {1}, false, {1, 2}},
        {"the root dirty: every kind-1 node below, not the detached branch", {0}, false, {0, 1, 2, 3}},
        {"a detached node follows nobody but takes its own children along", {2, 6}, false, {2, 6, 7}},
        // Its child still sees the parent's dirty bit and follows the linked node's matrix of the last pass.
        {"the plain sweep leaves a dirty linked node to the linked pass", {4}, false, {5}},
        {"the linked sweep recomputes linked nodes dirty or not", {}, true, {4, 5}},
        {"the linked sweep with a dirty parent", {1}, true, {1, 2, 4, 5}},
    };
    // Worlds are not reset between cases: what one case leaves behind is the starting state of the
    // next, and nodes that are not recomputed must keep it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        graph.dirty.clear_all();
        for (u32 n : c.dirty)
            graph.mark_dirty(n);
        // Must be built before the sweep, which overwrites the matrices and clears the dirty bits
        // the oracle depends on.
        DirtyOracle oracle(graph, c.linked ? parent.world : nullptr);
        // Checks the oracle against the handwritten list first, so that a mistake in the oracle
        // cannot hide the same mistake in the sweep.
        EXPECT_EQ(oracle.recomputed_nodes(), c.recomputed) << "the oracle disagrees with the table";
        BitArray changed(allocator);
        if (c.linked)
            scene_graph_update_dirty_linked(8, graph.local, graph.links, graph.world, graph.dirty, &changed,
                                            parent.world);
        else
            scene_graph_update_dirty(8, graph.local, graph.links, graph.world, graph.dirty, &changed);
        for (u32 i = 0; i < 8; ++i)
            EXPECT_TRUE(same_bits(graph.world[i], oracle.expected[i])) << "node " << i;
        // Reported: every recomputed node, plus what writers had marked.
        std::set<u32> reported(c.recomputed.begin(), c.recomputed.end());
        // The two sets can differ: with node 4 dirty in the plain sweep only node 5 is recomputed,
        // yet 4 and 5 are both reported.
        reported.insert(c.dirty.begin(), c.dirty.end());
        EXPECT_EQ(nodes_of(changed, 8), std::vector<u32>(reported.begin(), reported.end()));
        // With nothing to report the array may still have no bits at all, and then bit 0 must not
        // be read.
        EXPECT_EQ(changed.bit_count() ? changed.test(0) : false, !reported.empty());
        EXPECT_FALSE(graph.dirty.any()) << "every dirty bit is cleared";
    }
}

TEST_F(KernelTest, RandomGraphsAgreeWithTheOracleBitForBit)
{
    // A fixed seed makes a failing round repeat in the next run.
    std::mt19937 random(42);
    for (u32 round = 0; round < 50; ++round) {
        // Sizes run from 1 to 90 nodes, so the dirty bits span up to three 32-bit words and the
        // word boundaries get crossed.
        SceneGraph g(1 + random() % 90, allocator);
        // The 3 equals the node count of parent; a linked node with a higher index would make the
        // sweep read past its world array.
        test::fill_random_graph(g, random, 3);
        for (u32 i = 0; i < g.node_count; ++i)
            if (random() % 5 == 0)
                g.mark_dirty(i);
        const bool linked = round % 2 == 1;
        DirtyOracle oracle(g, linked ? parent.world : nullptr);
        oracle.recomputed_nodes();
        BitArray changed(allocator);
        if (linked)
            scene_graph_update_dirty_linked(g.node_count, g.local, g.links, g.world, g.dirty, &changed, parent.world);
        else
            scene_graph_update_dirty(g.node_count, g.local, g.links, g.world, g.dirty, &changed);
        for (u32 i = 0; i < g.node_count; ++i)
            ASSERT_TRUE(same_bits(g.world[i], oracle.expected[i])) << "round " << round << " node " << i;
    }
}

TEST_F(KernelTest, UpdateAllHangsEveryNodeNotOfKindOneUnderTheRootAndReportsNothing)
{
    const Matrix4x4 root = oracle_matrix(pose({0.0f, 0.0f, 1.0f}, 0.7f, {5.0f, 6.0f, 7.0f}, {2.0f, 2.0f, 2.0f}));
    // One mark is enough to show that the bits get cleared; the nodes are recomputed whether
    // marked or not.
    graph.mark_dirty(3);
    scene_graph_update_all(8, graph.local, graph.links, graph.world, graph.dirty, root);
    Matrix4x4 expected[8];
    for (u32 i = 0; i < 8; ++i) {
        const u32 kind = link_kind(graph.links[i]);
        // Nodes 0, 4 and 6 take the root matrix: the parent index in a linked or detached node's
        // link is ignored. A kind-1 parent has a lower index, so its expected matrix is already
        // filled in.
        expected[i] = oracle_product(oracle_matrix(graph.local[i]),
                                     kind == 1 ? expected[link_parent(graph.links[i])] : root);
        EXPECT_TRUE(same_bits(graph.world[i], expected[i])) << "node " << i;
    }
    EXPECT_FALSE(graph.dirty.any());
}

TEST_F(KernelTest, WorldSetKeepsTheWrittenMatrixAndTheOldScaleAndMovesTheChildren)
{
    graph.dirty.set_all();
    // Replaces the garbage with real matrices, since node 0's world is inverted below to get node
    // 1's local pose.
    scene_graph_update_dirty(8, graph.local, graph.links, graph.world, graph.dirty, nullptr);
    const LocalTransform old_local = graph.local[1];
    // Node 1 is put somewhere else, at a scale the local pose must not take over.
    const Matrix4x4 written =
        oracle_matrix(pose({1.0f, 1.0f, 0.0f}, 0.9f, {-4.0f, 2.0f, 8.0f}, {3.0f, 3.0f, 3.0f}));
    graph.world[1] = written;
    BitArray world_set(allocator);
    world_set.resize(BitArray::bits_for_nodes(8));
    // Bit 2 stands for node 1, and bit 0 says that the array is not empty.
    world_set.set(2);
    world_set.set(0);
    BitArray changed(allocator);
    scene_graph_update_world_set(1, 8, graph.local, graph.links, graph.world, graph.dirty, world_set, &changed);

    EXPECT_TRUE(same_bits(graph.world[1], written));
    // World is local times parent, so the local pose is the written matrix times the inverse of
    // the parent's world.
    const LocalTransform derived =
        LocalTransform::from_matrix(oracle_product(written, Matrix4x4::inverse(graph.world[0])));
    for (int k = 0; k < 9; ++k)
        EXPECT_FLOAT_EQ(graph.local[1].rotation.m[k], derived.rotation.m[k]);
    EXPECT_FLOAT_EQ(graph.local[1].position.x, derived.position.x);
    EXPECT_FLOAT_EQ(graph.local[1].position.z, derived.position.z);
    // Node 1 keeps its own scale of 1.1 in x although the written matrix has 3. Its local pose
    // therefore does not reproduce the written matrix, and a later dirty update of node 1 would
    // bring the old scale back.
    EXPECT_EQ(graph.local[1].scale.x, old_local.scale.x);
    EXPECT_EQ(graph.local[1].scale.y, old_local.scale.y);
    EXPECT_EQ(graph.local[1].scale.z, old_local.scale.z);
    // The child follows the matrix as written, including its scale of 3, and not one rebuilt from
    // node 1's local pose.
    EXPECT_TRUE(same_bits(graph.world[2], oracle_product(oracle_matrix(graph.local[2]), written)));
    EXPECT_EQ(nodes_of(changed, 8), (std::vector<u32>{1, 2}));
    EXPECT_FALSE(graph.dirty.any());
}

TEST_F(KernelTest, WorldSetUnderADegenerateParentKeepsTheOldLocalPose)
{
    graph.dirty.set_all();
    scene_graph_update_dirty(8, graph.local, graph.links, graph.world, graph.dirty, nullptr);
    // Node 0 squashed flat: its inverse would fill node 1's local pose with NaN or huge values.
    for (int k = 0; k < 3; ++k)
        graph.world[0].m[8 + k] = 0.0f;
    const LocalTransform old_local = graph.local[1];
    const Matrix4x4 written = oracle_matrix(pose({0.0f, 1.0f, 0.0f}, 0.3f, {1.0f, 2.0f, 3.0f}, {1.0f, 1.0f, 1.0f}));
    graph.world[1] = written;
    BitArray world_set(allocator);
    world_set.resize(32);
    // Bit 0 stays clear here, and node 1 is still expected to be handled.
    world_set.set(2);
    scene_graph_update_world_set(0, 8, graph.local, graph.links, graph.world, graph.dirty, world_set, nullptr);
    EXPECT_EQ(std::memcmp(&graph.local[1], &old_local, sizeof(old_local)), 0);
    EXPECT_TRUE(same_bits(graph.world[1], written));
    // Keeping the old local pose does not hold back the children: node 2 still moves with the
    // written matrix.
    EXPECT_TRUE(same_bits(graph.world[2], oracle_product(oracle_matrix(graph.local[2]), written)));
}

TEST(SceneGraphKernels, DirtyBitsComeInWholeWordsAndAnEmptyGraphDoesNothing)
{
    test::TestAllocator allocator("scene_graph_kernels");
    struct Case {
        u32 nodes;
        u32 bits;
    };
    // The extra bit 0 moves the limit down by one node: 31 nodes need 32 bits and fit in one word,
    // 32 nodes need 33 and take 64, and 65536 nodes need 65537, rounded up to 65568.
    const Case cases[] = {{1, 32}, {31, 32}, {32, 64}, {63, 64}, {64, 96}, {65536, 65568}};
    for (const Case &c : cases) {
        SceneGraph g(c.nodes, allocator);
        EXPECT_EQ(g.dirty.bit_count(), c.bits) << c.nodes << " nodes";
        EXPECT_EQ(BitArray::bits_for_nodes(c.nodes), c.bits);
    }
    SceneGraph empty(0, allocator);
    BitArray changed(allocator);
    scene_graph_update_dirty(0, empty.local, empty.links, empty.world, empty.dirty, &changed);
    scene_graph_update_all(0, empty.local, empty.links, empty.world, empty.dirty, Matrix4x4::identity());
    empty.update(&changed);
    // An empty graph returns before the report array is given a size.
    EXPECT_EQ(changed.bit_count(), 0u);
}

TEST(SceneGraphKernels, AParentAfterItsChildIsAnAssertAndTheNodeIsPlacedAsARoot)
{
    test::TestAllocator allocator("scene_graph_kernels");
    test::ErrorRecorder recorder;
    SceneGraph g(2, allocator);
    g.local[0] = pose({0.0f, 0.0f, 1.0f}, 0.5f, {1.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f});
    g.local[1] = pose({0.0f, 1.0f, 0.0f}, 0.5f, {0.0f, 1.0f, 0.0f}, {1.0f, 1.0f, 1.0f});
    // Writing the link directly goes around the order check in link_node. When the sweep reaches
    // node 0, the world of node 1 has not been computed yet, so node 0 is placed by its local pose
    // alone.
    g.links[0] = make_link(1, 1); // built in code the wrong way round
    g.links[1] = make_link(0, 0);
    g.dirty.set_all();
    g.update();
    ASSERT_FALSE(recorder.asserts.empty());
    EXPECT_EQ(recorder.asserts[0], "Unit: a scene-graph node's parent must come before it");
    EXPECT_TRUE(same_bits(g.world[0], oracle_matrix(g.local[0])));
}

} // namespace
} // namespace ironfern
