// The queries of the Vulkan render device. An event query notes the serial of the submission that carries its End
// and is signalled once that submission's fence is. A timestamp query writes a Vulkan timestamp into a slot of the
// device's query pools (VulkanTimestamps) at End and reads it once its submission completed, so GetData never waits.
// A disjoint query answers the tick rate of those timestamps, and is disjoint when the queue keeps none. Timestamps
// are recorded between transfers, never inside a render pass. Queries are made on any thread (the device is
// free-threaded): the slots are handed out under a lock of their own; the rest is used on the context's thread.
#pragma once

#include "foundation/array.h"
#include "platform/vulkan/vulkan_object.h"

#include <mutex>

#include <vulkan/vulkan.h>

namespace ironfern {

// Timestamp slots, handed out one per query from pools made as needed; a slot given back is reused.
class VulkanTimestamps {
public:
    VulkanTimestamps(Allocator &allocator, VkDevice device, VkPhysicalDevice physical, std::uint32_t queue_family);
    ~VulkanTimestamps();
    VulkanTimestamps(const VulkanTimestamps &) = delete;
    VulkanTimestamps &operator=(const VulkanTimestamps &) = delete;

    // False when the queue writes no timestamps: queries are then disjoint and their values 0.
    bool counting() const { return m_valid_bits != 0; }
    // Ticks per second.
    std::uint64_t frequency() const { return m_frequency; }
    VkResult take(std::uint32_t *out_slot);
    void give_back(std::uint32_t slot);
    // Records the slot's reset and its timestamp, taken once every command before it completed.
    void write(VkCommandBuffer commands, std::uint32_t slot);
    // The slot's ticks once the submission that wrote it completed; false while not available.
    bool read(std::uint32_t slot, std::uint64_t *out_ticks);

private:
    static constexpr std::uint32_t k_slots_per_pool = 64;
    VkDevice m_device;
    std::uint32_t m_valid_bits = 0;
    std::uint64_t m_frequency = 1000000000u;
    Array<VkQueryPool> m_pools;
    Array<std::uint32_t> m_free;
    std::mutex m_lock; // over the pools and the free slots
};

class VulkanQuery final : public VulkanObject<ID3D11Query> {
public:
    VulkanQuery(VulkanDevice &device, const D3D11_QUERY_DESC &desc, std::uint32_t slot);
    ~VulkanQuery() override;
    void GetDesc(D3D11_QUERY_DESC *out) override { *out = m_desc; }
    UINT GetDataSize() override;
    D3D11_QUERY kind() const { return m_desc.Query; }
    std::uint32_t slot() const { return m_slot; }

    std::uint64_t serial = 0; // of the submission carrying its End; 0: never ended

private:
    D3D11_QUERY_DESC m_desc;
    std::uint32_t m_slot; // timestamps only
};

} // namespace ironfern
