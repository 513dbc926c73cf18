// What the window system reports, in the engine's own terms: keys carry the Windows virtual-key and set-1
// scan-code numbers the input code expects, characters are UTF-16 units (control characters included), wheel
// motion comes in 1/120 notch units, positions are client coordinates with y counted from the top.
// A drag of the window frame arrives as SizeMoveBegin, any number of Size events and SizeMoveEnd.
// Plain data: any thread may build or copy one; backends queue them for the main thread.
#pragma once

#include "foundation/types.h"

namespace ironfern {

// A native window of the current backend; 0 is no window.
using NativeWindow = u64;
// A cursor image of the backend, null for the system arrow.
using NativeCursor = void *;

enum class WindowEventKind : u8 {
    KeyDown,        // key: virtual_key, scan_code, extended, repeat (previously down), alt_held, control_held
    KeyUp,          // key
    Character,      // character: one UTF-16 unit
    ButtonDown,     // button: 0 left, 1 right, 2 middle, 3 and 4 extra; double_click on the second click of a pair
    ButtonUp,       // button
    MouseMove,      // x, y: position in the client area; dx, dy: relative motion since the last one
    Wheel,          // wheel_x, wheel_y: 120 per notch, y positive away from the user, x positive to the right
    FocusGained,    // the window became the foreground window with the keyboard focus
    FocusLost,
    Moved,          // x, y: new client position
    Size,           // width, height: new client size
    SizeMoveBegin,  // the user started dragging the frame
    SizeMoveEnd,    // the drag ended
    CloseRequested, // the user asked to close the window
};

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::KeyDown;
    NativeWindow window = 0;
    // Keys.
    u32 virtual_key = 0;
    u8 scan_code = 0;
    bool extended = false;
    bool repeat = false;
    bool alt_held = false;
    bool control_held = false;
    // Characters.
    u32 character = 0;
    // Buttons.
    u32 button = 0;
    bool double_click = false;
    // Pointer position or window position / size.
    i32 x = 0, y = 0;
    i32 width = 0, height = 0;
    f32 dx = 0, dy = 0;
    // Wheel, in 1/120 notch units.
    i32 wheel_x = 0, wheel_y = 0;
};

} // namespace ironfern
