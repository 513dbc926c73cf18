#include "platform/vulkan/vulkan_device_context.h"

#include "foundation/log.h"
#include "platform/vulkan/vulkan_device.h"
#include "platform/vulkan/vulkan_draw_state.h"

// Binding calls keep what they bind in the draw state's slots (no references, as on the CPU device); getters hand
// out a reference to what a slot holds. Draws and dispatches are recorded by the draw state.
namespace ironfern {

namespace {

template <class T> void hand_out(T *object, T **out)
{
    *out = object;
    if (object)
        object->AddRef();
}

template <class Slot, class Given, std::size_t N>
void set_slots(Slot (&slots)[N], UINT start, UINT count, Given *const *given)
{
    for (UINT i = 0; i < count && start + i < N; ++i)
        slots[start + i] = given ? given[i] : nullptr;
}

template <class Slot, std::size_t N> void get_slots(Slot (&slots)[N], UINT start, UINT count, Slot *out)
{
    if (!out)
        return;
    for (UINT i = 0; i < count; ++i)
        hand_out(start + i < N ? slots[start + i] : nullptr, &out[i]);
}

template <class Interface>
void get_shader(ID3D11DeviceChild *shader, Interface **out, ID3D11ClassInstance **instances, UINT *instance_count)
{
    if (out)
        hand_out(static_cast<Interface *>(shader), out);
    if (instances)
        *instances = nullptr;
    if (instance_count)
        *instance_count = 0;
}

} // namespace

#define IRONFERN_STAGE_CALLS(prefix, Interface, stage_index)                                                           \
    void VulkanDeviceContext::prefix##SetShader(Interface *shader, ID3D11ClassInstance *const *, UINT)                 \
    {                                                                                                                  \
        m_draw->bound.stages[stage_index].shader = shader;                                                             \
    }                                                                                                                  \
    void VulkanDeviceContext::prefix##GetShader(Interface **out, ID3D11ClassInstance **instances, UINT *count)         \
    {                                                                                                                  \
        get_shader(m_draw->bound.stages[stage_index].shader, out, instances, count);                                   \
    }                                                                                                                  \
    void VulkanDeviceContext::prefix##SetConstantBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers)         \
    {                                                                                                                  \
        set_slots(m_draw->bound.stages[stage_index].constant_buffers, start, count, buffers);                          \
    }                                                                                                                  \
    void VulkanDeviceContext::prefix##GetConstantBuffers(UINT start, UINT count, ID3D11Buffer **out)                   \
    {                                                                                                                  \
        get_slots(m_draw->bound.stages[stage_index].constant_buffers, start, count, out);                              \
    }                                                                                                                  \
    void VulkanDeviceContext::prefix##SetShaderResources(UINT start, UINT count,                                       \
                                                         ID3D11ShaderResourceView *const *views)                       \
    {                                                                                                                  \
        set_slots(m_draw->bound.stages[stage_index].resources, start, count, views);                                   \
    }                                                                                                                  \
    void VulkanDeviceContext::prefix##GetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView **out)       \
    {                                                                                                                  \
        get_slots(m_draw->bound.stages[stage_index].resources, start, count, out);                                     \
    }                                                                                                                  \
    void VulkanDeviceContext::prefix##SetSamplers(UINT start, UINT count, ID3D11SamplerState *const *samplers)         \
    {                                                                                                                  \
        set_slots(m_draw->bound.stages[stage_index].samplers, start, count, samplers);                                 \
    }                                                                                                                  \
    void VulkanDeviceContext::prefix##GetSamplers(UINT start, UINT count, ID3D11SamplerState **out)                    \
    {                                                                                                                  \
        get_slots(m_draw->bound.stages[stage_index].samplers, start, count, out);                                      \
    }

IRONFERN_STAGE_CALLS(VS, ID3D11VertexShader, int(ShaderStage::vertex))
IRONFERN_STAGE_CALLS(HS, ID3D11HullShader, int(ShaderStage::hull))
IRONFERN_STAGE_CALLS(DS, ID3D11DomainShader, int(ShaderStage::domain))
IRONFERN_STAGE_CALLS(GS, ID3D11GeometryShader, int(ShaderStage::geometry))
IRONFERN_STAGE_CALLS(PS, ID3D11PixelShader, int(ShaderStage::pixel))
IRONFERN_STAGE_CALLS(CS, ID3D11ComputeShader, int(ShaderStage::compute))

#undef IRONFERN_STAGE_CALLS

void VulkanDeviceContext::IASetInputLayout(ID3D11InputLayout *layout)
{
    m_draw->bound.input_layout = layout;
}

void VulkanDeviceContext::IAGetInputLayout(ID3D11InputLayout **out)
{
    if (out)
        hand_out(m_draw->bound.input_layout, out);
}

