// The immediate context of the Vulkan render device. Its transfers (both clears, UpdateSubresource, the copies, Map
// and Unmap, GenerateMips) record Vulkan commands into the device's open command buffer, with a full barrier before
// each, so they execute in call order. An update of a buffer, or a copy between buffers or host-resident textures,
// that no recorded or running work uses is made by the host at once where the memory allows it (lavapipe's and
// integrated GPUs' does), which the queue's order cannot tell apart. Clears and updates write the bytes the shared
// packing rules make (pixel_packing.h), so both devices write the same bytes: clears through Vulkan's clear commands with values that
// encode to exactly those bytes (vulkan_clear_values.h), uploads where no such value is certain. Map of a host-resident resource waits only for the
// submission that last used it; WRITE_DISCARD of a buffer still in use renames it to fresh memory (a constant buffer
// to the next slice of the draw state's constant chunks), NO_OVERWRITE keeps it. Queries complete with the fence of the submission that carries them; GetData never blocks. Binding calls
// fill the slots of its draw state (vulkan_draw_state.h), which records the draws and dispatches. Part of its device
// (its references are the device's); one thread at a time.
//
// A deferred context (made with `deferred` true) has a draw state of its own, which records its draws and dispatches
// as Vulkan commands on its thread; its other calls are kept to run on the immediate context, all in a command list
// (vulkan_command_list.h). Its Map offers WRITE_DISCARD and WRITE_NO_OVERWRITE of buffers only (the bytes are the
// list's own, which its later draws read; the buffer gets the last of them when the list runs), its
// UpdateSubresource buffers only. It counts references of its own and holds one on the device; one thread at a time,
// any thread (it allocates from the device's allocator there, which must then be usable from any thread, as the
// default one is). A resource it draws with must not be renamed by the immediate context meanwhile: a list whose
// draws read a dynamic buffer that a WRITE_DISCARD map on the immediate context renamed after they were recorded
// skips them with an error line.
#pragma once

#include "foundation/array.h"
#include "platform/vulkan/vulkan_resources.h"

#include <atomic>

namespace ironfern {

class VulkanDrawState;
class VulkanCommandRecording;
struct VulkanBoundState;
struct VulkanListPart;

class VulkanDeviceContext final : public ID3D11DeviceContext {
public:
    VulkanDeviceContext(VulkanDevice &device, bool deferred = false);
    ~VulkanDeviceContext() override;
    // False when a deferred context found no memory for its recording.
    bool usable() const;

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

    // Writes a box (null: the whole subresource) of `data` into a subresource, as UpdateSubresource does; also the
    // path of initial data, which records into `into` (the device's upload command buffer, on the creating thread,
    // under its lock) and touches nothing of the context. Pitches are ignored for buffers.
    void write_region(VulkanResourceState &state, UINT subresource, const D3D11_BOX *box, const void *data,
                      UINT row_pitch, UINT depth_pitch, const char *call, VkCommandBuffer into = VK_NULL_HANDLE);

    // For the draws (vulkan_draws.cpp): a barrier between all earlier and all later work, subresources moved to
    // GENERAL, and what is bound.
    void order_work(VkCommandBuffer commands) { barrier(commands); }
    void to_general(VkCommandBuffer commands, VulkanResourceState &state, std::uint32_t mip, std::uint32_t first_layer,
                    std::uint32_t layers)
    {
        use(commands, state, mip, first_layer, layers, VK_IMAGE_LAYOUT_GENERAL);
    }
    VulkanDrawState &draw_state() { return *m_draw; }

