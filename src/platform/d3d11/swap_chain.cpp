#include "platform/d3d11/swap_chain.h"

#include "foundation/log.h"
#include "platform/d3d11/cpu_device.h"
#include "platform/d3d11/cpu_resources.h"
#include "platform/d3d11/dxgi_factory.h"
#include "platform/d3d11/dxgi_output.h"
#include "platform/d3d11/png_present_sink.h"
#include "platform/window/window_present_bridge.h"

#include <cstring>

namespace ironfern {

namespace {

constexpr UINT k_known_flags =
    DXGI_SWAP_CHAIN_FLAG_NONPREROTATED | DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH | DXGI_SWAP_CHAIN_FLAG_GDI_COMPATIBLE;
constexpr UINT k_known_present_flags = DXGI_PRESENT_TEST | DXGI_PRESENT_DO_NOT_SEQUENCE | DXGI_PRESENT_RESTART;

// The sinks take R8G8B8A8 bytes; these are the formats whose bytes are exactly that.
bool swap_format(DXGI_FORMAT format)
{
    return format == DXGI_FORMAT_R8G8B8A8_UNORM || format == DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
}

bool flip_model(DXGI_SWAP_EFFECT effect)
{
    return effect == DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL || effect == DXGI_SWAP_EFFECT_FLIP_DISCARD;
}

bool known_effect(DXGI_SWAP_EFFECT effect)
{
    return effect == DXGI_SWAP_EFFECT_DISCARD || effect == DXGI_SWAP_EFFECT_SEQUENTIAL || flip_model(effect);
}

} // namespace

HRESULT CpuSwapChain::create(CpuDxgiFactory &factory, IUnknown *device_unknown, const DXGI_SWAP_CHAIN_DESC &desc,
                             CpuSwapChain **out_chain)
{
    *out_chain = nullptr;
    CpuDevice *device = device_unknown ? dynamic_cast<CpuDevice *>(device_unknown) : nullptr;
    if (!device)
        return E_INVALIDARG;
    if (device->removed())
        return DXGI_ERROR_DEVICE_REMOVED;
    WindowPresentBridge *bridge = factory.bridge();
    std::uint32_t client_width = 0, client_height = 0;
    if (!desc.OutputWindow || !bridge || !bridge->client_size(desc.OutputWindow, client_width, client_height))
        return DXGI_ERROR_INVALID_CALL;
    if (!swap_format(desc.BufferDesc.Format))
        return E_INVALIDARG;
    const bool flip = flip_model(desc.SwapEffect);
    if (!known_effect(desc.SwapEffect) || desc.BufferCount < (flip ? 2u : 1u) ||
        desc.BufferCount > DXGI_MAX_SWAP_CHAIN_BUFFERS || (flip && desc.SampleDesc.Count != 1) ||
        (desc.Flags & ~k_known_flags))
        return DXGI_ERROR_INVALID_CALL;
    const HRESULT admitted = dxgi_admit(DxgiObjectKind::swap_chain);
    if (admitted != S_OK)
        return admitted;

    DXGI_SWAP_CHAIN_DESC made = desc;
    // As DXGI does: a zero size takes the window's client area.
    if (made.BufferDesc.Width == 0)
        made.BufferDesc.Width = client_width ? client_width : 1;
    if (made.BufferDesc.Height == 0)
        made.BufferDesc.Height = client_height ? client_height : 1;
    made.Windowed = 1;
    Allocator *allocator = dxgi_allocator();
    CpuSwapChain *chain = allocator ? dxgi_construct<CpuSwapChain>(*allocator, factory, *device, made) : nullptr;
    if (!chain)
        return E_OUTOFMEMORY;
    const HRESULT buffer_made =
        chain->make_buffer(made.BufferDesc.Width, made.BufferDesc.Height, made.BufferDesc.Format, &chain->m_buffer);
    if (FAILED(buffer_made)) {
        chain->Release();
        return buffer_made;
    }
    const DxgiSettings &settings = dxgi_settings();
    // A sink that cannot start (a PNG directory that is missing) is logged and leaves the frames with nowhere to go:
    // the game still runs.
    chain->set_sink(settings.sink, settings.png_directory, settings.png_every);
    if (!desc.Windowed && FAILED(chain->SetFullscreenState(1, nullptr)))
        log_warning("DXGI", "A swap chain asked to start fullscreen starts in a window: the display refused");
    *out_chain = chain;
    return S_OK;
}

CpuSwapChain::CpuSwapChain(Allocator &allocator, CpuDxgiFactory &factory, CpuDevice &device,
                           const DXGI_SWAP_CHAIN_DESC &desc)
    : DxgiObject(allocator, DxgiObjectKind::swap_chain), m_factory(factory), m_device(device), m_desc(desc)
{
    m_factory.AddRef();
    m_device.AddRef();
}

CpuSwapChain::~CpuSwapChain()
{
    // A chain going away gives the display back rather than leave the window stuck in fullscreen.
    if (m_output) {
        if (WindowPresentBridge *bridge = m_factory.bridge())
            bridge->set_fullscreen(m_desc.OutputWindow, false, 0);
        m_output->Release();
    }
    drop_sink();
    if (m_buffer)
        m_buffer->Release();
    m_device.Release();
    m_factory.Release();
}

HRESULT CpuSwapChain::make_buffer(UINT width, UINT height, DXGI_FORMAT format, ID3D11Texture2D **out_buffer)
{
    UINT bind = D3D11_BIND_RENDER_TARGET;
    if (m_desc.BufferUsage & DXGI_USAGE_SHADER_INPUT)
        bind |= D3D11_BIND_SHADER_RESOURCE;
    if (m_desc.BufferUsage & DXGI_USAGE_UNORDERED_ACCESS)
        bind |= D3D11_BIND_UNORDERED_ACCESS;
    const D3D11_TEXTURE2D_DESC texture{width, height, 1, 1, format, m_desc.SampleDesc, D3D11_USAGE_DEFAULT, bind, 0, 0};
    return m_device.CreateTexture2D(&texture, nullptr, out_buffer);
}

void CpuSwapChain::drop_sink()
{
    if (m_sink)
        m_allocator.make_delete(m_sink);
    m_sink = nullptr;
}

bool CpuSwapChain::set_sink(PresentSinkKind kind, const char *png_directory, std::uint32_t png_every)
{
    PresentSink *sink = nullptr;
    switch (kind) {
    case PresentSinkKind::none: break;
    case PresentSinkKind::window:
        sink = m_allocator.make_new<WindowPresentSink>(*m_factory.bridge(), m_desc.OutputWindow);
        break;
    case PresentSinkKind::png:
        sink = PngPresentSink::create(m_allocator, png_directory, png_every);
        if (!sink)
            return false;
        break;
    }
    drop_sink();
    m_sink = sink;
    return true;
}

void CpuSwapChain::capture_next()
{
    if (m_sink)
        m_sink->capture_next();
}

bool CpuSwapChain::occluded()
{
    if (m_forced_occluded)
        return true;
    // A window that no longer exists shows nothing either.
    WindowPresentBridge *bridge = m_factory.bridge();
    std::uint32_t width = 0, height = 0;
    return !bridge->client_size(m_desc.OutputWindow, width, height) || bridge->occluded(m_desc.OutputWindow);
}

HRESULT CpuSwapChain::Present(UINT sync_interval, UINT flags)
{
    if (sync_interval > 4 || (flags & ~k_known_present_flags))
        return DXGI_ERROR_INVALID_CALL;
    if (m_device.removed())
        return DXGI_ERROR_DEVICE_REMOVED;
    m_counters.last_sync_interval = sync_interval;
    m_counters.last_flags = flags;
    const bool hidden = occluded();
    if (flags & DXGI_PRESENT_TEST) {
        ++m_counters.test_presents;
        return hidden ? DXGI_STATUS_OCCLUDED : S_OK;
    }
    if (hidden) {
        ++m_counters.occluded_presents;
        return DXGI_STATUS_OCCLUDED;
    }
    CpuResourceData *data = cpu_resource_data(m_buffer);
    data->materialize(0);
    const CpuSubresource &buffer = data->subresource(0);
    const PresentFrame frame{data->bytes(0),   m_desc.BufferDesc.Width, m_desc.BufferDesc.Height,
                             buffer.row_pitch, sync_interval,           m_counters.presents};
    ++m_counters.presents;
    if (m_sink && !m_sink->present(frame))
        ++m_counters.sink_failures;
    // A discarded buffer has no defined contents after a present; strict mode makes code that reads them anyway
    // see a pattern instead of the last frame.
    const CpuDeviceSettings &settings = m_device.settings();
    if (settings.strict && m_desc.SwapEffect != DXGI_SWAP_EFFECT_SEQUENTIAL &&
        m_desc.SwapEffect != DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL)
        std::memset(data->bytes(0), settings.discard_pattern, buffer.size);
    return S_OK;
}

HRESULT CpuSwapChain::GetBuffer(UINT buffer, ID3D11Texture2D **out_surface)
{
    if (!out_surface)
        return E_INVALIDARG;
    *out_surface = nullptr;
    if (buffer != 0)
        return DXGI_ERROR_INVALID_CALL;
    m_buffer->AddRef();
    *out_surface = m_buffer;
    return S_OK;
}

HRESULT CpuSwapChain::SetFullscreenState(BOOL fullscreen, IDXGIOutput *target)
{
    if (m_device.removed())
        return DXGI_ERROR_DEVICE_REMOVED;
    WindowPresentBridge *bridge = m_factory.bridge();
    if (!fullscreen) {
        if (!m_output)
            return S_OK;
        if (!bridge->set_fullscreen(m_desc.OutputWindow, false, 0))
            return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
        m_output->Release();
        m_output = nullptr;
        return S_OK;
    }
    CpuDxgiOutput *output = nullptr;
    if (target) {
        output = cpu_dxgi_output_of(target);
        if (!output)
            return DXGI_ERROR_INVALID_CALL;
        output->AddRef();
    } else {
        // No output named: the first output of the first adapter, the primary display.
        if (m_factory.adapter_count() == 0 || m_factory.adapter(0).output_count == 0)
            return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
        IDXGIOutput *made = nullptr;
        const HRESULT hr = m_factory.make_output(m_factory.adapter(0).first_output, &made);
        if (FAILED(hr))
            return hr;
        output = cpu_dxgi_output_of(made);
    }
    const bool already_there = m_output && m_output->display() == output->display();
    if (!already_there && !bridge->set_fullscreen(m_desc.OutputWindow, true, output->display())) {
        output->Release();
        return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
    }
    if (m_output)
        m_output->Release();
    m_output = output;
    return S_OK;
}

HRESULT CpuSwapChain::GetFullscreenState(BOOL *out_fullscreen, IDXGIOutput **out_target)
{
    if (out_fullscreen)
        *out_fullscreen = m_output ? 1 : 0;
    if (out_target) {
        *out_target = m_output;
        if (m_output)
            m_output->AddRef();
    }
    return S_OK;
}

HRESULT CpuSwapChain::GetDesc(DXGI_SWAP_CHAIN_DESC *out_desc)
{
    if (!out_desc)
        return E_INVALIDARG;
    *out_desc = m_desc;
    out_desc->Windowed = m_output ? 0 : 1;
    return S_OK;
}

HRESULT CpuSwapChain::ResizeBuffers(UINT buffer_count, UINT width, UINT height, DXGI_FORMAT format, UINT flags)
{
    if (m_device.removed())
        return DXGI_ERROR_DEVICE_REMOVED;
    if (buffer_count == 0)
        buffer_count = m_desc.BufferCount;
    if (format == DXGI_FORMAT_UNKNOWN)
        format = m_desc.BufferDesc.Format;
    if (buffer_count > DXGI_MAX_SWAP_CHAIN_BUFFERS || (flip_model(m_desc.SwapEffect) && buffer_count < 2) ||
        (flags & ~k_known_flags))
        return DXGI_ERROR_INVALID_CALL;
    if (!swap_format(format))
        return E_INVALIDARG;
    // The count after taking and giving back one reference is the number held: more than the chain's own means a
    // caller (or a view of the buffer) still uses it, and a new buffer would leave that one dangling.
    m_buffer->AddRef();
    if (m_buffer->Release() > 1)
        return DXGI_ERROR_INVALID_CALL;
    if (width == 0 || height == 0) {
        std::uint32_t client_width = 0, client_height = 0;
        m_factory.bridge()->client_size(m_desc.OutputWindow, client_width, client_height);
        if (width == 0)
            width = client_width ? client_width : 1;
        if (height == 0)
            height = client_height ? client_height : 1;
    }
    ID3D11Texture2D *fresh = nullptr;
    const HRESULT hr = make_buffer(width, height, format, &fresh);
    if (FAILED(hr))
        return hr;
    m_buffer->Release();
    m_buffer = fresh;
    m_desc.BufferCount = buffer_count;
    m_desc.BufferDesc.Width = width;
    m_desc.BufferDesc.Height = height;
    m_desc.BufferDesc.Format = format;
    m_desc.Flags = flags;
    return S_OK;
}

HRESULT CpuSwapChain::ResizeTarget(const DXGI_MODE_DESC *new_target)
{
    if (!new_target)
        return DXGI_ERROR_INVALID_CALL;
    if (m_device.removed())
        return DXGI_ERROR_DEVICE_REMOVED;
    WindowPresentBridge *bridge = m_factory.bridge();
    std::uint32_t width = 0, height = 0;
    if (!bridge->client_size(m_desc.OutputWindow, width, height))
        return DXGI_ERROR_INVALID_CALL;
    // A zero member keeps what the window has.
    if (new_target->Width)
        width = new_target->Width;
    if (new_target->Height)
        height = new_target->Height;
    return bridge->resize_client(m_desc.OutputWindow, width, height) ? S_OK : DXGI_ERROR_INVALID_CALL;
}

CpuSwapChain *cpu_swap_chain_of(IDXGISwapChain *chain)
{
    return dynamic_cast<CpuSwapChain *>(chain);
}

} // namespace ironfern
