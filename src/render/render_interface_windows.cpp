// The render interface's windows and swap chains: the window list, the chains made and destroyed on the renderer
// thread (commands 2, 3 and 4 run here too), back-buffer sizes, the display adapters, the display-change commands,
// and the handlers every window with a chain gets for its resizes and its display-mode key.
#include "render/render_interface.h"

#include "foundation/log.h"
#include "render/render_command_payloads.h"
#include "render/render_device.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"

#include <cstring>

namespace ironfern {

namespace render_interface_windows_detail {

constexpr u32 DEFAULT_WIDTH = 1280;
constexpr u32 DEFAULT_HEIGHT = 720;
// An index counts as no chain when its low 24 bits are all set, so 0x00ffffff and 0xffffffff both
// do; swap_chain_target then answers with the resource's own description.
constexpr u32 INDEX_BITS = 0xffffff;

// Reads the description straight from the bytes after the resource's handle, so it relies on the
// description following the handle with nothing between them. A null resource gives a
// value-initialised description.
RenderTargetDescription description_of(const RenderResource *resource)
{
    RenderTargetDescription out{};
    if (resource)
        std::memcpy(&out, reinterpret_cast<const char *>(resource) + sizeof resource->handle, sizeof out);
    return out;
}

SwapChainTarget target_record(i32 index, RenderResource *key, const RenderResource *instance)
{
    return {u32(index), key, description_of(instance)};
}

// Keeps the order of the remaining windows and takes out one entry even if the window is listed
// twice. A window that is not listed changes nothing.
void remove_first(Array<Window *> &windows, Window *window)
{
    for (u32 i = 0; i < windows.size(); ++i) {
        if (windows[i] != window)
            continue;
        // With A, B, C and B to remove, C is copied over B and the spare last slot is popped,
        // leaving A, C.
        for (u32 j = i + 1; j < windows.size(); ++j)
            windows[j - 1] = windows[j];
        windows.pop_back();
        return;
    }
}

} // namespace render_interface_windows_detail

namespace riw = render_interface_windows_detail;

// Returns the chain's index, -1 when the renderer refuses the chain, or 0 with rendering disabled,
// in which case the window is not listed either.
i32 RenderInterface::create_swap_chain(Window *window, bool fullscreen)
{
    if (!m_rendering_enabled)
        return 0;
    if (fullscreen && m_window_functions.take_focus)
        m_window_functions.take_focus(window);
    m_windows.push_back(window);
    // Reads as -1 once cast to signed, so it already stands for failure until
    // create_swap_chain_command writes the index.
    u32 result = 0xffffffffu;
    CreateSwapChainPayload payload{window, &result, u8(fullscreen)};
    post(RENDER_COMMAND_CREATE_SWAP_CHAIN, &payload, sizeof payload);
    // The payload carries the address of the local result, so this function must not return before
    // the renderer has run the command.
    wait_for_fence(insert_fence());
    // A refused chain leaves nothing behind: the caller frees or keeps the window without one.
    if (i32(result) < 0) {
        riw::remove_first(m_windows, window);
        return -1;
    }
    // The flags are indexed by chain: index 2 with one flag held grows the array to three.
    if (m_rendered_flags.size() <= result)
        m_rendered_flags.resize(result + 1);
    m_rendered_flags[result] = 0;
    return i32(result);
}

// The 0 that create_swap_chain returns with rendering disabled is harmless here, because the
// command is only posted while rendering is enabled. The fence wait means the renderer has
// finished with the window when this returns.
void RenderInterface::destroy_swap_chain(Window *window, i32 index)
{
    if (m_rendering_enabled && index >= 0) {
        DestroySwapChainPayload payload{window, u32(index)};
        post(RENDER_COMMAND_DESTROY_SWAP_CHAIN, &payload, sizeof payload);
        wait_for_fence(insert_fence());
    }
    riw::remove_first(m_windows, window);
}

// Each side falls back to its default separately: a back buffer recorded as 0 by 1080 is reported
// as 1280 by 1080.
void RenderInterface::listed_window_resolution(u32 index, u32 &out_width, u32 &out_height)
{
    out_width = riw::DEFAULT_WIDTH;
    out_height = riw::DEFAULT_HEIGHT;
    if (!m_rendering_enabled || m_windows.empty())
        return;
    RenderResource *proxy = active_device().back_buffer_proxy();
    if (!proxy)
        return;
    RenderTargetDescription back_buffer = swap_chain_target(*proxy, index);
    if (back_buffer.width)
        out_width = back_buffer.width;
    if (back_buffer.height)
        out_height = back_buffer.height;
}

// The adapters are enumerated on demand and then kept. While the list is still empty, every call
// with rendering enabled asks again.
const DisplayAdapterList &RenderInterface::display_adapters()
{
    if (m_display_adapters.empty() && m_rendering_enabled && m_enumerate_display_adapters)
        m_enumerate_display_adapters(m_display_adapters);
    return m_display_adapters;
}

void RenderInterface::set_fullscreen(Window *window, bool fullscreen, u32 output)
{
    // Counted before the command is posted, so the count is in place before the renderer can act
    // on it.
    count_display_change();
    SetFullscreenPayload payload{u8(fullscreen), output, window};
    post(RENDER_COMMAND_SET_FULLSCREEN, &payload, sizeof payload);
}

void RenderInterface::resize_window(Window *window, u32 width, u32 height)
{
    count_display_change();
    WindowSizePayload payload{window, width, height};
    post(RENDER_COMMAND_RESIZE_WINDOW, &payload, sizeof payload);
}

void RenderInterface::set_vsync(u32 index, bool vsync)
{
    SetVsyncPayload payload{index, u8(vsync)};
    post(RENDER_COMMAND_SET_VSYNC, &payload, sizeof payload);
}

void RenderInterface::change_display_mode(Window *window)
{
    WindowPayload payload{window};
    post(RENDER_COMMAND_CHANGE_DISPLAY_MODE, &payload, sizeof payload);
}

// Only back buffers and relative render targets depend on the chain; other types answer with their
// own description. A record must match both the chain and the resource's address, and without one
// the result has FORMAT_NONE, which callers can test for.
RenderTargetDescription RenderInterface::swap_chain_target(const RenderResource &description, u32 index)
{
    const u32 type = description.type();
    if ((index & riw::INDEX_BITS) == riw::INDEX_BITS ||
        (type != HANDLE_RELATIVE_RENDER_TARGET && type != HANDLE_BACK_BUFFER))
        return riw::description_of(&description);
    // The renderer thread rebuilds this list when chains come, go or resize, so the search and the
    // copy of the record both happen under the lock.
    ScopedCriticalSection guard(m_swap_chain_target_lock);
    for (const SwapChainTarget &record : m_swap_chain_targets)
        if (record.swap_chain == index && record.description == &description)
            return record.target;
    RenderTargetDescription none{};
    none.format = RenderResource::FORMAT_NONE;
    return none;
}

// Main thread, inside the window's message handling (also while a fence wait pumps the messages).
void RenderInterface::resize_handler(void *record, Window *window, i32, i32, i32 width, i32 height)
{
    WindowEventRecord &events = *static_cast<WindowEventRecord *>(record);
    RenderInterface &self = *events.render_interface;
    // Negative sizes become 0 before the cast, since -1 would otherwise turn into 4294967295.
    WindowSizePayload payload{window, u32(width > 0 ? width : 0), u32(height > 0 ? height : 0)};
    self.post(RENDER_COMMAND_WINDOW_RESIZED, &payload, sizeof payload);
    // A resize nobody announced waits for the renderer to have resized, unless one such wait is already under way.
    if (events.pending_display_changes.load() == 0 && events.waiting.load() == 0) {
        // The fence wait can pump messages and re-enter this handler. The raised count makes the
        // inner call post its command without starting a nested wait.
        events.waiting.fetch_add(1);
        self.wait_for_fence(self.insert_fence());
        events.waiting.fetch_sub(1);
    }
    // Uses up one announced change without going below zero. A failed exchange reloads pending, so
    // if another thread has reset the count to 0 meanwhile, the loop ends instead of storing a
    // stale value.
    i32 pending = events.pending_display_changes.load();
    while (pending != 0 && !events.pending_display_changes.compare_exchange_weak(pending, pending - 1)) {
    }
}

void RenderInterface::display_mode_key_handler(void *record, Window *window)
{
    WindowEventRecord &events = *static_cast<WindowEventRecord *>(record);
    // Announces the change first, so a resize that follows from it finds a nonzero count and does
    // not wait for the renderer.
    events.pending_display_changes.fetch_add(1);
    WindowPayload payload{window};
    events.render_interface->post(RENDER_COMMAND_CHANGE_DISPLAY_MODE, &payload, sizeof payload);
}

void RenderInterface::create_swap_chain_command(const char *command)
{
    CreateSwapChainPayload p = read_render_command_payload<CreateSwapChainPayload>(command);
    m_window_events.render_interface = this;
    // One event record serves all windows, so creating a chain clears the counts for every one of
    // them.
    m_window_events.pending_display_changes.exchange(0);
    m_window_events.waiting.exchange(0);
    if (m_window_functions.add_handlers)
        m_window_functions.add_handlers(p.window, resize_handler, display_mode_key_handler, &m_window_events);
    // The handlers are already attached at this point, so window messages raised while the device
    // creates the chain reach them.
    i32 index = active_device().create_swap_chain(p.window, p.fullscreen != 0);
    *p.result = u32(index);
    if (index >= 0) {
        add_swap_chain_targets(index);
        return;
    }
    // The window may outlive this interface without a chain: it must not keep handlers that point here.
    if (m_window_functions.remove_handlers)
        m_window_functions.remove_handlers(p.window, resize_handler, display_mode_key_handler, &m_window_events);
}

void RenderInterface::destroy_swap_chain_command(const char *command)
{
    DestroySwapChainPayload p = read_render_command_payload<DestroySwapChainPayload>(command);
    if (m_window_functions.remove_handlers)
        m_window_functions.remove_handlers(p.window, resize_handler, display_mode_key_handler, &m_window_events);
    // While this count is nonzero resize_handler posts without waiting, so a resize handled during
    // the destruction does not block on this thread.
    m_window_events.pending_display_changes.fetch_add(1);
    active_device().destroy_swap_chain(i32(p.index));
    remove_swap_chain_targets(i32(p.index));
}

void RenderInterface::window_resized_command(const char *command)
{
    WindowSizePayload p = read_render_command_payload<WindowSizePayload>(command);
    RenderDevice &device = active_device();
    i32 index = device.find_swap_chain(p.window);
    // A resize may still be queued for a window whose chain is gone or was never made; there is
    // nothing to update then.
    if (index < 0)
        return;
    device.resize_swap_chain(p.window, p.width, p.height);
    // The old records must go first: swap_chain_target returns the first match, so stale sizes
    // left ahead of the new ones would win.
    remove_swap_chain_targets(index);
    add_swap_chain_targets(index);
}

void RenderInterface::add_swap_chain_targets(i32 index)
{
    RenderDevice &device = active_device();
    RenderResource *proxy = device.back_buffer_proxy();
    Array<RenderResource *> keys(m_allocator);
    Array<RenderResource *> instances(m_allocator);
    // Fills two parallel arrays: instances[i] is the resource that keys[i] stands for on this
    // chain.
    device.swap_chain_alias_pairs(index, keys, instances);
    ScopedCriticalSection guard(m_swap_chain_target_lock);
    // The back buffer gets its own record first, and the loop below skips its key so that it is
    // not listed twice.
    m_swap_chain_targets.push_back(riw::target_record(index, proxy, device.resolve_render_target(proxy, index)));
    for (u32 i = 0; i < keys.size(); ++i)
        if (keys[i] != proxy)
            m_swap_chain_targets.push_back(riw::target_record(index, keys[i], instances[i]));
    keep_first_chain_size();
}

// Compacts in place and keeps the order. Removing chain 0 from records of chains 0, 1, 0, 2 moves
// 1 and 2 to the front and cuts the list to two.
void RenderInterface::remove_swap_chain_targets(i32 index)
{
    ScopedCriticalSection guard(m_swap_chain_target_lock);
    u32 kept = 0;
    for (u32 i = 0; i < m_swap_chain_targets.size(); ++i)
        if (m_swap_chain_targets[i].swap_chain != u32(index))
            m_swap_chain_targets[kept++] = m_swap_chain_targets[i];
    m_swap_chain_targets.resize(kept);
    keep_first_chain_size();
}

// Callers hold the target lock, because this walks the list. The size stays 0 when chain 0 has no
// back-buffer record.
void RenderInterface::keep_first_chain_size()
{
    // The record listed_window_resolution finds for chain 0: the first of that chain keyed by the back buffer.
    const RenderResource *proxy = active_device().back_buffer_proxy();
    u64 size = 0;
    for (const SwapChainTarget &record : m_swap_chain_targets) {
        if (proxy && record.swap_chain == 0 && record.description == proxy) {
            // Width goes in the low half and height in the high half, so one atomic store
            // publishes both and a reader cannot pair an old width with a new height. For 1280 by
            // 720 the value is 720 * 2^32 + 1280.
            size = u64(record.target.width) | u64(record.target.height) << 32;
            break;
        }
    }
    m_first_chain_size.store(size, std::memory_order_release);
}

// Detaches the handlers, which hold a pointer to this interface's event record, and empties the
// list. It posts no command and destroys no chain.
void RenderInterface::release_windows()
{
    if (m_window_functions.remove_handlers)
        for (Window *window : m_windows)
            m_window_functions.remove_handlers(window, resize_handler, display_mode_key_handler, &m_window_events);
    m_windows.clear();
}

} // namespace ironfern
