/*
 * Collects the triangle items near an axis-aligned box by walking the tree's node array with one
 * index and no stack. Missed inner nodes jump past their subtree and other nodes advance by one,
 * so the walk moves forward until the array ends.
 */
#include "render/triangle_tree.h"

#include <cmath>
#include <cstring>

namespace ironfern {

void TriangleTree::query_box(Array<u32> &out_items, const u8 *tree, const f32 box[6], u32 triangle_count)
{
    if (!tree)
        return;
    u32 header[3];
    std::memcpy(header, tree, 12);
    const u32 node_count = header[0];
    const u8 *nodes = tree + header[1];
    const u8 *items = tree + header[2];
    f32 box_centre[3], box_half[3];
    for (int k = 0; k < 3; ++k) {
        box_centre[k] = 0.5f * (box[k] + box[k + 3]);
        box_half[k] = 0.5f * (box[k + 3] - box[k]);
    }
    u32 i = 0;
    while (i < node_count) {
        f32 bounds[6];
        i32 range[2];
        std::memcpy(bounds, nodes + u64(i) * 32, 24);
        std::memcpy(range, nodes + u64(i) * 32 + 24, 8);
        bool disjoint = false;
        for (int k = 0; k < 3 && !disjoint; ++k) {
            const f32 centre = 0.5f * (bounds[k] + bounds[k + 3]), half = 0.5f * (bounds[k + 3] - bounds[k]);
            // Separated on one axis is enough to miss. Box 0..2 and node 2..6 give centres 1 and 4
            // and halves 1 and 2: 3 > 3 is false, so they overlap.
            disjoint = std::fabs(box_centre[k] - centre) > box_half[k] + half;
        }
        if (disjoint && range[0] < 0) {
            // A forward escape only: anything else would walk the same nodes again for ever.
            const i64 escape = -i64(range[0]);
            if (escape <= i64(i) || escape > i64(node_count))
                return;
            i = u32(escape);
            continue;
        }
        if (!disjoint && range[0] >= 0)
            for (i32 item = range[0]; item < range[1]; ++item) {
                u32 value;
                std::memcpy(&value, items + u64(item) * 4, 4);
                if ((value & ITEM_TRIANGLE_MASK) < triangle_count)
                    out_items.push_back(value);
            }
        // Depth-first order makes the next slot a hit inner node's first child, or whatever
        // follows a leaf.
        ++i;
    }
}

} // namespace ironfern
