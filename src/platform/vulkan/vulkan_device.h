// The Vulkan render device: an ID3D11Device whose resources live in Vulkan memory (vulkan_memory.h) and whose
// immediate context executes clears, updates, copies, maps and mip generation on a Vulkan queue. Creations are checked
// by the same rules as the CPU device (creation_rules.h) and refused with the same codes; a format the driver lacks
// for the asked use is refused as an unsupported one. Work is recorded into one open command buffer and submitted
// on Flush, on a Map or GetData that needs it, or when a resource must be read; every submission has a fence and a
// serial. Vulkan failures become the API's codes: out of memory is E_OUTOFMEMORY, a lost device answers
// DXGI_ERROR_DEVICE_REMOVED from then on; each is logged once with the call that failed. Shaders take the shader
// container (vulkan_shader_container.h) and refuse other byte code with E_INVALIDARG; shaders, input layouts and
// state objects are made in vulkan_pipeline_objects.cpp. Stream output is not offered (E_NOTIMPL).
// The Create* calls are free-threaded, as the API's device is: any thread, at the same time as each other and as the
// immediate context's thread. The memory suballocator, the retired-object list and the timestamp slots take locks of
// their own; initial data is recorded under the upload lock into a command buffer of its own, which the immediate
// context's next submission carries ahead of its own work. Everything else (the immediate context, submissions,
// the objects' last Release, which empties the context's slots) stays on one thread at a time.
#pragma once

#include "platform/vulkan/vulkan_resources.h"

#include <mutex>

namespace ironfern {

class VulkanDeviceContext;
class VulkanTimestamps;
class VulkanDrawState;
struct VulkanAdapterInfo;
struct VulkanListStore;

struct VulkanKindCounters {
    std::uint64_t live = 0;
    std::uint64_t live_bytes = 0;
    std::uint64_t created = 0;
};

struct VulkanDeviceSettings {
    Allocator *allocator = nullptr; // the default allocator when null
    bool validation = false;        // also on when IRONFERN_VULKAN_VALIDATION=1
    std::uint64_t block_size = std::uint64_t(64) << 20;
    // Lines of the live-object report; logged as information in category "Vulkan" when null.
    void (*live_report)(const char *line, void *user) = nullptr;
    void *live_report_user = nullptr;
};

// The settings the next device copies. Set on the creating thread before creating.
VulkanDeviceSettings &vulkan_device_settings();

class VulkanDevice final : public ID3D11Device {
public:
    VulkanDevice(Allocator &allocator, const VulkanDeviceSettings &settings, D3D_FEATURE_LEVEL level);
    // False (with a reason) when no device with a graphics queue could be made on the adapter.
    bool start(const VulkanAdapterInfo &adapter, const char **out_reason);

    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override;

