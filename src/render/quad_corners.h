// The corner geometry that instanced particle quads share: eight corners (x, y) in a static vertex buffer, the same
// square (-1, -1), (1, -1), (1, 1), (-1, 1) twice, and twelve 16-bit indices drawing it as four triangles. A mono draw
// uses the first two triangles; a single-pass stereo draw all four, the second square being the second eye's.
// Owned by the drawer of the instance batches (InstanceBatch) that draw with it. create and destroy record into a
// render resource context on the renderer thread.
#pragma once

#include "foundation/array.h"
#include "render/mesh_geometry.h"

namespace ironfern {

class RenderResourceContext;

struct QuadCorners {
    static constexpr u32 VERTEX_COUNT = 8;
    static constexpr u32 VERTEX_STRIDE = 8;
    static constexpr u32 INDEX_COUNT = 12;

    explicit QuadCorners(Allocator &allocator);

    // Fills both descriptions and their data, then allocates the index buffer and the vertex buffer.
    static void create(RenderResourceContext &context, QuadCorners &corners);
    // Releases the index buffer, then the vertex buffer.
    static void destroy(RenderResourceContext &context, QuadCorners &corners);

    VertexBufferDesc vertex_buffer;
    IndexBufferDesc index_buffer;
    Array<char> vertex_data;
    Array<char> index_data;
};

} // namespace ironfern
