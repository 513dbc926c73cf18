// The Window and CommandWindow tables of the C API: the operations on the application's windows and on its console
// that the Window and CommandWindow script modules and native plug-ins share. The application fills the tables and
// binds them (bind_window_c_api) for as long as it runs; with none bound window_c_api() and command_window_c_api()
// answer null and the callers act as if there were no window and no console. Main thread only.
// A window argument of null means the main window; a window that is not (or no longer) one of the application's is
// ignored: queries answer false / 0 and changes do nothing. Nothing here raises or allocates for the caller.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Window;

// What Window.open reads from its options table, with the table's defaults.
struct WindowOpenOptions {
    const char *title = "Untitled";
    i32 x = -1, y = -1, width = -1, height = -1;
    u64 parent = 0; // a foreign window's native handle, 0 for a top-level window
    bool explicit_resize = false;
    bool main_window = false;
    bool visible = true;
    bool pass_key_events_to_parent = false;
    bool layered = false;
    bool frameless = false;
};

struct WindowCApi {
    // The first window of the application's list, null without one.
    Window *(*main_window)();
    // Whether the window is one of the application's open windows (null is not).
    bool (*is_open)(const Window *window);
    // A new window registered with input and with its swap chain; null (logged) when it cannot be made.
    Window *(*open)(const WindowOpenOptions *options);
    // Destroys the window with its swap chain; a script's value of it then reads as a closed window.
    void (*close)(Window *window);
    bool (*is_closing)(Window *window);
    void (*restore)(Window *window);
    void (*minimize)(Window *window);
    void (*maximize)(Window *window);
    void (*set_focus)(Window *window);
    bool (*has_focus)(Window *window);
    bool (*mouse_focus)(Window *window);
    void (*set_mouse_focus)(Window *window, bool enabled);
    void (*set_foreground)(Window *window);
    bool (*show_cursor)(Window *window);
    void (*set_show_cursor)(Window *window, bool show, bool restore_position);
    bool (*clip_cursor)(Window *window);
    void (*set_clip_cursor)(Window *window, bool enabled);
    // name 0: the default arrow; otherwise the loaded "mouse_cursor" resource of that name.
    void (*set_cursor)(Window *window, u64 name);
    void (*set_title)(Window *window, const char *utf8_title);
    bool (*is_resizable)(Window *window);
    void (*set_resizable)(Window *window, bool resizable);
    // Resizes (the swap chain follows) when the window is resizable and the size differs from its client size.
    void (*set_resolution)(Window *window, i32 width, i32 height);
    void (*trigger_resize)(Window *window);
    // The client area re-read from the window system: x, y, width, height; false (out left alone) without a window.
    bool (*rect)(Window *window, i32 out_rect[4]);
    void (*set_rect)(Window *window, i32 x, i32 y, i32 width, i32 height);
    void (*sync_layered_window)(Window *window, i32 x, i32 y, i32 width, i32 height, bool visible, u32 alpha);
    void (*set_ime_enabled)(Window *window, bool enabled);
    // The window system's handle of the window, 0 without a window.
    u64 (*native_handle)(Window *window);
    // Process-wide: a keystroke constant 0 to 3 (others change nothing) let through to the system or not.
    void (*set_keystroke_enabled)(u32 keystroke, bool enabled);
    // The first display's horizontal pixels per inch divided by 96.
    f32 (*dpi_scale)();
};

// The application's console; every entry does nothing (read_line answers 0) when the application made none.
struct CommandWindowCApi {
    void (*open)(const char *utf8_title);
    void (*close)();
    void (*update)();
    // The oldest complete line as UTF-8 (no terminator) in out; its byte count, 0 when none waits.
    u32 (*read_line)(char *out, u32 size);
};

void bind_window_c_api(const WindowCApi *windows, const CommandWindowCApi *command_window);
const WindowCApi *window_c_api();
const CommandWindowCApi *command_window_c_api();

} // namespace ironfern
