// A window system without a display: windows exist as records, events are whatever the owner posts, and every
// request (title, placement, cursor, clip, input method, focus) is stored so that it can be read back. Used by
// tests and by runs that need windows but no screen. Ids start at 1 and are never reused.
// One desktop of a single display, 1920 x 1080 at (0, 0), until set_display changes it; the pointer is one
// screen position shared by all windows. As the render device's bridge it keeps the last frame shown, and minimised,
// hidden and fullscreen states that tests set. The window table grows from the given allocator; the last frame,
// which the render device's thread writes, from a locked proxy of the default allocator (of the given one in a
// process without a default allocator).
// Threads: the owner's thread for everything, as window_backend.h says, except the bridge functions, which any
// thread may call: every function takes the backend's lock, so a bridge call from the render device's thread takes
// effect at once. last_frame and find hand out the backend's own storage: read them while no other thread presents.
#pragma once

#include "foundation/proxy_allocator.h"
#include "os/critical_section.h"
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
    bool minimized = false;
    bool fullscreen = false;
    u32 fullscreen_display = 0;
    u32 frames_shown = 0;
    bool last_vsync = false;
    f32 opacity = 1.0f;
};

class HeadlessWindowBackend : public WindowBackend, public WindowPresentBridge {
public:
    explicit HeadlessWindowBackend(Allocator &allocator);

    const char *name() const override { return "headless"; }
    NativeWindow create_window(const WindowDesc &desc) override;
    void destroy_window(NativeWindow window) override;
    void set_title(NativeWindow window, const char *utf8_title) override;
    bool window_rect(NativeWindow window, WindowRect &out_rect) override;
    void set_window_rect(NativeWindow window, const WindowRect &rect) override;
    void set_resizable(NativeWindow window, bool resizable) override;
    void set_bordered(NativeWindow window, bool bordered) override;
    void show_window(NativeWindow window) override { set_visible(window, true); }
    void focus_window(NativeWindow window) override
    {
        ScopedCriticalSection guard(m_lock);
        m_focused = find(window) ? window : 0;
    }
    NativeWindow focused_window() override
    {
        ScopedCriticalSection guard(m_lock);
        return m_focused;
    }
    void restore_window(NativeWindow window) override;
    void minimize_window(NativeWindow window) override;
    void maximize_window(NativeWindow window) override;
    void set_opacity(NativeWindow window, f32 opacity) override;
    u32 display_count() override { return 1; }
    bool display_bounds(u32 display, WindowRect &out_rect) override;
    bool display_usable_bounds(u32 display, WindowRect &out_rect) override;
    bool display_horizontal_dpi(u32 display, f32 &out_dpi) override;
    void apply_cursor(NativeWindow window, NativeCursor cursor, bool visible) override;
    bool cursor_position(NativeWindow window, i32 &out_x, i32 &out_y) override;
    void warp_cursor(NativeWindow window, i32 x, i32 y) override;
    void clip_cursor(NativeWindow window, bool clip) override;
    void set_input_method(NativeWindow window, bool enabled) override;
    void pump_events() override
    {
        ScopedCriticalSection guard(m_lock);
        ++m_pump_count;
    }
    WindowPresentBridge *present_bridge() override { return this; }

    // The bridge: one mode per display (its size at 60 Hz); fullscreen takes the display's bounds and gives the
    // window rectangle back when it ends; shown frames are kept (the last one) for inspection.
    u32 display_mode_count(u32 display) override { return display == 0 ? 1 : 0; }
    bool display_mode(u32 display, u32 index, DisplayModeInfo &out_mode) override;
    bool client_size(NativeWindow window, u32 &out_width, u32 &out_height) override;
    bool occluded(NativeWindow window) override;
    bool set_fullscreen(NativeWindow window, bool fullscreen, u32 display) override;
    bool resize_client(NativeWindow window, u32 width, u32 height) override;
    bool show_pixels(NativeWindow window, const u8 *rgba, u32 width, u32 height, u32 row_pitch, bool vsync) override;

    // Inspection and control.
    const HeadlessWindow *find(NativeWindow window) const;
    u32 window_count() const;
    u32 pump_count() const;
    void set_display(const WindowRect &bounds, const WindowRect &usable);
    // 96 until set.
    void set_display_dpi(f32 horizontal_dpi);
    void set_pointer(i32 screen_x, i32 screen_y);
    void pointer(i32 &out_x, i32 &out_y) const;
    void set_minimized(NativeWindow window, bool minimized);
    void set_visible(NativeWindow window, bool visible);
    // The last frame shown in any window, rows tightly packed.
    const Array<u8> &last_frame() const { return m_last_frame; }
    u32 last_frame_width() const { return m_last_frame_width; }
    u32 last_frame_height() const { return m_last_frame_height; }

private:
    HeadlessWindow *find_mutable(NativeWindow window);

    // Re-entrant: the functions call one another.
    mutable CriticalSection m_lock;
    Array<HeadlessWindow> m_windows;
    NativeWindow m_next_id = 1;
    NativeWindow m_focused = 0;
    WindowRect m_display{0, 0, 1920, 1080};
    WindowRect m_usable{0, 0, 1920, 1080};
    f32 m_display_dpi = 96.0f;
    i32 m_pointer_x = 0, m_pointer_y = 0;
    u32 m_pump_count = 0;
    ProxyAllocator m_frame_allocator;
    Array<u8> m_last_frame;
    u32 m_last_frame_width = 0, m_last_frame_height = 0;
    WindowRect m_windowed_rect; // of the window made fullscreen last
};

} // namespace ironfern
