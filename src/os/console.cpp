#include "os/console.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace ironfern {
namespace console_detail {

std::atomic<bool> g_quit_signal{false};
Console *g_console_override = nullptr;

// Only an async-signal-safe store: the main thread polls the flag once per frame.
extern "C" void on_quit_signal(int) { g_quit_signal.store(true, std::memory_order_relaxed); }

enum : std::uint8_t { ESCAPE_NONE, ESCAPE_SEEN, ESCAPE_CSI, ESCAPE_SS3 };

void write_all(int fd, const char *bytes, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes += n;
        size -= std::size_t(n);
    }
}

} // namespace console_detail

Console::Console(int input_fd, int output_fd) : m_input_fd(input_fd), m_output_fd(output_fd) {}

Console::~Console() { detach(); }

bool Console::attach()
{
    if (m_attached)
        return true;
    if (!::isatty(m_input_fd))
        return false;
    m_attached = true;
    return true;
}

void Console::detach()
{
    if (m_mode_changed) {
        ::tcsetattr(m_input_fd, TCSANOW, &m_saved_mode);
        m_mode_changed = false;
    }
    m_attached = false;
    m_escape_state = console_detail::ESCAPE_NONE;
    m_continuation_left = 0;
    m_last_was_carriage_return = false;
}

bool Console::enter_character_mode()
{
    if (m_mode_changed)
        return true;
    if (::tcgetattr(m_input_fd, &m_saved_mode) != 0)
        return false;
    struct termios mode = m_saved_mode;
    // Character by character, echoed by us; ISIG stays so that Ctrl+C still arrives as SIGINT.
    mode.c_lflag &= ~tcflag_t(ICANON | ECHO);
    mode.c_iflag &= ~tcflag_t(ICRNL | INLCR | IGNCR);
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = 0;
    if (::tcsetattr(m_input_fd, TCSANOW, &mode) != 0)
        return false;
    m_mode_changed = true;
    return true;
}

void Console::set_title(const char *utf8_title)
{
    if (!m_attached || !::isatty(m_output_fd))
        return;
    console_detail::write_all(m_output_fd, "\033]0;", 4);
    // Control characters would end the sequence early or start another one.
    for (const char *p = utf8_title ? utf8_title : ""; *p; ++p)
        if (static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f)
            console_detail::write_all(m_output_fd, p, 1);
    console_detail::write_all(m_output_fd, "\007", 1);
}

std::uint32_t Console::read_characters(std::uint32_t *out, std::uint32_t capacity)
{
    if (!m_attached || capacity == 0 || !enter_character_mode())
        return 0;
    std::uint32_t written = 0;
    unsigned char bytes[64];
    // One byte may produce at most two characters (a lone Escape and the byte itself), so a read never asks for
    // more than half the room left; bytes not read stay with the terminal.
    while (capacity - written >= 2) {
        struct pollfd p {m_input_fd, POLLIN, 0};
        int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || !(p.revents & POLLIN))
            break;
        std::uint32_t want = (capacity - written) / 2;
        ssize_t n = ::read(m_input_fd, bytes, want < sizeof(bytes) ? want : sizeof(bytes));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += decode(bytes, std::uint32_t(n), out + written, capacity - written);
    }
    // An Escape with nothing after it in the same burst was the Escape key itself.
    if (m_escape_state == console_detail::ESCAPE_SEEN && written < capacity) {
        out[written++] = 27;
        m_escape_state = console_detail::ESCAPE_NONE;
    }
    return written;
}

std::uint32_t Console::decode(const unsigned char *bytes, std::uint32_t count, std::uint32_t *out,
                              std::uint32_t capacity)
{
    using namespace console_detail;
    std::uint32_t written = 0;
    auto emit = [&](std::uint32_t c) {
        if (written < capacity)
            out[written++] = c;
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        unsigned char b = bytes[i];
        if (m_escape_state == ESCAPE_SEEN) {
            if (b == '[') {
                m_escape_state = ESCAPE_CSI;
                continue;
            }
            if (b == 'O') {
                m_escape_state = ESCAPE_SS3;
                continue;
            }
            m_escape_state = ESCAPE_NONE;
            emit(27);
        } else if (m_escape_state == ESCAPE_CSI) {
            // Parameter and intermediate bytes, then one final byte in 0x40..0x7e.
            if (b >= 0x40 && b <= 0x7e)
                m_escape_state = ESCAPE_NONE;
            continue;
        } else if (m_escape_state == ESCAPE_SS3) {
            m_escape_state = ESCAPE_NONE;
            continue;
        }
        if (m_continuation_left > 0) {
            if ((b & 0xc0) == 0x80) {
                m_code_point = (m_code_point << 6) | (b & 0x3f);
                if (--m_continuation_left == 0)
                    emit(m_code_point > 0x10ffff ? 0xfffd : m_code_point);
                continue;
            }
            // A character cut short: its bytes give one replacement, and b starts afresh.
            m_continuation_left = 0;
            emit(0xfffd);
        }
        bool carriage_return_before = m_last_was_carriage_return;
        m_last_was_carriage_return = false;
        if (b == 27) {
            m_escape_state = ESCAPE_SEEN;
        } else if (b == '\r') {
            m_last_was_carriage_return = true;
            emit(13);
        } else if (b == '\n') {
            // "\r\n" from a paste is one Enter.
            if (!carriage_return_before)
                emit(13);
        } else if (b == 0x7f || b == 0x08) {
            emit(8);
        } else if (b < 0x80) {
            emit(b);
        } else if (b >= 0xc2 && b <= 0xf4) {
            m_continuation_left = b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : 1;
            m_code_point = b & (b >= 0xf0 ? 0x07 : b >= 0xe0 ? 0x0f : 0x1f);
        } else {
            emit(0xfffd);
        }
    }
    return written;
}

void Console::write_text(const char *utf8, std::uint32_t size)
{
    if (m_attached && utf8)
        console_detail::write_all(m_output_fd, utf8, size);
}

void Console::erase_previous_character()
{
    if (m_attached)
        console_detail::write_all(m_output_fd, "\b \b", 3);
}

Console &process_console()
{
    static Console console(STDIN_FILENO, STDOUT_FILENO);
    return console_detail::g_console_override ? *console_detail::g_console_override : console;
}

void set_process_console(Console *console) { console_detail::g_console_override = console; }

void install_quit_signal_handlers()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = console_detail::on_quit_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND: the first signal asks for an orderly quit, the next one ends the process as usual.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

bool quit_signal_received() { return console_detail::g_quit_signal.load(std::memory_order_relaxed); }

} // namespace ironfern
