/*
 * Turns the D3D11 state held in `bound` into Vulkan commands, one draw or dispatch at a time.
 * draw() checks the state, gathers the targets, then goes through layout_for(), render_pass(),
 * framebuffer() and graphics_pipeline(), which look an object up and make it on a miss. Only then
 * does it record barriers, descriptors, buffers and dynamic states, and begin a pass if the open
 * one cannot go on. dispatch() follows the compute half of that path. With m_list set the same
 * code records into a list's part instead; helpers such as commands(), use_general(), buffer_of()
 * and allocate_set() hold the difference. Reuse on the immediate side rests on serials compared
 * with completed_serial().
 */
#include "platform/vulkan/vulkan_draw_state.h"

#include "foundation/log.h"
#include "foundation/murmur_hash.h"
#include "platform/d3d11/dxgi_format_table.h"
#include "platform/vulkan/vulkan_command_list.h"
#include "platform/vulkan/vulkan_device.h"
#include "platform/vulkan/vulkan_device_context.h"
#include "platform/vulkan/vulkan_formats.h"
#include "platform/vulkan/vulkan_slot_bindings.h"
#include "platform/vulkan/vulkan_state_translation.h"

#include <cstring>

namespace ironfern {

namespace {

constexpr const char *k_draw_category = "Vulkan";
// Room for two shaders' resources, the most layout_for() is given: vertex and pixel for a draw,
// one shader for a dispatch. The binding arrays there and in bind_descriptors() are indexed
// without another check, so passing a third stage means raising this first.
constexpr std::uint32_t k_max_bindings = 2 * SHADER_CONTAINER_MAX_RESOURCES;
// Also scales the descriptor counts in make_descriptor_pool(), so changing it changes the whole
// pool and not just the number of sets.
constexpr std::uint32_t k_sets_per_pool = 1024;
// Constant buffers one set binds at dynamic offsets (the rest, beyond the driver's limit, at fixed ones).
constexpr std::uint32_t k_max_dynamic = 16;
// One MiB, or 4096 slices of 256 bytes, the smallest size rename_constants() hands out. A buffer
// whose rounded size is larger is refused there.
constexpr std::uint64_t k_constant_chunk_bytes = std::uint64_t(1) << 20;
// Descriptor sets kept by contents before the cache starts again.
constexpr std::uint32_t k_max_cached_sets = 4096;

void skip_draw(const char *call, const char *reason)
{
    log_warning(k_draw_category, format_message("%s skipped: %s", call, reason));
}

// Constant buffers get the plain type here; layout_for() turns the first of them into the dynamic
// type afterwards. Read-only and writable structured buffers both reach the default, because
// Vulkan has one storage buffer type for the two.
VkDescriptorType descriptor_type(ShaderResourceKind kind)
{
    switch (kind) {
    case ShaderResourceKind::constant_buffer: return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case ShaderResourceKind::texture: return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    case ShaderResourceKind::typed_buffer: return VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
    case ShaderResourceKind::sampler: return VK_DESCRIPTOR_TYPE_SAMPLER;
    case ShaderResourceKind::rw_texture: return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    case ShaderResourceKind::rw_typed_buffer: return VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
    default: return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    }
}

VkShaderStageFlagBits stage_bit(ShaderStage stage)
{
    switch (stage) {
    case ShaderStage::vertex: return VK_SHADER_STAGE_VERTEX_BIT;
    case ShaderStage::hull: return VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT;
    case ShaderStage::domain: return VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
    case ShaderStage::geometry: return VK_SHADER_STAGE_GEOMETRY_BIT;
    case ShaderStage::pixel: return VK_SHADER_STAGE_FRAGMENT_BIT;
    default: return VK_SHADER_STAGE_COMPUTE_BIT;
    }
}

// A multisampled array shares the view type of an ordinary one, since Vulkan keeps the sample
// count in the image and not in the view. image_view() adds the result to an address times 8, so a
// value of 8 or more would run into another object's keys.
VkImageViewType view_type(ShaderResourceDimension d)
{
    switch (d) {
    case ShaderResourceDimension::texture1d: return VK_IMAGE_VIEW_TYPE_1D;
    case ShaderResourceDimension::texture1d_array: return VK_IMAGE_VIEW_TYPE_1D_ARRAY;
    case ShaderResourceDimension::texture2d_array:
    case ShaderResourceDimension::texture2d_ms_array: return VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    case ShaderResourceDimension::texture3d: return VK_IMAGE_VIEW_TYPE_3D;
    case ShaderResourceDimension::texture_cube: return VK_IMAGE_VIEW_TYPE_CUBE;
    case ShaderResourceDimension::texture_cube_array: return VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
    default: return VK_IMAGE_VIEW_TYPE_2D;
    }
}

// The counts are averages per set, not limits per set, so a pool may run out of descriptors before
// it runs out of sets. With 4096 sampled images, sets that hold 8 of them each fill the pool after
// 512 sets rather than 1024. allocate_set() takes a failed allocation as the sign to move to
// another pool.
VkDescriptorPool make_descriptor_pool(VulkanDevice &device)
{
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2 * k_sets_per_pool},
                                          {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 4 * k_sets_per_pool},
                                          {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4 * k_sets_per_pool},
                                          {VK_DESCRIPTOR_TYPE_SAMPLER, 2 * k_sets_per_pool},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, k_sets_per_pool},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, k_sets_per_pool}};
    // Flags of 0 mean that single sets cannot be freed. Their space comes back when the whole pool
    // is reset or destroyed, which is why last uses are kept by pool.
    VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, k_sets_per_pool,
                                    std::uint32_t(sizeof sizes / sizeof sizes[0]), sizes};
    VkDescriptorPool pool = VK_NULL_HANDLE;
    const VkResult result = vkCreateDescriptorPool(device.vk(), &info, nullptr, &pool);
    if (result != VK_SUCCESS) {
        device.fail("vkCreateDescriptorPool", result);
        return VK_NULL_HANDLE;
    }
    return pool;
}

// Hashes the object's raw bytes, padding included. Callers clear the object with memset before
// filling it in, or two equal keys could hash differently.
template <class T> std::uint64_t hash_of(const T &value)
{
    return murmur_hash_64(&value, i32(sizeof value), 0x1f0e);
}

template <class View> View *own_view(IUnknown *view)
{
    return vulkan_exact<View>(view);
}

// The bytes a buffer view reads: its elements of the structure stride, or of its format, or of 4 bytes (raw).
void buffer_range(const VulkanResourceState &state, const CpuViewRange &range, VkDeviceSize *out_offset,
                  VkDeviceSize *out_size)
{
    // With a stride of 16, first_element 10 and element_count 4 the result is offset 160 and size
    // 64. An element_count of 0 gives VK_WHOLE_SIZE, which runs from the offset to the buffer's
    // end.
    std::uint64_t element = state.shape.stride;
    if (!element)
        element = range.format != DXGI_FORMAT_UNKNOWN ? dxgi_format_info(range.format).element_bytes : 4;
    // A format whose table entry gives no bytes counts as 4 as well, or offset and size would be
    // multiplied by zero.
    if (!element)
        element = 4;
    *out_offset = range.first_element * element;
    *out_size = range.element_count ? range.element_count * element : VK_WHOLE_SIZE;
}

} // namespace

// A descriptor set layout and its pipeline layout, with the set last bound through them. Lookup
// compares the bytes of the first `count` bindings. Entries stay at one address until the
// destructor, so pipeline keys and cached sets may name them by pointer. `set` and `written`
// change while drawing, which is why bind_descriptors() casts the const away.
struct VulkanDrawState::LayoutEntry {
    struct Binding {
        std::uint32_t binding;
        VkDescriptorType type;
        ShaderStage stage;
        ShaderResourceUse use;
    };
    // Serves twice: it is the key in m_layout_index, and the seed when bind_descriptors() hashes a
    // set's contents, so the same contents under two layouts normally get different hashes.
    std::uint64_t hash;
    std::uint32_t count;
    Binding bindings[k_max_bindings];
    VkDescriptorSetLayout set_layout;
    VkPipelineLayout pipeline_layout;
    VkDescriptorSet set; // the last set bound, null when none is valid
    std::uint32_t set_pool;
    // The constant buffers bound at dynamic offsets: indices into `bindings`, by rising binding number.
    std::uint32_t dynamic_count;
    std::uint32_t dynamic[k_max_dynamic];
    std::uint64_t written[2 * k_max_bindings]; // what each binding held when `set` was written: two words each
};

// A graphics or compute pipeline with all that it was made from; both kinds share m_pipelines and
// its index. dispatch() fills in just shaders[0] and layout and leaves the rest zero. Viewport,
// scissor, blend factor and stencil reference are left out because graphics pipelines take them as
// dynamic states.
struct VulkanDrawState::PipelineEntry {
    struct Key {
        std::uint64_t shaders[2];
        std::uint64_t input_layout, rasterizer, depth_stencil, blend;
        std::uint32_t topology;
        std::uint32_t colour_count;
        VkFormat formats[D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT];
        VkFormat depth;
        std::uint32_t samples;
        std::uint32_t sample_mask;
        // Vulkan bakes strides into the pipeline here, while D3D11 gives them with the vertex
        // buffers. The same shaders and input layout drawn with strides 32 and 48 therefore make
        // two pipelines.
        std::uint32_t strides[D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT];
        // The address is enough to tell layouts apart, because an entry is not freed before the
        // destructor runs.
        const void *layout; // the LayoutEntry
    } key;
    VkPipeline pipeline;
};

// `views` holds the bound colour views in slot order with the gaps left out, then the depth view.
// render_pass() numbers its attachments in that same order, and the two must stay in step.
// forget() drops the entries that name a view being retired, so equal handles here mean equal
// views.
struct VulkanDrawState::FramebufferEntry {
    VkRenderPass pass;
    VkImageView views[D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT + 1];
    std::uint32_t count, width, height, layers;
    VkFramebuffer framebuffer;
};

// Formats keep their slot positions, with VK_FORMAT_UNDEFINED in a gap, so targets in slots 0 and
// 2 make a different pass from the same targets in slots 0 and 1. The first colour_count formats
// are the ones compared.
struct VulkanDrawState::PassEntry {
    VkFormat formats[D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT];
    VkFormat depth;
    std::uint32_t colour_count, samples;
    VkRenderPass pass;
};

VulkanDrawState::VulkanDrawState(VulkanDevice &device, VulkanDeviceContext &context, VulkanCommandRecording *list)
    : m_device(device), m_context(context), m_views(device.allocator()), m_layout_index(device.allocator()),
      m_layouts(device.allocator()), m_pipeline_index(device.allocator()), m_pipelines(device.allocator()),
      m_passes(device.allocator()), m_framebuffers(device.allocator()), m_retired(device.allocator()),
      m_pools(device.allocator()), m_set_index(device.allocator()), m_sets(device.allocator()),
      m_set_words(device.allocator()), m_chunks(device.allocator()), m_renamed(device.allocator()), m_list(list),
      m_image_uses(device.allocator()), m_buffer_uses(device.allocator()), m_mapped(device.allocator())
{
    VkPipelineCacheCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO, nullptr, 0, 0, nullptr};
    vkCreatePipelineCache(device.vk(), &info, nullptr, &m_cache);
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(device.physical(), &properties);
    // The lower of the two limits is taken: the driver's, because a set layout may not exceed it,
    // and k_max_dynamic, because LayoutEntry::dynamic and the offset array in bind_descriptors()
    // have just that many places.
    const std::uint32_t limit = properties.limits.maxDescriptorSetUniformBuffersDynamic;
    m_max_dynamic = limit < k_max_dynamic ? limit : k_max_dynamic;
}

