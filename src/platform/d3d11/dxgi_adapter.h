// One adapter of a CPU DXGI factory: its description and its outputs as the factory's table has them. Holds a
// reference on its factory. D3D11CreateDevice takes it (cpu_dxgi_adapter_of tells ours from foreign ones).
// One thread at a time.
#pragma once

#include "platform/d3d11/dxgi_object.h"

namespace ironfern {

class CpuDxgiFactory;

class CpuDxgiAdapter final : public DxgiObject<IDXGIAdapter> {
public:
    CpuDxgiAdapter(Allocator &allocator, CpuDxgiFactory &factory, std::uint32_t index);
    ~CpuDxgiAdapter() override;

    HRESULT EnumOutputs(UINT output, IDXGIOutput **out_output) override;
    HRESULT GetDesc(DXGI_ADAPTER_DESC *out_desc) override;

    CpuDxgiFactory &factory() { return m_factory; }
    std::uint32_t index() const { return m_index; }

private:
    CpuDxgiFactory &m_factory;
    std::uint32_t m_index;
};

CpuDxgiAdapter *cpu_dxgi_adapter_of(IDXGIAdapter *adapter);

} // namespace ironfern
