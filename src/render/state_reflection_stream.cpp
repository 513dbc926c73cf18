/*
 * Gathers render-object creations, updates and destructions as raw byte messages in separate
 * lists, and holds references to the frame tags whose memory the messages may lie in. attach hands
 * every list its allocator and reset takes it away, so posting belongs between the two. The
 * payloads are copied to and from fixed offsets, which ties the posting methods,
 * destroy_created_objects and the reader of the messages to one layout. The world-transform
 * writers get room for all their entries from allocate_world_transforms and then fill it front to
 * back.
 */
#include "render/state_reflection_stream.h"

#include "foundation/assert.h"
#include "render/frame_tag.h"
#include "render/render_object.h"
#include "scene/scene_graph.h"

#include <cstring>

namespace ironfern {

namespace {

// The matrix takes bytes 0 to 63 and the node index bytes 64 to 67, which makes up the 68-byte
// stride the writers advance by.
inline void write_entry(char *entry, const Matrix4x4 &matrix, u32 node)
{
    std::memcpy(entry, matrix.m, sizeof(matrix.m));
    std::memcpy(entry + sizeof(matrix.m), &node, sizeof(node));
}

} // namespace

// update_lists and m_tags allocate from update_allocator, so that proxy has to stay declared
// before them in the class: it is then built first and destroyed last.
StateReflectionStream::StateReflectionStream(Allocator &pool_allocator)
    : create_destroy_allocator("create_destroy", pool_allocator, 1), update_allocator("update", pool_allocator, 1),
      pool_owner(&pool_allocator), update_lists(update_allocator), m_tags(update_allocator)
{
    update_lists.set_capacity(INITIAL_UPDATE_LIST_CAPACITY);
    // List 0 exists from here on; is_empty and last_update_list index the array without testing
    // its size.
    update_lists.push_back(MessageList{});
}

StateReflectionStream::~StateReflectionStream() { release_tags(); }

bool StateReflectionStream::is_empty() const
{
    // Stricter than holds_messages: after reserve_update_lists(1) the count is 2 and the record is
    // no longer empty, even if nothing was written.
    return update_list_count == 1 && update_lists[0].empty() && create_list.empty() && final_list.empty();
}

bool StateReflectionStream::holds_messages() const
{
    if (!create_list.empty() || !final_list.empty())
        return true;
    for (u32 i = 0; i < update_list_count; ++i)
        if (!update_lists[i].empty())
            return true;
    return false;
}

void StateReflectionStream::release_tags()
{
    // A tag can be listed twice, as attach compares only with the last one: attaching A, B, A
    // retains A twice, and it is released twice here.
    for (FrameTag *tag : m_tags)
        tag->release();
    m_tags.resize(0);
}

void StateReflectionStream::reset()
{
    // Covers the whole array, not just the lists in use, because reserve_update_lists hands old
    // lists out again without clearing them.
    for (MessageList &list : update_lists) {
        list.clear();
        list.allocator = nullptr;
    }
    create_list.clear();
    final_list.clear();
    create_list.allocator = nullptr;
    final_list.allocator = nullptr;
    update_list_count = 1;
    frame_number = -1;
    message_allocator = nullptr;
    // Last, so that the lists have dropped their messages before the references that keep the
    // memory alive go.
    release_tags();
}

void StateReflectionStream::attach(Allocator *allocator, FrameTag *tag)
{
    message_allocator = allocator;
    create_list.allocator = allocator;
    final_list.allocator = allocator;
    for (MessageList &list : update_lists)
        list.allocator = allocator;
    // Attaching the last tag again adds no second reference, and a null tag leaves the held ones
    // as they are.
    if (!tag || (!m_tags.empty() && m_tags.back() == tag))
        return;
    // Take the new reference before letting go of the old ones: the same tag may be among them.
    tag->retain();
    if (!holds_messages())
        release_tags();
    // The newest tag stays at the back, where drop_messages looks for the one to keep.
    m_tags.push_back(tag);
}

// With one list in use, n = 3 returns 1 and puts lists 1 to 3 in use. Growing the array may move
// it, so don't keep a MessageList reference across this call.
u32 StateReflectionStream::reserve_update_lists(u32 n)
{
    const u32 first = update_list_count;
    const u32 needed = first + n;
    if (update_lists.size() < needed) {
        const u32 old_size = update_lists.size();
        update_lists.resize(needed);
        // Only new lists need the allocator set; those already in the array got it from attach.
        for (u32 i = old_size; i < needed; ++i)
            update_lists[i] = MessageList{message_allocator};
    }
    update_list_count = needed;
    return first;
}

MessageList &StateReflectionStream::last_update_list()
{
    if (update_list_count == 1)
        reserve_update_lists(1);
    return update_lists[update_list_count - 1];
}

void StateReflectionStream::drop_messages()
{
    // Must precede reset, which empties the create list this walks.
    destroy_created_objects();
    Allocator *allocator = message_allocator;
    FrameTag *current = m_tags.empty() ? nullptr : m_tags.back();
    // Bridges the gap between reset, which may drop the last other reference to the tag, and
    // attach, which takes a new one.
    if (current)
        current->retain();
    reset();
    attach(allocator, current);
    if (current)
        current->release();
}

void StateReflectionStream::post_create(u32 handle, u32 type_id, RenderObject *object)
{
    MessageHeader *message =
        create_list.append(RENDER_OBJECT_TYPE_RENDER_WORLD, handle, CREATE_OBJECT_OPERATION, OBJECT_MESSAGE_DATA_SIZE);
    char *data = message_payload(message) + MESSAGE_PAYLOAD_HEADER;
    // The zero word pads the object pointer to byte 8 of the data, where destroy_created_objects
    // reads it back; change both together.
    const u32 words[2] = {type_id, 0};
    std::memcpy(data, words, sizeof(words));
    std::memcpy(data + sizeof(words), &object, sizeof(object));
}

void StateReflectionStream::post_destroy(u32 handle)
{
    MessageHeader *message =
        final_list.append(RENDER_OBJECT_TYPE_RENDER_WORLD, handle, DESTROY_OBJECT_OPERATION, OBJECT_MESSAGE_DATA_SIZE);
    char *data = message_payload(message) + MESSAGE_PAYLOAD_HEADER;
    // Four words fill all 16 data bytes, so that no byte of the message is left unset.
    const u32 words[4] = {0xffffffffu, 0, 0, 0};
    std::memcpy(data, words, sizeof(words));
}

// Leaves the messages and their pointers in place, so the create list must be cleared before it is
// walked again.
void StateReflectionStream::destroy_created_objects()
{
    for (const MessageHeader *message = create_list.first; message; message = message->next) {
        u32 words[2];
        std::memcpy(words, message_payload(message), sizeof(words));
        // Both tests are needed, since operation numbers repeat between types: 0 is a create here
        // but world transforms for a scene graph.
        if (words[0] != RENDER_OBJECT_TYPE_RENDER_WORLD || message->operation != CREATE_OBJECT_OPERATION)
            continue;
        RenderObject *object;
        std::memcpy(&object, message_payload(message) + MESSAGE_PAYLOAD_HEADER + 8, sizeof(object));
        if (object && render_allocator)
            render_allocator->make_delete(object);
    }
}

char *StateReflectionStream::allocate_world_transforms(MessageList &update_list, const SceneGraph &graph, u32 n)
{
    if (n == 0)
        return nullptr;
    // Worked out in 64 bits so the assertion sees the true size before it is narrowed. Three
    // entries take 8 + 3 * 68 = 212 bytes.
    const u64 data = WORLD_TRANSFORMS_HEADER_SIZE + u64(n) * WORLD_TRANSFORM_ENTRY_SIZE;
    // A graph has at most 65536 nodes, so a message never comes near 4 GB.
    IRONFERN_ASSERT(data < 0xffffff00u, "Unit", "a world-transforms message past 4 GB");
    MessageHeader *message = update_list.append(RENDER_OBJECT_TYPE_SCENE_GRAPH, graph.render_handle,
                                                WORLD_TRANSFORMS_OPERATION, u32(data));
    char *payload = message_payload(message);
    const u32 header[2] = {n, WORLD_TRANSFORMS_ENTRY_OFFSET};
    std::memcpy(payload + MESSAGE_PAYLOAD_HEADER, header, sizeof(header));
    return payload + WORLD_TRANSFORMS_ENTRY_OFFSET;
}

void StateReflectionStream::write_world_transforms(MessageList &update_list, const SceneGraph &graph)
{
    char *entry = allocate_world_transforms(update_list, graph, graph.node_count);
    for (u32 i = 0; i < graph.node_count; ++i, entry += WORLD_TRANSFORM_ENTRY_SIZE)
        write_entry(entry, graph.world[i], i);
}

void StateReflectionStream::write_world_transforms_of(MessageList &update_list, const SceneGraph &graph,
                                                      const u32 *nodes, u32 count)
{
    char *entry = allocate_world_transforms(update_list, graph, count);
    for (u32 k = 0; k < count; ++k, entry += WORLD_TRANSFORM_ENTRY_SIZE) {
        IRONFERN_ASSERT(nodes[k] < graph.node_count, "Unit", "a world transform of a node past the graph");
        // The render side must still get a well-formed entry; it carries the index it was given.
        write_entry(entry, nodes[k] < graph.node_count ? graph.world[nodes[k]] : Matrix4x4::identity(), nodes[k]);
    }
}

void StateReflectionStream::write_changed_world_transforms(MessageList &update_list, const SceneGraph &graph,
                                                           const BitArray &changed, Array<u32> &scratch)
{
    // Room for every node, so the unchecked writes below can't overrun; only the first count
    // elements mean anything afterwards.
    scratch.resize(graph.node_count);
    u32 count = 0;
    const u32 *words = changed.words();
    // Nodes whose bit lies past the changed set are not changed.
    u32 nodes = graph.node_count;
    // Node j uses bit j + 1, so a set of 33 bits covers nodes 0 to 31. The empty set is handled
    // first because 0 - 1 would wrap to a huge count.
    if (changed.bit_count() == 0)
        nodes = 0;
    else if (nodes > changed.bit_count() - 1)
        nodes = changed.bit_count() - 1;
    for (u32 j = 0; j < nodes; ++j) {
        const u32 bit = j + 1;
        // Node 31, for example, has bit 32, which is bit 0 of word 1.
        if ((words[bit >> 5] >> (bit & 31)) & 1u)
            scratch[count++] = j;
    }
    write_world_transforms_of(update_list, graph, scratch.data(), count);
}

} // namespace ironfern
