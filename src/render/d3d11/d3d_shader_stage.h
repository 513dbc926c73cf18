// One programmable stage of a compiled shader pass: the Direct3D shader object (a reference taken from the resource
// manager's shader caches, given back when the stage is destroyed), the stage description it was set up with (the
// shader library's, which outlives the pass) and its StageBinder. Stage records are allocated from the resource
// manager while a pass is built and freed when it is destroyed, both on the renderer thread; render jobs on any
// worker read them. Input layouts key on the vertex stage's address and check against its bytecode.
#pragma once

#include "foundation/types.h"
#include "platform/d3d11/d3d11_interfaces.h"

namespace ironfern {

class Allocator;
class D3DRenderDevice;
class D3DResourceManager;
struct D3DShaderPass;
struct ShaderStageDesc;
struct ShaderTemplateDesc;
struct StageBinder;

// The order of a pass's stages and of the executor's per-stage caches.
enum ShaderStageIndex : u32 { STAGE_VS, STAGE_HS, STAGE_DS, STAGE_GS, STAGE_PS, STAGE_CS, STAGE_COUNT };

struct D3DShaderStage {
    Allocator *allocator = nullptr;
    D3DRenderDevice *device = nullptr;
    const ShaderStageDesc *description = nullptr;
    ID3D11DeviceChild *shader = nullptr; // the stage's own shader interface
    StageBinder *binder = nullptr;
    u32 stage = STAGE_VS; // ShaderStageIndex

    const void *bytecode() const;
    u32 bytecode_size() const;
};

// While the pass is built: the stage and its binder take the description, the binder its constant buffers, sampler
// blocks (by name from the pass's sampler table) and sRGB view selectors (from each resource's paired sampler).
void setup_stage(D3DShaderPass &pass, D3DShaderStage &stage, const ShaderStageDesc &description,
                 D3DRenderDevice &device, D3DResourceManager &manager, const ShaderTemplateDesc &template_description);
// Gives the shader back to the manager's cache of its stage, destroys the binder and frees binder and stage.
void destroy_stage(D3DResourceManager &manager, D3DShaderStage *stage);

} // namespace ironfern
