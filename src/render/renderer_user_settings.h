// The window layer's part in the renderer display settings (RenderInterface::complete_user_settings and
// apply_renderer_settings, in renderer_user_settings.cpp) that the render interface's own window functions do not
// cover: a display output's desktop rectangle, the style switch, centring, showing and updating the first window.
// The render interface holds a copy from its construction and calls them on the main thread. Any may be null: that
// step is skipped (a missing output function answers "no such output").
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Window;

struct DisplayRect {
    i32 x = 0, y = 0, width = 0, height = 0;
};

struct RendererWindowFunctions {
    void *user_data = nullptr;
    // The desktop rectangle of a display output; false when the device has no output of that index.
    bool (*output_rect)(void *user_data, u32 output, DisplayRect &out_rect) = nullptr;
    // Borderless (popup) or framed (overlapped) style; the window is shown either way.
    void (*set_borderless)(void *user_data, Window *window, bool borderless) = nullptr;
    // Client size width x height, centred on area.
    void (*resize_centered)(void *user_data, Window *window, i32 width, i32 height, const DisplayRect &area,
                            bool borderless) = nullptr;
    void (*show)(void *user_data, Window *window) = nullptr;
    void (*update)(void *user_data, Window *window) = nullptr;
};

} // namespace ironfern