// With the device idle no serial has to be checked, so retired and current objects are destroyed
// alike. Vulkan's destroy calls ignore null handles, which lets a Retired entry with a single
// handle set go through all four calls. Buffers and the zero image go to the device's retire()
// together with their memory.
VulkanDrawState::~VulkanDrawState()
{
    VkDevice vk = m_device.vk();
    vkDeviceWaitIdle(vk);
    for (const Retired &r : m_retired) {
        vkDestroyImageView(vk, r.view, nullptr);
        vkDestroyFramebuffer(vk, r.framebuffer, nullptr);
        vkDestroySampler(vk, r.sampler, nullptr);
        vkDestroyDescriptorPool(vk, r.pool, nullptr);
    }
    for (const auto &entry : m_views)
        vkDestroyImageView(vk, entry.value.view, nullptr);
    for (const FramebufferEntry &f : m_framebuffers)
        vkDestroyFramebuffer(vk, f.framebuffer, nullptr);
    for (PassEntry *p : m_passes) {
        vkDestroyRenderPass(vk, p->pass, nullptr);
        m_device.allocator().make_delete(p);
    }
    for (PipelineEntry *p : m_pipelines) {
        vkDestroyPipeline(vk, p->pipeline, nullptr);
        m_device.allocator().make_delete(p);
    }
    for (LayoutEntry *l : m_layouts) {
        vkDestroyPipelineLayout(vk, l->pipeline_layout, nullptr);
        vkDestroyDescriptorSetLayout(vk, l->set_layout, nullptr);
        m_device.allocator().make_delete(l);
    }
    for (const PoolEntry &p : m_pools)
        vkDestroyDescriptorPool(vk, p.pool, nullptr);
    vkDestroyImageView(vk, m_zero_view, nullptr);
    vkDestroySampler(vk, m_zero_sampler, nullptr);
    vkDestroyPipelineCache(vk, m_cache, nullptr);
    for (RenamedPool *pool : m_renamed) {
        // Starts at `head` because take_renamed() has handed out the entries before it, and those
        // now belong to the buffers that took them.
        for (std::uint32_t i = pool->head; i < pool->buffers.size(); ++i)
            m_device.retire(pool->buffers[i].buffer, VK_NULL_HANDLE, pool->buffers[i].memory, 0);
        m_device.allocator().make_delete(pool);
    }
    // Constant buffers still in a chunk outlive it only on a device being destroyed: they find no draw state then.
    for (ConstantChunk &c : m_chunks)
        m_device.retire(c.buffer, VK_NULL_HANDLE, c.memory, 0);
    m_device.retire(m_zero_buffer, VK_NULL_HANDLE, m_zero_memory, 0);
    m_device.retire(VK_NULL_HANDLE, m_zero_image, m_zero_image_memory, 0);
}

// Gives the buffer fresh bytes by moving the end of the current chunk along. When the chunk is
// full it takes another that no buffer is in and no pending work reads, or makes a new one. The
// failures come before any change to `state`, so on false the caller still has the buffer as it
// was.
bool VulkanDrawState::rename_constants(VulkanResourceState &state)
{
    // Rounded up to a multiple of 256: 100 bytes take 256, and 260 take 512. Vulkan lets no device
    // ask for a uniform buffer offset alignment above 256, so the running sum of such sizes is a
    // valid offset on any driver.
    const std::uint64_t size = (state.byte_size + 255) & ~std::uint64_t(255);
    if (size > k_constant_chunk_bytes)
        return false;
    // The first test is also true before any chunk exists, since m_chunk starts as ~0u. Whatever
    // was left at the end of a full chunk stays unused until the chunk is refilled.
    if (m_chunk >= m_chunks.size() || m_chunks[m_chunk].used + size > k_constant_chunk_bytes) {
        const std::uint64_t done = m_device.completed_serial();
        std::uint32_t next = ~0u;
        // A chunk needs both conditions: no holders, since a buffer still in it may be bound by a
        // later draw, and a completed last_use, since the GPU may still be reading slices that
        // buffers have left.
        for (std::uint32_t i = 0; i < m_chunks.size() && next == ~0u; ++i)
            if (i != m_chunk && m_chunks[i].holders == 0 && m_chunks[i].last_use <= done)
                next = i;
        if (next == ~0u) {
            ConstantChunk made{};
            if (m_device.make_buffer(k_constant_chunk_bytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                                                                 VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                                                 VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                     true, false, &made.buffer, &made.memory, "Map") != S_OK)
                return false;
            next = m_chunks.size();
            m_chunks.push_back(made);
        }
        m_chunk = next;
        // The chunk is refilled from its start as a whole; single slices are not handed back. This
        // is valid because the search above accepted the chunk only with no holders and no work
        // pending, or because it was just made.
        m_chunks[m_chunk].used = 0;
    }
    ConstantChunk &chunk = m_chunks[m_chunk];
    const std::uint64_t offset = chunk.used;
    chunk.used += size;
    // The new slice is counted before the old one is released. When both lie in the same chunk,
    // its count goes from 1 to 2 and back to 1 without passing through zero.
    ++chunk.holders;
    if (state.constant_chunk != ~0u) {
        release_constants(state);
    } else {
        // The buffer's own handle goes and may be made again for another buffer: sets written with it go too.
        m_device.retire(state.buffer, VK_NULL_HANDLE, state.memory, state.last_use);
        forget_sets();
    }
    state.buffer = chunk.buffer;
    state.buffer_offset = offset;
    // The chunk keeps the real allocation. The buffer gets only a mapped pointer and a size for
    // its slice, so the chunk's memory must not be freed through this state.
    state.memory = {};
    state.memory.mapped = chunk.memory.mapped + offset;
    state.memory.size = size;
    state.constant_chunk = m_chunk;
    // No work has read the new slice yet. The old value must be used before this line:
    // release_constants() folds it into the old chunk, or retire() holds the old buffer until that
    // serial.
    state.last_use = 0;
    return true;
}

// Hands the buffer's last use over to the chunk, which keeps the highest one it is given.
// rename_constants() compares that with the completed serial before it refills the chunk. For a
// buffer in no chunk, constant_chunk is ~0u, which lies past the array's end, and the call does
// nothing.
void VulkanDrawState::release_constants(VulkanResourceState &state)
{
    if (state.constant_chunk >= m_chunks.size())
        return;
    ConstantChunk &chunk = m_chunks[state.constant_chunk];
    --chunk.holders;
    if (state.last_use > chunk.last_use)
        chunk.last_use = state.last_use;
    state.constant_chunk = ~0u;
}

// Hands back a buffer of exactly `size` bytes that the GPU has finished with. Sizes are matched
// exactly and not rounded, so a size that keep_renamed() has not seen gives false and the outputs
// stay untouched.
bool VulkanDrawState::take_renamed(std::uint64_t size, VkBuffer *out_buffer, VulkanAllocation *out_memory)
{
    for (RenamedPool *pool : m_renamed) {
        if (pool->size != size)
            continue;
        // Looks at the oldest entry alone. If its work is still pending the answer is false,
        // without a search through the younger ones, so the test costs the same however many
        // buffers wait.
        if (pool->head == pool->buffers.size() || pool->buffers[pool->head].serial > m_device.completed_serial())
            return false;
        Renamed &r = pool->buffers[pool->head++];
        *out_buffer = r.buffer;
        *out_memory = r.memory;
        // Taken entries are dropped once they are half the array.
        if (pool->head * 2 >= pool->buffers.size() && pool->head >= 64) {
            // Moves the remaining entries to the front so that the array does not grow without
            // end. With 128 entries and head at 64, the last 64 move down and head returns to 0.
            // `r` points into this array, so its values had to be copied out before the memmove.
            // The floor of 64 keeps short arrays from being moved on nearly every call.
            const std::uint32_t left = pool->buffers.size() - pool->head;
            std::memmove(pool->buffers.data(), pool->buffers.data() + pool->head, left * sizeof(Renamed));
            pool->buffers.resize(left);
            pool->head = 0;
        }
        return true;
    }
    return false;
}

// Appends to the pool of that size, making the pool on its first use. The position at the end
// matters, since take_renamed() reads from the front and stops at the first entry still in use.
void VulkanDrawState::keep_renamed(VkBuffer buffer, VulkanAllocation &memory, std::uint64_t size,
                                   std::uint64_t last_use)
{
    RenamedPool *found = nullptr;
    for (RenamedPool *pool : m_renamed)
        if (pool->size == size)
            found = pool;
    if (!found) {
        found = m_device.allocator().make_new<RenamedPool>(RenamedPool{size, Array<Renamed>(m_device.allocator()), 0});
        m_renamed.push_back(found);
    }
    found->buffers.push_back({buffer, memory, last_use});
    // The pool owns the allocation from here on. Clearing the caller's copy keeps the same memory
    // from having two owners.
    memory = {};
}

void VulkanDrawState::retire(const Retired &r)
{
    m_retired.push_back(r);
}

// Destroys what was retired with a serial that has completed. It runs at the start of draws and
// dispatches, so the list empties as frames go by, without waiting for the GPU.
void VulkanDrawState::collect()
{
    if (m_list) // retires nothing: what its lists use goes with their stores
        return;
    const std::uint64_t done = m_device.completed_serial();
    VkDevice vk = m_device.vk();
    // Entries still in use are shifted down in place: if the first and third of three are done,
    // the second moves to index 0 and the array shrinks to 1. `kept` cannot pass `i`, so no entry
    // is overwritten before it is looked at.
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < m_retired.size(); ++i) {
        const Retired &r = m_retired[i];
        if (r.serial <= done) {
            vkDestroyImageView(vk, r.view, nullptr);
            vkDestroyFramebuffer(vk, r.framebuffer, nullptr);
            vkDestroySampler(vk, r.sampler, nullptr);
            vkDestroyDescriptorPool(vk, r.pool, nullptr);
        } else {
            m_retired[kept++] = r;
        }
    }
    m_retired.resize(kept);
}

// The recording serial is used because the open command buffer may have bound a set holding this
// sampler. It has to outlast that submission too, not just those already made.
void VulkanDrawState::retire_sampler(VkSampler sampler)
{
    retire({VK_NULL_HANDLE, VK_NULL_HANDLE, sampler, VK_NULL_HANDLE, m_device.recording_serial()});
}

