// A context of the CPU render device, immediate or deferred. The immediate context is part of its device (its
// references are the device's) and executes clears, updates, copies, maps and mip generation exactly on CPU memory,
// answers event queries after the device's delay, and logs each draw and dispatch with the bound state it would use
// (a resource bound for reading and writing at once is a counted hazard: the read binding is nulled). A deferred
// context is an object of its own that records its calls into a command list instead. Every admitted call goes to
// the context's call log. A context is used by one thread at a time; a call that arrives while another thread is
// inside the context is counted (concurrent_calls()), reported through the device's hook and dropped. A null or
// foreign object, or a box outside its resource, is counted as an ignored call, reported and changes nothing.
#pragma once

#include "platform/d3d11/cpu_bound_state.h"
#include "platform/d3d11/cpu_call_log.h"
#include "platform/d3d11/cpu_command_list.h"
#include "platform/d3d11/cpu_draw_log.h"
#include "platform/d3d11/d3d11_interfaces.h"

#include <atomic>
#include <thread>

namespace ironfern {

class CpuDevice;
class CpuResourceData;

class CpuDeviceContext final : public ID3D11DeviceContext {
public:
    CpuDeviceContext(CpuDevice &device, bool deferred);
    ~CpuDeviceContext() override;

    ULONG AddRef() override;
    ULONG Release() override;
    void GetDevice(ID3D11Device **out_device) override;

    void ClearRenderTargetView(ID3D11RenderTargetView *view, const FLOAT colour[4]) override;
    void ClearDepthStencilView(ID3D11DepthStencilView *view, UINT clear_flags, FLOAT depth, UINT8 stencil) override;
    void UpdateSubresource(ID3D11Resource *destination, UINT subresource, const D3D11_BOX *box, const void *data,
                           UINT row_pitch, UINT depth_pitch) override;
    void CopyResource(ID3D11Resource *destination, ID3D11Resource *source) override;
    void CopySubresourceRegion(ID3D11Resource *destination, UINT destination_subresource, UINT x, UINT y, UINT z,
                               ID3D11Resource *source, UINT source_subresource, const D3D11_BOX *source_box) override;
    HRESULT Map(ID3D11Resource *resource, UINT subresource, D3D11_MAP map_type, UINT map_flags,
                D3D11_MAPPED_SUBRESOURCE *out_mapped) override;
    void Unmap(ID3D11Resource *resource, UINT subresource) override;
    void GenerateMips(ID3D11ShaderResourceView *view) override;
    void Begin(ID3D11Asynchronous *async) override;
    void End(ID3D11Asynchronous *async) override;
    HRESULT GetData(ID3D11Asynchronous *async, void *out_data, UINT data_size, UINT flags) override;
    void ClearState() override;
    void Flush() override;

