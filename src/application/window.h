// The engine's native window: a top-level game window on the process's window system (platform/window). It owns
// its native window, turns the system's events into calls of its fourteen callback lists (keys, characters,
// buttons, wheel, raw and pointer motion, activation, focus, resize, Alt+Enter, pen), keeps the cursor hidden,
// clipped or re-centred as the game asks, holds size changes back while asked to, and reports when the user wants
// it closed (is_closing); the Application destroys it then. Mouse callbacks run only while the window is focused.
// Child and overlay windows inside a host program are not supported here: create_child fails.
// Threads, as the window layer's rule says (platform/window/window_backend.h): the window system's thread (the
// main thread) constructs, creates, updates (the event pump) and destroys the window, calls every callback and
// makes every other call, with three exceptions that any thread may use while the window lives: hwnd, the callback
// lists' add and remove (the renderer thread adds and removes its handlers while the main thread pumps), and
// post_resize_centered. Failure: create answers false with a message under "Window"; the object stays usable and
// can be destroyed.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"
#include "os/critical_section.h"
#include "platform/window/window_backend.h"

namespace ironfern {

class Window;

struct MouseMode {
    bool cursor_visible;
    bool mouse_focus;
    bool clip_cursor;
};

// Window styles as the Application passes them to create: 0 is the framed window.
inline constexpr u32 WINDOW_STYLE_OVERLAPPED_WINDOW = 0x00cf0000u;
inline constexpr u32 WINDOW_STYLE_POPUP_WINDOW = 0x80880000u;
inline constexpr u32 WINDOW_STYLE_MINIMIZE_MAXIMIZE_BOX = 0x00030000u;

// The keystroke switches (set_keystroke_enabled). The window manager owns these keys on Linux: the switches are
// kept so that scripts read back what they set, and change nothing.
inline constexpr u32 KEYSTROKE_WINDOWS_KEYS = 0;
inline constexpr u32 KEYSTROKE_ALT_TAB = 1;
inline constexpr u32 KEYSTROKE_ALT_ENTER = 2;
inline constexpr u32 KEYSTROKE_ALT_F4 = 3;

// Buttons: 0 left, 1 right, 2 middle, 3 and 4 extra; a double click adds 5 to the button (5 to 9).
inline constexpr u32 DOUBLE_CLICK_BUTTON_OFFSET = 5;

using WindowCharFunction = void (*)(void *user_data, u32 character);
using WindowKeyDownFunction = void (*)(void *user_data, u32 virtual_key, u16 repeat_count, u8 scan_code,
                                       bool extended, bool previously_down);
using WindowKeyUpFunction = void (*)(void *user_data, u32 virtual_key, u8 scan_code, bool extended);
using WindowButtonFunction = void (*)(void *user_data, u32 button);
using WindowMotionFunction = void (*)(void *user_data, const Vector3 *motion);
using WindowMouseMoveFunction = void (*)(void *user_data, i32 x, i32 y);
using WindowActivateFunction = void (*)(void *user_data, bool active);
using WindowResizeFunction = void (*)(void *user_data, Window *window, i32 x, i32 y, i32 width, i32 height);
using WindowAltEnterFunction = void (*)(void *user_data, Window *window);
using WindowPenPressureFunction = void (*)(void *user_data, f32 pressure);
using WindowPenProximityFunction = void (*)(void *user_data, bool near);
using WindowSetFocusFunction = void (*)(void *user_data);

// {function, user data} pairs called in the order they were added. A callback may add or remove pairs (itself
// included) while the list is being called: a pair removed before its turn is not called, pairs added during a
// call are called in that same round, and no other pair is skipped or called twice. Any thread may add and remove
// pairs while the main thread calls the list; the list's lock is never held while a callback runs, so a callback
// may wait for a thread that is changing the list. A pair taken out while its call has begun finishes that call.
template <class F> class WindowCallbackList {
public:
    explicit WindowCallbackList(Allocator &allocator) : m_entries(allocator) {}
    void add(F function, void *user_data)
    {
        ScopedCriticalSection guard(m_lock);
        m_entries.push_back({function, user_data, ++m_last_serial});
    }
    // Takes the first equal pair out; false when there is none.
    bool remove(F function, void *user_data)
    {
        ScopedCriticalSection guard(m_lock);
        for (u32 i = 0; i < m_entries.size(); ++i) {
            if (m_entries[i].function == function && m_entries[i].user_data == user_data) {
                for (u32 j = i + 1; j < m_entries.size(); ++j)
                    m_entries[j - 1] = m_entries[j];
                m_entries.resize(m_entries.size() - 1);
                return true;
            }
        }
        return false;
    }
    u32 size() const
    {
        ScopedCriticalSection guard(m_lock);
        return m_entries.size();
    }
    // Each pair is found again by its serial number after the previous call, so pairs that came or went meanwhile
    // shift nothing.
    template <class... Args> void call(Args... args)
    {
        u64 called = 0;
        Entry entry;
        while (next_after(called, entry)) {
            called = entry.serial;
            entry.function(entry.user_data, args...);
        }
    }

private:
    struct Entry {
        F function;
        void *user_data;
        u64 serial; // rises with every add, so the entries are in serial order
    };
    bool next_after(u64 serial, Entry &out_entry)
    {
        ScopedCriticalSection guard(m_lock);
        for (const Entry &entry : m_entries) {
            if (entry.serial > serial) {
                out_entry = entry;
                return true;
            }
        }
        return false;
    }
    mutable CriticalSection m_lock;
    Array<Entry> m_entries;
    u64 m_last_serial = 0;
};

class Window {
public:
    Window(bool top_level, bool visible, bool own_messages_only, bool raw_input);
    ~Window();
    Window(const Window &) = delete;
    Window &operator=(const Window &) = delete;

