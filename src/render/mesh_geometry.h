// The drawable data of one mesh as the content pipeline baked it: a vertex declaration, vertex and index buffer
// descriptions with their bytes kept in memory, the batches (index ranges drawn with one material slot and bone
// set), the material-slot names, a bounding volume and an optional triangle tree inside the owner's geometry data
// table. Owned by its unit (or scene) resource, whose allocator its arrays use; filled on the loader thread, then
// read-only and read from any thread. read_mesh_geometry refuses a record whose sizes, enumerators or indices do
// not hold (out_error says which). Device objects are recorded in the render resource context the resource's load
// passes and released through the one its unload passes; without a context the handles are 0 and nothing is made.
#pragma once

#include "foundation/array.h"
#include "render/vertex_channel.h"
#include "resource/stream_reader.h"

namespace ironfern {

class RenderResourceContext;

struct VertexBufferDesc {
    u32 handle;
    u32 update_mode; // 0 static, 1 updatable, 2 external
    u32 reserved;
    u32 vertex_count;
    u32 stride;
    u32 data_source; // 0: data points at an Array of bytes; 1: at the bytes
    const void *data;
    u32 bind_flags;
};

struct IndexBufferDesc {
    u32 handle;
    u32 update_mode;
    u32 reserved;
    u32 index_count;
    u32 index_format; // 0: 16-bit indices, anything else: 32-bit
    u32 data_source;
    const void *data;
};

struct GeometryBatch {
    u32 material_slot;
    u32 first_triangle;
    u32 triangle_count;
    u32 bone_set;
};

class MeshGeometry {
public:
    static constexpr u32 NO_DECLARATION = 0x09ffffffu;
    static constexpr u32 NO_VERTEX_BUFFER = 0x05ffffffu;
    static constexpr u32 NO_INDEX_BUFFER = 0x06ffffffu;

    explicit MeshGeometry(Allocator &allocator);
    MeshGeometry(const MeshGeometry &) = delete;
    MeshGeometry &operator=(const MeshGeometry &) = delete;

    // Points the buffer descriptions at the data arrays and records the vertex buffer, the declaration and the
    // index buffer in the context, which gives them their handles; without a context the three handles become 0.
    void create_render_resources(RenderResourceContext *context);
    // Records their release (vertex buffer, declaration, index buffer); without a context nothing.
    void release_render_resources(RenderResourceContext *context);

    // Component count of the first "BLENDWEIGHTS" channel; 0 without one.
    u32 skin_weight_count() const;
    // The first vertex's value of the first channel with the semantic (earlier channels' sizes added up, whatever
    // their stream); null when no channel has it. Vertices are vertex_buffer.stride bytes apart.
    const u8 *channel_data(u32 semantic) const;
    const u8 *position_data() const { return channel_data(VERTEX_SEMANTIC_POSITION); }
    u32 index_size() const { return index_buffer.index_format ? 4 : 2; }
    // The nearest triangle the ray meets within *in_out_distance direction lengths (mesh_raycast.h has the rules);
    // false, writing nothing, on a miss or when the positions do not lie inside the vertex bytes.
    bool raycast(const f32 origin[3], const f32 direction[3], f32 &in_out_distance, f32 out_normal[3],
                 u32 &out_triangle) const;

    VertexDeclaration declaration;
    VertexBufferDesc vertex_buffer;
    IndexBufferDesc index_buffer;
    Array<u8> vertex_data;
    Array<u8> index_data;
    f32 bounding_volume[7];
    Array<u32> material_slots;
    Array<GeometryBatch> batches;
    // Inside the owner's geometry data table; null when the geometry has none.
    const u8 *triangle_tree = nullptr;
};

// Reads one geometry record into an already constructed geometry. False, with out_error, when a count passes the
// data, there are more than 16 channels, an enumerator is out of range, the vertex bytes are not count x stride,
// the index bytes not count x 2 or 4, an index is not below the vertex count or a batch leaves the index buffer or
// the material slots.
bool read_mesh_geometry(StreamReader &reader, MeshGeometry &geometry, const char *&out_error);

} // namespace ironfern