    void IASetInputLayout(ID3D11InputLayout *layout) override;
    void IAGetInputLayout(ID3D11InputLayout **out_layout) override;
    void IASetVertexBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers, const UINT *strides,
                            const UINT *offsets) override;
    void IAGetVertexBuffers(UINT start, UINT count, ID3D11Buffer **out_buffers, UINT *out_strides,
                            UINT *out_offsets) override;
    void IASetIndexBuffer(ID3D11Buffer *buffer, DXGI_FORMAT format, UINT offset) override;
    void IAGetIndexBuffer(ID3D11Buffer **out_buffer, DXGI_FORMAT *out_format, UINT *out_offset) override;
    void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) override;
    void IAGetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY *out_topology) override;
    void VSSetShader(ID3D11VertexShader *shader, ID3D11ClassInstance *const *instances, UINT instance_count) override;
    void VSGetShader(ID3D11VertexShader **out_shader, ID3D11ClassInstance **out_instances,
                     UINT *out_instance_count) override;
    void VSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers) override;
    void VSGetConstantBuffers(UINT start, UINT count, ID3D11Buffer **out_buffers) override;
    void VSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView *const *views) override;
    void VSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView **out_views) override;
    void VSSetSamplers(UINT start, UINT count, ID3D11SamplerState *const *samplers) override;
    void VSGetSamplers(UINT start, UINT count, ID3D11SamplerState **out_samplers) override;
    void HSSetShader(ID3D11HullShader *shader, ID3D11ClassInstance *const *instances, UINT instance_count) override;
    void HSGetShader(ID3D11HullShader **out_shader, ID3D11ClassInstance **out_instances,
                     UINT *out_instance_count) override;
    void HSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers) override;
    void HSGetConstantBuffers(UINT start, UINT count, ID3D11Buffer **out_buffers) override;
    void HSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView *const *views) override;
    void HSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView **out_views) override;
    void HSSetSamplers(UINT start, UINT count, ID3D11SamplerState *const *samplers) override;
    void HSGetSamplers(UINT start, UINT count, ID3D11SamplerState **out_samplers) override;
    void DSSetShader(ID3D11DomainShader *shader, ID3D11ClassInstance *const *instances, UINT instance_count) override;
    void DSGetShader(ID3D11DomainShader **out_shader, ID3D11ClassInstance **out_instances,
                     UINT *out_instance_count) override;
    void DSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers) override;
    void DSGetConstantBuffers(UINT start, UINT count, ID3D11Buffer **out_buffers) override;
    void DSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView *const *views) override;
    void DSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView **out_views) override;
    void DSSetSamplers(UINT start, UINT count, ID3D11SamplerState *const *samplers) override;
    void DSGetSamplers(UINT start, UINT count, ID3D11SamplerState **out_samplers) override;
    void GSSetShader(ID3D11GeometryShader *shader, ID3D11ClassInstance *const *instances, UINT instance_count) override;
    void GSGetShader(ID3D11GeometryShader **out_shader, ID3D11ClassInstance **out_instances,
                     UINT *out_instance_count) override;
    void GSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers) override;
    void GSGetConstantBuffers(UINT start, UINT count, ID3D11Buffer **out_buffers) override;
    void GSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView *const *views) override;
    void GSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView **out_views) override;
    void GSSetSamplers(UINT start, UINT count, ID3D11SamplerState *const *samplers) override;
    void GSGetSamplers(UINT start, UINT count, ID3D11SamplerState **out_samplers) override;
    void PSSetShader(ID3D11PixelShader *shader, ID3D11ClassInstance *const *instances, UINT instance_count) override;
    void PSGetShader(ID3D11PixelShader **out_shader, ID3D11ClassInstance **out_instances,
                     UINT *out_instance_count) override;
    void PSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers) override;
    void PSGetConstantBuffers(UINT start, UINT count, ID3D11Buffer **out_buffers) override;
    void PSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView *const *views) override;
    void PSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView **out_views) override;
    void PSSetSamplers(UINT start, UINT count, ID3D11SamplerState *const *samplers) override;
    void PSGetSamplers(UINT start, UINT count, ID3D11SamplerState **out_samplers) override;
    void CSSetShader(ID3D11ComputeShader *shader, ID3D11ClassInstance *const *instances, UINT instance_count) override;
    void CSGetShader(ID3D11ComputeShader **out_shader, ID3D11ClassInstance **out_instances,
                     UINT *out_instance_count) override;
    void CSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers) override;
    void CSGetConstantBuffers(UINT start, UINT count, ID3D11Buffer **out_buffers) override;
    void CSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView *const *views) override;
    void CSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView **out_views) override;
    void CSSetSamplers(UINT start, UINT count, ID3D11SamplerState *const *samplers) override;
    void CSGetSamplers(UINT start, UINT count, ID3D11SamplerState **out_samplers) override;
    void CSSetUnorderedAccessViews(UINT start, UINT count, ID3D11UnorderedAccessView *const *views,
                                   const UINT *initial_counts) override;
    void CSGetUnorderedAccessViews(UINT start, UINT count, ID3D11UnorderedAccessView **out_views) override;
    void OMSetRenderTargets(UINT count, ID3D11RenderTargetView *const *views,
                            ID3D11DepthStencilView *depth_stencil) override;
    void OMGetRenderTargets(UINT count, ID3D11RenderTargetView **out_views,
                            ID3D11DepthStencilView **out_depth_stencil) override;
    void OMSetRenderTargetsAndUnorderedAccessViews(UINT view_count, ID3D11RenderTargetView *const *views,
                                                   ID3D11DepthStencilView *depth_stencil, UINT uav_start,
                                                   UINT uav_count, ID3D11UnorderedAccessView *const *uavs,
                                                   const UINT *initial_counts) override;
    void OMGetRenderTargetsAndUnorderedAccessViews(UINT view_count, ID3D11RenderTargetView **out_views,
                                                   ID3D11DepthStencilView **out_depth_stencil, UINT uav_start,
                                                   UINT uav_count, ID3D11UnorderedAccessView **out_uavs) override;
    void OMSetBlendState(ID3D11BlendState *state, const FLOAT blend_factor[4], UINT sample_mask) override;
    void OMGetBlendState(ID3D11BlendState **out_state, FLOAT out_blend_factor[4], UINT *out_sample_mask) override;
    void OMSetDepthStencilState(ID3D11DepthStencilState *state, UINT stencil_ref) override;
    void OMGetDepthStencilState(ID3D11DepthStencilState **out_state, UINT *out_stencil_ref) override;
    void RSSetState(ID3D11RasterizerState *state) override;
    void RSGetState(ID3D11RasterizerState **out_state) override;
    void RSSetViewports(UINT count, const D3D11_VIEWPORT *viewports) override;
    void RSGetViewports(UINT *in_out_count, D3D11_VIEWPORT *out_viewports) override;
    void RSSetScissorRects(UINT count, const D3D11_RECT *rects) override;
    void RSGetScissorRects(UINT *in_out_count, D3D11_RECT *out_rects) override;
    void SOSetTargets(UINT count, ID3D11Buffer *const *buffers, const UINT *offsets) override;
    void SOGetTargets(UINT count, ID3D11Buffer **out_buffers) override;
    void Draw(UINT vertex_count, UINT start_vertex) override;
    void DrawIndexed(UINT index_count, UINT start_index, INT base_vertex) override;
    void DrawInstanced(UINT vertex_count, UINT instance_count, UINT start_vertex, UINT start_instance) override;
    void DrawIndexedInstanced(UINT index_count, UINT instance_count, UINT start_index, INT base_vertex,
                              UINT start_instance) override;
    void Dispatch(UINT groups_x, UINT groups_y, UINT groups_z) override;
    D3D11_DEVICE_CONTEXT_TYPE GetType() override;
    HRESULT FinishCommandList(BOOL restore_deferred_state, ID3D11CommandList **out_list) override;
    void ExecuteCommandList(ID3D11CommandList *list, BOOL restore_context_state) override;

    // Inspection (the context's thread).
    bool deferred() const { return m_recording != nullptr; }
    const CpuBoundState &bound_state() const { return m_state; }
    const CpuCallLog &call_log() const { return m_calls; }
    const CpuDrawLog &draw_log() const { return m_draws; }
    std::uint64_t hazards() const { return m_hazards; }
    std::uint64_t concurrent_calls() const { return m_concurrent.load(std::memory_order_relaxed); }
    void set_log_mode(CpuLogMode mode) { m_mode = mode; }
    // Empties the call and draw logs and their counters (their memory is kept for reuse until the context goes).
    void clear_logs();

    // Called by the device when an object is destroyed.
    void forget(const IUnknown *object) { m_state.forget(object); }
    CpuDeviceContext *next_context = nullptr; // the device's list of contexts
    CpuDeviceContext *previous_context = nullptr;

