// A window system without a display: windows exist as records, events are whatever the owner posts, and every
// request (title, placement, cursor, clip, input method, focus) is stored so that it can be read back. Used by
// tests and by runs that need windows but no screen. Ids start at 1 and are never reused.
// One desktop of a single display, 1920 x 1080 at (0, 0), until set_display changes it; the pointer is one
// screen position shared by all windows. Main thread only; the window table grows from the given allocator.
#pragma once

#include "platform/window/window_backend.h"

namespace ironfern {

struct HeadlessWindow {
    NativeWindow id = 0;
    char title[256] = {};
    WindowRect rect;
    bool visible = false;
    bool maximized = false;
    bool bordered = true;
    bool resizable = true;
    NativeCursor cursor = nullptr;
    bool cursor_visible = true;
    bool cursor_clipped = false;
    bool input_method = true;
    u32 warp_count = 0;
};

class HeadlessWindowBackend : public WindowBackend {
public:
    explicit HeadlessWindowBackend(Allocator &allocator);

    const char *name() const override { return "headless"; }
    NativeWindow create_window(const WindowDesc &desc) override;
    void destroy_window(NativeWindow window) override;
    void set_title(NativeWindow window, const char *utf8_title) override;
    bool window_rect(NativeWindow window, WindowRect &out_rect) override;
    void set_window_rect(NativeWindow window, const WindowRect &rect) override;
    void set_resizable(NativeWindow window, bool resizable) override;
    void focus_window(NativeWindow window) override { m_focused = find(window) ? window : 0; }
    NativeWindow focused_window() override { return m_focused; }
    u32 display_count() override { return 1; }
    bool display_bounds(u32 display, WindowRect &out_rect) override;
    bool display_usable_bounds(u32 display, WindowRect &out_rect) override;
    void apply_cursor(NativeWindow window, NativeCursor cursor, bool visible) override;
    bool cursor_position(NativeWindow window, i32 &out_x, i32 &out_y) override;
    void warp_cursor(NativeWindow window, i32 x, i32 y) override;
    void clip_cursor(NativeWindow window, bool clip) override;
    void set_input_method(NativeWindow window, bool enabled) override;
    void pump_events() override { ++m_pump_count; }

    // Inspection and control.
    const HeadlessWindow *find(NativeWindow window) const;
    u32 window_count() const { return m_windows.size(); }
    u32 pump_count() const { return m_pump_count; }
    void set_display(const WindowRect &bounds, const WindowRect &usable);
    void set_pointer(i32 screen_x, i32 screen_y);
    void pointer(i32 &out_x, i32 &out_y) const;

private:
    HeadlessWindow *find_mutable(NativeWindow window);

    Array<HeadlessWindow> m_windows;
    NativeWindow m_next_id = 1;
    NativeWindow m_focused = 0;
    WindowRect m_display{0, 0, 1920, 1080};
    WindowRect m_usable{0, 0, 1920, 1080};
    i32 m_pointer_x = 0, m_pointer_y = 0;
    u32 m_pump_count = 0;
};

} // namespace ironfern
