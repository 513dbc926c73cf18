/*
 * Exercises a scene graph through its public calls: lookup, linking, detaching, linking to another
 * graph, motion between updates, copying and resizing. The fixture builds six nodes and updates
 * them once, so its tests start with valid world matrices and no dirty bits. Many tests then
 * follow one pattern: take a snapshot of the worlds, change the structure, mark everything dirty,
 * update, and compare. That recomputation is what shows whether the local poses were rewritten
 * correctly, since the stored worlds alone could look right while the locals were stale.
 */
#include "scene/scene_graph.h"

#include "support/scene_graph_fixture.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace ironfern {
namespace {

using test::max_difference;
using test::oracle_matrix;
using test::oracle_product;
using test::pose;
using test::same_bits;

// A chain 0 <- 1 <- 2 <- 3 with a sibling branch 4 under 0 and 5 under 4, poses turned and scaled. Scales are
// uniform: a non-uniform scale above a turned child shears, and a pose cannot hold a shear.
class SceneGraphTest : public ::testing::Test {
protected:
    // Parents have lower indexes than their children, which the update needs because it goes
    // through the nodes in index order. Scales grow with the index, from 1.25 at node 1 to 2.25 at
    // node 5, while the root has 2, so a matrix built with the wrong parent does not match by
    // chance.
    SceneGraphTest()
    {
        const u32 parents[6] = {0, 0, 1, 2, 0, 4};
        for (u32 i = 0; i < 6; ++i) {
            const f32 s = i == 0 ? 1.0f : 1.0f + 0.25f * f32(i);
            graph.local[i] = pose({0.3f * f32(i), 1.0f, 0.5f}, 0.6f * f32(i + 1), {f32(i), 2.0f - f32(i), 0.5f},
                                  i == 0 ? Vector3{2.0f, 2.0f, 2.0f} : Vector3{s, s, s});
            graph.links[i] = make_link(i == 0 ? 0 : 1, parents[i]);
            // Ids run from 100 to 105, so id 101 names node 1 and id 104 names node 4.
            graph.names[i] = IdString32::from_id(100 + i);
        }
        // Setting the locals directly marks nothing, so all bits are set by hand before the first
        // update.
        graph.dirty.set_all();
        graph.update();
    }

    ~SceneGraphTest() override {}

    // Returns a copy, so the values survive later updates that overwrite graph.world in place.
    std::vector<Matrix4x4> worlds() const { return {graph.world, graph.world + graph.node_count}; }

    // The snapshot must hold at least node_count matrices; its size is not checked, so take it
    // before a change that keeps the count.
    void expect_worlds_near(const std::vector<Matrix4x4> &before, f32 tolerance)
    {
        for (u32 i = 0; i < graph.node_count; ++i)
            EXPECT_LT(max_difference(graph.world[i], before[i]), tolerance)
                << "node " << i << ": " << test::text_of(graph.world[i]) << " was " << test::text_of(before[i]);
    }

