// What the Vulkan commands of one command list are recorded with and into: a command pool of its own (so a deferred
// context records on its own thread), the primary command buffers of its parts, descriptor pools, the image views and
// framebuffers its draws made, and host-visible chunks that hold the bytes of its WRITE_DISCARD maps. A store
// belongs to one recording, then to the list it becomes; when the list goes, the device keeps the store until the
// last submission that ran the list completed, and hands it to the next recording (reset) from then on. Used by one
// thread at a time; `serial` is written on the immediate context's thread.
#pragma once

#include "foundation/array.h"
#include "platform/vulkan/vulkan_memory.h"

namespace ironfern {

class VulkanDevice;

struct VulkanListStore {
    struct Chunk {
        VkBuffer buffer;
        VulkanAllocation memory;
        std::uint64_t size;
    };

    explicit VulkanListStore(Allocator &allocator)
        : buffers(allocator), descriptor_pools(allocator), views(allocator), framebuffers(allocator), chunks(allocator)
    {}

    VkCommandPool pool = VK_NULL_HANDLE;
    Array<VkCommandBuffer> buffers; // the first `buffers_used` are the recording's
    std::uint32_t buffers_used = 0;
    Array<VkDescriptorPool> descriptor_pools;
    std::uint32_t pools_used = 0;
    Array<VkImageView> views;
    Array<VkFramebuffer> framebuffers;
    Array<Chunk> chunks;
    std::uint32_t chunks_used = 0; // the last one used is filled up to `chunk_bytes`
    std::uint64_t chunk_bytes = 0;
    std::uint64_t serial = 0; // of the last submission that ran the list (0: never ran)

    // A primary command buffer begun for the next part; null (logged) when Vulkan refused.
    VkCommandBuffer next_commands(VulkanDevice &device);
    // `size` bytes of host-visible memory aligned for any buffer binding; false (logged) when none could be made.
    bool slice(VulkanDevice &device, std::uint64_t size, VkBuffer *out_buffer, std::uint64_t *out_offset,
               std::uint8_t **out_bytes);
    // Forgets what the recording made, keeping the pools, buffers and chunks for the next one.
    void reset(VkDevice device);
    void destroy(VulkanDevice &device);
};

} // namespace ironfern
