// What the Vulkan device's immediate context has bound, and what it made to draw with it: image views of the bound
// views, render passes, framebuffers, descriptor set layouts, pipeline layouts and pipelines (made at the first draw
// that needs them, cached by everything they are made from, and through a VkPipelineCache the engine can save and
// load), and descriptor sets written only for contents no earlier set held (sets are kept by their contents;
// constant buffers are bound at dynamic offsets, so renaming one needs no new set). Slots hold no references, as on
// the CPU device: forget() empties every slot of an object being destroyed, and retires what was made of it once
// the work that used it completed. Consecutive draws to the same targets share one render pass while nothing they read
// needs a barrier; any other command ends it first. Owned by its context; used on the device's thread.
//
// A deferred context has a draw state of its own, which records into the parts of its command list
// (vulkan_command_list.h) on the deferred context's thread and touches nothing another thread uses: no image layout
// (the images its draws use are listed, for the immediate context to move to GENERAL when the part runs), no last use
// (listed too), no pool or buffer the immediate context reuses. What it makes that names objects (image views,
// framebuffers, descriptor sets) lives as long as the list, in the list's store; pipelines, layouts and render
// passes are its own and live as long as the device. The bytes of its WRITE_DISCARD maps are slices of the store's
// chunks, which its draws bind in place of the buffer.
#pragma once

#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "platform/d3d11/d3d11_binding_types.h"
#include "platform/vulkan/vulkan_pipeline_objects.h"
#include "platform/vulkan/vulkan_resources.h"

namespace ironfern {

class VulkanDeviceContext;
class VulkanCommandRecording;
struct VulkanImageUse;
struct VulkanBufferUse;

struct VulkanStageBindings {
    ID3D11DeviceChild *shader = nullptr;
    ID3D11Buffer *constant_buffers[D3D11_COMMONSHADER_CONSTANT_BUFFER_API_SLOT_COUNT] = {};
    ID3D11ShaderResourceView *resources[D3D11_COMMONSHADER_INPUT_RESOURCE_SLOT_COUNT] = {};
    ID3D11SamplerState *samplers[D3D11_COMMONSHADER_SAMPLER_SLOT_COUNT] = {};
};

struct VulkanBoundState {
    ID3D11InputLayout *input_layout = nullptr;
    D3D11_PRIMITIVE_TOPOLOGY topology = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
    ID3D11Buffer *vertex_buffers[D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT] = {};
    UINT strides[D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT] = {};
    UINT offsets[D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT] = {};
    ID3D11Buffer *index_buffer = nullptr;
    DXGI_FORMAT index_format = DXGI_FORMAT_UNKNOWN;
    UINT index_offset = 0;
    VulkanStageBindings stages[int(ShaderStage::count)];
    ID3D11UnorderedAccessView *compute_uavs[D3D11_PS_CS_UAV_REGISTER_COUNT] = {};
    ID3D11RenderTargetView *render_targets[D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT] = {};
    ID3D11DepthStencilView *depth_stencil = nullptr;
    ID3D11BlendState *blend = nullptr;
    FLOAT blend_factor[4] = {1, 1, 1, 1};
    UINT sample_mask = 0xffffffffu;
    ID3D11DepthStencilState *depth_stencil_state = nullptr;
    UINT stencil_ref = 0;
    ID3D11RasterizerState *rasterizer = nullptr;
    UINT viewport_count = 0;
    D3D11_VIEWPORT viewports[D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE] = {};
    UINT scissor_count = 0;
    D3D11_RECT scissors[D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE] = {};
};

// How many Vulkan objects of each kind the draws made, for tests that a repeated frame makes none.
struct VulkanDrawCounters {
    std::uint64_t pipelines = 0;
    std::uint64_t set_layouts = 0;
    std::uint64_t render_passes = 0;
    std::uint64_t framebuffers = 0;
    std::uint64_t descriptor_sets = 0;
};

class VulkanDrawState {
public:
    // `list`: the recording of a deferred context, which this draw state records into.
    VulkanDrawState(VulkanDevice &device, VulkanDeviceContext &context, VulkanCommandRecording *list = nullptr);
    // Waits for the device and destroys everything made.
    ~VulkanDrawState();
    VulkanDrawState(const VulkanDrawState &) = delete;
    VulkanDrawState &operator=(const VulkanDrawState &) = delete;

    VulkanBoundState bound;
    const VulkanDrawCounters &counters() const { return m_counters; }

    // Empties every slot holding `object` (of `kind`) and retires what was made of it.
    void forget(IUnknown *object, CpuObjectKind kind);
    void retire_sampler(VkSampler sampler);

