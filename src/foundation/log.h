// The engine's log: a message is a text with a category (the reporting component, "ResourceManager", "Save", ...)
// and a level chosen by the entry point. Sinks print "[category] level: text" lines to standard error; they may be
// silenced (set_log_silenced). Callable from every thread. Texts from outside the engine are passed as the text
// argument, never as a format.
#pragma once

namespace ironfern {

enum class LogLevel { Info, Warning, Error };

void log_info(const char *category, const char *text);
void log_warning(const char *category, const char *text);
void log_error(const char *category, const char *text);

// A sink receives every message that is not silenced; the default sink writes to standard error. Tests install a
// recorder. Passing nullptr restores the default sink.
using LogSink = void (*)(LogLevel level, const char *category, const char *text, void *user);
void set_log_sink(LogSink sink, void *user);
void set_log_silenced(bool silenced);

// Breaks into an attached debugger, then ends the process with exit code 1 through the runtime's exit.
[[noreturn]] void fatal_exit();

} // namespace ironfern
