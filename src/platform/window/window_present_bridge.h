// What the render device needs of the window system to present into a window: displays and their modes, a
// window's client size, whether any of it can be seen, fullscreen on a display, resizing and showing a frame of
// RGBA bytes. Implemented by the window backends (WindowBackend::present_bridge); a window is its NativeWindow.
// Threads: any thread, the render device's own included, while the backend lives. Called from a thread other than
// the one that owns the window system (window_backend.h), a query answers what the window system said at the
// owner's last pump, and set_fullscreen, resize_client and show_pixels take effect at the owner's next pump (true
// means accepted; show_pixels copies the frame before it returns). Failure: false for an unknown window or display,
// outputs left alone.
#pragma once

#include "platform/window/window_event.h"

namespace ironfern {

struct WindowRect;

struct DisplayModeInfo {
    i32 width = 0, height = 0;
    u32 refresh_numerator = 0, refresh_denominator = 1; // Hz as a fraction; 0/1 when the system does not say
};

enum class SurfaceAnswer : u8 { none, made, later };

class WindowPresentBridge {
public:
    virtual u32 display_count() = 0;
    virtual bool display_bounds(u32 display, WindowRect &out_rect) = 0;
    // The display's modes in the system's order.
    virtual u32 display_mode_count(u32 display) = 0;
    virtual bool display_mode(u32 display, u32 index, DisplayModeInfo &out_mode) = 0;

    virtual bool client_size(NativeWindow window, u32 &out_width, u32 &out_height) = 0;
    // Minimised or hidden.
    virtual bool occluded(NativeWindow window) = 0;
    // Fullscreen on `display`, or back to a window (display ignored).
    virtual bool set_fullscreen(NativeWindow window, bool fullscreen, u32 display) = 0;
    virtual bool resize_client(NativeWindow window, u32 width, u32 height) = 0;
    // Shows width x height pixels of 4 bytes (R, G, B, A), rows `row_pitch` bytes apart, waiting for the display's
    // refresh when `vsync` is set.
    virtual bool show_pixels(NativeWindow window, const u8 *rgba, u32 width, u32 height, u32 row_pitch, bool vsync) = 0;
    // A Vulkan surface (a VkSurfaceKHR) of the window for `instance` (a VkInstance), which the caller then owns and
    // destroys before the window goes. made: *out_surface holds it. later: asked from a thread other than the
    // owner's, the surface is made at the owner's next pump; ask again (with the same instance) to take it. none:
    // the window system has none to give (no display, no Vulkan loader, a headless window).
    virtual SurfaceAnswer make_vulkan_surface(NativeWindow, void *, u64 *) { return SurfaceAnswer::none; }

protected:
    ~WindowPresentBridge() = default;
};

} // namespace ironfern
