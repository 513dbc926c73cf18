/*
 * Turns swap chain arguments into DXGI answers, chooses the sink for the frames and tracks full
 * screen. The free functions keep no state: they work from the description, window and bridge
 * handed in and report through a code or out values, which the chain then stores.
 * SwapChainFullscreen does keep state, with a non-null m_output as its only sign of being full
 * screen, and describe_swap_chain derives Windowed from that. Window sizes are asked of the bridge
 * at each call rather than cached, so they follow the window.
 */
#include "platform/d3d11/swap_chain_rules.h"

#include "foundation/allocator.h"
#include "platform/d3d11/dxgi_factory.h"
#include "platform/d3d11/dxgi_output.h"
#include "platform/d3d11/png_present_sink.h"
#include "platform/window/window_present_bridge.h"

namespace ironfern {

namespace {

constexpr UINT k_known_chain_flags =
    DXGI_SWAP_CHAIN_FLAG_NONPREROTATED | DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH | DXGI_SWAP_CHAIN_FLAG_GDI_COMPATIBLE;
constexpr UINT k_known_present_flags = DXGI_PRESENT_TEST | DXGI_PRESENT_DO_NOT_SEQUENCE | DXGI_PRESENT_RESTART;

bool known_effect(DXGI_SWAP_EFFECT effect)
{
    return effect == DXGI_SWAP_EFFECT_DISCARD || effect == DXGI_SWAP_EFFECT_SEQUENTIAL || swap_effect_flips(effect);
}

} // namespace

bool swap_chain_format(DXGI_FORMAT format)
{
    return format == DXGI_FORMAT_R8G8B8A8_UNORM || format == DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
}

bool swap_effect_flips(DXGI_SWAP_EFFECT effect)
{
    return effect == DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL || effect == DXGI_SWAP_EFFECT_FLIP_DISCARD;
}

HRESULT check_swap_chain_desc(WindowPresentBridge *bridge, const DXGI_SWAP_CHAIN_DESC &desc,
                              DXGI_SWAP_CHAIN_DESC *out_made)
{
    std::uint32_t client_width = 0, client_height = 0;
    if (!desc.OutputWindow || !bridge || !bridge->client_size(desc.OutputWindow, client_width, client_height))
        return DXGI_ERROR_INVALID_CALL;
    if (!swap_chain_format(desc.BufferDesc.Format))
        return E_INVALIDARG;
    const bool flip = swap_effect_flips(desc.SwapEffect);
    // Flip effects need at least two buffers and a single sample: FLIP_DISCARD with a BufferCount
    // of 1 is refused, while DISCARD with 1 is taken.
    if (!known_effect(desc.SwapEffect) || desc.BufferCount < (flip ? 2u : 1u) ||
        desc.BufferCount > DXGI_MAX_SWAP_CHAIN_BUFFERS || (flip && desc.SampleDesc.Count != 1) ||
        (desc.Flags & ~k_known_chain_flags))
        return DXGI_ERROR_INVALID_CALL;
    *out_made = desc;
    // As DXGI does: a zero size takes the window's client area.
    if (out_made->BufferDesc.Width == 0)
        out_made->BufferDesc.Width = client_width ? client_width : 1;
    // Each dimension is completed on its own: a request of 0 by 720 over a client area of 1280 by
    // 800 becomes 1280 by 720. An empty client dimension becomes 1, because a texture cannot have
    // a size of zero.
    if (out_made->BufferDesc.Height == 0)
        out_made->BufferDesc.Height = client_height ? client_height : 1;
    // Full screen is entered later through SetFullscreenState, so the stored value stays 1 and
    // describe_swap_chain overrides it in its answer.
    out_made->Windowed = 1;
    return S_OK;
}

HRESULT check_present(UINT sync_interval, UINT flags)
{
    // Intervals 0 to 4 pass and 5 is refused, as is any flag bit outside the known set.
    return sync_interval > 4 || (flags & ~k_known_present_flags) ? DXGI_ERROR_INVALID_CALL : S_OK;
}

HRESULT check_resize_buffers(const DXGI_SWAP_CHAIN_DESC &current, ID3D11Texture2D *buffer, UINT *count,
                             DXGI_FORMAT *format, UINT flags)
{
    // Defaults go in first, so the range checks below see the values that will really be used.
    if (*count == 0)
        *count = current.BufferCount;
    if (*format == DXGI_FORMAT_UNKNOWN)
        *format = current.BufferDesc.Format;
    if (*count > DXGI_MAX_SWAP_CHAIN_BUFFERS || (swap_effect_flips(current.SwapEffect) && *count < 2) ||
        (flags & ~k_known_chain_flags))
        return DXGI_ERROR_INVALID_CALL;
    if (!swap_chain_format(*format))
        return E_INVALIDARG;
    // The count after taking and giving back one reference is the number held: more than the chain's own means a
    // caller (or a view of the buffer) still uses it.
    buffer->AddRef();
    // When only the chain holds the buffer the count goes from 1 to 2 and back to 1, which passes.
    // One outside reference makes it end at 2, and the resize is refused.
    return buffer->Release() > 1 ? DXGI_ERROR_INVALID_CALL : S_OK;
}

HRESULT hand_out_buffer(ID3D11Texture2D *buffer, UINT index, ID3D11Texture2D **out_surface)
{
    if (!out_surface)
        return E_INVALIDARG;
    *out_surface = nullptr;
    if (index != 0)
        return DXGI_ERROR_INVALID_CALL;
    // The caller owns this reference, and check_resize_buffers refuses a resize for as long as it
    // is held.
    buffer->AddRef();
    *out_surface = buffer;
    return S_OK;
}

HRESULT describe_swap_chain(const DXGI_SWAP_CHAIN_DESC &desc, const SwapChainFullscreen &fullscreen,
                            DXGI_SWAP_CHAIN_DESC *out_desc)
{
    if (!out_desc)
        return E_INVALIDARG;
    *out_desc = desc;
    out_desc->Windowed = fullscreen.on() ? 0 : 1;
    return S_OK;
}

D3D11_TEXTURE2D_DESC swap_chain_buffer_desc(const DXGI_SWAP_CHAIN_DESC &chain, UINT width, UINT height,
                                            DXGI_FORMAT format)
{
    UINT bind = D3D11_BIND_RENDER_TARGET;
    if (chain.BufferUsage & DXGI_USAGE_SHADER_INPUT)
        bind |= D3D11_BIND_SHADER_RESOURCE;
    if (chain.BufferUsage & DXGI_USAGE_UNORDERED_ACCESS)
        bind |= D3D11_BIND_UNORDERED_ACCESS;
    return {width, height, 1, 1, format, chain.SampleDesc, D3D11_USAGE_DEFAULT, bind, 0, 0};
}

void complete_buffer_size(WindowPresentBridge &bridge, HWND window, UINT *width, UINT *height)
{
    if (*width != 0 && *height != 0)
        return;
    std::uint32_t client_width = 0, client_height = 0;
    bridge.client_size(window, client_width, client_height);
    if (*width == 0)
        *width = client_width ? client_width : 1;
    if (*height == 0)
        *height = client_height ? client_height : 1;
}

bool swap_chain_occluded(WindowPresentBridge &bridge, HWND window, bool forced)
{
    if (forced)
        return true;
    // A window that no longer exists shows nothing either.
    std::uint32_t width = 0, height = 0;
    // The size itself is unused here: a failing query is what shows that the window is gone, and
    // it is made before the bridge is asked about occlusion.
    return !bridge.client_size(window, width, height) || bridge.occluded(window);
}

HRESULT swap_chain_resize_target(WindowPresentBridge &bridge, HWND window, const DXGI_MODE_DESC *new_target)
{
    if (!new_target)
        return DXGI_ERROR_INVALID_CALL;
    std::uint32_t width = 0, height = 0;
    // The current size is the starting point: a target of 0 by 600 on a 1280 by 720 window resizes
    // it to 1280 by 600.
    if (!bridge.client_size(window, width, height))
        return DXGI_ERROR_INVALID_CALL;
    // A zero member keeps what the window has.
    if (new_target->Width)
        width = new_target->Width;
    if (new_target->Height)
        height = new_target->Height;
    return bridge.resize_client(window, width, height) ? S_OK : DXGI_ERROR_INVALID_CALL;
}

bool make_present_sink(Allocator &allocator, PresentSinkKind kind, WindowPresentBridge *bridge, HWND window,
                       const char *png_directory, std::uint32_t png_every, PresentSink **out_sink)
{
    PresentSink *sink = nullptr;
    switch (kind) {
    case PresentSinkKind::none: break;
    case PresentSinkKind::window:
        // A window sink without a bridge is not an error: the sink stays null and the call still
        // succeeds.
        if (bridge)
            sink = allocator.make_new<WindowPresentSink>(*bridge, window);
        break;
    case PresentSinkKind::png:
        sink = PngPresentSink::create(allocator, png_directory, png_every);
        if (!sink)
            return false;
        break;
    }
    *out_sink = sink;
    return true;
}

SwapChainFullscreen::SwapChainFullscreen(CpuDxgiFactory &displays, HWND window) : m_displays(displays), m_window(window)
{
    m_displays.AddRef();
}

SwapChainFullscreen::~SwapChainFullscreen()
{
    // A chain going away gives the display back rather than leave the window stuck in full screen.
    if (m_output) {
        if (WindowPresentBridge *bridge = m_displays.bridge())
            bridge->set_fullscreen(m_window, false, 0);
        m_output->Release();
    }
    m_displays.Release();
}

HRESULT SwapChainFullscreen::set(BOOL fullscreen, IDXGIOutput *target)
{
    WindowPresentBridge *bridge = m_displays.bridge();
    if (!fullscreen) {
        if (!m_output)
            return S_OK;
        // The output is released only after the bridge agrees, so after a refusal the chain still
        // counts as full screen.
        if (!bridge || !bridge->set_fullscreen(m_window, false, 0))
            return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
        m_output->Release();
        m_output = nullptr;
        return S_OK;
    }
    if (!bridge)
        return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
    CpuDxgiOutput *output = nullptr;
    if (target) {
        output = cpu_dxgi_output_of(target);
        if (!output)
            return DXGI_ERROR_INVALID_CALL;
        // Both branches end with one reference held through output: added here, or received from
        // make_output. It either moves into m_output or is released when the bridge refuses.
        output->AddRef();
    } else {
        // No output named: the first output of the first adapter, the primary display.
        if (m_displays.adapter_count() == 0 || m_displays.adapter(0).output_count == 0)
            return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
        IDXGIOutput *made = nullptr;
        const HRESULT hr = m_displays.make_output(m_displays.adapter(0).first_output, &made);
        if (FAILED(hr))
            return hr;
        output = cpu_dxgi_output_of(made);
    }
    // Naming the display already in use skips the bridge and only replaces the held output. A
    // different display goes through set_fullscreen again, without leaving full screen first.
    const bool already_there = m_output && m_output->display() == output->display();
    if (!already_there && !bridge->set_fullscreen(m_window, true, output->display())) {
        output->Release();
        return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
    }
    // The new reference was taken beforehand, so this also works when the old and new outputs are
    // the same object.
    if (m_output)
        m_output->Release();
    m_output = output;
    return S_OK;
}

void SwapChainFullscreen::get(BOOL *out_fullscreen, IDXGIOutput **out_target)
{
    if (out_fullscreen)
        *out_fullscreen = m_output ? 1 : 0;
    if (out_target) {
        *out_target = m_output;
        // The caller gets a reference of its own and must release it; in a window it receives
        // null.
        if (m_output)
            m_output->AddRef();
    }
}

} // namespace ironfern
