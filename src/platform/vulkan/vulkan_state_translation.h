// The API's state descriptions, topologies and vertex formats as Vulkan states. Descriptions were checked by the
// shared creation rules (pipeline_rules.h) before they get here, so every value is one the API defines. Pure; any
// thread.
#pragma once

#include "platform/d3d11/d3d11_binding_types.h"
#include "platform/d3d11/d3d11_types.h"

#include <vulkan/vulkan.h>

namespace ironfern {

// Vulkan 1.1 has no patch-list or adjacency needs here: false for the topologies the device does not draw.
bool vulkan_topology(D3D11_PRIMITIVE_TOPOLOGY topology, VkPrimitiveTopology *out);
VkPipelineRasterizationStateCreateInfo vulkan_rasterization(const D3D11_RASTERIZER_DESC &desc);
VkPipelineDepthStencilStateCreateInfo vulkan_depth_stencil(const D3D11_DEPTH_STENCIL_DESC &desc);
// The blend of render target `index` (the first target's when blends are not independent).
VkPipelineColorBlendAttachmentState vulkan_blend_attachment(const D3D11_BLEND_DESC &desc, std::uint32_t index);
VkSamplerCreateInfo vulkan_sampler(const D3D11_SAMPLER_DESC &desc);

// The descriptions the API defaults to when no state is bound.
D3D11_RASTERIZER_DESC default_rasterizer_desc();
D3D11_DEPTH_STENCIL_DESC default_depth_stencil_desc();
D3D11_BLEND_DESC default_blend_desc();

} // namespace ironfern
