// The Direct3D 11-shaped interfaces the render device calls: abstract classes with the API's names and argument
// lists, so a second device can stand behind the same calls. Objects are reference counted (AddRef/Release; the last
// Release destroys); there is no COM ABI and no interface ids: QueryInterface is overloaded per interface asked for.
// Out pointers are nulled on failure. A device and its objects are used from one thread at a time, as with the
// original API's immediate context; each deferred context may be used on a thread of its own.
#pragma once

#include "platform/d3d11/d3d11_binding_types.h"
#include "platform/d3d11/d3d11_types.h"

namespace ironfern {

using ULONG = std::uint32_t;

class IUnknown {
public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

class ID3D11Device;

class ID3D11DeviceChild : public IUnknown {
public:
    // Adds a reference to the device it hands out.
    virtual void GetDevice(ID3D11Device **out_device) = 0;
};

class ID3D11Resource : public ID3D11DeviceChild {
public:
    virtual void GetType(D3D11_RESOURCE_DIMENSION *out_dimension) = 0;
};

class ID3D11Buffer : public ID3D11Resource {
public:
    virtual void GetDesc(D3D11_BUFFER_DESC *out_desc) = 0;
};

class ID3D11Texture1D : public ID3D11Resource {
public:
    virtual void GetDesc(D3D11_TEXTURE1D_DESC *out_desc) = 0;
};

class ID3D11Texture2D : public ID3D11Resource {
public:
    virtual void GetDesc(D3D11_TEXTURE2D_DESC *out_desc) = 0;
};

class ID3D11Texture3D : public ID3D11Resource {
public:
    virtual void GetDesc(D3D11_TEXTURE3D_DESC *out_desc) = 0;
};

class ID3D11View : public ID3D11DeviceChild {
public:
    // Adds a reference to the resource it hands out.
    virtual void GetResource(ID3D11Resource **out_resource) = 0;
};

class ID3D11ShaderResourceView : public ID3D11View {
public:
    virtual void GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC *out_desc) = 0;
};

class ID3D11RenderTargetView : public ID3D11View {
public:
    virtual void GetDesc(D3D11_RENDER_TARGET_VIEW_DESC *out_desc) = 0;
};

class ID3D11DepthStencilView : public ID3D11View {
public:
    virtual void GetDesc(D3D11_DEPTH_STENCIL_VIEW_DESC *out_desc) = 0;
};

class ID3D11UnorderedAccessView : public ID3D11View {
public:
    virtual void GetDesc(D3D11_UNORDERED_ACCESS_VIEW_DESC *out_desc) = 0;
};

class ID3D11Asynchronous : public ID3D11DeviceChild {
public:
    virtual UINT GetDataSize() = 0;
};

class ID3D11Query : public ID3D11Asynchronous {
public:
    virtual void GetDesc(D3D11_QUERY_DESC *out_desc) = 0;
};

// Shaders and input layouts: nothing to ask them; the device keeps their bytes opaque.
class ID3D11VertexShader : public ID3D11DeviceChild {};
class ID3D11HullShader : public ID3D11DeviceChild {};
class ID3D11DomainShader : public ID3D11DeviceChild {};
class ID3D11GeometryShader : public ID3D11DeviceChild {};
class ID3D11PixelShader : public ID3D11DeviceChild {};
class ID3D11ComputeShader : public ID3D11DeviceChild {};
class ID3D11InputLayout : public ID3D11DeviceChild {};
// Never made by this device; accepted (and ignored) where the API takes one, so callers pass null.
class ID3D11ClassLinkage;
class ID3D11ClassInstance;

class ID3D11RasterizerState : public ID3D11DeviceChild {
public:
    virtual void GetDesc(D3D11_RASTERIZER_DESC *out_desc) = 0;
};
class ID3D11DepthStencilState : public ID3D11DeviceChild {
public:
    virtual void GetDesc(D3D11_DEPTH_STENCIL_DESC *out_desc) = 0;
};
class ID3D11BlendState : public ID3D11DeviceChild {
public:
    virtual void GetDesc(D3D11_BLEND_DESC *out_desc) = 0;
};
class ID3D11SamplerState : public ID3D11DeviceChild {
public:
    virtual void GetDesc(D3D11_SAMPLER_DESC *out_desc) = 0;
};

// More distinct state objects of one kind than a device holds at once.
constexpr HRESULT D3D11_ERROR_TOO_MANY_UNIQUE_STATE_OBJECTS = static_cast<HRESULT>(0x887C0001u);
constexpr UINT D3D11_REQ_UNIQUE_STATE_OBJECTS = 4096;

// Recorded calls of a deferred context, replayed by ExecuteCommandList as often as asked.
class ID3D11CommandList : public ID3D11DeviceChild {
public:
    virtual UINT GetContextFlags() = 0;
};

class ID3D11DeviceContext : public ID3D11DeviceChild {
public:
    virtual void ClearRenderTargetView(ID3D11RenderTargetView *view, const FLOAT colour[4]) = 0;
    virtual void ClearDepthStencilView(ID3D11DepthStencilView *view, UINT clear_flags, FLOAT depth, UINT8 stencil) = 0;
    virtual void UpdateSubresource(ID3D11Resource *destination, UINT subresource, const D3D11_BOX *box,
                                   const void *data, UINT row_pitch, UINT depth_pitch) = 0;
    virtual void CopyResource(ID3D11Resource *destination, ID3D11Resource *source) = 0;
    virtual void CopySubresourceRegion(ID3D11Resource *destination, UINT destination_subresource, UINT x, UINT y,
                                       UINT z, ID3D11Resource *source, UINT source_subresource,
                                       const D3D11_BOX *source_box) = 0;
    virtual HRESULT Map(ID3D11Resource *resource, UINT subresource, D3D11_MAP map_type, UINT map_flags,
                        D3D11_MAPPED_SUBRESOURCE *out_mapped) = 0;
    virtual void Unmap(ID3D11Resource *resource, UINT subresource) = 0;
    virtual void GenerateMips(ID3D11ShaderResourceView *view) = 0;
    virtual void Begin(ID3D11Asynchronous *async) = 0;
    virtual void End(ID3D11Asynchronous *async) = 0;
    virtual HRESULT GetData(ID3D11Asynchronous *async, void *out_data, UINT data_size, UINT flags) = 0;
    virtual void ClearState() = 0;
    virtual void Flush() = 0;
    // Binding. Get calls add a reference to every object they hand out. A bound object does not stay alive through its
    // binding: when its last reference goes, every context forgets it (the slot reads null).
    virtual void IASetInputLayout(ID3D11InputLayout *layout) = 0;
    virtual void IAGetInputLayout(ID3D11InputLayout **out_layout) = 0;
    virtual void IASetVertexBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers, const UINT *strides,
                                    const UINT *offsets) = 0;
    virtual void IAGetVertexBuffers(UINT start, UINT count, ID3D11Buffer **out_buffers, UINT *out_strides,
                                    UINT *out_offsets) = 0;
    virtual void IASetIndexBuffer(ID3D11Buffer *buffer, DXGI_FORMAT format, UINT offset) = 0;
    virtual void IAGetIndexBuffer(ID3D11Buffer **out_buffer, DXGI_FORMAT *out_format, UINT *out_offset) = 0;
    virtual void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) = 0;
    virtual void IAGetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY *out_topology) = 0;
    virtual void VSSetShader(ID3D11VertexShader *shader, ID3D11ClassInstance *const *instances,
                             UINT instance_count) = 0;
    virtual void VSGetShader(ID3D11VertexShader **out_shader, ID3D11ClassInstance **out_instances,
                             UINT *out_instance_count) = 0;
    virtual void VSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers) = 0;
    virtual void VSGetConstantBuffers(UINT start, UINT count, ID3D11Buffer **out_buffers) = 0;
    virtual void VSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView *const *views) = 0;
    virtual void VSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView **out_views) = 0;
    virtual void VSSetSamplers(UINT start, UINT count, ID3D11SamplerState *const *samplers) = 0;
    virtual void VSGetSamplers(UINT start, UINT count, ID3D11SamplerState **out_samplers) = 0;
    virtual void HSSetShader(ID3D11HullShader *shader, ID3D11ClassInstance *const *instances, UINT instance_count) = 0;
    virtual void HSGetShader(ID3D11HullShader **out_shader, ID3D11ClassInstance **out_instances,
                             UINT *out_instance_count) = 0;
    virtual void HSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers) = 0;
    virtual void HSGetConstantBuffers(UINT start, UINT count, ID3D11Buffer **out_buffers) = 0;
    virtual void HSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView *const *views) = 0;
    virtual void HSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView **out_views) = 0;
    virtual void HSSetSamplers(UINT start, UINT count, ID3D11SamplerState *const *samplers) = 0;
    virtual void HSGetSamplers(UINT start, UINT count, ID3D11SamplerState **out_samplers) = 0;
    virtual void DSSetShader(ID3D11DomainShader *shader, ID3D11ClassInstance *const *instances,
                             UINT instance_count) = 0;
    virtual void DSGetShader(ID3D11DomainShader **out_shader, ID3D11ClassInstance **out_instances,
                             UINT *out_instance_count) = 0;
    virtual void DSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers) = 0;
    virtual void DSGetConstantBuffers(UINT start, UINT count, ID3D11Buffer **out_buffers) = 0;
    virtual void DSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView *const *views) = 0;
    virtual void DSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView **out_views) = 0;
    virtual void DSSetSamplers(UINT start, UINT count, ID3D11SamplerState *const *samplers) = 0;
    virtual void DSGetSamplers(UINT start, UINT count, ID3D11SamplerState **out_samplers) = 0;
    virtual void GSSetShader(ID3D11GeometryShader *shader, ID3D11ClassInstance *const *instances,
                             UINT instance_count) = 0;
    virtual void GSGetShader(ID3D11GeometryShader **out_shader, ID3D11ClassInstance **out_instances,
                             UINT *out_instance_count) = 0;
    virtual void GSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers) = 0;
    virtual void GSGetConstantBuffers(UINT start, UINT count, ID3D11Buffer **out_buffers) = 0;
    virtual void GSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView *const *views) = 0;
    virtual void GSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView **out_views) = 0;
    virtual void GSSetSamplers(UINT start, UINT count, ID3D11SamplerState *const *samplers) = 0;
    virtual void GSGetSamplers(UINT start, UINT count, ID3D11SamplerState **out_samplers) = 0;
    virtual void PSSetShader(ID3D11PixelShader *shader, ID3D11ClassInstance *const *instances, UINT instance_count) = 0;
    virtual void PSGetShader(ID3D11PixelShader **out_shader, ID3D11ClassInstance **out_instances,
                             UINT *out_instance_count) = 0;
    virtual void PSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers) = 0;
    virtual void PSGetConstantBuffers(UINT start, UINT count, ID3D11Buffer **out_buffers) = 0;
    virtual void PSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView *const *views) = 0;
    virtual void PSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView **out_views) = 0;
    virtual void PSSetSamplers(UINT start, UINT count, ID3D11SamplerState *const *samplers) = 0;
    virtual void PSGetSamplers(UINT start, UINT count, ID3D11SamplerState **out_samplers) = 0;
    virtual void CSSetShader(ID3D11ComputeShader *shader, ID3D11ClassInstance *const *instances,
                             UINT instance_count) = 0;
    virtual void CSGetShader(ID3D11ComputeShader **out_shader, ID3D11ClassInstance **out_instances,
                             UINT *out_instance_count) = 0;
    virtual void CSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers) = 0;
    virtual void CSGetConstantBuffers(UINT start, UINT count, ID3D11Buffer **out_buffers) = 0;
    virtual void CSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView *const *views) = 0;
    virtual void CSGetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView **out_views) = 0;
    virtual void CSSetSamplers(UINT start, UINT count, ID3D11SamplerState *const *samplers) = 0;
    virtual void CSGetSamplers(UINT start, UINT count, ID3D11SamplerState **out_samplers) = 0;
    virtual void CSSetUnorderedAccessViews(UINT start, UINT count, ID3D11UnorderedAccessView *const *views,
                                           const UINT *initial_counts) = 0;
    virtual void CSGetUnorderedAccessViews(UINT start, UINT count, ID3D11UnorderedAccessView **out_views) = 0;
    virtual void OMSetRenderTargets(UINT count, ID3D11RenderTargetView *const *views,
                                    ID3D11DepthStencilView *depth_stencil) = 0;
    virtual void OMGetRenderTargets(UINT count, ID3D11RenderTargetView **out_views,
                                    ID3D11DepthStencilView **out_depth_stencil) = 0;
    virtual void OMSetRenderTargetsAndUnorderedAccessViews(UINT view_count, ID3D11RenderTargetView *const *views,
                                                           ID3D11DepthStencilView *depth_stencil, UINT uav_start,
                                                           UINT uav_count, ID3D11UnorderedAccessView *const *uavs,
                                                           const UINT *initial_counts) = 0;
    virtual void OMGetRenderTargetsAndUnorderedAccessViews(UINT view_count, ID3D11RenderTargetView **out_views,
                                                           ID3D11DepthStencilView **out_depth_stencil, UINT uav_start,
                                                           UINT uav_count, ID3D11UnorderedAccessView **out_uavs) = 0;
    virtual void OMSetBlendState(ID3D11BlendState *state, const FLOAT blend_factor[4], UINT sample_mask) = 0;
    virtual void OMGetBlendState(ID3D11BlendState **out_state, FLOAT out_blend_factor[4], UINT *out_sample_mask) = 0;
    virtual void OMSetDepthStencilState(ID3D11DepthStencilState *state, UINT stencil_ref) = 0;
    virtual void OMGetDepthStencilState(ID3D11DepthStencilState **out_state, UINT *out_stencil_ref) = 0;
    virtual void RSSetState(ID3D11RasterizerState *state) = 0;
    virtual void RSGetState(ID3D11RasterizerState **out_state) = 0;
    virtual void RSSetViewports(UINT count, const D3D11_VIEWPORT *viewports) = 0;
    // In: room in out_viewports (or null to ask the count); out: the bound count.
    virtual void RSGetViewports(UINT *in_out_count, D3D11_VIEWPORT *out_viewports) = 0;
    virtual void RSSetScissorRects(UINT count, const D3D11_RECT *rects) = 0;
    virtual void RSGetScissorRects(UINT *in_out_count, D3D11_RECT *out_rects) = 0;
    virtual void SOSetTargets(UINT count, ID3D11Buffer *const *buffers, const UINT *offsets) = 0;
    virtual void SOGetTargets(UINT count, ID3D11Buffer **out_buffers) = 0;
    // Draws and dispatches execute no shader: each one is logged with the state bound at that moment.
    virtual void Draw(UINT vertex_count, UINT start_vertex) = 0;
    virtual void DrawIndexed(UINT index_count, UINT start_index, INT base_vertex) = 0;
    virtual void DrawInstanced(UINT vertex_count, UINT instance_count, UINT start_vertex, UINT start_instance) = 0;
    virtual void DrawIndexedInstanced(UINT index_count, UINT instance_count, UINT start_index, INT base_vertex,
                                      UINT start_instance) = 0;
    virtual void Dispatch(UINT groups_x, UINT groups_y, UINT groups_z) = 0;
    virtual D3D11_DEVICE_CONTEXT_TYPE GetType() = 0;
    // Deferred contexts only: the calls recorded since the last finish become a command list; with
    // `restore_deferred_state` false the deferred context's bindings are cleared.
    virtual HRESULT FinishCommandList(BOOL restore_deferred_state, ID3D11CommandList **out_list) = 0;
    // Replays a command list; the immediate context's bindings are then cleared, or restored when asked.
    virtual void ExecuteCommandList(ID3D11CommandList *list, BOOL restore_context_state) = 0;
};

