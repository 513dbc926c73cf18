// Places the square regions of one run's shadow views in the atlas with a binary-tree rectangle packer over the
// atlas's unit square (whatever its texel size). Requests come one by one in priority order; a request takes a leaf
// of exactly its size, splitting free leaves by their larger leftover side as it goes, and is never rotated. The
// caller marks the leaf it got: used when the view is drawn, free again when the view had nothing to draw (a later
// request of the same size then finds it). A split node whose children both refused a request is marked used, so
// later searches skip the whole subtree.
//
// Nodes refer to each other by address, so they live in a pool reserved once per run (one allocation, from the
// run's temporary allocator) that never grows; when it is spent, inserts that need a split fail. Nothing survives
// the run. One thread: the one that owns the pool.
//
//     AtlasNodePool pool(temp);
//     AtlasNode root = AtlasNode::root();
//     for each view in priority order:
//         AtlasNode *leaf = AtlasNode::insert(&root, {res / f32(atlas_w), res / f32(atlas_h)}, pool);
//         if (!leaf) break;           // no room: the remaining views are not drawn this run
//         leaf->used = drawn ? 1 : 0; // leaf->x, leaf->y: the view's origin in the atlas
#pragma once

#include "foundation/array.h"

namespace ironfern {

class AtlasNodePool;

// A region's size in atlas units.
struct AtlasRequest {
    f32 width, height;
};

struct AtlasNode {
    // Null while the node is a leaf; both are set when it is split.
    AtlasNode *first_child;
    AtlasNode *second_child;
    // Top-left corner and size in atlas units.
    f32 x, y;
    f32 width, height;
    // On a leaf: the region is taken; on a split node: nothing more fits below it.
    u8 used;

    // The whole atlas, a free leaf.
    static AtlasNode root() { return {nullptr, nullptr, 0.0f, 0.0f, 1.0f, 1.0f, 0}; }

    // The leaf of exactly the request's size below node, or null when none can be made (no free region large enough,
    // or the pool spent). Sizes are compared as f32, the exact fit by equality.
    static AtlasNode *insert(AtlasNode *node, const AtlasRequest &request, AtlasNodePool &pool);
};

class AtlasNodePool {
public:
    static constexpr u32 CAPACITY = 4096;

    // Reserves room for CAPACITY nodes from allocator at once.
    explicit AtlasNodePool(Allocator &allocator);
    AtlasNodePool(const AtlasNodePool &) = delete;
    AtlasNodePool &operator=(const AtlasNodePool &) = delete;

    // A zeroed node, or null once CAPACITY nodes have been handed out.
    AtlasNode *acquire();
    u32 size() const { return m_nodes.size(); }

private:
    Array<AtlasNode> m_nodes;
};

} // namespace ironfern
