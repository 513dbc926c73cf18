// One adapter of a Vulkan DXGI factory: a Vulkan physical device described as DXGI describes an adapter, and its
// outputs (the CPU device's output objects, see vulkan_dxgi_factory.h). Holds a reference on its factory.
// create_render_device (render_device_choice.h) makes a Vulkan device on it. One thread at a time.
#pragma once

#include "platform/vulkan/vulkan_dxgi_factory.h"

namespace ironfern {

class VulkanDxgiAdapter final : public DxgiObject<IDXGIAdapter> {
public:
    VulkanDxgiAdapter(Allocator &allocator, VulkanDxgiFactory &factory, std::uint32_t index);
    ~VulkanDxgiAdapter() override;

    HRESULT EnumOutputs(UINT output, IDXGIOutput **out_output) override;
    HRESULT GetDesc(DXGI_ADAPTER_DESC *out_desc) override;

    // The physical device's index in the Vulkan instance, and the highest feature level its limits reach.
    std::uint32_t vulkan_index() const { return m_factory.adapter(m_index).vulkan_index; }
    D3D_FEATURE_LEVEL feature_level() const { return m_factory.adapter(m_index).level; }

private:
    VulkanDxgiFactory &m_factory;
    std::uint32_t m_index;
};

VulkanDxgiAdapter *vulkan_dxgi_adapter_of(IDXGIAdapter *adapter);

} // namespace ironfern
