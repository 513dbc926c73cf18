#include "render/render_scene_graph.h"

#include "foundation/assert.h"
#include "foundation/unaligned_read.h"
#include "scene/scene_graph.h"

#include <cstring>

namespace ironfern {

namespace render_scene_graph_detail {

// Payload layout after the type id and handle: entry count, then the first entry's offset from the payload start;
// entries of a 64-byte matrix and a u32 node index.
constexpr u32 COUNT_OFFSET = 8;
constexpr u32 ENTRY_OFFSET_OFFSET = 12;
constexpr u32 ENTRY_SIZE = 68;

} // namespace render_scene_graph_detail

namespace rsgd = render_scene_graph_detail;

RenderSceneGraph::RenderSceneGraph(const SceneGraph &graph, Allocator &render_allocator)
    : RenderObject(RENDER_OBJECT_TYPE_SCENE_GRAPH), current(render_allocator), previous(render_allocator),
      changed(render_allocator), allocator(&render_allocator)
{
    const u32 n = graph.node_count;
    current.grow(n < 10 ? 10 : n);
    current.resize(n);
    if (n)
        std::memcpy(static_cast<void *>(current.data()), graph.world, u64(n) * sizeof(Matrix4x4));
    changed.resize(BitArray::bits_for_nodes(n));
    changed.set_all();
    previous.assign(current);
}

void RenderSceneGraph::apply_world_transforms(const void *payload)
{
    const char *p = static_cast<const char *>(payload);
    const u32 count = read_u32(p + rsgd::COUNT_OFFSET);
    const char *entries = p + read_u32(p + rsgd::ENTRY_OFFSET_OFFSET);

    // Sized by the highest node named, not by the entry count: one entry may name any node.
    u32 nodes = current.size();
    for (u32 k = 0; k < count; ++k) {
        const u32 index = read_u32(entries + u64(k) * rsgd::ENTRY_SIZE + sizeof(Matrix4x4));
        if (index < SceneGraph::MAX_NODES && index + 1 > nodes)
            nodes = index + 1;
    }
    if (nodes > current.size()) {
        const u32 old = current.size();
        current.resize(nodes);
        for (u32 i = old; i < nodes; ++i)
            current[i] = Matrix4x4::identity();
    }
    if (changed.bit_count() < BitArray::bits_for_nodes(nodes))
        changed.resize(BitArray::bits_for_nodes(nodes));
    changed.clear_all();

    for (u32 k = 0; k < count; ++k) {
        const char *entry = entries + u64(k) * rsgd::ENTRY_SIZE;
        const u32 index = read_u32(entry + sizeof(Matrix4x4));
        IRONFERN_ASSERT(index < SceneGraph::MAX_NODES, "Unit", "a world transform of a node no graph can have");
        if (index >= SceneGraph::MAX_NODES)
            continue;
        // 68-byte entries leave the matrices unaligned.
        std::memcpy(current[index].m, entry, sizeof(Matrix4x4));
        changed.set(index + 1);
        changed.set(0);
    }
}

void RenderSceneGraph::apply(u32 sub_operation, const void *payload)
{
    // World transforms are the one message a scene graph gets.
    if (sub_operation == 0)
        apply_world_transforms(payload);
}

void RenderSceneGraph::keep_previous()
{
    previous.resize(current.size());
    if (current.size())
        std::memcpy(static_cast<void *>(previous.data()), current.data(), u64(current.size()) * sizeof(Matrix4x4));
}

} // namespace ironfern