    // For the binding calls of a deferred context: whether it records, and the objects a call named.
    bool recording() const { return m_recording != nullptr; }
    void hold(IUnknown *object);
    // Runs a part of a command list's draws: the images it uses move to GENERAL, and its command buffer is queued
    // behind the open one.
    void run_part(const VulkanListPart &part);

private:
    void barrier(VkCommandBuffer commands);
    // A deferred context's recording, to keep a call to run on the immediate context: the draws recorded before it
    // end their part first.
    VulkanCommandRecording &defer();
    // The commands a transfer records into: `into` when given (with a barrier that leaves the draws' pass alone),
    // else the open command buffer after barrier().
    VkCommandBuffer transfer_commands(VkCommandBuffer into);
    // Moves subresources of an image to `layout` (for a transfer's source or destination), with the barriers that
    // takes.
    void use(VkCommandBuffer commands, VulkanResourceState &state, std::uint32_t mip, std::uint32_t first_layer,
             std::uint32_t layers, VkImageLayout layout);
    // Writes the stencil bytes read back for a D24S8 copy into the top byte of each element; the copy is complete.
    void merge_stencil(VulkanResourceState &state);
    // The stencil half of a host-to-image copy of D24S8 elements.
    void write_stencil(VkCommandBuffer commands, VulkanResourceState &destination,
                       const VkBufferImageCopy &depth_region, VulkanResourceState &source,
                       std::uint64_t source_previous_use);
    void read_stencil(VkCommandBuffer commands, VulkanResourceState &destination, const VkBufferImageCopy &depth_region,
                      VulkanResourceState &source);
    void copy_region(const char *call, VulkanResourceState &destination, UINT destination_subresource, UINT x, UINT y,
                     UINT z, VulkanResourceState &source, UINT source_subresource, const D3D11_BOX &box);
    // Transfers the host makes at once, in call order (vulkan_host_transfers.cpp): between resources held in buffers
    // whose memory is mapped and coherent (cached, to be read), which no recorded or running work uses. No staging
    // buffer, no queued copy, and no wait in a Map of the result unless earlier work still runs. False where the
    // queue must do it.
    bool update_on_host(VulkanResourceState &state, const D3D11_BOX &box, const std::uint8_t *data);
    bool copy_on_host(VulkanResourceState &destination, UINT destination_subresource, UINT x, UINT y, UINT z,
                      VulkanResourceState &source, UINT source_subresource, const D3D11_BOX &box);
    // The open command buffer, ordered after earlier work, with the subresources in the clear commands' layout;
    // null when there is none.
    VkCommandBuffer clear_commands(VulkanResourceState &state, std::uint32_t mip, std::uint32_t first_layer,
                                   std::uint32_t layers);
    // Copies `element` over a box of an image's subresource through an upload; `aspect` picks depth or stencil.
    void fill_image(const char *call, VulkanResourceState &state, std::uint32_t mip, std::uint32_t first_layer,
                    std::uint32_t layers, std::uint32_t first_depth, std::uint32_t depths, const std::uint8_t *element,
                    std::uint32_t element_bytes, VkImageAspectFlags aspect);

    // The bytes of a deferred context's last WRITE_DISCARD map of a buffer (the list's), which the next
    // WRITE_NO_OVERWRITE maps of it hand out again; one a buffer, written into it at the list's end.
    struct DeferredMap {
        ID3D11Resource *resource;
        void *bytes;
        std::uint64_t size;
        bool open;
    };
    HRESULT map_deferred(ID3D11Resource *resource, UINT subresource, D3D11_MAP map_type,
                         D3D11_MAPPED_SUBRESOURCE *out_mapped);
    void unmap_deferred(ID3D11Resource *resource);
    bool update_deferred(ID3D11Resource *destination, UINT subresource, const D3D11_BOX *box, const void *data);
    // Holds every object the slots name (kept for the next list).
    void hold_bound();

    VulkanDevice &m_device;
    VulkanDrawState *m_draw = nullptr;
    VulkanBoundState *m_bound = nullptr;           // the draw state's slots
    VulkanCommandRecording *m_recording = nullptr; // deferred contexts only
    Array<DeferredMap> m_maps;
    std::atomic<ULONG> m_references{1}; // deferred contexts only
    bool m_deferred = false;
};

} // namespace ironfern
