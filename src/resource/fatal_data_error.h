// The end of the process for game data that cannot be read (a damaged compressed block of a bundle). The message
// is the text for the crash report and the fatal error box; the application installs the handler that writes the
// one and shows the other. Without a handler the message goes to standard error under "Fatal Error!". Either way
// the process ends with exit code 1 (fatal_exit); a handler that returns is followed by fatal_exit too.
// fatal_data_error may be called from any thread; set the handler during start-up, before loading begins.
#pragma once

namespace ironfern {

using FatalDataErrorHandler = void (*)(const char *message);

// nullptr restores the default (standard error).
void set_fatal_data_error_handler(FatalDataErrorHandler handler);
[[noreturn]] void fatal_data_error(const char *message);

} // namespace ironfern
