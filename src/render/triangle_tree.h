// The triangle bounding-box tree a mesh geometry may carry: a 12-byte header {node count, node array offset, item
// array offset}, 32-byte nodes {f32 min[3], f32 max[3], i32 first, i32 end} in depth-first order and u32 items
// (low 27 bits a triangle index, upper 5 bits the user's flags). A node whose first is negative is inner: its first
// child follows it and -first is the node after its subtree. The caller vouches that the block holds the header,
// the nodes and the items its leaves name (the unit resource checks that when it binds a tree). Read-only; any
// thread while the resource stays loaded.
#pragma once

#include "foundation/array.h"

namespace ironfern {

struct TriangleTree {
    static constexpr u32 ITEM_TRIANGLE_MASK = (1u << 27) - 1;

    // Appends, in walk order, the items of every reached leaf whose box overlaps the box {min[3], max[3]} (touching
    // counts); a subtree whose inner node misses is skipped whole. Items naming a triangle at or past triangle_count
    // are left out, and an escape index that does not move past its node or leaves the array ends the walk.
    static void query_box(Array<u32> &out_items, const u8 *tree, const f32 box[6], u32 triangle_count);
};

} // namespace ironfern
