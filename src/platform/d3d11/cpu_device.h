// The CPU render device: an ID3D11Device that checks every creation against the API's rules, keeps resources' bytes
// in CPU memory from its settings' allocator, and accounts live objects per interface (count and bytes, with peaks).
// Made by D3D11CreateDevice; the last Release of the device and of every object it made frees it. One thread at a
// time, except that deferred contexts and command lists may be used and released on other threads (one context per
// thread). A refused creation returns the API's code, nulls the out pointer, counts one refusal and calls the report
// hook. cpu_device_of() reaches the inspection calls the tests use (tests/support/cpu_device_probe.h).
#pragma once

#include "platform/d3d11/cpu_object.h"
#include "platform/d3d11/cpu_views.h"
#include "platform/d3d11/creation_rules.h"
#include "platform/d3d11/shader_bytecode.h"

#include <atomic>
#include <mutex>

namespace ironfern {

class CpuDeviceContext;
class CpuDebug;

struct CpuKindCounters {
    std::uint64_t live = 0;
    std::uint64_t live_bytes = 0;
    std::uint64_t peak = 0;
    std::uint64_t peak_bytes = 0;
    std::uint64_t created = 0; // creations asked for, refused ones included
};

// One view as the inspection lists it.
struct CpuViewListing {
    CpuObjectKind kind;
    IUnknown *view;
    ID3D11Resource *resource;
    CpuViewRange range;
    std::uint32_t dimension; // the view description's ViewDimension
};

class CpuDevice final : public ID3D11Device {
public:
    CpuDevice(Allocator &allocator, const CpuDeviceSettings &settings, D3D_FEATURE_LEVEL level, bool debug);

    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override;

