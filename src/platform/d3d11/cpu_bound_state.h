// What one context of the CPU render device has bound: every slot of every stage, the output merger, the rasterizer
// and stream output. Slots hold no references: forget() nulls every slot of an object that is being destroyed, so a
// slot never points at a dead object. Plain data owned by its context, used on the context's thread.
#pragma once

#include "platform/d3d11/cpu_pipeline_objects.h"
#include "platform/d3d11/cpu_resources.h"
#include "platform/d3d11/cpu_views.h"

namespace ironfern {

struct CpuStageBindings {
    IUnknown *shader;        // the stage's shader interface
    std::uint64_t shader_id; // its bytecode's id, 0 when none is bound
    CpuBuffer *constant_buffers[D3D11_COMMONSHADER_CONSTANT_BUFFER_API_SLOT_COUNT];
    CpuShaderResourceView *resources[D3D11_COMMONSHADER_INPUT_RESOURCE_SLOT_COUNT];
    CpuSamplerState *samplers[D3D11_COMMONSHADER_SAMPLER_SLOT_COUNT];
    // One past the highest slot filled since the last clear; slots at and above it are null.
    std::uint32_t constant_buffer_end, resource_end, sampler_end;
};

struct CpuBoundState {
    CpuInputLayout *input_layout;
    D3D11_PRIMITIVE_TOPOLOGY topology;
    CpuBuffer *vertex_buffers[D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT];
    UINT strides[D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT];
    UINT offsets[D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT];
    CpuBuffer *index_buffer;
    DXGI_FORMAT index_format;
    UINT index_offset;
    CpuStageBindings stages[int(ShaderStage::count)];
    CpuUnorderedAccessView *compute_uavs[D3D11_PS_CS_UAV_REGISTER_COUNT];
    CpuRenderTargetView *render_targets[D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT];
    CpuDepthStencilView *depth_stencil;
    CpuUnorderedAccessView *output_uavs[D3D11_PS_CS_UAV_REGISTER_COUNT];
    CpuBlendState *blend;
    FLOAT blend_factor[4];
    UINT sample_mask;
    CpuDepthStencilState *depth_stencil_state;
    UINT stencil_ref;
    CpuRasterizerState *rasterizer;
    D3D11_VIEWPORT viewports[D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE];
    UINT viewport_count;
    D3D11_RECT scissors[D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE];
    UINT scissor_count;
    CpuBuffer *stream_output[D3D11_SO_BUFFER_SLOT_COUNT];
    UINT stream_output_offsets[D3D11_SO_BUFFER_SLOT_COUNT];

    // The state of a new context and of ClearState: nothing bound, blend factor 1, every sample, no viewports.
    void clear();
    // Nulls every slot that holds `object`.
    void forget(const IUnknown *object);
    // Calls `visit` once per bound slot's object (an object bound twice is visited twice).
    void visit(void (*visit)(IUnknown *object, void *user), void *user) const;
};

} // namespace ironfern