    // Records one draw (indexed when `indexed`) with everything bound; a draw that cannot be made is skipped with a
    // log line naming the call and why.
    void draw(const char *call, bool indexed, std::uint32_t count, std::uint32_t instances, std::uint32_t first,
              std::int32_t base_vertex, std::uint32_t first_instance);
    // Ends the render pass consecutive draws to the same targets keep open; called before any other command.
    void end_pass();
    // The open command buffer is being submitted: its pass ends and nothing it bound carries over (its handle comes
    // back for later recording).
    void submitting();
    // Records one dispatch with the compute stage's bindings.
    void dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z);

    // A deferred context's: ends the open part (a closure of the recording then runs it), before a call recorded
    // as a closure and at the list's end.
    void close_part();
    // A deferred context's: the list is finished; what its draws made goes to its store.
    void finish_list();
    // A deferred context's WRITE_DISCARD map: fresh bytes in the store, which later draws bind for the buffer.
    void *map_discard(VulkanResourceState &state);
    // DYNAMIC buffers renamed by Map(DISCARD), by size: a buffer no recorded work still reads, if any, and a renamed
    // buffer to keep until `last_use` completed.
    bool take_renamed(std::uint64_t size, VkBuffer *out_buffer, VulkanAllocation *out_memory);
    void keep_renamed(VkBuffer buffer, VulkanAllocation &memory, std::uint64_t size, std::uint64_t last_use);
    // DYNAMIC constant buffers renamed by Map(DISCARD) move to the next slice of a large host-visible chunk, which the
    // draws bind at a dynamic offset: one descriptor set serves every renaming. False (nothing changed) when no memory.
    bool rename_constants(VulkanResourceState &state);
    // The constant buffer leaves its slice (renamed again, or destroyed); the chunk is reused once no buffer is in it
    // and the work that read it completed.
    void release_constants(VulkanResourceState &state);

    // The pipeline cache's bytes (to save), and bytes to start it from (loaded); false when Vulkan refused them.
    bool pipeline_cache_data(Array<std::uint8_t> &out);
    bool load_pipeline_cache(const void *bytes, std::size_t size);

private:
    struct LayoutEntry;
    struct PipelineEntry;
    struct FramebufferEntry;
    struct PassEntry;
    struct Retired {
        VkImageView view;
        VkFramebuffer framebuffer;
        VkSampler sampler;
        VkDescriptorPool pool;
        std::uint64_t serial;
    };
    struct PoolEntry {
        VkDescriptorPool pool;
        std::uint64_t last_use;
    };
    struct Renamed {
        VkBuffer buffer;
        VulkanAllocation memory;
        std::uint64_t serial;
    };
    // Renamed buffers of one size, oldest first from `head`.
    struct RenamedPool {
        std::uint64_t size;
        Array<Renamed> buffers;
        std::uint32_t head;
    };
    struct ViewEntry {
        VkImageView view;
    };
    struct ConstantChunk {
        VkBuffer buffer;
        VulkanAllocation memory;
        std::uint64_t used;
        std::uint64_t last_use; // of the buffers that left it
        std::uint32_t holders;  // constant buffers in it now
    };
    // Descriptor sets already written, by what they hold, so a draw binding the same contents as an earlier one
    // writes nothing; emptied when a pool they came from is reset or when any object is destroyed (its handles may be
    // made again for another).
    struct CachedSet {
        const LayoutEntry *layout;
        std::uint32_t words; // where the contents start in m_set_words
        std::uint32_t pool;
        VkDescriptorSet set;
    };

