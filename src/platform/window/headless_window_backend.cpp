/*
 * Answers every window request from a table of records in memory, so that no real window is
 * touched. A setter finds the record by id and writes its fields, a getter copies them out, and an
 * id without a record is ignored or answered with false. Lookups go through find, which takes the
 * lock again inside the caller's lock. A pointer it returns points into the table, so it must not
 * be used after a window is added or removed. The display, the pointer, the focus and the last
 * frame belong to the backend, not to a window.
 */
#include "platform/window/headless_window_backend.h"

#include "foundation/memory.h"
#include "foundation/string_utils.h"

#include <cstring>

namespace ironfern {

namespace {

// The default allocator serves any thread; a process without one (a test of this layer alone) has one thread that
// presents, and the given allocator does.
Allocator &frame_backing(Allocator &given)
{
    Allocator *shared = default_allocator();
    return shared ? *shared : given;
}

} // namespace

// m_last_frame allocates from m_frame_allocator, so the class must declare the allocator before
// the array: members are built in declaration order and destroyed in reverse.
HeadlessWindowBackend::HeadlessWindowBackend(Allocator &allocator)
    : WindowBackend(allocator), m_windows(allocator), m_frame_allocator("Headless frames", frame_backing(allocator), 1),
      m_last_frame(m_frame_allocator)
{
}

NativeWindow HeadlessWindowBackend::create_window(const WindowDesc &desc)
{
    ScopedCriticalSection guard(m_lock);
    HeadlessWindow window;
    // Counting starts at 1, which leaves 0 free to mean that no window has the focus.
    window.id = m_next_id++;
    copy_string_truncated(window.title, desc.title ? desc.title : "", sizeof(window.title));
    window.rect = desc.rect;
    window.visible = desc.visible;
    window.maximized = desc.maximized;
    window.bordered = desc.bordered;
    window.resizable = desc.resizable;
    // A maximized window takes the usable area in place of the rectangle asked for, which is not
    // kept anywhere.
    if (desc.maximized)
        window.rect = m_usable;
    m_windows.push_back(window);
    // As a window manager would: a window shown with activation takes the focus.
    if (desc.visible && desc.activate)
        m_focused = window.id;
    return window.id;
}

void HeadlessWindowBackend::destroy_window(NativeWindow window)
{
    ScopedCriticalSection guard(m_lock);
    // Closes the gap in place and keeps the order: with ids 1, 2, 3 and window 2 destroyed, record
    // 3 moves to slot 1 and the size becomes 2. kept never passes i, so no record is overwritten
    // before it has been looked at.
    u32 kept = 0;
    for (u32 i = 0; i < m_windows.size(); ++i)
        if (m_windows[i].id != window)
            m_windows[kept++] = m_windows[i];
    m_windows.resize(kept);
    // The focus goes to no window rather than to the next one; focus_window has to give it away
    // again.
    if (m_focused == window)
        m_focused = 0;
    discard_events(window);
}

void HeadlessWindowBackend::set_title(NativeWindow window, const char *utf8_title)
{
    ScopedCriticalSection guard(m_lock);
    if (HeadlessWindow *w = find_mutable(window))
        copy_string_truncated(w->title, utf8_title ? utf8_title : "", sizeof(w->title));
}

bool HeadlessWindowBackend::window_rect(NativeWindow window, WindowRect &out_rect)
{
    ScopedCriticalSection guard(m_lock);
    HeadlessWindow *w = find_mutable(window);
    if (!w)
        return false;
    out_rect = w->rect;
    return true;
}

void HeadlessWindowBackend::set_window_rect(NativeWindow window, const WindowRect &rect)
{
    ScopedCriticalSection guard(m_lock);
    if (HeadlessWindow *w = find_mutable(window))
        w->rect = rect;
}

void HeadlessWindowBackend::set_resizable(NativeWindow window, bool resizable)
{
    ScopedCriticalSection guard(m_lock);
    if (HeadlessWindow *w = find_mutable(window))
        w->resizable = resizable;
}

void HeadlessWindowBackend::set_bordered(NativeWindow window, bool bordered)
{
    ScopedCriticalSection guard(m_lock);
    if (HeadlessWindow *w = find_mutable(window))
        w->bordered = bordered;
}

bool HeadlessWindowBackend::display_bounds(u32 display, WindowRect &out_rect)
{
    ScopedCriticalSection guard(m_lock);
    // Display 0 is the only one, in step with display_count.
    if (display != 0)
        return false;
    out_rect = m_display;
    return true;
}

bool HeadlessWindowBackend::display_usable_bounds(u32 display, WindowRect &out_rect)
{
    ScopedCriticalSection guard(m_lock);
    if (display != 0)
        return false;
    out_rect = m_usable;
    return true;
}

void HeadlessWindowBackend::apply_cursor(NativeWindow window, NativeCursor cursor, bool visible)
{
    ScopedCriticalSection guard(m_lock);
    if (HeadlessWindow *w = find_mutable(window)) {
        w->cursor = cursor;
        w->cursor_visible = visible;
    }
}

bool HeadlessWindowBackend::cursor_position(NativeWindow window, i32 &out_x, i32 &out_y)
{
    ScopedCriticalSection guard(m_lock);
    HeadlessWindow *w = find_mutable(window);
    if (!w)
        return false;
    // Screen position to window position: a pointer at (500, 300) over a window placed at (100,
    // 50) gives (400, 250). The result is negative or beyond the size when the pointer is outside
    // the window.
    out_x = m_pointer_x - w->rect.x;
    out_y = m_pointer_y - w->rect.y;
    return true;
}

void HeadlessWindowBackend::warp_cursor(NativeWindow window, i32 x, i32 y)
{
    ScopedCriticalSection guard(m_lock);
    if (HeadlessWindow *w = find_mutable(window)) {
        // The inverse of cursor_position, so a warp to (x, y) reads back as (x, y) while the
        // window stays put. Neither the window's size nor its clip flag limits the target.
        m_pointer_x = w->rect.x + x;
        m_pointer_y = w->rect.y + y;
        ++w->warp_count;
    }
}

void HeadlessWindowBackend::clip_cursor(NativeWindow window, bool clip)
{
    ScopedCriticalSection guard(m_lock);
    // Only recorded: set_pointer and warp_cursor move the pointer without looking at it.
    if (HeadlessWindow *w = find_mutable(window))
        w->cursor_clipped = clip;
}

void HeadlessWindowBackend::set_input_method(NativeWindow window, bool enabled)
{
    ScopedCriticalSection guard(m_lock);
    if (HeadlessWindow *w = find_mutable(window))
        w->input_method = enabled;
}

const HeadlessWindow *HeadlessWindowBackend::find(NativeWindow window) const
{
    ScopedCriticalSection guard(m_lock);
    // Ids are unique, so the first match is the only one.
    for (const HeadlessWindow &w : m_windows)
        if (w.id == window)
            return &w;
    return nullptr;
}

HeadlessWindow *HeadlessWindowBackend::find_mutable(NativeWindow window)
{
    // The cast is sound because this function is not const, so the records are not const either.
    // Callers hold m_lock already and keep it while they use the pointer; the lock inside find
    // ends when find returns.
    return const_cast<HeadlessWindow *>(find(window));
}

u32 HeadlessWindowBackend::window_count() const
{
    ScopedCriticalSection guard(m_lock);
    return m_windows.size();
}

u32 HeadlessWindowBackend::pump_count() const
{
    ScopedCriticalSection guard(m_lock);
    return m_pump_count;
}

void HeadlessWindowBackend::set_display(const WindowRect &bounds, const WindowRect &usable)
{
    ScopedCriticalSection guard(m_lock);
    // Windows that are already maximized or fullscreen keep the rectangle they took from the old
    // bounds.
    m_display = bounds;
    m_usable = usable;
}

void HeadlessWindowBackend::set_pointer(i32 screen_x, i32 screen_y)
{
    ScopedCriticalSection guard(m_lock);
    m_pointer_x = screen_x;
    m_pointer_y = screen_y;
}

void HeadlessWindowBackend::pointer(i32 &out_x, i32 &out_y) const
{
    ScopedCriticalSection guard(m_lock);
    out_x = m_pointer_x;
    out_y = m_pointer_y;
}

void HeadlessWindowBackend::restore_window(NativeWindow window)
{
    ScopedCriticalSection guard(m_lock);
    if (HeadlessWindow *w = find_mutable(window)) {
        // One call clears both states, so a window maximized and then minimized does not come back
        // maximized.
        w->minimized = false;
        w->maximized = false;
    }
}

void HeadlessWindowBackend::minimize_window(NativeWindow window)
{
    ScopedCriticalSection guard(m_lock);
    if (HeadlessWindow *w = find_mutable(window))
        w->minimized = true;
}

void HeadlessWindowBackend::maximize_window(NativeWindow window)
{
    ScopedCriticalSection guard(m_lock);
    if (HeadlessWindow *w = find_mutable(window)) {
        w->minimized = false;
        // Only the flag changes; the rectangle stays, unlike that of a window created maximized.
        w->maximized = true;
    }
}

void HeadlessWindowBackend::set_opacity(NativeWindow window, f32 opacity)
{
    ScopedCriticalSection guard(m_lock);
    if (HeadlessWindow *w = find_mutable(window))
        w->opacity = opacity;
}

bool HeadlessWindowBackend::display_horizontal_dpi(u32 display, f32 &out_dpi)
{
    ScopedCriticalSection guard(m_lock);
    if (display != 0)
        return false;
    out_dpi = m_display_dpi;
    return true;
}

void HeadlessWindowBackend::set_display_dpi(f32 horizontal_dpi)
{
    ScopedCriticalSection guard(m_lock);
    m_display_dpi = horizontal_dpi;
}

void HeadlessWindowBackend::set_minimized(NativeWindow window, bool minimized)
{
    ScopedCriticalSection guard(m_lock);
    if (HeadlessWindow *w = find_mutable(window))
        w->minimized = minimized;
}

void HeadlessWindowBackend::set_visible(NativeWindow window, bool visible)
{
    ScopedCriticalSection guard(m_lock);
    if (HeadlessWindow *w = find_mutable(window))
        w->visible = visible;
}

bool HeadlessWindowBackend::display_mode(u32 display, u32 index, DisplayModeInfo &out_mode)
{
    ScopedCriticalSection guard(m_lock);
    if (display != 0 || index != 0)
        return false;
    // The size follows set_display, so a mode read earlier can be out of date.
    out_mode = {m_display.width, m_display.height, 60, 1};
    return true;
}

bool HeadlessWindowBackend::client_size(NativeWindow window, u32 &out_width, u32 &out_height)
{
    ScopedCriticalSection guard(m_lock);
    HeadlessWindow *w = find_mutable(window);
    if (!w)
        return false;
    // set_window_rect stores any rectangle, even one with a negative size. Without the clamp a
    // width of -1 would turn into 4294967295.
    out_width = u32(w->rect.width > 0 ? w->rect.width : 0);
    out_height = u32(w->rect.height > 0 ? w->rect.height : 0);
    return true;
}

bool HeadlessWindowBackend::occluded(NativeWindow window)
{
    ScopedCriticalSection guard(m_lock);
    HeadlessWindow *w = find_mutable(window);
    // An unknown window counts as not occluded.
    return w && (w->minimized || !w->visible);
}

bool HeadlessWindowBackend::set_fullscreen(NativeWindow window, bool fullscreen, u32 display)
{
    ScopedCriticalSection guard(m_lock);
    HeadlessWindow *w = find_mutable(window);
    // The display matters only on the way in; leaving fullscreen accepts any number.
    if (!w || (fullscreen && display != 0))
        return false;
    // The rectangle is saved only on the change into fullscreen. A second request while fullscreen
    // would otherwise save the display's bounds over it. For example, 800 x 600 at (100, 100)
    // becomes 1920 x 1080 at (0, 0) and returns to 800 x 600 at (100, 100).
    if (fullscreen && !w->fullscreen) {
        m_windowed_rect = w->rect;
        w->rect = m_display;
    } else if (!fullscreen && w->fullscreen) {
        w->rect = m_windowed_rect;
    }
    w->fullscreen = fullscreen;
    w->fullscreen_display = fullscreen ? display : 0;
    return true;
}

bool HeadlessWindowBackend::resize_client(NativeWindow window, u32 width, u32 height)
{
    ScopedCriticalSection guard(m_lock);
    HeadlessWindow *w = find_mutable(window);
    // Sizes are stored as i32, so anything above its maximum is refused. Zero is accepted, and the
    // position does not change.
    if (!w || width > 0x7fffffffu || height > 0x7fffffffu)
        return false;
    w->rect.width = i32(width);
    w->rect.height = i32(height);
    return true;
}

bool HeadlessWindowBackend::show_pixels(NativeWindow window, const u8 *rgba, u32 width, u32 height, u32 row_pitch,
                                        bool vsync)
{
    ScopedCriticalSection guard(m_lock);
    HeadlessWindow *w = find_mutable(window);
    // Computed in 64 bits, since width * 4 can pass the range of u32.
    const u64 row = u64(width) * 4;
    // The order matters: a pitch of at least row proves that row fits 32 bits, so row * height
    // cannot overflow 64 bits. The total must fit u32 because resize is given one.
    if (!w || !rgba || row_pitch < row || row * height > 0xffffffffu)
        return false;
    m_last_frame.resize(u32(row * height));
    // Drops the padding between rows: with width 2 and a pitch of 12, row is 8, and the second row
    // is read at byte 12 and written at byte 8.
    for (u32 y = 0; y < height; ++y)
        std::memcpy(m_last_frame.data() + y * row, rgba + u64(y) * row_pitch, row);
    m_last_frame_width = width;
    m_last_frame_height = height;
    // Refused frames have returned by now, so only stored ones are counted. vsync is noted but
    // causes no wait.
    ++w->frames_shown;
    w->last_vsync = vsync;
    return true;
}

} // namespace ironfern
