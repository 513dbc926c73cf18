// The end of the process for a script environment that cannot go on: a Lua state that could not be created, or a
// Lua error raised outside every protected call (a panic). The message is logged under "Lua" and handed to the
// handler the application installs, which writes the crash report and shows the fatal error box; without a handler
// it goes to standard error under "Fatal Error!". Either way the process ends with exit code 1 (fatal_exit), also
// when the handler returns. Main thread (where the Lua state lives); set the handler during start-up.
#pragma once

namespace ironfern {

using ScriptFatalErrorHandler = void (*)(const char *message);

// nullptr restores the default (standard error).
void set_script_fatal_error_handler(ScriptFatalErrorHandler handler);
[[noreturn]] void script_fatal_error(const char *message);

} // namespace ironfern
