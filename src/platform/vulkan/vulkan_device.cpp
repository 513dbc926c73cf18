/*
 * Implements the Direct3D 11 device interface on Vulkan, from device creation to teardown. Create
 * calls are checked first, then storage is made and filled through a separate upload command
 * buffer, guarded by its own lock. The context's work is recorded in one open command buffer;
 * submit() sends the uploads, chained lists and open buffer in that order under one rising serial
 * and a fence. That serial ties the rest together: handles are destroyed, and command buffers,
 * fences and list stores reused, once the serial that last used them has completed. A shared
 * reference count on the device ends both it and its immediate context.
 */
#include "platform/vulkan/vulkan_device.h"

#include "foundation/allocator.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "platform/d3d11/dxgi_format_table.h"
#include "platform/d3d11/dxgi_types.h"
#include "platform/vulkan/vulkan_device_context.h"
#include "platform/vulkan/vulkan_draw_state.h"
#include "platform/vulkan/vulkan_formats.h"
#include "platform/vulkan/vulkan_instance.h"
#include "platform/vulkan/vulkan_list_store.h"
#include "platform/vulkan/vulkan_query.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ironfern {

namespace {

constexpr const char *k_vulkan_category = "Vulkan";

// Depth-stencil formats must name both aspects in barriers and clears, or the stencil half would
// be left out of them. Formats not listed here fall through to colour, so a new depth format needs
// its own case.
VkImageAspectFlags aspects_of(VkFormat format)
{
    switch (format) {
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT: return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_D32_SFLOAT: return VK_IMAGE_ASPECT_DEPTH_BIT;
    default: return VK_IMAGE_ASPECT_COLOR_BIT;
    }
}

// Gives the bytes a resource takes when its subresources are packed one after another, mips inside
// slices. This must agree with VulkanResourceState::subresource(), whose offsets index into memory
// of this size. For a 4x4 texture with 3 mips, 4 bytes a texel and unpadded rows, the sum is 64 +
// 16 + 4 = 84. Samples are not counted; create_resource() multiplies them in.
std::uint64_t host_layout_size(const ResourceShape &shape)
{
    if (shape.dimension == D3D11_RESOURCE_DIMENSION_BUFFER)
        return shape.width;
    std::uint64_t total = 0;
    for (std::uint32_t slice = 0; slice < shape.slices; ++slice)
        for (std::uint32_t mip = 0; mip < shape.mips; ++mip) {
            // A shift that reaches zero is raised to 1, since a small side stops shrinking while
            // the longer one goes on: 8x2 gives levels 8x2, 4x1, 2x1 and 1x1.
            const std::uint32_t w = shape.width >> mip ? shape.width >> mip : 1;
            const std::uint32_t h = shape.height >> mip ? shape.height >> mip : 1;
            const std::uint32_t d = shape.depth >> mip ? shape.depth >> mip : 1;
            total += format_row_bytes(shape.format, w) * format_row_count(shape.format, h) * d;
        }
    return total;
}

} // namespace

// Finds where a subresource lies in the packed host layout and how large it is. Indices run
// through the mips of one slice before the next slice, so with 3 mips index 5 is mip 2 of layer 1.
// The shape must have at least one mip, because the index is divided by that count.
VulkanSubresource VulkanResourceState::subresource(std::uint32_t index) const
{
    VulkanSubresource s{};
    // A buffer is treated as a single row holding all its bytes, so the index is ignored and the
    // offset stays 0.
    if (shape.dimension == D3D11_RESOURCE_DIMENSION_BUFFER) {
        s.width = shape.width;
        s.height = s.depth = s.rows = 1;
        s.row_pitch = s.slice_pitch = s.size = shape.width;
        return s;
    }
    s.mip = index % shape.mips;
    s.layer = index / shape.mips;
    std::uint64_t offset = 0;
    // Walks from subresource 0 up to and including the wanted one, adding sizes as it goes. The
    // fields are overwritten at each step, so the last pass leaves those of the wanted
    // subresource. The offset is stored before its own size is added, which makes it the sum of
    // the sizes before it.
    for (std::uint32_t i = 0; i <= index; ++i) {
        const std::uint32_t mip = i % shape.mips;
        s.width = shape.width >> mip ? shape.width >> mip : 1;
        s.height = shape.height >> mip ? shape.height >> mip : 1;
        s.depth = shape.depth >> mip ? shape.depth >> mip : 1;
        s.rows = format_row_count(shape.format, s.height);
        s.row_pitch = format_row_bytes(shape.format, s.width);
        s.slice_pitch = s.row_pitch * s.rows;
        s.size = s.slice_pitch * s.depth;
        s.offset = offset;
        offset += s.size;
    }
    return s;
}

// The settings are created on first use and shared by the whole process. The returned reference is
// mutable, and vulkan_create_device() reads it on each call.
VulkanDeviceSettings &vulkan_device_settings()
{
    static VulkanDeviceSettings settings;
    return settings;
}

void vulkan_device_track(VulkanDevice &device, CpuObjectKind kind, std::uint64_t bytes, int change)
{
    device.track(kind, bytes, change);
}

void vulkan_device_destroy(VulkanDevice &device, void *block)
{
    device.destroy_block(block);
}

ID3D11Device *vulkan_device_interface(VulkanDevice &device)
{
    return &device;
}

// Releases all that a resource state holds. Handles go through VulkanDevice::retire() with the
// state's last_use, so submitted work can finish with them first. The handles and the layout array
// are cleared afterwards, so a second call finds nothing left to release.
void vulkan_device_retire(VulkanDevice &device, VulkanResourceState &state)
{
    for (std::uint32_t i = 0; i < state.pending_stencil_count; ++i)
        device.retire(state.pending_stencil[i].buffer, VK_NULL_HANDLE, state.pending_stencil[i].memory, state.last_use);
    state.pending_stencil_count = 0;
    if (state.layouts)
        device.allocator().deallocate(state.layouts);
    state.layouts = nullptr;
    // A constant_chunk other than ~0u means the draw state handed out this buffer's storage, so it
    // goes back there. Buffer and memory are then cleared to keep the retire() call below from
    // destroying storage that this resource does not own.
    if (state.constant_chunk != ~0u) {
        if (VulkanDrawState *draw = device.draw_state())
            draw->release_constants(state);
        state.buffer = VK_NULL_HANDLE;
        state.memory = {};
    }
    device.retire(state.buffer, state.image, state.memory, state.last_use);
    state.buffer = VK_NULL_HANDLE;
    state.image = VK_NULL_HANDLE;
}

// Returns the state inside the object, not a copy, so it lives only as long as the resource. The
// result is null for a null pointer and for a resource that matches none of the four types.
VulkanResourceState *vulkan_resource_of(ID3D11Resource *resource)
{
    if (!resource)
        return nullptr;
    if (auto *b = vulkan_exact<VulkanBuffer>(resource))
        return &b->state;
    if (auto *t = vulkan_exact<VulkanTexture2D>(resource))
        return &t->state;
    if (auto *t = vulkan_exact<VulkanTexture3D>(resource))
        return &t->state;
    if (auto *t = vulkan_exact<VulkanTexture1D>(resource))
        return &t->state;
    return nullptr;
}

// Returns false and leaves the output untouched for a resource this backend did not make. The
// constructor registers this function as a shape source, so it must cope with foreign resources.
bool vulkan_resource_shape(ID3D11Resource *resource, ResourceShape *out)
{
    const VulkanResourceState *state = vulkan_resource_of(resource);
    if (!state)
        return false;
    *out = state->shape;
    return true;
}

// Records a full barrier that moves a single-level, single-layer colour image between layouts. The
// range covers mip 0 of layer 0 and nothing else. It waits for all earlier commands and blocks all
// later ones, so callers need not say which stages touch the image. Tracked layouts are not
// updated here.
void color_layout_barrier(VkCommandBuffer commands, VkImage image, VkImageLayout from, VkImageLayout to)
{
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &barrier);
}

