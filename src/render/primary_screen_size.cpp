/*
 * Asks the window backend for the size of display 0, with a fixed fallback.
 */
#include "render/primary_screen_size.h"

#include "platform/window/window_backend.h"

namespace ironfern {

void primary_screen_size(u32 &out_width, u32 &out_height)
{
    // Set first, so every early return leaves both outputs usable.
    out_width = PRIMARY_SCREEN_DEFAULT_WIDTH;
    out_height = PRIMARY_SCREEN_DEFAULT_HEIGHT;
    WindowBackend *backend = window_backend();
    WindowRect screen;
    if (!backend || !backend->display_bounds(0, screen) || screen.width <= 0 || screen.height <= 0)
        return;
    // Both are known positive here, so the unsigned casts cannot wrap.
    out_width = u32(screen.width);
    out_height = u32(screen.height);
}

} // namespace ironfern