    VkImageView image_view(IUnknown *view, const VulkanResourceState &state, const CpuViewRange &range,
                           VkImageViewType type, VkImageAspectFlags aspects);
    const LayoutEntry *layout_for(const VulkanShaderCode *const *codes, std::uint32_t count, bool compute);
    VkRenderPass render_pass(const VkFormat *formats, std::uint32_t colour_count, VkFormat depth,
                             std::uint32_t samples);
    VkFramebuffer framebuffer(VkRenderPass pass, const VkImageView *views, std::uint32_t count, std::uint32_t width,
                              std::uint32_t height, std::uint32_t layers);
    // Writes (when changed) and binds the descriptor set of `layout`; false when a slot cannot be bound.
    bool bind_descriptors(const char *call, VkCommandBuffer commands, const LayoutEntry &layout,
                          VkPipelineBindPoint point);
    // Moves the images the layout's bound slots read or write to GENERAL.
    void prepare_resources(VkCommandBuffer commands, const LayoutEntry &layout);
    // Whether the layout's bound images are in GENERAL already and none is one of the open pass's targets.
    bool resources_ready(const LayoutEntry &layout, VulkanResourceState *const *targets, std::uint32_t target_count);
    VkPipeline graphics_pipeline(const LayoutEntry &layout, const VulkanShaderCode *vs, const VulkanShaderCode *ps,
                                 const VkFormat *formats, std::uint32_t colour_count, VkFormat depth,
                                 std::uint32_t samples, VkRenderPass pass);
    bool dummy_resources();
    // The command buffer draws record into: the device's open one, or a deferred context's open part.
    VkCommandBuffer commands();
    // Subresources a draw reads or writes: moved to GENERAL (or listed, on a deferred context) and their last use
    // set.
    void use_general(VkCommandBuffer commands, VulkanResourceState &state, std::uint32_t mip,
                     std::uint32_t first_layer, std::uint32_t layers);
    // The buffer and offset a draw binds for a buffer resource, its last use noted.
    struct BufferSlice {
        VkBuffer buffer;
        std::uint64_t offset;
    };
    BufferSlice buffer_of(VulkanResourceState &state);
    void touch(VulkanResourceState &state);
    VkDescriptorSet allocate_set(VkDescriptorSetLayout layout, std::uint32_t *out_pool);
    void forget_sets();
    void collect();
    void retire(const Retired &r);

    VulkanDevice &m_device;
    VulkanDeviceContext &m_context;
    VkPipelineCache m_cache = VK_NULL_HANDLE;
    HashMap<u64, ViewEntry> m_views;  // by the view object's address; removed when it is forgotten
    HashMap<u64, u32> m_layout_index; // by the hash of the bindings, into m_layouts
    Array<LayoutEntry *> m_layouts;
    HashMap<u64, u32> m_pipeline_index; // by the hash of the key, into m_pipelines
    Array<PipelineEntry *> m_pipelines;
    Array<PassEntry *> m_passes;
    Array<FramebufferEntry> m_framebuffers;
    Array<Retired> m_retired;
    Array<PoolEntry> m_pools;
    std::uint32_t m_current_pool = ~0u;
    HashMap<u64, u32> m_set_index; // by the hash of layout and contents, into m_sets
    Array<CachedSet> m_sets;
    Array<std::uint64_t> m_set_words;
    Array<ConstantChunk> m_chunks;
    std::uint32_t m_chunk = ~0u; // the one slices are taken from
    std::uint32_t m_max_dynamic = 0; // constant buffers a set may bind at dynamic offsets
    Array<RenamedPool *> m_renamed;
    // What the open command buffer has bound for draws, so that a draw records only what changed: bindings and
    // dynamic states last for the whole command buffer, and every graphics pipeline has the same dynamic states.
    struct Recorded {
        VkCommandBuffer commands;
        VkPipeline pipeline;
        VkViewport viewport;
        VkRect2D scissor;
        float blend[4];
        std::uint32_t stencil_ref;
        VkBuffer vertex_buffers[D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT];
        VkDeviceSize vertex_offsets[D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT];
        VkBuffer index_buffer;
        VkDeviceSize index_offset;
        VkIndexType index_type;
    };
    Recorded m_recorded{};
    // The render pass left open by the last draw, in the command buffer it was begun in.
    VkCommandBuffer m_pass_commands = VK_NULL_HANDLE;
    VkFramebuffer m_pass_framebuffer = VK_NULL_HANDLE; // the last one is the one sets come from
    VulkanDrawCounters m_counters;
    // Bound where a shader reads a slot nothing is bound to: zeros, as the API reads.
    VkBuffer m_zero_buffer = VK_NULL_HANDLE;
    VulkanAllocation m_zero_memory;
    VkImage m_zero_image = VK_NULL_HANDLE;
    VulkanAllocation m_zero_image_memory;
    VkImageView m_zero_view = VK_NULL_HANDLE;
    VkSampler m_zero_sampler = VK_NULL_HANDLE;
    bool m_zero_ready = false;

    // A deferred context's recording, the part it records into now and what that part uses.
    VulkanCommandRecording *m_list = nullptr;
    VkCommandBuffer m_part = VK_NULL_HANDLE;
    VkCommandBuffer m_zero_cleared_in = VK_NULL_HANDLE; // each part clears the empty image it may read
    Array<VulkanImageUse> m_image_uses;
    Array<VulkanBufferUse> m_buffer_uses;
    struct MappedSlice {
        VkBuffer buffer;
        std::uint64_t offset;
    };
    HashMap<u64, MappedSlice> m_mapped; // by the resource state's address
};

} // namespace ironfern