// The dynamic cast gives null for a null pointer or for a device of another backend, so callers
// can use it as a test.
VulkanDevice *vulkan_device_of(ID3D11Device *device)
{
    return dynamic_cast<VulkanDevice *>(device);
}

VulkanDevice::VulkanDevice(Allocator &allocator, const VulkanDeviceSettings &settings, D3D_FEATURE_LEVEL level)
    : m_allocator(allocator), m_settings(settings), m_level(level), m_in_flight(allocator), m_free_commands(allocator),
      m_free_fences(allocator), m_retired(allocator), m_chain(allocator), m_chain_own_in_flight(allocator),
      m_chain_serials(allocator), m_submitting(allocator), m_list_stores(allocator), m_kept_states(allocator),
      m_upload_free(allocator)
{
    add_resource_shape_source(vulkan_resource_shape);
}

// Makes the Vulkan device, queue, pools and helper objects. On failure it returns false with a
// reason and leaves what it has already made in the members; the caller then releases the device,
// and the destructor tests each member before destroying it.
bool VulkanDevice::start(const VulkanAdapterInfo &adapter, const char **out_reason)
{
    // A family of ~0u marks an adapter without a usable queue. It has to be caught before the
    // value goes into the queue create info as an index.
    if (adapter.graphics_queue_family == ~0u) {
        *out_reason = "no queue family with graphics and transfer";
        return false;
    }
    m_physical = adapter.physical_device;
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{
        VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, adapter.graphics_queue_family, 1, &priority};
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    // Swap chains on windows, where the instance can make surfaces and the driver can present.
    const char *swapchain_extension = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    if (vulkan_surfaces_enabled()) {
        VkExtensionProperties offered[256];
        std::uint32_t count = 256;
        // VK_INCOMPLETE is a positive result and means the driver has more than 256 extensions.
        // The entries that did fit are still valid, so any result that is not negative is
        // searched.
        if (vkEnumerateDeviceExtensionProperties(m_physical, nullptr, &count, offered) >= 0)
            for (std::uint32_t i = 0; i < count && !m_swapchains; ++i)
                m_swapchains = std::strcmp(offered[i].extensionName, swapchain_extension) == 0;
    }
    // The extension is enabled only when it was found, because vkCreateDevice fails on an
    // extension the driver does not offer.
    if (m_swapchains) {
        info.enabledExtensionCount = 1;
        info.ppEnabledExtensionNames = &swapchain_extension;
    }
    if (vkCreateDevice(m_physical, &info, nullptr, &m_device) != VK_SUCCESS) {
        *out_reason = "vkCreateDevice failed";
        return false;
    }
    vkGetDeviceQueue(m_device, adapter.graphics_queue_family, 0, &m_queue);
    m_queue_family = adapter.graphics_queue_family;
    // Buffers are reset one by one in begin_commands(), which Vulkan allows only for pools created
    // with this flag.
    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                 VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, adapter.graphics_queue_family};
    // Vulkan requires that a command pool and its buffers be used by one thread at a time. Uploads
    // can be recorded by threads creating resources, so they get a pool of their own, used under
    // m_upload_lock.
    if (vkCreateCommandPool(m_device, &pool, nullptr, &m_pool) != VK_SUCCESS ||
        vkCreateCommandPool(m_device, &pool, nullptr, &m_upload_pool) != VK_SUCCESS) {
        *out_reason = "vkCreateCommandPool failed";
        return false;
    }
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(m_physical, &memory);
    m_memory = m_allocator.make_new<VulkanMemory>(m_allocator, m_device, memory, m_settings.block_size);
    m_timestamps =
        m_allocator.make_new<VulkanTimestamps>(m_allocator, m_device, m_physical, adapter.graphics_queue_family);
    // The context comes last because it is given the whole device, which by now has its queue,
    // pools and memory. Until this line m_context is null, which is why other methods test it.
    m_context = m_allocator.make_new<VulkanDeviceContext>(*this);
    return true;
}

// Waits for the queue to go idle, then destroys children before the device, as Vulkan requires.
// Release() has already deleted the immediate context by this point. A device whose start() failed
// also comes through here, hence the null tests.
VulkanDevice::~VulkanDevice()
{
    if (m_device) {
        vkDeviceWaitIdle(m_device);
        for (VulkanDrawState *state : m_kept_states)
            m_allocator.make_delete(state);
        for (VulkanListStore *store : m_list_stores) {
            store->destroy(*this);
            m_allocator.make_delete(store);
        }
        collect();
        // collect() goes by m_completed, which may lag behind although the GPU is idle, so entries
        // can remain. Their handles are destroyed directly, before m_memory is deleted.
        for (const Retired &r : m_retired) {
            vkDestroyBuffer(m_device, r.buffer, nullptr);
            vkDestroyImage(m_device, r.image, nullptr);
        }
        // Command buffers are not freed one by one, since destroying their pools below frees them.
        // Fences have no pool and must be destroyed singly, both those in flight and those waiting
        // for reuse.
        for (const Submission &s : m_in_flight)
            vkDestroyFence(m_device, s.fence, nullptr);
        for (VkFence fence : m_free_fences)
            vkDestroyFence(m_device, fence, nullptr);
    }
    if (m_memory)
        m_allocator.make_delete(m_memory);
    if (m_timestamps)
        m_allocator.make_delete(m_timestamps);
    if (m_pool)
        vkDestroyCommandPool(m_device, m_pool, nullptr);
    if (m_upload_pool)
        vkDestroyCommandPool(m_device, m_upload_pool, nullptr);
    if (m_device)
        vkDestroyDevice(m_device, nullptr);
}

// Drops one reference and returns the number left. At zero the device is torn down inside this
// call, so a caller must not touch the device after giving up its last reference.
ULONG VulkanDevice::Release()
{
    const ULONG left = --m_references;
    // The immediate context is part of the device: its own objects hold no references, so the last outside one ends
    // both.
    if (left == 0) {
        // The context goes first, while the device it refers to is still complete.
        if (m_context)
            m_allocator.make_delete(m_context);
        m_context = nullptr;
        // The allocator is taken out of the member before the destructor runs, since m_allocator
        // can no longer be read once the object has ended but its memory still has to be given
        // back.
        Allocator &allocator = m_allocator;
        this->~VulkanDevice();
        allocator.deallocate(this);
    }
    return left;
}

// Only the sign of change matters: a positive value adds one object, anything else removes one.
// The same byte count must be given on both calls, or live_bytes will not return to zero. The
// created count never goes down. The lock is there because several threads may create and release
// objects.
void VulkanDevice::track(CpuObjectKind kind, std::uint64_t bytes, int change)
{
    std::lock_guard<std::mutex> lock(m_counters_lock);
    VulkanKindCounters &c = m_counters[int(kind)];
    if (change > 0) {
        ++c.live;
        ++c.created;
        c.live_bytes += bytes;
    } else {
        --c.live;
        c.live_bytes -= bytes;
    }
}

// Gives back the memory of a device child whose destructor has already run, then drops the
// reference that child held. The order matters: Release() may destroy the device, after which
// m_allocator would be gone.
void VulkanDevice::destroy_block(void *block)
{
    m_allocator.deallocate(block);
    Release();
}

std::uint64_t VulkanDevice::live_objects() const
{
    std::uint64_t n = 0;
    for (const VulkanKindCounters &c : m_counters)
        n += c.live;
    return n;
}

// Writes one line for each kind that still has live objects. The lines go to the callback in the
// settings if one is set, otherwise to the log.
void VulkanDevice::report_live_objects()
{
    for (int kind = 0; kind < int(CpuObjectKind::count); ++kind) {
        const VulkanKindCounters &c = m_counters[kind];
        if (!c.live)
            continue;
        const char *line = format_message("%s: %" PRIu64 " live, %" PRIu64 " bytes",
                                          cpu_object_kind_name(CpuObjectKind(kind)), c.live, c.live_bytes);
        if (m_settings.live_report)
            m_settings.live_report(line, m_settings.live_report_user);
        else
            log_info(k_vulkan_category, line);
    }
}

