// The size of the primary screen as the window system reports it (its first display), for settings screens and
// the resolution the render interface falls back on. Without a window system, or when it reports no display
// (a headless run), the fixed PRIMARY_SCREEN_DEFAULT_WIDTH x PRIMARY_SCREEN_DEFAULT_HEIGHT. Main thread, like the
// window system itself. Nothing fails.
#pragma once

#include "foundation/types.h"

namespace ironfern {

inline constexpr u32 PRIMARY_SCREEN_DEFAULT_WIDTH = 1280;
inline constexpr u32 PRIMARY_SCREEN_DEFAULT_HEIGHT = 720;

void primary_screen_size(u32 &out_width, u32 &out_height);

} // namespace ironfern
