/*
 * Builds the shared quad geometry and hands its two buffers to a render resource context. The
 * constructor puts both descriptions in a known state, create fills and allocates them, and
 * destroy releases them.
 */
#include "render/quad_corners.h"

#include "render/render_resource_context.h"

#include <cstring>

namespace ironfern {

QuadCorners::QuadCorners(Allocator &allocator) : vertex_data(allocator), index_data(allocator)
{
    // Gives the description fields that create does not set a defined value.
    std::memset(&vertex_buffer, 0, sizeof vertex_buffer);
    std::memset(&index_buffer, 0, sizeof index_buffer);
    // The resource kind sits in the top 8 bits; the low 24 start as all ones.
    vertex_buffer.handle = HANDLE_VERTEX_BUFFER << 24 | 0xffffffu;
    index_buffer.handle = HANDLE_INDEX_BUFFER << 24 | 0xffffffu;
}

void QuadCorners::create(RenderResourceContext &context, QuadCorners &corners)
{
    static const f32 CORNERS[VERTEX_COUNT][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1},
                                                 {-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    // The last six indices are the first six plus 4, so drawing only six covers just the first
    // square.
    static const u16 INDICES[INDEX_COUNT] = {0, 1, 2, 2, 3, 0, 4, 5, 6, 6, 7, 4};
    static_assert(sizeof CORNERS == VERTEX_COUNT * VERTEX_STRIDE);

    corners.vertex_data.resize(sizeof CORNERS);
    std::memcpy(corners.vertex_data.data(), CORNERS, sizeof CORNERS);
    corners.index_data.resize(sizeof INDICES);
    std::memcpy(corners.index_data.data(), INDICES, sizeof INDICES);

    VertexBufferDesc &vb = corners.vertex_buffer;
    vb.update_mode = 0;
    vb.vertex_count = VERTEX_COUNT;
    vb.stride = VERTEX_STRIDE;
    vb.data_source = 0;
    // Points at this object's own array, so the object must not move or be copied while the
    // description is in use.
    vb.data = &corners.vertex_data;
    IndexBufferDesc &ib = corners.index_buffer;
    ib.update_mode = 0;
    ib.index_count = INDEX_COUNT;
    ib.index_format = 0;
    ib.data_source = 0;
    ib.data = &corners.index_data;

    context.allocate(&corners.index_buffer);
    context.allocate(&corners.vertex_buffer);
}

void QuadCorners::destroy(RenderResourceContext &context, QuadCorners &corners)
{
    context.release(&corners.index_buffer);
    context.release(&corners.vertex_buffer);
}

} // namespace ironfern
