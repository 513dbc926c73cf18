#include "platform/d3d11/cpu_device_context.h"

#include "platform/d3d11/cpu_device.h"
#include "platform/d3d11/cpu_device_context_scope.h"

#include <cstring>

namespace ironfern {

template <class Own, class Interface> bool CpuDeviceContext::resolve(const char *call, Interface *object, Own **out)
{
    *out = nullptr;
    if (!object)
        return true;
    Own *own = dynamic_cast<Own *>(object);
    if (!own || &own->device() != &m_device) {
        // An object of another device would never be forgotten here when it dies.
        m_device.ignore(call, "foreign object");
        return false;
    }
    *out = own;
    return true;
}

template <class Own, class Interface>
bool CpuDeviceContext::resolve_slots(const char *call, UINT start, UINT count, UINT capacity, Interface *const *items,
                                     Own **out)
{
    if (start > capacity || count > capacity - start) {
        m_device.ignore(call, "slots outside the stage's range");
        return false;
    }
    for (UINT i = 0; i < count; ++i)
        if (!resolve(call, items ? items[i] : nullptr, &out[i]))
            return false;
    return true;
}

template <class Own, class Interface, std::size_t N>
void CpuDeviceContext::set_slots(CpuContextCall call, ShaderStage stage, Own *(CpuStageBindings::*slots)[N],
                                 std::uint32_t CpuStageBindings::*end, UINT start, UINT count, Interface *const *items)
{
    Scope scope(*this, call);
    if (!scope)
        return;
    Own *resolved[N];
    if (!resolve_slots(cpu_context_call_name(call), start, count, UINT(N), items, resolved))
        return;
    fill_slots(stage, slots, end, start, count, resolved);
    if (m_recording) {
        Own **copy = m_recording->copy(resolved, count);
        for (UINT i = 0; i < count; ++i)
            m_recording->hold(resolved[i] ? items[i] : nullptr);
        m_recording->add([call, stage, slots, end, start, count, copy](CpuDeviceContext &c) {
            Scope replayed(c, call);
            if (replayed)
                c.fill_slots(stage, slots, end, start, count, copy);
        });
    }
}

template <class Own, std::size_t N>
void CpuDeviceContext::fill_slots(ShaderStage stage, Own *(CpuStageBindings::*slots)[N],
                                  std::uint32_t CpuStageBindings::*end, UINT start, UINT count, Own *const *resolved)
{
    CpuStageBindings &b = m_state.stages[int(stage)];
    for (UINT i = 0; i < count; ++i)
        (b.*slots)[start + i] = resolved[i];
    if (count && start + count > b.*end)
        b.*end = start + count;
}

template <class Own, class Interface, std::size_t N>
void CpuDeviceContext::get_slots(CpuContextCall call, Own *const (&slots)[N], UINT start, UINT count, Interface **out)
{
    Scope scope(*this, call);
    if (!scope || !out)
        return;
    for (UINT i = 0; i < count; ++i) {
        Own *own = std::uint64_t(start) + i < N ? slots[start + i] : nullptr;
        out[i] = own;
        if (own)
            own->AddRef();
    }
}

template <class Interface> void CpuDeviceContext::set_shader(CpuContextCall call, ShaderStage stage, Interface *shader)
{
    Scope scope(*this, call);
    if (!scope)
        return;
    CpuShader<Interface> *own = nullptr;
    if (!resolve(cpu_context_call_name(call), shader, &own))
        return;
    CpuStageBindings &b = m_state.stages[int(stage)];
    b.shader = own;
    b.shader_id = own ? own->id() : 0;
    if (m_recording) {
        m_recording->hold(shader);
        IUnknown *object = own;
        const std::uint64_t id = b.shader_id;
        m_recording->add([call, stage, object, id](CpuDeviceContext &c) {
            Scope replayed(c, call);
            if (!replayed)
                return;
            CpuStageBindings &bound = c.m_state.stages[int(stage)];
            bound.shader = object;
            bound.shader_id = id;
        });
    }
}

template <class Interface>
void CpuDeviceContext::get_shader(CpuContextCall call, ShaderStage stage, Interface **out, ID3D11ClassInstance **,
                                  UINT *out_instance_count)
{
    Scope scope(*this, call);
    if (out_instance_count)
        *out_instance_count = 0; // class instances are never made here
    if (!scope || !out)
        return;
    *out = static_cast<CpuShader<Interface> *>(m_state.stages[int(stage)].shader);
    if (*out)
        (*out)->AddRef();
}

void CpuDeviceContext::IASetInputLayout(ID3D11InputLayout *layout)
{
    Scope scope(*this, CpuContextCall::IASetInputLayout);
    CpuInputLayout *own = nullptr;
    if (!scope || !resolve("IASetInputLayout", layout, &own))
        return;
    m_state.input_layout = own;
    if (m_recording) {
        m_recording->hold(layout);
        m_recording->add([own](CpuDeviceContext &c) {
            Scope replayed(c, CpuContextCall::IASetInputLayout);
            if (replayed)
                c.m_state.input_layout = own;
        });
    }
}

void CpuDeviceContext::IAGetInputLayout(ID3D11InputLayout **out)
{
    Scope scope(*this, CpuContextCall::IAGetInputLayout);
    if (!scope || !out)
        return;
    *out = m_state.input_layout;
    if (*out)
        (*out)->AddRef();
}

void CpuDeviceContext::IASetVertexBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers, const UINT *strides,
                                          const UINT *offsets)
{
    Scope scope(*this, CpuContextCall::IASetVertexBuffers);
    if (!scope)
        return;
    CpuBuffer *resolved[D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT];
    if (!resolve_slots("IASetVertexBuffers", start, count, D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT, buffers,
                       resolved))
        return;
    fill_vertex_buffers(start, count, resolved, strides, offsets);
    if (m_recording) {
        CpuBuffer **b = m_recording->copy(resolved, count);
        const UINT *s = m_recording->copy(strides, count);
        const UINT *o = m_recording->copy(offsets, count);
        for (UINT i = 0; i < count; ++i)
            m_recording->hold(resolved[i]);
        m_recording->add([=](CpuDeviceContext &c) {
            Scope replayed(c, CpuContextCall::IASetVertexBuffers);
            if (replayed)
                c.fill_vertex_buffers(start, count, b, s, o);
        });
    }
}

