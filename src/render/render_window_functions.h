// How the render interface reaches the engine's windows, which belong to the application layer above it: the
// keyboard focus a full-screen swap chain's window takes, and the window's size and Alt+Enter handler lists that
// the renderer thread adds its handlers to (swap-chain creation) and takes them out of (destruction). The
// application installs the functions through RenderInterfaceSetup; a missing function does nothing, so a window
// then only gets its swap chain. The list functions run on the renderer thread while the main thread may be calling
// those lists (it pumps the window's events while it waits for a fence): the lists must allow that.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Window;

// The same shapes as the window's own size and Alt+Enter callbacks.
using RenderWindowResizeHandler = void (*)(void *user_data, Window *window, i32 x, i32 y, i32 width, i32 height);
using RenderWindowKeyHandler = void (*)(void *user_data, Window *window);

struct RenderWindowFunctions {
    void (*take_focus)(Window *window) = nullptr;
    // Appends {user_data, resize} to the size handlers and {user_data, display_mode_key} to the Alt+Enter handlers.
    void (*add_handlers)(Window *window, RenderWindowResizeHandler resize, RenderWindowKeyHandler display_mode_key,
                         void *user_data) = nullptr;
    // Takes those entries out again.
    void (*remove_handlers)(Window *window, RenderWindowResizeHandler resize, RenderWindowKeyHandler display_mode_key,
                            void *user_data) = nullptr;
};

} // namespace ironfern
