// One pass of a compiled shader on the device: its program description (the shader library's), the stages its
// program uses (null where absent or refused by the device), its rasterizer, depth-stencil and blend blocks, one
// sampler block per sampler of the program (named; stage binders point at them) and the program's instance
// multiplier. Allocated from the resource manager and built on the renderer thread when a shader handle is created,
// destroyed when it is released; render jobs on any worker read it (and re-apply blocks only on their own copies).
// A stage the device refuses is left out and the pass is drawn with the others; nothing is logged for it here.
#pragma once

#include "foundation/array.h"
#include "render/d3d11/d3d_shader_stage.h"
#include "render/d3d11/render_state_blocks.h"

namespace ironfern {

class D3DRenderDevice;
class D3DResourceManager;
struct ShaderProgramDesc;
struct ShaderTemplateDesc;

struct SamplerTableEntry {
    u32 name;
    SamplerStateBlock *block; // owned by the pass
};

struct D3DShaderPass {
    D3DShaderPass(D3DResourceManager &manager, D3DRenderDevice &device);

    void build(const ShaderProgramDesc &program, const ShaderTemplateDesc &template_description);
    // Gives the stages' shaders back and frees stages, binders and sampler blocks.
    void destroy();
    // The sampler block of that name, or null.
    SamplerStateBlock *sampler_block(u32 name) const;

    D3DResourceManager *manager;
    D3DRenderDevice *device;
    const ShaderProgramDesc *program = nullptr;
    D3DShaderStage *stages[STAGE_COUNT] = {}; // vertex, hull, domain, geometry, pixel, compute
    RasterizerStateBlock rasterizer;
    DepthStencilStateBlock depth_stencil;
    BlendStateBlock blend;
    Array<SamplerTableEntry> samplers;
    u32 instance_multiplier = 1;
};

} // namespace ironfern
