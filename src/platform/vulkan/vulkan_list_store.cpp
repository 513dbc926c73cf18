/*
 * Supplies a command list's recording with command buffers and mapped memory, and keeps both for
 * the next recording. next_commands and slice move through what earlier recordings left and make
 * more when the next one in line is absent or, for a chunk, too small. reset rewinds the counters
 * but destroys framebuffers and views; destroy resets first, then gives up the pools and chunks.
 * Vulkan requires that no command buffer of the pool is still pending when reset runs.
 */
#include "platform/vulkan/vulkan_list_store.h"

#include "platform/vulkan/vulkan_device.h"

namespace ironfern {

namespace {

constexpr std::uint64_t k_list_chunk_bytes = std::uint64_t(256) << 10;
constexpr std::uint64_t k_slice_alignment = 256; // no driver asks more of a uniform or storage buffer offset

} // namespace

VkCommandBuffer VulkanListStore::next_commands(VulkanDevice &device)
{
    VkDevice vk = device.vk();
    if (!pool) {
        VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, device.queue_family()};
        const VkResult result = vkCreateCommandPool(vk, &info, nullptr, &pool);
        if (result != VK_SUCCESS) {
            device.fail("vkCreateCommandPool", result);
            return VK_NULL_HANDLE;
        }
    }
    // After a reset the buffers already made are used again from index 0; a new one is allocated
    // only when a recording needs more than any before it.
    if (buffers_used == buffers.size()) {
        VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                         VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        VkCommandBuffer made = VK_NULL_HANDLE;
        const VkResult result = vkAllocateCommandBuffers(vk, &info, &made);
        if (result != VK_SUCCESS) {
            device.fail("vkAllocateCommandBuffers", result);
            return VK_NULL_HANDLE;
        }
        buffers.push_back(made);
    }
    VkCommandBuffer commands = buffers[buffers_used++];
    // A list may run several times, and again before an earlier run completed.
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                   VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT, nullptr};
    vkBeginCommandBuffer(commands, &begin);
    return commands;
}

bool VulkanListStore::slice(VulkanDevice &device, std::uint64_t size, VkBuffer *out_buffer, std::uint64_t *out_offset,
                            std::uint8_t **out_bytes)
{
    // Rounds up to a multiple of 256: 1 becomes 256 and 300 becomes 512. As chunk_bytes grows only
    // by such sizes, each offset handed out is aligned too.
    const std::uint64_t rounded = (size + k_slice_alignment - 1) & ~(k_slice_alignment - 1);
    // A slice never spans two chunks. With 256 bytes left in the current chunk and 512 needed, the
    // next chunk is taken and the rest stays unused until reset.
    while (chunks_used == 0 || chunk_bytes + rounded > chunks[chunks_used - 1].size) {
        if (chunks_used < chunks.size() && chunks[chunks_used].size >= rounded) {
            ++chunks_used;
            chunk_bytes = 0;
            continue;
        }
        Chunk made{};
        made.size = rounded > k_list_chunk_bytes ? rounded : k_list_chunk_bytes;
        const VkBufferUsageFlags usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                         VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                                         VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        // On failure the counters and chunks are as they were, and the caller's outputs are not
        // written.
        if (device.make_buffer(made.size, usage, true, false, &made.buffer, &made.memory, "Map") != S_OK)
            return false;
        // Kept in order of use: a chunk too small for this slice waits behind the new one for later recordings.
        chunks.push_back(made);
        // For example, with one chunk used, a spare of 256 KiB behind it and a slice of 300 KiB,
        // the new chunk lands at index 2 and swaps with the spare at 1. The chunks below
        // chunks_used are then exactly those in use.
        const std::uint32_t at = chunks.size() - 1;
        if (at != chunks_used) {
            const Chunk moved = chunks[at];
            chunks[at] = chunks[chunks_used];
            chunks[chunks_used] = moved;
        }
        ++chunks_used;
        chunk_bytes = 0;
    }
    const Chunk &chunk = chunks[chunks_used - 1];
    *out_buffer = chunk.buffer;
    *out_offset = chunk_bytes;
    *out_bytes = chunk.memory.mapped + chunk_bytes;
    chunk_bytes += rounded;
    return true;
}

void VulkanListStore::reset(VkDevice device)
{
    // The pool was made without the flag for resetting single buffers, so all go back at once. The
    // handles stay valid for next_commands.
    if (pool && buffers_used)
        vkResetCommandPool(device, pool, 0);
    buffers_used = 0;
    for (std::uint32_t i = 0; i < pools_used; ++i)
        vkResetDescriptorPool(device, descriptor_pools[i], 0);
    pools_used = 0;
    for (VkFramebuffer f : framebuffers)
        vkDestroyFramebuffer(device, f, nullptr);
    framebuffers.clear();
    for (VkImageView v : views)
        vkDestroyImageView(device, v, nullptr);
    views.clear();
    chunks_used = 0;
    chunk_bytes = 0;
    serial = 0;
}

void VulkanListStore::destroy(VulkanDevice &device)
{
    reset(device.vk());
    for (VkDescriptorPool p : descriptor_pools)
        vkDestroyDescriptorPool(device.vk(), p, nullptr);
    descriptor_pools.clear();
    // Destroying the pool frees its command buffers, so the array only needs clearing. The null
    // handle makes next_commands create a new pool if the store is used again.
    if (pool)
        vkDestroyCommandPool(device.vk(), pool, nullptr);
    pool = VK_NULL_HANDLE;
    buffers.clear();
    for (Chunk &c : chunks)
        device.retire(c.buffer, VK_NULL_HANDLE, c.memory, 0);
    chunks.clear();
}

} // namespace ironfern
