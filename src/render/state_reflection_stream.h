// The frame's record of changes for the render thread. So far only its scene-graph writers exist: each appends one
// world-transforms message (the scene-graph type id, sub-operation 0) to an update list the caller owns, carrying the
// world matrices of some nodes of a registered graph. The proxy, the stream's lists and the frame hand-off come with
// the render world. A writer runs on whichever thread owns the list (the main thread or one update job); it reads
// the graph and allocates from the list's allocator only. Nothing is written for zero nodes.
//
// Message: header (24 bytes), then 24 type id 1, 28 render handle, 32 entry count n, 36 offset of the first entry
// from the payload start (16), and from 40 n entries of 68 bytes: the world Matrix4x4 (16 floats, row by row) and
// the u32 node index. Entries are 68 bytes apart, so their matrices are not 16-byte aligned: copy them bytewise.
#pragma once

#include "foundation/array.h"
#include "render/message_list.h"

namespace ironfern {

class BitArray;
class SceneGraph;

inline constexpr u32 WORLD_TRANSFORMS_OPERATION = 0;
inline constexpr u32 WORLD_TRANSFORM_ENTRY_SIZE = 68;
// Count and first-entry offset after the payload's type id and handle.
inline constexpr u32 WORLD_TRANSFORMS_HEADER_SIZE = 8;
inline constexpr u32 WORLD_TRANSFORMS_ENTRY_OFFSET = 16;

class StateReflectionStream {
public:
    // Appends the message for n entries with everything but the entries filled in and returns the first entry
    // (each: 64 bytes of matrix, then the node index); null and no message when n is 0.
    static char *allocate_world_transforms(MessageList &update_list, const SceneGraph &graph, u32 n);
    // Every node of the graph, in index order.
    static void write_world_transforms(MessageList &update_list, const SceneGraph &graph);
    // The listed nodes, in the given order.
    static void write_world_transforms_of(MessageList &update_list, const SceneGraph &graph, const u32 *nodes,
                                          u32 count);
    // Every node j whose changed bit j + 1 is set, in ascending order, collected in scratch (sized to the node
    // count first). Bit 0 is not consulted.
    static void write_changed_world_transforms(MessageList &update_list, const SceneGraph &graph,
                                               const BitArray &changed, Array<u32> &scratch);
};

} // namespace ironfern
