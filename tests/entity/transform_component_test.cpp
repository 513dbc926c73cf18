// The transform and scene-graph components together: the forest of instances, node-linked children, properties,
// world poses, render scene graphs, spawning, and random hierarchies checked against a double-precision oracle.
#include "entity/property_key.h"
#include "entity/scene_graph_component.h"
#include "entity/transform_component.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/temp_allocator.h"
#include "render/render_world_proxy.h"
#include "scene/scene_graph.h"
#include "writers/entity_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace ironfern {
namespace transform_component_test {

using Mat = std::array<double, 16>;

// Counts log messages for as long as it lives, so a test creates it just before the calls whose
// messages it wants to count. The sink holds this object's address, and the destructor clears the
// sink instead of restoring an earlier one, so two of these must not overlap.
struct LogCount {
    u32 warnings = 0, errors = 0;
    std::vector<std::string> lines;
    LogCount() { set_log_sink(&record, this); }
    ~LogCount() { set_log_sink(nullptr, nullptr); }
    // Static so that it can serve as a plain callback; the object arrives through the user
    // pointer. The comparisons add 0 or 1 to each counter.
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        LogCount &log = *static_cast<LogCount *>(user);
        log.warnings += level == LogLevel::Warning;
        log.errors += level == LogLevel::Error;
        log.lines.push_back(std::string(category) + ": " + text);
    }
};

// A turn about the y axis with uniform scale. The quaternion is in x, y, z, w order and uses half
// the angle, so angle 0 gives (0, 0, 0, 1), no rotation.
LocalTransform pose(f32 x, f32 y, f32 z, f32 angle = 0.0f, f32 scale = 1.0f)
{
    LocalTransform l = LocalTransform::identity();
    l.rotation = Matrix3x3::from_quaternion({0.0f, std::sin(angle / 2), 0.0f, std::cos(angle / 2)});
    l.position = {x, y, z};
    l.scale = {scale, scale, scale};
    return l;
}

// n nodes: node i (i > 0) under node (i - 1) / 2, each one step along y and turned a little; names 0x100 + i.
void fill_graph(SceneGraph &g)
{
    const u32 n = g.node_count;
    // A link holds the parent index in its upper 16 bits and the link kind in the lower ones. Node
    // 5 gets parent (5 - 1) / 2 = 2 and so the link 0x20001, while the root keeps 0. A parent
    // always has a lower index than its children.
    for (u32 i = 0; i < n; ++i) {
        g.local[i] = i ? pose(0.25f, 1.0f, 0.0f, 0.3f) : LocalTransform::identity();
        g.links[i] = i ? (((i - 1) / 2) << 16) | 1u : 0u;
        g.names[i] = IdString32::from_id(0x100 + i);
        g.world[i] = Matrix4x4::identity();
    }
}

// Vectors are rows here: each rotation row is multiplied by its own axis scale, and the position
// fills elements 12 to 14. Scale therefore applies before rotation, and rotation before
// translation.
Mat to_double(const LocalTransform &l)
{
    Mat m{};
    const double s[3] = {l.scale.x, l.scale.y, l.scale.z};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m[4 * r + c] = double(l.rotation.m[3 * r + c]) * s[r];
    m[12] = l.position.x, m[13] = l.position.y, m[14] = l.position.z, m[15] = 1.0;
    return m;
}

// With row vectors the left factor applies first, so a world matrix is product(local, parent), not
// the other way round.
Mat product(const Mat &a, const Mat &b)
{
    Mat out{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 4; ++k)
                out[4 * r + c] += a[4 * r + k] * b[4 * k + c];
    return out;
}

constexpr Mat IDENTITY = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

class TransformTest : public ::testing::Test {
protected:
    // The two components refer to each other. The graphs take the transforms in their constructor,
    // so the link back can be set only once both exist.
    TransformTest() { transforms.set_scene_graph_component(&graphs); }