    HRESULT CreateBuffer(const D3D11_BUFFER_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial_data,
                         ID3D11Buffer **out_buffer) override;
    HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial_data,
                            ID3D11Texture2D **out_texture) override;
    HRESULT CreateTexture1D(const D3D11_TEXTURE1D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial_data,
                            ID3D11Texture1D **out_texture) override;
    HRESULT CreateTexture3D(const D3D11_TEXTURE3D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial_data,
                            ID3D11Texture3D **out_texture) override;
    HRESULT CreateShaderResourceView(ID3D11Resource *resource, const D3D11_SHADER_RESOURCE_VIEW_DESC *desc,
                                     ID3D11ShaderResourceView **out_view) override;
    HRESULT CreateRenderTargetView(ID3D11Resource *resource, const D3D11_RENDER_TARGET_VIEW_DESC *desc,
                                   ID3D11RenderTargetView **out_view) override;
    HRESULT CreateDepthStencilView(ID3D11Resource *resource, const D3D11_DEPTH_STENCIL_VIEW_DESC *desc,
                                   ID3D11DepthStencilView **out_view) override;
    HRESULT CreateUnorderedAccessView(ID3D11Resource *resource, const D3D11_UNORDERED_ACCESS_VIEW_DESC *desc,
                                      ID3D11UnorderedAccessView **out_view) override;
    HRESULT CreateQuery(const D3D11_QUERY_DESC *desc, ID3D11Query **out_query) override;
    HRESULT CreateVertexShader(const void *bytecode, SIZE_T size, ID3D11ClassLinkage *linkage,
                               ID3D11VertexShader **out_shader) override;
    HRESULT CreateHullShader(const void *bytecode, SIZE_T size, ID3D11ClassLinkage *linkage,
                             ID3D11HullShader **out_shader) override;
    HRESULT CreateDomainShader(const void *bytecode, SIZE_T size, ID3D11ClassLinkage *linkage,
                               ID3D11DomainShader **out_shader) override;
    HRESULT CreateGeometryShader(const void *bytecode, SIZE_T size, ID3D11ClassLinkage *linkage,
                                 ID3D11GeometryShader **out_shader) override;
    HRESULT CreateGeometryShaderWithStreamOutput(const void *bytecode, SIZE_T size,
                                                 const D3D11_SO_DECLARATION_ENTRY *entries, UINT entry_count,
                                                 const UINT *strides, UINT stride_count, UINT rasterized_stream,
                                                 ID3D11ClassLinkage *linkage,
                                                 ID3D11GeometryShader **out_shader) override;
    HRESULT CreatePixelShader(const void *bytecode, SIZE_T size, ID3D11ClassLinkage *linkage,
                              ID3D11PixelShader **out_shader) override;
    HRESULT CreateComputeShader(const void *bytecode, SIZE_T size, ID3D11ClassLinkage *linkage,
                                ID3D11ComputeShader **out_shader) override;
    HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC *elements, UINT element_count,
                              const void *vertex_shader_bytecode, SIZE_T size, ID3D11InputLayout **out_layout) override;
    HRESULT CreateRasterizerState(const D3D11_RASTERIZER_DESC *desc, ID3D11RasterizerState **out_state) override;
    HRESULT CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC *desc, ID3D11DepthStencilState **out_state) override;
    HRESULT CreateBlendState(const D3D11_BLEND_DESC *desc, ID3D11BlendState **out_state) override;
    HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC *desc, ID3D11SamplerState **out_state) override;
    void GetImmediateContext(ID3D11DeviceContext **out_context) override;
    D3D_FEATURE_LEVEL GetFeatureLevel() override { return m_level; }
    HRESULT QueryInterface(ID3D11Debug **out_debug) override;
    HRESULT CreateDeferredContext(UINT flags, ID3D11DeviceContext **out_context) override;

    CpuDeviceSettings &settings() { return m_settings; }
    Allocator &allocator() { return m_allocator; }

    // Accounting.
    const CpuKindCounters &counters(CpuObjectKind kind) const { return m_counters[int(kind)]; }
    std::uint64_t live_bytes() const { return m_live_bytes; }
    std::uint64_t refusals() const { return m_refusals.load(std::memory_order_relaxed); }
    std::uint64_t ignored_calls() const { return m_ignored.load(std::memory_order_relaxed); }
    // Writes one line per live object and a summary per kind to the settings' live-report hook.
    void report_live_objects();

    // Inspection for tests.
    // Copies a subresource's value (cleared ones as their packed element), rows tightly packed. Answers the bytes
    // the subresource holds; copies only when `capacity` covers them. 0 for a bad resource or index.
    std::uint64_t read_subresource(ID3D11Resource *resource, UINT subresource, void *out, std::uint64_t capacity);
    // Visits every live view in creation order.
    void visit_views(void (*visit)(const CpuViewListing &view, void *user), void *user);
    // Makes the nth creation of `kind` from now (1 = the next) fail with E_OUTOFMEMORY; 0 disarms.
    void fail_creation(CpuObjectKind kind, std::uint32_t nth);
    // The buffer strides the last CreateGeometryShaderWithStreamOutput call passed: their count and the first four.
    struct StreamOutputStrides {
        UINT count = 0;
        UINT strides[D3D11_SO_BUFFER_SLOT_COUNT] = {};
    };
    StreamOutputStrides last_stream_output_strides() const { return m_last_stream_output_strides; }
    // The declaration the last CreateGeometryShaderWithStreamOutput call passed: its count and the first eight
    // entries, semantic names copied (empty for none, cut to 15 characters).
    struct StreamOutputEntry {
        UINT stream;
        bool named;
        char semantic[16];
        UINT semantic_index;
        BYTE start_component, component_count, output_slot;
    };
    struct StreamOutputDeclaration {
        UINT count = 0;
        StreamOutputEntry entries[8] = {};
    };
    const StreamOutputDeclaration &last_stream_output_declaration() const { return m_last_stream_output_declaration; }

    // Called by the context and the objects.
    void refuse(const char *call, HRESULT result, const char *reason);
    void ignore(const char *call, const char *reason);
    void track(CpuObjectRecord &record);
    void untrack(CpuObjectRecord &record);
    void destroy_block(void *block);
    // Signals every ended event query (Flush).
    void complete_queries();
    // A removed device (as after a driver reset): its swap chains answer DXGI_ERROR_DEVICE_REMOVED from then on.
    void remove_device() { m_removed = true; }
    bool removed() const { return m_removed; }
    // Blocks for contexts and command lists, which other threads may make and free: taken under the device's lock.
    void *allocate_shared(std::size_t size);
    void deallocate_shared(void *block);
    void register_context(CpuDeviceContext &context);
    // Counts a creation of `kind` by a context and answers the failure that the fail-nth switch or the budget asks for.
    HRESULT admit_object(CpuObjectKind kind, std::uint64_t bytes, const char **out_reason)
    {
        return admit(kind, bytes, out_reason);
    }
    void unregister_context(CpuDeviceContext &context);

