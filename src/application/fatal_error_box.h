// The end of the road for an error the engine cannot go on after: the formatted message is shown with the caption
// "Fatal Error!" (on standard error, and in a message box where a display and a presenter exist), then the process
// ends with exit code 1 through fatal_exit (after breaking into an attached debugger). Any thread may call it; it
// does not return. Callers write the crash report themselves first (write_crash_report).
//   fatal_error_box("Corrupt game data in block: %d, size: %d.\nError: %d.\nTry reinstalling the game.", b, s, e);
#pragma once

namespace ironfern {

inline constexpr const char FATAL_ERROR_CAPTION[] = "Fatal Error!";

[[noreturn]] void fatal_error_box(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace ironfern