    // The instance of a new entity (handles are plain numbers: without an entity manager all count as alive).
    u32 make(const LocalTransform &local = LocalTransform::identity())
    {
        // Writing through local() changes only the local pose; the world matrix follows with the
        // update call. Tests that assign a local pose directly have to make that call as well.
        const u32 i = transforms.create(next_entity++, 0);
        transforms.local(i) = local;
        transforms.update_world_transforms(i);
        return i;
    }
    u32 give_graph(u32 t, u32 nodes)
    {
        // The description is gone when this function returns, so tests reach the graph through the
        // returned scene-graph instance, never through the description.
        SceneGraph description(nodes);
        fill_graph(description);
        const u32 s = graphs.create(transforms.instance_owner(t).entity, 0);
        graphs.set_scene(s, &description);
        return s;
    }

    // Recursively, in doubles, from the local poses and the link arrays alone.
    Mat oracle(u32 i)
    {
        // Instance 0 stands for "no parent", which ends the recursion with the identity as the
        // parent matrix.
        const u32 p = transforms.parent(i);
        Mat parent = IDENTITY;
        if (p) {
            parent = oracle(p);
            const u32 node = transforms.parent_node(i);
            const u32 s = graphs.lookup(transforms.instance_owner(p).entity, 0);
            const SceneGraph *g = graphs.scene_graph(s);
            // The node counts only if the parent has a graph that contains it. Otherwise the child
            // hangs from the parent's own world matrix, the same fallback the component is
            // expected to take.
            if (node != TransformComponent::NO_NODE && g && node < g->node_count)
                parent = node_oracle(*g, node, parent);
        }
        return product(to_double(transforms.local(i)), parent);
    }
    static Mat node_oracle(const SceneGraph &g, u32 node, const Mat &entity_world)
    {
        // Link kind 1 means the node follows another node; any other kind places it directly under
        // the entity. In a graph from fill_graph, node 5 multiplies its own pose by those of nodes
        // 2 and 0, and then by the entity's world.
        const Mat parent = g.link_kind_of(node) == 1 ? node_oracle(g, g.parent_of(node), entity_world) : entity_world;
        return product(to_double(g.local[node]), parent);
    }
    static void expect_near(const Matrix4x4 &actual, const Mat &expected, const std::string &what)
    {
        // Relative to the matrix's largest element: a scaled chain makes every element of a row that large.
        double magnitude = 1.0;
        for (double v : expected)
            magnitude = std::max(magnitude, std::fabs(v));
        for (int k = 0; k < 16; ++k) {
            // The magnitude never drops below 1, so small matrices get an absolute tolerance of
            // 1e-5. A matrix whose largest element is 40 gets 4e-4.
            const double tolerance = 1e-5 * magnitude;
            ASSERT_NEAR(actual.m[k], expected[k], tolerance) << what << " element " << k;
        }
    }
    // Every instance and every node of every graph, and the forest's lists against the parent array.
    void expect_all_placed(const std::string &when)
    {
        // Slot 0 is the "none" value and is skipped. Slots of destroyed instances may still lie
        // within size(), hence the check for use.
        for (u32 i = 1; i < transforms.size(); ++i) {
            if (!transforms.instance_in_use(i))
                continue;
            const Mat world = oracle(i);
            expect_near(transforms.world(i), world, when + ", instance " + std::to_string(i));
            u32 listed = 0;
            // The sibling chain ends at 0. A child left in the list of a former parent shows up
            // here, because its parent entry no longer names i.
            for (u32 c = transforms.first_child(i); c; c = transforms.next_sibling(c), ++listed)
                ASSERT_EQ(transforms.parent(c), i) << when;
            if (const SceneGraph *g = graphs.scene_graph(graphs.lookup(transforms.instance_owner(i).entity, 0)))
                for (u32 n = 0; n < g->node_count; ++n)
                    expect_near(g->world[n], node_oracle(*g, n, world), when + ", node " + std::to_string(n));
        }
    }

    // The components take the allocator, the proxy and, for the graphs, the transforms by
    // reference, so those are declared ahead of their users. Entity numbers start at 1.
    ProxyAllocator allocator{"transform_test", *default_allocator(), 1};
    RenderWorldProxy proxy;
    TransformComponent transforms{proxy, allocator};
    SceneGraphComponent graphs{proxy, nullptr, transforms, allocator};
    u32 next_entity = 1;
};

