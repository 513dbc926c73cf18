#include "platform/vulkan/vulkan_device_context.h"

// Binding calls and draws: the pipelines that would use them are not offered yet, so they keep nothing and every Get
// answers empty slots.
namespace ironfern {

void VulkanDeviceContext::IASetInputLayout(ID3D11InputLayout *) {}

void VulkanDeviceContext::IAGetInputLayout(ID3D11InputLayout **out_layout)
{
    if (out_layout)
        *out_layout = nullptr;
}

void VulkanDeviceContext::IASetVertexBuffers(UINT, UINT, ID3D11Buffer *const *, const UINT *, const UINT *) {}

void VulkanDeviceContext::IAGetVertexBuffers(UINT, UINT count, ID3D11Buffer **out_buffers, UINT *out_strides,
                                             UINT *out_offsets)
{
    if (out_buffers)
        for (UINT i = 0; i < count; ++i)
            out_buffers[i] = nullptr;
    if (out_strides)
        for (UINT i = 0; i < count; ++i)
            out_strides[i] = 0;
    if (out_offsets)
        for (UINT i = 0; i < count; ++i)
            out_offsets[i] = 0;
}

void VulkanDeviceContext::IASetIndexBuffer(ID3D11Buffer *, DXGI_FORMAT, UINT) {}

void VulkanDeviceContext::IAGetIndexBuffer(ID3D11Buffer **out_buffer, DXGI_FORMAT *out_format, UINT *out_offset)
{
    if (out_buffer)
        *out_buffer = nullptr;
    if (out_format)
        *out_format = {};
    if (out_offset)
        *out_offset = {};
}

void VulkanDeviceContext::IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY) {}

void VulkanDeviceContext::IAGetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY *out_topology)
{
    if (out_topology)
        *out_topology = {};
}

void VulkanDeviceContext::VSSetShader(ID3D11VertexShader *, ID3D11ClassInstance *const *, UINT) {}

void VulkanDeviceContext::VSGetShader(ID3D11VertexShader **out_shader, ID3D11ClassInstance **out_instances,
                                      UINT *out_instance_count)
{
    if (out_shader)
        *out_shader = nullptr;
    if (out_instances)
        *out_instances = nullptr;
    if (out_instance_count)
        *out_instance_count = {};
}

void VulkanDeviceContext::VSSetConstantBuffers(UINT, UINT, ID3D11Buffer *const *) {}

void VulkanDeviceContext::VSGetConstantBuffers(UINT, UINT count, ID3D11Buffer **out_buffers)
{
    if (out_buffers)
        for (UINT i = 0; i < count; ++i)
            out_buffers[i] = nullptr;
}

void VulkanDeviceContext::VSSetShaderResources(UINT, UINT, ID3D11ShaderResourceView *const *) {}

void VulkanDeviceContext::VSGetShaderResources(UINT, UINT count, ID3D11ShaderResourceView **out_views)
{
    if (out_views)
        for (UINT i = 0; i < count; ++i)
            out_views[i] = nullptr;
}

void VulkanDeviceContext::VSSetSamplers(UINT, UINT, ID3D11SamplerState *const *) {}

void VulkanDeviceContext::VSGetSamplers(UINT, UINT count, ID3D11SamplerState **out_samplers)
{
    if (out_samplers)
        for (UINT i = 0; i < count; ++i)
            out_samplers[i] = nullptr;
}

void VulkanDeviceContext::HSSetShader(ID3D11HullShader *, ID3D11ClassInstance *const *, UINT) {}

void VulkanDeviceContext::HSGetShader(ID3D11HullShader **out_shader, ID3D11ClassInstance **out_instances,
                                      UINT *out_instance_count)
{
    if (out_shader)
        *out_shader = nullptr;
    if (out_instances)
        *out_instances = nullptr;
    if (out_instance_count)
        *out_instance_count = {};
}

void VulkanDeviceContext::HSSetConstantBuffers(UINT, UINT, ID3D11Buffer *const *) {}

