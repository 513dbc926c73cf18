// The engine's log: a message is a text with a category (the reporting component, "ResourceManager", "Save", ...)
// and a level chosen by the entry point. Sinks print "[category] level: text" lines to standard error; they may be
// silenced (set_log_silenced). Texts are usually built with format_message, which needs no memory from its caller.
// Every function here may be called from any thread. Texts from outside the engine (script strings, file names,
// network data) are passed as the text argument or through "%s", never as a format.
//   log_error("Save", format_message("Could not open \"%s\"", path));
#pragma once

#include "foundation/types.h"

#include <cstdarg>

namespace ironfern {

enum class LogLevel { Info, Warning, Error };

void log_info(const char *category, const char *text);
void log_warning(const char *category, const char *text);
void log_error(const char *category, const char *text);

// A sink receives every message that is not silenced; the default sink writes to standard error. Tests install a
// recorder. Passing nullptr restores the default sink.
using LogSink = void (*)(LogLevel level, const char *category, const char *text, void *user);
void set_log_sink(LogSink sink, void *user);
// Silences the log sinks and console_print together.
void set_log_silenced(bool silenced);

inline constexpr u32 MESSAGE_BUFFER_COUNT = 16;
inline constexpr u32 MESSAGE_BUFFER_SIZE = 2048;
// A message of MESSAGE_BUFFER_SIZE characters or more keeps its head and tail around "\n\n[...]\n\n".
inline constexpr u32 MESSAGE_HEAD_LENGTH = 1008;
inline constexpr u32 MESSAGE_TAIL_LENGTH = 1024;
// Longer texts cannot be measured out in scratch memory and are simply cut at MESSAGE_BUFFER_SIZE - 1 characters.
inline constexpr u32 MESSAGE_LONGEST_SCRATCH = 524288;

// printf-style formatting into the next of the calling thread's MESSAGE_BUFFER_COUNT buffers, taken in turn. The
// text stays valid until MESSAGE_BUFFER_COUNT further calls on the same thread (other threads have buffers of their
// own): pass it on, do not keep it. Texts up to 2047 characters come back whole; longer ones as their first 1008
// characters, "\n\n[...]\n\n" and their last 1024, measured out in the calling thread's scratch memory.
const char *format_message(const char *format, ...) __attribute__((format(printf, 1, 2)));
const char *format_message_v(const char *format, va_list args);

// One line on the engine's console (the process's standard output). colour -1 is the default colour, the only
// one the console shows.
void console_print(const char *text, i32 colour);

// printf-style output to standard error when stream is 2, to standard output otherwise. Never silenced: the
// immediate command-line options answer through it.
void print_to_std_stream(i32 stream, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Breaks into an attached debugger, then ends the process with exit code 1 through the runtime's exit (functions
// registered for exit run).
[[noreturn]] void fatal_exit();

} // namespace ironfern
