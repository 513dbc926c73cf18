/*
 * Answers the adapter calls from the factory's table: the object stores just an index and looks
 * its entry up on each call, so it holds the factory from constructor to destructor.
 */
#include "platform/vulkan/vulkan_dxgi_adapter.h"

namespace ironfern {

VulkanDxgiAdapter::VulkanDxgiAdapter(Allocator &allocator, VulkanDxgiFactory &factory, std::uint32_t index)
    : DxgiObject(allocator, DxgiObjectKind::adapter), m_factory(factory), m_index(index)
{
    m_factory.AddRef();
}

VulkanDxgiAdapter::~VulkanDxgiAdapter()
{
    m_factory.Release();
}

HRESULT VulkanDxgiAdapter::EnumOutputs(UINT output, IDXGIOutput **out_output)
{
    if (!out_output)
        return E_INVALIDARG;
    *out_output = nullptr;
    const VulkanDxgiAdapterData &adapter = m_factory.adapter(m_index);
    // With output_count 2, outputs 0 and 1 are made and 2 returns DXGI_ERROR_NOT_FOUND, the code
    // on which callers stop enumerating.
    if (output >= adapter.output_count)
        return DXGI_ERROR_NOT_FOUND;
    return m_factory.make_output(output, out_output);
}

HRESULT VulkanDxgiAdapter::GetDesc(DXGI_ADAPTER_DESC *out_desc)
{
    if (!out_desc)
        return E_INVALIDARG;
    *out_desc = m_factory.adapter(m_index).desc;
    return S_OK;
}

VulkanDxgiAdapter *vulkan_dxgi_adapter_of(IDXGIAdapter *adapter)
{
    return dynamic_cast<VulkanDxgiAdapter *>(adapter);
}

} // namespace ironfern