// Turns a Vulkan error into the matching HRESULT and logs it. Losing the device also sets
// m_removed, which makes later creation and recording calls give up early. Callers should pass
// real failures only, as even VK_SUCCESS would come back as E_FAIL.
HRESULT VulkanDevice::fail(const char *call, VkResult result)
{
    HRESULT code = E_FAIL;
    std::uint32_t bit = 1;
    if (result == VK_ERROR_OUT_OF_HOST_MEMORY || result == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
        code = E_OUTOFMEMORY;
        bit = 2;
    } else if (result == VK_ERROR_DEVICE_LOST) {
        code = DXGI_ERROR_DEVICE_REMOVED;
        m_removed = true;
        bit = 4;
    }
    // Each class of error (out of memory, device lost, other) has one bit and is logged once.
    // fetch_or returns the old mask: the first out-of-memory error sees bit 2 clear and logs, the
    // second sees it set and stays quiet. Because the operation is atomic, two threads cannot both
    // log the first one.
    if (!(m_failures_logged.fetch_or(bit) & bit)) {
        log_error(k_vulkan_category, format_message("%s failed: VkResult %d", call, int(result)));
    }
    return code;
}

// Records a call turned down by checks, as opposed to a Vulkan failure, which goes through fail().
// Each refusal is counted and logged, with no limit on repeats.
void VulkanDevice::refuse(const char *call, HRESULT result, const char *reason)
{
    ++m_refusals;
    log_warning(k_vulkan_category,
                format_message("%s refused (0x%08" PRIx32 "): %s", call, std::uint32_t(result), reason));
}

// Returns the command buffer that is open for recording, or begins one from the free list or the
// pool. The result is null when the device was removed or the allocation failed, so callers must
// test it. Used for both the context's buffer and the upload buffer; each has its own pool, free
// list and open slot, and these must not be mixed.
VkCommandBuffer VulkanDevice::begin_commands(VkCommandPool pool, Array<VkCommandBuffer> &free_buffers,
                                             VkCommandBuffer *open)
{
    if (m_removed)
        return VK_NULL_HANDLE;
    if (*open)
        return *open;
    VkCommandBuffer buffer = VK_NULL_HANDLE;
    // Buffers reach the free list after the fence of their submission has signalled, so the GPU is
    // done with them and resetting is allowed.
    if (!free_buffers.empty()) {
        buffer = free_buffers.back();
        free_buffers.pop_back();
        vkResetCommandBuffer(buffer, 0);
    } else {
        VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                         VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        const VkResult result = vkAllocateCommandBuffers(m_device, &info, &buffer);
        if (result != VK_SUCCESS) {
            fail("vkAllocateCommandBuffers", result);
            return VK_NULL_HANDLE;
        }
    }
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                   VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
    vkBeginCommandBuffer(buffer, &begin);
    *open = buffer;
    return buffer;
}

// Opens the context's command buffer on first use after a submit() or chain(). It takes no lock,
// unlike the upload path, so it belongs to the thread that drives the immediate context.
VkCommandBuffer VulkanDevice::commands()
{
    return begin_commands(m_pool, m_free_commands, &m_open);
}

// Ends the recorded work and sends it to the queue as one submission with one fence. Either
// semaphore may be null. The serial becomes m_submitted + 1, and with nothing recorded and no
// semaphore given no serial is used up.
bool VulkanDevice::submit(const char *call, VkSemaphore wait, VkSemaphore signal)
{
    // Initial data recorded on other threads goes ahead of the open work, in the same submission: the serial its
    // staging buffers and resources were given is counted under the same lock.
    std::lock_guard<std::mutex> upload_lock(m_upload_lock);
    VkCommandBuffer uploads = m_upload_open;
    // A semaphore or chained list needs a submission even when nothing is being recorded, so an
    // empty buffer is opened to carry it.
    if (!m_open && (wait || signal || !m_chain.empty()) && !commands())
        return false;
    // With no open buffer and no uploads there is nothing to send, and the result just tells
    // whether the device still works. With uploads alone, commands() opens an empty buffer,
    // because the host barrier below has to be recorded in m_open.
    if (!m_open && (!uploads || !commands()))
        return !m_removed;
    if (uploads) {
        // Makes the writes of the initial data available to the command buffers that follow in
        // this submission. Batching them together gives order but not memory visibility, so
        // without this a draw could read old contents.
        VkMemoryBarrier written{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_MEMORY_WRITE_BIT,
                                VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT};
        vkCmdPipelineBarrier(uploads, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1,
                             &written, 0, nullptr, 0, nullptr);
        vkEndCommandBuffer(uploads);
        m_upload_open = VK_NULL_HANDLE;
    }
    // The draw state is told before vkEndCommandBuffer, while m_open can still take commands.
    if (m_context)
        m_context->draw_state().submitting();
    // Host reads after the fence see every transfer of the submission.
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_MEMORY_WRITE_BIT,
                            VK_ACCESS_HOST_READ_BIT | VK_ACCESS_HOST_WRITE_BIT};
    vkCmdPipelineBarrier(m_open, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
    VkResult result = vkEndCommandBuffer(m_open);
    VkFence fence = VK_NULL_HANDLE;
    if (result == VK_SUCCESS) {
        // Fences are reused where possible. A signalled fence must be reset before it goes to the
        // queue again, otherwise a later wait on it would return at once.
        if (!m_free_fences.empty()) {
            fence = m_free_fences.back();
            m_free_fences.pop_back();
            vkResetFences(m_device, 1, &fence);
        } else {
            VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
            result = vkCreateFence(m_device, &info, nullptr, &fence);
        }
    }
    if (result == VK_SUCCESS) {
        // Execution follows this order: uploads first so resources have their contents, then
        // chained lists, then the work recorded after them. m_submitting is a member so its
        // storage can serve the next submission too.
        m_submitting.clear();
        if (uploads)
            m_submitting.push_back(uploads);
        for (const Chained &c : m_chain)
            m_submitting.push_back(c.commands);
        m_submitting.push_back(m_open);
        VkSubmitInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        info.commandBufferCount = m_submitting.size();
        info.pCommandBuffers = m_submitting.data();
        // The wait covers all stages, so no command in the batch, uploads included, starts before
        // the semaphore is signalled.
        const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
        if (wait) {
            info.waitSemaphoreCount = 1;
            info.pWaitSemaphores = &wait;
            info.pWaitDstStageMask = &wait_stage;
        }
        if (signal) {
            info.signalSemaphoreCount = 1;
            info.pSignalSemaphores = &signal;
        }
        result = vkQueueSubmit(m_queue, 1, &info, fence);
    }
    if (result != VK_SUCCESS) {
        if (fence)
            vkDestroyFence(m_device, fence, nullptr);
        fail(call, result);
        return false;
    }
    // Entries are appended in serial order, which completed_serial() and wait_for() rely on. If
    // m_submitted is 7, this entry gets serial 8 and the counter becomes 8 just below.
    m_in_flight.push_back({m_open, uploads, fence, m_submitted + 1});
    // Buffers that chain() took from m_open belong to the device and are noted with this serial,
    // so completed_serial() can put them back on the free list. Chained buffers without the own
    // flag belong to a command list and are not recycled here.
    for (const Chained &c : m_chain)
        if (c.own) {
            m_chain_own_in_flight.push_back(c.commands);
            m_chain_serials.push_back(m_submitted + 1);
        }
    m_chain.clear();
    // Raised after the bookkeeping above, with release order, so a thread that reads the new value
    // with acquire order also sees the writes made before it.
    m_submitted.fetch_add(1, std::memory_order_release);
    m_open = VK_NULL_HANDLE;
    return true;
}

