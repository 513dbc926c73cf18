// One output (display) of a CPU DXGI adapter: its description and its display modes as the factory's table has
// them. Holds a reference on its factory. Swap chains go fullscreen on it through the window bridge (`display`).
// One thread at a time.
#pragma once

#include "platform/d3d11/dxgi_object.h"

namespace ironfern {

class CpuDxgiFactory;

class CpuDxgiOutput final : public DxgiObject<IDXGIOutput> {
public:
    CpuDxgiOutput(Allocator &allocator, CpuDxgiFactory &factory, std::uint32_t global_index);
    ~CpuDxgiOutput() override;

    HRESULT GetDesc(DXGI_OUTPUT_DESC *out_desc) override;
    HRESULT GetDisplayModeList(DXGI_FORMAT format, UINT flags, UINT *in_out_count, DXGI_MODE_DESC *out_modes) override;

    // The output's index over all adapters of its factory's table, and the window system's display.
    std::uint32_t global_index() const { return m_index; }
    std::uint32_t display() const;

private:
    CpuDxgiFactory &m_factory;
    std::uint32_t m_index;
};

CpuDxgiOutput *cpu_dxgi_output_of(IDXGIOutput *output);

} // namespace ironfern