// Removes every trace of a dying object: sets that may contain its handles, the slots of `bound`,
// and the image views and framebuffers made from it. Render target and depth-stencil views do not
// empty the set cache at the start, because they go into framebuffers and not into descriptor
// sets. The Vulkan objects are only queued here; collect() destroys them once their serial
// completes.
void VulkanDrawState::forget(IUnknown *object, CpuObjectKind kind)
{
    // Handles written into sets (buffers, image views of views, samplers) may be made again for another object: no
    // set written with them may be taken for that one's.
    if (kind == CpuObjectKind::buffer || kind == CpuObjectKind::shader_resource_view ||
        kind == CpuObjectKind::unordered_access_view || kind == CpuObjectKind::sampler_state)
        forget_sets();
    VulkanBoundState &b = bound;
    const auto clear = [object](auto *&slot) {
        if (slot && static_cast<IUnknown *>(slot) == object)
            slot = nullptr;
    };
    clear(b.input_layout);
    for (auto *&slot : b.vertex_buffers)
        clear(slot);
    clear(b.index_buffer);
    for (VulkanStageBindings &stage : b.stages) {
        clear(stage.shader);
        for (auto *&slot : stage.constant_buffers)
            clear(slot);
        for (auto *&slot : stage.resources)
            clear(slot);
        for (auto *&slot : stage.samplers)
            clear(slot);
    }
    for (auto *&slot : b.compute_uavs)
        clear(slot);
    for (auto *&slot : b.render_targets)
        clear(slot);
    clear(b.depth_stencil);
    clear(b.blend);
    clear(b.depth_stencil_state);
    clear(b.rasterizer);
    // Image views made of a view go with it, and so do the framebuffers made of them.
    const std::uint64_t serial = m_device.recording_serial();
    // One view object can have an image view for each Vulkan view type, stored under its address
    // times 8 plus the type. The core view types run from 0 to 6, so these eight keys cover them.
    // An object at 0x1000 has the keys 0x8000 to 0x8007.
    for (std::uint32_t type = 0; type < 8; ++type) {
        const u64 key = u64(reinterpret_cast<std::uintptr_t>(object)) * 8 + type;
        const u32 slot = m_views.find(key);
        if (slot == m_views.END)
            continue;
        const VkImageView view = m_views.value(slot).view;
        m_views.remove(key);
        // A framebuffer is of no use once one of its views is gone, so those naming this view are
        // retired and the others are packed to the front. They carry the same serial as the view,
        // which keeps both alive while the open command buffer can still refer to them.
        std::uint32_t kept = 0;
        for (std::uint32_t i = 0; i < m_framebuffers.size(); ++i) {
            const FramebufferEntry &f = m_framebuffers[i];
            bool uses = false;
            for (std::uint32_t v = 0; v < f.count; ++v)
                uses = uses || f.views[v] == view;
            if (uses)
                retire({VK_NULL_HANDLE, f.framebuffer, VK_NULL_HANDLE, VK_NULL_HANDLE, serial});
            else
                m_framebuffers[kept++] = f;
        }
        m_framebuffers.resize(kept);
        retire({view, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, serial});
        // A later view may get the same handle: sets written with this one must not be taken for current.
        for (LayoutEntry *l : m_layouts)
            l->set = VK_NULL_HANDLE;
    }
}

// Finds the image view for this object and view type, or makes it. The key leaves out range,
// format and aspects, so it relies on an object asking with the same ones each time. A failed
// creation stores nothing, and the next call tries again.
VkImageView VulkanDrawState::image_view(IUnknown *object, const VulkanResourceState &state, const CpuViewRange &range,
                                        VkImageViewType type, VkImageAspectFlags aspects)
{
    const u64 key = u64(reinterpret_cast<std::uintptr_t>(object)) * 8 + u64(type);
    const u32 slot = m_views.find(key);
    if (slot != m_views.END)
        return m_views.value(slot).view;
    VkImageViewCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    info.image = state.image;
    info.viewType = type;
    // Depth formats cannot be reinterpreted: their views keep the image's format.
    info.format = (state.aspects & VK_IMAGE_ASPECT_DEPTH_BIT) ? state.vk_format : vulkan_format(range.format);
    info.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                       VK_COMPONENT_SWIZZLE_IDENTITY};
    const bool volume = state.shape.dimension == D3D11_RESOURCE_DIMENSION_TEXTURE3D;
    // A 3D texture has one array layer in Vulkan, so its D3D11 slice range is not used as layers.
    // The non-array view types also need a layer count of exactly 1, whatever the range says; cube
    // and array types take slice_count.
    std::uint32_t layers = volume ? 1 : range.slice_count;
    if (type == VK_IMAGE_VIEW_TYPE_2D || type == VK_IMAGE_VIEW_TYPE_1D || type == VK_IMAGE_VIEW_TYPE_3D)
        layers = 1;
    // A mip or layer count of 0 becomes 1, because Vulkan rejects empty subresource ranges.
    info.subresourceRange = {aspects, range.first_mip, range.mip_count ? range.mip_count : 1,
                             volume ? 0 : range.first_slice, layers ? layers : 1};
    VkImageView view = VK_NULL_HANDLE;
    const VkResult result = vkCreateImageView(m_device.vk(), &info, nullptr, &view);
    if (result != VK_SUCCESS) {
        m_device.fail("vkCreateImageView", result);
        return VK_NULL_HANDLE;
    }
    m_views.get_or_insert(key).view = view;
    return view;
}

// Collects what the shaders declare into a probe on the stack, looks it up by hash and then by
// bytes, and makes the Vulkan layouts on a miss. Null entries in `codes` are passed over, so a
// draw without a pixel shader uses the vertex shader's bindings alone. It returns null if Vulkan
// fails, with no entry kept.
const VulkanDrawState::LayoutEntry *VulkanDrawState::layout_for(const VulkanShaderCode *const *codes,
                                                                std::uint32_t count, bool compute)
{
    // Bindings are hashed and compared by their bytes: padding included, so all of it starts zero.
    LayoutEntry probe;
    std::memset(&probe, 0, sizeof probe);
    for (std::uint32_t c = 0; c < count; ++c) {
        if (!codes[c])
            continue;
        const ShaderContainer &k = *codes[c]->container;
        for (std::uint32_t i = 0; i < k.resource_count; ++i) {
            const ShaderResourceUse &use = k.resources[i];
            // A register read by both the vertex and the pixel shader becomes two bindings, one
            // for each stage, because D3D11 gives each stage slots of its own.
            LayoutEntry::Binding &b = probe.bindings[probe.count++];
            b.binding = slot_binding(k.stage, slot_class_of(use.kind), use.register_index);
            b.type = descriptor_type(use.kind);
            b.stage = k.stage;
            // Copied member by member and not as one struct: a struct copy could bring the
            // source's padding bytes along, and equal bindings would then fail the memcmp below.
            b.use.kind = use.kind;
            b.use.dimension = use.dimension;
            b.use.register_index = use.register_index;
            b.use.space = use.space;
        }
    }
    // The first constant buffers, up to the driver's limit, are bound at dynamic offsets, in rising binding order.
    for (std::uint32_t i = 0; i < probe.count; ++i) {
        LayoutEntry::Binding &b = probe.bindings[i];
        if (b.use.kind != ShaderResourceKind::constant_buffer || probe.dynamic_count == m_max_dynamic)
            continue;
        b.type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
        // An insertion sort of indices, as Vulkan takes the dynamic offsets in rising binding
        // number. For entries with binding numbers 7, 3 and 5 the list grows as [0], [1, 0], [1,
        // 2, 0]. The bindings themselves stay where they are.
        std::uint32_t at = probe.dynamic_count++;
        for (; at > 0 && probe.bindings[probe.dynamic[at - 1]].binding > b.binding; --at)
            probe.dynamic[at] = probe.dynamic[at - 1];
        probe.dynamic[at] = i;
    }
    // Runs after the dynamic types are chosen, since the type is part of what makes two layouts
    // equal. The seed keeps draws and dispatches apart even when neither binds a resource and
    // there are no bytes to hash.
    probe.hash = murmur_hash_64(probe.bindings, i32(probe.count * sizeof probe.bindings[0]), compute ? 2 : 1);
    const u32 slot = m_layout_index.find(probe.hash);
    if (slot != m_layout_index.END) {
        LayoutEntry *found = m_layouts[m_layout_index.value(slot)];
        // Equal hashes do not prove equal bindings. A wrong match would bind descriptors to
        // numbers the shader does not read, so the bytes are compared as well.
        if (found->count == probe.count &&
            std::memcmp(found->bindings, probe.bindings, probe.count * sizeof probe.bindings[0]) == 0)
            return found;
    }
    VkDescriptorSetLayoutBinding bindings[k_max_bindings];
    for (std::uint32_t i = 0; i < probe.count; ++i)
        bindings[i] = {probe.bindings[i].binding, probe.bindings[i].type, 1,
                       VkShaderStageFlags(stage_bit(probe.bindings[i].stage)), nullptr};
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0,
                                             probe.count, bindings};
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkResult result = vkCreateDescriptorSetLayout(m_device.vk(), &set_info, nullptr, &set_layout);
    if (result != VK_SUCCESS) {
        m_device.fail("vkCreateDescriptorSetLayout", result);
        return nullptr;
    }
    VkPipelineLayoutCreateInfo layout_info{
        VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &set_layout, 0, nullptr};
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    result = vkCreatePipelineLayout(m_device.vk(), &layout_info, nullptr, &pipeline_layout);
    if (result != VK_SUCCESS) {
        vkDestroyDescriptorSetLayout(m_device.vk(), set_layout, nullptr);
        m_device.fail("vkCreatePipelineLayout", result);
        return nullptr;
    }
    ++m_counters.set_layouts;
    // Copied as raw bytes to keep the zeroed padding, which later lookups compare. The handles are
    // filled in afterwards, because the probe still has them as zero.
    auto *entry = m_device.allocator().make_new<LayoutEntry>();
    std::memcpy(static_cast<void *>(entry), &probe, sizeof probe);
    entry->set_layout = set_layout;
    entry->pipeline_layout = pipeline_layout;
    entry->set = VK_NULL_HANDLE;
    if (slot == m_layout_index.END)
        m_layout_index.get_or_insert(probe.hash) = m_layouts.size();
    m_layouts.push_back(entry);
    return entry;
}

// Finds or makes the pass for a set of formats and a sample count by going through the list in
// order. Views are not part of it, so targets of the same formats share a pass, and with it their
// pipelines.
VkRenderPass VulkanDrawState::render_pass(const VkFormat *formats, std::uint32_t colour_count, VkFormat depth,
                                          std::uint32_t samples)
{
    for (PassEntry *p : m_passes)
        if (p->colour_count == colour_count && p->depth == depth && p->samples == samples &&
            std::memcmp(p->formats, formats, colour_count * sizeof *formats) == 0)
            return p->pass;
    VkAttachmentDescription attachments[D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT + 1];
    VkAttachmentReference colour_refs[D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT];
    std::uint32_t made = 0;
    // Everything stays in GENERAL and keeps its contents: the context's barriers order the work around the pass.
    const auto attachment = [samples](VkFormat format) {
        return VkAttachmentDescription{0,
                                       format,
                                       VkSampleCountFlagBits(samples),
                                       VK_ATTACHMENT_LOAD_OP_LOAD,
                                       VK_ATTACHMENT_STORE_OP_STORE,
                                       VK_ATTACHMENT_LOAD_OP_LOAD,
                                       VK_ATTACHMENT_STORE_OP_STORE,
                                       VK_IMAGE_LAYOUT_GENERAL,
                                       VK_IMAGE_LAYOUT_GENERAL};
    };
    // Only bound slots get an attachment. For formats {A, undefined, B} plus depth, the
    // attachments are A, B, depth as 0, 1, 2, and the colour references are 0, unused, 1. The
    // shader's output numbers thus stay equal to the D3D11 slots while the framebuffer has no
    // gaps.
    for (std::uint32_t i = 0; i < colour_count; ++i) {
        if (formats[i] == VK_FORMAT_UNDEFINED) {
            colour_refs[i] = {VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_GENERAL};
            continue;
        }
        attachments[made] = attachment(formats[i]);
        colour_refs[i] = {made++, VK_IMAGE_LAYOUT_GENERAL};
    }
    VkAttachmentReference depth_ref{VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_GENERAL};
    if (depth != VK_FORMAT_UNDEFINED) {
        attachments[made] = attachment(depth);
        depth_ref.attachment = made++;
    }
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = colour_count;
    subpass.pColorAttachments = colour_refs;
    subpass.pDepthStencilAttachment = &depth_ref;
    VkRenderPassCreateInfo info{
        VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, made, attachments, 1, &subpass, 0, nullptr};
    VkRenderPass pass = VK_NULL_HANDLE;
    const VkResult result = vkCreateRenderPass(m_device.vk(), &info, nullptr, &pass);
    if (result != VK_SUCCESS) {
        m_device.fail("vkCreateRenderPass", result);
        return VK_NULL_HANDLE;
    }
    ++m_counters.render_passes;
    auto *entry = m_device.allocator().make_new<PassEntry>();
    std::memcpy(entry->formats, formats, colour_count * sizeof *formats);
    entry->depth = depth;
    entry->colour_count = colour_count;
    entry->samples = samples;
    entry->pass = pass;
    m_passes.push_back(entry);
    return pass;
}

