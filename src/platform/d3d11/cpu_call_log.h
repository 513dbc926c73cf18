// The API-call log of one context of the CPU render device: every call the context admits, in order, with a counter
// per method. In counters-only mode the order is not kept. Owned by its context and used on the thread that uses the
// context; the log's storage comes from the device, and an append past the limit or without memory only counts
// (dropped()). Maps also keep their map type (D3D11_MAP values), in order, under the same rules.
#pragma once

#include "platform/d3d11/cpu_arena.h"
#include "platform/d3d11/cpu_device_settings.h"

namespace ironfern {

// One entry per context method, in the order of the interface.
enum class CpuContextCall : std::uint8_t {
    ClearRenderTargetView,
    ClearDepthStencilView,
    UpdateSubresource,
    CopyResource,
    CopySubresourceRegion,
    Map,
    Unmap,
    GenerateMips,
    Begin,
    End,
    GetData,
    ClearState,
    Flush,
    IASetInputLayout,
    IAGetInputLayout,
    IASetVertexBuffers,
    IAGetVertexBuffers,
    IASetIndexBuffer,
    IAGetIndexBuffer,
    IASetPrimitiveTopology,
    IAGetPrimitiveTopology,
    VSSetShader,
    VSGetShader,
    VSSetConstantBuffers,
    VSGetConstantBuffers,
    VSSetShaderResources,
    VSGetShaderResources,
    VSSetSamplers,
    VSGetSamplers,
    HSSetShader,
    HSGetShader,
    HSSetConstantBuffers,
    HSGetConstantBuffers,
    HSSetShaderResources,
    HSGetShaderResources,
    HSSetSamplers,
    HSGetSamplers,
    DSSetShader,
    DSGetShader,
    DSSetConstantBuffers,
    DSGetConstantBuffers,
    DSSetShaderResources,
    DSGetShaderResources,
    DSSetSamplers,
    DSGetSamplers,
    GSSetShader,
    GSGetShader,
    GSSetConstantBuffers,
    GSGetConstantBuffers,
    GSSetShaderResources,
    GSGetShaderResources,
    GSSetSamplers,
    GSGetSamplers,
    PSSetShader,
    PSGetShader,
    PSSetConstantBuffers,
    PSGetConstantBuffers,
    PSSetShaderResources,
    PSGetShaderResources,
    PSSetSamplers,
    PSGetSamplers,
    CSSetShader,
    CSGetShader,
    CSSetConstantBuffers,
    CSGetConstantBuffers,
    CSSetShaderResources,
    CSGetShaderResources,
    CSSetSamplers,
    CSGetSamplers,
    CSSetUnorderedAccessViews,
    CSGetUnorderedAccessViews,
    OMSetRenderTargets,
    OMGetRenderTargets,
    OMSetRenderTargetsAndUnorderedAccessViews,
    OMGetRenderTargetsAndUnorderedAccessViews,
    OMSetBlendState,
    OMGetBlendState,
    OMSetDepthStencilState,
    OMGetDepthStencilState,
    RSSetState,
    RSGetState,
    RSSetViewports,
    RSGetViewports,
    RSSetScissorRects,
    RSGetScissorRects,
    SOSetTargets,
    SOGetTargets,
    Draw,
    DrawIndexed,
    DrawInstanced,
    DrawIndexedInstanced,
    Dispatch,
    GetType,
    FinishCommandList,
    ExecuteCommandList,
    count,
};

// The method's API name ("IASetVertexBuffers", ...).
const char *cpu_context_call_name(CpuContextCall call);

class CpuCallLog {
public:
    explicit CpuCallLog(CpuDevice &device) : m_calls(device), m_map_types(device) {}
    // Past this many entries, calls are only counted.
    void set_limit(std::uint64_t entries) { m_limit = entries; }

    void record(CpuContextCall call, CpuLogMode mode)
    {
        ++m_counts[int(call)];
        if (mode == CpuLogMode::full && (m_calls.size() >= m_limit || !m_calls.push(call)))
            ++m_dropped;
    }
    std::uint64_t count(CpuContextCall call) const { return m_counts[int(call)]; }
    std::size_t size() const { return m_calls.size(); }
    CpuContextCall operator[](std::size_t i) const { return m_calls[i]; }
    std::uint64_t dropped() const { return m_dropped; }
    // The map type of each admitted Map, in call order (full mode only).
    void record_map_type(std::uint32_t type, CpuLogMode mode)
    {
        if (mode == CpuLogMode::full && (m_map_types.size() >= m_limit || !m_map_types.push(std::uint8_t(type))))
            ++m_dropped;
    }
    std::size_t map_count() const { return m_map_types.size(); }
    std::uint32_t map_type(std::size_t i) const { return m_map_types[i]; }
    void clear()
    {
        m_calls.rewind();
        m_map_types.rewind();
        for (std::uint64_t &c : m_counts)
            c = 0;
        m_dropped = 0;
    }

private:
    CpuGrowArray<CpuContextCall> m_calls;
    CpuGrowArray<std::uint8_t> m_map_types;
    std::uint64_t m_counts[int(CpuContextCall::count)] = {};
    std::uint64_t m_dropped = 0;
    std::uint64_t m_limit = ~std::uint64_t(0);
};

} // namespace ironfern