void CpuDeviceContext::fill_vertex_buffers(UINT start, UINT count, CpuBuffer *const *buffers, const UINT *strides,
                                           const UINT *offsets)
{
    for (UINT i = 0; i < count; ++i) {
        m_state.vertex_buffers[start + i] = buffers[i];
        m_state.strides[start + i] = strides ? strides[i] : 0;
        m_state.offsets[start + i] = offsets ? offsets[i] : 0;
    }
}

void CpuDeviceContext::IAGetVertexBuffers(UINT start, UINT count, ID3D11Buffer **out_buffers, UINT *out_strides,
                                          UINT *out_offsets)
{
    Scope scope(*this, CpuContextCall::IAGetVertexBuffers);
    if (!scope)
        return;
    for (UINT i = 0; i < count; ++i) {
        const bool inside = std::uint64_t(start) + i < D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT;
        if (out_buffers) {
            out_buffers[i] = inside ? m_state.vertex_buffers[start + i] : nullptr;
            if (out_buffers[i])
                out_buffers[i]->AddRef();
        }
        if (out_strides)
            out_strides[i] = inside ? m_state.strides[start + i] : 0;
        if (out_offsets)
            out_offsets[i] = inside ? m_state.offsets[start + i] : 0;
    }
}

void CpuDeviceContext::IASetIndexBuffer(ID3D11Buffer *buffer, DXGI_FORMAT format, UINT offset)
{
    Scope scope(*this, CpuContextCall::IASetIndexBuffer);
    CpuBuffer *own = nullptr;
    if (!scope || !resolve("IASetIndexBuffer", buffer, &own))
        return;
    if (own && format != DXGI_FORMAT_R16_UINT && format != DXGI_FORMAT_R32_UINT) {
        m_device.ignore("IASetIndexBuffer", "index format is neither R16_UINT nor R32_UINT");
        return;
    }
    m_state.index_buffer = own;
    m_state.index_format = own ? format : DXGI_FORMAT_UNKNOWN;
    m_state.index_offset = own ? offset : 0;
    if (m_recording) {
        m_recording->hold(buffer);
        const DXGI_FORMAT f = m_state.index_format;
        const UINT o = m_state.index_offset;
        m_recording->add([own, f, o](CpuDeviceContext &c) {
            Scope replayed(c, CpuContextCall::IASetIndexBuffer);
            if (!replayed)
                return;
            c.m_state.index_buffer = own;
            c.m_state.index_format = f;
            c.m_state.index_offset = o;
        });
    }
}

void CpuDeviceContext::IAGetIndexBuffer(ID3D11Buffer **out_buffer, DXGI_FORMAT *out_format, UINT *out_offset)
{
    Scope scope(*this, CpuContextCall::IAGetIndexBuffer);
    if (!scope)
        return;
    if (out_buffer) {
        *out_buffer = m_state.index_buffer;
        if (*out_buffer)
            (*out_buffer)->AddRef();
    }
    if (out_format)
        *out_format = m_state.index_format;
    if (out_offset)
        *out_offset = m_state.index_offset;
}