// Matches on the pass, the size and the view handles. A match by handle holds because forget() and
// finish_list() take out the entries whose views go away. draw() also compares the returned handle
// with the open pass, so the same targets must give the same framebuffer.
VkFramebuffer VulkanDrawState::framebuffer(VkRenderPass pass, const VkImageView *views, std::uint32_t count,
                                           std::uint32_t width, std::uint32_t height, std::uint32_t layers)
{
    for (const FramebufferEntry &f : m_framebuffers)
        if (f.pass == pass && f.count == count && f.width == width && f.height == height && f.layers == layers &&
            std::memcmp(f.views, views, count * sizeof *views) == 0)
            return f.framebuffer;
    VkFramebufferCreateInfo info{
        VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, pass, count, views, width, height, layers};
    FramebufferEntry entry{};
    const VkResult result = vkCreateFramebuffer(m_device.vk(), &info, nullptr, &entry.framebuffer);
    if (result != VK_SUCCESS) {
        m_device.fail("vkCreateFramebuffer", result);
        return VK_NULL_HANDLE;
    }
    ++m_counters.framebuffers;
    entry.pass = pass;
    std::memcpy(entry.views, views, count * sizeof *views);
    entry.count = count;
    entry.width = width;
    entry.height = height;
    entry.layers = layers;
    m_framebuffers.push_back(entry);
    return entry.framebuffer;
}

// Makes the zero buffer, image, view and sampler once, and records the clear of the image. Vulkan
// wants a valid descriptor for a slot the shader uses, so bind_descriptors() starts from these and
// replaces them where something is bound.
bool VulkanDrawState::dummy_resources()
{
    // For a list it is not enough that the objects exist: the open part must have recorded the
    // clear as well. With no part open the call goes on, and commands() below opens one.
    if (m_zero_ready && (!m_list || (m_part && m_zero_cleared_in == m_part)))
        return true;
    VkDevice vk = m_device.vk();
    VkResult result = VK_SUCCESS;
    if (!m_zero_ready) {
    if (m_device.make_buffer(256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true, false,
                             &m_zero_buffer, &m_zero_memory, "a draw's empty slots") != S_OK)
        return false;
    std::memset(m_zero_memory.mapped, 0, 256);
    VkImageCreateInfo image{};
    image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image.imageType = VK_IMAGE_TYPE_2D;
    image.format = VK_FORMAT_R8G8B8A8_UNORM;
    image.extent = {1, 1, 1};
    image.mipLevels = 1;
    image.arrayLayers = 1;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    image.tiling = VK_IMAGE_TILING_OPTIMAL;
    image.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    result = vkCreateImage(vk, &image, nullptr, &m_zero_image);
    if (result == VK_SUCCESS) {
        VkMemoryRequirements requirements;
        vkGetImageMemoryRequirements(vk, m_zero_image, &requirements);
        result = m_device.memory().allocate(requirements, 0, true, false, &m_zero_image_memory);
        if (result == VK_SUCCESS)
            result = vkBindImageMemory(vk, m_zero_image, m_zero_image_memory.memory, m_zero_image_memory.offset);
    }
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = m_zero_image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = VK_FORMAT_R8G8B8A8_UNORM;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (result == VK_SUCCESS)
        result = vkCreateImageView(vk, &view, nullptr, &m_zero_view);
    const VkSamplerCreateInfo sampler = vulkan_sampler({});
    if (result == VK_SUCCESS)
        result = vkCreateSampler(vk, &sampler, nullptr, &m_zero_sampler);
    }
    // A clear and an image barrier are not allowed inside this kind of render pass, so an open one
    // ends first. Callers that want to continue a pass must therefore call this before they check
    // for it.
    end_pass();
    VkCommandBuffer commands = this->commands();
    if (result != VK_SUCCESS || !commands) {
        m_device.fail("a draw's empty slots", result);
        return false;
    }
    // The empty image reads zeros: cleared once, then kept in GENERAL.
    VkImageMemoryBarrier to_general{};
    to_general.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    to_general.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    // The undefined old layout lets the driver drop the image's contents, which is harmless as the
    // clear follows at once. It also makes the same commands valid for the first use and for a
    // later part of a list.
    to_general.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    to_general.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    to_general.srcQueueFamilyIndex = to_general.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_general.image = m_zero_image;
    to_general.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &to_general);
    const VkClearColorValue zero{};
    vkCmdClearColorImage(commands, m_zero_image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &to_general.subresourceRange);
    m_zero_ready = true;
    m_zero_cleared_in = commands;
    return true;
}

// Allocates from the current pool and, if that fails, turns to another pool and tries once more. A
// failure in a fresh or reset pool ends in null, and the draw is given up. On the immediate
// context, taking a pool back empties the set cache, so the caller must not keep cache positions
// across this call.
VkDescriptorSet VulkanDrawState::allocate_set(VkDescriptorSetLayout layout, std::uint32_t *out_pool)
{
    VkDevice vk = m_device.vk();
    if (m_list) {
        // The store's pools, in order: none is reset while the list may run.
        VulkanListStore *store = m_list->store();
        *out_pool = 0;
        // With no pool in use yet, the first attempt only opens one and the second allocates from
        // it. The same two steps serve when the current pool is full.
        for (int attempt = 0; store && attempt < 2; ++attempt) {
            if (store->pools_used > 0) {
                VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr,
                                                 store->descriptor_pools[store->pools_used - 1], 1, &layout};
                VkDescriptorSet set = VK_NULL_HANDLE;
                if (vkAllocateDescriptorSets(vk, &info, &set) == VK_SUCCESS) {
                    ++m_counters.descriptor_sets;
                    return set;
                }
            }
            if (store->pools_used == store->descriptor_pools.size()) {
                const VkDescriptorPool pool = make_descriptor_pool(m_device);
                if (!pool)
                    return VK_NULL_HANDLE;
                store->descriptor_pools.push_back(pool);
            }
            // A pool may already stand in the store beyond pools_used; it is taken up before
            // another is made.
            ++store->pools_used;
        }
        return VK_NULL_HANDLE;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (m_current_pool < m_pools.size()) {
            VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr,
                                             m_pools[m_current_pool].pool, 1, &layout};
            VkDescriptorSet set = VK_NULL_HANDLE;
            if (vkAllocateDescriptorSets(vk, &info, &set) == VK_SUCCESS) {
                // Marks the pool as used by the open command buffer straight away, so the search
                // below cannot pick it while this set waits to be submitted.
                m_pools[m_current_pool].last_use = m_device.recording_serial();
                ++m_counters.descriptor_sets;
                *out_pool = m_current_pool;
                return set;
            }
        }
        // The current pool is full: take back one whose sets no work uses any more, else make one.
        const std::uint64_t done = m_device.completed_serial();
        std::uint32_t reused = ~0u;
        // The current pool is passed over because it has just failed to give a set. Others qualify
        // when the last work that bound a set of theirs has completed; resetting one earlier would
        // pull sets from under the GPU.
        for (std::uint32_t i = 0; i < m_pools.size() && reused == ~0u; ++i)
            if (i != m_current_pool && m_pools[i].last_use <= done)
                reused = i;
        if (reused != ~0u) {
            vkResetDescriptorPool(vk, m_pools[reused].pool, 0);
            m_current_pool = reused;
            // Sets of a pool taken back are gone: none may be bound again.
            forget_sets();
            continue;
        }
        const VkDescriptorPool pool = make_descriptor_pool(m_device);
        if (!pool)
            return VK_NULL_HANDLE;
        m_current_pool = m_pools.size();
        m_pools.push_back({pool, 0});
    }
    return VK_NULL_HANDLE;
}

// Drops the cache of written sets and each layout's own shortcut to its last one. No Vulkan set is
// freed, since those belong to their pools. The next draw with any layout finds nothing and writes
// a new set, so this costs time but cannot change what is drawn.
void VulkanDrawState::forget_sets()
{
    if (!m_sets.empty()) {
        m_set_index.clear();
        m_sets.clear();
        m_set_words.clear();
    }
    for (LayoutEntry *l : m_layouts)
        l->set = VK_NULL_HANDLE;
}

