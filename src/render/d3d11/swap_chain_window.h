// How the Direct3D device reaches the engine's windows, which belong to the application layer above it: the native
// handle a swap chain presents into, the client size, and the centred resize of resize_window. Whoever owns the
// windows installs the functions (D3DRenderDevice::set_window_functions) before creating swap chains; without them,
// or for a window whose native handle is 0, creation answers -1 and resize_window only resizes the buffers' target.
// Renderer thread.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Window;

struct SwapChainWindowFunctions {
    u64 (*native_window)(Window *window) = nullptr;
    // False when the window has no client area to measure.
    bool (*client_size)(Window *window, u32 &out_width, u32 &out_height) = nullptr;
    // Asks for the client size centred on the first display, without a frame; the window system's thread carries
    // it out later, and the window's resize handlers then report the new size.
    void (*resize_centered)(Window *window, i32 width, i32 height) = nullptr;
};

} // namespace ironfern
