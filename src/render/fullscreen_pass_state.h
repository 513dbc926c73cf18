// The quad a fullscreen pass draws, as the engine has it before the lighting and shadow kernels are built: the
// state keeps the rectangle it was made for and its three GPU handles, which stay "none" because nothing is recorded
// yet (neither the creation of the quad's buffers nor, later, the pass). The owning modifier holds the state and
// calls initialize once after parsing and destroy before it is freed; one thread at a time.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class RenderContext;
class RenderResourceContext;
struct FullscreenPassDescription;
struct ResourceGeneratorContext;
struct ShaderInstance;

// A rectangle as fractions of the destination, y from the top.
struct FullscreenRect {
    f32 x, y, width, height;
};

// What a run hands the pass: the material (null: the pass's own shader), the completed description, the output mip
// level and the instance count.
struct FullscreenPassParameters {
    const void *material;
    const ShaderInstance *shader;
    const FullscreenPassDescription *pass;
    u32 output_mip_level;
    u32 instance_count;
};

struct FullscreenPassState {
    static constexpr u32 NO_VERTEX_BUFFER = 0x05ffffffu;
    static constexpr u32 NO_VERTEX_DESCRIPTION = 0x09ffffffu;
    static constexpr u32 NO_INDEX_BUFFER = 0x06ffffffu;

    // Builds the quad over rect (the whole destination when null); context may be null.
    static void initialize(FullscreenPassState &state, Allocator &allocator, RenderResourceContext *context,
                           const FullscreenRect *rect);
    // Releases what initialize made; a second call releases nothing.
    static void destroy(FullscreenPassState &state, Allocator &allocator, RenderResourceContext *context);
    // Records the pass at key; records nothing yet.
    static void record(const FullscreenPassState &state, const FullscreenPassParameters &parameters,
                       RenderContext &render_context, u64 key, ResourceGeneratorContext &context);

    u32 vertex_buffer = NO_VERTEX_BUFFER;
    u32 vertex_description = NO_VERTEX_DESCRIPTION;
    u32 index_buffer = NO_INDEX_BUFFER;
    FullscreenRect rect = {0.0f, 0.0f, 1.0f, 1.0f};
    bool initialized = false;
};

} // namespace ironfern