// Works out what each binding should hold, as descriptors to write and as two words to compare.
// The words decide whether the layout's last set still fits, else whether an older cached one
// does, else a new set is written. The offsets of dynamic buffers are left out of the comparison
// and passed when binding. False means the draw must be skipped, with no set bound.
bool VulkanDrawState::bind_descriptors(const char *call, VkCommandBuffer commands, const LayoutEntry &constant_layout,
                                       VkPipelineBindPoint point)
{
    auto &layout = const_cast<LayoutEntry &>(constant_layout);
    if (layout.count == 0)
        return true;
    // draw() and dispatch() have called this already, so it returns at once here. The clear it may
    // record has to stand before their barriers and before the pass.
    if (!dummy_resources())
        return false;
    VkDescriptorBufferInfo buffers[k_max_bindings];
    VkDescriptorImageInfo images[k_max_bindings];
    VkWriteDescriptorSet writes[k_max_bindings];
    // What each binding holds, two words each: a handle and its range (and offset, unless it is a dynamic one).
    std::uint64_t now[2 * k_max_bindings];
    std::uint32_t offsets[k_max_bindings];
    const auto handle = [](auto object) { return std::uint64_t(reinterpret_cast<std::uintptr_t>(object)); };
    const std::uint64_t serial = m_device.recording_serial();
    for (std::uint32_t i = 0; i < layout.count; ++i) {
        const LayoutEntry::Binding &b = layout.bindings[i];
        const VulkanStageBindings &stage = bound.stages[int(b.stage)];
        now[2 * i + 1] = 0;
        writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
                     nullptr,
                     VK_NULL_HANDLE,
                     b.binding,
                     0,
                     1,
                     b.type,
                     nullptr,
                     nullptr,
                     nullptr};
        // Each binding starts with the zero objects, and the cases below overwrite only what is
        // really bound. An empty constant buffer slot therefore reads from 256 bytes of zeros.
        buffers[i] = {m_zero_buffer, 0, 256};
        images[i] = {m_zero_sampler, m_zero_view, VK_IMAGE_LAYOUT_GENERAL};
        switch (b.use.kind) {
        case ShaderResourceKind::constant_buffer: {
            VulkanResourceState *state = vulkan_resource_of(stage.constant_buffers[b.use.register_index]);
            // A constant buffer holds at most 4096 vectors.
            const BufferSlice slice = state ? buffer_of(*state) : BufferSlice{};
            if (slice.buffer)
                buffers[i] = {slice.buffer, slice.offset, state->shape.width < 65536 ? state->shape.width : 65536};
            if (b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC) {
                // A 1024-byte buffer at offset 512 is written as offset 0 and range 1024, and 512
                // goes to the bind call. When a rename moves it to offset 768 in the same chunk,
                // the words stay equal and the same set is used.
                offsets[i] = std::uint32_t(buffers[i].offset); // placed in binding order below
                buffers[i].offset = 0;
            }
            writes[i].pBufferInfo = &buffers[i];
            now[2 * i] = handle(buffers[i].buffer);
            // Offset in the low half, range in the high half. The range is at most 65536, so the
            // shift loses nothing. A buffer at a fixed offset has that offset in here, so for it
            // each rename means other contents.
            now[2 * i + 1] = buffers[i].offset | (buffers[i].range << 32);
            break;
        }
        case ShaderResourceKind::sampler: {
            auto *sampler = vulkan_exact<VulkanSamplerState>(stage.samplers[b.use.register_index]);
            if (sampler)
                images[i].sampler = sampler->sampler;
            writes[i].pImageInfo = &images[i];
            now[2 * i] = handle(images[i].sampler);
            break;
        }
        case ShaderResourceKind::texture: {
            ID3D11ShaderResourceView *bound_view = stage.resources[b.use.register_index];
            auto *view = vulkan_exact<VulkanShaderResourceView>(bound_view);
            VulkanResourceState *state = view ? vulkan_resource_of(view->resource()) : nullptr;
            if (state && state->image) {
                // A shader samples depth alone from a depth-stencil image; a sampled view may not
                // cover both aspects at once.
                const VkImageAspectFlags aspects = (state->aspects & VK_IMAGE_ASPECT_DEPTH_BIT)
                                                       ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT)
                                                       : state->aspects;
                images[i].imageView = image_view(view, *state, view->range(), view_type(b.use.dimension), aspects);
                if (!images[i].imageView)
                    return false;
            } else if (b.use.dimension != ShaderResourceDimension::texture2d) {
                skip_draw(call, "an empty or buffer slot read as a texture other than Texture2D");
                return false;
            }
            writes[i].pImageInfo = &images[i];
            now[2 * i] = handle(images[i].imageView);
            break;
        }
        case ShaderResourceKind::structured_buffer:
        case ShaderResourceKind::rw_structured_buffer: {
            VulkanResourceState *state = nullptr;
            CpuViewRange range{};
            if (b.use.kind == ShaderResourceKind::structured_buffer) {
                auto *view = vulkan_exact<VulkanShaderResourceView>(stage.resources[b.use.register_index]);
                if (view) {
                    state = vulkan_resource_of(view->resource());
                    range = view->range();
                }
            } else {
                auto *view = vulkan_exact<VulkanUnorderedAccessView>(bound.compute_uavs[b.use.register_index]);
                if (view) {
                    state = vulkan_resource_of(view->resource());
                    range = view->range();
                }
            }
            const BufferSlice slice = state ? buffer_of(*state) : BufferSlice{};
            if (slice.buffer) {
                buffers[i].buffer = slice.buffer;
                buffer_range(*state, range, &buffers[i].offset, &buffers[i].range);
                // buffer_range() counts from the start of the D3D11 buffer, while the bytes may
                // lie further into a larger Vulkan buffer. A view at 160 in a slice at 256 is
                // bound at 416.
                buffers[i].offset += slice.offset;
            }
            writes[i].pBufferInfo = &buffers[i];
            now[2 * i] = handle(buffers[i].buffer);
            // The range is cut to 32 bits to fit beside the offset. VK_WHOLE_SIZE, all ones in 64
            // bits, becomes 0xffffffff, which still sets it apart from ordinary ranges.
            now[2 * i + 1] = buffers[i].offset | (std::uint64_t(std::uint32_t(buffers[i].range)) << 32);
            break;
        }
        case ShaderResourceKind::rw_texture: {
            auto *view = vulkan_exact<VulkanUnorderedAccessView>(bound.compute_uavs[b.use.register_index]);
            VulkanResourceState *state = view ? vulkan_resource_of(view->resource()) : nullptr;
            if (!state || !state->image) {
                skip_draw(call, "an RWTexture slot with no texture bound");
                return false;
            }
            images[i].imageView =
                image_view(view, *state, view->range(), view_type(b.use.dimension), VK_IMAGE_ASPECT_COLOR_BIT);
            if (!images[i].imageView)
                return false;
            touch(*state);
            writes[i].pImageInfo = &images[i];
            now[2 * i] = handle(images[i].imageView);
            break;
        }
        default: skip_draw(call, "typed buffer views are not offered by the Vulkan device"); return false;
        }
    }
    const std::uint32_t words = 2 * layout.count;
    // First the cheap test: if the layout's last set holds just these words, nothing is hashed or
    // looked up. Consecutive draws that differ only in their dynamic offsets end here.
    if (!layout.set || std::memcmp(now, layout.written, words * sizeof now[0]) != 0) {
        // A set written earlier with these contents serves again; else one is written and kept.
        const std::uint64_t hash = murmur_hash_64(now, i32(words * sizeof now[0]), layout.hash);
        const u32 slot = m_set_index.find(hash);
        const CachedSet *found = slot != m_set_index.END ? &m_sets[m_set_index.value(slot)] : nullptr;
        // Checks layout and words after the hash, since a set of another layout or with other
        // contents under the same hash would feed the shader wrong data.
        if (found && found->layout == &layout &&
            std::memcmp(m_set_words.data() + found->words, now, words * sizeof now[0]) == 0) {
            layout.set = found->set;
            layout.set_pool = found->pool;
        } else {
            std::uint32_t pool = 0;
            const VkDescriptorSet set = allocate_set(layout.set_layout, &pool);
            if (!set)
                return false;
            // The set is known only now, so it is filled into the writes last. Their info pointers
            // lead into the local arrays above, which must live until vkUpdateDescriptorSets
            // returns.
            for (std::uint32_t i = 0; i < layout.count; ++i)
                writes[i].dstSet = set;
            vkUpdateDescriptorSets(m_device.vk(), layout.count, writes, 0, nullptr);
            layout.set = set;
            layout.set_pool = pool;
            // Only the index is emptied when it is full. The sets stay valid in their pools, so
            // the `set` of the layouts may still be used; they are just no longer found by
            // contents.
            if (m_sets.size() >= k_max_cached_sets) {
                m_set_index.clear();
                m_sets.clear();
                m_set_words.clear();
            }
            const CachedSet cached{&layout, m_set_words.size(), pool, set};
            for (std::uint32_t w = 0; w < words; ++w)
                m_set_words.push_back(now[w]);
            // A hash shared with other contents keeps the newer set.
            const u32 at = m_set_index.find(hash);
            // Looked up afresh and not through `slot`, because allocate_set() or the emptying
            // above may have cleared the index in between.
            if (at != m_set_index.END) {
                m_sets[m_set_index.value(at)] = cached;
            } else {
                m_set_index.get_or_insert(hash) = m_sets.size();
                m_sets.push_back(cached);
            }
        }
        // Must follow each change of layout.set, whether the set was found or written, or the
        // quick comparison at the next draw would judge by the contents of an older set.
        std::memcpy(layout.written, now, words * sizeof now[0]);
    }
    // The pool may be reset only once the work binding its sets completed.
    if (!m_list)
        m_pools[layout.set_pool].last_use = serial;
    std::uint32_t dynamic[k_max_dynamic];
    // `dynamic` lists bindings by rising number and `offsets` is stored by position in the
    // bindings, so this puts the offsets in the order Vulkan reads them. If bindings 1, 2, 0 are
    // listed, offsets[1] is passed first.
    for (std::uint32_t d = 0; d < layout.dynamic_count; ++d)
        dynamic[d] = offsets[layout.dynamic[d]];
    vkCmdBindDescriptorSets(commands, point, layout.pipeline_layout, 0, 1, &layout.set, layout.dynamic_count, dynamic);
    return true;
}

// Goes through the textures and writable textures that the layout's shaders use and passes each
// mip of their views to use_general(). Buffers need none of this, as they have no image layout. It
// must run outside a render pass, since the layout changes are barriers.
void VulkanDrawState::prepare_resources(VkCommandBuffer commands, const LayoutEntry &layout)
{
    for (std::uint32_t i = 0; i < layout.count; ++i) {
        const LayoutEntry::Binding &b = layout.bindings[i];
        IUnknown *object = nullptr;
        if (b.use.kind == ShaderResourceKind::texture)
            object = bound.stages[int(b.stage)].resources[b.use.register_index];
        else if (b.use.kind == ShaderResourceKind::rw_texture)
            object = bound.compute_uavs[b.use.register_index];
        if (!object)
            continue;
        ID3D11Resource *resource = nullptr;
        CpuViewRange range{};
        if (auto *srv = own_view<VulkanShaderResourceView>(object)) {
            resource = srv->resource();
            range = srv->range();
        } else if (auto *uav = own_view<VulkanUnorderedAccessView>(object)) {
            resource = uav->resource();
            range = uav->range();
        }
        VulkanResourceState *state = vulkan_resource_of(resource);
        if (!state || !state->image)
            continue;
        // A 3D texture counts as a single layer, in line with image_view(); its slice range must
        // not be read as array layers.
        const bool volume = state->shape.dimension == D3D11_RESOURCE_DIMENSION_TEXTURE3D;
        for (std::uint32_t mip = range.first_mip; mip < range.first_mip + (range.mip_count ? range.mip_count : 1);
             ++mip)
            use_general(commands, *state, mip, volume ? 0 : range.first_slice,
                        volume ? 1 : (range.slice_count ? range.slice_count : 1));
    }
}

// On a deferred context this opens a part on first need, so a list without draws or dispatches
// between two closures has no empty part. It returns null when the device is removed or the store
// is missing, and callers then stop.
VkCommandBuffer VulkanDrawState::commands()
{
    if (!m_list)
        return m_device.commands();
    if (!m_part && !m_device.removed()) {
        VulkanListStore *store = m_list->store();
        m_part = store ? store->next_commands(m_device) : VK_NULL_HANDLE;
        // A new part inherits no bindings or dynamic states, so the record of what is bound starts
        // empty again.
        std::memset(&m_recorded, 0, sizeof m_recorded);
    }
    return m_part;
}

