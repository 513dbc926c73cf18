// The "Window" script module: the application's native windows as scripts see them (opening and closing them,
// title, placement and size, focus, cursor, layered windows, the input method, the keystrokes the game lets through
// and the screen's DPI scale), each function a thin binding over the C API's Window table (plugin/window_c_api.h).
// A window reaches Lua as its cached full userdata with the Window module as metatable. Every function but open,
// get_main_window and get_dpi_scale takes an optional window first; without one it acts on the main window. A
// window value whose window has been closed makes every function do nothing (queries answer as for no window;
// is_closing answers true), so a stale value never reaches the main window.
// Registered by the Application module's registrar, once per Lua state. Main thread only. No function raises a Lua
// error; open and get_main_window log a warning (category "Application") and return nil when they have no window.
#pragma once

struct lua_State;

namespace ironfern {

void register_window_module(lua_State *state);

} // namespace ironfern