void VulkanDeviceContext::IASetVertexBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers, const UINT *strides,
                                             const UINT *offsets)
{
    VulkanBoundState &b = m_draw->bound;
    set_slots(b.vertex_buffers, start, count, buffers);
    for (UINT i = 0; i < count && start + i < D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT; ++i) {
        b.strides[start + i] = strides ? strides[i] : 0;
        b.offsets[start + i] = offsets ? offsets[i] : 0;
    }
}

void VulkanDeviceContext::IAGetVertexBuffers(UINT start, UINT count, ID3D11Buffer **out_buffers, UINT *out_strides,
                                             UINT *out_offsets)
{
    VulkanBoundState &b = m_draw->bound;
    get_slots(b.vertex_buffers, start, count, out_buffers);
    for (UINT i = 0; i < count; ++i) {
        const bool inside = start + i < D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT;
        if (out_strides)
            out_strides[i] = inside ? b.strides[start + i] : 0;
        if (out_offsets)
            out_offsets[i] = inside ? b.offsets[start + i] : 0;
    }
}

void VulkanDeviceContext::IASetIndexBuffer(ID3D11Buffer *buffer, DXGI_FORMAT format, UINT offset)
{
    VulkanBoundState &b = m_draw->bound;
    b.index_buffer = buffer;
    b.index_format = format;
    b.index_offset = offset;
}

void VulkanDeviceContext::IAGetIndexBuffer(ID3D11Buffer **out_buffer, DXGI_FORMAT *out_format, UINT *out_offset)
{
    const VulkanBoundState &b = m_draw->bound;
    if (out_buffer)
        hand_out(b.index_buffer, out_buffer);
    if (out_format)
        *out_format = b.index_format;
    if (out_offset)
        *out_offset = b.index_offset;
}

void VulkanDeviceContext::IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology)
{
    m_draw->bound.topology = topology;
}

void VulkanDeviceContext::IAGetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY *out)
{
    if (out)
        *out = m_draw->bound.topology;
}

void VulkanDeviceContext::CSSetUnorderedAccessViews(UINT start, UINT count, ID3D11UnorderedAccessView *const *views,
                                                    const UINT *)
{
    set_slots(m_draw->bound.compute_uavs, start, count, views);
}

void VulkanDeviceContext::CSGetUnorderedAccessViews(UINT start, UINT count, ID3D11UnorderedAccessView **out)
{
    get_slots(m_draw->bound.compute_uavs, start, count, out);
}

void VulkanDeviceContext::OMSetRenderTargets(UINT count, ID3D11RenderTargetView *const *views,
                                             ID3D11DepthStencilView *depth_stencil)
{
    VulkanBoundState &b = m_draw->bound;
    for (UINT i = 0; i < D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT; ++i)
        b.render_targets[i] = views && i < count ? views[i] : nullptr;
    b.depth_stencil = depth_stencil;
}

void VulkanDeviceContext::OMGetRenderTargets(UINT count, ID3D11RenderTargetView **out_views,
                                             ID3D11DepthStencilView **out_depth_stencil)
{
    get_slots(m_draw->bound.render_targets, 0, count, out_views);
    if (out_depth_stencil)
        hand_out(m_draw->bound.depth_stencil, out_depth_stencil);
}

void VulkanDeviceContext::OMSetRenderTargetsAndUnorderedAccessViews(UINT view_count,
                                                                    ID3D11RenderTargetView *const *views,
                                                                    ID3D11DepthStencilView *depth_stencil, UINT,
                                                                    UINT uav_count, ID3D11UnorderedAccessView *const *,
                                                                    const UINT *)
{
    OMSetRenderTargets(view_count, views, depth_stencil);
    if (uav_count)
        log_warning("Vulkan", "OMSetRenderTargetsAndUnorderedAccessViews: pixel shader UAVs are not offered; "
                              "the render targets are bound");
}

void VulkanDeviceContext::OMGetRenderTargetsAndUnorderedAccessViews(UINT view_count, ID3D11RenderTargetView **out_views,
                                                                    ID3D11DepthStencilView **out_depth_stencil, UINT,
                                                                    UINT uav_count,
                                                                    ID3D11UnorderedAccessView **out_uavs)
{
    OMGetRenderTargets(view_count, out_views, out_depth_stencil);
    if (out_uavs)
        for (UINT i = 0; i < uav_count; ++i)
            out_uavs[i] = nullptr;
}

void VulkanDeviceContext::OMSetBlendState(ID3D11BlendState *state, const FLOAT blend_factor[4], UINT sample_mask)
{
    VulkanBoundState &b = m_draw->bound;
    b.blend = state;
    for (int i = 0; i < 4; ++i)
        b.blend_factor[i] = blend_factor ? blend_factor[i] : 1.0f;
    b.sample_mask = sample_mask;
}