private:
    ~CpuDevice() override;
    // Counts a creation of `kind` and answers the failure that the fail-nth switch or the budget asks for.
    HRESULT admit(CpuObjectKind kind, std::uint64_t bytes, const char **out_reason);
    template <class T> HRESULT finish(const char *call, T *object, bool initialised, T **out);
    // The four view kinds differ only in their description, their rule and their object type.
    template <class View, class Desc, class Interface>
    HRESULT create_view(const char *call, CpuObjectKind kind,
                        CreationVerdict (*check)(ID3D11Resource *, const Desc *, Desc *, CpuViewRange *),
                        ID3D11Resource *resource, const Desc *desc, Interface **out);
    template <class Interface>
    HRESULT create_shader(const char *call, CpuObjectKind kind, ShaderStage stage, const void *bytecode, SIZE_T size,
                          Interface **out);
    template <class Interface, class Desc>
    HRESULT create_state(const char *call, CpuObjectKind kind, const Desc *desc, CreationVerdict verdict,
                         Interface **out);

    Allocator &m_allocator;
    CpuDeviceSettings m_settings;
    D3D_FEATURE_LEVEL m_level;
    bool m_debug;
    std::atomic<ULONG> m_references{1};
    // Guards the live-object list, the counters, the report hook, the contexts' list and shared blocks: deferred
    // contexts on other threads make command lists, and objects may be released on any thread.
    std::mutex m_lock;
    CpuDeviceContext *m_context = nullptr;
    CpuDeviceContext *m_contexts = nullptr;
    CpuDebug *m_debug_interface = nullptr;
    CpuKindCounters m_counters[int(CpuObjectKind::count)];
    std::uint32_t m_fail_after[int(CpuObjectKind::count)] = {};
    std::uint64_t m_live_bytes = 0;
    std::atomic<std::uint64_t> m_refusals{0};
    std::atomic<std::uint64_t> m_ignored{0};
    std::uint64_t m_serial = 0;
    CpuObjectRecord *m_first = nullptr;
    CpuObjectRecord *m_last = nullptr;
    bool m_destroying = false;
    bool m_removed = false;
    StreamOutputStrides m_last_stream_output_strides;
    StreamOutputDeclaration m_last_stream_output_declaration;
    // The process-wide list of live devices.
    CpuDevice *m_previous_live = nullptr;
    CpuDevice *m_next_live = nullptr;
    friend void report_live_cpu_devices();
};

// The CPU device behind an interface, or null when the device is another implementation.
CpuDevice *cpu_device_of(ID3D11Device *device);

// The devices of the process not destroyed yet. Every object a device made holds a reference on it, so a device
// outlives what was not released: once a renderer has shut down, both the count and the report are empty.
std::uint64_t live_cpu_devices();
// Each live device's live-object report (report_live_objects), in creation order. Any thread.
void report_live_cpu_devices();

} // namespace ironfern
