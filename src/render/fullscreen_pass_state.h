// The quad a fullscreen pass draws and the recording of one run of the pass. The quad is two halves split at the
// destination's vertical middle (8 vertices of x, y, z, u, v; 12 16-bit indices); its three GPU resources are made
// once when the pass is parsed and released before the modifier is freed. A run binds up to eight outputs and a
// depth-stencil target, sets the viewport, records one job with the pass's material or shader and writes the pass's
// size variables and inputs; when the shader has no uv_scale_bias, a change of the source viewport rewrites the
// quad's texture coordinates and records their upload instead. Nothing is reported: a pass without a usable target
// records nothing (the lookups of missing names report once per name).
//
// Threads: create on the thread that parses the render configuration, render and destroy on the renderer thread (or
// a task it waits for); one thread at a time per state, no lock.
#pragma once

#include "foundation/array.h"
#include "render/render_resource_context.h"
#include "render/vertex_channel.h"

namespace ironfern {

class RenderContext;
class RenderMaterial;
struct DrawRecord;
struct ResourceGeneratorContext;
struct ShaderInstance;

// A rectangle as fractions of the destination, y from the top.
struct FullscreenRect {
    f32 x, y, width, height;
};

// What one run draws; the three lists point into the modifier's arrays.
struct FullscreenPassDescription {
    const RenderMaterial *material = nullptr; // null: the shader draws
    const ShaderInstance *shader = nullptr;
    const u32 *inputs = nullptr;
    u32 input_count = 0;
    const u32 *outputs = nullptr;
    u32 output_count = 0;
    const u32 *uavs = nullptr;
    u32 uav_count = 0;
    u32 depth_stencil_target = 0;
    u32 clear_flags = 0;
    u32 output_mip_level = 0;
    bool respect_dest_viewport = true;
    bool respect_src_viewport = true;
    u32 instance_count = 0; // the run's count, at least 1
};

struct FullscreenPassState {
    static constexpr u32 NO_VERTEX_BUFFER = 0x05ffffffu;
    static constexpr u32 NO_VERTEX_DESCRIPTION = 0x09ffffffu;
    static constexpr u32 NO_INDEX_BUFFER = 0x06ffffffu;
    static constexpr u32 VERTEX_COUNT = 8;
    static constexpr u32 VERTEX_STRIDE = 20;
    static constexpr u32 INDEX_COUNT = 12;
    static constexpr u32 MAX_OUTPUTS = 8;

    FullscreenPassState();
    FullscreenPassState(const FullscreenPassState &) = delete;
    FullscreenPassState &operator=(const FullscreenPassState &) = delete;
    // Frees what destroy did not (a state whose GPU resources were never released still frees its memory).
    ~FullscreenPassState();

    // Builds the quad over dest (the whole destination when null) and records the creation of its three resources
    // through context (null: nothing is recorded and the handles stay "none").
    static void create(FullscreenPassState &state, Allocator &allocator, RenderResourceContext *context,
                       const FullscreenRect *dest);
    // Records one run of the pass at key (the modifier counter already in it); key + 1 restores the context's
    // viewport when the pass ignores it.
    static void render(FullscreenPassState &state, const FullscreenPassDescription &pass, RenderContext &render_context,
                       u64 key, ResourceGeneratorContext &context);
    // Records the releases (context may be null) and frees the draw record and the data; a second call does nothing.
    static void destroy(FullscreenPassState &state, Allocator &allocator, RenderResourceContext *context);

    // The vertex's texture coordinate, as the data holds it.
    void texture_coordinate(u32 vertex, f32 &u, f32 &v) const;

    DrawRecord *geometry = nullptr;
    Allocator *allocator = nullptr;
    VertexBufferDescription vertex_buffer;
    VertexDeclaration vertex_declaration;
    IndexBufferDescription index_buffer;
    Array<char> *vertex_data = nullptr;
    Array<char> *index_data = nullptr;
    // The source viewport the texture coordinates were last written for: x, y, width, height, min and max depth.
    f32 source_viewport[6] = {0, 0, 0, 0, 0, 0};
    FullscreenRect rect = {0.0f, 0.0f, 1.0f, 1.0f};
};

} // namespace ironfern