    // Declared before the graph so that it is constructed first and destroyed last: the graph's
    // arrays are returned to it.
    test::TestAllocator allocator{"scene_graph_test"};
    SceneGraph graph{6, allocator};
};

TEST_F(SceneGraphTest, LookupsFindTheFirstNodeOfANameAndMinusOneOtherwise)
{
    // Nodes 1 and 3 now share id 101, and the lookup must give the lower index.
    graph.names[3] = graph.names[1];
    EXPECT_EQ(graph.node_index(IdString32::from_id(101)), 1);
    EXPECT_EQ(graph.node_index(IdString32::from_id(999)), -1);
    const NodeRef ref = graph.find_node(IdString32::from_id(104));
    EXPECT_EQ(ref.scene_graph, &graph);
    EXPECT_EQ(ref.index, 4);
    EXPECT_EQ(graph.node_ref(2).index, 2);
    SceneGraph empty(0, allocator);
    EXPECT_EQ(empty.node_index(IdString32::from_id(0)), -1);
    // With no nodes there is nothing to keep, so the pointer stays null even though the option was
    // switched on.
    empty.set_keep_last_world(true);
    EXPECT_EQ(empty.last_world, nullptr);
}

TEST_F(SceneGraphTest, LinkingAndDetachingKeepEveryWorldMatrix)
{
    const std::vector<Matrix4x4> before = worlds();
    struct Step {
        const char *what;
        bool link; // link child under parent; otherwise detach child
        u32 child;
        u32 parent;
    };
    // The steps build on each other. After the first, node 5 hangs under 2; detaching 2 then takes
    // 3 and 5 along without moving them, and detaching 5 has to work below an already detached
    // parent. At the end 2 is linked again while 5 is still detached.
    const Step steps[] = {
        {"move the other branch's tail under the chain", true, 5, 2},
        {"detach the middle of the chain", false, 2, 0},
        {"detach a node whose parent chain ends at a detached node", false, 5, 0},
        {"link the detached node under the root", true, 2, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(s.link ? graph.link_node(s.child, s.parent) : graph.detach_node(s.child));
        // Linking rewrites the local pose to fit the unchanged world matrix, so there is nothing
        // to recompute.
        EXPECT_FALSE(graph.dirty.any()) << "no dirty bit is set";
        // The whole graph recomputed from the new locals lands where it was.
        graph.dirty.set_all();
        graph.update();
        expect_worlds_near(before, 1e-5f);
    }
    EXPECT_EQ(graph.link_kind_of(5), u32(LINK_DETACHED));
    EXPECT_EQ(graph.parent_of(5), 2u) << "the kept parent";
    // Reattaching needs no parent argument: detaching left index 2 in the link, and the local pose
    // is worked out again relative to that node.
    ASSERT_TRUE(graph.reattach_node(5));
    EXPECT_EQ(graph.links[5], make_link(LINK_PARENT, 2));
    graph.dirty.set_all();
    graph.update();
    expect_worlds_near(before, 1e-5f);
    EXPECT_FALSE(graph.reattach_node(5)) << "only a detached node is re-attached";
    EXPECT_TRUE(graph.detach_node(0)) << "a root stays as it is";
    EXPECT_EQ(graph.link_kind_of(0), u32(LINK_ROOT));
}

TEST_F(SceneGraphTest, LinksThatTheSweepsCouldNotFollowAreRefused)
{
    test::ErrorRecorder recorder;
    const std::vector<u32> links_before(graph.links, graph.links + 6);
    const LocalTransform local_before = graph.local[1];
    struct Case {
        u32 child;
        u32 parent;
        const char *error;
    };
    // Node 3 is both a descendant of 1 and later than it, and the descendant message is the one
    // expected, so that test has to come before the order test. Node 5 hangs under 4, not under 1,
    // and so fails on order alone.
    const Case cases[] = {
        {1, 1, "Unit: link_node: node 1 cannot be linked under node 1, which is the node itself or one of its "
               "descendants"},
        {1, 3, "Unit: link_node: node 1 cannot be linked under node 3, which is the node itself or one of its "
               "descendants"},
        {1, 5, "Unit: link_node: node 1 cannot be linked under node 5: a parent must come before its children in "
               "the scene graph"},
        {6, 0, "Unit: link_node: node index 6 is out of range, the scene graph has 6 nodes"},
        {0, 7, "Unit: link_node: node index 7 is out of range, the scene graph has 6 nodes"},
    };
    for (const Case &c : cases) {
        // Cleared for each case so that the size check below proves exactly one error per refused
        // call.
        recorder.errors.clear();
        EXPECT_FALSE(graph.link_node(c.child, c.parent));
        ASSERT_EQ(recorder.errors.size(), 1u);
        EXPECT_EQ(recorder.errors[0], c.error);
    }
    // A refused link must leave no trace, so the checks have to finish before the link or the
    // local pose is written.
    EXPECT_EQ(std::vector<u32>(graph.links, graph.links + 6), links_before);
    EXPECT_EQ(std::memcmp(&graph.local[1], &local_before, sizeof(local_before)), 0);
    EXPECT_FALSE(graph.detach_node(9));
    EXPECT_TRUE(recorder.asserts.empty());
}

TEST_F(SceneGraphTest, UnlinkingFromAParentGraphLeavesLinkedNodesWhereTheyWere)
{
    SceneGraph other(2, allocator);
    other.local[0] = pose({0.0f, 0.0f, 1.0f}, 1.0f, {10.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f});
    other.local[1] = pose({1.0f, 0.0f, 0.0f}, 0.5f, {0.0f, 3.0f, 0.0f}, {-2.0f, -2.0f, -2.0f});
    other.links[0] = make_link(0, 0);
    other.links[1] = make_link(1, 0);
    other.dirty.set_all();
    other.update();

    graph.local[0] = LocalTransform::identity();
    ASSERT_TRUE(graph.link_to_graph(0, other, 1));
    // The graph points straight at the other graph's world array instead of copying it, so that
    // array must stay alive while the two are linked.
    EXPECT_EQ(graph.parent_world, other.world);
    graph.mark_dirty(0);
    BitArray changed(allocator);
    graph.update(&changed);
    EXPECT_TRUE(same_bits(graph.world[0], oracle_product(oracle_matrix(graph.local[0]), other.world[1])));
    // All six nodes hang below node 0 directly or through others, so one dirty bit reports the
    // whole graph.
    EXPECT_EQ(test::nodes_of(changed, 6), (std::vector<u32>{0, 1, 2, 3, 4, 5}));

    const Matrix4x4 last = graph.world[0];
    graph.unlink_from_graph();
    EXPECT_EQ(graph.parent_world, nullptr);
    EXPECT_EQ(graph.links[0], make_link(LINK_ROOT, 1)) << "kind 0, parent bits kept";
    // The linked node's world matrix becomes its local pose, since a root has no parent to be
    // relative to. Here it carries the -2 scale of the other graph's node 1. from_matrix gives the
    // same bits for the same input, so a byte comparison works.
    const LocalTransform expected = LocalTransform::from_matrix(last);
    EXPECT_EQ(std::memcmp(&graph.local[0], &expected, sizeof(expected)), 0);
    EXPECT_FALSE(graph.dirty.any());

    test::ErrorRecorder recorder;
    // The other graph has two nodes, so index 2 is the first one out of range.
    EXPECT_FALSE(graph.link_to_graph(0, other, 2));
    EXPECT_EQ(recorder.errors.size(), 1u);
}

// A graph copied from outside data may hold linked nodes whose parent index means nothing in the graph it is then
// linked to: they become roots where they stand, so the linked sweep stays inside the parent's one node.
TEST_F(SceneGraphTest, LinkingRootsEveryOtherLinkedNodeWhoseParentLiesPastTheParentGraph)
{
    SceneGraph one(1, allocator);
    one.local[0] = pose({0.0f, 0.0f, 1.0f}, 0.5f, {4.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f});
    one.links[0] = make_link(LINK_ROOT, 0);
    one.dirty.set_all();
    one.update();

    // The parent graph has one node, so index 5 lies past its world array while index 0 on node 3
    // is valid.
    graph.links[4] = make_link(LINK_LINKED, 5);
    graph.links[3] = make_link(LINK_LINKED, 0);
    const Matrix4x4 stood = graph.world[4];
    test::ErrorRecorder recorder;
    ASSERT_TRUE(graph.link_to_graph(0, one, 0));
    ASSERT_EQ(recorder.errors.size(), 1u);
    EXPECT_NE(recorder.errors[0].find("node 4 follows node 5 of a parent graph of 1 nodes"), std::string::npos)
        << recorder.errors[0];
    EXPECT_EQ(graph.links[4], make_link(LINK_ROOT, 5));
    EXPECT_EQ(graph.links[3], make_link(LINK_LINKED, 0)) << "a parent inside the graph is kept";
    // Node 3 gets its new place although the test marks nothing dirty, as linked nodes are
    // recomputed whether dirty or not.
    graph.update();
    EXPECT_LT(max_difference(graph.world[4], stood), 1e-4f);
    EXPECT_TRUE(same_bits(graph.world[3], oracle_product(oracle_matrix(graph.local[3]), one.world[0])));
}

TEST_F(SceneGraphTest, DeltaMotionReportsTheShortWayRound)
{
    // Switching this on starts last_world as a copy of the current worlds, so without an update in
    // between the motion is zero.
    graph.set_keep_last_world(true);
    const DeltaMotion still = graph.delta_motion(3, 0.5f);
    EXPECT_EQ(still.linear.x, 0.0f);
    EXPECT_EQ(still.angular.z, 0.0f);

    // Three quarter turns about z within one step of 0.5 s, and a move of (1, -2, 4).
    SceneGraph g(1, allocator);
    g.links[0] = make_link(0, 0);
    g.local[0] = pose({0.0f, 0.0f, 1.0f}, 0.2f, {1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f});
    g.mark_dirty(0);
    g.update();
    // The order matters: the first pose must be in world before keeping starts, and the second
    // update then moves it to last_world before writing the new one.
    g.set_keep_last_world(true);
    g.local[0] = pose({0.0f, 0.0f, 1.0f}, 0.2f + 1.5f * 3.14159265f, {2.0f, -1.0f, 5.0f}, {1.0f, 1.0f, 1.0f});
    g.mark_dirty(0);
    g.update();
    const DeltaMotion m = g.delta_motion(0, 0.5f);
    // The move divided by the step: (1, -2, 4) / 0.5 = (2, -4, 8).
    EXPECT_NEAR(m.linear.x, 2.0f, 1e-5f);
    EXPECT_NEAR(m.linear.y, -4.0f, 1e-5f);
    EXPECT_NEAR(m.linear.z, 8.0f, 1e-5f);
    EXPECT_NEAR(m.angular.x, 0.0f, 1e-4f);
    EXPECT_NEAR(m.angular.y, 0.0f, 1e-4f);
    // A turn of +270 degrees ends where -90 degrees does, so the shorter one is reported: -pi/2
    // over 0.5 s, about -3.14 radians per second.
    EXPECT_NEAR(m.angular.z, -3.14159265f / 2 / 0.5f, 1e-4f);

    // A step of zero gives zero motion instead of a division by zero.
    const DeltaMotion zero_step = g.delta_motion(0, 0.0f);
    EXPECT_EQ(zero_step.linear.x, 0.0f);
    g.set_keep_last_world(false);
    EXPECT_EQ(g.last_world, nullptr);
    EXPECT_EQ(g.delta_motion(0, 0.5f).linear.x, 0.0f);
}

TEST_F(SceneGraphTest, TransformByMovesWorldsAndRootLocalsButNotDirtyBits)
{
    graph.set_keep_last_world(true);
    // Gives the graph a second node whose local pose is a world pose; it has to be moved just like
    // the root's.
    graph.detach_node(4);
    const std::vector<Matrix4x4> before = worlds();
    const Matrix4x4 m = oracle_matrix(pose({1.0f, 1.0f, 1.0f}, 0.7f, {5.0f, -5.0f, 1.0f}, {2.0f, 2.0f, 2.0f}));
    graph.transform_by(m);
    EXPECT_FALSE(graph.dirty.any());
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_LT(max_difference(graph.world[i], oracle_product(before[i], m)), 1e-5f);
        // The previous matrices move too, so the jump does not show up as motion between two
        // updates.
        EXPECT_LT(max_difference(graph.last_world[i], oracle_product(before[i], m)), 1e-5f);
    }
    // Recomputing from the locals gives the same: the roots (0 and the detached 4) took the pose.
    const std::vector<Matrix4x4> moved = worlds();
    // Had a child's local pose also taken the transform, it would be applied twice here, once by
    // the child and once through its parent.
    graph.dirty.set_all();
    graph.update();
    expect_worlds_near(moved, 1e-4f);
}

TEST_F(SceneGraphTest, WorldScaleTakesTheParentsSignedScaleForKindOneOnly)
{
    graph.local[0].scale = {2.0f, 3.0f, -4.0f}; // a mirroring root
    graph.mark_dirty(0);
    graph.update();
    // The root's world matrix is split into scale and rotation again, and a mirror comes back with
    // all three signs negative. The one negative z of (2, 3, -4) therefore reads as (-2, -3, -4),
    // which multiplies the given (1, 1, 1).
    const Vector3 s = graph.world_scale(1, {1.0f, 1.0f, 1.0f});
    EXPECT_NEAR(s.x, -2.0f, 1e-5f);
    EXPECT_NEAR(s.y, -3.0f, 1e-5f);
    EXPECT_NEAR(s.z, -4.0f, 1e-5f);
    const Vector3 root = graph.world_scale(0, {5.0f, 6.0f, 7.0f});
    EXPECT_EQ(root.x, 5.0f);
    EXPECT_EQ(root.z, 7.0f);
}

TEST_F(SceneGraphTest, CopiesStartUnregisteredCleanAndResizeDropsLastWorld)
{
    // Leaves a pending mark on the source, to show that a copy does not take it over.
    graph.mark_dirty(2);
    SceneGraph copy(graph, allocator);
    EXPECT_EQ(copy.node_count, 6u);
    EXPECT_EQ(copy.render_handle, SceneGraph::NO_RENDER_HANDLE);
    EXPECT_EQ(copy.reflection_stream, nullptr);
    EXPECT_EQ(copy.parent_world, nullptr);
    EXPECT_FALSE(copy.dirty.any());
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_TRUE(same_bits(copy.world[i], graph.world[i]));
        EXPECT_EQ(copy.links[i], graph.links[i]);
        EXPECT_EQ(copy.names[i], graph.names[i]);
    }
    copy.set_keep_last_world(true);
    copy.resize(6);
    EXPECT_NE(copy.last_world, nullptr) << "same count: nothing happens";
    copy.resize(3);
    EXPECT_EQ(copy.node_count, 3u);
    EXPECT_EQ(copy.last_world, nullptr);
    // Three nodes and six nodes both fit in one 32-bit word, so the count is the same after
    // copy_from below.
    EXPECT_EQ(copy.dirty.bit_count(), 32u);
    EXPECT_FALSE(copy.dirty.any());
    copy.copy_from(graph);
    EXPECT_EQ(copy.node_count, 6u);
    EXPECT_EQ(copy.dirty.bit_count(), 32u);
}

TEST(SceneGraph, MoreNodesThanTheParentIndexReachesIsRefused)
{
    test::TestAllocator allocator("scene_graph_test");
    test::ErrorRecorder recorder;
    SceneGraph g(SceneGraph::MAX_NODES + 1, allocator);
    EXPECT_EQ(g.node_count, 0u);
    ASSERT_EQ(recorder.asserts.size(), 1u);
    EXPECT_EQ(recorder.asserts[0], "Unit: a scene graph holds at most 65536 nodes");
    // The refused graph is an empty one that can still be updated, and no block was allocated for
    // it even while it is alive.
    g.update();
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(SceneGraph, ArraysAreSixteenByteAlignedAndFreed)
{
    test::TestAllocator allocator("scene_graph_test");
    {
        // Five links take 20 bytes, so an array placed right behind them without padding would
        // miss the 16-byte boundary.
        SceneGraph g(5, allocator);
        g.set_keep_last_world(true);
        for (const void *p : {static_cast<const void *>(g.local), static_cast<const void *>(g.world),
                              static_cast<const void *>(g.last_world), static_cast<const void *>(g.links),
                              static_cast<const void *>(g.names)})
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

} // namespace
} // namespace ironfern
