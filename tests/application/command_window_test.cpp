// The command window over a pseudo-terminal installed as the process console: typed bytes go in at the master
// side, echoes come out there.
#include "application/command_window.h"

#include "os/console.h"
#include "support/pseudo_terminal.h"
#include "support/wait_until.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace ironfern {
namespace command_window_test {

// Each test gets a fresh terminal, console and window. A test types at the master side, lets
// update() carry the bytes into the window's buffer, then takes lines out or checks the echo.
class CommandWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_terminal.ok());
        // With output processing on, the terminal would turn an echoed \n into \r\n, and the exact
        // comparison of echoes would fail.
        ASSERT_TRUE(m_terminal.disable_output_processing());
        m_console = new Console(m_terminal.slave(), m_terminal.slave());
        set_process_console(m_console);
        m_window = create_command_window(true);
        ASSERT_NE(m_window, nullptr);
        ASSERT_EQ(command_window(), m_window);
        EXPECT_EQ(m_window->state(), CommandWindow::State::Attached);
        m_window->update(); // the terminal now delivers characters as they are typed
    }
    void TearDown() override
    {
        // The window goes first, while the console it was created on is still installed and alive.
        // The console is then uninstalled before it is deleted, so that no stale pointer stays
        // behind.
        destroy_command_window();
        EXPECT_EQ(command_window(), nullptr);
        set_process_console(nullptr);
        delete m_console;
    }

    void type(const std::string &bytes) { m_terminal.type(bytes); }
    // Updates until count units are buffered (typing reaches the slave side asynchronously).
    void update_until(u32 count)
    {
        // Typed bytes may take several updates to arrive, so both steps repeat. The count is a
        // lower bound: more buffered units also end the wait.
        EXPECT_TRUE(test::wait_until([&] {
            m_window->update();
            return m_window->input_count() >= count;
        })) << "have " << m_window->input_count() << ", want " << count;
    }
    std::string read_line(u32 size = 256)
    {
        char buffer[300];
        u32 n = m_window->read_line(buffer, size);
        return std::string(buffer, n);
    }
    std::string echoed() { return m_terminal.output(); }

    test::PseudoTerminal m_terminal;
    Console *m_console = nullptr;
    CommandWindow *m_window = nullptr;
};

TEST_F(CommandWindowTest, BackspaceTakesTheLastCharacterBack)
{
    echoed();
    type("ab");
    update_until(2);
    type("\x7f");
    update_until(1);
    EXPECT_EQ(read_line(), "") << "no complete line yet";
    type("c\r");
    // Three units are there only after Enter: the erased b no longer counts, which leaves a, c and
    // Enter.
    update_until(3);
    EXPECT_EQ(read_line(), "ac");
    EXPECT_EQ(m_window->input_count(), 0u);
    std::string echo;
    EXPECT_TRUE(test::wait_until([&] {
        // The echo can arrive in pieces, which are joined until all 8 bytes are there: a, b, three
        // for the erasure (back, space, back), c, carriage return and line feed.
        echo += echoed();
        return echo.size() >= 8;
    }));
    EXPECT_EQ(echo, "ab\b \bc\r\n");
}

TEST_F(CommandWindowTest, TwoLinesComeOutInOrder)
{
    type("first\rsecond\r");
    // 5 + 1 units for the first line and 6 + 1 for the second, each with its Enter.
    update_until(13);
    EXPECT_EQ(read_line(), "first");
    EXPECT_EQ(read_line(), "second");
    EXPECT_EQ(read_line(), "");
}

