// The frame's record of changes for the render thread. The record: two locked proxy allocators ("create_destroy",
// "update") over the render world's pool allocator, the frame allocator and frame number it was handed out for, the
// message chunks and two further message lists. The render world lends records from its pool and resets them when
// they come back; a record is written by one world on the main thread, then owned by the renderer thread until it
// is returned. is_empty, reset and attach never fail.
//
// The scene-graph writers below append one world-transforms message (the scene-graph type id, sub-operation 0) to
// an update list the caller owns, carrying the world matrices of some nodes of a registered graph. A writer runs on
// whichever thread owns the list (the main thread or one update job); it reads the graph and allocates from the
// list's allocator only. Nothing is written for zero nodes.
//
// Message: header (24 bytes), then 24 type id 1, 28 render handle, 32 entry count n, 36 offset of the first entry
// from the payload start (16), and from 40 n entries of 68 bytes: the world Matrix4x4 (16 floats, row by row) and
// the u32 node index. Entries are 68 bytes apart, so their matrices are not 16-byte aligned: copy them bytewise.
#pragma once

#include "foundation/array.h"
#include "foundation/proxy_allocator.h"
#include "render/message_list.h"

namespace ironfern {

class BitArray;
class SceneGraph;

inline constexpr u32 WORLD_TRANSFORMS_OPERATION = 0;
inline constexpr u32 WORLD_TRANSFORM_ENTRY_SIZE = 68;
// Count and first-entry offset after the payload's type id and handle.
inline constexpr u32 WORLD_TRANSFORMS_HEADER_SIZE = 8;
inline constexpr u32 WORLD_TRANSFORMS_ENTRY_OFFSET = 16;

// Message storage of a record: {allocator, first block, current block, one-byte flag, two further words}.
struct StreamChunk {
    Allocator *allocator = nullptr;
    void *first_block = nullptr;
    void *current_block = nullptr;
    u8 flag = 1;
    u64 words[2] = {};
};

// A further message list of a record: {allocator, head, flag byte, two tail words}.
struct StreamList {
    Allocator *allocator = nullptr;
    void *head = nullptr;
    u8 flag = 1;
    void *tail[2] = {};
};

class StateReflectionStream {
public:
    static constexpr u32 INITIAL_CHUNK_CAPACITY = 10;

    // Both proxies over the pool allocator, frame -1, one empty chunk, both lists empty.
    explicit StateReflectionStream(Allocator &pool_allocator);
    ~StateReflectionStream();
    StateReflectionStream(const StateReflectionStream &) = delete;
    StateReflectionStream &operator=(const StateReflectionStream &) = delete;

    // One chunk in use, the first chunk holds no block and neither list has a head.
    bool is_empty() const;
    // Back to the state of a fresh record, frame -1 (so it never counts as already sent this frame).
    void reset();
    // The frame allocator becomes the allocator of the record, of both lists and of every chunk.
    void attach(Allocator *frame_allocator);

    ProxyAllocator create_destroy_allocator;
    ProxyAllocator update_allocator;
    Allocator *pool_owner;
    Allocator *frame_allocator = nullptr;
    i32 frame_number = -1;
    u32 chunks_in_use = 1;
    Array<StreamChunk> chunks;
    StreamList first_list;
    StreamList second_list;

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
