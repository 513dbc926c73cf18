/*
 * Serves DXGI from two sources: a table of adapters filled from the Vulkan physical devices, and a
 * CPU factory that answers for outputs and window associations. Creation goes in a fixed order:
 * the instance, the CPU factory, this object, then take_adapters, which would find no devices
 * without an instance. Adapter objects refer back by index into the table, so its entries must
 * keep their places while any are alive.
 */
#include "platform/vulkan/vulkan_dxgi_factory.h"

#include "foundation/log.h"
#include "platform/vulkan/vulkan_device.h"
#include "platform/vulkan/vulkan_dxgi_adapter.h"
#include "platform/vulkan/vulkan_swap_chain.h"

namespace ironfern {

VulkanDxgiFactory::VulkanDxgiFactory(Allocator &allocator, CpuDxgiFactory *displays)
    : DxgiObject(allocator, DxgiObjectKind::factory), m_displays(displays), m_adapters(allocator)
{}

VulkanDxgiFactory::~VulkanDxgiFactory()
{
    m_displays->Release();
}

void VulkanDxgiFactory::take_adapters()
{
    const std::uint32_t outputs = m_displays->adapter_count() ? m_displays->adapter(0).output_count : 0;
    for (std::uint32_t i = 0, count = vulkan_adapter_count(); i < count; ++i) {
        VulkanAdapterInfo info;
        if (!vulkan_adapter(i, &info))
            continue;
        VulkanDxgiAdapterData data{};
        vulkan_adapter_desc(info, &data.desc);
        // The size is read before the push, so the entries get LUIDs 1, 2, 3 and none is zero.
        data.desc.AdapterLuid = {m_adapters.size() + 1, 0};
        data.vulkan_index = i;
        data.level = info.level;
        data.output_count = m_adapters.empty() ? outputs : 0;
        m_adapters.push_back(data);
    }
}

HRESULT VulkanDxgiFactory::make_output(std::uint32_t output, IDXGIOutput **out_output)
{
    // Output numbers here count from the first adapter's first output, while the CPU factory
    // counts over its whole table: with first_output 0, output 1 stays 1. EnumOutputs has already
    // checked the range.
    return m_displays->make_output(m_displays->adapter(0).first_output + output, out_output);
}

HRESULT VulkanDxgiFactory::EnumAdapters(UINT index, IDXGIAdapter **out_adapter)
{
    if (!out_adapter)
        return E_INVALIDARG;
    *out_adapter = nullptr;
    if (index >= m_adapters.size())
        return DXGI_ERROR_NOT_FOUND;
    const HRESULT admitted = dxgi_admit(DxgiObjectKind::adapter);
    if (admitted != S_OK)
        return admitted;
    VulkanDxgiAdapter *adapter = dxgi_construct<VulkanDxgiAdapter>(m_allocator, *this, index);
    if (!adapter)
        return E_OUTOFMEMORY;
    *out_adapter = adapter;
    return S_OK;
}

HRESULT VulkanDxgiFactory::MakeWindowAssociation(HWND window, UINT flags)
{
    return m_displays->MakeWindowAssociation(window, flags);
}

HRESULT VulkanDxgiFactory::CreateSwapChain(IUnknown *device, DXGI_SWAP_CHAIN_DESC *desc, IDXGISwapChain **out_chain)
{
    if (out_chain)
        *out_chain = nullptr;
    if (!desc || !out_chain)
        return DXGI_ERROR_INVALID_CALL;
    VulkanSwapChain *chain = nullptr;
    const HRESULT hr = VulkanSwapChain::create(*this, device, *desc, &chain);
    *out_chain = chain;
    return hr;
}

VulkanDxgiFactory *vulkan_dxgi_factory_of(IDXGIFactory *factory)
{
    return dynamic_cast<VulkanDxgiFactory *>(factory);
}

HRESULT vulkan_create_dxgi_factory(IDXGIFactory1 **out_factory, const char **out_reason)
{
    if (!out_factory)
        return E_INVALIDARG;
    *out_factory = nullptr;
    const char *ignored = nullptr;
    // vulkan_instance writes the reason without a null test, so it needs somewhere to write even
    // when the caller wants none.
    const char **reason = out_reason ? out_reason : &ignored;
    if (!vulkan_instance(vulkan_validation_wanted(), reason))
        return DXGI_ERROR_UNSUPPORTED;
    IDXGIFactory1 *displays = nullptr;
    const HRESULT made = CreateDXGIFactory1(&displays);
    if (made != S_OK)
        return made;
    VulkanDxgiFactory *factory = dxgi_construct<VulkanDxgiFactory>(*dxgi_allocator(), cpu_dxgi_factory_of(displays));
    if (!factory) {
        // The factory would have taken over this reference; as none was made, it has to be dropped
        // here.
        displays->Release();
        return E_OUTOFMEMORY;
    }
    // This appends to the table, so it runs once per factory, before a caller can see the object.
    factory->take_adapters();
    *out_factory = factory;
    return S_OK;
}

} // namespace ironfern