    // A top-level window with the client area (x, y, width, height); a visible window whose corner lies on no
    // display is centred on the first. style 0 is WINDOW_STYLE_OVERLAPPED_WINDOW.
    bool create(const char *title, i32 x, i32 y, i32 width, i32 height, bool show_maximized, u32 style);
    // Always false: the window system cannot put our window inside another program's.
    bool create_child(const char *title, NativeWindow host);
    void destroy_native();
    // Once per frame: focus, cursor clip and re-centring, then every queued event (only this window's when it
    // was made with own_messages_only) goes to its window.
    void update();
    void request_close() { m_closing = true; }

    NativeWindow hwnd() const { return m_hwnd; }
    bool is_closing() const { return m_closing; }
    bool is_resizable() const { return m_resizable; }
    bool mouse_focus() const { return m_mouse_focus; }
    bool has_focus() const;
    MouseMode mouse_mode() const { return {m_cursor_visible, m_mouse_focus, m_clip_cursor}; }
    // The client area as the window system has it now; also stored in the window.
    void rect(i32 &out_x, i32 &out_y, i32 &out_width, i32 &out_height);
    // The stored client area, as of the last event, rect or placement.
    i32 x() const { return m_x; }
    i32 y() const { return m_y; }
    i32 width() const { return m_width; }
    i32 height() const { return m_height; }
    bool is_top_level() const { return m_top_level; }
    bool is_visible() const { return m_visible; }
    bool ime_enabled() const { return m_ime_enabled; }
    // Whether mouse callbacks are delivered this frame (set by update).
    bool focused() const { return m_focused; }

    void set_title(const char *title);
    void set_focus();
    void set_mouse_focus(bool mouse_focus) { m_mouse_focus = mouse_focus; }
    void set_forward_keyboard(bool forward) { m_forward_keyboard = forward; }
    void set_layered(bool layered) { m_layered = layered; }
    void set_defer_resize(bool defer);
    // Only a top-level window changes its flag.
    void set_resizable(bool resizable);
    // The window manager's frame off (a popup) or on; top-level windows only.
    void set_borderless(bool borderless);
    void show();
    // The window manager's states: normal size, minimised, maximised; and raised above the other windows with the
    // keyboard focus (a layered window too, unlike set_focus).
    void restore();
    void minimize();
    void maximize();
    void set_foreground();
    void set_cursor(NativeCursor cursor);
    void show_cursor(bool visible, bool restore_position);
    void set_mouse_mode(const MouseMode &mode, bool restore_position);
    void set_clip_cursor(bool clip);
    void set_ime_enabled(bool enabled);
    void resize(i32 width, i32 height);
    void trigger_resize();
    void set_client_rect(i32 x, i32 y, i32 width, i32 height);
    // area null: the first display.
    void resize_centered(i32 width, i32 height, const WindowRect *area, bool borderless);
    // Any thread: resize_centered(width, height, null, true) at the main thread's next update; a request not yet
    // carried out is replaced by a later one.
    void post_resize_centered(i32 width, i32 height);
    void sync_layered_window(i32 x, i32 y, i32 width, i32 height, bool visible, u32 alpha);