TEST_F(TransformTest, ChildListsRunFromNewestAndChildrenStayWhereTheyAreWhenTheirParentGoes)
{
    const u32 a = make(pose(1, 0, 0, 0.5f, 2.0f)), b = make(), c = make(), d = make();
    ASSERT_TRUE(transforms.link(b, a, pose(0, 1, 0)));
    ASSERT_TRUE(transforms.link(c, a, pose(0, 0, 1, 1.0f)));
    u32 out[4] = {};
    // The return value is the full number of children even when the array is smaller. Here there
    // is room for one, so only the newest child, c, is written while the count is still 2.
    EXPECT_EQ(transforms.children(a, out, 1), 2u);
    EXPECT_EQ(out[0], transforms.instance_owner(c).entity);
    EXPECT_EQ(transforms.children(a, out, 4), 2u);
    EXPECT_EQ(out[1], transforms.instance_owner(b).entity);
    EXPECT_EQ(transforms.parent_entity(c), transforms.instance_owner(a).entity);

    ASSERT_TRUE(transforms.link(d, a, pose(2, 0, 0)));
    // Taken before the destroy, because these world matrices are what the orphaned children must
    // keep.
    const Matrix4x4 before[3] = {transforms.world(b), transforms.world(c), transforms.world(d)};
    transforms.destroy(a);
    const u32 kids[3] = {b, c, d};
    for (u32 k = 0; k < 3; ++k) {
        EXPECT_EQ(transforms.parent(kids[k]), 0u);
        EXPECT_EQ(transforms.parent_node(kids[k]), TransformComponent::NO_NODE);
        // Without a parent the local pose is the world pose, so both are compared with the same
        // saved matrix.
        const Matrix4x4 local = transforms.local(kids[k]).matrix();
        for (int e = 0; e < 16; ++e) {
            EXPECT_NEAR(transforms.world(kids[k]).m[e], before[k].m[e], 1e-5f);
            EXPECT_NEAR(local.m[e], before[k].m[e], 1e-5f);
        }
    }

    // Unlinking an instance without a parent only rewrites its local pose from its world matrix.
    transforms.local(b) = pose(9, 9, 9);
    transforms.unlink(b);
    // No update ran after the assignment above, so the world matrix still holds the old place. Its
    // y is the old local 1 times a's scale 2, which is 2, and unlinking must bring that back in
    // place of 9.
    EXPECT_NEAR(transforms.local(b).position.y, before[0].m[13], 1e-5f);
}

TEST_F(TransformTest, LinksUnderTheInstanceItselfOrADescendantAreRefused)
{
    const u32 a = make(), b = make(), c = make();
    ASSERT_TRUE(transforms.link(b, a, pose(1, 0, 0)));
    ASSERT_TRUE(transforms.link(c, b, pose(1, 0, 0)));
    LogCount log;
    // The first attempt links a to itself and the second to its grandchild c. Both would close a
    // loop, and each must log one error and leave a without a parent.
    EXPECT_FALSE(transforms.link(a, a, pose(0, 0, 0)));
    EXPECT_FALSE(transforms.link(a, c, pose(0, 0, 0)));
    EXPECT_EQ(log.errors, 2u);
    EXPECT_EQ(transforms.parent(a), 0u);
    // The hierarchy still updates (and ends).
    transforms.local(a) = pose(0, 5, 0);
    transforms.update_world_transforms(a);
    // The links offset only x, so a's new y of 5 must arrive at c unchanged.
    EXPECT_FLOAT_EQ(transforms.world(c).m[13], 5.0f);
}

