// The DXGI factory of the Vulkan render device: its adapters are the Vulkan physical devices (name, vendor and device
// ids, device-local memory as dedicated, the rest as shared), each with the feature level its limits reach. Vulkan
// knows no displays or windows, so the factory holds a CPU device factory for them (made as CreateDXGIFactory1 makes
// one, so the installed adapter table, the window bridge and injected failures apply; it shows in the live report as
// a factory of its own): the first adapter's outputs are that factory's first adapter's, the others have none, and
// window associations are kept there. Adapters and outputs are new objects holding a reference on what made them.
// Swap chains are vulkan_swap_chain.h's. One thread at a time; failure: the API's codes.
#pragma once

#include "foundation/array.h"
#include "platform/d3d11/dxgi_factory.h"
#include "platform/vulkan/vulkan_instance.h"

namespace ironfern {

struct VulkanDxgiAdapterData {
    DXGI_ADAPTER_DESC desc;
    std::uint32_t vulkan_index; // for vulkan_create_device
    D3D_FEATURE_LEVEL level;
    std::uint32_t output_count;
};

class VulkanDxgiFactory final : public DxgiObject<IDXGIFactory1> {
public:
    // Takes the reference on `displays`.
    VulkanDxgiFactory(Allocator &allocator, CpuDxgiFactory *displays);
    ~VulkanDxgiFactory() override;

    HRESULT EnumAdapters(UINT adapter, IDXGIAdapter **out_adapter) override;
    HRESULT MakeWindowAssociation(HWND window, UINT flags) override;
    HRESULT CreateSwapChain(IUnknown *device, DXGI_SWAP_CHAIN_DESC *desc, IDXGISwapChain **out_chain) override;

    // Describes the instance's physical devices.
    void take_adapters();

    std::uint32_t adapter_count() const { return m_adapters.size(); }
    const VulkanDxgiAdapterData &adapter(std::uint32_t index) const { return m_adapters[index]; }
    // A new object for output `output` of the first adapter.
    HRESULT make_output(std::uint32_t output, IDXGIOutput **out_output);
    CpuDxgiFactory &displays() { return *m_displays; }

private:
    CpuDxgiFactory *m_displays;
    Array<VulkanDxgiAdapterData> m_adapters;
};

VulkanDxgiFactory *vulkan_dxgi_factory_of(IDXGIFactory *factory);

// CreateDXGIFactory1 on the Vulkan device: DXGI_ERROR_UNSUPPORTED, with *out_reason, when no Vulkan instance or no
// physical device answers. Validation follows the device settings, as vulkan_create_device does.
HRESULT vulkan_create_dxgi_factory(IDXGIFactory1 **out_factory, const char **out_reason);

} // namespace ironfern