void CpuDeviceContext::IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology)
{
    Scope scope(*this, CpuContextCall::IASetPrimitiveTopology);
    if (!scope)
        return;
    const UINT t = topology;
    if (t > D3D11_PRIMITIVE_TOPOLOGY_32_CONTROL_POINT_PATCHLIST || (t > 5 && t < 10) || (t > 13 && t < 33)) {
        m_device.ignore("IASetPrimitiveTopology", "unknown topology");
        return;
    }
    m_state.topology = topology;
    if (m_recording)
        m_recording->add([topology](CpuDeviceContext &c) { c.IASetPrimitiveTopology(topology); });
}

void CpuDeviceContext::IAGetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY *out)
{
    Scope scope(*this, CpuContextCall::IAGetPrimitiveTopology);
    if (scope && out)
        *out = m_state.topology;
}

void CpuDeviceContext::VSSetShader(ID3D11VertexShader *shader, ID3D11ClassInstance *const *, UINT)
{
    set_shader(CpuContextCall::VSSetShader, ShaderStage::vertex, shader);
}
void CpuDeviceContext::VSGetShader(ID3D11VertexShader **out, ID3D11ClassInstance **out_instances,
                                   UINT *out_instance_count)
{
    get_shader(CpuContextCall::VSGetShader, ShaderStage::vertex, out, out_instances, out_instance_count);
}
void CpuDeviceContext::VSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers)
{
    set_slots(CpuContextCall::VSSetConstantBuffers, ShaderStage::vertex, &CpuStageBindings::constant_buffers,
              &CpuStageBindings::constant_buffer_end, start, count, buffers);
}
void CpuDeviceContext::VSGetConstantBuffers(UINT start, UINT count, ID3D11Buffer **out)
{
    get_slots(CpuContextCall::VSGetConstantBuffers, m_state.stages[int(ShaderStage::vertex)].constant_buffers, start,
              count, out);
}
void CpuDeviceContext::VSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView *const *views)
{
    set_slots(CpuContextCall::VSSetShaderResources, ShaderStage::vertex, &CpuStageBindings::resources,
              &CpuStageBindings::resource_end, start, count, views);
}
void CpuDeviceContext::VSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView **out)
{
    get_slots(CpuContextCall::VSGetShaderResources, m_state.stages[int(ShaderStage::vertex)].resources, start, count,
              out);
}
void CpuDeviceContext::VSSetSamplers(UINT start, UINT count, ID3D11SamplerState *const *samplers)
{
    set_slots(CpuContextCall::VSSetSamplers, ShaderStage::vertex, &CpuStageBindings::samplers,
              &CpuStageBindings::sampler_end, start, count, samplers);
}
void CpuDeviceContext::VSGetSamplers(UINT start, UINT count, ID3D11SamplerState **out)
{
    get_slots(CpuContextCall::VSGetSamplers, m_state.stages[int(ShaderStage::vertex)].samplers, start, count, out);
}

void CpuDeviceContext::HSSetShader(ID3D11HullShader *shader, ID3D11ClassInstance *const *, UINT)
{
    set_shader(CpuContextCall::HSSetShader, ShaderStage::hull, shader);
}
void CpuDeviceContext::HSGetShader(ID3D11HullShader **out, ID3D11ClassInstance **out_instances,
                                   UINT *out_instance_count)
{
    get_shader(CpuContextCall::HSGetShader, ShaderStage::hull, out, out_instances, out_instance_count);
}
void CpuDeviceContext::HSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers)
{
    set_slots(CpuContextCall::HSSetConstantBuffers, ShaderStage::hull, &CpuStageBindings::constant_buffers,
              &CpuStageBindings::constant_buffer_end, start, count, buffers);
}
void CpuDeviceContext::HSGetConstantBuffers(UINT start, UINT count, ID3D11Buffer **out)
{
    get_slots(CpuContextCall::HSGetConstantBuffers, m_state.stages[int(ShaderStage::hull)].constant_buffers, start,
              count, out);
}
void CpuDeviceContext::HSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView *const *views)
{
    set_slots(CpuContextCall::HSSetShaderResources, ShaderStage::hull, &CpuStageBindings::resources,
              &CpuStageBindings::resource_end, start, count, views);
}
void CpuDeviceContext::HSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView **out)
{
    get_slots(CpuContextCall::HSGetShaderResources, m_state.stages[int(ShaderStage::hull)].resources, start, count,
              out);
}
void CpuDeviceContext::HSSetSamplers(UINT start, UINT count, ID3D11SamplerState *const *samplers)
{
    set_slots(CpuContextCall::HSSetSamplers, ShaderStage::hull, &CpuStageBindings::samplers,
              &CpuStageBindings::sampler_end, start, count, samplers);
}
void CpuDeviceContext::HSGetSamplers(UINT start, UINT count, ID3D11SamplerState **out)
{
    get_slots(CpuContextCall::HSGetSamplers, m_state.stages[int(ShaderStage::hull)].samplers, start, count, out);
}

