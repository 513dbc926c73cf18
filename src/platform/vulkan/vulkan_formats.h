// The DXGI formats of the shared format table (dxgi_format_table.h) as Vulkan formats. A typeless format maps to a
// typed member of its family (images of it are made with mutable formats). Read-only data: any thread.
#pragma once

#include "platform/d3d11/d3d11_types.h"

#include <vulkan/vulkan.h>

namespace ironfern {

// VK_FORMAT_UNDEFINED for formats outside the table (buffers use UNKNOWN and need none).
VkFormat vulkan_format(DXGI_FORMAT format);
// The aspects of an image of that format.
VkImageAspectFlags vulkan_aspects(DXGI_FORMAT format);

} // namespace ironfern