TEST_F(CommandWindowTest, LongLinesAreCutAndRemovedWhole)
{
    type(std::string(255, 'x') + "\r");
    update_until(256);
    // After 252 characters 4 of the 256 bytes are left and writing stops; the other 3 characters
    // and the Enter leave the buffer with the line.
    std::string line = read_line(256);
    EXPECT_EQ(line.size(), 252u) << "writing stops while 4 or fewer bytes are left";
    EXPECT_EQ(m_window->input_count(), 0u);

    // A full buffer drops what follows until a line is taken out.
    type(std::string(256, 'y'));
    update_until(256);
    type("zz\r");
    EXPECT_TRUE(test::wait_until([&] {
        char probe[4];
        // Nothing can be taken: no Enter fitted.
        m_window->update();
        return m_window->read_line(probe, 4) == 0 && m_window->input_count() == 256;
    }));
    EXPECT_EQ(read_line(), "");
}

TEST_F(CommandWindowTest, CharactersOutsideTheBasicPlaneStayWhole)
{
    // U+1F600 is two UTF-16 units in the buffer and must come out as one 4-byte UTF-8 character.
    type("\xf0\x9f\x98\x80\xc3\xa9\r");
    update_until(4);
    EXPECT_EQ(read_line(), "\xf0\x9f\x98\x80\xc3\xa9");
    // Backspace removes both units of the pair.
    type("a\xf0\x9f\x98\x80");
    update_until(3);
    type("\x7f\r");
    update_until(2);
    EXPECT_EQ(read_line(), "a");
    // A cut at the buffer's limit never splits a pair either.
    EXPECT_EQ(m_window->input_count(), 0u);
    type(std::string(255, 'q') + "\xf0\x9f\x98\x80");
    // 255 units leave room for one more, and the pair needs two.
    update_until(255);
    type("\x1b");
    EXPECT_TRUE(test::wait_until([&] {
        m_window->update();
        return m_window->input_count() == 255;
    })) << "the pair did not fit and was dropped; Escape is ignored";
}

TEST_F(CommandWindowTest, ReadLineIntoSmallBuffers)
{
    type("\xe2\x82\xac\xe2\x82\xac\r"); // two 3-byte characters
    update_until(3);
    char buffer[8];
    EXPECT_EQ(m_window->read_line(buffer, 7), 3u) << "after one character only 4 bytes are left: stop";
    EXPECT_EQ(std::string(buffer, 3), "\xe2\x82\xac");
    EXPECT_EQ(m_window->input_count(), 0u);
}

TEST_F(CommandWindowTest, CloseAndOpen)
{
    m_window->open("Ironfern console");
    EXPECT_EQ(m_window->state(), CommandWindow::State::OwnConsole);
    std::string out;
    // The title goes out as the terminal sequence ESC ]0; text BEL. It may be split over several
    // reads, so the search runs over all output joined so far.
    EXPECT_TRUE(test::wait_until([&] {
        out += echoed();
        return out.find("\x1b]0;Ironfern console\x07") != std::string::npos;
    }));
    m_window->close();
    EXPECT_EQ(m_window->state(), CommandWindow::State::Attached) << "attached again: the window was made to attach";
}

TEST_F(CommandWindowTest, QuitSignalSetsQuitRequested)
{
    EXPECT_FALSE(quit_requested());
    // The handler must already be in place, since the default action of SIGHUP would end the test
    // process. raise returns only after the handler has run, so the flag can be checked at once.
    ASSERT_EQ(raise(SIGHUP), 0);
    EXPECT_TRUE(quit_requested());
}

TEST(CommandWindowWithoutTerminal, StaysDetachedAndStillQuitsOnSignal)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A pipe is no terminal, so the window cannot attach. Its read end is the console's input,
    // which is why bytes written to fds[1] below are waiting there when update() runs.
    Console console(fds[0], fds[1]);
    set_process_console(&console);
    CommandWindow *window = create_command_window(true);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->state(), CommandWindow::State::Detached);
    ASSERT_EQ(::write(fds[1], "x\r", 2), 2);
    window->update();
    EXPECT_EQ(window->input_count(), 0u);
    window->open("no terminal");
    EXPECT_EQ(window->state(), CommandWindow::State::Detached);
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_TRUE(quit_requested());
    destroy_command_window();
    set_process_console(nullptr);
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace command_window_test
} // namespace ironfern
