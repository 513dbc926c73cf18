/*
 * Allocates a graph's node arrays, edits its links without moving the nodes, and hands the
 * recomputing of world matrices to the update kernels. Link edits work on the locals:
 * pose_in_graph composes a node's pose from them, and the new local is derived from that pose and
 * the new link. World matrices are read instead where a node leaves a parent graph, takes a
 * simulated pose or has its velocity measured, so those results are only as fresh as the last
 * update. The optional last_world array must be filled before a sweep overwrites world.
 */
#include "scene/scene_graph.h"

#include "foundation/assert.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "scene/matrix_product.h"
#include "scene/scaled_pose.h"
#include "scene/scene_graph_update_kernels.h"

#include <cmath>
#include <cstring>

namespace ironfern {

namespace {

template <class T> T *allocate_nodes(Allocator &allocator, u32 count)
{
    // An empty graph has null arrays, so code that reads them goes by node_count first.
    if (count == 0)
        return nullptr;
    const u64 size = u64(count) * sizeof(T);
    MemoryBlock block = allocator.allocate(size, 16);
    if (!block.pointer)
        allocation_failed(allocator, size, 16);
    return static_cast<T *>(block.pointer);
}

template <class T> void copy_nodes(T *to, const T *from, u32 count)
{
    // Null pointers come with a zero count, and memcpy must not be given them even for zero bytes.
    if (count)
        std::memcpy(static_cast<void *>(to), from, u64(count) * sizeof(T));
}

} // namespace

SceneGraph::SceneGraph(u32 node_count) : SceneGraph(node_count, *default_allocator()) {}

SceneGraph::SceneGraph(u32 count, Allocator &allocator) : dirty(allocator), m_allocator(&allocator)
{
    allocate_arrays(count);
}

SceneGraph::SceneGraph(const SceneGraph &template_graph) : SceneGraph(template_graph, *default_allocator()) {}

SceneGraph::SceneGraph(const SceneGraph &template_graph, Allocator &allocator)
    : dirty(allocator), m_allocator(&allocator)
{
    // node_count is still 0 here, so copy_from allocates arrays for any template that has nodes.
    // parent_world is not taken over and stays null.
    copy_from(template_graph);
    dirty.clear_all();
}

SceneGraph::~SceneGraph()
{
    free_arrays();
}

void SceneGraph::allocate_arrays(u32 count)
{
    IRONFERN_ASSERT(count <= MAX_NODES, "Unit", "a scene graph holds at most 65536 nodes");
    if (count > MAX_NODES)
        count = 0;
    node_count = count;
    // One block, in the order a sweep reads them: a graph's node data then sits on neighbouring lines, and a
    // component's many small graphs cost one allocation each rather than four.
    // Every array starts 16-byte aligned: the link and name arrays are padded to whole 16 bytes.
    static_assert(sizeof(LocalTransform) == 64 && sizeof(Matrix4x4) == 64 && sizeof(IdString32) == 4);
    // Three nodes need 12 bytes of links, padded to 16: links start at 384, names at 400, and the
    // block is 416 bytes. At MAX_NODES the total is 8912896, well inside the u32 cast.
    const u64 word_array = (u64(count) * 4 + 15) & ~u64(15);
    char *block = allocate_nodes<char>(*m_allocator, u32(u64(count) * 128 + 2 * word_array));
    local = reinterpret_cast<LocalTransform *>(block);
    world = block ? reinterpret_cast<Matrix4x4 *>(block + u64(count) * 64) : nullptr;
    links = block ? reinterpret_cast<u32 *>(block + u64(count) * 128) : nullptr;
    names = block ? reinterpret_cast<IdString32 *>(block + u64(count) * 128 + word_array) : nullptr;
    dirty.resize(0);
    // One bit per node plus bit 0, which mark_dirty sets along with the node's own.
    if (count)
        dirty.resize(BitArray::bits_for_nodes(count));
}

void SceneGraph::free_arrays()
{
    // local starts the one block that holds the node arrays.
    m_allocator->deallocate(local);
    // An allocation of its own, since it exists only while set_keep_last_world is on.
    m_allocator->deallocate(last_world);
    local = nullptr;
    world = nullptr;
    last_world = nullptr;
    links = nullptr;
    names = nullptr;
    node_count = 0;
}

void SceneGraph::resize(u32 count)
{
    if (count == node_count)
        return;
    // This also ends the keeping of last-world matrices; whoever needs delta_motion afterwards
    // must call set_keep_last_world again.
    free_arrays();
    allocate_arrays(count);
}

void SceneGraph::copy_from(const SceneGraph &template_graph)
{
    if (&template_graph == this)
        return;
    resize(template_graph.node_count);
    const u32 n = node_count;
    copy_nodes(local, template_graph.local, n);
    copy_nodes(world, template_graph.world, n);
    copy_nodes(links, template_graph.links, n);
    copy_nodes(names, template_graph.names, n);
    // Last frame's matrices of a different pose would report a jump as motion.
    if (last_world)
        copy_nodes(last_world, world, n);
    render_handle = template_graph.render_handle;
    reflection_stream = template_graph.reflection_stream;
    dirty.clear_all();
}

i32 SceneGraph::node_index(IdString32 name) const
{
    for (u32 i = 0; i < node_count; ++i)
        if (names[i] == name)
            return i32(i);
    return -1;
}

Vector3 SceneGraph::world_scale(u32 node, Vector3 local_scale) const
{
    IRONFERN_ASSERT(node < node_count, "Unit", "world_scale of a node past the graph");
    if (node >= node_count || link_kind_of(node) != LINK_PARENT || parent_of(node) >= node_count)
        return local_scale;
    // The parent's world rows already carry the scales of all its ancestors, so one level is
    // enough: local scale (2,1,1) under rows of length (3,1,1) gives (6,1,1). The parent's world
    // matrix must be up to date.
    const Vector3 s = signed_row_scale(world[parent_of(node)]);
    return {local_scale.x * s.x, local_scale.y * s.y, local_scale.z * s.z};
}

void SceneGraph::transform_by(const Matrix4x4 &m)
{
    const LocalTransform pose = LocalTransform::from_matrix(m);
    for (u32 i = 0; i < node_count; ++i) {
        world[i] = matrix_product(world[i], m);
        // Last frame's matrices move along, so that delta_motion does not take the move for
        // velocity.
        if (last_world)
            last_world[i] = matrix_product(last_world[i], m);
        // Kind-1 nodes get the move through their parent; changing their local too would apply it
        // twice.
        if (link_kind_of(i) != LINK_PARENT)
            local[i] = LocalTransform::multiply(local[i], pose);
    }
}

bool SceneGraph::valid_node(u32 node, const char *operation) const
{
    if (node < node_count)
        return true;
    log_error("Unit", format_message("%s: node index %u is out of range, the scene graph has %u nodes", operation,
                                     node, node_count));
    return false;
}

// Composes the locals up the kind-1 chain; the first node of another kind contributes its own local and ends the
// walk. Links are kept acyclic by link_node, but the walk is bounded anyway so that bad data cannot hang it.
LocalTransform SceneGraph::pose_in_graph(u32 node) const
{
    LocalTransform pose = local[node];
    u32 current = node;
    for (u32 steps = 0; steps < node_count && link_kind_of(current) == LINK_PARENT; ++steps) {
        const u32 parent = parent_of(current);
        if (parent >= node_count)
            break;
        current = parent;
        // The outer pose goes on the right, as points are row vectors: a node at x = 1 under a
        // parent at x = 2 comes out at x = 3. Only locals are read, so stale world matrices do not
        // matter.
        pose = LocalTransform::multiply(pose, local[current]);
    }
    return pose;
}

bool SceneGraph::link_node(u32 child, u32 parent)
{
    if (!valid_node(child, "link_node") || !valid_node(parent, "link_node"))
        return false;
    // Walking up from the new parent reaches the child when the parent is the child or one of its descendants.
    u32 current = parent;
    for (u32 steps = 0; steps <= node_count; ++steps) {
        if (current == child) {
            log_error("Unit", format_message("link_node: node %u cannot be linked under node %u, which is the node "
                                             "itself or one of its descendants",
                                             child, parent));
            return false;
        }
        if (link_kind_of(current) != LINK_PARENT || parent_of(current) >= node_count)
            break;
        current = parent_of(current);
    }
    // A parent equal to the child passes this test; the first step of the walk above has already
    // refused it. Nothing is written before this point, so a refused link changes nothing.
    if (parent > child) {
        log_error("Unit", format_message("link_node: node %u cannot be linked under node %u: a parent must come "
                                         "before its children in the scene graph",
                                         child, parent));
        return false;
    }
    // Both poses are taken before the link changes, because pose_in_graph follows the child's old
    // link. A child at x = 5 put under an unrotated, unscaled parent at x = 2 gets the local x =
    // 3.
    const LocalTransform child_pose = pose_in_graph(child);
    const LocalTransform parent_pose = pose_in_graph(parent);
    links[child] = make_link(LINK_PARENT, parent);
    local[child] = LocalTransform::relative(child_pose, parent_pose);
    return true;
}

bool SceneGraph::detach_node(u32 node)
{
    if (!valid_node(node, "detach_node"))
        return false;
    if (link_kind_of(node) != LINK_PARENT)
        return true;
    // Must come before the link changes: once the node is detached, pose_in_graph would return
    // just its local, which is still relative to the parent.
    const LocalTransform pose = pose_in_graph(node);
    links[node] = make_link(LINK_DETACHED, parent_of(node));
    local[node] = pose;
    return true;
}

bool SceneGraph::reattach_node(u32 node)
{
    if (!valid_node(node, "reattach_node") || link_kind_of(node) != LINK_DETACHED)
        return false;
    // The local is worked out anew from where the node is now, so it does not jump back to its
    // offset from before the detach. All of link_node's checks apply again.
    return link_node(node, parent_of(node));
}

bool SceneGraph::link_to_graph(u32 node, SceneGraph &parent_graph, u32 parent_node)
{
    if (!valid_node(node, "link_to_graph") || !parent_graph.valid_node(parent_node, "link_to_graph"))
        return false;
    // Every linked node reads the parent graph's array at its parent index: one that lies past that graph (a node
    // that came linked in outside data) stays where it is, as a root, rather than read outside the array.
    for (u32 i = 0; i < node_count; ++i) {
        // A graph has a single parent_world, so linking one node redirects every linked node to
        // parent_graph. A node that followed index 40 cannot stay linked to a graph of 10 nodes.
        if (i == node || link_kind_of(i) != LINK_LINKED || parent_of(i) < parent_graph.node_count)
            continue;
        log_error("Unit", format_message("link_to_graph: node %u follows node %u of a parent graph of %u nodes; it "
                                         "becomes a root",
                                         i, parent_of(i), parent_graph.node_count));
        links[i] = make_link(LINK_ROOT, parent_of(i));
        // A linked node's local is relative to the parent graph's node; a root's local is its pose
        // in the world, so it is taken from the last computed world matrix.
        local[i] = LocalTransform::from_matrix(world[i]);
    }
    // A bare pointer into the other graph: resizing or destroying that graph frees the array, so
    // unlink or link again when that happens.
    parent_world = parent_graph.world;
    links[node] = make_link(LINK_LINKED, parent_node);
    return true;
}

void SceneGraph::unlink_from_graph()
{
    parent_world = nullptr;
    for (u32 i = 0; i < node_count; ++i) {
        if (link_kind_of(i) != LINK_LINKED)
            continue;
        links[i] = make_link(LINK_ROOT, parent_of(i));
        // The world matrix stays as it is, so the node needs no dirty bit.
        local[i] = LocalTransform::from_matrix(world[i]);
    }
}

void SceneGraph::set_keep_last_world(bool keep)
{
    // Asking again for what is already on must not restart the array, or the motion saved so far
    // would be lost.
    if (keep == (last_world != nullptr))
        return;
    if (!keep) {
        m_allocator->deallocate(last_world);
        last_world = nullptr;
        return;
    }
    last_world = allocate_nodes<Matrix4x4>(*m_allocator, node_count);
    // Starting from the current matrices makes the motion read zero until the next update.
    copy_nodes(last_world, world, node_count);
}

DeltaMotion SceneGraph::delta_motion(u32 node, f32 dt) const
{
    DeltaMotion motion = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
    IRONFERN_ASSERT(node < node_count || node_count == 0, "Unit", "delta_motion of a node past the graph");
    if (!last_world || dt == 0.0f || node >= node_count)
        return motion;
    const Matrix4x4 &now = world[node];
    const Matrix4x4 &last = last_world[node];
    // From x = 1 to x = 1.5 in a dt of 0.25 gives 2 units per second.
    motion.linear = {(now.m[12] - last.m[12]) / dt, (now.m[13] - last.m[13]) / dt, (now.m[14] - last.m[14]) / dt};

    const Quaternion q_last = Matrix4x4::rotation(last);
    const Quaternion q_now = Matrix4x4::rotation(now);
    f32 length2 = q_last.x * q_last.x + q_last.y * q_last.y + q_last.z * q_last.z + q_last.w * q_last.w;
    // Keeps the inverse finite for a zero quaternion; the product is then zero and only the linear
    // part is returned.
    if (length2 == 0.0f)
        length2 = 1.0f;
    const Quaternion inverse = {-q_last.x / length2, -q_last.y / length2, -q_last.z / length2, q_last.w / length2};
    const Quaternion q = Quaternion::product(q_now, inverse);
    const f32 v = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    if (v == 0.0f)
        return motion;
    const f32 two_pi = 6.28318530717958647692f;
    // atan2 gives the half angle from a ratio, so q need not be of unit length. Three quarters of
    // a turn, 4.712, becomes 4.712 - 6.283 = -1.571 below.
    f32 angle = 2.0f * std::atan2(v, q.w);
    // Into [-pi, pi): a turn of three quarters is a quarter turn the other way.
    angle = angle - two_pi * std::floor(angle / two_pi + 0.5f);
    const Vector3 axis = {q.x / v, q.y / v, q.z / v};
    motion.angular = {axis.x * angle / dt, axis.y * angle / dt, axis.z * angle / dt};
    return motion;
}

void SceneGraph::set_local_rotation(u32 node, const RigidPose &pose)
{
    if (!valid_node(node, "set_local_rotation"))
        return;
    const Vector3 local_scale = local[node].scale;
    const Vector3 scale = world_scale(node, local_scale);
    // Handedness is 1 because world_scale already negates the scale under a mirroring parent; -1
    // here would flip it twice.
    const Matrix4x4 m = scaled_pose(pose.rotation, scale, 1.0f, pose.position);
    world[node] = m;

    const u32 parent = parent_of(node);
    if (link_kind_of(node) == LINK_PARENT && parent < node_count) {
        // A parent squashed flat has no usable inverse: the node keeps the local it had.
        const f32 det = Matrix4x4::determinant(world[parent]);
        // The determinant is a volume, so small parents count as flat too: a uniform scale of 0.02
        // gives 0.000008, and the local is kept.
        if (det < -1e-5f || det > 1e-5f) {
            local[node] = LocalTransform::from_matrix(matrix_product(m, Matrix4x4::inverse(world[parent])));
            // The scale measured from the matrix carries rounding; putting the saved one back
            // stops it drifting when this runs every frame.
            local[node].scale = local_scale;
        }
    } else {
        local[node] = LocalTransform::from_matrix(m);
        local[node].scale = local_scale;
    }
    mark_dirty(node);
}

void SceneGraph::update(BitArray *changed)
{
    // Has to precede the sweep, which overwrites world. A second update in the same frame would
    // save the first one's result and hide its motion from delta_motion.
    if (last_world)
        copy_nodes(last_world, world, node_count);
    scene_graph_update_dirty_linked(node_count, local, links, world, dirty, changed, parent_world);
}

void SceneGraph::save_last_world()
{
    // Callers check last_world first: with nodes in the graph, a null array here would be written
    // through.
    copy_nodes(last_world, world, node_count);
}

void SceneGraph::update_after_world_set(u32 first_node, const BitArray &world_set, BitArray *changed)
{
    // World already holds the newly written matrices, so saving them as last frame's here would
    // make their motion read as zero.
    scene_graph_update_world_set(first_node, node_count, local, links, world, dirty, world_set, changed);
}

} // namespace ironfern
