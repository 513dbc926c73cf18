/*
 * Connects a window object to the process's window backend and to the engine's callback lists.
 * create opens the native window and links the object into a process-wide list; update pumps the
 * backend, takes the queued events and finds the object for an event by its native handle, and
 * handle_event turns it into stored state or callbacks. Setters such as set_cursor store their
 * value first and pass it on only when a backend and a native window exist, so they can be called
 * before create. Size changes can be gathered as a pending size, which trigger_resize delivers.
 */
#include "application/window.h"

#include "foundation/log.h"
#include "foundation/memory.h"

namespace ironfern {
namespace window_detail {

// Virtual keys the window procedure treats specially.
constexpr u32 VK_RETURN = 0x0d;
constexpr u32 VK_CONTROL = 0x11;
constexpr u32 VK_MENU = 0x12;
constexpr u32 VK_F4 = 0x73;

// Windows reports the wheel in 1/120 notches; the callbacks get notches.
constexpr f32 WHEEL_NOTCHES_PER_UNIT = 0.008333334f;

constexpr u32 STYLE_CAPTION = 0x00c00000u;
constexpr u32 STYLE_THICK_FRAME = 0x00040000u;

// Ends of the doubly linked list of open windows; both are null when it is empty.
Window *g_first = nullptr;
Window *g_last = nullptr;
// Indexed by the KEYSTROKE_ constants 0 to 3; both accessors check against this size.
bool g_keystroke_enabled[4] = {true, true, true, true};
bool g_accessibility_saved = false;

} // namespace window_detail

Window::Window(bool top_level, bool visible, bool own_messages_only, bool raw_input)
    : m_top_level(top_level), m_own_messages_only(own_messages_only), m_raw_input(raw_input), m_visible(visible),
      m_char(*default_allocator()), m_key_down(*default_allocator()), m_key_up(*default_allocator()),
      m_button_down(*default_allocator()), m_button_up(*default_allocator()), m_raw_mouse(*default_allocator()),
      m_wheel(*default_allocator()), m_mouse_move(*default_allocator()), m_activate(*default_allocator()),
      m_resize(*default_allocator()), m_alt_enter(*default_allocator()), m_pen_pressure(*default_allocator()),
      m_pen_proximity(*default_allocator()), m_set_focus(*default_allocator())
{
    if (top_level)
        set_accessibility_shortcuts(false);
}

Window::~Window()
{
    // Works as well after a failed create or an earlier destroy_native: unlink checks its own flag
    // and a zero handle is skipped.
    destroy_native();
    if (m_top_level)
        set_accessibility_shortcuts(true);
}

bool Window::create(const char *title, i32 x, i32 y, i32 width, i32 height, bool show_maximized, u32 style)
{
    WindowBackend *backend = window_backend();
    if (!backend) {
        log_error("Window", format_message("No window system to open \"%s\" on", title ? title : ""));
        return false;
    }
    // A second create would overwrite the handle of the open window, which could then no longer be
    // destroyed.
    if (m_hwnd) {
        log_error("Window", format_message("The window \"%s\" is open already", title ? title : ""));
        return false;
    }
    if (style == 0)
        style = WINDOW_STYLE_OVERLAPPED_WINDOW;

    WindowDesc desc;
    desc.title = title ? title : "";
    desc.rect = {x, y, width, height};
    desc.visible = m_visible;
    // A hidden window is not created maximized, even if that was asked for.
    desc.maximized = m_visible && show_maximized;
    // The caption style is two bits, so both must be set. WINDOW_STYLE_OVERLAPPED_WINDOW
    // (0x00cf0000) has both and the thick frame bit; WINDOW_STYLE_POPUP_WINDOW (0x80880000) has
    // only one caption bit, 0x00800000, and so gets neither a border nor resizing.
    desc.bordered = (style & window_detail::STYLE_CAPTION) == window_detail::STYLE_CAPTION;
    desc.resizable = m_resizable && (style & window_detail::STYLE_THICK_FRAME) != 0;
    desc.activate = true;
    // The window manager draws the frame, so the rectangle is the client area as given. A corner on no display
    // (-1, -1 is the usual way to ask) centres the client area on the first display.
    if (m_visible) {
        bool on_display = false;
        for (u32 d = 0; d < backend->display_count() && !on_display; ++d) {
            WindowRect bounds;
            // The right and bottom edges are outside: on a display at 0 with width 1920, x = 1919
            // is on it and x = 1920 is not. The first display that contains the corner ends the
            // loop.
            if (backend->display_bounds(d, bounds))
                on_display = x >= bounds.x && y >= bounds.y && x < bounds.x + bounds.width &&
                             y < bounds.y + bounds.height;
        }
        WindowRect desktop;
        if (!on_display && backend->display_bounds(0, desktop)) {
            // A 1280 by 720 window on a 1920 by 1080 display at 0, 0 goes to 320, 180. A window
            // larger than the display gets a corner beyond its edge: width 2560 gives x = -320.
            desc.rect.x = desktop.x + (desktop.width - width) / 2;
            desc.rect.y = desktop.y + (desktop.height - height) / 2;
        }
    }
    m_x = desc.rect.x;
    m_y = desc.rect.y;
    m_width = width;
    m_height = height;

    m_hwnd = backend->create_window(desc);
    if (!m_hwnd)
        return false;
    WindowRect actual;
    // The window may not have been placed as asked, so the rectangle reported back replaces the
    // requested one. If the query fails, the requested one stays.
    if (backend->window_rect(m_hwnd, actual)) {
        m_x = actual.x;
        m_y = actual.y;
        m_width = actual.width;
        m_height = actual.height;
    }
    // Linked only once the handle exists, so a failed create leaves nothing in the list and
    // find_window can match events from here on.
    link();
    // Passes on a cursor shape or visibility chosen before create; by default the cursor starts
    // hidden.
    apply_cursor();
    // The input method starts detached, as the engine expects of a new window.
    backend->set_input_method(m_hwnd, false);
    m_ime_enabled = false;
    return true;
}

bool Window::create_child(const char *title, NativeWindow host)
{
    (void)host;
    log_error("Window", format_message("Cannot open \"%s\" inside a host window: the window system does not support it",
                                       title ? title : "child"));
    return false;
}

void Window::destroy_native()
{
    // Taken out of the list before the native window goes, so events still queued for it no longer
    // find this object.
    unlink();
    if (m_hwnd) {
        if (WindowBackend *backend = window_backend())
            backend->destroy_window(m_hwnd);
        m_hwnd = 0;
    }
}

void Window::link()
{
    if (m_linked)
        return;
    // Appending at the tail keeps the list in the order the windows were opened.
    m_prev = window_detail::g_last;
    m_next = nullptr;
    if (window_detail::g_last)
        window_detail::g_last->m_next = this;
    else
        window_detail::g_first = this;
    window_detail::g_last = this;
    m_linked = true;
}

void Window::unlink()
{
    if (!m_linked)
        return;
    // Where there is no neighbour on a side, this window was that end of the list, so the end
    // pointer moves instead.
    if (m_prev)
        m_prev->m_next = m_next;
    else
        window_detail::g_first = m_next;
    if (m_next)
        m_next->m_prev = m_prev;
    else
        window_detail::g_last = m_prev;
    // Clearing m_next means that a loop which destroys windows must read next_window before it
    // destroys the current one.
    m_prev = m_next = nullptr;
    m_linked = false;
}

Window *Window::first_window() { return window_detail::g_first; }

Window *Window::find_window(NativeWindow hwnd)
{
    // A zero handle matches nothing: create links after the handle is set, and destroy_native
    // unlinks before clearing it.
    for (Window *w = window_detail::g_first; w; w = w->m_next)
        if (w->m_hwnd == hwnd)
            return w;
    return nullptr;
}

void Window::post_resize_centered(i32 width, i32 height)
{
    // The lock covers the flag and both sizes together, so update cannot pair the width of one
    // request with the height of another.
    ScopedCriticalSection guard(m_posted_lock);
    m_resize_posted = true;
    m_posted_width = width;
    m_posted_height = height;
}

void Window::update()
{
    WindowBackend *backend = window_backend();
    if (!backend || !m_hwnd)
        return;
    bool resize_posted = false;
    i32 posted_width = 0, posted_height = 0;
    {
        // The request is copied and cleared in one step, and the lock is released before the
        // backend is called. A request posted after this block waits for the next update instead
        // of being lost.
        ScopedCriticalSection guard(m_posted_lock);
        resize_posted = m_resize_posted;
        posted_width = m_posted_width;
        posted_height = m_posted_height;
        m_resize_posted = false;
    }
    if (resize_posted)
        resize_centered(posted_width, posted_height, nullptr, true);
    // Worked out once, before the pump, and then used for all mouse events of this update. A focus
    // change that arrives during the pump therefore counts from the next update on.
    m_focused = m_mouse_focus && backend->focused_window() == m_hwnd && !m_closing;
    if (m_focused) {
        backend->clip_cursor(m_hwnd, m_clip_cursor);
        i32 cx = 0, cy = 0;
        // While hidden, the cursor is put back in the middle, for example 640, 360 in a 1280 by
        // 720 window, so that it does not run into an edge. cx and cy are tested only after the
        // query succeeds, and a cursor outside the client area is left alone.
        if (!m_cursor_visible && backend->cursor_position(m_hwnd, cx, cy) && cx >= 0 && cy >= 0 && cx < m_width &&
            cy < m_height)
            backend->warp_cursor(m_hwnd, m_width / 2, m_height / 2);
    }

    backend->pump_events();
    // With filter 0 this update may take events of other windows as well, which is why the target
    // is looked up by handle. The filter travels on to handle_key so that peeking ahead looks at
    // the same events.
    NativeWindow filter = m_own_messages_only ? m_hwnd : 0;
    WindowEvent event;
    while (backend->take_event(filter, event)) {
        // Events of a window that is gone, or was never ours, find nobody and are dropped.
        if (Window *target = find_window(event.window))
            target->handle_event(event, filter);
    }
}

void Window::handle_event(const WindowEvent &event, NativeWindow filter)
{
    // Once closing, a window ignores whatever is still queued for it, size changes included.
    if (m_closing)
        return;
    switch (event.kind) {
    case WindowEventKind::KeyDown:
    case WindowEventKind::KeyUp:
        handle_key(event, filter);
        break;
    case WindowEventKind::Character:
        m_char.call(event.character);
        break;
    case WindowEventKind::ButtonDown:
    case WindowEventKind::ButtonUp:
        handle_button(event);
        break;
    case WindowEventKind::MouseMove:
        if (!m_focused)
            break;
        // Raw motion reaches the engine ahead of the pointer position, as raw input does on Windows.
        if (m_raw_input && (event.dx != 0 || event.dy != 0)) {
            Vector3 motion{event.dx, event.dy, 0};
            m_raw_mouse.call(&motion);
        }
        // Turns the y axis over so that 0 is the bottom row: with a height of 720, event y 0
        // becomes 719 and 719 becomes 0.
        m_mouse_move.call(event.x, m_height - 1 - event.y);
        break;
    case WindowEventKind::Wheel:
        if (!m_focused)
            break;
        // The two wheel axes go out as separate calls, vertical in y and horizontal in x, so one
        // event can produce two. A wheel_y of 120 arrives as about 1.
        if (event.wheel_y != 0) {
            Vector3 wheel{0, f32(event.wheel_y) * window_detail::WHEEL_NOTCHES_PER_UNIT, 0};
            m_wheel.call(&wheel);
        }
        if (event.wheel_x != 0) {
            Vector3 wheel{f32(event.wheel_x) * window_detail::WHEEL_NOTCHES_PER_UNIT, 0, 0};
            m_wheel.call(&wheel);
        }
        break;
    case WindowEventKind::FocusGained:
        m_activate.call(true);
        m_set_focus.call();
        break;
    case WindowEventKind::FocusLost:
        m_activate.call(false);
        break;
    case WindowEventKind::Moved:
        // The position of a layered window comes from sync_layered_window, so move events do not
        // overwrite it.
        if (!m_layered) {
            m_x = event.x;
            m_y = event.y;
        }
        break;
    case WindowEventKind::Size:
        // During a size move only the latest size is kept; the resize callbacks hear of it once,
        // from trigger_resize.
        if (m_in_size_move) {
            m_pending_width = event.width;
            m_pending_height = event.height;
        } else {
            resize(event.width, event.height);
        }
        break;
    case WindowEventKind::SizeMoveBegin:
        // Starting from the current size means that a move which changes no size triggers no
        // resize.
        m_pending_width = m_width;
        m_pending_height = m_height;
        m_in_size_move = true;
        break;
    case WindowEventKind::SizeMoveEnd:
        trigger_resize();
        break;
    case WindowEventKind::CloseRequested:
        m_closing = true;
        break;
    }
}

// AltGr reaches Windows programs as Control followed at once by the extended Alt key; the Control half is dropped
// so that AltGr arrives as Alt alone.
bool Window::is_first_half_of_alt_gr(const WindowEvent &event, NativeWindow filter)
{
    if (event.virtual_key != window_detail::VK_CONTROL)
        return false;
    WindowEvent next;
    WindowBackend *backend = window_backend();
    // Peeking leaves the Alt event queued, so update takes it next as an ordinary key. The kinds
    // must match: Control down followed by Alt up is not this pair, and Control is then reported
    // as usual.
    return backend && backend->peek_event(filter, next) && next.kind == event.kind &&
           next.virtual_key == window_detail::VK_MENU && next.extended;
}

void Window::handle_key(const WindowEvent &event, NativeWindow filter)
{
    bool down = event.kind == WindowEventKind::KeyDown;
    // Alt without Control makes a system key, which Windows handles apart.
    bool system_key = event.alt_held && !event.control_held;
    // Only the key down of Alt+F4 and Alt+Enter is swallowed; their key up still reaches the key
    // up callbacks. Other Alt combinations go on as normal keys.
    if (down && system_key && event.virtual_key != window_detail::VK_MENU) {
        if (event.virtual_key == window_detail::VK_F4) {
            m_closing = true;
            return;
        }
        if (event.virtual_key == window_detail::VK_RETURN) {
            m_alt_enter.call(this);
            return;
        }
    }
    if (is_first_half_of_alt_gr(event, filter))
        return;
    // The repeat count is fixed at 1; a held key shows in event.repeat, which fills
    // previously_down.
    if (down)
        m_key_down.call(event.virtual_key, u16(1), event.scan_code, event.extended, event.repeat);
    else
        m_key_up.call(event.virtual_key, event.scan_code, event.extended);
}

void Window::handle_button(const WindowEvent &event)
{
    if (!m_focused)
        return;
    if (event.kind == WindowEventKind::ButtonUp) {
        m_button_up.call(event.button);
        return;
    }
    m_button_down.call(event.button);
    // A double click adds an immediate press and release of the shifted button. For the left
    // button the callbacks get down 0, down 5 and up 5, and up 0 follows when the button is really
    // released.
    if (event.double_click) {
        m_button_down.call(event.button + DOUBLE_CLICK_BUTTON_OFFSET);
        m_button_up.call(event.button + DOUBLE_CLICK_BUTTON_OFFSET);
    }
}

// Asks the backend now, while focused() gives the answer of the last update and also takes mouse
// focus and closing into account.
bool Window::has_focus() const
{
    WindowBackend *backend = window_backend();
    return backend && m_hwnd && backend->focused_window() == m_hwnd;
}

// Refreshes the stored rectangle when the backend answers; otherwise the caller gets the last
// known values.
void Window::rect(i32 &out_x, i32 &out_y, i32 &out_width, i32 &out_height)
{
    WindowBackend *backend = window_backend();
    WindowRect r;
    if (backend && m_hwnd && backend->window_rect(m_hwnd, r)) {
        m_x = r.x;
        m_y = r.y;
        m_width = r.width;
        m_height = r.height;
    }
    out_x = m_x;
    out_y = m_y;
    out_width = m_width;
    out_height = m_height;
}

void Window::set_title(const char *title)
{
    if (WindowBackend *backend = window_backend(); backend && m_hwnd)
        backend->set_title(m_hwnd, title ? title : "");
}

void Window::set_focus()
{
    if (m_layered)
        return;
    if (WindowBackend *backend = window_backend(); backend && m_hwnd)
        backend->focus_window(m_hwnd);
}

// Deferring acts like a size move that does not end. Turning it off does not deliver the gathered
// size or leave that state; the next trigger_resize does both.
void Window::set_defer_resize(bool defer)
{
    m_defer_resize = defer;
    if (defer) {
        m_pending_width = m_width;
        m_pending_height = m_height;
        m_in_size_move = true;
    }
}

void Window::set_resizable(bool resizable)
{
    if (!m_top_level)
        return;
    // Stored even without a native window, because create reads it for the new window's
    // description.
    m_resizable = resizable;
    if (WindowBackend *backend = window_backend(); backend && m_hwnd)
        backend->set_resizable(m_hwnd, resizable);
}

void Window::set_borderless(bool borderless)
{
    if (!m_top_level)
        return;
    if (WindowBackend *backend = window_backend(); backend && m_hwnd)
        backend->set_bordered(m_hwnd, !borderless);
}

void Window::show()
{
    // Before create this only sets the flag, and create then opens the window visible.
    m_visible = true;
    if (WindowBackend *backend = window_backend(); backend && m_hwnd)
        backend->show_window(m_hwnd);
}

void Window::restore()
{
    if (WindowBackend *backend = window_backend(); backend && m_hwnd)
        backend->restore_window(m_hwnd);
}

void Window::minimize()
{
    if (WindowBackend *backend = window_backend(); backend && m_hwnd)
        backend->minimize_window(m_hwnd);
}

void Window::maximize()
{
    if (WindowBackend *backend = window_backend(); backend && m_hwnd)
        backend->maximize_window(m_hwnd);
}

void Window::set_foreground()
{
    if (WindowBackend *backend = window_backend(); backend && m_hwnd)
        backend->focus_window(m_hwnd);
}

f32 Window::dpi_scale()
{
    f32 dpi = 0.0f;
    WindowBackend *backend = window_backend();
    // A display at 144 dots per inch gives 1.5.
    return backend && backend->display_horizontal_dpi(0, dpi) ? dpi / 96.0f : 1.0f;
}

void Window::apply_cursor()
{
    if (WindowBackend *backend = window_backend(); backend && m_hwnd)
        backend->apply_cursor(m_hwnd, m_custom_cursor, m_cursor_visible);
}

void Window::set_cursor(NativeCursor cursor)
{
    m_custom_cursor = cursor;
    apply_cursor();
}

void Window::show_cursor(bool visible, bool restore_position)
{
    // Without a change of visibility nothing happens, not even the move asked for by
    // restore_position.
    if (visible == m_cursor_visible)
        return;
    m_cursor_visible = visible;
    WindowBackend *backend = window_backend();
    if (backend && m_hwnd) {
        // The place is saved when the cursor is hidden, so that showing it later with
        // restore_position can bring it back there from the middle, where update keeps it.
        if (!visible)
            backend->cursor_position(m_hwnd, m_hidden_cursor_x, m_hidden_cursor_y);
        if (restore_position)
            backend->warp_cursor(m_hwnd, m_hidden_cursor_x, m_hidden_cursor_y);
    }
    // Comes after m_cursor_visible is stored, because apply_cursor reads it from there.
    apply_cursor();
}

void Window::set_mouse_mode(const MouseMode &mode, bool restore_position)
{
    show_cursor(mode.cursor_visible, restore_position);
    // Takes effect at the next update, which works out m_focused from it.
    m_mouse_focus = mode.mouse_focus;
    set_clip_cursor(mode.clip_cursor);
}

void Window::set_clip_cursor(bool clip)
{
    m_clip_cursor = clip;
    // Releasing the cursor happens at once, whether or not the window has focus. Clipping is left
    // to update, which applies it only while the window is focused.
    if (!clip)
        if (WindowBackend *backend = window_backend(); backend && m_hwnd)
            backend->clip_cursor(m_hwnd, false);
}

void Window::set_ime_enabled(bool enabled)
{
    m_ime_enabled = enabled;
    if (WindowBackend *backend = window_backend(); backend && m_hwnd)
        backend->set_input_method(m_hwnd, enabled);
}

// Does not touch the native window: it records a size and tells the callbacks, with the stored
// position.
void Window::resize(i32 width, i32 height)
{
    m_width = width;
    m_height = height;
    m_resize.call(this, m_x, m_y, width, height);
}

void Window::trigger_resize()
{
    // Outside a size move there is no pending size to deliver. With a stored width of 1280 and a
    // pending one of 1600, the callbacks run once with 1600; with equal sizes they do not run.
    if (m_in_size_move && (m_pending_width != m_width || m_pending_height != m_height))
        resize(m_pending_width, m_pending_height);
    // While resizes are deferred the window goes on gathering sizes after this delivery; otherwise
    // later size events are delivered directly again.
    m_in_size_move = m_defer_resize;
}

void Window::set_client_rect(i32 x, i32 y, i32 width, i32 height)
{
    m_x = x;
    m_y = y;
    m_width = width;
    m_height = height;
    WindowBackend *backend = window_backend();
    if (!backend || !m_hwnd)
        return;
    backend->set_window_rect(m_hwnd, {x, y, width, height});
    i32 rx, ry, rw, rh;
    // Reads back what the backend really set; the four locals are not needed, only the members
    // that rect updates. The resize callbacks are not called from here.
    rect(rx, ry, rw, rh);
}

void Window::resize_centered(i32 width, i32 height, const WindowRect *area, bool borderless)
{
    (void)borderless; // the window manager draws any frame outside the client area
    m_width = width;
    m_height = height;
    WindowBackend *backend = window_backend();
    if (!backend || !m_hwnd)
        return;
    WindowRect target{0, 0, width, height};
    WindowRect bounds;
    // If no display is known, the area is taken to be as large as the window, which puts the
    // corner at 0, 0.
    if (area)
        bounds = *area;
    else if (!backend->display_bounds(0, bounds))
        bounds = {0, 0, width, height};
    // A negative area size counts by its magnitude. A width of 1280 in an area of 1920 leaves 640,
    // so the window starts 320 from the left edge. A window larger than the area starts at the
    // area's corner, unlike in create, where it may begin outside the display.
    i32 room_x = (bounds.width < 0 ? -bounds.width : bounds.width) - width;
    i32 room_y = (bounds.height < 0 ? -bounds.height : bounds.height) - height;
    target.x = bounds.x + (room_x > 0 ? room_x / 2 : 0);
    target.y = bounds.y + (room_y > 0 ? room_y / 2 : 0);
    backend->set_window_rect(m_hwnd, target);
    i32 rx, ry, rw, rh;
    // Replaces the requested size stored above with what the window really has.
    rect(rx, ry, rw, rh);
}

// Overlays cannot be created on this window system, so there is never one to place; the values are kept so that
// a later call compares against what was asked.
void Window::sync_layered_window(i32 x, i32 y, i32 width, i32 height, bool visible, u32 alpha)
{
    if (!m_layered)
        return;
    m_x = x;
    m_y = y;
    m_width = width;
    m_height = height;
    m_visible = visible;
    // Clamped so that the opacity stays within 0 to 1: 255 and above give 1, and 51 gives 0.2.
    alpha = alpha > 255 ? 255 : alpha;
    // Compared before m_alpha is overwritten below, so an unchanged opacity costs no backend call.
    if (alpha != m_alpha && m_hwnd)
        if (WindowBackend *backend = window_backend())
            backend->set_opacity(m_hwnd, f32(alpha) / 255.0f);
    m_alpha = alpha;
}

void Window::set_keystroke_enabled(u32 kind, bool enabled)
{
    // An unknown kind is ignored here and reads back as false from keystroke_enabled.
    if (kind < 4)
        window_detail::g_keystroke_enabled[kind] = enabled;
}

bool Window::keystroke_enabled(u32 kind) { return kind < 4 && window_detail::g_keystroke_enabled[kind]; }

void Window::set_accessibility_shortcuts(bool restore)
{
    (void)restore;
    window_detail::g_accessibility_saved = true;
}

} // namespace ironfern