void CpuDeviceContext::DSSetShader(ID3D11DomainShader *shader, ID3D11ClassInstance *const *, UINT)
{
    set_shader(CpuContextCall::DSSetShader, ShaderStage::domain, shader);
}
void CpuDeviceContext::DSGetShader(ID3D11DomainShader **out, ID3D11ClassInstance **out_instances,
                                   UINT *out_instance_count)
{
    get_shader(CpuContextCall::DSGetShader, ShaderStage::domain, out, out_instances, out_instance_count);
}
void CpuDeviceContext::DSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers)
{
    set_slots(CpuContextCall::DSSetConstantBuffers, ShaderStage::domain, &CpuStageBindings::constant_buffers,
              &CpuStageBindings::constant_buffer_end, start, count, buffers);
}
void CpuDeviceContext::DSGetConstantBuffers(UINT start, UINT count, ID3D11Buffer **out)
{
    get_slots(CpuContextCall::DSGetConstantBuffers, m_state.stages[int(ShaderStage::domain)].constant_buffers, start,
              count, out);
}
void CpuDeviceContext::DSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView *const *views)
{
    set_slots(CpuContextCall::DSSetShaderResources, ShaderStage::domain, &CpuStageBindings::resources,
              &CpuStageBindings::resource_end, start, count, views);
}
void CpuDeviceContext::DSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView **out)
{
    get_slots(CpuContextCall::DSGetShaderResources, m_state.stages[int(ShaderStage::domain)].resources, start, count,
              out);
}
void CpuDeviceContext::DSSetSamplers(UINT start, UINT count, ID3D11SamplerState *const *samplers)
{
    set_slots(CpuContextCall::DSSetSamplers, ShaderStage::domain, &CpuStageBindings::samplers,
              &CpuStageBindings::sampler_end, start, count, samplers);
}
void CpuDeviceContext::DSGetSamplers(UINT start, UINT count, ID3D11SamplerState **out)
{
    get_slots(CpuContextCall::DSGetSamplers, m_state.stages[int(ShaderStage::domain)].samplers, start, count, out);
}

void CpuDeviceContext::GSSetShader(ID3D11GeometryShader *shader, ID3D11ClassInstance *const *, UINT)
{
    set_shader(CpuContextCall::GSSetShader, ShaderStage::geometry, shader);
}
void CpuDeviceContext::GSGetShader(ID3D11GeometryShader **out, ID3D11ClassInstance **out_instances,
                                   UINT *out_instance_count)
{
    get_shader(CpuContextCall::GSGetShader, ShaderStage::geometry, out, out_instances, out_instance_count);
}
void CpuDeviceContext::GSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers)
{
    set_slots(CpuContextCall::GSSetConstantBuffers, ShaderStage::geometry, &CpuStageBindings::constant_buffers,
              &CpuStageBindings::constant_buffer_end, start, count, buffers);
}
void CpuDeviceContext::GSGetConstantBuffers(UINT start, UINT count, ID3D11Buffer **out)
{
    get_slots(CpuContextCall::GSGetConstantBuffers, m_state.stages[int(ShaderStage::geometry)].constant_buffers, start,
              count, out);
}
void CpuDeviceContext::GSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView *const *views)
{
    set_slots(CpuContextCall::GSSetShaderResources, ShaderStage::geometry, &CpuStageBindings::resources,
              &CpuStageBindings::resource_end, start, count, views);
}
void CpuDeviceContext::GSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView **out)
{
    get_slots(CpuContextCall::GSGetShaderResources, m_state.stages[int(ShaderStage::geometry)].resources, start, count,
              out);
}
void CpuDeviceContext::GSSetSamplers(UINT start, UINT count, ID3D11SamplerState *const *samplers)
{
    set_slots(CpuContextCall::GSSetSamplers, ShaderStage::geometry, &CpuStageBindings::samplers,
              &CpuStageBindings::sampler_end, start, count, samplers);
}
void CpuDeviceContext::GSGetSamplers(UINT start, UINT count, ID3D11SamplerState **out)
{
    get_slots(CpuContextCall::GSGetSamplers, m_state.stages[int(ShaderStage::geometry)].samplers, start, count, out);
}

