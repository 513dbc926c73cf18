// The engine's console on Linux: the process's own terminal (or any terminal given by its descriptors, such as a
// pseudo-terminal in tests). Once attached, the first read switches the terminal to character input without echo
// (signals stay on, so Ctrl+C still raises SIGINT); detach and destruction put the terminal's mode back.
// Typed bytes come out as code points: Enter as 13, Backspace and Delete as 8, a lone Escape as 27; the escape
// sequences of cursor and function keys are skipped whole.
// The quit signals: SIGINT, SIGTERM and SIGHUP get a handler that only sets a flag, once; the next such signal takes
// its default action, so a second Ctrl+C ends a process that does not shut down.
// One thread uses a Console at a time (the main thread). Failures answer false or 0 and change nothing.
#pragma once

#include <cstdint>
#include <termios.h>

namespace ironfern {

class Console {
public:
    Console(int input_fd, int output_fd);
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    // true when the input descriptor is a terminal; reads and writes work from then on.
    bool attach();
    // Restores the terminal's mode; reads and writes stop.
    void detach();
    bool attached() const { return m_attached; }
    // The terminal window's title, through the xterm title sequence.
    void set_title(const char *utf8_title);
    // Characters typed and not read yet, without waiting; answers how many were written to out (at most capacity).
    std::uint32_t read_characters(std::uint32_t *out, std::uint32_t capacity);
    void write_text(const char *utf8, std::uint32_t size);
    // Moves the cursor one cell back, blanks that cell and stays on it.
    void erase_previous_character();

private:
    bool enter_character_mode();
    std::uint32_t decode(const unsigned char *bytes, std::uint32_t count, std::uint32_t *out, std::uint32_t capacity);

    int m_input_fd;
    int m_output_fd;
    bool m_attached = false;
    bool m_mode_changed = false;
    struct termios m_saved_mode {};
    // Decoder state carried between reads.
    std::uint32_t m_code_point = 0;
    std::uint32_t m_continuation_left = 0;
    std::uint8_t m_escape_state = 0;
    bool m_last_was_carriage_return = false;
};

// The console over the process's standard input and output, unless a test installed another one.
Console &process_console();
void set_process_console(Console *console);

// Installs the flag-setting handlers for SIGINT, SIGTERM and SIGHUP (again, after one of them has fired).
void install_quit_signal_handlers();
// Set by the first quit signal and never cleared; any thread may read it.
bool quit_signal_received();

} // namespace ironfern
