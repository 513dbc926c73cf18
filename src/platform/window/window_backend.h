// The window system the engine's windows run on: native windows, their event queue, the cursor and the input
// method. Two implementations: the SDL2 backend (real windows; headless under SDL_VIDEODRIVER=dummy) and the
// headless backend (windows in memory, events posted by tests). The backend in use is process-wide
// (set_window_backend); whoever installs it owns it and must keep it alive while windows exist.
// Threads, for the whole window layer: the window system belongs to the thread that creates the backend (the main
// thread, which also starts SDL's video subsystem). Every WindowBackend call, the event queue, the Window objects
// above and every SDL video call happen there. The one door for other threads is the present bridge
// (window_present_bridge.h): the render device's thread may call any bridge function at any time, and what needs
// the window system is done by the main thread at its next pump_events. Failure: create_window answers 0 and logs
// under "Window"; queries on an unknown window answer false and leave their outputs alone.
#pragma once

#include "foundation/array.h"
#include "platform/window/window_event.h"
#include "platform/window/window_present_bridge.h"

namespace ironfern {

struct WindowRect {
    i32 x = 0, y = 0, width = 0, height = 0;
};

struct WindowDesc {
    const char *title = "";
    WindowRect rect; // client area
    bool visible = true;
    bool maximized = false;
    bool bordered = true;
    bool resizable = true;
    bool activate = true; // visible windows only: take the focus when shown
};

class WindowBackend {
public:
    explicit WindowBackend(Allocator &allocator) : m_queue(allocator) {}
    virtual ~WindowBackend() = default;
    WindowBackend(const WindowBackend &) = delete;
    WindowBackend &operator=(const WindowBackend &) = delete;

    virtual const char *name() const = 0;

    virtual NativeWindow create_window(const WindowDesc &desc) = 0;
    virtual void destroy_window(NativeWindow window) = 0;
    virtual void set_title(NativeWindow window, const char *utf8_title) = 0;
    // The client area in screen coordinates.
    virtual bool window_rect(NativeWindow window, WindowRect &out_rect) = 0;
    virtual void set_window_rect(NativeWindow window, const WindowRect &rect) = 0;
    virtual void set_resizable(NativeWindow window, bool resizable) = 0;
    // A frame drawn by the window manager, or none (a popup covering its rectangle).
    virtual void set_bordered(NativeWindow window, bool bordered) = 0;
    virtual void show_window(NativeWindow window) = 0;
    virtual void focus_window(NativeWindow window) = 0;
    // The window with the keyboard focus in the foreground, 0 when none of ours has it.
    virtual NativeWindow focused_window() = 0;
    // The states the window manager keeps: back to the normal size from minimised or maximised, minimised (to the
    // task bar or dock), maximised.
    virtual void restore_window(NativeWindow window) = 0;
    virtual void minimize_window(NativeWindow window) = 0;
    virtual void maximize_window(NativeWindow window) = 0;
    // 0 transparent to 1 opaque; a window system without it leaves the window opaque.
    virtual void set_opacity(NativeWindow window, f32 opacity) = 0;

    virtual u32 display_count() = 0;
    virtual bool display_bounds(u32 display, WindowRect &out_rect) = 0;
    // The display's area without panels and docks.
    virtual bool display_usable_bounds(u32 display, WindowRect &out_rect) = 0;
    // The display's horizontal pixels per inch; false when the window system does not know it.
    virtual bool display_horizontal_dpi(u32 display, f32 &out_dpi) = 0;

    // The cursor shown over the window: cursor (null: the arrow) while visible, none otherwise.
    virtual void apply_cursor(NativeWindow window, NativeCursor cursor, bool visible) = 0;
    // Pointer position relative to the client area's top-left corner.
    virtual bool cursor_position(NativeWindow window, i32 &out_x, i32 &out_y) = 0;
    virtual void warp_cursor(NativeWindow window, i32 x, i32 y) = 0;
    // Keeps the pointer inside the client area (true) or lets it go (false).
    virtual void clip_cursor(NativeWindow window, bool clip) = 0;
    // false completes any open composition and keeps the input method from composing for the window.
    virtual void set_input_method(NativeWindow window, bool enabled) = 0;

    // Moves what the system has for us into the queue below.
    virtual void pump_events() = 0;

    // What the render device presents through; null when the backend cannot show frames.
    virtual WindowPresentBridge *present_bridge() { return nullptr; }

    // The queue. window 0 selects every window's events, any other value that window's only; the others stay
    // queued in their order.
    void post_event(const WindowEvent &event) { m_queue.push_back(event); }
    bool peek_event(NativeWindow window, WindowEvent &out_event) const;
    bool take_event(NativeWindow window, WindowEvent &out_event);
    // Drops the queued events of a window that is going away.
    void discard_events(NativeWindow window);
    u32 queued_event_count() const { return m_queue.size(); }

private:
    u32 find_event(NativeWindow window) const;
    Array<WindowEvent> m_queue;
};

// The backend every Window uses; null until one is installed.
WindowBackend *window_backend();
void set_window_backend(WindowBackend *backend);

} // namespace ironfern