void CpuDeviceContext::PSSetShader(ID3D11PixelShader *shader, ID3D11ClassInstance *const *, UINT)
{
    set_shader(CpuContextCall::PSSetShader, ShaderStage::pixel, shader);
}
void CpuDeviceContext::PSGetShader(ID3D11PixelShader **out, ID3D11ClassInstance **out_instances,
                                   UINT *out_instance_count)
{
    get_shader(CpuContextCall::PSGetShader, ShaderStage::pixel, out, out_instances, out_instance_count);
}
void CpuDeviceContext::PSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers)
{
    set_slots(CpuContextCall::PSSetConstantBuffers, ShaderStage::pixel, &CpuStageBindings::constant_buffers,
              &CpuStageBindings::constant_buffer_end, start, count, buffers);
}
void CpuDeviceContext::PSGetConstantBuffers(UINT start, UINT count, ID3D11Buffer **out)
{
    get_slots(CpuContextCall::PSGetConstantBuffers, m_state.stages[int(ShaderStage::pixel)].constant_buffers, start,
              count, out);
}
void CpuDeviceContext::PSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView *const *views)
{
    set_slots(CpuContextCall::PSSetShaderResources, ShaderStage::pixel, &CpuStageBindings::resources,
              &CpuStageBindings::resource_end, start, count, views);
}
void CpuDeviceContext::PSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView **out)
{
    get_slots(CpuContextCall::PSGetShaderResources, m_state.stages[int(ShaderStage::pixel)].resources, start, count,
              out);
}
void CpuDeviceContext::PSSetSamplers(UINT start, UINT count, ID3D11SamplerState *const *samplers)
{
    set_slots(CpuContextCall::PSSetSamplers, ShaderStage::pixel, &CpuStageBindings::samplers,
              &CpuStageBindings::sampler_end, start, count, samplers);
}
void CpuDeviceContext::PSGetSamplers(UINT start, UINT count, ID3D11SamplerState **out)
{
    get_slots(CpuContextCall::PSGetSamplers, m_state.stages[int(ShaderStage::pixel)].samplers, start, count, out);
}

void CpuDeviceContext::CSSetShader(ID3D11ComputeShader *shader, ID3D11ClassInstance *const *, UINT)
{
    set_shader(CpuContextCall::CSSetShader, ShaderStage::compute, shader);
}
void CpuDeviceContext::CSGetShader(ID3D11ComputeShader **out, ID3D11ClassInstance **out_instances,
                                   UINT *out_instance_count)
{
    get_shader(CpuContextCall::CSGetShader, ShaderStage::compute, out, out_instances, out_instance_count);
}
void CpuDeviceContext::CSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers)
{
    set_slots(CpuContextCall::CSSetConstantBuffers, ShaderStage::compute, &CpuStageBindings::constant_buffers,
              &CpuStageBindings::constant_buffer_end, start, count, buffers);
}
void CpuDeviceContext::CSGetConstantBuffers(UINT start, UINT count, ID3D11Buffer **out)
{
    get_slots(CpuContextCall::CSGetConstantBuffers, m_state.stages[int(ShaderStage::compute)].constant_buffers, start,
              count, out);
}
void CpuDeviceContext::CSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView *const *views)
{
    set_slots(CpuContextCall::CSSetShaderResources, ShaderStage::compute, &CpuStageBindings::resources,
              &CpuStageBindings::resource_end, start, count, views);
}
void CpuDeviceContext::CSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView **out)
{
    get_slots(CpuContextCall::CSGetShaderResources, m_state.stages[int(ShaderStage::compute)].resources, start, count,
              out);
}
void CpuDeviceContext::CSSetSamplers(UINT start, UINT count, ID3D11SamplerState *const *samplers)
{
    set_slots(CpuContextCall::CSSetSamplers, ShaderStage::compute, &CpuStageBindings::samplers,
              &CpuStageBindings::sampler_end, start, count, samplers);
}
void CpuDeviceContext::CSGetSamplers(UINT start, UINT count, ID3D11SamplerState **out)
{
    get_slots(CpuContextCall::CSGetSamplers, m_state.stages[int(ShaderStage::compute)].samplers, start, count, out);
}

