// The rules every swap chain of the API follows, whichever device draws its buffers: which descriptions are taken
// (formats, swap effects, buffer counts, flags), what zero sizes mean, which presents and resizes are taken, when a
// window counts as occluded, how ResizeTarget reaches the window, which sink a chain's frames go to, and full screen
// on an output of a CPU DXGI factory (the one that knows the displays). The CPU device's chain and the Vulkan
// device's chain both call these, so both refuse the same calls with the same codes. The chain's thread.
#pragma once

#include "platform/d3d11/d3d11_types.h"
#include "platform/d3d11/dxgi_interfaces.h"
#include "platform/d3d11/present_sink.h"

namespace ironfern {

class CpuDxgiFactory;
class CpuDxgiOutput;

struct SwapChainCounters {
    std::uint64_t presents = 0;          // frames handed to the sink (or to the display)
    std::uint64_t test_presents = 0;     // DXGI_PRESENT_TEST: nothing presented
    std::uint64_t occluded_presents = 0; // answered DXGI_STATUS_OCCLUDED, nothing presented
    std::uint64_t sink_failures = 0;
    UINT last_sync_interval = 0;
    UINT last_flags = 0;
};

// The formats a swap chain's buffers may have: the sinks take R8G8B8A8 bytes, and these are exactly that.
bool swap_chain_format(DXGI_FORMAT format);
bool swap_effect_flips(DXGI_SWAP_EFFECT effect);

// A new chain's description: S_OK with *out_made completed (zero sizes take the window's client area, windowed
// until the chain has gone full screen), or the code the creation answers.
HRESULT check_swap_chain_desc(WindowPresentBridge *bridge, const DXGI_SWAP_CHAIN_DESC &desc,
                              DXGI_SWAP_CHAIN_DESC *out_made);
HRESULT check_present(UINT sync_interval, UINT flags);
// ResizeBuffers' arguments against the chain's description (zero count and UNKNOWN format keep the chain's), then
// that nothing but the chain holds its `buffer`: a new buffer would leave a caller's (or a view's) dangling.
HRESULT check_resize_buffers(const DXGI_SWAP_CHAIN_DESC &current, ID3D11Texture2D *buffer, UINT *in_out_count,
                             DXGI_FORMAT *in_out_format, UINT flags);
// GetBuffer of a chain whose only buffer is `buffer`.
HRESULT hand_out_buffer(ID3D11Texture2D *buffer, UINT index, ID3D11Texture2D **out_surface);
// Buffer 0 of a chain: a default-usage texture of the chain's samples, a render target, and what BufferUsage adds.
D3D11_TEXTURE2D_DESC swap_chain_buffer_desc(const DXGI_SWAP_CHAIN_DESC &chain, UINT width, UINT height,
                                            DXGI_FORMAT format);
// Zero sizes take the window's client area (1 when the window has none).
void complete_buffer_size(WindowPresentBridge &bridge, HWND window, UINT *in_out_width, UINT *in_out_height);
// Minimised, hidden, gone, or forced by a test.
bool swap_chain_occluded(WindowPresentBridge &bridge, HWND window, bool forced);
HRESULT swap_chain_resize_target(WindowPresentBridge &bridge, HWND window, const DXGI_MODE_DESC *new_target);

// The sink of `kind` for a chain of `window`; false (logged) when a PNG directory cannot be opened, with
// *out_sink untouched. A null *out_sink on success means frames go nowhere.
bool make_present_sink(Allocator &allocator, PresentSinkKind kind, WindowPresentBridge *bridge, HWND window,
                       const char *png_directory, std::uint32_t png_every, PresentSink **out_sink);

// Whether a chain's window is full screen, and on which output of `displays`. Holds references on the factory and
// on the output while full screen; gives the window back when destroyed.
class SwapChainFullscreen {
public:
    SwapChainFullscreen(CpuDxgiFactory &displays, HWND window);
    ~SwapChainFullscreen();
    SwapChainFullscreen(const SwapChainFullscreen &) = delete;
    SwapChainFullscreen &operator=(const SwapChainFullscreen &) = delete;

    HRESULT set(BOOL fullscreen, IDXGIOutput *target);
    void get(BOOL *out_fullscreen, IDXGIOutput **out_target);
    bool on() const { return m_output != nullptr; }

private:
    CpuDxgiFactory &m_displays;
    HWND m_window;
    CpuDxgiOutput *m_output = nullptr;
};

// GetDesc: the chain's description, windowed unless it is full screen.
HRESULT describe_swap_chain(const DXGI_SWAP_CHAIN_DESC &desc, const SwapChainFullscreen &fullscreen,
                            DXGI_SWAP_CHAIN_DESC *out_desc);

} // namespace ironfern