// On the immediate context the image is moved at once. For a list the use is only written down,
// because layouts belong to the immediate thread and their state at the time the list runs is not
// known while recording.
void VulkanDrawState::use_general(VkCommandBuffer commands, VulkanResourceState &state, std::uint32_t mip,
                                  std::uint32_t first_layer, std::uint32_t layers)
{
    if (!m_list) {
        m_context.to_general(commands, state, mip, first_layer, layers);
        state.last_use = m_device.recording_serial();
        return;
    }
    // Draws repeat their targets and textures: the last few uses are enough to keep the list short.
    const std::uint32_t n = m_image_uses.size();
    // Looks back over the last 8 entries at most, so the cost stays fixed however long the part
    // is. A use found further back is simply listed a second time.
    for (std::uint32_t i = n > 8 ? n - 8 : 0; i < n; ++i) {
        const VulkanImageUse &u = m_image_uses[i];
        if (u.state == &state && u.mip == mip && u.first_layer == first_layer && u.layers == layers)
            return;
    }
    m_image_uses.push_back({&state, mip, first_layer, layers});
}

void VulkanDrawState::touch(VulkanResourceState &state)
{
    // A list's images are listed by use_general().
    if (!m_list)
        state.last_use = m_device.recording_serial();
}

// Callers must take buffer and offset from here and not from the state, because a list may have
// its own bytes for the buffer. On the immediate context the call also marks the buffer as read by
// the open command buffer, which holds back its reuse after a rename.
VulkanDrawState::BufferSlice VulkanDrawState::buffer_of(VulkanResourceState &state)
{
    if (!m_list) {
        state.last_use = m_device.recording_serial();
        return {state.buffer, state.buffer_offset};
    }
    const u64 key = u64(reinterpret_cast<std::uintptr_t>(&state));
    const u32 slot = m_mapped.find(key);
    // Bytes from map_discard() come first. They belong to the list's store, so they need no entry
    // among the buffer uses that the part checks later.
    if (slot != m_mapped.END)
        return {m_mapped.value(slot).buffer, m_mapped.value(slot).offset};
    // Only a rename on the immediate context changes these two, and the part checks them when it runs.
    const BufferSlice slice{state.buffer, state.buffer_offset};
    const std::uint32_t n = m_buffer_uses.size();
    for (std::uint32_t i = n > 8 ? n - 8 : 0; i < n; ++i)
        if (m_buffer_uses[i].state == &state)
            return slice;
    // Stores the handle and offset as recorded, since these are baked into the part's commands.
    m_buffer_uses.push_back({&state, slice.buffer, slice.offset});
    return slice;
}

// Each call gives a new slice and points the buffer at it. Draws recorded before have the old
// slice in their commands and keep its contents; later draws find the new one in buffer_of(). It
// returns null without a store or without space, and the earlier mapping then stays.
void *VulkanDrawState::map_discard(VulkanResourceState &state)
{
    VulkanListStore *store = m_list ? m_list->store() : nullptr;
    VkBuffer buffer = VK_NULL_HANDLE;
    std::uint64_t offset = 0;
    std::uint8_t *bytes = nullptr;
    if (!store || !store->slice(m_device, state.shape.width, &buffer, &offset, &bytes))
        return nullptr;
    m_mapped.get_or_insert(u64(reinterpret_cast<std::uintptr_t>(&state))) = {buffer, offset};
    return bytes;
}

// Ends the open command buffer and adds a closure that has the immediate context run it, which
// keeps it in order with the calls recorded as closures. Does nothing when no part is open. The
// next draw gets a new part through commands().
void VulkanDrawState::close_part()
{
    if (!m_part)
        return;
    // The pass must end before vkEndCommandBuffer, which is not allowed while one is open.
    end_pass();
    const VkResult result = vkEndCommandBuffer(m_part);
    if (result != VK_SUCCESS) {
        m_device.fail("vkEndCommandBuffer", result);
    } else {
        VulkanListPart part{m_part,
                            m_list->store(),
                            m_list->copy(m_image_uses.data(), m_image_uses.size()),
                            m_image_uses.size(),
                            m_list->copy(m_buffer_uses.data(), m_buffer_uses.size()),
                            m_buffer_uses.size()};
        // The part and its use lists are copied into the recording, because the closure runs long
        // after this function's local and after both arrays are cleared for the next part. The
        // closure itself carries a single pointer.
        const VulkanListPart *kept = m_list->copy(&part, 1);
        if (kept)
            m_list->add([kept](VulkanDeviceContext &c) { c.run_part(*kept); });
    }
    m_part = VK_NULL_HANDLE;
    m_image_uses.clear();
    m_buffer_uses.clear();
    std::memset(&m_recorded, 0, sizeof m_recorded);
}

// Closes the last part, then hands views and framebuffers to the list's store, because its
// commands refer to them until it has run. Layouts, passes and pipelines stay for the next list,
// as they name no resource.
void VulkanDrawState::finish_list()
{
    close_part();
    // Views and framebuffers name objects the list holds, which may go with it: they go to its store, and the
    // sets written with them go too.
    if (!m_views.empty() || !m_framebuffers.empty()) {
        VulkanListStore *store = m_list->store();
        VkDevice vk = m_device.vk();
        for (const auto &entry : m_views) {
            if (store)
                store->views.push_back(entry.value.view);
            else
                vkDestroyImageView(vk, entry.value.view, nullptr);
        }
        for (const FramebufferEntry &f : m_framebuffers) {
            if (store)
                store->framebuffers.push_back(f.framebuffer);
            else
                vkDestroyFramebuffer(vk, f.framebuffer, nullptr);
        }
        m_views.clear();
        m_framebuffers.clear();
    }
    forget_sets();
    m_mapped.clear();
    // dummy_resources() compares command buffer handles, so the old one is dropped here and the
    // next list records a clear of its own.
    m_zero_cleared_in = VK_NULL_HANDLE;
}

// Does nothing when no pass is open, so callers need not check. The pass is ended in the command
// buffer it was begun in, which m_pass_commands remembers.
void VulkanDrawState::end_pass()
{
    if (m_pass_commands)
        vkCmdEndRenderPass(m_pass_commands);
    m_pass_commands = VK_NULL_HANDLE;
    m_pass_framebuffer = VK_NULL_HANDLE;
}

void VulkanDrawState::submitting()
{
    end_pass();
    // Without this, draw() would take a command buffer with a recycled handle for the one it
    // knows, and leave out bindings that the new recording does not have.
    std::memset(&m_recorded, 0, sizeof m_recorded);
}

// Tells draw() whether the open pass may go on as far as sampled textures are concerned. The
// answer is no as soon as one is also a target, or has a subresource in another layout, since
// either calls for a barrier outside the pass. Nothing is changed or recorded.
bool VulkanDrawState::resources_ready(const LayoutEntry &layout, VulkanResourceState *const *targets,
                                      std::uint32_t target_count)
{
    for (std::uint32_t i = 0; i < layout.count; ++i) {
        const LayoutEntry::Binding &b = layout.bindings[i];
        if (b.use.kind != ShaderResourceKind::texture)
            continue;
        // A list's images are all in GENERAL while it runs: only a target read needs the pass to end.
        auto *srv =
            vulkan_exact<VulkanShaderResourceView>(bound.stages[int(b.stage)].resources[b.use.register_index]);
        VulkanResourceState *state = srv ? vulkan_resource_of(srv->resource()) : nullptr;
        if (!state || !state->image)
            continue;
        // Compares whole resources and not subresources. Sampling mip 0 of a texture while drawing
        // to its mip 1 also ends the pass, which costs a little but keeps the test simple.
        for (std::uint32_t t = 0; t < target_count; ++t)
            if (targets[t] == state)
                return false;
        if (m_list)
            continue;
        const CpuViewRange &range = srv->range();
        const bool volume = state->shape.dimension == D3D11_RESOURCE_DIMENSION_TEXTURE3D;
        const std::uint32_t first_layer = volume ? 0 : range.first_slice;
        const std::uint32_t layers = volume ? 1 : (range.slice_count ? range.slice_count : 1);
        // Layouts are stored by subresource, with the mips of one layer together. For 4 mips, mip
        // 1 of layer 2 is at 1 + 2 * 4 = 9.
        for (std::uint32_t mip = range.first_mip; mip < range.first_mip + (range.mip_count ? range.mip_count : 1);
             ++mip)
            for (std::uint32_t layer = first_layer; layer < first_layer + layers; ++layer)
                if (state->layouts[mip + layer * state->shape.mips] != VK_IMAGE_LAYOUT_GENERAL)
                    return false;
    }
    return true;
}