TEST_F(TransformTest, NodeLinksFollowTheParentsGraphAndBadNodesFallBackToTheTransform)
{
    // A -> B -> C, C under node 2 of B's graph.
    const u32 a = make(pose(1, 2, 3, 0.4f)), b = make(), c = make();
    give_graph(b, 4);
    ASSERT_TRUE(transforms.link(b, a, pose(0, 1, 0, 0.7f, 2.0f)));
    ASSERT_TRUE(transforms.link_to_scene_graph(c, b, 2, pose(0.5f, 0, 0)));
    EXPECT_EQ(transforms.parent_node(c), 2u);
    // Only the top of the chain moves. The one update has to reach b, then b's graph, and only
    // then c, which depends on a node of that graph.
    transforms.local(a) = pose(-4, 0, 1, 1.1f);
    transforms.update_world_transforms(a);
    const SceneGraph *g = graphs.scene_graph(graphs.lookup(transforms.instance_owner(b).entity, 0));
    ASSERT_NE(g, nullptr);
    // Built from the graph's own stored node matrix, so this shows that c agrees with the graph as
    // it stands. The oracle check after it shows that the graph itself is right.
    const Matrix4x4 expected = [&] {
        Matrix4x4 out;
        const Matrix4x4 l = transforms.local(c).matrix();
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) {
                out.m[4 * r + k] = 0;
                for (int j = 0; j < 4; ++j)
                    out.m[4 * r + k] += l.m[4 * r + j] * g->world[2].m[4 * j + k];
            }
        return out;
    }();
    for (int e = 0; e < 16; ++e)
        EXPECT_NEAR(transforms.world(c).m[e], expected.m[e], 1e-5f);
    expect_all_placed("A -> B -> C");

    // Node indices past the graph, and a parent without a graph, hang the child under the parent's transform.
    const u32 d = make();
    // The graph has 4 nodes, so 99 is out of range. The link still succeeds, but the stored node
    // is NO_NODE.
    ASSERT_TRUE(transforms.link_to_scene_graph(d, b, 99, pose(1, 0, 0)));
    EXPECT_EQ(transforms.parent_node(d), TransformComponent::NO_NODE);
    ASSERT_TRUE(transforms.link_to_scene_graph(d, a, 0, pose(1, 0, 0)));
    EXPECT_EQ(transforms.parent_node(d), TransformComponent::NO_NODE);
    EXPECT_EQ(graphs.find_entity_slot(transforms.instance_owner(b).entity, 99), nullptr);
    EXPECT_EQ(graphs.find_entity_slot(0xabcdef, 0), nullptr);
    EXPECT_EQ(transforms.find_entity_slot(0xabcdef), nullptr);
    expect_all_placed("fallbacks");
}

TEST_F(TransformTest, NestedNodeLinksUpdateEachGraphOnce)
{
    // A chain of d entities, each under node 1 of the previous one's graph: one graph update per level.
    for (u32 depth : {2u, 6u, 12u}) {
        std::vector<u32> chain;
        for (u32 k = 0; k < depth; ++k) {
            chain.push_back(make());
            give_graph(chain.back(), 3);
            if (k) {
                ASSERT_TRUE(transforms.link_to_scene_graph(chain[k], chain[k - 1], 1, pose(0, 1, 0, 0.2f)));
            }
        }
        // Empties the refresh queue, which building the chain has filled, so the count below
        // covers only the single update of the chain's head.
        graphs.flush_render_transforms();
        transforms.local(chain[0]) = pose(1, 0, 0, 0.5f);
        transforms.update_world_transforms(chain[0]);
        // Each graph may be queued once, although its entity sits below every earlier graph in the
        // chain. The shorter chains from earlier rounds still exist but are not touched, so they
        // add nothing.
        EXPECT_EQ(graphs.render_refresh_count(), depth) << "depth " << depth;
        expect_all_placed("chain of " + std::to_string(depth));
        graphs.flush_render_transforms();
    }
}

