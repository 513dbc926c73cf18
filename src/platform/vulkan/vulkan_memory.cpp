/*
 * Serves memory requests by carving pieces out of larger Vulkan allocations and takes the pieces
 * back. allocate picks a memory type through find_type, tries the blocks of that type and use in
 * index order, and calls vkAllocateMemory only when none of them has room. The block index it
 * writes into the VulkanAllocation is how free finds the block again, so an entry of m_blocks may
 * become null but is not moved.
 */
#include "platform/vulkan/vulkan_memory.h"

#include "foundation/allocator.h"

namespace ironfern {

VulkanMemory::VulkanMemory(Allocator &allocator, VkDevice device, const VkPhysicalDeviceMemoryProperties &properties,
                           std::uint64_t block_size)
    : m_allocator(allocator), m_device(device), m_properties(properties), m_block_size(block_size), m_blocks(allocator)
{}

// vkFreeMemory also ends a mapping, so there is no unmap step. Pieces still held by resources are
// invalid from here on.
VulkanMemory::~VulkanMemory()
{
    for (Block *block : m_blocks) {
        if (!block)
            continue;
        vkFreeMemory(m_device, block->memory, nullptr);
        m_allocator.make_delete(block);
    }
}

std::uint32_t VulkanMemory::device_allocations() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_device_allocations;
}

std::uint64_t VulkanMemory::bytes_in_use() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_in_use;
}

std::uint32_t VulkanMemory::live_blocks() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::uint32_t n = 0;
    for (const Block *block : m_blocks)
        n += block != nullptr;
    return n;
}

// Returns the first type that has all `preferred` flags, else the first that has all `wanted`
// flags, else ~0u. With bits 0b110, type 1 host visible and type 2 host visible and cached, a
// readback request gets type 2; if type 2 were not cached it would get type 1.
std::uint32_t VulkanMemory::find_type(std::uint32_t bits, VkMemoryPropertyFlags wanted,
                                      VkMemoryPropertyFlags preferred) const
{
    std::uint32_t fallback = ~0u;
    for (std::uint32_t i = 0; i < m_properties.memoryTypeCount; ++i) {
        const VkMemoryPropertyFlags flags = m_properties.memoryTypes[i].propertyFlags;
        if (!(bits & (1u << i)) || (flags & wanted) != wanted)
            continue;
        if ((flags & preferred) == preferred)
            return i;
        if (fallback == ~0u)
            fallback = i;
    }
    return fallback;
}

VkResult VulkanMemory::allocate(const VkMemoryRequirements &requirements, VkMemoryPropertyFlags wanted, bool image,
                                bool readback, VulkanAllocation *out)
{
    *out = {};
    // `preferred` includes `wanted`, so a preferred match is a valid one too. A request that wants
    // nothing in particular leans to device-local memory; one with wants and no readback takes the
    // first type that fits.
    const VkMemoryPropertyFlags preferred =
        wanted |
        (readback ? VkMemoryPropertyFlags(VK_MEMORY_PROPERTY_HOST_CACHED_BIT)
                  : (wanted ? VkMemoryPropertyFlags(0) : VkMemoryPropertyFlags(VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)));
    const std::uint32_t type = find_type(requirements.memoryTypeBits, wanted, preferred);
    if (type == ~0u)
        return VK_ERROR_FEATURE_NOT_PRESENT;
    const std::uint64_t alignment = requirements.alignment ? requirements.alignment : 1;
    std::lock_guard<std::mutex> lock(m_lock);
    for (std::uint32_t i = 0; i < m_blocks.size(); ++i) {
        Block *block = m_blocks[i];
        // Type and image flag together make a block's kind; the image test is what keeps buffers
        // and images apart.
        if (!block || block->type != type || block->image != image)
            continue;
        std::uint64_t offset = 0;
        if (block->ranges.allocate(requirements.size, alignment, &offset)) {
            *out = {block->memory,
                    offset,
                    requirements.size,
                    block->mapped ? block->mapped + offset : nullptr,
                    i,
                    m_properties.memoryTypes[type].propertyFlags};
            m_in_use += requirements.size;
            return VK_SUCCESS;
        }
    }
    // A resource larger than a block gets a block of its own size; it is freed with the resource.
    const std::uint64_t size = requirements.size > m_block_size ? requirements.size : m_block_size;
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, size, type};
    VkDeviceMemory memory = VK_NULL_HANDLE;
    const VkResult result = vkAllocateMemory(m_device, &info, nullptr, &memory);
    if (result != VK_SUCCESS)
        return result;
    // Counts calls that succeeded and does not go down when a block is freed; live_blocks gives
    // the current number.
    ++m_device_allocations;
    void *mapped = nullptr;
    // Vulkan does not let memory be mapped twice at once, so the whole block is mapped here and
    // each piece gets `mapped + offset`.
    if (m_properties.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
        const VkResult mapping = vkMapMemory(m_device, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
        if (mapping != VK_SUCCESS) {
            vkFreeMemory(m_device, memory, nullptr);
            return mapping;
        }
    }
    Block *block = m_allocator.make_new<Block>(
        Block{memory, type, image, static_cast<std::uint8_t *>(mapped), FirstFitRanges(m_allocator, size)});
    // Fills the first hole a freed block left before growing the array: with entries A, null, C
    // the new block gets index 1.
    std::uint32_t index = 0;
    while (index < m_blocks.size() && m_blocks[index])
        ++index;
    if (index == m_blocks.size())
        m_blocks.push_back(block);
    else
        m_blocks[index] = block;
    // The new block is at least as large as the request and nothing else is in it yet, so the
    // result is not tested.
    std::uint64_t offset = 0;
    block->ranges.allocate(requirements.size, alignment, &offset);
    *out = {memory,
            offset,
            requirements.size,
            block->mapped ? block->mapped + offset : nullptr,
            index,
            m_properties.memoryTypes[type].propertyFlags};
    m_in_use += requirements.size;
    return VK_SUCCESS;
}

// The final reset sets the block index to ~0u, which makes a second free of the same allocation
// return early. The GPU must be done with the piece, as the next allocate may hand it out again.
void VulkanMemory::free(VulkanAllocation &allocation)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (allocation.block >= m_blocks.size() || !m_blocks[allocation.block])
        return;
    Block *block = m_blocks[allocation.block];
    block->ranges.free(allocation.offset, allocation.size);
    m_in_use -= allocation.size;
    if (block->ranges.empty()) {
        std::uint32_t same_kind = 0;
        for (const Block *other : m_blocks)
            same_kind += other && other->type == block->type && other->image == block->image;
        // The count includes this block, so 1 means it is the last of its kind and stays for later
        // requests. A block larger than m_block_size goes even then.
        if (same_kind > 1 || block->ranges.size() > m_block_size) {
            vkFreeMemory(m_device, block->memory, nullptr);
            m_allocator.make_delete(block);
            m_blocks[allocation.block] = nullptr;
        }
    }
    allocation = {};
}

} // namespace ironfern