class ID3D11Debug : public IUnknown {
public:
    // Writes the live objects of the device (per interface, with their sizes) to the device's report hook.
    virtual HRESULT ReportLiveDeviceObjects(UINT flags) = 0;
};

constexpr UINT D3D11_RLDO_SUMMARY = 0x1;
constexpr UINT D3D11_RLDO_DETAIL = 0x2;

class ID3D11Device : public IUnknown {
public:
    virtual HRESULT CreateBuffer(const D3D11_BUFFER_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial_data,
                                 ID3D11Buffer **out_buffer) = 0;
    virtual HRESULT CreateTexture1D(const D3D11_TEXTURE1D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial_data,
                                    ID3D11Texture1D **out_texture) = 0;
    virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial_data,
                                    ID3D11Texture2D **out_texture) = 0;
    virtual HRESULT CreateTexture3D(const D3D11_TEXTURE3D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial_data,
                                    ID3D11Texture3D **out_texture) = 0;
    virtual HRESULT CreateShaderResourceView(ID3D11Resource *resource, const D3D11_SHADER_RESOURCE_VIEW_DESC *desc,
                                             ID3D11ShaderResourceView **out_view) = 0;
    virtual HRESULT CreateRenderTargetView(ID3D11Resource *resource, const D3D11_RENDER_TARGET_VIEW_DESC *desc,
                                           ID3D11RenderTargetView **out_view) = 0;
    virtual HRESULT CreateDepthStencilView(ID3D11Resource *resource, const D3D11_DEPTH_STENCIL_VIEW_DESC *desc,
                                           ID3D11DepthStencilView **out_view) = 0;
    virtual HRESULT CreateUnorderedAccessView(ID3D11Resource *resource, const D3D11_UNORDERED_ACCESS_VIEW_DESC *desc,
                                              ID3D11UnorderedAccessView **out_view) = 0;
    virtual HRESULT CreateQuery(const D3D11_QUERY_DESC *desc, ID3D11Query **out_query) = 0;
    virtual HRESULT CreateVertexShader(const void *bytecode, SIZE_T size, ID3D11ClassLinkage *linkage,
                                       ID3D11VertexShader **out_shader) = 0;
    virtual HRESULT CreateHullShader(const void *bytecode, SIZE_T size, ID3D11ClassLinkage *linkage,
                                     ID3D11HullShader **out_shader) = 0;
    virtual HRESULT CreateDomainShader(const void *bytecode, SIZE_T size, ID3D11ClassLinkage *linkage,
                                       ID3D11DomainShader **out_shader) = 0;
    virtual HRESULT CreateGeometryShader(const void *bytecode, SIZE_T size, ID3D11ClassLinkage *linkage,
                                         ID3D11GeometryShader **out_shader) = 0;
    virtual HRESULT CreateGeometryShaderWithStreamOutput(const void *bytecode, SIZE_T size,
                                                         const D3D11_SO_DECLARATION_ENTRY *entries, UINT entry_count,
                                                         const UINT *strides, UINT stride_count, UINT rasterized_stream,
                                                         ID3D11ClassLinkage *linkage,
                                                         ID3D11GeometryShader **out_shader) = 0;
    virtual HRESULT CreatePixelShader(const void *bytecode, SIZE_T size, ID3D11ClassLinkage *linkage,
                                      ID3D11PixelShader **out_shader) = 0;
    virtual HRESULT CreateComputeShader(const void *bytecode, SIZE_T size, ID3D11ClassLinkage *linkage,
                                        ID3D11ComputeShader **out_shader) = 0;
    // The vertex shader's bytecode tells which inputs the layout must feed.
    virtual HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC *elements, UINT element_count,
                                      const void *vertex_shader_bytecode, SIZE_T size,
                                      ID3D11InputLayout **out_layout) = 0;
    // An identical description answers the object already made (one more reference).
    virtual HRESULT CreateRasterizerState(const D3D11_RASTERIZER_DESC *desc, ID3D11RasterizerState **out_state) = 0;
    virtual HRESULT CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC *desc,
                                            ID3D11DepthStencilState **out_state) = 0;
    virtual HRESULT CreateBlendState(const D3D11_BLEND_DESC *desc, ID3D11BlendState **out_state) = 0;
    virtual HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC *desc, ID3D11SamplerState **out_state) = 0;
    // Adds a reference to the context it hands out.
    virtual void GetImmediateContext(ID3D11DeviceContext **out_context) = 0;
    virtual D3D_FEATURE_LEVEL GetFeatureLevel() = 0;
    // Answers the debug interface only for a device made with D3D11_CREATE_DEVICE_DEBUG; E_NOINTERFACE otherwise.
    virtual HRESULT QueryInterface(ID3D11Debug **out_debug) = 0;
    // A context that records instead of executing (flags must be 0).
    virtual HRESULT CreateDeferredContext(UINT flags, ID3D11DeviceContext **out_context) = 0;
};

constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);

class IDXGIAdapter;

// Creates a device at the first of `feature_levels` (or 11_0, 10_1, 10_0, 9_3, 9_2, 9_1 when null) that the device
// supports. Any out pointer may be null: with all three null it only answers whether a device could be made and, in
// out_feature_level, at which level.
HRESULT D3D11CreateDevice(IDXGIAdapter *adapter, D3D_DRIVER_TYPE driver_type, void *software, UINT flags,
                          const D3D_FEATURE_LEVEL *feature_levels, UINT feature_level_count, UINT sdk_version,
                          ID3D11Device **out_device, D3D_FEATURE_LEVEL *out_feature_level,
                          ID3D11DeviceContext **out_immediate_context);

} // namespace ironfern
