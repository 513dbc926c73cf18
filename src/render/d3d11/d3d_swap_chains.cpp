// The device's swap chains: one DXGI chain per engine window with its back-buffer target, presents with vsync and
// occlusion, resizes and the fullscreen operations.
#include "render/d3d11/d3d_render_device.h"

#include "foundation/log.h"
#include "render/d3d11/d3d_context_executor.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/render_handle_pool.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"

#include <cstring>
#include <utility>

namespace ironfern {

namespace swap_chains_detail {

const char CATEGORY[] = "D3DRenderDevice";

// The fullscreen state of a chain; the output it reports comes with a reference the holder releases.
bool fullscreen_state(IDXGISwapChain *chain, BOOL &fullscreen, OwnedInterface<IDXGIOutput> &current)
{
    // A windowed chain reports no output, so current can be empty after a successful call.
    current.reset();
    return SUCCEEDED(chain->GetFullscreenState(&fullscreen, current.out()));
}

// Two interfaces of one display: enumeration hands out a new object each time, so the names decide.
bool same_output(IDXGIOutput *a, IDXGIOutput *b)
{
    if (a == b)
        return true;
    // The comparison covers the whole fixed-size name array, bytes after the terminator included,
    // so both descriptions start from zero.
    DXGI_OUTPUT_DESC da{}, db{};
    return a && b && SUCCEEDED(a->GetDesc(&da)) && SUCCEEDED(b->GetDesc(&db)) &&
           std::memcmp(da.DeviceName, db.DeviceName, sizeof da.DeviceName) == 0;
}

} // namespace swap_chains_detail

namespace scd = swap_chains_detail;

// Gives the handle index back before the delete, since the index is read from the object itself.
// It does not release the Direct3D side; once create_resource has run, release_resource has to
// come first.
void D3DRenderDevice::free_back_buffer(RenderResource *back_buffer)
{
    if (!back_buffer)
        return;
    handle_pool().free_index(back_buffer->index());
    m_allocator.make_delete(back_buffer);
}

// Direct3D 11 defers the destruction of objects, and the context keeps references to what is
// bound. The executor is reset first, then the flush lets pending destruction go through; the
// other order would flush while the old bindings still stood.
void D3DRenderDevice::reset_immediate_state()
{
    if (m_immediate_executor)
        m_immediate_executor->reset();
    if (m_immediate_context)
        m_immediate_context->Flush();
}

// Returns the index of the new chain, or -1 with nothing left allocated. The back-buffer resource
// is made before the chain, so each failure after that point has to free it.
i32 D3DRenderDevice::create_swap_chain(Window *window, bool fullscreen)
{
    const u64 native = window && m_window_functions.native_window ? m_window_functions.native_window(window) : 0;
    if (!native || !m_factory || !m_device) {
        log_error(scd::CATEGORY, "Can't create a swap chain: the window has no native window or there is no device");
        return -1;
    }
    u32 width = 0, height = 0;
    // With no callback both sizes stay 0, which tells DXGI to take the size from the window.
    if (m_window_functions.client_size)
        m_window_functions.client_size(window, width, height);

    DXGI_SWAP_CHAIN_DESC desc{};
    desc.BufferDesc.Width = width;
    desc.BufferDesc.Height = height;
    desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = m_sample_count;
    desc.SampleDesc.Quality = m_sample_quality;
    desc.BufferUsage = DXGI_USAGE_SHADER_INPUT | DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 2;
    desc.OutputWindow = native;
    // The chain starts windowed even when fullscreen was asked for; the switch comes later through
    // SetFullscreenState, the way DXGI recommends.
    desc.Windowed = 1;
    desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    // Lets fullscreen switches change the display mode. ResizeBuffers in resize_swap_chain passes
    // the same flag, because it sets the flags anew.
    desc.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH;

    auto *back_buffer = m_allocator.make_new<RenderResource>(u32(HANDLE_BACK_BUFFER));
    back_buffer->handle = handle_pool().allocate_index(HANDLE_BACK_BUFFER);
    // This pointer holds the address of a Window, not of a RenderResource, so it must not be
    // dereferenced as one.
    back_buffer->follows = reinterpret_cast<RenderResource *>(window);
    back_buffer->width = width;
    back_buffer->height = height;

    OwnedInterface<IDXGISwapChain> chain;
    const HRESULT created = m_factory->CreateSwapChain(m_device.get(), &desc, chain.out());
    if (FAILED(created) || !chain) {
        log_error(scd::CATEGORY, format_message("CreateSwapChain failed with 0x%08x", unsigned(created)));
        free_back_buffer(back_buffer);
        return -1;
    }
    // Stops DXGI from watching the window's messages and from handling Alt+Enter itself, which
    // leaves fullscreen changes to the methods below.
    const HRESULT associated = m_factory->MakeWindowAssociation(native, DXGI_MWA_NO_WINDOW_CHANGES |
                                                                            DXGI_MWA_NO_ALT_ENTER);
    if (FAILED(associated)) {
        log_error(scd::CATEGORY, format_message("MakeWindowAssociation failed with 0x%08x", unsigned(associated)));
        chain.reset();
        free_back_buffer(back_buffer);
        return -1;
    }
    if (fullscreen)
        chain->SetFullscreenState(1, m_output.get());

    // Takes the first free record, so the indices of live chains never shift. With records 0, 1
    // and 2 and chain 1 destroyed, the next chain becomes 1 again. Growing the array may move the
    // records, so the reference is taken after it.
    u32 index = 0;
    while (index < m_swap_chains.size() && m_swap_chains[index].in_use)
        ++index;
    if (index == m_swap_chains.size())
        m_swap_chains.resize(index + 1);
    SwapChainRecord &record = m_swap_chains[index];
    record.window = window;
    record.swap_chain = std::move(chain);
    record.back_buffer = back_buffer;
    record.in_use = 1;
    record.occluded = 0;

    // The record is complete by now, so find_dxgi_swap_chain already finds this chain by its
    // window while the back buffer's resource is created.
    m_resource_manager->create_resource(back_buffer, nullptr);
    add_swap_chain_aliases(i32(index), back_buffer);
    present(i32(index));
    return i32(index);
}

// Ignores an index that is out of range or whose record is free. While the chain is occluded it
// presents with DXGI_PRESENT_TEST, which shows nothing and just reports the state; the first
// result other than DXGI_STATUS_OCCLUDED clears the flag, and the next call presents for real.
void D3DRenderDevice::present(i32 index)
{
    SwapChainRecord *record = swap_chain_at(index);
    if (!record || !record->in_use || !record->swap_chain)
        return;
    const HRESULT result = record->swap_chain->Present(m_vsync ? 1 : 0, record->occluded ? DXGI_PRESENT_TEST : 0);
    record->occluded = result == DXGI_STATUS_OCCLUDED;
    // A removed device fails at each present, so the message is logged once per device object
    // rather than once per frame.
    if (result == DXGI_ERROR_DEVICE_REMOVED && !m_removal_logged) {
        log_error(scd::CATEGORY, "Present: the graphics device was removed");
        m_removal_logged = true;
    }
    if (!record->occluded && m_immediate_executor)
        m_immediate_executor->rewind_transient_rings();
}

// DXGI requires a chain to be windowed before its last reference goes, hence the switch first. The
// back buffer's resource and the aliases go next, while the description still exists, then the
// description, the context's bindings and finally the chain. The record stays in the array for
// reuse.
void D3DRenderDevice::destroy_swap_chain(i32 index)
{
    SwapChainRecord *record = swap_chain_at(index);
    if (!record || !record->in_use)
        return;
    if (record->swap_chain)
        record->swap_chain->SetFullscreenState(0, nullptr);
    RenderResource *back_buffer = record->back_buffer;
    record->back_buffer = nullptr;
    if (back_buffer)
        m_resource_manager->release_resource(back_buffer);
    remove_swap_chain_aliases(index);
    free_back_buffer(back_buffer);
    reset_immediate_state();
    record->swap_chain.reset();
    record->in_use = 0;
    record->occluded = 0;
    record->window = nullptr;
}

// Free records are skipped by destroy_swap_chain, and the array keeps its length, so a second call
// does nothing.
void D3DRenderDevice::destroy_all_swap_chains()
{
    for (u32 i = 0; i < m_swap_chains.size(); ++i)
        destroy_swap_chain(i32(i));
}

i32 D3DRenderDevice::find_swap_chain(Window *window)
{
    // The in_use test matters for a null window: destroyed records have a null window too and
    // would otherwise match.
    for (u32 i = 0; i < m_swap_chains.size(); ++i)
        if (m_swap_chains[i].in_use && m_swap_chains[i].window == window)
            return i32(i);
    return -1;
}

IDXGISwapChain *D3DRenderDevice::find_dxgi_swap_chain(Window *window) const
{
    for (const SwapChainRecord &record : m_swap_chains)
        if (record.in_use && record.window == window)
            return record.swap_chain.get();
    return nullptr;
}

// Checks the range but not in_use, which is left to the caller. The pointer should not be kept
// across create_swap_chain, which may grow the array.
SwapChainRecord *D3DRenderDevice::swap_chain_at(i32 index)
{
    return index >= 0 && u32(index) < m_swap_chains.size() ? &m_swap_chains[u32(index)] : nullptr;
}

bool D3DRenderDevice::swap_chain_occluded(i32 index) const
{
    return index >= 0 && u32(index) < m_swap_chains.size() && m_swap_chains[u32(index)].occluded;
}

// ResizeBuffers fails while anything still refers to the old buffers. So the context is reset and
// the chain's targets are released before it, then created again from the same list of
// descriptions.
void D3DRenderDevice::resize_swap_chain(Window *window, u32 width, u32 height)
{
    for (u32 i = 0; i < m_swap_chains.size(); ++i) {
        SwapChainRecord &record = m_swap_chains[i];
        if (!record.in_use || record.window != window || !record.swap_chain)
            continue;
        DXGI_SWAP_CHAIN_DESC desc{};
        if (FAILED(record.swap_chain->GetDesc(&desc)))
            continue;
        reset_immediate_state();
        Array<RenderResource *> targets(m_allocator);
        swap_chain_targets(i32(i), targets);
        Array<const void *> descriptions(m_allocator);
        for (RenderResource *target : targets)
            descriptions.push_back(target);
        m_resource_manager->release_resources(descriptions);
        // Buffer count and format are passed back as the chain reports them, so only the size
        // changes.
        const HRESULT resized = record.swap_chain->ResizeBuffers(desc.BufferCount, width, height,
                                                                 desc.BufferDesc.Format,
                                                                 DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH);
        if (FAILED(resized))
            log_error(scd::CATEGORY, format_message("ResizeBuffers failed with 0x%08x", unsigned(resized)));
        if (record.back_buffer) {
            record.back_buffer->width = width;
            record.back_buffer->height = height;
        }
        // The back buffer first: the targets sized from it read its new size.
        if (record.back_buffer)
            m_resource_manager->create_resource(record.back_buffer, nullptr);
        for (const void *d : descriptions)
            if (d != record.back_buffer)
                m_resource_manager->create_resource(d, nullptr);
    }
}

// Toggles the window between windowed and fullscreen. The present state is asked of DXGI instead
// of being remembered, because DXGI can leave fullscreen by itself, for example when the window
// loses focus.
void D3DRenderDevice::change_display_mode(Window *window)
{
    for (SwapChainRecord &record : m_swap_chains) {
        if (!record.in_use || record.window != window || !record.swap_chain)
            continue;
        BOOL fullscreen = 0;
        OwnedInterface<IDXGIOutput> current;
        if (!scd::fullscreen_state(record.swap_chain.get(), fullscreen, current))
            continue;
        if (fullscreen) {
            record.swap_chain->SetFullscreenState(0, nullptr);
            continue;
        }
        enter_fullscreen(record);
    }
}

// The target takes the window's client size before the switch, so the chosen output's mode matches the window.
void D3DRenderDevice::enter_fullscreen(SwapChainRecord &record)
{
    // Only the size is filled in; the zero refresh rate and unknown format leave those choices to
    // DXGI.
    DXGI_MODE_DESC mode{};
    if (m_window_functions.client_size)
        m_window_functions.client_size(record.window, mode.Width, mode.Height);
    record.swap_chain->ResizeTarget(&mode);
    record.swap_chain->SetFullscreenState(1, m_output.get());
}

// Leaving fullscreen ignores output_index. Entering it picks the output first and does nothing
// more if the chain is already fullscreen there; a chain that is fullscreen on another display is
// switched over to the chosen one.
void D3DRenderDevice::set_fullscreen(Window *window, bool fullscreen, u32 output_index)
{
    for (SwapChainRecord &record : m_swap_chains) {
        if (!record.in_use || record.window != window || !record.swap_chain)
            continue;
        BOOL now = 0;
        OwnedInterface<IDXGIOutput> current;
        if (!scd::fullscreen_state(record.swap_chain.get(), now, current))
            continue;
        if (!fullscreen) {
            if (now)
                record.swap_chain->SetFullscreenState(0, nullptr);
            continue;
        }
        // An index without an output leaves the previous m_output in place.
        if (OwnedInterface<IDXGIOutput> chosen = output_at(output_index))
            m_output = std::move(chosen);
        m_output_index = output_index;
        if (now && scd::same_output(current.get(), m_output.get()))
            continue;
        enter_fullscreen(record);
    }
}

// Resizes the window and the chain's target, not the back buffers, which are resize_swap_chain's
// work. For a windowed chain ResizeTarget changes the window's size, for a fullscreen one the
// display mode.
void D3DRenderDevice::resize_window(Window *window, u32 width, u32 height)
{
    for (SwapChainRecord &record : m_swap_chains) {
        if (!record.in_use || record.window != window || !record.swap_chain)
            continue;
        if (m_window_functions.resize_centered)
            m_window_functions.resize_centered(window, i32(width), i32(height));
        DXGI_SWAP_CHAIN_DESC desc{};
        if (FAILED(record.swap_chain->GetDesc(&desc)))
            continue;
        // Starting from the chain's own mode keeps its format and refresh rate.
        DXGI_MODE_DESC mode = desc.BufferDesc;
        mode.Width = width;
        mode.Height = height;
        record.swap_chain->ResizeTarget(&mode);
    }
}

} // namespace ironfern
