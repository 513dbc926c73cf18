// The Direct3D 11-shaped interfaces the render device calls: abstract classes with the API's names and argument
// lists, so a second device can stand behind the same calls. Objects are reference counted (AddRef/Release; the last
// Release destroys); there is no COM ABI and no interface ids: QueryInterface is overloaded per interface asked for.
// Out pointers are nulled on failure. A device and its objects are used from one thread at a time, as with the
// original API's immediate context.
#pragma once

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
