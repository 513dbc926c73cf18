// The engine's console: the terminal the process was started from. At start it attaches to it (unless the command
// line says "--no-console") so that a Ctrl+C, SIGTERM or SIGHUP asks the engine to quit in order (quit_requested,
// polled once per frame); scripts open it with a title, read typed lines from it (update, then read_line) and close
// it. Typed characters are echoed and kept in a line buffer of 256 UTF-16 units; Backspace takes the last one back.
// One process-wide instance (create_command_window), from application_static_allocator, used on the main thread;
// only the signal handlers run elsewhere, and they only set the quit flag.
// Without a terminal (started from a desktop launcher or a pipe) nothing is read or echoed; quitting still works.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Console;

inline constexpr u32 COMMAND_WINDOW_LINE_CAPACITY = 256;

class CommandWindow {
public:
    enum class State { Detached, Attached, OwnConsole };

    CommandWindow(Console &console, bool attach);
    ~CommandWindow();
    CommandWindow(const CommandWindow &) = delete;
    CommandWindow &operator=(const CommandWindow &) = delete;

    void attach();
    void open(const char *title);
    void close();
    // Takes in what was typed since the last call. Scripts call it; the engine does not.
    void update();
    // Moves the first complete line, as UTF-8 without its Enter and without a terminator, into out and answers
    // its byte count; 0 when no line is complete. A line longer than out allows is cut, and removed whole.
    u32 read_line(char *out, u32 size);

    State state() const { return m_state; }
    u32 input_count() const { return m_input_count; }

private:
    void take_character(u32 c);

    Console *m_console;
    bool m_attach;
    State m_state = State::Detached;
    u32 m_input_count = 0;
    u16 m_input[COMMAND_WINDOW_LINE_CAPACITY] = {};
};

// Null when the static allocator cannot give the object (memory start-up has not run).
CommandWindow *create_command_window(bool attach);
void destroy_command_window();
// The instance, null before create_command_window and after destroy_command_window.
CommandWindow *command_window();
// Set by the first quit signal (Ctrl+C, SIGTERM, SIGHUP) once a command window has attached or opened.
bool quit_requested();

} // namespace ironfern