// Queues a recorded command list behind the work recorded so far, without submitting. The open
// buffer is ended and put ahead of the list. Recording A, executing list L and recording B leaves
// A and L in m_chain and B in a new open buffer, so the GPU runs A, L, B.
void VulkanDevice::chain(VkCommandBuffer recorded)
{
    if (m_open) {
        if (m_context)
            m_context->draw_state().submitting();
        const VkResult result = vkEndCommandBuffer(m_open);
        if (result != VK_SUCCESS) {
            fail("ExecuteCommandList", result);
            return;
        }
        m_chain.push_back({m_open, true});
        m_open = VK_NULL_HANDLE;
    }
    m_chain.push_back({recorded, false});
}

// Hands out a list store whose last submission has finished, or makes a new one if none is ready.
// The caller owns the result until it calls give_back_list_store().
VulkanListStore *VulkanDevice::take_list_store()
{
    VulkanListStore *found = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_list_lock);
        const std::uint64_t done = completed_known();
        // The last element fills the gap, which avoids moving the rest; the order of the stores
        // carries no meaning. The loop ends at the first hit, so the shrinking array is not walked
        // any further.
        for (std::uint32_t i = 0; i < m_list_stores.size() && !found; ++i)
            if (m_list_stores[i]->serial <= done) {
                found = m_list_stores[i];
                m_list_stores[i] = m_list_stores.back();
                m_list_stores.pop_back();
            }
    }
    if (!found)
        return m_allocator.make_new<VulkanListStore>(m_allocator);
    // Resetting happens after the lock is dropped. The store has already left the array, so no
    // other thread can take it from there.
    found->reset(m_device);
    return found;
}

// A store may come back while the GPU still uses it: take_list_store() compares its serial with
// the completed one before reuse. The serial must therefore be set before the store is returned.
// Null is ignored.
void VulkanDevice::give_back_list_store(VulkanListStore *store)
{
    if (!store)
        return;
    std::lock_guard<std::mutex> lock(m_list_lock);
    m_list_stores.push_back(store);
}

// Takes ownership of a draw state that must outlive its context; the destructor deletes it after
// the queue is idle.
void VulkanDevice::keep_until_end(VulkanDrawState *state)
{
    std::lock_guard<std::mutex> lock(m_list_lock);
    m_kept_states.push_back(state);
}

// Polls the fences without blocking and returns the highest serial known to be complete. Whatever
// finished is recycled along the way: command buffers and fences go to their free lists, and
// collect() destroys retired handles. It takes m_upload_lock, so it must not be called with that
// lock held.
std::uint64_t VulkanDevice::completed_serial()
{
    std::uint32_t done = 0;
    // Stops at the first fence that has not signalled, since entries are in submission order. With
    // serials 5, 6 and 7 in flight and the first two done, m_completed becomes 6 and done is 2.
    while (done < m_in_flight.size()) {
        const VkResult status = vkGetFenceStatus(m_device, m_in_flight[done].fence);
        if (status == VK_NOT_READY)
            break;
        if (status != VK_SUCCESS) {
            fail("vkGetFenceStatus", status);
            break;
        }
        m_completed = m_in_flight[done].serial;
        m_free_commands.push_back(m_in_flight[done].commands);
        // The upload free list is shared with threads that create resources, hence the lock. The
        // other lists here are not guarded by it.
        if (m_in_flight[done].uploads) {
            std::lock_guard<std::mutex> lock(m_upload_lock);
            m_upload_free.push_back(m_in_flight[done].uploads);
        }
        m_free_fences.push_back(m_in_flight[done].fence);
        ++done;
    }
    if (done) {
        // Moves the unfinished entries to the front, keeping their order. The regions can overlap,
        // so memmove is needed rather than memcpy, and Submission must remain a type that can be
        // copied bytewise.
        Submission *s = m_in_flight.data();
        std::memmove(s, s + done, (m_in_flight.size() - done) * sizeof(Submission));
        m_in_flight.resize(m_in_flight.size() - done);
        std::uint32_t kept = 0;
        // The two arrays run in parallel, one holding buffers and the other their serials.
        // Finished buffers go to the free list and the rest are packed down in both arrays
        // together, so an index keeps meaning the same pair.
        for (std::uint32_t i = 0; i < m_chain_own_in_flight.size(); ++i) {
            if (m_chain_serials[i] <= m_completed) {
                m_free_commands.push_back(m_chain_own_in_flight[i]);
            } else {
                m_chain_own_in_flight[kept] = m_chain_own_in_flight[i];
                m_chain_serials[kept++] = m_chain_serials[i];
            }
        }
        m_chain_own_in_flight.resize(kept);
        m_chain_serials.resize(kept);
        collect();
    }
    return m_completed;
}

// Blocks until the given serial has completed. Work still being recorded is submitted first, as
// its fence would otherwise not exist: with m_submitted at 7, waiting for 8 sends the open work as
// 8 and waits for that.
bool VulkanDevice::wait_for(std::uint64_t serial, const char *call)
{
    if (serial > m_submitted && !submit(call))
        return false;
    for (const Submission &s : m_in_flight) {
        // The first entry at or past the wanted serial is enough, because entries are in order. If
        // there is none, the serial has already completed and left the array.
        if (s.serial < serial)
            continue;
        const VkResult result = vkWaitForFences(m_device, 1, &s.fence, VK_TRUE, UINT64_MAX);
        if (result != VK_SUCCESS) {
            fail(call, result);
            return false;
        }
        break;
    }
    // Updates m_completed and recycles what the wait has finished, so the caller can rely on the
    // new state at once.
    completed_serial();
    return !m_removed;
}

// Destroys the retired handles whose serial has completed and packs the others to the front.
// Vulkan ignores null handles in destroy calls, so an entry may hold a buffer, an image or just
// one of them.
void VulkanDevice::collect()
{
    std::lock_guard<std::mutex> lock(m_retire_lock);
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < m_retired.size(); ++i) {
        Retired &r = m_retired[i];
        if (r.serial <= m_completed) {
            vkDestroyBuffer(m_device, r.buffer, nullptr);
            vkDestroyImage(m_device, r.image, nullptr);
            m_memory->free(r.memory);
        } else {
            m_retired[kept++] = r;
        }
    }
    m_retired.resize(kept);
}

// Destroys handles now if the GPU is done with them, otherwise queues them for collect(). The
// caller gives up ownership either way. A last_use of 0 means never used and takes the immediate
// path. With the device removed there is no point in waiting for a serial, so that case is
// immediate too.
void VulkanDevice::retire(VkBuffer buffer, VkImage image, VulkanAllocation &memory, std::uint64_t last_use)
{
    if (!buffer && !image && !memory.memory)
        return;
    if (last_use <= m_completed || m_removed) {
        vkDestroyBuffer(m_device, buffer, nullptr);
        vkDestroyImage(m_device, image, nullptr);
        m_memory->free(memory);
        return;
    }
    std::lock_guard<std::mutex> lock(m_retire_lock);
    m_retired.push_back({buffer, image, memory, last_use});
    // The queue entry now owns the allocation. Clearing the caller's copy keeps it from being
    // freed twice.
    memory = {};
}

