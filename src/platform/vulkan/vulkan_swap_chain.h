// A swap chain of the Vulkan render device over an engine window. Buffer 0 is a texture of the device (it shows in
// the device's live report) of the chain's size and format. The chain takes the same descriptions, answers the same
// codes and keeps full screen, occlusion and ResizeTarget as the CPU device's chain does (swap_chain_rules.h).
// A window that can have a Vulkan surface shows the frames on it (vulkan_surface_presenter.h). Other windows (the
// headless window system, SDL's dummy driver, and, until the window system's thread has made the surface, a chain made
// on another thread) take the frames through the chain's present sink (present_sink.h): a present reads buffer 0 back
// (resolving a multisampled one first) only when the sink will use the frame, so a chain with no sink, or a PNG sink
// between its Nth frames, only submits the frame's work. At most three presents' work is in flight: a present waits for
// the one three before it. Holds references on its factory and its device. One thread at a time (the device's);
// failure: the API's codes, DXGI_ERROR_DEVICE_REMOVED once the device is lost.
#pragma once

#include "platform/d3d11/d3d11_interfaces.h"
#include "platform/d3d11/dxgi_object.h"
#include "platform/d3d11/swap_chain_rules.h"

namespace ironfern {

class VulkanDevice;
class VulkanDxgiFactory;
class VulkanSurfacePresenter;

class VulkanSwapChain final : public DxgiObject<IDXGISwapChain> {
public:
    static HRESULT create(VulkanDxgiFactory &factory, IUnknown *device, const DXGI_SWAP_CHAIN_DESC &desc,
                          VulkanSwapChain **out_chain);
    VulkanSwapChain(Allocator &allocator, VulkanDxgiFactory &factory, VulkanDevice &device,
                    const DXGI_SWAP_CHAIN_DESC &desc);
    ~VulkanSwapChain() override;

    HRESULT Present(UINT sync_interval, UINT flags) override;
    HRESULT GetBuffer(UINT buffer, ID3D11Texture2D **out_surface) override;
    HRESULT SetFullscreenState(BOOL fullscreen, IDXGIOutput *target) override;
    HRESULT GetFullscreenState(BOOL *out_fullscreen, IDXGIOutput **out_target) override;
    HRESULT GetDesc(DXGI_SWAP_CHAIN_DESC *out_desc) override;
    HRESULT ResizeBuffers(UINT buffer_count, UINT width, UINT height, DXGI_FORMAT format, UINT flags) override;
    HRESULT ResizeTarget(const DXGI_MODE_DESC *new_target) override;

    // Inspection and control for tests and tools, as the CPU device's chain has them. The window sink shows frames
    // on a Vulkan surface of the window where the window system gives one (on its own thread), else through the
    // window bridge's pixels.
    const SwapChainCounters &counters() const { return m_counters; }
    void force_occluded(bool occluded) { m_forced_occluded = occluded; }
    bool set_sink(PresentSinkKind kind, const char *png_directory, std::uint32_t png_every);
    void capture_next();
    // Null while frames go to a sink.
    VulkanSurfacePresenter *surface() const { return m_surface; }

private:
    static constexpr std::uint32_t k_frames_in_flight = 3;

    HRESULT make_buffer(UINT width, UINT height, DXGI_FORMAT format);
    void drop_read_back();
    // Buffer 0's bytes handed to the sink; false when they could not be read.
    bool show(const PresentFrame &frame_shape);
    void drop_sink();
    void pace();
    HRESULT present_on_surface(UINT sync_interval);
    // Asks the window system for a surface; false when it has none to give (frames then go to the window's pixels).
    bool ask_for_surface();

    VulkanDxgiFactory &m_factory;
    VulkanDevice &m_device;
    ID3D11DeviceContext *m_context = nullptr;
    DXGI_SWAP_CHAIN_DESC m_desc;
    ID3D11Texture2D *m_buffer = nullptr;
    ID3D11Texture2D *m_resolved = nullptr;  // a multisampled buffer resolved, made on the first read-back
    ID3D11Texture2D *m_read_back = nullptr; // staging, made on the first read-back
    PresentSink *m_sink = nullptr;
    VulkanSurfacePresenter *m_surface = nullptr; // frames shown on the window's Vulkan surface, in place of a sink
    bool m_surface_later = false;                // the window system makes the surface at its next pump
    SwapChainFullscreen m_fullscreen;
    bool m_forced_occluded = false;
    SwapChainCounters m_counters;
    std::uint64_t m_frame_serials[k_frames_in_flight] = {};
};

// The Vulkan chain behind an interface, or null for another implementation.
VulkanSwapChain *vulkan_swap_chain_of(IDXGISwapChain *chain);

} // namespace ironfern
