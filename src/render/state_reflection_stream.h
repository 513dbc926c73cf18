// One world's record of render-object changes for one hand-off: a create list (creations, and the changes their
// kinds post there), update lists (list 0 for other changes made on the main thread, further lists reserved one per
// writer that runs in parallel) and a final list (destructions). The renderer applies them in that order: the
// create list, the update lists by index, the final list; within a list, in the order posted.
//
// The record's own memory: two locked proxy allocators ("create_destroy", "update", the latter holding the update
// list array) over the render world's "state_reflection" allocator. Messages come from the message allocator (the
// frame's tagged-heap memory) and are never freed one by one; the record holds a reference to every frame tag it was
// attached to while it may hold messages from it, and lets go of them at reset or destruction. Render-side objects
// that create messages hand over come from the render allocator (the render world's "RenderWorld" allocator).
//
// The render world lends records from its pool; a record is written by one world (the main thread, or one job per
// reserved update list) while it is the proxy's current record, then read by the renderer thread, which returns it.
// Nothing here fails: an allocation refused ends the process through allocation_failed, as every Array does.
//
// The scene-graph writers below append one world-transforms message (the scene-graph type id, sub-operation 0) to
// an update list the caller owns, carrying the world matrices of some nodes of a registered graph. A writer runs on
// whichever thread owns the list (the main thread or one update job); it reads the graph and allocates from the
// list's allocator only. Nothing is written for zero nodes.
//
// World-transforms message: header (24 bytes), then 24 type id 1, 28 render handle, 32 entry count n, 36 offset of
// the first entry from the payload start (16), and from 40 n entries of 68 bytes: the world Matrix4x4 (16 floats,
// row by row) and the u32 node index. Entries are 68 bytes apart, so their matrices are not 16-byte aligned: copy
// them bytewise.
//
// Create and destroy messages (the render-world type id 0, 48 bytes): sub-operation 0 create {24 type id 0, 28 the
// new object's handle, 32 the type id of its kind, 40 the render-side object}, sub-operation 1 destroy {24 type id 0,
// 28 the handle, 32 0xffffffff, 40 eight zero bytes}.
#pragma once

#include "foundation/array.h"
#include "foundation/proxy_allocator.h"
#include "render/message_list.h"

namespace ironfern {

class BitArray;
class FrameTag;
class RenderObject;
class SceneGraph;

inline constexpr u32 WORLD_TRANSFORMS_OPERATION = 0;
inline constexpr u32 WORLD_TRANSFORM_ENTRY_SIZE = 68;
// Count and first-entry offset after the payload's type id and handle.
inline constexpr u32 WORLD_TRANSFORMS_HEADER_SIZE = 8;
inline constexpr u32 WORLD_TRANSFORMS_ENTRY_OFFSET = 16;

inline constexpr u32 CREATE_OBJECT_OPERATION = 0;
inline constexpr u32 DESTROY_OBJECT_OPERATION = 1;
// What follows the type id and handle in a create or destroy message: the kind's type id, padding, the object.
inline constexpr u32 OBJECT_MESSAGE_DATA_SIZE = 16;
inline constexpr u32 OBJECT_MESSAGE_SIZE = MESSAGE_PAYLOAD_OFFSET + MESSAGE_PAYLOAD_HEADER + OBJECT_MESSAGE_DATA_SIZE;
static_assert(OBJECT_MESSAGE_SIZE == 48);

class StateReflectionStream {
public:
    static constexpr u32 INITIAL_UPDATE_LIST_CAPACITY = 10;

    // Both proxies over the pool allocator, frame -1, one empty update list in use, empty create and final lists.
    explicit StateReflectionStream(Allocator &pool_allocator);
    // Lets go of the frame tags it holds.
    ~StateReflectionStream();
    StateReflectionStream(const StateReflectionStream &) = delete;
    StateReflectionStream &operator=(const StateReflectionStream &) = delete;

    // One update list in use and no message in it, in the create list or in the final list.
    bool is_empty() const;
    // Every list emptied (the update list array keeps its length and capacity), one update list in use, frame -1
    // (so it never counts as already handed off this frame), no message allocator; the frame tags are let go.
    void reset();
    // The allocator becomes the message allocator of the record and of every list, those past the count in use as
    // well. With a tag (whose allocator it is), the record holds a reference to it; the tags it held before are let
    // go first when no list holds a message, since nothing of theirs is left to read.
    void attach(Allocator *message_allocator, FrameTag *tag = nullptr);
    // Reserves n further update lists (empty, with the message allocator) and returns the index of the first.
    u32 reserve_update_lists(u32 n);
    // The last update list in use for a writer of scene-graph transforms outside the parallel jobs; one is reserved
    // first when only list 0, which takes the main thread's other changes, is in use.
    MessageList &last_update_list();
    // The render-side objects of the create messages, destroyed: for a record dropped without being applied.
    void destroy_created_objects();
    // Drops every message (their render-side objects destroyed) and keeps writing to the same message allocator:
    // the changes of a frame that is not rendered. Frame -1; only the tag attached last is still held.
    void drop_messages();

    // Appends a 48-byte create message to the create list.
    void post_create(u32 handle, u32 type_id, RenderObject *object);
    // Appends a 48-byte destroy message to the final list.
    void post_destroy(u32 handle);

    ProxyAllocator create_destroy_allocator;
    ProxyAllocator update_allocator;
    Allocator *pool_owner;
    Allocator *render_allocator = nullptr;
    Allocator *message_allocator = nullptr;
    i32 frame_number = -1;
    u32 update_list_count = 1;
    Array<MessageList> update_lists;
    MessageList create_list;
    MessageList final_list;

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

private:
    bool holds_messages() const;
    void release_tags();

    Array<FrameTag *> m_tags;
};

} // namespace ironfern
