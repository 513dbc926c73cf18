/*
 * Answers adapter queries by looking up the stored index in the factory's table on each call, so
 * the adapter keeps no data of its own.
 */
#include "platform/d3d11/dxgi_adapter.h"

#include "platform/d3d11/dxgi_factory.h"

namespace ironfern {

CpuDxgiAdapter::CpuDxgiAdapter(Allocator &allocator, CpuDxgiFactory &factory, std::uint32_t index)
    : DxgiObject(allocator, DxgiObjectKind::adapter), m_factory(factory), m_index(index)
{
    // Keeps the factory and its table alive for as long as m_factory is used.
    m_factory.AddRef();
}

CpuDxgiAdapter::~CpuDxgiAdapter()
{
    m_factory.Release();
}

HRESULT CpuDxgiAdapter::EnumOutputs(UINT output, IDXGIOutput **out_output)
{
    if (!out_output)
        return E_INVALIDARG;
    *out_output = nullptr;
    const DxgiAdapterData &adapter = m_factory.adapter(m_index);
    if (output >= adapter.output_count)
        return DXGI_ERROR_NOT_FOUND;
    // The factory numbers outputs across all adapters: first_output 2 and output 1 give entry 3.
    return m_factory.make_output(adapter.first_output + output, out_output);
}

HRESULT CpuDxgiAdapter::GetDesc(DXGI_ADAPTER_DESC *out_desc)
{
    if (!out_desc)
        return E_INVALIDARG;
    *out_desc = m_factory.adapter(m_index).desc;
    return S_OK;
}

CpuDxgiAdapter *cpu_dxgi_adapter_of(IDXGIAdapter *adapter)
{
    // Gives null both for a null pointer and for another implementation.
    return dynamic_cast<CpuDxgiAdapter *>(adapter);
}

} // namespace ironfern