TEST_F(TransformTest, Properties)
{
    const u32 i = make();
    TempAllocator scratch;
    const u32 rotation = property_key_from_path("rotation");
    // Rotations are written in radians and read back in degrees: 0.3 * 180 / pi is 17.188734, and
    // pi / 2 reads as 90.
    struct Case {
        f32 x, y, z;
        f32 read_x, read_y, read_z;
    } cases[] = {
        {0, 0, f32(M_PI / 2), 0, 0, 90},
        {0.3f, 0, 0, 17.188734f, 0, 0},
        {0, f32(M_PI / 2), 0, 0, 90, 0},
        {0, -f32(M_PI / 2), 0, 0, -90, 0},
    };
    for (const Case &c : cases) {
        const f32 radians[3] = {c.x, c.y, c.z};
        transforms.set_property(i, rotation, PropertyValue::float_array(radians, 3));
        const PropertyValue read = transforms.get_property(i, rotation, scratch);
        ASSERT_EQ(read.type, PropertyType::FloatArray);
        ASSERT_EQ(read.count, 3u);
        const f32 expected[3] = {c.read_x, c.read_y, c.read_z};
        for (int k = 0; k < 3; ++k) {
            EXPECT_TRUE(std::isfinite(read.floats[k])) << c.x << " " << c.y << " " << c.z;
            // At +-90 degrees of pitch only the pitch is defined, and asin is steep there: a float rounding of the
            // sine moves it by hundredths of a degree.
            const bool pitched = std::fabs(c.y) >= 1.0f;
            // When pitched, the other two axes have only to be finite, as checked above; their
            // values are not compared. The pitch itself gets the wider tolerance of 0.05 degrees.
            if (k == 1 || !pitched) {
                EXPECT_NEAR(read.floats[k], expected[k], pitched ? 0.05f : 1e-3f) << c.x << " " << c.y << " " << c.z << " axis " << k;
            }
        }
    }

    const f32 position[3] = {1, 2, 3}, scale[2] = {5, 5};
    transforms.set_property(i, property_key_from_path("position"), PropertyValue::float_array(position, 3));
    // Scale takes effect only as an array of three. The two-element array and the single number
    // are both ignored, so the read below still gives 1.
    transforms.set_property(i, property_key_from_path("scale"), PropertyValue::float_array(scale, 2));
    transforms.set_property(i, property_key_from_path("scale"), PropertyValue::from_float(5));
    // Setting the position updates the world matrix at once, with no separate update call.
    EXPECT_FLOAT_EQ(transforms.world(i).m[13], 2.0f);
    const PropertyValue read = transforms.get_property(i, property_key_from_path("scale"), scratch);
    ASSERT_EQ(read.count, 3u);
    EXPECT_EQ(read.floats[0], 1.0f);
    EXPECT_EQ(transforms.get_property(i, property_key_from_path("other"), scratch).type, PropertyType::None);

    // "parent_node": nothing without a parent; a name absent from the parent's graph hangs under its transform.
    const u32 parent = make(pose(0, 10, 0));
    give_graph(parent, 4);
    const u32 parent_node = property_key_from_path("parent_node");
    // Without a parent there is no graph to search, so the call must leave the instance as it is.
    transforms.set_property(i, parent_node, PropertyValue::string("x"));
    EXPECT_EQ(transforms.parent(i), 0u);
    ASSERT_TRUE(transforms.link(i, parent, transforms.local(i)));
    transforms.set_property(i, parent_node, PropertyValue::string("missing"));
    EXPECT_EQ(transforms.parent(i), parent);
    EXPECT_EQ(transforms.parent_node(i), TransformComponent::NO_NODE);
    // The parent's y of 10 plus the local 2 set above. The child keeps its local pose when the
    // node name is not found.
    EXPECT_FLOAT_EQ(transforms.world(i).m[13], 12.0f);
}

TEST_F(TransformTest, SetWorldPoseKeepsScaleAndLeavesAPoseUnderADegenerateParent)
{
    const u32 parent = make(pose(1, 0, 0, 0.3f, 2.0f)), child = make();
    ASSERT_TRUE(transforms.link(child, parent, pose(0, 1, 0, 0, 3.0f)));
    // The pose carries rotation and position only. The new local pose must undo the parent's turn,
    // shift and scale of 2 while leaving the child's own scale at 3.
    transforms.set_world_pose(child, {0, 0, std::sin(0.4f), std::cos(0.4f)}, {5, 6, 7});
    const Matrix4x4 &w = transforms.world(child);
    EXPECT_NEAR(w.m[12], 5.0f, 1e-4f);
    EXPECT_NEAR(w.m[14], 7.0f, 1e-4f);
    // The length of the first row is the world scale along x: the child's 3 times the parent's 2.
    EXPECT_NEAR(std::sqrt(w.m[0] * w.m[0] + w.m[1] * w.m[1] + w.m[2] * w.m[2]), 6.0f, 1e-4f);
    expect_all_placed("world pose");

    // With a parent scale of zero the parent matrix has no inverse, so no local pose could produce
    // the requested world pose. The call must then leave the local pose unchanged, byte for byte.
    transforms.local(parent).scale = {0, 0, 0};
    transforms.update_world_transforms(parent);
    const LocalTransform kept = transforms.local(child);
    transforms.set_world_pose(child, {0, 0, 0, 1}, {8, 8, 8});
    EXPECT_EQ(std::memcmp(&kept, &transforms.local(child), sizeof(kept)), 0);
    for (f32 v : transforms.world(child).m)
        EXPECT_TRUE(std::isfinite(v));
}

