/*
 * Connects a stage record to its binder and takes both apart again. Setup gives the binder its
 * constant buffers, its sampler blocks and one view selector per resource, resolving sampler names
 * through the pass. Teardown returns the shader to the manager's cache for that stage, then frees
 * the binder and the record. Bytecode is read through the stage description, which must therefore
 * outlive the record.
 */
#include "render/d3d11/d3d_shader_stage.h"

#include "foundation/temp_allocator.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/d3d11/d3d_shader_pass.h"
#include "render/d3d11/stage_binder.h"
#include "render/shader_program_desc.h"

namespace ironfern {

const void *D3DShaderStage::bytecode() const { return description ? description->bytecode.data() : nullptr; }

u32 D3DShaderStage::bytecode_size() const { return description ? description->bytecode.size() : 0; }

void setup_stage(D3DShaderPass &pass, D3DShaderStage &stage, const ShaderStageDesc &description, D3DRenderDevice &,
                 D3DResourceManager &, const ShaderTemplateDesc &template_description)
{
    stage.description = &description;
    StageBinder &binder = *stage.binder;
    binder.create_constant_buffers(*pass.program, description, template_description);

    TempAllocator temp;
    Array<SamplerStateBlock *> blocks(temp);
    // Blocks keep the order of the description's samplers. A name the pass does not know leaves
    // null at its index, so the later ones do not shift.
    blocks.resize(description.samplers.size());
    for (u32 i = 0; i < description.samplers.size(); ++i)
        blocks[i] = pass.sampler_block(description.samplers[i].sampler_name);
    binder.set_sampler_blocks(blocks.size(), blocks.data());

    binder.view_selectors.resize(description.resources.size());
    for (u32 i = 0; i < description.resources.size(); ++i) {
        // A sampler name of 0 means the resource has no paired sampler. Its selector is then 0, as
        // it is when the name is not found; otherwise the paired block's srgb_view decides.
        const u32 paired = description.resources[i].sampler_name;
        const SamplerStateBlock *block = paired ? pass.sampler_block(paired) : nullptr;
        binder.view_selectors[i] = block ? block->srgb_view : 0;
    }
}

void destroy_stage(D3DResourceManager &manager, D3DShaderStage *stage)
{
    if (!stage)
        return;
    ID3D11DeviceChild *shader = stage->shader;
    // The record holds the shader as a plain device child, so the stage number alone picks both
    // the downcast and the cache to search. It must be the stage the shader was created for.
    switch (stage->stage) {
    case STAGE_VS: manager.release_vertex_shader(static_cast<ID3D11VertexShader *>(shader)); break;
    case STAGE_HS: manager.release_hull_shader(static_cast<ID3D11HullShader *>(shader)); break;
    case STAGE_DS: manager.release_domain_shader(static_cast<ID3D11DomainShader *>(shader)); break;
    case STAGE_GS: manager.release_geometry_shader(static_cast<ID3D11GeometryShader *>(shader)); break;
    case STAGE_PS: manager.release_pixel_shader(static_cast<ID3D11PixelShader *>(shader)); break;
    default: manager.release_compute_shader(static_cast<ID3D11ComputeShader *>(shader)); break;
    }
    Allocator &allocator = manager.allocator();
    if (stage->binder) {
        // The binder lets go of its own resources before its memory is freed.
        stage->binder->destroy();
        allocator.make_delete(stage->binder);
    }
    allocator.make_delete(stage);
}

} // namespace ironfern