// Creates a buffer, finds memory for it and binds the two. On failure the buffer is destroyed, the
// output handle is null and the memory has been given back, so the caller has nothing to undo.
HRESULT VulkanDevice::make_buffer(std::uint64_t size, VkBufferUsageFlags usage, bool host, bool readback, VkBuffer *out,
                                  VulkanAllocation *out_memory, const char *call)
{
    *out = VK_NULL_HANDLE;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // Vulkan does not allow a buffer of size 0, so an empty one gets a single byte.
    info.size = size ? size : 1;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult result = vkCreateBuffer(m_device, &info, nullptr, out);
    if (result != VK_SUCCESS)
        return fail(call, result);
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(m_device, *out, &requirements);
    // Coherent memory lets the host write through the mapped pointer without explicit flushes. For
    // device buffers no property is demanded, which leaves the choice to the allocator.
    const VkMemoryPropertyFlags wanted =
        host ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT : 0;
    result = m_memory->allocate(requirements, wanted, false, readback, out_memory);
    if (result == VK_SUCCESS)
        result = vkBindBufferMemory(m_device, *out, out_memory->memory, out_memory->offset);
    if (result != VK_SUCCESS) {
        vkDestroyBuffer(m_device, *out, nullptr);
        *out = VK_NULL_HANDLE;
        m_memory->free(*out_memory);
        return fail(call, result);
    }
    return S_OK;
}

// Makes a temporary staging buffer and returns its mapped bytes. The caller does not own it: it is
// retired at once under the serial being recorded, and goes away when that submission completes.
// The bytes must therefore be written, and the copy recorded, before that submission is sent.
bool VulkanDevice::upload_buffer(std::uint64_t size, VkBuffer *out_buffer, std::uint8_t **out_bytes, const char *call)
{
    VulkanAllocation memory;
    if (make_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true, false, out_buffer, &memory, call) != S_OK)
        return false;
    *out_bytes = memory.mapped;
    // The mapped pointer was read above this call because retire() clears the allocation it is
    // given.
    retire(*out_buffer, VK_NULL_HANDLE, memory, recording_serial());
    return true;
}

// Creates the Vulkan storage behind a resource from its shape and usage. Buffers, and textures
// with STAGING or DYNAMIC usage, become a Vulkan buffer in the packed host layout; other textures
// become an optimally tiled image. On failure the state may be partly filled, and the caller must
// retire it.
HRESULT VulkanDevice::make_storage(const char *call, VulkanResourceState &state)
{
    const ResourceShape &shape = state.shape;
    state.host = state.usage == D3D11_USAGE_STAGING || state.usage == D3D11_USAGE_DYNAMIC;
    if (shape.dimension == D3D11_RESOURCE_DIMENSION_BUFFER || state.host) {
        VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        if (shape.binds & D3D11_BIND_VERTEX_BUFFER)
            usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
        if (shape.binds & D3D11_BIND_INDEX_BUFFER)
            usage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
        if (shape.binds & D3D11_BIND_CONSTANT_BUFFER)
            usage |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
        if (shape.binds & (D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_UNORDERED_ACCESS))
            usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        // A DYNAMIC buffer's memory is renamed by Map(DISCARD) and the renamed buffers are reused by size: all of
        // them serve every use.
        if (state.usage == D3D11_USAGE_DYNAMIC)
            usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                     VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        // For textures kept in a buffer this is the packed size of all subresources. Images
        // instead get the size the driver asks for, further down, so byte_size is not comparable
        // between the two.
        state.byte_size = host_layout_size(shape);
        // The host reads what a READ staging resource holds: cached memory reads fast, write-combined memory slowly.
        const bool readback = state.usage == D3D11_USAGE_STAGING && (state.cpu_access & D3D11_CPU_ACCESS_READ);
        return make_buffer(state.byte_size, usage, state.host, readback, &state.buffer, &state.memory, call);
    }
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = shape.dimension == D3D11_RESOURCE_DIMENSION_TEXTURE3D   ? VK_IMAGE_TYPE_3D
                     : shape.dimension == D3D11_RESOURCE_DIMENSION_TEXTURE1D ? VK_IMAGE_TYPE_1D
                                                                             : VK_IMAGE_TYPE_2D;
    VkFormat format = vulkan_format(shape.format);
    // A typeless 16-bit family bound for depth is a depth image.
    if (dxgi_format_info(shape.format).family == DXGI_FORMAT_R16_TYPELESS && (shape.binds & D3D11_BIND_DEPTH_STENCIL))
        format = VK_FORMAT_D16_UNORM;
    info.format = format;
    info.extent = {shape.width, shape.height, shape.depth};
    info.mipLevels = shape.mips;
    info.arrayLayers = shape.slices;
    // The cast works because D3D11 sample counts such as 1, 2, 4 and 8 have the same values as the
    // Vulkan flag bits.
    info.samples = VkSampleCountFlagBits(shape.samples);
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (shape.binds & D3D11_BIND_SHADER_RESOURCE)
        info.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    if (shape.binds & D3D11_BIND_RENDER_TARGET)
        info.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (shape.binds & D3D11_BIND_DEPTH_STENCIL)
        info.usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    if (shape.binds & D3D11_BIND_UNORDERED_ACCESS)
        info.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    // Vulkan allows cube views only on images created with this flag, and it cannot be added
    // later.
    if (shape.cube)
        info.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    // A back buffer's sRGB partner has the same texel size, so a mutable image is all its views need.
    if (dxgi_format_info(shape.format).typeless ||
        (shape.back_buffer && srgb_partner(shape.format) != DXGI_FORMAT_UNKNOWN))
        info.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The driver decides which formats it holds for which use: one it lacks is refused as unsupported.
    VkImageFormatProperties properties;
    // The tests run left to right: properties is filled in only if the query succeeds, so the
    // limits must be compared after it. The query uses the final usage and flags, so any flag set
    // on the image has to be set above this point.
    if (format == VK_FORMAT_UNDEFINED ||
        vkGetPhysicalDeviceImageFormatProperties(m_physical, format, info.imageType, info.tiling, info.usage,
                                                 info.flags, &properties) != VK_SUCCESS ||
        !(properties.sampleCounts & info.samples) || properties.maxMipLevels < shape.mips ||
        properties.maxArrayLayers < shape.slices) {
        refuse(call, E_INVALIDARG, "format not supported by the Vulkan driver for this use");
        return E_INVALIDARG;
    }
    // GenerateMips blits with a linear filter: a format the driver cannot blit and filter is refused up front.
    if (shape.misc & D3D11_RESOURCE_MISC_GENERATE_MIPS) {
        VkFormatProperties features;
        vkGetPhysicalDeviceFormatProperties(m_physical, format, &features);
        const VkFormatFeatureFlags needed = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT |
                                            VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
        if ((features.optimalTilingFeatures & needed) != needed) {
            refuse(call, E_INVALIDARG, "the Vulkan driver cannot filter this format to generate mips");
            return E_INVALIDARG;
        }
    }
    VkResult result = vkCreateImage(m_device, &info, nullptr, &state.image);
    if (result != VK_SUCCESS)
        return fail(call, result);
    // Set once the image exists. The barriers and clears in zero_storage() take their aspects from
    // here.
    state.vk_format = format;
    state.aspects = aspects_of(format);
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(m_device, state.image, &requirements);
    // The driver's size includes alignment and tiling, so it can be larger than the sum of the
    // texels.
    state.byte_size = requirements.size;
    result = m_memory->allocate(requirements, 0, true, false, &state.memory);
    if (result == VK_SUCCESS)
        result = vkBindImageMemory(m_device, state.image, state.memory.memory, state.memory.offset);
    if (result != VK_SUCCESS) {
        vkDestroyImage(m_device, state.image, nullptr);
        state.image = VK_NULL_HANDLE;
        m_memory->free(state.memory);
        return fail(call, result);
    }
    // Vulkan does not report an image's current layout, so the state remembers one for each
    // subresource: 10 mips and 6 slices give 60 entries. They start as undefined, matching
    // initialLayout.
    MemoryBlock layouts =
        m_allocator.allocate(sizeof(VkImageLayout) * shape.mips * shape.slices, alignof(VkImageLayout));
    // The image and its memory are left in the state on this path; create_resource() releases them
    // through vulkan_device_retire().
    if (!layouts.pointer)
        return E_OUTOFMEMORY;
    state.layouts = static_cast<VkImageLayout *>(layouts.pointer);
    for (std::uint32_t i = 0; i < shape.mips * shape.slices; ++i)
        state.layouts[i] = VK_IMAGE_LAYOUT_UNDEFINED;
    return S_OK;
}