void CpuDeviceContext::CSSetUnorderedAccessViews(UINT start, UINT count, ID3D11UnorderedAccessView *const *views,
                                                 const UINT *initial_counts)
{
    Scope scope(*this, CpuContextCall::CSSetUnorderedAccessViews);
    if (!scope)
        return;
    CpuUnorderedAccessView *resolved[D3D11_PS_CS_UAV_REGISTER_COUNT];
    if (!resolve_slots("CSSetUnorderedAccessViews", start, count, D3D11_PS_CS_UAV_REGISTER_COUNT, views, resolved))
        return;
    for (UINT i = 0; i < count; ++i)
        m_state.compute_uavs[start + i] = resolved[i];
    if (m_recording) {
        ID3D11UnorderedAccessView **v = m_recording->copy(views, count);
        const UINT *n = m_recording->copy(initial_counts, count);
        for (UINT i = 0; i < count; ++i)
            m_recording->hold(resolved[i]);
        m_recording->add([=](CpuDeviceContext &c) { c.CSSetUnorderedAccessViews(start, count, v, n); });
    }
}

void CpuDeviceContext::CSGetUnorderedAccessViews(UINT start, UINT count, ID3D11UnorderedAccessView **out)
{
    get_slots(CpuContextCall::CSGetUnorderedAccessViews, m_state.compute_uavs, start, count, out);
}

void CpuDeviceContext::set_output(CpuContextCall call, UINT view_count, ID3D11RenderTargetView *const *views,
                                  ID3D11DepthStencilView *depth_stencil, UINT uav_start, UINT uav_count,
                                  ID3D11UnorderedAccessView *const *uavs, bool with_uavs)
{
    Scope scope(*this, call);
    if (!scope)
        return;
    const char *name = cpu_context_call_name(call);
    const bool keep_targets = with_uavs && view_count == D3D11_KEEP_RENDER_TARGETS_AND_DEPTH_STENCIL;
    const bool keep_uavs = with_uavs && uav_count == D3D11_KEEP_UNORDERED_ACCESS_VIEWS;
    CpuRenderTargetView *targets[D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT] = {};
    CpuDepthStencilView *depth = nullptr;
    CpuUnorderedAccessView *resolved_uavs[D3D11_PS_CS_UAV_REGISTER_COUNT] = {};
    if (!keep_targets) {
        if (!resolve_slots(name, 0, view_count, D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT, views, targets) ||
            !resolve(name, depth_stencil, &depth))
            return;
    }
    if (with_uavs && !keep_uavs) {
        if (uav_count && !keep_targets && uav_start < view_count) {
            m_device.ignore(name, "unordered-access slots overlap the render targets");
            return;
        }
        if (!resolve_slots(name, uav_start, uav_count, D3D11_PS_CS_UAV_REGISTER_COUNT, uavs, resolved_uavs))
            return;
    }
    if (!keep_targets) {
        std::memcpy(m_state.render_targets, targets, sizeof targets);
        m_state.depth_stencil = depth;
    }
    if (!keep_uavs) {
        // Render targets and unordered-access views share the output slots: binding either list replaces the UAVs.
        std::memset(m_state.output_uavs, 0, sizeof m_state.output_uavs);
        if (with_uavs)
            for (UINT i = 0; i < uav_count; ++i)
                m_state.output_uavs[uav_start + i] = resolved_uavs[i];
    }
    if (!m_recording)
        return;
    ID3D11RenderTargetView **v = keep_targets ? nullptr : m_recording->copy(views, view_count);
    ID3D11UnorderedAccessView **u = keep_uavs || !with_uavs ? nullptr : m_recording->copy(uavs, uav_count);
    for (CpuRenderTargetView *t : targets)
        m_recording->hold(t);
    m_recording->hold(depth);
    for (CpuUnorderedAccessView *a : resolved_uavs)
        m_recording->hold(a);
    if (with_uavs)
        m_recording->add([=](CpuDeviceContext &c) {
            c.OMSetRenderTargetsAndUnorderedAccessViews(view_count, v, depth_stencil, uav_start, uav_count, u, nullptr);
        });
    else
        m_recording->add([=](CpuDeviceContext &c) { c.OMSetRenderTargets(view_count, v, depth_stencil); });
}

void CpuDeviceContext::OMSetRenderTargets(UINT count, ID3D11RenderTargetView *const *views,
                                          ID3D11DepthStencilView *depth_stencil)
{
    set_output(CpuContextCall::OMSetRenderTargets, count, views, depth_stencil, 0, 0, nullptr, false);
}

void CpuDeviceContext::OMSetRenderTargetsAndUnorderedAccessViews(UINT view_count, ID3D11RenderTargetView *const *views,
                                                                 ID3D11DepthStencilView *depth_stencil, UINT uav_start,
                                                                 UINT uav_count, ID3D11UnorderedAccessView *const *uavs,
                                                                 const UINT *)
{
    set_output(CpuContextCall::OMSetRenderTargetsAndUnorderedAccessViews, view_count, views, depth_stencil, uav_start,
               uav_count, uavs, true);
}

