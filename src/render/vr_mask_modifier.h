// "vr_mask", the one built-in extension modifier type: draws a fixed mask of 40 triangles (the corners and the centre
// strip of the target, symmetric about the vertical centre line) into the configured outputs and depth-stencil
// target with the configured shader. register_vr_mask adds its factory to the extension registry (the render
// interface does so once, at construction, when a device exists). The modifier's data object comes from
// "resource_generator_allocator" and owns its output list, its shader instance and its geometry (vertex and index
// data, three GPU resources made through the parse's resource context and released through the release's). Parsed
// on the main thread, run and released on the renderer thread. An entry without a "shader" name is left out with a
// warning naming its generator, as other modifiers missing a key are, and makes no GPU resources.
#pragma once

#include "foundation/array.h"
#include "foundation/const_config_value.h"
#include "render/render_resource_context.h"
#include "render/shader_instance.h"
#include "render/vertex_channel.h"

namespace ironfern {

struct DrawRecord;
struct ExtensionParseArgs;
struct ExtensionReleaseArgs;
struct ExtensionRunArgs;

inline constexpr u32 VR_MASK_TRIANGLES = 40;
inline constexpr u32 VR_MASK_VERTICES = VR_MASK_TRIANGLES * 3;

struct VrMaskGeometry {
    static constexpr u32 NO_VERTEX_DESCRIPTION = 0x09ffffffu;
    static constexpr u32 NO_VERTEX_BUFFER = 0x05ffffffu;
    static constexpr u32 NO_INDEX_BUFFER = 0x06ffffffu;

    explicit VrMaskGeometry(Allocator &allocator);

    // Fills the data and descriptions and records the creation of the vertex buffer, the vertex description and the
    // index buffer (context may be null: nothing is recorded), then makes the draw record.
    void create(Allocator &allocator, RenderResourceContext *context);
    // Records the three releases (when created) and frees the draw record and the data.
    void release(Allocator &allocator, RenderResourceContext *context);

    DrawRecord *draw_record = nullptr;
    VertexDeclaration vertex_description;
    Array<char> vertex_data;
    VertexBufferDescription vertex_buffer;
    Array<char> index_data;
    IndexBufferDescription index_buffer;
};

struct VrMaskModifier {
    static constexpr u32 MAX_OUTPUTS = 8;

    explicit VrMaskModifier(Allocator &allocator);

    static void *create(Allocator &allocator);
    static void destroy(Allocator &allocator, void *data);
    static void parse(ExtensionParseArgs *args);
    static void release(ExtensionReleaseArgs *args);
    static void run(ExtensionRunArgs *args);

    Allocator *allocator;
    Array<u32> outputs;
    u32 depth_stencil_target = 0;
    ShaderInstance shader;
    VrMaskGeometry geometry;
    bool parsed = false; // false: the entry was refused and the modifier draws nothing
};

// Registers the "vr_mask" factory; false when there is no extension registry.
bool register_vr_mask();

} // namespace ironfern