    HRESULT CreateBuffer(const D3D11_BUFFER_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial_data,
                         ID3D11Buffer **out_buffer) override;
    HRESULT CreateTexture1D(const D3D11_TEXTURE1D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial_data,
                            ID3D11Texture1D **out_texture) override;
    HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial_data,
                            ID3D11Texture2D **out_texture) override;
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
    HRESULT CreateVertexShader(const void *, SIZE_T, ID3D11ClassLinkage *, ID3D11VertexShader **out) override;
    HRESULT CreateHullShader(const void *, SIZE_T, ID3D11ClassLinkage *, ID3D11HullShader **out) override;
    HRESULT CreateDomainShader(const void *, SIZE_T, ID3D11ClassLinkage *, ID3D11DomainShader **out) override;
    HRESULT CreateGeometryShader(const void *, SIZE_T, ID3D11ClassLinkage *, ID3D11GeometryShader **out) override;
    HRESULT CreateGeometryShaderWithStreamOutput(const void *, SIZE_T, const D3D11_SO_DECLARATION_ENTRY *, UINT,
                                                 const UINT *, UINT, UINT, ID3D11ClassLinkage *,
                                                 ID3D11GeometryShader **out) override;
    HRESULT CreatePixelShader(const void *, SIZE_T, ID3D11ClassLinkage *, ID3D11PixelShader **out) override;
    HRESULT CreateComputeShader(const void *, SIZE_T, ID3D11ClassLinkage *, ID3D11ComputeShader **out) override;
    HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC *, UINT, const void *, SIZE_T,
                              ID3D11InputLayout **out) override;
    HRESULT CreateRasterizerState(const D3D11_RASTERIZER_DESC *, ID3D11RasterizerState **out) override;
    HRESULT CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC *, ID3D11DepthStencilState **out) override;
    HRESULT CreateBlendState(const D3D11_BLEND_DESC *, ID3D11BlendState **out) override;
    HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC *, ID3D11SamplerState **out) override;
    void GetImmediateContext(ID3D11DeviceContext **out_context) override;
    D3D_FEATURE_LEVEL GetFeatureLevel() override { return m_level; }
    HRESULT QueryInterface(ID3D11Debug **out_debug) override;
    HRESULT CreateDeferredContext(UINT flags, ID3D11DeviceContext **out_context) override;

    // Accounting, as the CPU device keeps it.
    const VulkanKindCounters &counters(CpuObjectKind kind) const { return m_counters[int(kind)]; }
    std::uint64_t live_objects() const;
    void report_live_objects();
    std::uint64_t refusals() const { return m_refusals; }
    VulkanMemory &memory() { return *m_memory; }
    VulkanTimestamps &timestamps() { return *m_timestamps; }
    bool removed() const { return m_removed.load(std::memory_order_relaxed); }
    // The immediate context's bound state and what its draws made (null while the device starts).
    VulkanDrawState *draw_state();

    // For swap chains: CreateTexture2D for a back buffer, whose image also takes views of its format's sRGB partner.
    HRESULT create_back_buffer(const D3D11_TEXTURE2D_DESC *desc, ID3D11Texture2D **out);

    // Called by the context and the objects.
    Allocator &allocator() { return m_allocator; }
    VkDevice vk() const { return m_device; }
    VkPhysicalDevice physical() const { return m_physical; }
    // The open command buffer (begun when none is); null once the device is lost.
    VkCommandBuffer commands();
    // The serial the open command buffer will carry.
    std::uint64_t recording_serial() const { return m_submitted.load(std::memory_order_acquire) + 1; }
    std::uint64_t completed_serial();
    // The last serial completed_serial() saw complete; any thread.
    std::uint64_t completed_known() const { return m_completed.load(std::memory_order_acquire); }
    // The serial of the newest work recorded on the immediate context: the open submission's when it holds commands,
    // else the last one submitted. A transfer the host makes at this point in call order counts, for a Map that
    // reads its result, as finished once that serial is, as it would on the queue.
    std::uint64_t newest_serial() const
    {
        return m_open || !m_chain.empty() ? recording_serial() : m_submitted.load(std::memory_order_acquire);
    }
    // Updates and copies the immediate context made on the host, not on the queue (vulkan_host_transfers.cpp).
    void count_host_transfer() { ++m_host_transfers; }
    std::uint64_t host_transfers() const { return m_host_transfers; }
    // Ends the open command buffer and queues `recorded` (a command list's part) behind it, so the next submission
    // carries both in this order; later work goes into a fresh open command buffer.
    void chain(VkCommandBuffer recorded);
    // A store for a command list being recorded: one whose list's last run completed (reset), else a new one; and a
    // list's store given back. Any thread.
    VulkanListStore *take_list_store();
    void give_back_list_store(VulkanListStore *store);
    // A deferred context's draw state, whose pipelines and layouts lists may still run with: kept to the device's end.
    // Any thread.
    void keep_until_end(VulkanDrawState *state);
    // Submits the open command buffer, if any commands were recorded (always, when it waits on or signals a
    // semaphore: a swap chain's acquire and present).
    bool submit(const char *call, VkSemaphore wait = VK_NULL_HANDLE, VkSemaphore signal = VK_NULL_HANDLE);
    // For swap chains: the queue and its family, and whether VK_KHR_swapchain is on.
    VkQueue queue() const { return m_queue; }
    std::uint32_t queue_family() const { return m_queue_family; }
    bool swapchains() const { return m_swapchains; }
    // Waits until `serial` completed (submitting first when it is the open one); false when the device is lost.
    bool wait_for(std::uint64_t serial, const char *call);
    // A host-visible staging buffer that lives until the open command buffer completes.
    bool upload_buffer(std::uint64_t size, VkBuffer *out_buffer, std::uint8_t **out_bytes, const char *call);
    // Makes a host-resident VkBuffer with memory (the resource's); false with the API's code.
    HRESULT make_buffer(std::uint64_t size, VkBufferUsageFlags usage, bool host, bool readback, VkBuffer *out,
                        VulkanAllocation *out_memory, const char *call);
    void retire(VkBuffer buffer, VkImage image, VulkanAllocation &memory, std::uint64_t last_use);
    // Maps a Vulkan failure to the API's code and logs it once per kind of failure.
    HRESULT fail(const char *call, VkResult result);
    void refuse(const char *call, HRESULT result, const char *reason);
    void track(CpuObjectKind kind, std::uint64_t bytes, int change);
    void destroy_block(void *block);

