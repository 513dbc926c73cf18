// The DXGI factory of the CPU render device: made by CreateDXGIFactory1, it copies the adapter table in force at
// that moment (dxgi_settings.h: an installed table, else one adapter with an output per display of the window
// bridge, else the fixed table) and hands out adapters, outputs and swap chains, each a new object holding a
// reference on what made it. Also keeps the window association. The window bridge it was made with must outlive it
// and its swap chains. One thread at a time; failure: the API's codes.
#pragma once

#include "foundation/array.h"
#include "platform/d3d11/dxgi_object.h"

namespace ironfern {

class WindowPresentBridge;
class CpuDxgiOutput;

struct DxgiAdapterData {
    DXGI_ADAPTER_DESC desc;
    std::uint32_t first_output, output_count;
};

struct DxgiOutputData {
    DXGI_OUTPUT_DESC desc;
    std::uint32_t first_mode, mode_count;
    std::uint32_t display;
};

class CpuDxgiFactory final : public DxgiObject<IDXGIFactory1> {
public:
    CpuDxgiFactory(Allocator &allocator, WindowPresentBridge *bridge);

    HRESULT EnumAdapters(UINT adapter, IDXGIAdapter **out_adapter) override;
    HRESULT MakeWindowAssociation(HWND window, UINT flags) override;
    HRESULT CreateSwapChain(IUnknown *device, DXGI_SWAP_CHAIN_DESC *desc, IDXGISwapChain **out_chain) override;

    // Copies `table`; without one, builds the default from the bridge.
    void take_table(const DxgiAdapterTable *table);

    std::uint32_t adapter_count() const { return m_adapters.size(); }
    const DxgiAdapterData &adapter(std::uint32_t index) const { return m_adapters[index]; }
    const DxgiOutputData &output(std::uint32_t global_index) const { return m_outputs[global_index]; }
    const DxgiModeEntry &mode(std::uint32_t global_index) const { return m_modes[global_index]; }
    // A new output object for an output of the table (index over all adapters); null when out of memory or failed.
    HRESULT make_output(std::uint32_t global_index, IDXGIOutput **out_output);
    WindowPresentBridge *bridge() const { return m_bridge; }
    HWND associated_window() const { return m_window; }
    UINT association_flags() const { return m_association_flags; }

private:
    void add_adapter(const DxgiAdapterEntry &entry);
    void add_output(const DxgiOutputEntry &entry);

    WindowPresentBridge *m_bridge;
    Array<DxgiAdapterData> m_adapters;
    Array<DxgiOutputData> m_outputs;
    Array<DxgiModeEntry> m_modes;
    HWND m_window = 0;
    UINT m_association_flags = 0;
};

// The CPU factory behind an interface, or null for another implementation.
CpuDxgiFactory *cpu_dxgi_factory_of(IDXGIFactory *factory);

} // namespace ironfern
