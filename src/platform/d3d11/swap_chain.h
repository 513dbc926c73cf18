// A swap chain of the CPU render device over an engine window (OutputWindow, reached through the window bridge).
// Buffer 0 is a texture of the device (so it shows in the device's live report) of the chain's size and format;
// Present hands it to the chain's sink and, in strict mode with a discarding swap effect, then fills it with the
// device's discard pattern. Presents answer DXGI_STATUS_OCCLUDED while the bridge says the window is minimised or
// hidden, or a test forces it; DXGI_ERROR_DEVICE_REMOVED once the device is removed. Holds references on its
// factory, its device and its fullscreen output. Its rules are shared with the other device's chain
// (swap_chain_rules.h). One thread at a time; failure: the API's codes.
#pragma once

#include "platform/d3d11/dxgi_object.h"
#include "platform/d3d11/swap_chain_rules.h"

namespace ironfern {

class CpuDevice;
class CpuDxgiFactory;

class CpuSwapChain final : public DxgiObject<IDXGISwapChain> {
public:
    static HRESULT create(CpuDxgiFactory &factory, IUnknown *device, const DXGI_SWAP_CHAIN_DESC &desc,
                          CpuSwapChain **out_chain);
    CpuSwapChain(Allocator &allocator, CpuDxgiFactory &factory, CpuDevice &device, const DXGI_SWAP_CHAIN_DESC &desc);
    ~CpuSwapChain() override;

    HRESULT Present(UINT sync_interval, UINT flags) override;
    HRESULT GetBuffer(UINT buffer, ID3D11Texture2D **out_surface) override;
    HRESULT SetFullscreenState(BOOL fullscreen, IDXGIOutput *target) override;
    HRESULT GetFullscreenState(BOOL *out_fullscreen, IDXGIOutput **out_target) override;
    HRESULT GetDesc(DXGI_SWAP_CHAIN_DESC *out_desc) override;
    HRESULT ResizeBuffers(UINT buffer_count, UINT width, UINT height, DXGI_FORMAT format, UINT flags) override;
    HRESULT ResizeTarget(const DXGI_MODE_DESC *new_target) override;

    // Inspection and control for tests and tools.
    const SwapChainCounters &counters() const { return m_counters; }
    void force_occluded(bool occluded) { m_forced_occluded = occluded; }
    // Replaces the sink: png needs a directory (false, logged, when it cannot be opened; the chain keeps its sink).
    bool set_sink(PresentSinkKind kind, const char *png_directory, std::uint32_t png_every);
    void capture_next();

private:
    HRESULT make_buffer(UINT width, UINT height, DXGI_FORMAT format, ID3D11Texture2D **out_buffer);
    void drop_sink();

    CpuDxgiFactory &m_factory;
    CpuDevice &m_device;
    DXGI_SWAP_CHAIN_DESC m_desc;
    ID3D11Texture2D *m_buffer = nullptr;
    PresentSink *m_sink = nullptr;
    SwapChainFullscreen m_fullscreen;
    bool m_forced_occluded = false;
    SwapChainCounters m_counters;
};

// The CPU chain behind an interface, or null for another implementation.
CpuSwapChain *cpu_swap_chain_of(IDXGISwapChain *chain);

} // namespace ironfern
