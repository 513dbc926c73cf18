// The four sweeps that turn local poses into world matrices, one pass each over a graph's arrays in index order with
// no allocation. Kind-1 parents must precede their children (resource graphs are checked at load); a graph built in
// code that breaks this fails an assert ("Unit") and the node is then placed as a root. Each sweep ends by clearing
// every dirty bit; the dirty-driven ones first OR the recomputed nodes into the changed bits given, which grow when
// they are too small (size them beforehand when they belong to another thread's allocator).
// Whoever owns the graph calls them, one thread per graph; a linked graph reads its parent graph's world matrices,
// which must be final by then. Dirty, changed and world-set bits use bit i + 1 for node i and bit 0 for "some node".
#pragma once

#include "foundation/assert.h"
#include "scene/bit_array.h"
#include "scene/local_transform.h"
#include "scene/pose_placement.h"

namespace ironfern {

// Link word of a node: kind in the low 16 bits, parent index in the high 16.
enum SceneGraphLinkKind : u32 {
    LINK_ROOT = 0,     // world = matrix(local)
    LINK_PARENT = 1,   // world = matrix(local) x world[parent] of the same graph
    LINK_LINKED = 2,   // world = matrix(local) x world[parent] of the parent graph
    LINK_DETACHED = 3, // as a root; the parent index is kept for re-attaching
};

inline u32 link_kind(u32 link) { return link & 0xffffu; }
inline u32 link_parent(u32 link) { return link >> 16; }
inline u32 make_link(u32 kind, u32 parent) { return kind | parent << 16; }

// Recomputes dirty nodes and every kind-1 node below a recomputed one; linked nodes (kind 2) are skipped.
void scene_graph_update_dirty(u32 node_count, const LocalTransform *locals, const u32 *links, Matrix4x4 *worlds,
                              BitArray &dirty, BitArray *changed);

// As scene_graph_update_dirty, and every linked node is recomputed from parent_worlds whether dirty or not. Without
// parent_worlds (the graph is linked to nothing) linked nodes are skipped.
void scene_graph_update_dirty_linked(u32 node_count, const LocalTransform *locals, const u32 *links,
                                     Matrix4x4 *worlds, BitArray &dirty, BitArray *changed,
                                     const Matrix4x4 *parent_worlds);

// Recomputes every node, with every node that is not of kind 1 placed under root. Reports nothing.
void scene_graph_update_all(u32 node_count, const LocalTransform *locals, const u32 *links, Matrix4x4 *worlds,
                            BitArray &dirty, const Matrix4x4 &root);

namespace scene_graph_sweep_detail {
// A kind-1 parent at or after its child would be read before it is final; such a node is placed as a root.
inline bool parent_precedes(u32 parent, u32 node)
{
    if (parent < node)
        return true;
    IRONFERN_ASSERT(parent < node, "Unit", "a scene-graph node's parent must come before it");
    return false;
}
} // namespace scene_graph_sweep_detail

// scene_graph_update_all with the root already in registers; inline for the passes that place one small graph per
// entity right after its root. A node under the node just placed takes that node's rows from registers too.
inline void scene_graph_update_all(u32 node_count, const LocalTransform *locals, const u32 *links, Matrix4x4 *worlds,
                                   BitArray &dirty, const MatrixRows &root)
{
    MatrixRows previous = root;
    for (u32 i = 0; i < node_count; ++i) {
        const u32 link = links[i];
        const u32 p = link_parent(link);
        if (link_kind(link) == LINK_PARENT && scene_graph_sweep_detail::parent_precedes(p, i))
            previous = place_under(locals[i], p + 1 == i ? previous : load_rows(worlds[p]), worlds[i]);
        else
            previous = place_under(locals[i], root, worlds[i]);
    }
    // Small graphs hold their bits in one word: a store beats a call to memset.
    if (dirty.word_count() == 1)
        dirty.words()[0] = 0;
    else
        dirty.clear_all();
}

// From node first on: a node whose world matrix was written (bit in world_set) keeps that matrix and takes the
// rotation and position of it as its local pose, keeping its local scale; it counts as recomputed, so its children
// follow. A kind-1 node under a degenerate parent (determinant within 1e-5 of 0) keeps its whole local pose. Other
// nodes are handled as by scene_graph_update_dirty. Nodes before first are not visited.
void scene_graph_update_world_set(u32 first, u32 node_count, LocalTransform *locals, const u32 *links,
                                  Matrix4x4 *worlds, BitArray &dirty, const BitArray &world_set, BitArray *changed);

} // namespace ironfern
