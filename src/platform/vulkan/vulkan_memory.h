// Device memory of the Vulkan render device: large blocks per memory type, each suballocated first fit
// (first_fit_ranges.h), so thousands of resources share a few vkAllocateMemory calls. Buffers and images never share
// a block (no buffer-image granularity to respect). Host-visible blocks stay mapped for their whole life. A block
// left empty is freed unless it is the last one of its kind. Any thread: resources are made on every thread that
// creates them (the device is free-threaded), so each call takes the suballocator's lock.
#pragma once

#include "platform/vulkan/first_fit_ranges.h"

#include <mutex>

#include <vulkan/vulkan.h>

namespace ironfern {

struct VulkanAllocation {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint8_t *mapped = nullptr; // at `offset`; null unless host visible
    std::uint32_t block = ~0u;
    VkMemoryPropertyFlags properties = 0; // of the memory type
};

class VulkanMemory {
public:
    VulkanMemory(Allocator &allocator, VkDevice device, const VkPhysicalDeviceMemoryProperties &properties,
                 std::uint64_t block_size);
    ~VulkanMemory();
    VulkanMemory(const VulkanMemory &) = delete;
    VulkanMemory &operator=(const VulkanMemory &) = delete;

    // `wanted` must all be present; host-visible allocations prefer host-cached memory when `readback`.
    VkResult allocate(const VkMemoryRequirements &requirements, VkMemoryPropertyFlags wanted, bool image, bool readback,
                      VulkanAllocation *out);
    void free(VulkanAllocation &allocation);

    // vkAllocateMemory calls made so far, and blocks alive now.
    std::uint32_t device_allocations() const;
    std::uint32_t live_blocks() const;
    std::uint64_t bytes_in_use() const;

private:
    struct Block {
        VkDeviceMemory memory;
        std::uint32_t type;
        bool image;
        std::uint8_t *mapped;
        FirstFitRanges ranges;
    };
    std::uint32_t find_type(std::uint32_t bits, VkMemoryPropertyFlags wanted, VkMemoryPropertyFlags preferred) const;

    Allocator &m_allocator;
    VkDevice m_device;
    VkPhysicalDeviceMemoryProperties m_properties;
    std::uint64_t m_block_size;
    Array<Block *> m_blocks; // null where a block was freed
    std::uint32_t m_device_allocations = 0;
    std::uint64_t m_in_use = 0;
    mutable std::mutex m_lock; // over the blocks, their ranges and the counts
};

} // namespace ironfern
