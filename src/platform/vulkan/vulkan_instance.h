// The process's Vulkan instance as the render device sees it: made on first use (with the Khronos validation layer
// when asked), its physical devices described as DXGI adapters, and the validation messages counted. Any message
// the layer sends is logged as an error in category "Vulkan". Made and read on the thread that creates devices.
#pragma once

#include "platform/d3d11/dxgi_types.h"

#include <vulkan/vulkan.h>

namespace ironfern {

struct VulkanAdapterInfo {
    VkPhysicalDevice physical_device;
    char name[VK_MAX_PHYSICAL_DEVICE_NAME_SIZE];
    std::uint32_t vendor_id, device_id;
    std::uint64_t dedicated_bytes;       // device-local heaps
    std::uint64_t shared_bytes;          // the other heaps
    D3D_FEATURE_LEVEL level;             // the highest level the device's limits answer
    std::uint32_t graphics_queue_family; // ~0u when none has graphics and transfer
};

// The instance, or null with *out_reason saying why (no loader, no driver, no layer when validation is asked).
// `validation` is fixed by the first call that succeeds.
VkInstance vulkan_instance(bool validation, const char **out_reason);
bool vulkan_validation_enabled();
// Whether the instance took VK_KHR_surface (and the window systems' surface extensions the loader offers).
bool vulkan_surfaces_enabled();
// Validation messages (errors and warnings) since the process began.
std::uint64_t vulkan_validation_messages();

std::uint32_t vulkan_adapter_count();
// False past the last one.
bool vulkan_adapter(std::uint32_t index, VulkanAdapterInfo *out_info);
void vulkan_adapter_desc(const VulkanAdapterInfo &info, DXGI_ADAPTER_DESC *out_desc);
D3D_FEATURE_LEVEL vulkan_feature_level(const VkPhysicalDeviceLimits &limits);

} // namespace ironfern
