#include "render/state_reflection_stream.h"

#include "foundation/assert.h"
#include "render/render_object.h"
#include "scene/scene_graph.h"

#include <cstring>

namespace ironfern {

namespace {

inline void write_entry(char *entry, const Matrix4x4 &matrix, u32 node)
{
    std::memcpy(entry, matrix.m, sizeof(matrix.m));
    std::memcpy(entry + sizeof(matrix.m), &node, sizeof(node));
}

} // namespace

StateReflectionStream::StateReflectionStream(Allocator &pool_allocator)
    : create_destroy_allocator("create_destroy", pool_allocator, 1), update_allocator("update", pool_allocator, 1),
      pool_owner(&pool_allocator), chunks(update_allocator)
{
    chunks.set_capacity(INITIAL_CHUNK_CAPACITY);
    chunks.push_back(StreamChunk{});
}

StateReflectionStream::~StateReflectionStream() = default;

bool StateReflectionStream::is_empty() const
{
    return chunks_in_use == 1 && chunks[0].current_block == nullptr && first_list.head == nullptr &&
           second_list.head == nullptr;
}

void StateReflectionStream::reset()
{
    frame_allocator = nullptr;
    for (StreamChunk &chunk : chunks) {
        chunk.first_block = nullptr;
        chunk.current_block = nullptr;
        chunk.flag = 1;
        chunk.words[0] = chunk.words[1] = 0;
    }
    chunks_in_use = 1;
    for (StreamList *list : {&first_list, &second_list}) {
        list->head = nullptr;
        list->tail[0] = list->tail[1] = nullptr;
        list->flag = 1;
    }
    frame_number = -1;
}

void StateReflectionStream::attach(Allocator *allocator)
{
    frame_allocator = allocator;
    first_list.allocator = allocator;
    second_list.allocator = allocator;
    for (StreamChunk &chunk : chunks)
        chunk.allocator = allocator;
}

char *StateReflectionStream::allocate_world_transforms(MessageList &update_list, const SceneGraph &graph, u32 n)
{
    if (n == 0)
        return nullptr;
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
    scratch.resize(graph.node_count);
    u32 count = 0;
    const u32 *words = changed.words();
    // Nodes whose bit lies past the changed set are not changed.
    u32 nodes = graph.node_count;
    if (changed.bit_count() == 0)
        nodes = 0;
    else if (nodes > changed.bit_count() - 1)
        nodes = changed.bit_count() - 1;
    for (u32 j = 0; j < nodes; ++j) {
        const u32 bit = j + 1;
        if ((words[bit >> 5] >> (bit & 31)) & 1u)
            scratch[count++] = j;
    }
    write_world_transforms_of(update_list, graph, scratch.data(), count);
}

} // namespace ironfern
