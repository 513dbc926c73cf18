// The console over a pseudo-terminal: the test writes to the master side what a user would type and reads back
// what the console echoed, so the real termios and poll paths run without the test process's own terminal.
#include "os/console.h"

#include "support/pseudo_terminal.h"
#include "support/wait_until.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace ironfern {
namespace console_test {

using test::PseudoTerminal;

// Reads until the sentinel '.' arrives; the characters before it are the answer.
std::vector<std::uint32_t> read_until_sentinel(Console &console)
{
    std::vector<std::uint32_t> all;
    bool done = test::wait_until([&] {
        std::uint32_t chars[16];
        std::uint32_t n = console.read_characters(chars, 16);
        all.insert(all.end(), chars, chars + n);
        return !all.empty() && all.back() == '.';
    });
    EXPECT_TRUE(done);
    if (!all.empty())
        all.pop_back();
    return all;
}

TEST(Console, TypedBytesBecomeCharacters)
{
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ok());
    Console console(terminal.slave(), terminal.slave());
    ASSERT_TRUE(console.attach());
    std::uint32_t none[4];
    EXPECT_EQ(console.read_characters(none, 4), 0u); // switches the terminal to character input

    struct Case {
        const char *typed;
        std::vector<std::uint32_t> characters;
    };
    const Case cases[] = {
        {"ab", {'a', 'b'}},                    // plain ASCII
        {"\x7f", {8}},                         // Backspace sends DEL on most terminals ...
        {"\b", {8}},                           // ... Ctrl+H on others
        {"\r", {13}},                          // Enter: no CR-to-LF translation any more
        {"\n", {13}},                          // a bare line feed is Enter too
        {"\r\n", {13}},                        // a pasted CR LF is one Enter
        {"\x1b[A", {}},                        // Up arrow: the whole sequence is skipped
        {"\x1b[15~x", {'x'}},                  // F5 with parameters, then a character
        {"\x1bOP", {}},                        // F1 in SS3 form
        {"\x1bx", {27, 'x'}},                  // Alt+x: Escape, then the character
        {"\xc3\xa9", {0xe9}},                  // two-byte UTF-8
        {"\xe2\x82\xac", {0x20ac}},            // three bytes
        {"\xf0\x9f\x98\x80", {0x1f600}},       // four bytes: the code point, not surrogates
        {"\xff", {0xfffd}},                    // a byte that starts nothing
        {"\xc3z", {0xfffd, 'z'}},              // a character cut short keeps the next byte
        {"\x04", {4}},                         // Ctrl+D ends nothing outside line mode: it passes
    };
    for (const Case &c : cases) {
        terminal.type(std::string(c.typed) + ".");
        EXPECT_EQ(read_until_sentinel(console), c.characters) << "typed \"" << c.typed << "\"";
    }
}

TEST(Console, LoneEscapeIsTheEscapeKey)
{
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ok());
    Console console(terminal.slave(), terminal.slave());
    ASSERT_TRUE(console.attach());
    std::uint32_t chars[4];
    console.read_characters(chars, 4);
    terminal.type("\x1b");
    std::uint32_t n = 0;
    EXPECT_TRUE(test::wait_until([&] { return (n = console.read_characters(chars, 4)) > 0; }));
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(chars[0], 27u);
}

TEST(Console, ModeIsRestoredOnDetachAndOutputReachesTheTerminal)
{
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ok());
    struct termios before;
    ASSERT_EQ(tcgetattr(terminal.slave(), &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);
    terminal.output();
    {
        Console console(terminal.slave(), terminal.slave());
        ASSERT_TRUE(console.attach());
        std::uint32_t chars[4];
        console.read_characters(chars, 4);
        struct termios during;
        ASSERT_EQ(tcgetattr(terminal.slave(), &during), 0);
        EXPECT_FALSE(during.c_lflag & ICANON);
        EXPECT_FALSE(during.c_lflag & ECHO);
        EXPECT_TRUE(during.c_lflag & ISIG) << "Ctrl+C must still raise SIGINT";
        console.detach();
        struct termios after;
        ASSERT_EQ(tcgetattr(terminal.slave(), &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(console.read_characters(chars, 4), 0u) << "detached: nothing is read";
    }
}

TEST(Console, EchoTitleAndEraseBytes)
{
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ok());
    Console console(terminal.slave(), terminal.slave());
    ASSERT_TRUE(console.attach());
    std::uint32_t chars[4];
    console.read_characters(chars, 4);
    terminal.output();
    console.write_text("hi", 2);
    console.erase_previous_character();
    console.set_title("T\x07itle"); // a BEL inside the title would end the sequence early
    std::string expected = "hi\b \b\x1b]0;Title\x07";
    std::string seen;
    EXPECT_TRUE(test::wait_until([&] {
        seen += terminal.output();
        return seen.size() >= expected.size();
    }));
    EXPECT_EQ(seen, expected);
}

TEST(Console, NotATerminal)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Console console(fds[0], fds[1]);
    EXPECT_FALSE(console.attach());
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    std::uint32_t chars[4];
    EXPECT_EQ(console.read_characters(chars, 4), 0u);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(Console, QuitSignalOnlySetsTheFlag)
{
    install_quit_signal_handlers();
    EXPECT_FALSE(quit_signal_received());
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_TRUE(quit_signal_received()) << "the process lives on and the flag is set";
    // The handler reset itself: the next SIGTERM would end the process. Put a handler back for the rest.
    install_quit_signal_handlers();
    ASSERT_EQ(raise(SIGINT), 0);
    ASSERT_EQ(raise(SIGHUP), 0);
    EXPECT_TRUE(quit_signal_received());
}

} // namespace console_test
} // namespace ironfern
