// The render side of a ShadingEnvironment: the shader variables its shader bindings declare (plus the two that view
// rendering writes, the frustum lights and their count), the environment's render materials by name, and the last
// settings block received. Render-configuration passes and kernels read the block and settings directly and take
// materials by name. Built on the game thread inside the create message, then touched only on the renderer thread
// through apply_message.
#pragma once

#include "foundation/array.h"
#include "foundation/proxy_allocator.h"
#include "render/render_object.h"
#include "render/shader_variable_block.h"

namespace ironfern {

class RenderMaterial;
class RenderObjectLookup;
class ShadingEnvironment;
struct ShadingVariable;

// The declarations every environment's block has: a matrix4x4_array of 25 and a scalar.
inline constexpr u32 SHADING_FRUSTUM_LIGHTS = 0xc5e997d5u;   // "frustum_lights"
inline constexpr u32 SHADING_N_FRUSTUM_LIGHTS = 0x3a1c26eeu; // "n_frustum_lights"
inline constexpr u32 SHADING_FRUSTUM_LIGHT_COUNT = 25;

struct RenderShadingMaterial {
    u32 name;
    u32 handle;
    RenderMaterial *material;
};

class RenderShadingEnvironment final : public RenderObject {
public:
    RenderShadingEnvironment(const ShadingEnvironment &environment, Allocator &render_allocator);
    ~RenderShadingEnvironment() override;

    void apply_message(u32 operation, const void *payload, const RenderObjectLookup &lookup);
    // Each material entry's pointer from its handle; null for a handle that names no live material.
    void resolve_materials(const RenderObjectLookup &lookup);
    RenderMaterial *find_render_material(u32 name) const;

    ProxyAllocator allocator;
    ShaderVariableBlock block;
    Array<RenderShadingMaterial> materials;
    const Array<ShadingVariable> *variables = nullptr;
    Array<char> settings;
};

} // namespace ironfern
