// Shaders, input layouts and state objects of the Vulkan render device. A shader keeps its container (a copy, from
// the device's allocator, that the parsed container points into) and its VkShaderModule; an input layout keeps its
// elements resolved to Vulkan vertex attributes, each matched to the vertex shader's input of the same semantic; a
// state object keeps its description, and a sampler its VkSampler. Each has an id of its own, never reused, by which
// pipelines are cached. Freed with their last Release. Used on the device's thread.
#pragma once

#include "platform/vulkan/vulkan_object.h"
#include "platform/vulkan/vulkan_shader_container.h"

#include <vulkan/vulkan.h>

#include <cstring>

namespace ironfern {

// A fresh id for a pipeline's part; any thread.
std::uint64_t vulkan_next_part_id();

struct VulkanShaderCode {
    ShaderContainer *container = nullptr; // from the device's allocator, pointing into `bytes`
    std::uint8_t *bytes = nullptr;
    VkShaderModule module = VK_NULL_HANDLE;
    std::uint64_t id = 0;
    char entry_point[64] = {};
};

// Destroys the module and frees the copies.
void vulkan_release_shader_code(VulkanDevice &device, VulkanShaderCode &code);

template <class Interface> class VulkanShader final : public VulkanObject<Interface> {
public:
    VulkanShader(VulkanDevice &device, CpuObjectKind kind, std::uint64_t bytes, const VulkanShaderCode &code)
        : VulkanObject<Interface>(device, kind, bytes), code(code)
    {}
    ~VulkanShader() override { vulkan_release_shader_code(this->m_device, code); }
    VulkanShaderCode code;
};

using VulkanVertexShader = VulkanShader<ID3D11VertexShader>;
using VulkanHullShader = VulkanShader<ID3D11HullShader>;
using VulkanDomainShader = VulkanShader<ID3D11DomainShader>;
using VulkanGeometryShader = VulkanShader<ID3D11GeometryShader>;
using VulkanPixelShader = VulkanShader<ID3D11PixelShader>;
using VulkanComputeShader = VulkanShader<ID3D11ComputeShader>;

// The shader code behind a bound shader of this device, or null.
const VulkanShaderCode *vulkan_shader_code(ID3D11DeviceChild *shader);

struct VulkanVertexAttribute {
    std::uint32_t location;
    std::uint32_t slot;
    std::uint32_t offset;
    VkFormat format;
    bool per_instance;
    std::uint32_t step_rate;
};

struct VulkanVertexInput {
    std::uint32_t count = 0; // attributes the vertex shader reads
    VulkanVertexAttribute attributes[D3D11_IA_VERTEX_INPUT_STRUCTURE_ELEMENT_COUNT] = {};
    // Per input slot: whether it steps per instance, and at which rate.
    bool slot_per_instance[D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT] = {};
    std::uint32_t slot_step_rate[D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT] = {};
};

class VulkanInputLayout final : public VulkanObject<ID3D11InputLayout> {
public:
    VulkanInputLayout(VulkanDevice &device, std::uint64_t bytes, const VulkanVertexInput &input)
        : VulkanObject(device, CpuObjectKind::input_layout, bytes), input(input)
    {}
    std::uint64_t id = vulkan_next_part_id();
    VulkanVertexInput input;
};

// Destroys a sampler once no recorded work can use it.
void vulkan_retire_sampler(VulkanDevice &device, VkSampler sampler);

template <class Interface, class Desc> class VulkanState final : public VulkanObject<Interface> {
public:
    VulkanState(VulkanDevice &device, CpuObjectKind kind, const Desc &desc) : VulkanObject<Interface>(device, kind, 0)
    {
        std::memcpy(&m_desc, &desc, sizeof desc);
    }
    ~VulkanState() override;
    void GetDesc(Desc *out) override
    {
        if (out)
            *out = m_desc;
    }
    const Desc &desc() const { return m_desc; }
    std::uint64_t id = vulkan_next_part_id();
    VkSampler sampler = VK_NULL_HANDLE; // sampler states only

private:
    Desc m_desc;
};

using VulkanRasterizerState = VulkanState<ID3D11RasterizerState, D3D11_RASTERIZER_DESC>;
using VulkanDepthStencilState = VulkanState<ID3D11DepthStencilState, D3D11_DEPTH_STENCIL_DESC>;
using VulkanBlendState = VulkanState<ID3D11BlendState, D3D11_BLEND_DESC>;
using VulkanSamplerState = VulkanState<ID3D11SamplerState, D3D11_SAMPLER_DESC>;

} // namespace ironfern
