/*
 * Answers an output's description and mode queries from the factory's table. The object stores
 * just its index over all adapters and looks the entry up on each call. A reference taken at
 * construction and dropped at destruction keeps the factory alive for as long as the output
 * exists.
 */
#include "platform/d3d11/dxgi_output.h"

#include "platform/d3d11/dxgi_factory.h"

namespace ironfern {

namespace {

// The formats a display scans out of this device's swap chains.
bool display_format(DXGI_FORMAT format)
{
    return format == DXGI_FORMAT_R8G8B8A8_UNORM || format == DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
}

} // namespace

CpuDxgiOutput::CpuDxgiOutput(Allocator &allocator, CpuDxgiFactory &factory, std::uint32_t global_index)
    : DxgiObject(allocator, DxgiObjectKind::output), m_factory(factory), m_index(global_index)
{
    m_factory.AddRef();
}

CpuDxgiOutput::~CpuDxgiOutput()
{
    m_factory.Release();
}

std::uint32_t CpuDxgiOutput::display() const
{
    return m_factory.output(m_index).display;
}

HRESULT CpuDxgiOutput::GetDesc(DXGI_OUTPUT_DESC *out_desc)
{
    if (!out_desc)
        return E_INVALIDARG;
    *out_desc = m_factory.output(m_index).desc;
    return S_OK;
}

HRESULT CpuDxgiOutput::GetDisplayModeList(DXGI_FORMAT format, UINT, UINT *in_out_count, DXGI_MODE_DESC *out_modes)
{
    if (!in_out_count)
        return E_INVALIDARG;
    const DxgiOutputData &output = m_factory.output(m_index);
    // A format the display cannot scan out has zero modes, which is reported as success and not as
    // an error.
    const std::uint32_t available = display_format(format) ? output.mode_count : 0;
    if (!out_modes) {
        *in_out_count = available;
        return S_OK;
    }
    // The caller's count is the capacity of out_modes. With 7 modes and room for 2, two are
    // written, the count stays 2 and the result is DXGI_ERROR_MORE_DATA.
    const std::uint32_t filled = *in_out_count < available ? *in_out_count : available;
    for (std::uint32_t i = 0; i < filled; ++i) {
        const DxgiModeEntry &m = m_factory.mode(output.first_mode + i);
        out_modes[i] = {m.width,
                        m.height,
                        {m.refresh_numerator, m.refresh_denominator},
                        format,
                        DXGI_MODE_SCANLINE_ORDER_PROGRESSIVE,
                        DXGI_MODE_SCALING_UNSPECIFIED};
    }
    *in_out_count = filled;
    return filled < available ? DXGI_ERROR_MORE_DATA : S_OK;
}

CpuDxgiOutput *cpu_dxgi_output_of(IDXGIOutput *output)
{
    // Yields null when the interface is null or implemented by another class.
    return dynamic_cast<CpuDxgiOutput *>(output);
}

} // namespace ironfern
