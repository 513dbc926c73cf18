/*
 * Reads a baked mesh record, checks its parts against each other and hands its buffers to the
 * render resource context. Reading fills the descriptions and byte arrays, then tests that sizes,
 * channels, indices and batches agree; channel queries do no bounds checks of their own and rely
 * on a read that succeeded. Creating render resources comes after reading, and releasing goes by
 * the handles it left. A failed read may leave the geometry partly filled.
 */
#include "render/mesh_geometry.h"

#include "foundation/log.h"
#include "render/record_reading.h"
#include "render/render_resource_context.h"

#include <cstring>

namespace ironfern {

MeshGeometry::MeshGeometry(Allocator &allocator)
    : vertex_data(allocator), index_data(allocator), material_slots(allocator), batches(allocator)
{
    // The zeroing covers the handles too, so the placeholders are set after it. They differ from
    // 0, which means created without a context.
    std::memset(&declaration, 0, sizeof declaration);
    std::memset(&vertex_buffer, 0, sizeof vertex_buffer);
    std::memset(&index_buffer, 0, sizeof index_buffer);
    std::memset(bounding_volume, 0, sizeof bounding_volume);
    declaration.handle = NO_DECLARATION;
    vertex_buffer.handle = NO_VERTEX_BUFFER;
    index_buffer.handle = NO_INDEX_BUFFER;
}

// The context reads the descriptions by its own layout of them.
static_assert(sizeof(VertexBufferDesc) == sizeof(VertexBufferDescription));
// Equal sizes do not prove equal order: a field moved in one struct must be moved by hand in the
// other.
static_assert(sizeof(IndexBufferDesc) == sizeof(IndexBufferDescription));
static_assert(sizeof(VertexDeclaration) == VERTEX_DESCRIPTION_SIZE);

void MeshGeometry::create_render_resources(RenderResourceContext *context)
{
    // These are addresses of members, so the geometry must stay where it is while its descriptions
    // may still be read.
    vertex_buffer.data = &vertex_data;
    index_buffer.data = &index_data;
    if (!context) {
        vertex_buffer.handle = 0;
        declaration.handle = 0;
        index_buffer.handle = 0;
        return;
    }
    // The context copies only what the arrays hold: a count that claims more leaves the rest zero.
    context->allocate(&vertex_buffer);
    context->allocate(&declaration);
    context->allocate(&index_buffer);
}

void MeshGeometry::release_render_resources(RenderResourceContext *context)
{
    if (!context)
        return;
    // Handles made without a context are 0, which reads as a texture: they name nothing of this geometry's.
    if (vertex_buffer.handle >> 24 == HANDLE_VERTEX_BUFFER)
        context->release(&vertex_buffer);
    if (declaration.handle >> 24 == HANDLE_VERTEX_DESCRIPTION)
        context->release(&declaration);
    if (index_buffer.handle >> 24 == HANDLE_INDEX_BUFFER)
        context->release(&index_buffer);
}

u32 MeshGeometry::skin_weight_count() const
{
    for (u32 i = 0; i < declaration.channel_count; ++i)
        if (declaration.slots[i].semantic == VERTEX_SEMANTIC_BLENDWEIGHTS)
            return vertex_channel_component_count(declaration.slots[i].type);
    return 0;
}

const u8 *MeshGeometry::channel_data(u32 semantic) const
{
    // Assumes channels packed in declaration order: sizes of 12, 12 and 8 put the third at byte
    // 24. The stride check in read_mesh_geometry keeps that inside each vertex.
    u32 offset = 0;
    for (u32 i = 0; i < declaration.channel_count; ++i) {
        if (declaration.slots[i].semantic == semantic)
            return vertex_data.data() ? vertex_data.data() + offset : nullptr;
        offset += vertex_channel_size(declaration.slots[i].type);
    }
    return nullptr;
}

namespace {

template <class Index> bool indices_below(const u8 *data, u32 count, u32 vertex_count)
{
    // The caller must have matched count to the byte size, as nothing here limits the reads.
    // Values are copied out because the bytes need not be aligned for Index. An empty list passes;
    // with no vertices any index fails.
    for (u32 i = 0; i < count; ++i) {
        Index value;
        std::memcpy(&value, data + u64(i) * sizeof(Index), sizeof(Index));
        if (u32(value) >= vertex_count)
            return false;
    }
    return true;
}

} // namespace

bool read_mesh_geometry(StreamReader &reader, MeshGeometry &geometry, const char *&out_error)
{
    if (!read_checked_byte_array(reader, geometry.vertex_data, "vertex data", out_error))
        return false;
    VertexBufferDesc &vb = geometry.vertex_buffer;
    vb.update_mode = reader.read_u32();
    vb.data_source = reader.read_u32();
    vb.vertex_count = reader.read_u32();
    vb.stride = reader.read_u32();
    VertexDeclaration &declaration = geometry.declaration;
    const u32 channel_count = reader.read_u32();
    // The slots array has a fixed length, so the limit must hold before the loop writes to it.
    if (channel_count > MAX_VERTEX_CHANNELS) {
        out_error = format_message("%u vertex channels (at most %u)", channel_count, MAX_VERTEX_CHANNELS);
        return false;
    }
    // Four u32 words and one byte make 17 bytes a channel, so 3 channels need 51.
    if (!record_count_fits(reader, channel_count, 17, "vertex channels", out_error))
        return false;
    declaration.channel_count = channel_count;
    for (u32 i = 0; i < channel_count; ++i) {
        VertexChannel &channel = declaration.slots[i];
        channel.semantic = reader.read_u32();
        channel.type = reader.read_u32();
        channel.semantic_index = reader.read_u32();
        channel.stream = reader.read_u32();
        channel.per_instance = reader.read_u8();
        // The type is later handed to vertex_channel_size, so an unknown one has to stop here.
        if (channel.semantic >= VERTEX_SEMANTIC_COUNT || channel.type >= VERTEX_CHANNEL_TYPE_COUNT) {
            out_error = format_message("vertex channel %u has semantic %u and type %u", i, channel.semantic,
                                       channel.type);
            return false;
        }
    }
    IndexBufferDesc &ib = geometry.index_buffer;
    ib.update_mode = reader.read_u32();
    ib.data_source = reader.read_u32();
    ib.index_format = reader.read_u32();
    ib.index_count = reader.read_u32();
    if (vb.update_mode > 2 || ib.update_mode > 2 || vb.data_source > 1 || ib.data_source > 1) {
        out_error = format_message("buffer update modes %u, %u or data sources %u, %u out of range", vb.update_mode,
                                   ib.update_mode, vb.data_source, ib.data_source);
        return false;
    }
    if (!read_checked_byte_array(reader, geometry.index_data, "index data", out_error))
        return false;
    // Tested before the comparisons so that a truncated record is reported as such and not as a
    // size mismatch.
    if (reader.failed()) {
        out_error = "the data ends inside a geometry";
        return false;
    }
    // The product is taken in 64 bits: 65536 vertices of 65536 bytes would come to 0 in 32 bits
    // and match an empty array.
    if (u64(vb.vertex_count) * vb.stride != geometry.vertex_data.size()) {
        out_error = format_message("%u vertex bytes for %u vertices of %u bytes", geometry.vertex_data.size(),
                                   vb.vertex_count, vb.stride);
        return false;
    }
    // Every channel's value must lie inside one vertex, or channel queries read past the vertex data.
    u32 channel_bytes = 0;
    for (u32 i = 0; i < channel_count; ++i)
        channel_bytes += vertex_channel_size(declaration.slots[i].type);
    // Without vertices there are no bytes to overrun, so the stride is not tested. Otherwise
    // channels of 12 + 12 + 8 = 32 bytes need a stride of 32 or more; padding is allowed.
    if (vb.vertex_count && channel_bytes > vb.stride) {
        out_error = format_message("vertex channels of %u bytes in a stride of %u", channel_bytes, vb.stride);
        return false;
    }
    const u32 index_size = geometry.index_size();
    // Bounds the index scan below: 36 indices of 2 bytes need exactly 72 bytes.
    if (u64(ib.index_count) * index_size != geometry.index_data.size()) {
        out_error = format_message("%u index bytes for %u indices of %u bytes", geometry.index_data.size(),
                                   ib.index_count, index_size);
        return false;
    }
    const bool indices_ok =
        index_size == 4 ? indices_below<u32>(geometry.index_data.data(), ib.index_count, vb.vertex_count)
                        : indices_below<u16>(geometry.index_data.data(), ib.index_count, vb.vertex_count);
    if (!indices_ok) {
        out_error = format_message("an index is not below the vertex count %u", vb.vertex_count);
        return false;
    }
    const u32 batch_count = reader.read_u32();
    if (!record_count_fits(reader, batch_count, 16, "batches", out_error))
        return false;
    // A batch is stored as four u32 words, 16 bytes, matching GeometryBatch, so the records are
    // read straight into the array.
    geometry.batches.resize(batch_count);
    if (batch_count)
        reader.read_bytes(geometry.batches.data(), batch_count * 16);
    for (u32 i = 0; i < 7; ++i)
        geometry.bounding_volume[i] = reader.read_f32();
    if (!read_checked_u32_list(reader, geometry.material_slots, "material slot names", out_error))
        return false;
    // Waits until the slot names are read, since a batch's slot is an index into them. Triangles
    // 10 + 5 end at index 45, which must not pass the index count; widening before the addition
    // keeps a huge start from wrapping. An empty batch needs a valid slot too.
    for (u32 i = 0; i < batch_count; ++i) {
        const GeometryBatch &batch = geometry.batches[i];
        const u64 end = (u64(batch.first_triangle) + batch.triangle_count) * 3;
        if (batch.material_slot >= geometry.material_slots.size() || end > ib.index_count) {
            out_error = format_message("batch %u (slot %u, triangles %u + %u) leaves the %u slots or %u indices", i,
                                       batch.material_slot, batch.first_triangle, batch.triangle_count,
                                       geometry.material_slots.size(), ib.index_count);
            return false;
        }
    }
    // Covers the reads since the earlier test: batches, bounding volume and slot names.
    if (reader.failed()) {
        out_error = "the data ends inside a geometry";
        return false;
    }
    return true;
}

} // namespace ironfern