// Fills a new resource with the caller's data, or with zeros when there is none. The array must
// hold one entry for each subresource, in D3D11 order.
void VulkanDevice::upload_initial(VulkanResourceState &state, const D3D11_SUBRESOURCE_DATA *data)
{
    // Done before the lock below is taken, since zero_storage() locks the same mutex itself and
    // std::mutex cannot be locked twice by one thread.
    if (!data) {
        zero_storage(state);
        return;
    }
    // Host-resident resources are written in place; the others through the upload command buffer.
    std::unique_lock<std::mutex> lock(m_upload_lock, std::defer_lock);
    VkCommandBuffer uploads = VK_NULL_HANDLE;
    if (!state.host) {
        // Held until the last copy is recorded, so submit() on another thread cannot end the
        // upload buffer in between. For the same reason nothing called from the loop may call
        // submit(), which takes this lock too.
        lock.lock();
        uploads = upload_commands();
        if (!uploads)
            return;
    }
    for (std::uint32_t i = 0; i < state.subresource_count(); ++i) {
        // D3D11 ignores the pitches of a buffer's initial data, so whatever the caller left in the
        // field is replaced by 0.
        const UINT row_pitch = state.shape.dimension == D3D11_RESOURCE_DIMENSION_BUFFER ? 0 : data[i].SysMemPitch;
        m_context->write_region(state, i, nullptr, data[i].pSysMem, row_pitch, data[i].SysMemSlicePitch,
                                "initial data", uploads);
    }
}

void VulkanDevice::zero_storage(VulkanResourceState &state)
{
    // Suballocated memory still holds what an earlier resource left there: a resource made without data reads as
    // zeros, as on the CPU device, so no resource shows another's bytes and a grown buffer has no stale gap.
    if (state.host) {
        if (state.memory.mapped)
            std::memset(state.memory.mapped, 0, state.byte_size);
        return;
    }
    // Copies cannot reach the samples of a multisampled image; those are render targets, cleared before use.
    if (state.shape.samples > 1)
        return;
    std::lock_guard<std::mutex> lock(m_upload_lock);
    VkCommandBuffer uploads = upload_commands();
    if (!uploads)
        return;
    if (state.shape.dimension == D3D11_RESOURCE_DIMENSION_BUFFER) {
        // The fill covers whole words; the last bytes of a size that is not a multiple of 4 are copied in.
        const std::uint64_t words = state.byte_size & ~std::uint64_t(3);
        // Sizes below 4 have no whole word, and Vulkan does not accept a fill of zero bytes. For a
        // size of 10, words is 8: the fill covers bytes 0 to 7 and the copy below writes bytes 8
        // and 9.
        if (words) {
            vkCmdFillBuffer(uploads, state.buffer, 0, words, 0);
            // Marks the buffer as used by the coming submission, so that releasing it early does
            // not destroy it while the fill is pending.
            state.last_use = recording_serial();
        }
        if (words != state.byte_size) {
            // The tail is 1 to 3 bytes long, so four zero bytes are enough for any size.
            const std::uint8_t zeros[4] = {};
            const D3D11_BOX tail{UINT(words), 0, 0, UINT(state.byte_size), 1, 1};
            m_context->write_region(state, 0, &tail, zeros, 0, 0, "initial zeros", uploads);
        }
        return;
    }
    const ResourceShape &shape = state.shape;
    if (!dxgi_format_info(shape.format).block_compressed) {
        // Vulkan clears every level and layer at once; later uses move each on from the transfer layout.
        VkImageMemoryBarrier barrier{};
        // The old layout is undefined because the contents are to be overwritten anyway, and there
        // is no earlier use to wait for, so the source stage is the top of the pipe. The clear
        // needs the transfer layout to be in place first.
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = state.image;
        barrier.subresourceRange = {state.aspects, 0, shape.mips, 0, shape.slices};
        vkCmdPipelineBarrier(uploads, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                             0, nullptr, 1, &barrier);
        // Vulkan has separate clear commands for colour and for depth-stencil images, and each
        // accepts only its own aspects.
        if (state.aspects & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) {
            const VkClearDepthStencilValue zero{0.0f, 0};
            vkCmdClearDepthStencilImage(uploads, state.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1,
                                        &barrier.subresourceRange);
        } else {
            const VkClearColorValue zero{};
            vkCmdClearColorImage(uploads, state.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1,
                                 &barrier.subresourceRange);
        }
        // The recorded layouts must match what the barrier did, or the next transition would start
        // from the wrong layout.
        for (std::uint32_t i = 0; i < state.subresource_count(); ++i)
            state.layouts[i] = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        state.last_use = recording_serial();
        return;
    }
    // Compressed blocks cannot be cleared: one block of zeros as large as the first level is copied into every
    // subresource, read with that level's pitches.
    const std::uint64_t row = format_row_bytes(shape.format, shape.width);
    // As an example, an 8x8 texture with 8-byte blocks of 4x4 texels has a row of 16 bytes and a
    // slice of 32. Its 4x4 level reads just the first 8 bytes, so the zeros made for the largest
    // level are enough for the smaller ones.
    const std::uint64_t slice = row * format_row_count(shape.format, shape.height);
    MemoryBlock zeros = m_allocator.allocate(slice * shape.depth, 16);
    if (!zeros.pointer)
        return;
    std::memset(zeros.pointer, 0, slice * shape.depth);
    for (std::uint32_t i = 0; i < state.subresource_count(); ++i)
        m_context->write_region(state, i, nullptr, zeros.pointer, UINT(row), UINT(slice), "initial zeros", uploads);
    // The zeros are freed while the copies are merely recorded, so write_region() has to take its
    // own copy of the bytes before it returns.
    m_allocator.deallocate(zeros.pointer);
}

// Callers must hold m_upload_lock for this call and for as long as they record into the result,
// since submit() ends this buffer under the same lock.
VkCommandBuffer VulkanDevice::upload_commands()
{
    return begin_commands(m_upload_pool, m_upload_free, &m_upload_open);
}

// Shared path for buffers and textures once the description has passed its checks: test the size,
// make the storage, wrap it in an object, then fill it. The output is written on success only, so
// the callers start from a null pointer.
template <class Resource, class Desc>
HRESULT VulkanDevice::create_resource(const char *call, CpuObjectKind kind, const Desc &desc,
                                      const ResourceShape &shape, D3D11_USAGE usage, UINT cpu_access,
                                      const D3D11_SUBRESOURCE_DATA *initial_data, Resource **out)
{
    if (m_removed)
        return DXGI_ERROR_DEVICE_REMOVED;
    // Samples are multiplied in here because the packed layout does not count them: the same
    // texture with 4 samples is checked at four times the size.
    const CreationVerdict size_verdict = check_resource_size(host_layout_size(shape) * shape.samples);
    if (size_verdict.result != S_OK) {
        refuse(call, size_verdict.result, size_verdict.reason);
        return size_verdict.result;
    }
    VulkanResourceState state;
    state.shape = shape;
    state.usage = usage;
    state.cpu_access = cpu_access;
    const HRESULT made = make_storage(call, state);
    if (made != S_OK) {
        // Nothing was recorded against this storage, so serial 0 makes retire() destroy it at once
        // instead of queuing it.
        state.last_use = 0;
        vulkan_device_retire(*this, state);
        return made;
    }
    Resource *resource = m_allocator.make_new<Resource>(*this, kind, desc, state.byte_size);
    // The object now owns the handles, and the local state must not be retired after this. The
    // upload works on the object's copy so that changed layouts and last_use stay with the
    // resource.
    resource->state = state;
    upload_initial(resource->state, initial_data);
    *out = resource;
    return S_OK;
}