TEST_F(TransformTest, RenderSceneGraphsAreRequeuedByEveryMove)
{
    const u32 i = make();
    SceneGraph *g = transforms.render_scene_graph(i);
    ASSERT_NE(g, nullptr);
    // The first request creates the graph and queues it. A second one returns the same pointer
    // without queueing again, so the count stays at 1.
    EXPECT_EQ(transforms.render_scene_graph(i), g);
    EXPECT_EQ(transforms.render_refresh_count(), 1u);
    transforms.refresh_render_scene_graphs();
    EXPECT_EQ(transforms.render_refresh_count(), 0u);
    transforms.local(i) = pose(3, 0, 0);
    transforms.update_world_transforms(i);
    transforms.update_world_transforms(i);
    // The queue holds one entry per update, not per instance, so two updates of the same instance
    // count as two.
    EXPECT_EQ(transforms.render_refresh_count(), 2u);
    transforms.refresh_render_scene_graphs();
    // The graph receives the instance's world matrix only during the refresh, so this is read
    // after it.
    EXPECT_FLOAT_EQ(g->world[0].m[12], 3.0f);
    transforms.destroy(i);
}

TEST_F(TransformTest, SceneGraphPosesFindsAndReplacement)
{
    const u32 t = make(pose(0, 0, 5));
    const u32 s = give_graph(t, 5);
    SceneGraph *first = graphs.scene_graph(s);
    graphs.flush_render_transforms();

    graphs.set_local_pose(s, 3, pose(0, 2, 0));
    // The entity has no parent, so its local pose is also its world matrix and can stand in for it
    // here.
    const Mat expected = node_oracle(*first, 3, to_double(transforms.local(t)));
    expect_near(first->world[3], expected, "node 3");
    ASSERT_EQ(graphs.render_refresh_count(), 1u);
    EXPECT_EQ(graphs.render_refresh(0), s);
    // The graph has nodes 0 to 4, which makes 5 the first index past the end.
    graphs.set_local_pose(s, 5, pose(0, 2, 0));
    EXPECT_EQ(graphs.render_refresh_count(), 1u) << "a node past the graph is ignored";
    graphs.flush_render_transforms();
    EXPECT_EQ(graphs.find_node(s, IdString32::from_id(0x102)), 2u);
    EXPECT_EQ(graphs.find_node(s, IdString32::from_id(0x999)), 0xffffffffu);

    // Setting the scene again replaces the graph, and listeners let go of the old one first.
    struct Seen {
        std::vector<const SceneGraph *> released;
    } seen;
    // A lambda without captures converts to a plain function pointer, so its state comes in
    // through the user pointer. The same pair of function and pointer is used for removal.
    auto listener = [](void *user, Entity, SceneGraph *g) { static_cast<Seen *>(user)->released.push_back(g); };
    ASSERT_TRUE(graphs.add_release_listener(listener, &seen));
    SceneGraph description(2);
    fill_graph(description);
    graphs.set_scene(s, &description);
    ASSERT_EQ(seen.released.size(), 1u);
    // The old graph has been replaced by now, so its pointer is only compared and must not be read
    // through.
    EXPECT_EQ(seen.released[0], first);
    EXPECT_EQ(graphs.scene_graph(s)->node_count, 2u);
    graphs.destroy(s);
    EXPECT_EQ(seen.released.size(), 2u);
    // The record lives on this test's stack while the component belongs to the fixture and
    // outlives it, so the listener has to go before the test ends.
    graphs.remove_release_listener(listener, &seen);

    // An entity without a transform: the roots stay where their local poses put them. An unloaded scene: no graph.
    const u32 lone = graphs.create(next_entity++, 0);
    graphs.set_scene(lone, &description);
    expect_near(graphs.scene_graph(lone)->world[1], node_oracle(description, 1, IDENTITY), "no transform");
    LogCount log;
    // Naming a scene that is not loaded drops the graph the instance had and logs one warning.
    graphs.set_property(lone, property_key_from_path("scene"), PropertyValue::string("scenes/not_loaded"));
    EXPECT_EQ(graphs.scene_graph(lone), nullptr);
    EXPECT_EQ(log.warnings, 1u);
}