void VulkanDeviceContext::OMGetBlendState(ID3D11BlendState **out_state, FLOAT out_blend_factor[4],
                                          UINT *out_sample_mask)
{
    const VulkanBoundState &b = m_draw->bound;
    if (out_state)
        hand_out(b.blend, out_state);
    if (out_blend_factor)
        for (int i = 0; i < 4; ++i)
            out_blend_factor[i] = b.blend_factor[i];
    if (out_sample_mask)
        *out_sample_mask = b.sample_mask;
}

void VulkanDeviceContext::OMSetDepthStencilState(ID3D11DepthStencilState *state, UINT stencil_ref)
{
    m_draw->bound.depth_stencil_state = state;
    m_draw->bound.stencil_ref = stencil_ref;
}

void VulkanDeviceContext::OMGetDepthStencilState(ID3D11DepthStencilState **out_state, UINT *out_stencil_ref)
{
    if (out_state)
        hand_out(m_draw->bound.depth_stencil_state, out_state);
    if (out_stencil_ref)
        *out_stencil_ref = m_draw->bound.stencil_ref;
}

void VulkanDeviceContext::RSSetState(ID3D11RasterizerState *state)
{
    m_draw->bound.rasterizer = state;
}

void VulkanDeviceContext::RSGetState(ID3D11RasterizerState **out)
{
    if (out)
        hand_out(m_draw->bound.rasterizer, out);
}

void VulkanDeviceContext::RSSetViewports(UINT count, const D3D11_VIEWPORT *viewports)
{
    VulkanBoundState &b = m_draw->bound;
    b.viewport_count = 0;
    for (UINT i = 0; viewports && i < count && i < D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE; ++i)
        b.viewports[b.viewport_count++] = viewports[i];
}

void VulkanDeviceContext::RSGetViewports(UINT *in_out_count, D3D11_VIEWPORT *out)
{
    if (!in_out_count)
        return;
    const VulkanBoundState &b = m_draw->bound;
    if (!out) {
        *in_out_count = b.viewport_count;
        return;
    }
    for (UINT i = 0; i < *in_out_count; ++i)
        out[i] = i < b.viewport_count ? b.viewports[i] : D3D11_VIEWPORT{};
    *in_out_count = *in_out_count < b.viewport_count ? *in_out_count : b.viewport_count;
}

void VulkanDeviceContext::RSSetScissorRects(UINT count, const D3D11_RECT *rects)
{
    VulkanBoundState &b = m_draw->bound;
    b.scissor_count = 0;
    for (UINT i = 0; rects && i < count && i < D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE; ++i)
        b.scissors[b.scissor_count++] = rects[i];
}

void VulkanDeviceContext::RSGetScissorRects(UINT *in_out_count, D3D11_RECT *out)
{
    if (!in_out_count)
        return;
    const VulkanBoundState &b = m_draw->bound;
    if (!out) {
        *in_out_count = b.scissor_count;
        return;
    }
    for (UINT i = 0; i < *in_out_count; ++i)
        out[i] = i < b.scissor_count ? b.scissors[i] : D3D11_RECT{};
    *in_out_count = *in_out_count < b.scissor_count ? *in_out_count : b.scissor_count;
}

void VulkanDeviceContext::SOSetTargets(UINT count, ID3D11Buffer *const *buffers, const UINT *)
{
    for (UINT i = 0; buffers && i < count; ++i)
        if (buffers[i]) {
            log_warning("Vulkan", "SOSetTargets ignored: stream output is not offered by the Vulkan device");
            return;
        }
}

void VulkanDeviceContext::SOGetTargets(UINT count, ID3D11Buffer **out_buffers)
{
    if (out_buffers)
        for (UINT i = 0; i < count; ++i)
            out_buffers[i] = nullptr;
}

void VulkanDeviceContext::ClearState()
{
    m_draw->bound = VulkanBoundState{};
}

void VulkanDeviceContext::Draw(UINT vertex_count, UINT start_vertex)
{
    m_draw->draw("Draw", false, vertex_count, 1, start_vertex, 0, 0);
}

void VulkanDeviceContext::DrawIndexed(UINT index_count, UINT start_index, INT base_vertex)
{
    m_draw->draw("DrawIndexed", true, index_count, 1, start_index, base_vertex, 0);
}

void VulkanDeviceContext::DrawInstanced(UINT vertex_count, UINT instance_count, UINT start_vertex, UINT start_instance)
{
    m_draw->draw("DrawInstanced", false, vertex_count, instance_count, start_vertex, 0, start_instance);
}

void VulkanDeviceContext::DrawIndexedInstanced(UINT index_count, UINT instance_count, UINT start_index, INT base_vertex,
                                               UINT start_instance)
{
    m_draw->draw("DrawIndexedInstanced", true, index_count, instance_count, start_index, base_vertex, start_instance);
}

void VulkanDeviceContext::Dispatch(UINT x, UINT y, UINT z)
{
    m_draw->dispatch(x, y, z);
}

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
