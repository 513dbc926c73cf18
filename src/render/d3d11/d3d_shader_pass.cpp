/*
 * Builds a pass from a program description and takes it apart again. Building makes the sampler
 * blocks first, then a stage record for each kind of bytecode present whose shader the manager
 * returns, and the render state blocks last. The stages look samplers up by name while they are
 * set up, so the blocks must be there before them. Each stage record holds one reference on a
 * shader in the manager's caches, and destroy() gives it back.
 */
#include "render/d3d11/d3d_shader_pass.h"

#include "foundation/temp_allocator.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/d3d11/stage_binder.h"
#include "render/shader_program_desc.h"

namespace ironfern {

namespace shader_pass_detail {

// Maps a semantic code from the program description to the name Direct3D expects; a code outside 0
// to 2 yields a null name.
const char *stream_output_semantic(u32 code)
{
    switch (code) {
    case 0: return "POSITION";
    case 1: return "NORMAL";
    case 2: return "TEXCOORD";
    default: return nullptr;
    }
}

} // namespace shader_pass_detail

namespace spd = shader_pass_detail;

D3DShaderPass::D3DShaderPass(D3DResourceManager &manager_, D3DRenderDevice &device_)
    : manager(&manager_), device(&device_), samplers(manager_.allocator())
{
}

// Searches the table in order, so with duplicate names the first sampler wins.
SamplerStateBlock *D3DShaderPass::sampler_block(u32 name) const
{
    for (const SamplerTableEntry &entry : samplers)
        if (entry.name == name)
            return entry.block;
    return nullptr;
}

void D3DShaderPass::build(const ShaderProgramDesc &program_description, const ShaderTemplateDesc &template_description)
{
    // Only the pointer is kept, and setup_stage reads the program through it, so it must be set
    // before any stage is made and the description must outlive the pass.
    program = &program_description;
    Allocator &allocator = manager->allocator();
    for (const SamplerDesc &sampler : program_description.samplers) {
        auto *block = allocator.make_new<SamplerStateBlock>();
        block->apply(sampler.settings, *manager);
        samplers.push_back({sampler.name, block});
    }

    // Makes the record of one stage around a shader reference already taken. A null shader returns
    // at once and leaves the stage's slot null, which is how a refused stage is left out.
    auto make_stage = [&](u32 stage, const ShaderStageDesc &description, ID3D11DeviceChild *shader) {
        if (!shader)
            return;
        auto *record = allocator.make_new<D3DShaderStage>();
        record->allocator = &allocator;
        record->device = device;
        record->shader = shader;
        record->stage = stage;
        record->binder =
            allocator.make_new<StageBinder>(*device, manager->constant_buffer_manager(), allocator, stage);
        // Setup reaches into the record's binder and the pass's program and samplers, so it comes
        // after all of these are filled in.
        setup_stage(*this, *record, description, *device, *manager, template_description);
        stages[stage] = record;
    };
    // Descriptions are indexed by the PROGRAM_ values and the pass's stages by the STAGE_ values;
    // keep the two apart. Empty bytecode means the program lacks that stage, and no shader is
    // requested for it.
    const ShaderStageDesc *s = program_description.stages;
    if (!s[PROGRAM_VERTEX].bytecode.empty())
        make_stage(STAGE_VS, s[PROGRAM_VERTEX], manager->create_vertex_shader(s[PROGRAM_VERTEX].bytecode));
    if (!s[PROGRAM_DOMAIN].bytecode.empty())
        make_stage(STAGE_DS, s[PROGRAM_DOMAIN], manager->create_domain_shader(s[PROGRAM_DOMAIN].bytecode));
    if (!s[PROGRAM_HULL].bytecode.empty())
        make_stage(STAGE_HS, s[PROGRAM_HULL], manager->create_hull_shader(s[PROGRAM_HULL].bytecode));

    // The geometry stage has three cases: a plain shader without stream output, a stream-output
    // shader from the geometry bytecode, or one from the vertex bytecode. With neither bytecode
    // there is nothing to stream from and the stage stays null.
    const ShaderStageDesc &geometry = s[PROGRAM_GEOMETRY], &vertex = s[PROGRAM_VERTEX];
    const Array<StreamOutputElement> &stream_output = program_description.stream_output;
    if (stream_output.empty()) {
        if (!geometry.bytecode.empty())
            make_stage(STAGE_GS, geometry, manager->create_geometry_shader(geometry.bytecode));
    } else if (!geometry.bytecode.empty() || !vertex.bytecode.empty()) {
        // Without geometry bytecode the vertex stage's output is streamed out through a geometry stage of its own.
        const ShaderStageDesc &description = geometry.bytecode.empty() ? vertex : geometry;
        // The entry list can be temporary, because the creator reads it only during the call.
        TempAllocator temp;
        Array<D3D11_SO_DECLARATION_ENTRY> entries(temp);
        entries.resize(stream_output.size());
        for (u32 i = 0; i < stream_output.size(); ++i) {
            const StreamOutputElement &e = stream_output[i];
            entries[i] = {i,
                          spd::stream_output_semantic(e.semantic),
                          e.semantic_index,
                          BYTE(e.start_component),
                          BYTE(e.component_count),
                          BYTE(e.output_slot)};
        }
        make_stage(STAGE_GS, description,
                   manager->create_geometry_shader_with_stream_output(description.bytecode, entries.data(),
                                                                      entries.size()));
    }
    if (!s[PROGRAM_PIXEL].bytecode.empty())
        make_stage(STAGE_PS, s[PROGRAM_PIXEL], manager->create_pixel_shader(s[PROGRAM_PIXEL].bytecode));
    if (!s[PROGRAM_COMPUTE].bytecode.empty())
        make_stage(STAGE_CS, s[PROGRAM_COMPUTE], manager->create_compute_shader(s[PROGRAM_COMPUTE].bytecode));

    // All three blocks read the same list of render states, and each picks its own kind of state
    // from it by way of the manager.
    rasterizer.apply(program_description.render_states, *manager);
    depth_stencil.apply(program_description.render_states, *manager);
    blend.apply(program_description.render_states, *manager);
    instance_multiplier = program_description.instance_multiplier;
}

void D3DShaderPass::destroy()
{
    // Stages go before the sampler blocks, because their binders point at those blocks.
    for (D3DShaderStage *&stage : stages) {
        if (stage)
            destroy_stage(*manager, stage);
        // The loop variable is a reference, so this clears the pass's own slot, and a second
        // destroy() would find no stage to release.
        stage = nullptr;
    }
    Allocator &allocator = manager->allocator();
    for (SamplerTableEntry &entry : samplers)
        allocator.make_delete(entry.block);
    // Empties the table so that sampler_block cannot return a block that has just been freed.
    samplers.set_capacity(0);
}

} // namespace ironfern
