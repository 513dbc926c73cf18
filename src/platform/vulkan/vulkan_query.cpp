/*
 * Hands out timestamp slots from query pools that are added as free slots run out, and ties a slot
 * to the life of a query object. A slot number is the pool's index times k_slots_per_pool plus the
 * place in that pool, so division and remainder lead back to both. A slot is taken, written by a
 * command buffer, read, and given back when its VulkanQuery is destroyed.
 */
#include "platform/vulkan/vulkan_query.h"

#include "platform/d3d11/creation_rules.h"
#include "platform/vulkan/vulkan_device.h"

namespace ironfern {

VulkanTimestamps::VulkanTimestamps(Allocator &allocator, VkDevice device, VkPhysicalDevice physical,
                                   std::uint32_t queue_family)
    : m_device(device), m_pools(allocator), m_free(allocator)
{
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(physical, &properties);
    std::uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
    VkQueueFamilyProperties family[16];
    // The array holds 16 families; a queue family beyond that leaves the frequency and valid bits
    // at their initial values.
    families = families > 16 ? 16 : families;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, family);
    if (queue_family < families && properties.limits.timestampPeriod > 0) {
        m_valid_bits = family[queue_family].timestampValidBits;
        // timestampPeriod is in nanoseconds per tick, so this is ticks per second, rounded to
        // nearest: 1.5 gives 666666667.
        m_frequency = std::uint64_t(1e9 / double(properties.limits.timestampPeriod) + 0.5);
    }
}

VulkanTimestamps::~VulkanTimestamps()
{
    for (VkQueryPool pool : m_pools)
        vkDestroyQueryPool(m_device, pool, nullptr);
}

VkResult VulkanTimestamps::take(std::uint32_t *out_slot)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_free.empty()) {
        VkQueryPoolCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        info.queryType = VK_QUERY_TYPE_TIMESTAMP;
        info.queryCount = k_slots_per_pool;
        VkQueryPool pool = VK_NULL_HANDLE;
        const VkResult result = vkCreateQueryPool(m_device, &info, nullptr, &pool);
        if (result != VK_SUCCESS)
            return result;
        const std::uint32_t first = m_pools.size() * k_slots_per_pool;
        m_pools.push_back(pool);
        // Pushed from highest to lowest, so that popping the back hands out the lowest slot first.
        for (std::uint32_t i = k_slots_per_pool; i-- > 0;)
            m_free.push_back(first + i);
    }
    *out_slot = m_free.back();
    m_free.pop_back();
    return VK_SUCCESS;
}

void VulkanTimestamps::give_back(std::uint32_t slot)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_free.push_back(slot);
}

void VulkanTimestamps::write(VkCommandBuffer commands, std::uint32_t slot)
{
    VkQueryPool pool = VK_NULL_HANDLE;
    {
        // take may grow the array on another thread, so the lookup needs the lock; recording does
        // not.
        std::lock_guard<std::mutex> lock(m_lock);
        pool = m_pools[slot / k_slots_per_pool];
    }
    // A query has to be reset before each write, and Vulkan allows that only outside a render
    // pass.
    vkCmdResetQueryPool(commands, pool, slot % k_slots_per_pool, 1);
    vkCmdWriteTimestamp(commands, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, pool, slot % k_slots_per_pool);
}

// Does not wait: false means no result yet or an error, and `out_ticks` is then untouched. Ticks
// are cut to the valid bits, 36 keeping the low 36; 64 is handled apart because shifting by the
// full width is undefined.
bool VulkanTimestamps::read(std::uint32_t slot, std::uint64_t *out_ticks)
{
    std::uint64_t ticks = 0;
    VkQueryPool pool = VK_NULL_HANDLE;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        pool = m_pools[slot / k_slots_per_pool];
    }
    if (vkGetQueryPoolResults(m_device, pool, slot % k_slots_per_pool, 1, sizeof ticks,
                              &ticks, sizeof ticks, VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
        return false;
    *out_ticks = m_valid_bits >= 64 ? ticks : ticks & ((std::uint64_t(1) << m_valid_bits) - 1);
    return true;
}

// A slot of ~0u marks a query that holds no timestamp slot.
VulkanQuery::VulkanQuery(VulkanDevice &device, const D3D11_QUERY_DESC &desc, std::uint32_t slot)
    : VulkanObject(device, CpuObjectKind::query, 0), m_desc(desc), m_slot(slot)
{}

VulkanQuery::~VulkanQuery()
{
    // A later reset of the slot is recorded after this query's write, so reuse needs no wait.
    if (m_slot != ~0u)
        m_device.timestamps().give_back(m_slot);
}

UINT VulkanQuery::GetDataSize()
{
    return query_data_size(m_desc.Query);
}

} // namespace ironfern