private:
    class Scope;
    friend class Scope;
    template <class Own, class Interface> bool resolve(const char *call, Interface *object, Own **out);
    template <class Own, class Interface>
    bool resolve_slots(const char *call, UINT start, UINT count, UINT capacity, Interface *const *items, Own **out);
    template <class Own, class Interface, std::size_t N>
    void set_slots(CpuContextCall call, ShaderStage stage, Own *(CpuStageBindings::*slots)[N],
                   std::uint32_t CpuStageBindings::*end, UINT start, UINT count, Interface *const *items);
    // The state changes of the binding calls, shared by the calls and their replay from a command list.
    template <class Own, std::size_t N>
    void fill_slots(ShaderStage stage, Own *(CpuStageBindings::*slots)[N], std::uint32_t CpuStageBindings::*end,
                    UINT start, UINT count, Own *const *resolved);
    void fill_vertex_buffers(UINT start, UINT count, CpuBuffer *const *buffers, const UINT *strides,
                             const UINT *offsets);
    template <class Own, class Interface, std::size_t N>
    void get_slots(CpuContextCall call, Own *const (&slots)[N], UINT start, UINT count, Interface **out);
    template <class Interface> void set_shader(CpuContextCall call, ShaderStage stage, Interface *shader);
    template <class Interface>
    void get_shader(CpuContextCall call, ShaderStage stage, Interface **out, ID3D11ClassInstance **out_instances,
                    UINT *out_instance_count);
    void set_output(CpuContextCall call, UINT view_count, ID3D11RenderTargetView *const *views,
                    ID3D11DepthStencilView *depth_stencil, UINT uav_start, UINT uav_count,
                    ID3D11UnorderedAccessView *const *uavs, bool with_uavs);
    void draw(CpuDrawKind kind, const CpuDrawCounts &counts);
    std::uint32_t resolve_hazards(bool compute);
    HRESULT map_deferred(ID3D11Resource *resource, UINT subresource, D3D11_MAP type, D3D11_MAPPED_SUBRESOURCE *out);
    // Map and Unmap on the immediate context past their dynamic-buffer paths, inside the caller's admission.
    [[gnu::noinline]] HRESULT map_immediate(ID3D11Resource *resource, UINT subresource, D3D11_MAP type,
                                            D3D11_MAPPED_SUBRESOURCE *out);
    [[gnu::noinline]] void unmap_immediate(ID3D11Resource *resource, UINT subresource);
    void replay_discard(ID3D11Resource *resource, const CpuCommandRecording::MapVersion &version);
    bool replay_buffer_discard(CpuBuffer &buffer, const CpuCommandRecording::MapVersion &version);
    void record_state(const CpuBoundState &state);
    void apply_state(const CpuBoundState &state) { m_state = state; }

    CpuDevice &m_device;
    std::atomic<ULONG> m_references{1}; // deferred contexts only
    CpuObjectRecord m_record{};         // deferred contexts only
    CpuCommandRecording *m_recording = nullptr;
    CpuBoundState m_state;
    CpuCallLog m_calls;
    CpuDrawLog m_draws;
    CpuLogMode m_mode;
    std::uint64_t m_hazards = 0;
    std::atomic<std::uint64_t> m_concurrent{0};
    std::atomic<std::thread::id> m_owner{};
    // Biased ownership (see Scope): the thread whose calls skip the locked exchange on m_owner, that thread while it
    // is inside such a call, and, touched only by m_owner's holder, the thread of the last locked admissions and how
    // many it made in a row.
    std::atomic<std::thread::id> m_biased{};
    std::atomic<std::thread::id> m_biased_inside{};
    std::thread::id m_streak_thread{};
    std::uint32_t m_streak = 0;
};

// The CPU context behind an interface, or null for another implementation's.
CpuDeviceContext *cpu_context_of(ID3D11DeviceContext *context);

} // namespace ironfern