HRESULT VulkanDevice::CreateBuffer(const D3D11_BUFFER_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial_data,
                                   ID3D11Buffer **out)
{
    if (out)
        *out = nullptr;
    // The description is read only after check_buffer() has accepted it, which is why the size
    // check is a second step.
    CreationVerdict verdict = check_buffer(desc, initial_data);
    if (verdict.result == S_OK)
        verdict = check_resource_size(desc->ByteWidth);
    if (verdict.result != S_OK) {
        refuse("CreateBuffer", verdict.result, verdict.reason);
        return verdict.result;
    }
    // Without an out pointer the description is only checked, as on the CPU device.
    if (!out)
        return S_FALSE;
    // The shape is filled by position: dimension, format, width, height, depth, mips, slices,
    // samples, cube, binds, misc flags, structure stride, back buffer. For a buffer the width is
    // its length in bytes and the other extents are 1. A new field in ResourceShape means changing
    // all four of these lists.
    ResourceShape shape{D3D11_RESOURCE_DIMENSION_BUFFER,
                        DXGI_FORMAT_UNKNOWN,
                        desc->ByteWidth,
                        1,
                        1,
                        1,
                        1,
                        1,
                        false,
                        desc->BindFlags,
                        desc->MiscFlags,
                        desc->StructureByteStride,
                        false};
    VulkanBuffer *buffer = nullptr;
    const HRESULT result = create_resource("CreateBuffer", CpuObjectKind::buffer, *desc, shape, desc->Usage,
                                           desc->CPUAccessFlags, initial_data, &buffer);
    *out = buffer;
    return result;
}

HRESULT VulkanDevice::CreateTexture2D(const D3D11_TEXTURE2D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial_data,
                                      ID3D11Texture2D **out)
{
    return create_texture2d("CreateTexture2D", desc, initial_data, false, out);
}

// Makes a texture marked as a back buffer and without initial data, so it is zeroed. The mark lets
// make_storage() allow views in the sRGB partner format, which an ordinary texture of a typed
// format does not get.
HRESULT VulkanDevice::create_back_buffer(const D3D11_TEXTURE2D_DESC *desc, ID3D11Texture2D **out)
{
    return create_texture2d("CreateTexture2D", desc, nullptr, true, out);
}

HRESULT VulkanDevice::create_texture2d(const char *call, const D3D11_TEXTURE2D_DESC *desc,
                                       const D3D11_SUBRESOURCE_DATA *initial_data, bool back_buffer,
                                       ID3D11Texture2D **out)
{
    if (out)
        *out = nullptr;
    std::uint32_t mips = 0;
    const CreationVerdict verdict = check_texture2d(desc, initial_data, m_level, &mips);
    if (verdict.result != S_OK) {
        refuse(call, verdict.result, verdict.reason);
        return verdict.result;
    }
    // Without an out pointer the description is only checked, as on the CPU device.
    if (!out)
        return S_FALSE;
    // D3D11 lets MipLevels be 0 to ask for a full chain, which is 9 levels for 256x256. The object
    // is given the count the check worked out, so its description agrees with its storage.
    D3D11_TEXTURE2D_DESC made = *desc;
    made.MipLevels = mips;
    ResourceShape shape{D3D11_RESOURCE_DIMENSION_TEXTURE2D,
                        desc->Format,
                        desc->Width,
                        desc->Height,
                        1,
                        mips,
                        desc->ArraySize,
                        desc->SampleDesc.Count,
                        (desc->MiscFlags & D3D11_RESOURCE_MISC_TEXTURECUBE) != 0,
                        desc->BindFlags,
                        desc->MiscFlags,
                        0,
                        back_buffer};
    VulkanTexture2D *texture = nullptr;
    const HRESULT result = create_resource(call, CpuObjectKind::texture2d, made, shape, desc->Usage,
                                           desc->CPUAccessFlags, initial_data, &texture);
    *out = texture;
    return result;
}

HRESULT VulkanDevice::CreateTexture1D(const D3D11_TEXTURE1D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial_data,
                                      ID3D11Texture1D **out)
{
    if (out)
        *out = nullptr;
    std::uint32_t mips = 0;
    const CreationVerdict verdict = check_texture1d(desc, initial_data, m_level, &mips);
    if (verdict.result != S_OK) {
        refuse("CreateTexture1D", verdict.result, verdict.reason);
        return verdict.result;
    }
    // Without an out pointer the description is only checked, as on the CPU device.
    if (!out)
        return S_FALSE;
    D3D11_TEXTURE1D_DESC made = *desc;
    made.MipLevels = mips;
    // Height and depth are 1 so the shared size and layout code can treat the texture as a single
    // row per level.
    ResourceShape shape{D3D11_RESOURCE_DIMENSION_TEXTURE1D,
                        desc->Format,
                        desc->Width,
                        1,
                        1,
                        mips,
                        desc->ArraySize,
                        1,
                        false,
                        desc->BindFlags,
                        desc->MiscFlags,
                        0,
                        false};
    VulkanTexture1D *texture = nullptr;
    const HRESULT result = create_resource("CreateTexture1D", CpuObjectKind::texture1d, made, shape, desc->Usage,
                                           desc->CPUAccessFlags, initial_data, &texture);
    *out = texture;
    return result;
}

HRESULT VulkanDevice::CreateTexture3D(const D3D11_TEXTURE3D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial_data,
                                      ID3D11Texture3D **out)
{
    if (out)
        *out = nullptr;
    std::uint32_t mips = 0;
    const CreationVerdict verdict = check_texture3d(desc, initial_data, m_level, &mips);
    if (verdict.result != S_OK) {
        refuse("CreateTexture3D", verdict.result, verdict.reason);
        return verdict.result;
    }
    // Without an out pointer the description is only checked, as on the CPU device.
    if (!out)
        return S_FALSE;
    D3D11_TEXTURE3D_DESC made = *desc;
    made.MipLevels = mips;
    // A volume has one slice; its depth halves with each mip, unlike an array's slice count.
    ResourceShape shape{D3D11_RESOURCE_DIMENSION_TEXTURE3D,
                        desc->Format,
                        desc->Width,
                        desc->Height,
                        desc->Depth,
                        mips,
                        1,
                        1,
                        false,
                        desc->BindFlags,
                        desc->MiscFlags,
                        0,
                        false};
    VulkanTexture3D *texture = nullptr;
    const HRESULT result = create_resource("CreateTexture3D", CpuObjectKind::texture3d, made, shape, desc->Usage,
                                           desc->CPUAccessFlags, initial_data, &texture);
    *out = texture;
    return result;
}

// Shared path for the four view kinds, which differ in their check function and types. The check
// also fills in the completed description and the range, so a null description is passed on to it
// rather than tested here. Unlike the resource calls, a null out pointer is an error.
template <class View, class Desc, class Interface>
HRESULT VulkanDevice::create_view(const char *call, CpuObjectKind kind,
                                  CreationVerdict (*check)(ID3D11Resource *, const Desc *, Desc *, CpuViewRange *),
                                  ID3D11Resource *resource, const Desc *desc, Interface **out)
{
    if (!out)
        return E_INVALIDARG;
    *out = nullptr;
    if (m_removed)
        return DXGI_ERROR_DEVICE_REMOVED;
    Desc completed{};
    CpuViewRange range{};
    const CreationVerdict verdict = check(resource, desc, &completed, &range);
    if (verdict.result != S_OK) {
        refuse(call, verdict.result, verdict.reason);
        return verdict.result;
    }
    *out = m_allocator.make_new<View>(*this, kind, resource, completed, range);
    return S_OK;
}

HRESULT VulkanDevice::CreateShaderResourceView(ID3D11Resource *resource, const D3D11_SHADER_RESOURCE_VIEW_DESC *desc,
                                               ID3D11ShaderResourceView **out)
{
    return create_view<VulkanShaderResourceView>("CreateShaderResourceView", CpuObjectKind::shader_resource_view,
                                                 check_shader_resource_view, resource, desc, out);
}

