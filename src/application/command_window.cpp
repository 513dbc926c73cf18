#include "application/command_window.h"

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/static_allocator.h"
#include "foundation/utf8.h"
#include "os/console.h"

namespace ironfern {
namespace command_window_detail {

CommandWindow *g_command_window = nullptr;

constexpr u32 ENTER = 13;
constexpr u32 BACKSPACE = 8;
constexpr u32 ESCAPE = 27;

bool is_high_surrogate(u32 unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool is_low_surrogate(u32 unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

} // namespace command_window_detail

CommandWindow::CommandWindow(Console &console, bool attach) : m_console(&console), m_attach(attach)
{
    if (attach)
        this->attach();
}

CommandWindow::~CommandWindow() { m_console->detach(); }

// The quit signals are caught whether or not a terminal is there: a game started by a launcher or a service
// manager is asked to stop with SIGTERM and should shut down in order all the same.
void CommandWindow::attach()
{
    install_quit_signal_handlers();
    if (m_console->attach())
        m_state = State::Attached;
}

void CommandWindow::open(const char *title)
{
    m_console->detach();
    m_state = State::Detached;
    install_quit_signal_handlers();
    // There is no console window to make on Linux: the terminal the process runs in serves as its own.
    if (!m_console->attach()) {
        log_warning("CommandWindow", format_message("No terminal to open the console \"%s\" on", title ? title : ""));
        return;
    }
    m_state = State::OwnConsole;
    m_console->set_title(title ? title : "");
}

void CommandWindow::close()
{
    m_console->detach();
    m_state = State::Detached;
    if (m_attach)
        attach();
}

void CommandWindow::update()
{
    using namespace command_window_detail;
    if (m_state == State::Detached)
        return;
    u32 characters[64];
    for (;;) {
        u32 n = m_console->read_characters(characters, 64);
        if (n == 0)
            break;
        for (u32 i = 0; i < n; ++i)
            take_character(characters[i]);
    }
}

void CommandWindow::take_character(u32 c)
{
    using namespace command_window_detail;
    if (c == 0 || c == ESCAPE)
        return;
    if (c == BACKSPACE) {
        if (m_input_count == 0)
            return;
        m_console->erase_previous_character();
        --m_input_count;
        // A character outside the basic plane is one cell on the terminal and two units here: both go.
        if (m_input_count > 0 && is_low_surrogate(m_input[m_input_count]) &&
            is_high_surrogate(m_input[m_input_count - 1]))
            --m_input_count;
        return;
    }
    u32 units = c >= 0x10000 ? 2 : 1;
    // A full buffer drops what comes until a line is taken out; a pair is never split across that edge.
    if (m_input_count + units > COMMAND_WINDOW_LINE_CAPACITY)
        return;
    if (c == ENTER) {
        m_console->write_text("\r\n", 2);
    } else {
        char bytes[4];
        char *end = utf8_encode(c, bytes);
        m_console->write_text(bytes, u32(end - bytes));
    }
    if (units == 2) {
        u32 v = c - 0x10000;
        m_input[m_input_count++] = u16(0xd800 + (v >> 10));
        m_input[m_input_count++] = u16(0xdc00 + (v & 0x3ff));
    } else {
        m_input[m_input_count++] = u16(c);
    }
}

u32 CommandWindow::read_line(char *out, u32 size)
{
    using namespace command_window_detail;
    u32 line_end = NOT_FOUND;
    for (u32 i = 0; i < m_input_count; ++i) {
        if (m_input[i] == ENTER) {
            line_end = i;
            break;
        }
    }
    if (line_end == NOT_FOUND)
        return 0;
    u32 written = 0;
    // Each unit takes at most 3 bytes and a pair 4; stopping while more than 4 bytes are left keeps every
    // character whole.
    for (u32 i = 0; i < line_end && size - written > 4; ++i) {
        u32 c = m_input[i];
        // A surrogate pair is one character: encoding its halves apart would write bytes no UTF-8 reader accepts.
        if (is_high_surrogate(c) && i + 1 < line_end && is_low_surrogate(m_input[i + 1])) {
            c = 0x10000 + ((c - 0xd800) << 10) + (m_input[i + 1] - 0xdc00);
            ++i;
        }
        char *end = utf8_encode(c, out + written);
        written = u32(end - out);
    }
    u32 taken = line_end + 1;
    for (u32 i = taken; i < m_input_count; ++i)
        m_input[i - taken] = m_input[i];
    m_input_count -= taken;
    return written;
}

CommandWindow *create_command_window(bool attach)
{
    Allocator *allocator = application_static_allocator();
    if (!allocator)
        return nullptr;
    MemoryBlock block = allocator->allocate(sizeof(CommandWindow), alignof(CommandWindow));
    if (!block.pointer)
        return nullptr;
    command_window_detail::g_command_window = new (block.pointer) CommandWindow(process_console(), attach);
    return command_window_detail::g_command_window;
}

void destroy_command_window()
{
    CommandWindow *window = command_window_detail::g_command_window;
    if (!window)
        return;
    command_window_detail::g_command_window = nullptr;
    Allocator *allocator = application_static_allocator();
    window->~CommandWindow();
    if (allocator)
        allocator->deallocate(window);
}

CommandWindow *command_window() { return command_window_detail::g_command_window; }

bool quit_requested() { return quit_signal_received(); }

} // namespace ironfern