    WindowCallbackList<WindowCharFunction> &char_callbacks() { return m_char; }
    WindowCallbackList<WindowKeyDownFunction> &key_down_callbacks() { return m_key_down; }
    WindowCallbackList<WindowKeyUpFunction> &key_up_callbacks() { return m_key_up; }
    WindowCallbackList<WindowButtonFunction> &button_down_callbacks() { return m_button_down; }
    WindowCallbackList<WindowButtonFunction> &button_up_callbacks() { return m_button_up; }
    WindowCallbackList<WindowMotionFunction> &raw_mouse_callbacks() { return m_raw_mouse; }
    WindowCallbackList<WindowMotionFunction> &wheel_callbacks() { return m_wheel; }
    WindowCallbackList<WindowMouseMoveFunction> &mouse_move_callbacks() { return m_mouse_move; }
    WindowCallbackList<WindowActivateFunction> &activate_callbacks() { return m_activate; }
    WindowCallbackList<WindowResizeFunction> &resize_callbacks() { return m_resize; }
    WindowCallbackList<WindowAltEnterFunction> &alt_enter_callbacks() { return m_alt_enter; }
    WindowCallbackList<WindowPenPressureFunction> &pen_pressure_callbacks() { return m_pen_pressure; }
    WindowCallbackList<WindowPenProximityFunction> &pen_proximity_callbacks() { return m_pen_proximity; }
    WindowCallbackList<WindowSetFocusFunction> &set_focus_callbacks() { return m_set_focus; }

    // Process-wide.
    static void set_keystroke_enabled(u32 kind, bool enabled);
    static bool keystroke_enabled(u32 kind);
    // The window manager owns the accessibility shortcut keys on Linux; kept for the callers' sake, no effect.
    static void set_accessibility_shortcuts(bool restore);
    // The horizontal pixels per logical inch (96) of the first display; 1 when the window system does not know.
    static f32 dpi_scale();
    // The first live window in creation order, and the next one.
    static Window *first_window();
    Window *next_window() const { return m_next; }

private:
    void handle_event(const WindowEvent &event, NativeWindow filter);
    void handle_key(const WindowEvent &event, NativeWindow filter);
    bool is_first_half_of_alt_gr(const WindowEvent &event, NativeWindow filter);
    void handle_button(const WindowEvent &event);
    void apply_cursor();
    void link();
    void unlink();
    static Window *find_window(NativeWindow hwnd);

    Window *m_prev = nullptr;
    Window *m_next = nullptr;
    bool m_top_level;
    bool m_own_messages_only;
    i32 m_width = 0, m_height = 0, m_x = 0, m_y = 0;
    bool m_closing = false;
    NativeWindow m_parent = 0;
    NativeWindow m_hwnd = 0;
    bool m_focused = true;
    bool m_defer_resize = false;
    bool m_in_size_move = false;
    i32 m_pending_width = 0, m_pending_height = 0;
    bool m_forward_keyboard = false;
    bool m_raw_input;
    NativeCursor m_custom_cursor = nullptr;
    i32 m_hidden_cursor_x = 0, m_hidden_cursor_y = 0;
    bool m_cursor_visible = false;
    bool m_mouse_focus = true;
    bool m_clip_cursor = false;
    bool m_resizable = true;
    bool m_visible;
    bool m_layered = false;
    bool m_ime_enabled = false;
    bool m_linked = false;
    u32 m_alpha = 250;
    CriticalSection m_posted_lock;
    bool m_resize_posted = false;
    i32 m_posted_width = 0, m_posted_height = 0;

    WindowCallbackList<WindowCharFunction> m_char;
    WindowCallbackList<WindowKeyDownFunction> m_key_down;
    WindowCallbackList<WindowKeyUpFunction> m_key_up;
    WindowCallbackList<WindowButtonFunction> m_button_down;
    WindowCallbackList<WindowButtonFunction> m_button_up;
    WindowCallbackList<WindowMotionFunction> m_raw_mouse;
    WindowCallbackList<WindowMotionFunction> m_wheel;
    WindowCallbackList<WindowMouseMoveFunction> m_mouse_move;
    WindowCallbackList<WindowActivateFunction> m_activate;
    WindowCallbackList<WindowResizeFunction> m_resize;
    WindowCallbackList<WindowAltEnterFunction> m_alt_enter;
    WindowCallbackList<WindowPenPressureFunction> m_pen_pressure;
    WindowCallbackList<WindowPenProximityFunction> m_pen_proximity;
    WindowCallbackList<WindowSetFocusFunction> m_set_focus;
};

} // namespace ironfern
