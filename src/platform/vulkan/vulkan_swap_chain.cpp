/*
 * Implements a DXGI swap chain on a Vulkan device around a single back buffer. Present() takes one
 * of three routes: the presenter in m_surface blits the buffer to the window, a surface still
 * promised (m_surface_later) means the frame is only paced, and otherwise show() reads the pixels
 * back for m_sink. set_sink() and ask_for_surface() choose the route, and a lost surface sends the
 * choice through them again. The resolved and read-back copies are made at first need and dropped
 * whenever make_buffer() replaces the buffer they match.
 */
#include "platform/vulkan/vulkan_swap_chain.h"

#include "foundation/log.h"
#include "platform/d3d11/dxgi_factory.h"
#include "platform/vulkan/vulkan_device.h"
#include "platform/vulkan/vulkan_device_context.h"
#include "platform/vulkan/vulkan_dxgi_factory.h"
#include "platform/vulkan/vulkan_surface_presenter.h"
#include "platform/window/window_present_bridge.h"

namespace ironfern {

namespace {

// Resolves a multisampled texture into a single-sampled one of its size and format, on the device's queue.
bool resolve_texture(VulkanDevice &device, VulkanDeviceContext &context, ID3D11Texture2D *source,
                     ID3D11Texture2D *destination)
{
    // Only records commands, which run with the caller's next submission. Both textures must have
    // the same size, as the extent is taken from the source alone.
    VulkanResourceState *from = vulkan_resource_of(source);
    VulkanResourceState *to = vulkan_resource_of(destination);
    VkCommandBuffer commands = device.commands();
    if (!from || !to || !commands)
        return false;
    context.order_work(commands);
    // Both images are brought to GENERAL first because the barriers below name it as the old
    // layout, and both are put back to it after the resolve.
    context.to_general(commands, *from, 0, 0, 1);
    context.to_general(commands, *to, 0, 0, 1);
    color_layout_barrier(commands, from->image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    color_layout_barrier(commands, to->image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageResolve region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstSubresource = region.srcSubresource;
    region.extent = {from->shape.width, from->shape.height, 1};
    vkCmdResolveImage(commands, from->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, to->image,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    color_layout_barrier(commands, from->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
    color_layout_barrier(commands, to->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
    // Both images belong to the commands being recorded now, so neither counts as idle until this
    // serial is done.
    from->last_use = to->last_use = device.recording_serial();
    return true;
}

} // namespace

HRESULT VulkanSwapChain::create(VulkanDxgiFactory &factory, IUnknown *device_unknown, const DXGI_SWAP_CHAIN_DESC &desc,
                                VulkanSwapChain **out_chain)
{
    *out_chain = nullptr;
    // A null pointer and a device of another implementation both end as E_INVALIDARG.
    VulkanDevice *device = device_unknown ? dynamic_cast<VulkanDevice *>(device_unknown) : nullptr;
    if (!device)
        return E_INVALIDARG;
    if (device->removed())
        return DXGI_ERROR_DEVICE_REMOVED;
    DXGI_SWAP_CHAIN_DESC made{};
    // The chain is built from the checked copy in `made`. Any answer but S_OK stops the creation,
    // success codes included.
    const HRESULT checked = check_swap_chain_desc(factory.displays().bridge(), desc, &made);
    if (checked != S_OK)
        return checked;
    const HRESULT admitted = dxgi_admit(DxgiObjectKind::swap_chain);
    if (admitted != S_OK)
        return admitted;
    Allocator *allocator = dxgi_allocator();
    VulkanSwapChain *chain = allocator ? dxgi_construct<VulkanSwapChain>(*allocator, factory, *device, made) : nullptr;
    if (!chain)
        return E_OUTOFMEMORY;
    // The constructor cannot report a failure, so the first buffer is made afterwards. On failure
    // Release() gives the chain up, and the destructor copes with a chain that has no buffer, sink
    // or surface.
    const HRESULT buffer_made =
        chain->make_buffer(made.BufferDesc.Width, made.BufferDesc.Height, made.BufferDesc.Format);
    if (FAILED(buffer_made)) {
        chain->Release();
        return buffer_made;
    }
    const DxgiSettings &settings = dxgi_settings();
    // A sink that cannot start (a PNG directory that is missing) is logged and leaves the frames with nowhere to go:
    // the game still runs.
    chain->set_sink(settings.sink, settings.png_directory, settings.png_every);
    // Comes last, on a chain that is otherwise complete: a refusal is only logged and the caller
    // still gets S_OK.
    if (!desc.Windowed && FAILED(chain->SetFullscreenState(1, nullptr)))
        log_warning("DXGI", "A swap chain asked to start fullscreen starts in a window: the display refused");
    *out_chain = chain;
    return S_OK;
}

VulkanSwapChain::VulkanSwapChain(Allocator &allocator, VulkanDxgiFactory &factory, VulkanDevice &device,
                                 const DXGI_SWAP_CHAIN_DESC &desc)
    : DxgiObject(allocator, DxgiObjectKind::swap_chain), m_factory(factory), m_device(device), m_desc(desc),
      m_fullscreen(factory.displays(), desc.OutputWindow)
{
    // The chain reaches the displays and the window bridge through the factory for as long as it
    // lives, so it holds a reference until its destructor.
    m_factory.AddRef();
    // The immediate context's reference is one on the device.
    m_device.GetImmediateContext(&m_context);
}

VulkanSwapChain::~VulkanSwapChain()
{
    // The sink, the presenter and the textures go before the context: the presenter keeps a plain
    // reference to the device and needs it to wait and destroy its objects, and the context's
    // reference helps keep that device alive.
    drop_sink();
    if (m_surface)
        m_allocator.make_delete(m_surface);
    drop_read_back();
    if (m_buffer)
        m_buffer->Release();
    if (m_context)
        m_context->Release();
    m_factory.Release();
}

// The new buffer is made before the old one is released, so a failure leaves the chain with the
// buffer it had. m_desc is not updated here; ResizeBuffers() does that.
HRESULT VulkanSwapChain::make_buffer(UINT width, UINT height, DXGI_FORMAT format)
{
    const D3D11_TEXTURE2D_DESC texture = swap_chain_buffer_desc(m_desc, width, height, format);
    ID3D11Texture2D *fresh = nullptr;
    const HRESULT made = m_device.create_back_buffer(&texture, &fresh);
    if (FAILED(made))
        return made;
    if (m_buffer)
        m_buffer->Release();
    m_buffer = fresh;
    // The copies have the old size and format; show() and present_on_surface() make new ones when
    // they need them.
    drop_read_back();
    return S_OK;
}

void VulkanSwapChain::drop_read_back()
{
    if (m_resolved)
        m_resolved->Release();
    if (m_read_back)
        m_read_back->Release();
    m_resolved = m_read_back = nullptr;
}

void VulkanSwapChain::drop_sink()
{
    if (m_sink)
        m_allocator.make_delete(m_sink);
    m_sink = nullptr;
}

bool VulkanSwapChain::set_sink(PresentSinkKind kind, const char *png_directory, std::uint32_t png_every)
{
    // For the window a Vulkan surface is tried first, and one that is only promised counts as
    // success. The old sink goes in both cases, so a chain does not hold a sink and a surface
    // together.
    if (kind == PresentSinkKind::window && ask_for_surface()) {
        drop_sink();
        return true;
    }
    // Withdraws a pending promise as well, or Present() would go on pacing frames without giving
    // them to the new sink.
    m_surface_later = false;
    if (m_surface) {
        m_allocator.make_delete(m_surface);
        m_surface = nullptr;
    }
    PresentSink *sink = nullptr;
    // Made before the old sink is dropped, so when this fails the earlier sink, if there was one,
    // stays in use.
    if (!make_present_sink(m_allocator, kind, m_factory.displays().bridge(), m_desc.OutputWindow, png_directory,
                           png_every, &sink))
        return false;
    drop_sink();
    m_sink = sink;
    return true;
}

// True when a surface exists or is promised. Present() calls it again at each visible frame while
// the promise stands, and each create() call sets m_surface_later anew.
bool VulkanSwapChain::ask_for_surface()
{
    if (m_surface)
        return true;
    WindowPresentBridge *bridge = m_factory.displays().bridge();
    if (!bridge)
        return false;
    m_surface = VulkanSurfacePresenter::create(m_allocator, m_device, *bridge, m_desc.OutputWindow, m_desc.BufferCount,
                                               &m_surface_later);
    return m_surface || m_surface_later;
}

void VulkanSwapChain::capture_next()
{
    // Without a sink, as when frames go to a surface, the request is dropped.
    if (m_sink)
        m_sink->capture_next();
}

// The caller must have checked m_sink. The buffer is resolved if multisampled, copied to a staging
// texture, mapped and handed over; false means some step failed and the frame was not shown.
bool VulkanSwapChain::show(const PresentFrame &shape)
{
    D3D11_TEXTURE2D_DESC desc;
    m_buffer->GetDesc(&desc);
    const bool multisampled = desc.SampleDesc.Count > 1;
    // One description serves both copies: size and format stay the buffer's, and the fields that
    // differ are changed step by step.
    desc.SampleDesc = {1, 0};
    desc.MiscFlags = 0;
    if (multisampled && !m_resolved) {
        desc.BindFlags = D3D11_BIND_RENDER_TARGET;
        if (FAILED(m_device.CreateTexture2D(&desc, nullptr, &m_resolved)))
            return false;
    }
    if (!m_read_back) {
        desc.Usage = D3D11_USAGE_STAGING;
        // Staging textures may not have bind flags, so those of the buffer or of the resolved copy
        // are cleared.
        desc.BindFlags = 0;
        desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        if (FAILED(m_device.CreateTexture2D(&desc, nullptr, &m_read_back)))
            return false;
    }
    ID3D11Texture2D *source = m_buffer;
    if (multisampled) {
        if (!resolve_texture(m_device, *static_cast<VulkanDeviceContext *>(m_context), m_buffer, m_resolved))
            return false;
        source = m_resolved;
    }
    // CopyResource needs equal sample counts, hence the resolve before it. Map without the
    // do-not-wait flag then blocks until the copy is done, so this route costs a full wait for the
    // device.
    m_context->CopyResource(m_read_back, source);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(m_context->Map(m_read_back, 0, D3D11_MAP_READ, 0, &mapped)))
        return false;
    PresentFrame frame = shape;
    frame.rgba = static_cast<const std::uint8_t *>(mapped.pData);
    // Rows may be padded: 100 pixels take 400 bytes, yet the pitch may be 512, so the sink has to
    // step by this value.
    frame.row_pitch = mapped.RowPitch;
    // The pixels are valid only until Unmap, so the sink must be done with them when it returns.
    const bool shown = m_sink->present(frame);
    m_context->Unmap(m_read_back, 0);
    return shown;
}

void VulkanSwapChain::pace()
{
    // The work of this frame goes to the queue now; the frame three presents back must be done before another
    // starts, so a game that draws faster than the device cannot pile up work without end.
    m_context->Flush();
    // The callers raise m_counters.presents after this call. With three slots, present 5 gets slot
    // 2 and waits for the work of present 2.
    const std::uint32_t slot = std::uint32_t(m_counters.presents % k_frames_in_flight);
    if (m_frame_serials[slot])
        m_device.wait_for(m_frame_serials[slot], "Present");
    // Flush() has moved recording on, so the work just queued carries the serial before the
    // current one.
    m_frame_serials[slot] = m_device.recording_serial() - 1;
}

HRESULT VulkanSwapChain::Present(UINT sync_interval, UINT flags)
{
    const HRESULT checked = check_present(sync_interval, flags);
    if (checked != S_OK)
        return checked;
    if (m_device.removed())
        return DXGI_ERROR_DEVICE_REMOVED;
    // Noted only after the checks, so a refused call leaves the last accepted values.
    m_counters.last_sync_interval = sync_interval;
    m_counters.last_flags = flags;
    const bool hidden = swap_chain_occluded(*m_factory.displays().bridge(), m_desc.OutputWindow, m_forced_occluded);
    // A test present reports visibility and nothing else: no flush, no frame, and no step in the
    // present count.
    if (flags & DXGI_PRESENT_TEST) {
        ++m_counters.test_presents;
        return hidden ? DXGI_STATUS_OCCLUDED : S_OK;
    }
    if (hidden) {
        ++m_counters.occluded_presents;
        // The frame is not shown, but its recorded commands still go to the queue instead of
        // gathering while the window is hidden.
        m_context->Flush();
        return DXGI_STATUS_OCCLUDED;
    }
    // The window system makes the surface at its next pump; frames before it have nowhere to go.
    if (m_surface_later && !m_surface && !ask_for_surface())
        set_sink(PresentSinkKind::window, nullptr, 0);
    // No pace() on this route: the presenter submits the work and waits on its own frame slots.
    if (m_surface)
        return present_on_surface(sync_interval);
    if (m_surface_later) {
        pace();
        ++m_counters.presents;
        return m_device.removed() ? DXGI_ERROR_DEVICE_REMOVED : S_OK;
    }
    // The number is the count before this present, so the first frame is 0. The pixel pointer and
    // pitch stay empty for show() to fill in.
    const PresentFrame shape{nullptr, m_desc.BufferDesc.Width, m_desc.BufferDesc.Height,
                             0,       sync_interval,           m_counters.presents};
    // wants() is asked first, so a frame the sink skips costs no read-back. A failed sink is
    // counted but does not fail the present.
    if (m_sink && m_sink->wants(shape.number) && !show(shape))
        ++m_counters.sink_failures;
    pace();
    ++m_counters.presents;
    return m_device.removed() ? DXGI_ERROR_DEVICE_REMOVED : S_OK;
}

HRESULT VulkanSwapChain::present_on_surface(UINT sync_interval)
{
    ID3D11Texture2D *source = m_buffer;
    D3D11_TEXTURE2D_DESC desc;
    m_buffer->GetDesc(&desc);
    if (desc.SampleDesc.Count > 1) {
        if (!m_resolved) {
            desc.SampleDesc = {1, 0};
            desc.BindFlags = D3D11_BIND_RENDER_TARGET;
            desc.MiscFlags = 0;
            const HRESULT made = m_device.CreateTexture2D(&desc, nullptr, &m_resolved);
            if (FAILED(made))
                return made;
        }
        // The resolve is recorded ahead of the presenter's blit and goes to the queue in the same
        // submission.
        if (!resolve_texture(m_device, *static_cast<VulkanDeviceContext *>(m_context), m_buffer, m_resolved))
            return DXGI_ERROR_DEVICE_REMOVED;
        source = m_resolved;
    }
    const HRESULT shown =
        m_surface->present(*static_cast<VulkanDeviceContext *>(m_context), *vulkan_resource_of(source),
                           m_desc.BufferDesc.Format == DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, sync_interval);
    if (m_surface->lost()) {
        // The window's surface went under the chain (the window system took it back): a new one is asked for,
        // and until one comes the frames go through the window's pixels.
        m_allocator.make_delete(m_surface);
        // Must be null before set_sink(), as ask_for_surface() takes any presenter it finds for a
        // working one.
        m_surface = nullptr;
        set_sink(PresentSinkKind::window, nullptr, 0);
    }
    // Only a shown frame advances the count; a removed device raises neither counter.
    if (shown == S_OK)
        ++m_counters.presents;
    else if (shown == DXGI_STATUS_OCCLUDED)
        ++m_counters.occluded_presents;
    return shown;
}

HRESULT VulkanSwapChain::GetBuffer(UINT buffer, ID3D11Texture2D **out_surface)
{
    return hand_out_buffer(m_buffer, buffer, out_surface);
}

HRESULT VulkanSwapChain::SetFullscreenState(BOOL fullscreen, IDXGIOutput *target)
{
    if (m_device.removed())
        return DXGI_ERROR_DEVICE_REMOVED;
    return m_fullscreen.set(fullscreen, target);
}

HRESULT VulkanSwapChain::GetFullscreenState(BOOL *out_fullscreen, IDXGIOutput **out_target)
{
    m_fullscreen.get(out_fullscreen, out_target);
    return S_OK;
}

HRESULT VulkanSwapChain::GetDesc(DXGI_SWAP_CHAIN_DESC *out_desc)
{
    // m_fullscreen is passed too, because SetFullscreenState() changes it and leaves m_desc alone.
    return describe_swap_chain(m_desc, m_fullscreen, out_desc);
}

HRESULT VulkanSwapChain::ResizeBuffers(UINT buffer_count, UINT width, UINT height, DXGI_FORMAT format, UINT flags)
{
    if (m_device.removed())
        return DXGI_ERROR_DEVICE_REMOVED;
    // Count and format, and below width and height, go by pointer so the helpers can complete
    // them; the values they leave are the ones made and recorded.
    const HRESULT checked = check_resize_buffers(m_desc, m_buffer, &buffer_count, &format, flags);
    if (checked != S_OK)
        return checked;
    complete_buffer_size(*m_factory.displays().bridge(), m_desc.OutputWindow, &width, &height);
    const HRESULT made = make_buffer(width, height, format);
    if (FAILED(made))
        return made;
    // Written only after the new buffer exists, so after a failure the description still matches
    // the old buffer.
    m_desc.BufferCount = buffer_count;
    if (m_surface)
        m_surface->set_buffer_count(buffer_count);
    m_desc.BufferDesc.Width = width;
    m_desc.BufferDesc.Height = height;
    m_desc.BufferDesc.Format = format;
    m_desc.Flags = flags;
    return S_OK;
}

HRESULT VulkanSwapChain::ResizeTarget(const DXGI_MODE_DESC *new_target)
{
    if (!new_target)
        return DXGI_ERROR_INVALID_CALL;
    if (m_device.removed())
        return DXGI_ERROR_DEVICE_REMOVED;
    // Acts on the window only: the buffer and m_desc keep their size until ResizeBuffers() is
    // called.
    return swap_chain_resize_target(*m_factory.displays().bridge(), m_desc.OutputWindow, new_target);
}

VulkanSwapChain *vulkan_swap_chain_of(IDXGISwapChain *chain)
{
    // Null for a null pointer and for a chain of another implementation.
    return dynamic_cast<VulkanSwapChain *>(chain);
}

} // namespace ironfern