HRESULT VulkanDevice::CreateRenderTargetView(ID3D11Resource *resource, const D3D11_RENDER_TARGET_VIEW_DESC *desc,
                                             ID3D11RenderTargetView **out)
{
    return create_view<VulkanRenderTargetView>("CreateRenderTargetView", CpuObjectKind::render_target_view,
                                               check_render_target_view, resource, desc, out);
}

HRESULT VulkanDevice::CreateDepthStencilView(ID3D11Resource *resource, const D3D11_DEPTH_STENCIL_VIEW_DESC *desc,
                                             ID3D11DepthStencilView **out)
{
    return create_view<VulkanDepthStencilView>("CreateDepthStencilView", CpuObjectKind::depth_stencil_view,
                                               check_depth_stencil_view, resource, desc, out);
}

HRESULT VulkanDevice::CreateUnorderedAccessView(ID3D11Resource *resource, const D3D11_UNORDERED_ACCESS_VIEW_DESC *desc,
                                                ID3D11UnorderedAccessView **out)
{
    return create_view<VulkanUnorderedAccessView>("CreateUnorderedAccessView", CpuObjectKind::unordered_access_view,
                                                  check_unordered_access_view, resource, desc, out);
}

// Checks the description and makes the query object. A timestamp query also takes a slot from
// m_timestamps, if the device counts them.
HRESULT VulkanDevice::CreateQuery(const D3D11_QUERY_DESC *desc, ID3D11Query **out)
{
    if (!out)
        return E_INVALIDARG;
    *out = nullptr;
    const CreationVerdict verdict = check_query(desc);
    if (verdict.result != S_OK) {
        refuse("CreateQuery", verdict.result, verdict.reason);
        return verdict.result;
    }
    if (m_removed)
        return DXGI_ERROR_DEVICE_REMOVED;
    // ~0u stands for no slot, and the query object is given that value for other query kinds or
    // when timestamps are not counted.
    std::uint32_t slot = ~0u;
    if (desc->Query == D3D11_QUERY_TIMESTAMP && m_timestamps->counting()) {
        const VkResult result = m_timestamps->take(&slot);
        if (result != VK_SUCCESS)
            return fail("CreateQuery", result);
    }
    *out = m_allocator.make_new<VulkanQuery>(*this, *desc, slot);
    return S_OK;
}

// Makes a separate context for recording command lists. D3D11 defines no flags for this call, so
// anything but 0 is refused.
HRESULT VulkanDevice::CreateDeferredContext(UINT flags, ID3D11DeviceContext **out)
{
    if (!out) {
        refuse("CreateDeferredContext", E_INVALIDARG, "no out pointer");
        return E_INVALIDARG;
    }
    *out = nullptr;
    if (flags != 0) {
        refuse("CreateDeferredContext", E_INVALIDARG, "flags must be 0");
        return E_INVALIDARG;
    }
    if (removed()) {
        refuse("CreateDeferredContext", DXGI_ERROR_DEVICE_REMOVED, "the device was removed");
        return DXGI_ERROR_DEVICE_REMOVED;
    }
    auto *context = m_allocator.make_new<VulkanDeviceContext>(*this, true);
    // The constructor cannot return an error, so a context that could not get what it needs
    // reports it through usable(). It is released again and the caller gets an out of memory
    // result with a null pointer.
    if (!context->usable()) {
        context->Release();
        refuse("CreateDeferredContext", E_OUTOFMEMORY, "out of memory");
        return E_OUTOFMEMORY;
    }
    *out = context;
    return S_OK;
}

// There is no debug interface, so the output is cleared and the answer is the usual COM one for a
// missing interface.
HRESULT VulkanDevice::QueryInterface(ID3D11Debug **out)
{
    if (out)
        *out = nullptr;
    return E_NOINTERFACE;
}

// The reference is added to the device, not to the context, because the two share one lifetime and
// one count. A caller holding just the context thereby keeps the device alive.
void VulkanDevice::GetImmediateContext(ID3D11DeviceContext **out)
{
    if (!out)
        return;
    *out = m_context;
    if (m_context)
        AddRef();
}

namespace {

// Ordered from highest to lowest, since vulkan_create_device() takes the first level the adapter
// reaches.
const D3D_FEATURE_LEVEL k_vulkan_default_levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                                     D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_3,
                                                     D3D_FEATURE_LEVEL_9_2,  D3D_FEATURE_LEVEL_9_1};

} // namespace

// Validation is on if either the settings or the environment ask for it. The variable must be
// exactly "1"; any other text counts as off.
bool vulkan_validation_wanted()
{
    const char *environment = std::getenv("IRONFERN_VULKAN_VALIDATION");
    return vulkan_device_settings().validation || (environment && std::strcmp(environment, "1") == 0);
}

// Picks the adapter and feature level, then builds and starts a device. Both output pointers are
// optional and are cleared first, so they are null on failure. The unnamed flags argument is
// ignored.
HRESULT vulkan_create_device(std::uint32_t adapter_index, UINT, const D3D_FEATURE_LEVEL *levels, UINT level_count,
                             ID3D11Device **out_device, D3D_FEATURE_LEVEL *out_level, ID3D11DeviceContext **out_context,
                             const char **out_reason)
{
    if (out_device)
        *out_device = nullptr;
    if (out_context)
        *out_context = nullptr;
    // The code below writes through reason without testing it, so a local takes the place of a
    // missing pointer.
    const char *ignored = nullptr;
    const char **reason = out_reason ? out_reason : &ignored;
    if (levels && level_count == 0)
        return E_INVALIDARG;
    const VulkanDeviceSettings &settings = vulkan_device_settings();
    if (!vulkan_instance(vulkan_validation_wanted(), reason))
        return DXGI_ERROR_UNSUPPORTED;
    VulkanAdapterInfo adapter;
    if (!vulkan_adapter(adapter_index, &adapter)) {
        *reason = "no Vulkan adapter of that index";
        return DXGI_ERROR_NOT_FOUND;
    }
    if (!levels) {
        levels = k_vulkan_default_levels;
        level_count = sizeof k_vulkan_default_levels / sizeof k_vulkan_default_levels[0];
    }
    D3D_FEATURE_LEVEL chosen{};
    bool found = false;
    // The caller's order is its order of preference. With an adapter at 10_1 and a list of 11_0,
    // 10_1, 10_0, the first entry is passed over and 10_1 is chosen.
    for (UINT i = 0; i < level_count && !found; ++i)
        if (levels[i] <= adapter.level) {
            chosen = levels[i];
            found = true;
        }
    if (!found) {
        *reason = "the adapter's limits reach none of the asked feature levels";
        return DXGI_ERROR_UNSUPPORTED;
    }
    if (out_level)
        *out_level = chosen;
    // With nowhere to put a device, the call just tells which level would be chosen and returns
    // S_FALSE. The level has been written by then.
    if (!out_device && !out_context)
        return S_FALSE;
    Allocator *allocator = settings.allocator ? settings.allocator : default_allocator();
    VulkanDevice *device = allocator->make_new<VulkanDevice>(*allocator, settings, chosen);
    if (!device->start(adapter, reason)) {
        // Drops the creation reference, which ends the device and cleans up whatever start() had
        // made.
        device->Release();
        return DXGI_ERROR_UNSUPPORTED;
    }
    // The context is handed out first because that adds a reference. If the caller wants no
    // device, the Release() below drops the creation reference and the context's keeps both alive;
    // the other way round, the device would be destroyed before the context was returned.
    if (out_context)
        device->GetImmediateContext(out_context);
    if (out_device)
        *out_device = device;
    else
        device->Release();
    return S_OK;
}

} // namespace ironfern