// Looks the bound state up by its key and builds a pipeline from the same state on a miss.
// Anything new that goes into the pipeline must go into the key too, or a draw would get a
// pipeline made for other state. `pass` needs no place in it, because formats, depth and samples,
// which choose the pass, are there.
VkPipeline VulkanDrawState::graphics_pipeline(const LayoutEntry &layout, const VulkanShaderCode *vs,
                                              const VulkanShaderCode *ps, const VkFormat *formats,
                                              std::uint32_t colour_count, VkFormat depth, std::uint32_t samples,
                                              VkRenderPass pass)
{
    auto *input = vulkan_exact<VulkanInputLayout>(bound.input_layout);
    auto *rasterizer = vulkan_exact<VulkanRasterizerState>(bound.rasterizer);
    auto *depth_stencil = vulkan_exact<VulkanDepthStencilState>(bound.depth_stencil_state);
    auto *blend = vulkan_exact<VulkanBlendState>(bound.blend);
    // Hashed and compared by its bytes: padding included, so all of it starts zero.
    PipelineEntry::Key key;
    std::memset(&key, 0, sizeof key);
    key.shaders[0] = vs->id;
    key.shaders[1] = ps ? ps->id : 0;
    key.input_layout = input ? input->id : 0;
    key.rasterizer = rasterizer ? rasterizer->id : 0;
    key.depth_stencil = depth_stencil ? depth_stencil->id : 0;
    key.blend = blend ? blend->id : 0;
    key.topology = bound.topology;
    key.colour_count = colour_count;
    std::memcpy(key.formats, formats, colour_count * sizeof *formats);
    key.depth = depth;
    key.samples = samples;
    key.sample_mask = bound.sample_mask;
    // Only strides of slots that the input layout reads are entered. A leftover stride in another
    // slot would otherwise make a second, identical pipeline.
    if (input)
        for (std::uint32_t i = 0; i < input->input.count; ++i)
            key.strides[input->input.attributes[i].slot] = bound.strides[input->input.attributes[i].slot];
    key.layout = &layout;
    const std::uint64_t hash = hash_of(key);
    const u32 slot = m_pipeline_index.find(hash);
    if (slot != m_pipeline_index.END) {
        PipelineEntry *found = m_pipelines[m_pipeline_index.value(slot)];
        // The whole key is compared after the hash matches, padding included, which works because
        // both copies began as zeroed memory.
        if (std::memcmp(&found->key, &key, sizeof key) == 0)
            return found->pipeline;
    }

    VkPrimitiveTopology topology;
    if (!vulkan_topology(bound.topology, &topology)) {
        skip_draw("Draw", "no primitive topology the Vulkan device draws is set");
        return VK_NULL_HANDLE;
    }
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                 nullptr,
                 0,
                 VK_SHADER_STAGE_VERTEX_BIT,
                 vs->module,
                 vs->entry_point,
                 nullptr};
    if (ps)
        stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                     nullptr,
                     0,
                     VK_SHADER_STAGE_FRAGMENT_BIT,
                     ps->module,
                     ps->entry_point,
                     nullptr};
    VkVertexInputBindingDescription vertex_bindings[D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT];
    VkVertexInputAttributeDescription attributes[D3D11_IA_VERTEX_INPUT_STRUCTURE_ELEMENT_COUNT];
    std::uint32_t binding_count = 0, attribute_count = 0;
    if (input) {
        std::uint32_t slots_seen = 0;
        for (std::uint32_t i = 0; i < input->input.count; ++i) {
            const VulkanVertexAttribute &a = input->input.attributes[i];
            attributes[attribute_count++] = {a.location, a.slot, a.format, a.offset};
            // Several attributes may read one slot, but Vulkan wants one binding description for
            // each. With attributes in slots 0, 0 and 1 the mask goes from 1 to 3 and two bindings
            // are made for three attributes. The API has 32 slots, one for each bit.
            if (slots_seen & (1u << a.slot))
                continue;
            slots_seen |= 1u << a.slot;
            vertex_bindings[binding_count++] = {a.slot, bound.strides[a.slot],
                                                input->input.slot_per_instance[a.slot] ? VK_VERTEX_INPUT_RATE_INSTANCE
                                                                                       : VK_VERTEX_INPUT_RATE_VERTEX};
        }
    }
    VkPipelineVertexInputStateCreateInfo vertex_input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO,
                                                      nullptr,
                                                      0,
                                                      binding_count,
                                                      vertex_bindings,
                                                      attribute_count,
                                                      attributes};
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO,
                                                    nullptr, 0, topology, VK_FALSE};
    // One viewport and one scissor, with null pointers because both are dynamic; draw() sets the
    // first of each.
    VkPipelineViewportStateCreateInfo viewport{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, nullptr, 0, 1, nullptr, 1, nullptr};
    const VkPipelineRasterizationStateCreateInfo raster =
        vulkan_rasterization(rasterizer ? rasterizer->desc() : default_rasterizer_desc());
    const VkSampleMask sample_mask = bound.sample_mask;
    const D3D11_BLEND_DESC blend_desc = blend ? blend->desc() : default_blend_desc();
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO,
                                                     nullptr,
                                                     0,
                                                     VkSampleCountFlagBits(samples),
                                                     VK_FALSE,
                                                     0.0f,
                                                     &sample_mask,
                                                     blend_desc.AlphaToCoverageEnable ? VK_TRUE : VK_FALSE,
                                                     VK_FALSE};
    const VkPipelineDepthStencilStateCreateInfo depth_state =
        vulkan_depth_stencil(depth_stencil ? depth_stencil->desc() : default_depth_stencil_desc());
    VkPipelineColorBlendAttachmentState blends[D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT];
    // One entry for each slot up to the last bound, gaps included, since Vulkan wants as many as
    // the subpass has colour attachments.
    for (std::uint32_t i = 0; i < colour_count; ++i)
        blends[i] = vulkan_blend_attachment(blend_desc, i);
    VkPipelineColorBlendStateCreateInfo colour{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO,
                                               nullptr,
                                               0,
                                               VK_FALSE,
                                               VK_LOGIC_OP_COPY,
                                               colour_count,
                                               blends,
                                               {0, 0, 0, 0}};
    // State that tends to change from draw to draw is kept out of the pipeline, so a new blend
    // factor or stencil reference needs a command and no new pipeline. The list is the same for
    // all graphics pipelines, so values already set stay valid when the pipeline changes.
    const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                             VK_DYNAMIC_STATE_BLEND_CONSTANTS, VK_DYNAMIC_STATE_STENCIL_REFERENCE};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, nullptr, 0, 4,
                                             dynamic_states};
    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    // Without a pixel shader the vertex stage stands alone, as in a depth-only pass.
    info.stageCount = ps ? 2 : 1;
    info.pStages = stages;
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth_state;
    info.pColorBlendState = &colour;
    info.pDynamicState = &dynamic;
    info.layout = layout.pipeline_layout;
    info.renderPass = pass;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // A failure returns before anything is stored, so the next draw with this state tries again.
    const VkResult result = vkCreateGraphicsPipelines(m_device.vk(), m_cache, 1, &info, nullptr, &pipeline);
    if (result != VK_SUCCESS) {
        m_device.fail("vkCreateGraphicsPipelines", result);
        return VK_NULL_HANDLE;
    }
    ++m_counters.pipelines;
    auto *entry = m_device.allocator().make_new<PipelineEntry>();
    std::memcpy(&entry->key, &key, sizeof key);
    entry->pipeline = pipeline;
    if (slot == m_pipeline_index.END)
        m_pipeline_index.get_or_insert(hash) = m_pipelines.size();
    m_pipelines.push_back(entry);
    return pipeline;
}

// Everything that can be looked up or made comes first, then barriers, then descriptors and
// buffers, and the pass begins only after the last check that can skip the draw. The open pass is
// continued when targets and textures allow it.
void VulkanDrawState::draw(const char *call, bool indexed, std::uint32_t count, std::uint32_t instances,
                           std::uint32_t first, std::int32_t base_vertex, std::uint32_t first_instance)
{
    if (m_device.removed() || count == 0 || instances == 0)
        return;
    collect();
    const VulkanStageBindings *stages = bound.stages;
    if (stages[int(ShaderStage::hull)].shader || stages[int(ShaderStage::domain)].shader ||
        stages[int(ShaderStage::geometry)].shader) {
        skip_draw(call, "hull, domain and geometry shaders are not offered by the Vulkan device");
        return;
    }
    const VulkanShaderCode *vs = vulkan_shader_code(stages[int(ShaderStage::vertex)].shader);
    const VulkanShaderCode *ps = vulkan_shader_code(stages[int(ShaderStage::pixel)].shader);
    if (!vs) {
        skip_draw(call, "no vertex shader bound");
        return;
    }
    if (bound.viewport_count == 0) {
        skip_draw(call, "no viewport set");
        return;
    }
    // The targets: colour slots up to the last one bound, and the depth-stencil view.
    VkFormat formats[D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT] = {};
    VkImageView views[D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT + 1];
    VulkanResourceState *targets[D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT + 1];
    CpuViewRange ranges[D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT + 1];
    std::uint32_t colour_count = 0, view_count = 0, samples = 0, width = 0, height = 0, layers = 1;
    // Takes one target's view. The first target sets the framebuffer's size, sample count and
    // layers; the size is that of its mip, so 1024x512 at mip 3 gives 128x64, and a side that
    // shifts to 0 becomes 1. The view is stored at view_count, and the caller raises the count
    // afterwards.
    const auto take = [&](IUnknown *object, const VulkanResourceState *state, const CpuViewRange &range) {
        if (!state || !state->image || state->shape.dimension == D3D11_RESOURCE_DIMENSION_TEXTURE3D)
            return false;
        const std::uint32_t w = state->shape.width >> range.first_mip, h = state->shape.height >> range.first_mip;
        if (view_count == 0) {
            width = w ? w : 1;
            height = h ? h : 1;
            samples = state->shape.samples;
            layers = range.slice_count ? range.slice_count : 1;
        }
        const VkImageAspectFlags aspects = state->aspects;
        views[view_count] = image_view(object, *state, range,
                                       layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D, aspects);
        return views[view_count] != VK_NULL_HANDLE;
    };
    for (std::uint32_t i = 0; i < D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT; ++i) {
        auto *rtv = vulkan_exact<VulkanRenderTargetView>(bound.render_targets[i]);
        if (!rtv)
            continue;
        VulkanResourceState *state = vulkan_resource_of(rtv->resource());
        if (!take(rtv, state, rtv->range())) {
            skip_draw(call, "a render target that is not a 2D texture");
            return;
        }
        formats[i] = vulkan_format(rtv->range().format);
        targets[view_count] = state;
        ranges[view_count++] = rtv->range();
        // With slots 0 and 2 bound, colour_count is 3 and view_count is 2. formats[1] stays
        // undefined, and render_pass() turns that into an unused reference.
        colour_count = i + 1;
    }
    VkFormat depth = VK_FORMAT_UNDEFINED;
    if (auto *dsv = vulkan_exact<VulkanDepthStencilView>(bound.depth_stencil)) {
        VulkanResourceState *state = vulkan_resource_of(dsv->resource());
        if (!take(dsv, state, dsv->range())) {
            skip_draw(call, "a depth-stencil view that is not of a 2D texture");
            return;
        }
        // The image's own format is used, as image_view() does for depth, so that pass and view
        // agree.
        depth = state->vk_format;
        targets[view_count] = state;
        ranges[view_count++] = dsv->range();
    }
    if (view_count == 0) {
        skip_draw(call, "no render target or depth-stencil view bound");
        return;
    }
    const VulkanShaderCode *codes[2] = {vs, ps};
    const LayoutEntry *layout = layout_for(codes, 2, false);
    // Each step needs the result of the one before, and null is passed down the chain, so a
    // failure at any point ends at the check of `commands` below.
    VkRenderPass pass = layout ? render_pass(formats, colour_count, depth, samples) : VK_NULL_HANDLE;
    VkFramebuffer target = pass ? framebuffer(pass, views, view_count, width, height, layers) : VK_NULL_HANDLE;
    VkPipeline pipeline =
        target ? graphics_pipeline(*layout, vs, ps, formats, colour_count, depth, samples, pass) : VK_NULL_HANDLE;
    // dummy_resources() may end the open pass and may open a list's part. It has to run before
    // `continuing` is worked out, which reads both.
    VkCommandBuffer commands = pipeline && dummy_resources() ? this->commands() : VK_NULL_HANDLE;
    if (!commands)
        return;
    // Draws to the targets of the open pass continue it while what they read needs no barrier.
    const bool continuing =
        m_pass_commands == commands && m_pass_framebuffer == target && resources_ready(*layout, targets, view_count);
    if (!continuing) {
        // The barriers and layout changes from here on are not allowed inside the pass, because
        // render_pass() declares no dependencies for it. When the pass continues,
        // resources_ready() has found that none are needed.
        m_context.order_work(commands); // ends an open pass
        for (std::uint32_t i = 0; i < view_count; ++i)
            use_general(commands, *targets[i], ranges[i].first_mip, ranges[i].first_slice,
                        ranges[i].slice_count ? ranges[i].slice_count : 1);
        prepare_resources(commands, *layout);
    }
    for (std::uint32_t i = 0; i < view_count; ++i)
        touch(*targets[i]);
    if (!bind_descriptors(call, commands, *layout, VK_PIPELINE_BIND_POINT_GRAPHICS))
        return;
    // Each field changes right beside the command it stands for. If the draw is skipped further
    // down, the record still says what the command buffer really has bound.
    Recorded &r = m_recorded;
    const bool fresh = r.commands != commands; // nothing bound yet in this command buffer
    if (fresh) {
        std::memset(&r, 0, sizeof r);
        r.commands = commands;
    }
    // Vertex and index buffers.
    if (auto *input = vulkan_exact<VulkanInputLayout>(bound.input_layout)) {
        std::uint32_t slots_seen = 0;
        for (std::uint32_t i = 0; i < input->input.count; ++i) {
            const std::uint32_t slot = input->input.attributes[i].slot;
            if (slots_seen & (1u << slot))
                continue;
            slots_seen |= 1u << slot;
            VulkanResourceState *state = vulkan_resource_of(bound.vertex_buffers[slot]);
            const BufferSlice slice = state ? buffer_of(*state) : BufferSlice{};
            if (!slice.buffer) {
                skip_draw(call, "an input slot the vertex shader reads has no vertex buffer");
                return;
            }
            // The slice's place in the Vulkan buffer is added to the D3D11 offset, so a renamed
            // buffer is noticed here even when `bound` has not changed.
            const VkDeviceSize offset = slice.offset + bound.offsets[slot];
            if (r.vertex_buffers[slot] != slice.buffer || r.vertex_offsets[slot] != offset) {
                vkCmdBindVertexBuffers(commands, slot, 1, &slice.buffer, &offset);
                r.vertex_buffers[slot] = slice.buffer;
                r.vertex_offsets[slot] = offset;
            }
        }
    }
    if (indexed) {
        VulkanResourceState *state = vulkan_resource_of(bound.index_buffer);
        const BufferSlice slice = state ? buffer_of(*state) : BufferSlice{};
        if (!slice.buffer) {
            skip_draw(call, "no index buffer bound");
            return;
        }
        const VkIndexType type =
            bound.index_format == DXGI_FORMAT_R16_UINT ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32;
        const VkDeviceSize offset = slice.offset + bound.index_offset;
        if (r.index_buffer != slice.buffer || r.index_offset != offset || r.index_type != type) {
            vkCmdBindIndexBuffer(commands, slice.buffer, offset, type);
            r.index_buffer = slice.buffer;
            r.index_offset = offset;
            r.index_type = type;
        }
    }
    // Binding sets and buffers before the pass is valid, since bindings belong to the command
    // buffer. Beginning this late means that the checks above cannot leave an empty pass behind.
    if (!continuing) {
        VkRenderPassBeginInfo begin{
            VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, pass, target, {{0, 0}, {width, height}}, 0, nullptr};
        vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
        m_pass_commands = commands;
        m_pass_framebuffer = target;
    }
    if (r.pipeline != pipeline) {
        vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        r.pipeline = pipeline;
    }
    // The API's y runs down from the viewport's top: a negative height flips Vulkan's.
    const D3D11_VIEWPORT &v = bound.viewports[0];
    // A viewport from y 0 with height 720 becomes y 720 with height -720. Only the first viewport
    // is used, as the pipeline declares one.
    const VkViewport viewport{v.TopLeftX, v.TopLeftY + v.Height, v.Width, -v.Height, v.MinDepth, v.MaxDepth};
    if (fresh || std::memcmp(&r.viewport, &viewport, sizeof viewport) != 0) {
        vkCmdSetViewport(commands, 0, 1, &viewport);
        r.viewport = viewport;
    }
    auto *rasterizer = vulkan_exact<VulkanRasterizerState>(bound.rasterizer);
    // The pipeline's scissor is in force at all times, so a disabled D3D11 scissor test is
    // expressed as a rectangle over the whole target.
    VkRect2D scissor{{0, 0}, {width, height}};
    if (rasterizer && rasterizer->desc().ScissorEnable) {
        const D3D11_RECT rect = bound.scissor_count ? bound.scissors[0] : D3D11_RECT{0, 0, 0, 0};
        // Vulkan rejects negative offsets, so the rectangle is clipped to the target. On 1280x720,
        // a rectangle from (-10, 5) to (2000, 400) becomes offset (0, 5) with extent 1280x395. One
        // with its sides swapped becomes empty. With the test enabled and no rectangle set,
        // nothing is drawn.
        const std::int32_t left = rect.left < 0 ? 0 : rect.left, top = rect.top < 0 ? 0 : rect.top;
        const std::int32_t right = rect.right > std::int32_t(width) ? std::int32_t(width) : rect.right;
        const std::int32_t bottom = rect.bottom > std::int32_t(height) ? std::int32_t(height) : rect.bottom;
        scissor = {{left, top},
                   {std::uint32_t(right > left ? right - left : 0), std::uint32_t(bottom > top ? bottom - top : 0)}};
    }
    if (fresh || std::memcmp(&r.scissor, &scissor, sizeof scissor) != 0) {
        vkCmdSetScissor(commands, 0, 1, &scissor);
        r.scissor = scissor;
    }
    if (fresh || std::memcmp(r.blend, bound.blend_factor, sizeof r.blend) != 0) {
        vkCmdSetBlendConstants(commands, bound.blend_factor);
        std::memcpy(r.blend, bound.blend_factor, sizeof r.blend);
    }
    if (fresh || r.stencil_ref != bound.stencil_ref) {
        vkCmdSetStencilReference(commands, VK_STENCIL_FACE_FRONT_AND_BACK, bound.stencil_ref);
        r.stencil_ref = bound.stencil_ref;
    }
    // `first` is the first index for an indexed draw and the first vertex otherwise; base_vertex
    // has a meaning in the indexed case only.
    if (indexed)
        vkCmdDrawIndexed(commands, count, instances, first, base_vertex, first_instance);
    else
        vkCmdDraw(commands, count, instances, first, first_instance);
}

