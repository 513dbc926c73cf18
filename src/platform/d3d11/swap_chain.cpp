/*
 * Implements a swap chain whose frames lie in a texture of the CPU device and go to a replaceable
 * sink. Creation checks the description, builds the object and makes its single buffer, and only
 * then picks a sink and tries full screen, so a caller never receives a chain without a buffer.
 * Present reads that buffer and ResizeBuffers replaces it; both rely on m_desc matching the
 * buffer's real size and format. Argument rules come from shared helper functions, while the class
 * keeps the references, the counters and the device-removed answers.
 */
#include "platform/d3d11/swap_chain.h"

#include "foundation/log.h"
#include "platform/d3d11/cpu_device.h"
#include "platform/d3d11/cpu_resources.h"
#include "platform/d3d11/dxgi_factory.h"
#include "platform/window/window_present_bridge.h"

#include <cstring>

namespace ironfern {

HRESULT CpuSwapChain::create(CpuDxgiFactory &factory, IUnknown *device_unknown, const DXGI_SWAP_CHAIN_DESC &desc,
                             CpuSwapChain **out_chain)
{
    *out_chain = nullptr;
    CpuDevice *device = device_unknown ? dynamic_cast<CpuDevice *>(device_unknown) : nullptr;
    if (!device)
        return E_INVALIDARG;
    if (device->removed())
        return DXGI_ERROR_DEVICE_REMOVED;
    DXGI_SWAP_CHAIN_DESC made{};
    const HRESULT checked = check_swap_chain_desc(factory.bridge(), desc, &made);
    if (checked != S_OK)
        return checked;
    const HRESULT admitted = dxgi_admit(DxgiObjectKind::swap_chain);
    if (admitted != S_OK)
        return admitted;
    Allocator *allocator = dxgi_allocator();
    CpuSwapChain *chain = allocator ? dxgi_construct<CpuSwapChain>(*allocator, factory, *device, made) : nullptr;
    if (!chain)
        return E_OUTOFMEMORY;
    const HRESULT buffer_made =
        chain->make_buffer(made.BufferDesc.Width, made.BufferDesc.Height, made.BufferDesc.Format, &chain->m_buffer);
    // The destructor accepts the null buffer and null sink that a chain has at this point, so
    // Release is enough for the cleanup.
    if (FAILED(buffer_made)) {
        chain->Release();
        return buffer_made;
    }
    const DxgiSettings &settings = dxgi_settings();
    // A sink that cannot start (a PNG directory that is missing) is logged and leaves the frames with nowhere to go:
    // the game still runs.
    chain->set_sink(settings.sink, settings.png_directory, settings.png_every);
    // Reads the caller's desc, because the checked copy has Windowed forced to 1. A refusal does
    // not fail the creation.
    if (!desc.Windowed && FAILED(chain->SetFullscreenState(1, nullptr)))
        log_warning("DXGI", "A swap chain asked to start fullscreen starts in a window: the display refused");
    *out_chain = chain;
    return S_OK;
}

CpuSwapChain::CpuSwapChain(Allocator &allocator, CpuDxgiFactory &factory, CpuDevice &device,
                           const DXGI_SWAP_CHAIN_DESC &desc)
    : DxgiObject(allocator, DxgiObjectKind::swap_chain), m_factory(factory), m_device(device), m_desc(desc),
      m_fullscreen(factory, desc.OutputWindow)
{
    m_factory.AddRef();
    m_device.AddRef();
}

CpuSwapChain::~CpuSwapChain()
{
    // Members are destroyed after this body, so m_fullscreen runs its destructor once the factory
    // reference below is gone; the reference it took for itself keeps the factory alive until
    // then.
    drop_sink();
    if (m_buffer)
        m_buffer->Release();
    m_device.Release();
    m_factory.Release();
}

HRESULT CpuSwapChain::make_buffer(UINT width, UINT height, DXGI_FORMAT format, ID3D11Texture2D **out_buffer)
{
    const D3D11_TEXTURE2D_DESC texture = swap_chain_buffer_desc(m_desc, width, height, format);
    const HRESULT made = m_device.CreateTexture2D(&texture, nullptr, out_buffer);
    if (SUCCEEDED(made))
        static_cast<CpuTexture2D *>(*out_buffer)->mark_back_buffer();
    return made;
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
    if (!make_present_sink(m_allocator, kind, m_factory.bridge(), m_desc.OutputWindow, png_directory, png_every, &sink))
        return false;
    // Reached only once the choice of sink has succeeded. Kind none gets here with a null sink:
    // the old one is dropped and later frames are counted but go nowhere.
    drop_sink();
    m_sink = sink;
    return true;
}

void CpuSwapChain::capture_next()
{
    if (m_sink)
        m_sink->capture_next();
}

HRESULT CpuSwapChain::Present(UINT sync_interval, UINT flags)
{
    const HRESULT checked = check_present(sync_interval, flags);
    if (checked != S_OK)
        return checked;
    if (m_device.removed())
        return DXGI_ERROR_DEVICE_REMOVED;
    m_counters.last_sync_interval = sync_interval;
    m_counters.last_flags = flags;
    const bool hidden = swap_chain_occluded(*m_factory.bridge(), m_desc.OutputWindow, m_forced_occluded);
    // A test present reports occlusion without counting as an occluded present, and it neither
    // reads the buffer nor calls the sink.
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
    // The frame carries the count from before the increment, so the first one shown has 0 and the
    // next 1. Test and occluded presents leave no gap in this numbering.
    const PresentFrame frame{data->bytes(0),   m_desc.BufferDesc.Width, m_desc.BufferDesc.Height,
                             buffer.row_pitch, sync_interval,           m_counters.presents};
    ++m_counters.presents;
    if (m_sink && !m_sink->present(frame))
        ++m_counters.sink_failures;
    // A discarded buffer has no defined contents after a present; strict mode makes code that reads them anyway
    // see a pattern instead of the last frame.
    const CpuDeviceSettings &settings = m_device.settings();
    // The two sequential effects keep their contents. The fill has to follow the sink call, or the
    // sink would be given the pattern instead of the frame.
    if (settings.strict && m_desc.SwapEffect != DXGI_SWAP_EFFECT_SEQUENTIAL &&
        m_desc.SwapEffect != DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL)
        std::memset(data->bytes(0), settings.discard_pattern, buffer.size);
    return S_OK;
}

HRESULT CpuSwapChain::GetBuffer(UINT buffer, ID3D11Texture2D **out_surface)
{
    return hand_out_buffer(m_buffer, buffer, out_surface);
}

HRESULT CpuSwapChain::SetFullscreenState(BOOL fullscreen, IDXGIOutput *target)
{
    if (m_device.removed())
        return DXGI_ERROR_DEVICE_REMOVED;
    return m_fullscreen.set(fullscreen, target);
}

HRESULT CpuSwapChain::GetFullscreenState(BOOL *out_fullscreen, IDXGIOutput **out_target)
{
    m_fullscreen.get(out_fullscreen, out_target);
    return S_OK;
}

HRESULT CpuSwapChain::GetDesc(DXGI_SWAP_CHAIN_DESC *out_desc)
{
    return describe_swap_chain(m_desc, m_fullscreen, out_desc);
}

HRESULT CpuSwapChain::ResizeBuffers(UINT buffer_count, UINT width, UINT height, DXGI_FORMAT format, UINT flags)
{
    if (m_device.removed())
        return DXGI_ERROR_DEVICE_REMOVED;
    // May rewrite buffer_count and format, turning zero and UNKNOWN into the chain's current
    // values, so what is stored further down is the final choice.
    const HRESULT checked = check_resize_buffers(m_desc, m_buffer, &buffer_count, &format, flags);
    if (checked != S_OK)
        return checked;
    complete_buffer_size(*m_factory.bridge(), m_desc.OutputWindow, &width, &height);
    ID3D11Texture2D *fresh = nullptr;
    // The new texture is made while the old one is still held, so a failed creation leaves both
    // the buffer and the description unchanged.
    const HRESULT hr = make_buffer(width, height, format, &fresh);
    if (FAILED(hr))
        return hr;
    // Buffer and description change together, since Present takes width and height from m_desc but
    // the bytes and row pitch from the buffer.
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
    return swap_chain_resize_target(*m_factory.bridge(), m_desc.OutputWindow, new_target);
}

CpuSwapChain *cpu_swap_chain_of(IDXGISwapChain *chain)
{
    return dynamic_cast<CpuSwapChain *>(chain);
}

} // namespace ironfern