TEST_F(TransformTest, SpawnedEntitiesLinkByParentNodeName)
{
    // Nine rotation values come first, then the position at 9 to 11 and the scale at 12 to 14. The
    // root therefore sits at y = 4 and each child one step along x.
    const f32 root_pose[16] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 4, 0, 1, 1, 1, 0};
    const f32 child_pose[16] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0};
    std::vector<u8> data = test::transform_record(root_pose);
    // The three children cover a name that exists (0x102 is node 2 in fill_graph), a name no node
    // has, and no name at all.
    for (u32 name : {0x102u, 0x999u, 0xffffffffu}) {
        const std::vector<u8> r = test::transform_record(child_pose, name);
        data.insert(data.end(), r.begin(), r.end());
    }
    const Entity entities[4] = {100, 101, 102, 103};
    const u32 indices[4] = {0, 1, 2, 3}, ids[4] = {};
    transforms.spawn(entities, 4, indices, ids, data.data(), u32(data.size()));
    const u32 root = transforms.lookup(100, 0);
    // The graph has to be there before on_entities_spawned, which is where the node names are
    // looked up and the links made.
    give_graph(root, 4);
    // Parents are given as positions in the entities array, with 0xffffffff for none.
    const u32 parents[4] = {0xffffffffu, 0, 0, 0};
    transforms.on_entities_spawned(entities, 4, parents);
    EXPECT_EQ(transforms.parent_node(root), TransformComponent::NO_NODE);
    EXPECT_EQ(transforms.parent_node(transforms.lookup(101, 0)), 2u);
    EXPECT_EQ(transforms.parent_node(transforms.lookup(102, 0)), TransformComponent::NO_NODE);
    EXPECT_EQ(transforms.parent(transforms.lookup(103, 0)), root);
    expect_all_placed("spawned");

    LogCount log;
    // One byte short of the full data, which must be reported as a single error.
    transforms.spawn(entities, 4, indices, ids, data.data(), u32(data.size()) - 1);
    EXPECT_EQ(log.errors, 1u);
}

// Random forests of 1,000 instances, a quarter with 4-node graphs, under random edits; after each batch every world
// matrix matches the recursive oracle.
TEST_F(TransformTest, RandomHierarchiesMatchTheOracle)
{
    // The fixed seed repeats the same sequence of edits on each run with the same standard
    // library, so a failing batch can be reproduced.
    std::mt19937 random(56);
    auto uniform = [&](f32 lo, f32 hi) { return std::uniform_real_distribution<f32>(lo, hi)(random); };
    auto pick = [&](u32 n) { return std::uniform_int_distribution<u32>(0, n - 1)(random); };
    auto random_pose = [&] {
        // Scales stay near 1 because they multiply down the hierarchy; a wider range would make
        // deep chains grow or shrink sharply.
        return pose(uniform(-2, 2), uniform(-2, 2), uniform(-2, 2), uniform(-3, 3), uniform(0.9f, 1.1f));
    };
    std::vector<Entity> entities;
    for (u32 k = 0; k < 1000; ++k) {
        const u32 i = make(random_pose());
        entities.push_back(transforms.instance_owner(i).entity);
        if (k % 4 == 0)
            give_graph(i, 4);
    }
    // Destroyed entities stay in the list, so this draws again until it hits a live one. It ends
    // because each destroy below is followed by a new instance, which keeps 1,000 alive.
    auto live = [&] {
        for (;;) {
            const Entity e = entities[pick(u32(entities.size()))];
            if (const u32 i = transforms.lookup(e, 0))
                return i;
        }
    };
    LogCount log;
    u32 refused = 0;
    for (u32 batch = 0; batch < 8; ++batch) {
        for (u32 step = 0; step < 400; ++step) {
            const u32 op = pick(10);
            const u32 i = live();
            // Of the ten equally likely values, four link, two move, and unlinking, node poses,
            // world poses and replacement get one each.
            if (op < 4) {
                const u32 p = live();
                const bool by_node = graphs.lookup(transforms.instance_owner(p).entity, 0) && pick(2);
                // A link must be refused exactly when i is the chosen parent or one of its
                // ancestors. The walk upwards finds that out independently of the component's own
                // check.
                bool below = p == i;
                for (u32 q = transforms.parent(p); q; q = transforms.parent(q))
                    below = below || q == i;
                const bool linked = transforms.link_to_scene_graph(i, p, by_node ? pick(4) : 0xffffffffu,
                                                                   random_pose());
                EXPECT_EQ(linked, !below);
                refused += !linked;
            } else if (op < 6) {
                transforms.local(i) = random_pose();
                transforms.update_world_transforms(i);
            } else if (op == 6) {
                transforms.unlink(i);
            } else if (op == 7) {
                if (const u32 s = graphs.lookup(transforms.instance_owner(i).entity, 0))
                    graphs.set_local_pose(s, pick(4), random_pose());
            } else if (op == 8) {
                const LocalTransform l = random_pose();
                transforms.set_world_pose(i, Matrix3x3::to_quaternion(l.rotation), l.position);
            } else {
                // Whole entities go: the transform first, so node-linked children leave before the graph does.
                const Entity e = transforms.instance_owner(i).entity;
                transforms.destroy(i);
                graphs.destroy_all(e);
                // The replacement starts without a graph, so entities with graphs become rarer as
                // the batches go on.
                const u32 fresh = make(random_pose());
                entities.push_back(transforms.instance_owner(fresh).entity);
            }
        }
        // Collection runs before the comparison so that graph instances moved to other slots are
        // checked as well.
        for (u32 k = 0; k < 200; ++k) {
            transforms.gc_step();
            graphs.gc_step();
        }
        expect_all_placed("batch " + std::to_string(batch));
        // An ASSERT inside the helper leaves only the helper, so the test has to stop itself.
        if (HasFatalFailure())
            return;
    }
    // Guards against a sequence that never tried an invalid link. The next line then ties each
    // logged error to one refusal.
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(log.errors, refused);
}