void VulkanDeviceContext::HSGetConstantBuffers(UINT, UINT count, ID3D11Buffer **out_buffers)
{
    if (out_buffers)
        for (UINT i = 0; i < count; ++i)
            out_buffers[i] = nullptr;
}

void VulkanDeviceContext::HSSetShaderResources(UINT, UINT, ID3D11ShaderResourceView *const *) {}

void VulkanDeviceContext::HSGetShaderResources(UINT, UINT count, ID3D11ShaderResourceView **out_views)
{
    if (out_views)
        for (UINT i = 0; i < count; ++i)
            out_views[i] = nullptr;
}

void VulkanDeviceContext::HSSetSamplers(UINT, UINT, ID3D11SamplerState *const *) {}

void VulkanDeviceContext::HSGetSamplers(UINT, UINT count, ID3D11SamplerState **out_samplers)
{
    if (out_samplers)
        for (UINT i = 0; i < count; ++i)
            out_samplers[i] = nullptr;
}

void VulkanDeviceContext::DSSetShader(ID3D11DomainShader *, ID3D11ClassInstance *const *, UINT) {}

void VulkanDeviceContext::DSGetShader(ID3D11DomainShader **out_shader, ID3D11ClassInstance **out_instances,
                                      UINT *out_instance_count)
{
    if (out_shader)
        *out_shader = nullptr;
    if (out_instances)
        *out_instances = nullptr;
    if (out_instance_count)
        *out_instance_count = {};
}

void VulkanDeviceContext::DSSetConstantBuffers(UINT, UINT, ID3D11Buffer *const *) {}

void VulkanDeviceContext::DSGetConstantBuffers(UINT, UINT count, ID3D11Buffer **out_buffers)
{
    if (out_buffers)
        for (UINT i = 0; i < count; ++i)
            out_buffers[i] = nullptr;
}

void VulkanDeviceContext::DSSetShaderResources(UINT, UINT, ID3D11ShaderResourceView *const *) {}

void VulkanDeviceContext::DSGetShaderResources(UINT, UINT count, ID3D11ShaderResourceView **out_views)
{
    if (out_views)
        for (UINT i = 0; i < count; ++i)
            out_views[i] = nullptr;
}

void VulkanDeviceContext::DSSetSamplers(UINT, UINT, ID3D11SamplerState *const *) {}

void VulkanDeviceContext::DSGetSamplers(UINT, UINT count, ID3D11SamplerState **out_samplers)
{
    if (out_samplers)
        for (UINT i = 0; i < count; ++i)
            out_samplers[i] = nullptr;
}

void VulkanDeviceContext::GSSetShader(ID3D11GeometryShader *, ID3D11ClassInstance *const *, UINT) {}

void VulkanDeviceContext::GSGetShader(ID3D11GeometryShader **out_shader, ID3D11ClassInstance **out_instances,
                                      UINT *out_instance_count)
{
    if (out_shader)
        *out_shader = nullptr;
    if (out_instances)
        *out_instances = nullptr;
    if (out_instance_count)
        *out_instance_count = {};
}

void VulkanDeviceContext::GSSetConstantBuffers(UINT, UINT, ID3D11Buffer *const *) {}

void VulkanDeviceContext::GSGetConstantBuffers(UINT, UINT count, ID3D11Buffer **out_buffers)
{
    if (out_buffers)
        for (UINT i = 0; i < count; ++i)
            out_buffers[i] = nullptr;
}

void VulkanDeviceContext::GSSetShaderResources(UINT, UINT, ID3D11ShaderResourceView *const *) {}

void VulkanDeviceContext::GSGetShaderResources(UINT, UINT count, ID3D11ShaderResourceView **out_views)
{
    if (out_views)
        for (UINT i = 0; i < count; ++i)
            out_views[i] = nullptr;
}

void VulkanDeviceContext::GSSetSamplers(UINT, UINT, ID3D11SamplerState *const *) {}

void VulkanDeviceContext::GSGetSamplers(UINT, UINT count, ID3D11SamplerState **out_samplers)
{
    if (out_samplers)
        for (UINT i = 0; i < count; ++i)
            out_samplers[i] = nullptr;
}

