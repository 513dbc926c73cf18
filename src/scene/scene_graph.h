// The node hierarchy of one unit or component instance: per node a local pose, a world matrix, a link word (kind and
// parent, see scene_graph_update_kernels.h), a name and a dirty bit. Writers change local[i], mark it dirty and ask
// for an update; the passes recompute world matrices in index order, so a kind-1 parent precedes its children. The
// graph owns its arrays (16-byte aligned, default allocator unless a test passes another); its owner unregisters it
// from the render world before destroying it. One thread at a time: the main thread or the update job that owns it;
// a linked graph reads its parent graph's world array, which must not be reallocated meanwhile. At most 65536 nodes
// (16-bit parent index): more is an assert and an empty graph. Links that would make a cycle or put a parent after
// its child are refused with a logged error ("Unit") and change nothing.
#pragma once

#include "foundation/id_string.h"
#include "scene/bit_array.h"
#include "scene/local_transform.h"
#include "scene/rigid_pose.h"
#include "scene/scene_graph_update_kernels.h"

namespace ironfern {

class SceneGraph;
class StateReflectionStream;

// A node that a sound source, camera, light or plug-in follows; index -1 for none.
struct NodeRef {
    SceneGraph *scene_graph;
    i32 index;
};

// Velocities of a node between last frame's world matrix and this one's.
struct DeltaMotion {
    Vector3 linear;
    Vector3 angular;
};

class SceneGraph {
public:
    static constexpr u32 MAX_NODES = 65536;
    static constexpr u32 NO_RENDER_HANDLE = 0xffffffffu;

    // Node arrays allocated, contents undefined until filled; dirty bits cleared; unregistered, unlinked.
    explicit SceneGraph(u32 node_count);
    SceneGraph(u32 node_count, Allocator &allocator);
    // An unregistered copy of a template graph with its dirty bits cleared.
    explicit SceneGraph(const SceneGraph &template_graph);
    SceneGraph(const SceneGraph &template_graph, Allocator &allocator);
    ~SceneGraph();
    SceneGraph &operator=(const SceneGraph &) = delete;

    // Takes the template's node count, locals, world matrices, links and names; dirty bits start empty. A kept
    // last-world array survives only when the count is unchanged, and then restarts from the copied matrices.
    void copy_from(const SceneGraph &template_graph);
    // Nothing when the count is unchanged; otherwise fresh arrays (contents undefined), no last-world array and
    // clear dirty bits.
    void resize(u32 node_count);

    // Index of the first node with the name, or -1.
    i32 node_index(IdString32 name) const;
    NodeRef find_node(IdString32 name) { return {this, node_index(name)}; }
    NodeRef node_ref(i32 index) { return {this, index}; }

    // local_scale times the scale of the parent's world matrix (negated on all axes for a mirroring parent) for a
    // kind-1 node; local_scale itself for any other kind.
    Vector3 world_scale(u32 node, Vector3 local_scale) const;
    // Applies m after every world (and kept last-world) matrix and to the local pose of every node not of kind 1.
    // Dirty bits are untouched.
    void transform_by(const Matrix4x4 &m);

    // Re-parents child under parent keeping its pose in the graph (no dirty bit: the world matrix stays). Refused
    // (error, false) when an index is out of range, when parent is child or below it, or when parent comes after
    // child: the index-order sweeps could not place it.
    bool link_node(u32 child, u32 parent);
    // A kind-1 node becomes a root (kind 3, parent kept) keeping its pose in the graph; other kinds are unchanged.
    // An index out of range is refused (error, false).
    bool detach_node(u32 node);
    // A detached node linked again under the parent it kept; false (nothing done) for a node of another kind.
    bool reattach_node(u32 node);
    // Node follows parent_node of parent_graph (kind 2). The caller sets the node's local pose first. Refused (error,
    // false) for indices out of range. Any other linked node whose parent index lies past parent_graph becomes a root
    // (error), so the linked sweep never reads outside the parent's array.
    bool link_to_graph(u32 node, SceneGraph &parent_graph, u32 parent_node);
    // Every linked node becomes a root where it last was; the graph no longer reads a parent graph.
    void unlink_from_graph();

    void set_keep_last_world(bool keep);
    DeltaMotion delta_motion(u32 node, f32 dt) const;

    // Saves last-world matrices when kept, then recomputes dirty nodes and linked nodes into changed when given.
    void update(BitArray *changed = nullptr);
    // Saves last-world matrices when kept, then recomputes every node with the roots under root.
    void update_from_root(const Matrix4x4 &root)
    {
        if (last_world)
            save_last_world();
        scene_graph_update_all(node_count, local, links, world, dirty, root);
    }
    // The same with the root already in registers.
    void update_from_root(const MatrixRows &root)
    {
        if (last_world)
            save_last_world();
        scene_graph_update_all(node_count, local, links, world, dirty, root);
    }
    // After world matrices were written directly (world_set bits), from first_node on; no last-world copy.
    void update_after_world_set(u32 first_node, const BitArray &world_set, BitArray *changed);

    // The node's world pose becomes the rigid pose at the node's world scale (its local scale times a kind-1
    // parent's); its local follows, unless the parent's world matrix is degenerate (then the old local stays). The
    // local scale is kept. Marks the node dirty. An index past the graph is ignored.
    void set_local_rotation(u32 node, const RigidPose &pose);

    // Marks node i dirty (bit i + 1 and bit 0).
    void mark_dirty(u32 node)
    {
        dirty.set(node + 1);
        dirty.set(0);
    }
    u32 link_kind_of(u32 node) const { return links[node] & 0xffffu; }
    u32 parent_of(u32 node) const { return links[node] >> 16; }

    u32 render_handle = NO_RENDER_HANDLE;
    StateReflectionStream **reflection_stream = nullptr;
    u32 node_count = 0;
    const Matrix4x4 *parent_world = nullptr;
    LocalTransform *local = nullptr;
    Matrix4x4 *world = nullptr;
    Matrix4x4 *last_world = nullptr;
    u32 *links = nullptr;
    IdString32 *names = nullptr;
    BitArray dirty;

private:
    void save_last_world();
    void allocate_arrays(u32 node_count);
    void free_arrays();
    bool valid_node(u32 node, const char *operation) const;
    LocalTransform pose_in_graph(u32 node) const;

    Allocator *m_allocator;
};

} // namespace ironfern
