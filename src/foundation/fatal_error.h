// The end of the process for an error nothing can recover from (damaged game data, a script environment that cannot
// go on). The message is the text for the crash report and the fatal error box; the application installs the one
// handler that writes the one and shows the other. Without a handler the message goes to standard error under
// "Fatal Error!". Either way the process ends with exit code 1 (fatal_exit), also when the handler returns.
// fatal_error may be called from any thread; set the handler during start-up, before loading begins.
#pragma once

namespace ironfern {

using FatalErrorHandler = void (*)(const char *message);

// nullptr restores the default (standard error).
void set_fatal_error_handler(FatalErrorHandler handler);
[[noreturn]] void fatal_error(const char *message);

} // namespace ironfern