void VulkanDeviceContext::PSSetShader(ID3D11PixelShader *, ID3D11ClassInstance *const *, UINT) {}

void VulkanDeviceContext::PSGetShader(ID3D11PixelShader **out_shader, ID3D11ClassInstance **out_instances,
                                      UINT *out_instance_count)
{
    if (out_shader)
        *out_shader = nullptr;
    if (out_instances)
        *out_instances = nullptr;
    if (out_instance_count)
        *out_instance_count = {};
}

void VulkanDeviceContext::PSSetConstantBuffers(UINT, UINT, ID3D11Buffer *const *) {}

void VulkanDeviceContext::PSGetConstantBuffers(UINT, UINT count, ID3D11Buffer **out_buffers)
{
    if (out_buffers)
        for (UINT i = 0; i < count; ++i)
            out_buffers[i] = nullptr;
}

void VulkanDeviceContext::PSSetShaderResources(UINT, UINT, ID3D11ShaderResourceView *const *) {}

void VulkanDeviceContext::PSGetShaderResources(UINT, UINT count, ID3D11ShaderResourceView **out_views)
{
    if (out_views)
        for (UINT i = 0; i < count; ++i)
            out_views[i] = nullptr;
}

void VulkanDeviceContext::PSSetSamplers(UINT, UINT, ID3D11SamplerState *const *) {}

void VulkanDeviceContext::PSGetSamplers(UINT, UINT count, ID3D11SamplerState **out_samplers)
{
    if (out_samplers)
        for (UINT i = 0; i < count; ++i)
            out_samplers[i] = nullptr;
}

void VulkanDeviceContext::CSSetShader(ID3D11ComputeShader *, ID3D11ClassInstance *const *, UINT) {}

void VulkanDeviceContext::CSGetShader(ID3D11ComputeShader **out_shader, ID3D11ClassInstance **out_instances,
                                      UINT *out_instance_count)
{
    if (out_shader)
        *out_shader = nullptr;
    if (out_instances)
        *out_instances = nullptr;
    if (out_instance_count)
        *out_instance_count = {};
}

void VulkanDeviceContext::CSSetConstantBuffers(UINT, UINT, ID3D11Buffer *const *) {}

void VulkanDeviceContext::CSGetConstantBuffers(UINT, UINT count, ID3D11Buffer **out_buffers)
{
    if (out_buffers)
        for (UINT i = 0; i < count; ++i)
            out_buffers[i] = nullptr;
}

void VulkanDeviceContext::CSSetShaderResources(UINT, UINT, ID3D11ShaderResourceView *const *) {}

void VulkanDeviceContext::CSGetShaderResources(UINT, UINT count, ID3D11ShaderResourceView **out_views)
{
    if (out_views)
        for (UINT i = 0; i < count; ++i)
            out_views[i] = nullptr;
}

void VulkanDeviceContext::CSSetSamplers(UINT, UINT, ID3D11SamplerState *const *) {}

void VulkanDeviceContext::CSGetSamplers(UINT, UINT count, ID3D11SamplerState **out_samplers)
{
    if (out_samplers)
        for (UINT i = 0; i < count; ++i)
            out_samplers[i] = nullptr;
}

void VulkanDeviceContext::CSSetUnorderedAccessViews(UINT, UINT, ID3D11UnorderedAccessView *const *, const UINT *) {}

void VulkanDeviceContext::CSGetUnorderedAccessViews(UINT, UINT count, ID3D11UnorderedAccessView **out_views)
{
    if (out_views)
        for (UINT i = 0; i < count; ++i)
            out_views[i] = nullptr;
}

void VulkanDeviceContext::OMSetRenderTargets(UINT, ID3D11RenderTargetView *const *, ID3D11DepthStencilView *) {}

void VulkanDeviceContext::OMGetRenderTargets(UINT count, ID3D11RenderTargetView **out_views,
                                             ID3D11DepthStencilView **out_depth_stencil)
{
    if (out_views)
        for (UINT i = 0; i < count; ++i)
            out_views[i] = nullptr;
    if (out_depth_stencil)
        *out_depth_stencil = nullptr;
}