void CpuDeviceContext::OMGetRenderTargets(UINT count, ID3D11RenderTargetView **out_views,
                                          ID3D11DepthStencilView **out_depth_stencil)
{
    OMGetRenderTargetsAndUnorderedAccessViews(count, out_views, out_depth_stencil, 0, 0, nullptr);
}

void CpuDeviceContext::OMGetRenderTargetsAndUnorderedAccessViews(UINT view_count, ID3D11RenderTargetView **out_views,
                                                                 ID3D11DepthStencilView **out_depth_stencil,
                                                                 UINT uav_start, UINT uav_count,
                                                                 ID3D11UnorderedAccessView **out_uavs)
{
    Scope scope(*this, out_uavs ? CpuContextCall::OMGetRenderTargetsAndUnorderedAccessViews
                                : CpuContextCall::OMGetRenderTargets);
    if (!scope)
        return;
    if (out_views)
        for (UINT i = 0; i < view_count; ++i) {
            out_views[i] = i < D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT ? m_state.render_targets[i] : nullptr;
            if (out_views[i])
                out_views[i]->AddRef();
        }
    if (out_depth_stencil) {
        *out_depth_stencil = m_state.depth_stencil;
        if (*out_depth_stencil)
            (*out_depth_stencil)->AddRef();
    }
    if (out_uavs)
        for (UINT i = 0; i < uav_count; ++i) {
            const std::uint64_t slot = std::uint64_t(uav_start) + i;
            out_uavs[i] = slot < D3D11_PS_CS_UAV_REGISTER_COUNT ? m_state.output_uavs[slot] : nullptr;
            if (out_uavs[i])
                out_uavs[i]->AddRef();
        }
}

void CpuDeviceContext::OMSetBlendState(ID3D11BlendState *state, const FLOAT blend_factor[4], UINT sample_mask)
{
    Scope scope(*this, CpuContextCall::OMSetBlendState);
    CpuBlendState *own = nullptr;
    if (!scope || !resolve("OMSetBlendState", state, &own))
        return;
    m_state.blend = own;
    // No factor means {1, 1, 1, 1}, as the API defines it.
    for (int i = 0; i < 4; ++i)
        m_state.blend_factor[i] = blend_factor ? blend_factor[i] : 1.0f;
    m_state.sample_mask = sample_mask;
    if (m_recording) {
        const FLOAT *factor = m_recording->copy(blend_factor, blend_factor ? 4 : 0);
        m_recording->hold(state);
        m_recording->add([=](CpuDeviceContext &c) { c.OMSetBlendState(state, factor, sample_mask); });
    }
}

void CpuDeviceContext::OMGetBlendState(ID3D11BlendState **out_state, FLOAT out_blend_factor[4], UINT *out_sample_mask)
{
    Scope scope(*this, CpuContextCall::OMGetBlendState);
    if (!scope)
        return;
    if (out_state) {
        *out_state = m_state.blend;
        if (*out_state)
            (*out_state)->AddRef();
    }
    if (out_blend_factor)
        std::memcpy(out_blend_factor, m_state.blend_factor, sizeof m_state.blend_factor);
    if (out_sample_mask)
        *out_sample_mask = m_state.sample_mask;
}

void CpuDeviceContext::OMSetDepthStencilState(ID3D11DepthStencilState *state, UINT stencil_ref)
{
    Scope scope(*this, CpuContextCall::OMSetDepthStencilState);
    CpuDepthStencilState *own = nullptr;
    if (!scope || !resolve("OMSetDepthStencilState", state, &own))
        return;
    m_state.depth_stencil_state = own;
    m_state.stencil_ref = stencil_ref;
    if (m_recording) {
        m_recording->hold(state);
        m_recording->add([=](CpuDeviceContext &c) { c.OMSetDepthStencilState(state, stencil_ref); });
    }
}

void CpuDeviceContext::OMGetDepthStencilState(ID3D11DepthStencilState **out_state, UINT *out_stencil_ref)
{
    Scope scope(*this, CpuContextCall::OMGetDepthStencilState);
    if (!scope)
        return;
    if (out_state) {
        *out_state = m_state.depth_stencil_state;
        if (*out_state)
            (*out_state)->AddRef();
    }
    if (out_stencil_ref)
        *out_stencil_ref = m_state.stencil_ref;
}