// The pass remembers which scene-graph instance each entity had. A graph destroyed, its slot refilled by another
// entity's graph, a new graph in a new slot, a graph replaced in place: each child must follow its own parent's graph.
TEST_F(TransformTest, NodeLinkedChildrenFollowTheirParentsCurrentGraph)
{
    const u32 a = make(pose(1, 0, 0)), b = make(pose(0, 2, 0, 0.5f)), a_child = make(), b_child = make();
    const Entity a_entity = transforms.instance_owner(a).entity, b_entity = transforms.instance_owner(b).entity;
    give_graph(a, 4);
    // This graph has 6 nodes and the other has 4, so node 5 exists only here. A child resolved
    // against the wrong graph would end up in the wrong place.
    give_graph(b, 6);
    ASSERT_TRUE(transforms.link_to_scene_graph(a_child, a, 3, pose(0, 0, 1)));
    ASSERT_TRUE(transforms.link_to_scene_graph(b_child, b, 5, pose(0, 0, 1, 0.3f)));
    expect_all_placed("linked");
    auto update_both = [&] {
        transforms.update_world_transforms(a);
        transforms.update_world_transforms(b);
    };

    // b's graph moves into the slot a's graph held.
    const u32 a_graph = graphs.lookup(a_entity, 0);
    graphs.destroy(a_graph);
    // Collection moves a later instance into the freed slot, but not necessarily at the first
    // step, so it is repeated up to a limit. The assertion after the loop makes sure the intended
    // state was reached.
    for (u32 k = 0; k < 200 && graphs.lookup(b_entity, 0) != a_graph; ++k)
        graphs.gc_step();
    ASSERT_EQ(graphs.lookup(b_entity, 0), a_graph);
    update_both();
    expect_all_placed("a's graph gone, b's in its slot");

    give_graph(a, 8);
    // Written straight into the graph, so nothing is recomputed until update_both runs. The child
    // of a still holds its link to node 3 and must pick up this pose.
    graphs.scene_graph(graphs.lookup(a_entity, 0))->local[3] = pose(0, 3, 0, 1.0f);
    update_both();
    expect_all_placed("a has a new graph");

    SceneGraph description(6);
    fill_graph(description);
    description.local[5] = pose(2, 0, 0, 0.7f);
    // The instance index stays the same while the graph behind it changes, so remembering the
    // index alone must not bring back the old node poses.
    graphs.set_scene(graphs.lookup(b_entity, 0), &description);
    update_both();
    expect_all_placed("b's graph replaced in place");
}

} // namespace transform_component_test
} // namespace ironfern