void VulkanDeviceContext::OMSetRenderTargetsAndUnorderedAccessViews(UINT, ID3D11RenderTargetView *const *,
                                                                    ID3D11DepthStencilView *, UINT, UINT,
                                                                    ID3D11UnorderedAccessView *const *, const UINT *)
{}

void VulkanDeviceContext::OMGetRenderTargetsAndUnorderedAccessViews(UINT view_count, ID3D11RenderTargetView **out_views,
                                                                    ID3D11DepthStencilView **out_depth_stencil, UINT,
                                                                    UINT uav_count,
                                                                    ID3D11UnorderedAccessView **out_uavs)
{
    if (out_views)
        for (UINT i = 0; i < view_count; ++i)
            out_views[i] = nullptr;
    if (out_depth_stencil)
        *out_depth_stencil = nullptr;
    if (out_uavs)
        for (UINT i = 0; i < uav_count; ++i)
            out_uavs[i] = nullptr;
}

void VulkanDeviceContext::OMSetBlendState(ID3D11BlendState *, const FLOAT /*blend_factor*/[4], UINT) {}

void VulkanDeviceContext::OMGetBlendState(ID3D11BlendState **out_state, FLOAT out_blend_factor[4],
                                          UINT *out_sample_mask)
{
    if (out_state)
        *out_state = nullptr;
    if (out_blend_factor)
        for (int i = 0; i < 4; ++i)
            out_blend_factor[i] = {};
    if (out_sample_mask)
        *out_sample_mask = {};
}

void VulkanDeviceContext::OMSetDepthStencilState(ID3D11DepthStencilState *, UINT) {}

void VulkanDeviceContext::OMGetDepthStencilState(ID3D11DepthStencilState **out_state, UINT *out_stencil_ref)
{
    if (out_state)
        *out_state = nullptr;
    if (out_stencil_ref)
        *out_stencil_ref = {};
}

void VulkanDeviceContext::RSSetState(ID3D11RasterizerState *) {}

void VulkanDeviceContext::RSGetState(ID3D11RasterizerState **out_state)
{
    if (out_state)
        *out_state = nullptr;
}

void VulkanDeviceContext::RSSetViewports(UINT, const D3D11_VIEWPORT *) {}

void VulkanDeviceContext::RSGetViewports(UINT *in_out_count, D3D11_VIEWPORT *out_viewports)
{
    if (in_out_count)
        *in_out_count = 0;
    if (out_viewports)
        *out_viewports = {};
}

void VulkanDeviceContext::RSSetScissorRects(UINT, const D3D11_RECT *) {}

void VulkanDeviceContext::RSGetScissorRects(UINT *in_out_count, D3D11_RECT *out_rects)
{
    if (in_out_count)
        *in_out_count = 0;
    if (out_rects)
        *out_rects = {};
}

void VulkanDeviceContext::SOSetTargets(UINT, ID3D11Buffer *const *, const UINT *) {}

void VulkanDeviceContext::SOGetTargets(UINT count, ID3D11Buffer **out_buffers)
{
    if (out_buffers)
        for (UINT i = 0; i < count; ++i)
            out_buffers[i] = nullptr;
}

void VulkanDeviceContext::Draw(UINT, UINT) {}

void VulkanDeviceContext::DrawIndexed(UINT, UINT, INT) {}

void VulkanDeviceContext::DrawInstanced(UINT, UINT, UINT, UINT) {}

void VulkanDeviceContext::DrawIndexedInstanced(UINT, UINT, UINT, INT, UINT) {}

void VulkanDeviceContext::Dispatch(UINT, UINT, UINT) {}

D3D11_DEVICE_CONTEXT_TYPE VulkanDeviceContext::GetType()
{
    return D3D11_DEVICE_CONTEXT_IMMEDIATE;
}

HRESULT VulkanDeviceContext::FinishCommandList(BOOL, ID3D11CommandList **out_list)
{
    if (out_list)
        *out_list = nullptr;
    return DXGI_ERROR_INVALID_CALL;
}

void VulkanDeviceContext::ExecuteCommandList(ID3D11CommandList *, BOOL) {}

} // namespace ironfern