// Follows draw() without targets or a pass: layout, pipeline, barriers, descriptors, dispatch.
// Work sizes of zero return quietly, and failures come before the dispatch is recorded.
void VulkanDrawState::dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z)
{
    const char *call = "Dispatch";
    if (m_device.removed() || x == 0 || y == 0 || z == 0)
        return;
    collect();
    const VulkanShaderCode *cs = vulkan_shader_code(bound.stages[int(ShaderStage::compute)].shader);
    if (!cs) {
        skip_draw(call, "no compute shader bound");
        return;
    }
    const LayoutEntry *layout = layout_for(&cs, 1, true);
    if (!layout)
        return;
    // Hashed and compared by its bytes: padding included, so all of it starts zero.
    PipelineEntry::Key key;
    std::memset(&key, 0, sizeof key);
    key.shaders[0] = cs->id;
    // Tells this key from a graphics one in the shared index as well: layouts for dispatches list
    // compute bindings or, when empty, come from another hash seed.
    key.layout = layout;
    const std::uint64_t hash = hash_of(key);
    VkPipeline pipeline = VK_NULL_HANDLE;
    const u32 slot = m_pipeline_index.find(hash);
    if (slot != m_pipeline_index.END &&
        std::memcmp(&m_pipelines[m_pipeline_index.value(slot)]->key, &key, sizeof key) == 0)
        pipeline = m_pipelines[m_pipeline_index.value(slot)]->pipeline;
    if (!pipeline) {
        VkComputePipelineCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                      nullptr,
                      0,
                      VK_SHADER_STAGE_COMPUTE_BIT,
                      cs->module,
                      cs->entry_point,
                      nullptr};
        info.layout = layout->pipeline_layout;
        const VkResult result = vkCreateComputePipelines(m_device.vk(), m_cache, 1, &info, nullptr, &pipeline);
        if (result != VK_SUCCESS) {
            m_device.fail("vkCreateComputePipelines", result);
            return;
        }
        ++m_counters.pipelines;
        auto *entry = m_device.allocator().make_new<PipelineEntry>();
        std::memcpy(&entry->key, &key, sizeof key);
        entry->pipeline = pipeline;
        if (slot == m_pipeline_index.END)
            m_pipeline_index.get_or_insert(hash) = m_pipelines.size();
        m_pipelines.push_back(entry);
    }
    // The empty slots' image is cleared before the barrier that orders it before the dispatch.
    VkCommandBuffer commands = dummy_resources() ? this->commands() : VK_NULL_HANDLE;
    if (!commands)
        return;
    // Ends an open pass, inside which a dispatch is not allowed, and orders this work after what
    // came before. The layout changes follow it, before anything is bound.
    m_context.order_work(commands);
    prepare_resources(commands, *layout);
    if (!bind_descriptors(call, commands, *layout, VK_PIPELINE_BIND_POINT_COMPUTE))
        return;
    // Bound on each dispatch and not noted in m_recorded. Vulkan keeps a separate pipeline for
    // compute, so the graphics pipeline noted there is still bound for the next draw.
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdDispatch(commands, x, y, z);
}

// Asks for the size first, then for the bytes. If the cache grew in between, the second call
// reports incomplete data, which counts as false; `out` has been resized by then, so its contents
// must not be used.
bool VulkanDrawState::pipeline_cache_data(Array<std::uint8_t> &out)
{
    size_t size = 0;
    if (vkGetPipelineCacheData(m_device.vk(), m_cache, &size, nullptr) != VK_SUCCESS)
        return false;
    out.resize(u32(size));
    return vkGetPipelineCacheData(m_device.vk(), m_cache, &size, out.data()) == VK_SUCCESS;
}

bool VulkanDrawState::load_pipeline_cache(const void *bytes, std::size_t size)
{
    // Vulkan checks the header (vendor, device, cache id) and starts empty on a mismatch; the bytes are game data
    // only in the sense of a file the engine wrote itself.
    VkPipelineCacheCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO, nullptr, 0, size, bytes};
    VkPipelineCache loaded = VK_NULL_HANDLE;
    if (vkCreatePipelineCache(m_device.vk(), &info, nullptr, &loaded) != VK_SUCCESS)
        return false;
    // Merging adds the loaded pipelines to those m_cache has gathered so far, and m_cache keeps
    // its handle. The loaded cache is only a carrier and is destroyed straight after.
    vkMergePipelineCaches(m_device.vk(), m_cache, 1, &loaded);
    vkDestroyPipelineCache(m_device.vk(), loaded, nullptr);
    return true;
}

// Both kinds of context reach their bound state through m_bound, which points into the draw state.
// The recording has to exist before a deferred draw state, which is given a pointer to it.
VulkanDeviceContext::VulkanDeviceContext(VulkanDevice &device, bool deferred)
    : m_device(device), m_maps(device.allocator()), m_deferred(deferred)
{
    if (!deferred) {
        m_draw = device.allocator().make_new<VulkanDrawState>(device, *this);
        m_bound = &m_draw->bound;
        return;
    }
    // A deferred context may live and die on any thread: its draw state goes to the device, which keeps it (its
    // pipelines, layouts and render passes) as long as lists recorded with it may run.
    device.AddRef();
    m_recording = device.allocator().make_new<VulkanCommandRecording>(device, device.allocator());
    m_draw = device.allocator().make_new<VulkanDrawState>(device, *this, m_recording);
    m_bound = &m_draw->bound;
}

// The order matters for a deferred context: finish_list() uses the recording and its store, so the
// recording is deleted afterwards. The draw state then outlives it with a stale m_list, which its
// destructor does not touch.
VulkanDeviceContext::~VulkanDeviceContext()
{
    if (!m_deferred) {
        m_device.allocator().make_delete(m_draw);
        return;
    }
    // A recording never finished: what its draws made goes back with its store.
    m_draw->finish_list();
    m_device.allocator().make_delete(m_recording);
    m_device.keep_until_end(m_draw);
}

bool VulkanDeviceContext::usable() const
{
    return m_draw && m_bound;
}

// Reaches the immediate context's draw state only. Once the device has no context there is nothing
// to empty, and the call does nothing.
void vulkan_device_forget(VulkanDevice &device, IUnknown *object, CpuObjectKind kind)
{
    if (VulkanDrawState *state = device.draw_state())
        state->forget(object, kind);
}

VulkanDrawState *VulkanDevice::draw_state()
{
    return m_context ? &m_context->draw_state() : nullptr;
}

} // namespace ironfern
