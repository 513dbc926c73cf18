// The window system backed by SDL2: real windows on X11 or Wayland, or none at all under SDL_VIDEODRIVER=dummy
// (windows are created and pump events that are pushed into SDL's queue). Keys are translated through
// key_translation.h; Backspace, Tab, Enter and Escape also arrive as characters 8, 9, 13 and 27, as Windows sends
// them; a frame drag is debounced into one resize (resize_debouncer.h). SDL's own SIGINT/SIGTERM handlers are
// kept off: the console owns those signals. On a driver that shows windows (not "dummy" or "offscreen") the backend
// installs SDL's message box as the fatal error box (fatal_message_box.h) and removes it when destroyed.
// Presented frames are shown through a streaming texture per window. On a driver that shows windows, windows are
// made able to carry a Vulkan surface when SDL finds a Vulkan loader (make_vulkan_surface, main thread only).
// Threads: SDL's video subsystem is used only by the thread that created the backend (the main thread), as the
// window layer's rule says (window_backend.h). Present-bridge calls from any other thread make no SDL call: sizes,
// visibility, displays and modes are read from copies the main thread refreshes at every pump (and when displays
// change); a frame is copied and the main thread shows the latest one at its next pump; fullscreen and resize
// requests are checked against those copies, answered at once and carried out at the next pump (a refusal then is
// logged under "Window"). The frames and requests of other threads live in blocks of a locked proxy of the default
// allocator (of the given one in a process without a default allocator); the rest grows from the given allocator.
// Create on the main thread; destroy with the allocator that created it (make_delete). Failure: null, with the
// reason logged under "Window".
#pragma once

#include "platform/window/window_backend.h"

namespace ironfern {

// video_driver: an SDL video driver name ("x11", "wayland", "dummy", "offscreen") that overrides
// SDL_VIDEODRIVER, or null for SDL's usual choice.
WindowBackend *create_sdl_window_backend(Allocator &allocator, const char *video_driver);

} // namespace ironfern