private:
    ~VulkanDevice() override;
    template <class Resource, class Desc>
    HRESULT create_resource(const char *call, CpuObjectKind kind, const Desc &desc, const ResourceShape &shape,
                            D3D11_USAGE usage, UINT cpu_access, const D3D11_SUBRESOURCE_DATA *initial_data,
                            Resource **out);
    HRESULT make_storage(const char *call, VulkanResourceState &state);
    HRESULT create_texture2d(const char *call, const D3D11_TEXTURE2D_DESC *desc,
                             const D3D11_SUBRESOURCE_DATA *initial_data, bool back_buffer, ID3D11Texture2D **out);
    void upload_initial(VulkanResourceState &state, const D3D11_SUBRESOURCE_DATA *data);
    void zero_storage(VulkanResourceState &state);
    // The command buffer initial data is recorded into (begun when none is); under m_upload_lock.
    VkCommandBuffer upload_commands();
    // *open, or a buffer of `pool` (a free one reused) begun for one submission and left in *open.
    VkCommandBuffer begin_commands(VkCommandPool pool, Array<VkCommandBuffer> &free_buffers, VkCommandBuffer *open);
    template <class View, class Desc, class Interface>
    HRESULT create_view(const char *call, CpuObjectKind kind,
                        CreationVerdict (*check)(ID3D11Resource *, const Desc *, Desc *, CpuViewRange *),
                        ID3D11Resource *resource, const Desc *desc, Interface **out);
    void collect();

    struct Submission {
        VkCommandBuffer commands;
        VkCommandBuffer uploads; // initial data carried ahead of `commands`, or null
        VkFence fence;
        std::uint64_t serial;
    };
    struct Retired {
        VkBuffer buffer;
        VkImage image;
        VulkanAllocation memory;
        std::uint64_t serial;
    };

    Allocator &m_allocator;
    VulkanDeviceSettings m_settings;
    D3D_FEATURE_LEVEL m_level;
    std::atomic<ULONG> m_references{1};
    VkPhysicalDevice m_physical = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    VkQueue m_queue = VK_NULL_HANDLE;
    std::uint32_t m_queue_family = 0;
    bool m_swapchains = false;
    VkCommandPool m_pool = VK_NULL_HANDLE;
    VulkanMemory *m_memory = nullptr;
    VulkanTimestamps *m_timestamps = nullptr;
    VulkanDeviceContext *m_context = nullptr;
    VkCommandBuffer m_open = VK_NULL_HANDLE;
    Array<Submission> m_in_flight;
    Array<VkCommandBuffer> m_free_commands;
    Array<VkFence> m_free_fences;
    Array<Retired> m_retired;
    // Command buffers of the open submission ended ahead of m_open: the device's own and lists' parts, in order.
    struct Chained {
        VkCommandBuffer commands;
        bool own;
    };
    Array<Chained> m_chain;
    Array<VkCommandBuffer> m_chain_own_in_flight; // the device's own, with the serial in m_chain_serials
    Array<std::uint64_t> m_chain_serials;
    Array<VkCommandBuffer> m_submitting; // the submission's buffers, kept to spare an allocation each time
    std::mutex m_list_lock; // over the two arrays below
    Array<VulkanListStore *> m_list_stores;
    Array<VulkanDrawState *> m_kept_states;
    std::mutex m_retire_lock; // over m_retired: objects are made (and refused) on any thread
    // Initial data of resources made on any thread: a command pool and buffers of their own, used under the lock,
    // which submit() also takes to carry them and to count the serial they go with.
    std::mutex m_upload_lock;
    VkCommandPool m_upload_pool = VK_NULL_HANDLE;
    VkCommandBuffer m_upload_open = VK_NULL_HANDLE;
    Array<VkCommandBuffer> m_upload_free;
    std::atomic<std::uint64_t> m_submitted{0};
    std::atomic<std::uint64_t> m_completed{0};
    std::atomic<bool> m_removed{false};
    std::atomic<std::uint32_t> m_failures_logged{0}; // one bit per kind of failure
    std::atomic<std::uint64_t> m_refusals{0}; // deferred contexts refuse on their own threads
    std::uint64_t m_host_transfers = 0;
    VulkanKindCounters m_counters[int(CpuObjectKind::count)];
    std::mutex m_counters_lock; // deferred contexts make command lists on their own threads
};

// The Vulkan device behind an interface, or null for another implementation's.
VulkanDevice *vulkan_device_of(ID3D11Device *device);

// Moves a colour image's first level and layer from one layout to another, every earlier write visible to every
// later access: the swap chains' copies, few a frame, need nothing finer.
void color_layout_barrier(VkCommandBuffer commands, VkImage image, VkImageLayout from, VkImageLayout to);

// Whether new devices and factories ask for the validation layer: the settings' flag or IRONFERN_VULKAN_VALIDATION=1.
bool vulkan_validation_wanted();

// D3D11CreateDevice's contract on the Vulkan device: the first of `levels` (or the default list) that the adapter's
// limits reach. `adapter_index` picks the physical device. Fails with DXGI_ERROR_UNSUPPORTED and *out_reason when no
// Vulkan device can be made.
HRESULT vulkan_create_device(std::uint32_t adapter_index, UINT flags, const D3D_FEATURE_LEVEL *levels, UINT level_count,
                             ID3D11Device **out_device, D3D_FEATURE_LEVEL *out_level, ID3D11DeviceContext **out_context,
                             const char **out_reason);

} // namespace ironfern