void CpuDeviceContext::RSSetState(ID3D11RasterizerState *state)
{
    Scope scope(*this, CpuContextCall::RSSetState);
    CpuRasterizerState *own = nullptr;
    if (!scope || !resolve("RSSetState", state, &own))
        return;
    m_state.rasterizer = own;
    if (m_recording) {
        m_recording->hold(state);
        m_recording->add([state](CpuDeviceContext &c) { c.RSSetState(state); });
    }
}

void CpuDeviceContext::RSGetState(ID3D11RasterizerState **out)
{
    Scope scope(*this, CpuContextCall::RSGetState);
    if (!scope || !out)
        return;
    *out = m_state.rasterizer;
    if (*out)
        (*out)->AddRef();
}

namespace {

// Viewports and scissors: at most 16, copied; a count with no array is a caller's mistake.
template <class T>
bool set_rectangles(CpuDevice &device, const char *call, UINT count, const T *items, T *slots, UINT *bound)
{
    if (count > D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE || (count && !items)) {
        device.ignore(call, count ? "more than 16 rectangles, or none given" : "no rectangles given");
        return false;
    }
    if (count)
        std::memcpy(slots, items, sizeof(T) * count);
    *bound = count;
    return true;
}

template <class T> void get_rectangles(UINT *in_out_count, T *out, const T *slots, UINT bound)
{
    if (!in_out_count)
        return;
    if (!out) {
        *in_out_count = bound;
        return;
    }
    for (UINT i = 0; i < *in_out_count; ++i)
        out[i] = i < bound ? slots[i] : T{};
}

} // namespace

void CpuDeviceContext::RSSetViewports(UINT count, const D3D11_VIEWPORT *viewports)
{
    Scope scope(*this, CpuContextCall::RSSetViewports);
    if (!scope ||
        !set_rectangles(m_device, "RSSetViewports", count, viewports, m_state.viewports, &m_state.viewport_count))
        return;
    if (m_recording) {
        const D3D11_VIEWPORT *copy = m_recording->copy(viewports, count);
        m_recording->add([count, copy](CpuDeviceContext &c) { c.RSSetViewports(count, copy); });
    }
}

void CpuDeviceContext::RSGetViewports(UINT *in_out_count, D3D11_VIEWPORT *out)
{
    Scope scope(*this, CpuContextCall::RSGetViewports);
    if (scope)
        get_rectangles(in_out_count, out, m_state.viewports, m_state.viewport_count);
}

void CpuDeviceContext::RSSetScissorRects(UINT count, const D3D11_RECT *rects)
{
    Scope scope(*this, CpuContextCall::RSSetScissorRects);
    if (!scope ||
        !set_rectangles(m_device, "RSSetScissorRects", count, rects, m_state.scissors, &m_state.scissor_count))
        return;
    if (m_recording) {
        const D3D11_RECT *copy = m_recording->copy(rects, count);
        m_recording->add([count, copy](CpuDeviceContext &c) { c.RSSetScissorRects(count, copy); });
    }
}

void CpuDeviceContext::RSGetScissorRects(UINT *in_out_count, D3D11_RECT *out)
{
    Scope scope(*this, CpuContextCall::RSGetScissorRects);
    if (scope)
        get_rectangles(in_out_count, out, m_state.scissors, m_state.scissor_count);
}

void CpuDeviceContext::SOSetTargets(UINT count, ID3D11Buffer *const *buffers, const UINT *offsets)
{
    Scope scope(*this, CpuContextCall::SOSetTargets);
    if (!scope)
        return;
    CpuBuffer *resolved[D3D11_SO_BUFFER_SLOT_COUNT] = {};
    if (!resolve_slots("SOSetTargets", 0, count, D3D11_SO_BUFFER_SLOT_COUNT, buffers, resolved))
        return;
    // The slots past `count` are unbound, as the API defines it.
    for (UINT i = 0; i < D3D11_SO_BUFFER_SLOT_COUNT; ++i) {
        m_state.stream_output[i] = resolved[i];
        m_state.stream_output_offsets[i] = i < count && offsets ? offsets[i] : 0;
    }
    if (m_recording) {
        ID3D11Buffer **b = m_recording->copy(buffers, count);
        const UINT *o = m_recording->copy(offsets, count);
        for (CpuBuffer *buffer : resolved)
            m_recording->hold(buffer);
        m_recording->add([=](CpuDeviceContext &c) { c.SOSetTargets(count, b, o); });
    }
}

void CpuDeviceContext::SOGetTargets(UINT count, ID3D11Buffer **out)
{
    get_slots(CpuContextCall::SOGetTargets, m_state.stream_output, 0, count, out);
}

} // namespace ironfern
