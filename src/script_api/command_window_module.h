// The "CommandWindow" script module: the application's console (the terminal the process runs in), through the C
// API's CommandWindow table: opened with a title, closed, its typed input taken in (update) and read a line at a
// time, and print, which writes its arguments as one tab-separated line on standard output. Without a console the
// functions do nothing and read_line returns nothing; print still writes.
// Registered once per Lua state by the master registrar. Main thread only. No function raises a Lua error of its
// own (a value whose __tostring raises passes that error on).
#pragma once

struct lua_State;

namespace ironfern {

void register_command_window_module(lua_State *state);

} // namespace ironfern
