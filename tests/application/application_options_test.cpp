/*
 * Feeds hand-built command lines to parse_application_options and compares the resulting fields
 * and log lines with expected text. A test builds the argument array, installs a log recorder
 * where it looks at the log, parses into a fresh options object and then reads the results while
 * the array is still alive. The fixture changes the working directory of the whole process for the
 * length of a test, because the parse also looks for data there and next to the program path.
 * Fields of different types are turned into strings, so one table can cover them all.
 */
#include "application/application_options.h"

#include "foundation/log.h"
#include "support/temp_directory.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace ironfern {
namespace application_options_test {

// A mutable argument array as the process receives it; the parse may rewrite its elements.
class Arguments {
public:
    // The strings are moved into place before their addresses are taken, because moving a short
    // string afterwards would change where its characters live. Nothing adds to m_storage later,
    // so the pointers hold for the object's lifetime.
    explicit Arguments(std::vector<std::string> arguments) : m_storage(std::move(arguments))
    {
        for (std::string &argument : m_storage)
            m_pointers.push_back(argument.data());
    }
    u32 count() const { return u32(m_pointers.size()); }
    char **data() { return m_pointers.data(); }
    // Reads through the pointer array and not m_storage, so a test sees the element as the parse
    // left it, even when the parse put another pointer there.
    const char *operator[](u32 i) const { return m_pointers[i]; }

private:
    // Owns the characters that m_pointers refers to, in the same order; the pointers are valid
    // only as long as these strings are neither resized nor moved.
    std::vector<std::string> m_storage;
    std::vector<char *> m_pointers;
};

// Collects log lines while it is in scope. The destructor sets a null sink and does not restore an
// earlier one, so recorders must not be nested.
struct LogRecorder {
    LogRecorder() { set_log_sink(&LogRecorder::record, this); }
    ~LogRecorder() { set_log_sink(nullptr, nullptr); }
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        // The level shrinks to a one-letter prefix: a warning gives "W ", any other level "I ",
        // errors included. A whole line then reads like "I ApplicationOptions: preferred port:
        // 15001", which tests compare literally.
        static_cast<LogRecorder *>(user)->lines.push_back(std::string(level == LogLevel::Warning ? "W " : "I ") +
                                                          category + ": " + text);
    }
    // Counts by the prefix that record() writes. That prefix also means no line is empty, so
    // reading its first character is valid.
    int warnings() const
    {
        int n = 0;
        for (const std::string &line : lines)
            n += line[0] == 'W';
        return n;
    }
    std::vector<std::string> lines;
};

// Makes a null pointer comparable and keeps it distinct from an empty string, which building a
// std::string from null could not do. The tables rely on the difference: "--apk-assets" must give
// "", a missing directory "(null)".
std::string text(const char *value)
{
    return value ? value : "(null)";
}

// Runs the parse from a working directory that holds no data, so discovery finds nothing unless a case puts it
// there.
class ApplicationOptionsTest : public ::testing::Test {
protected:
    // The members are constructed before this body runs, so m_working already exists when the
    // process moves into it. The old directory has to be read before the move.
    ApplicationOptionsTest()
    {
        char buffer[4096];
        m_saved_directory = getcwd(buffer, sizeof buffer) ? buffer : ".";
        EXPECT_EQ(chdir(m_working.path().c_str()), 0);
    }
    // The body runs before the members are destroyed, so the process has left m_working by the
    // time that directory object goes away.
    ~ApplicationOptionsTest() override { EXPECT_EQ(chdir(m_saved_directory.c_str()), 0); }

    test::TempDirectory m_working;
    std::string m_saved_directory;
};

// Parses each row from scratch and checks one field of the result, chosen by name, along with the
// number of warnings. A row that needs a field not yet known here also needs a branch in the chain
// below.
TEST_F(ApplicationOptionsTest, OptionTable)
{
    // One command line and the single field it is judged by. The expected value is text whatever
    // the field's type is, so flags read "0" or "1" and null pointers "(null)".
    struct Case {
        const char *what;
        std::vector<std::string> arguments; // after the program path
        const char *field;
        std::string expected;
        int warnings;
    };
    // Ports convert strictly: "14x", "" and 99999999999 all keep 14030, and without a warning.
    // Rect values convert loosely, so "7px" gives 7 and "x" gives 0, while values that are missing
    // or lie beyond "--" stay -1. The window handle -2 is widened with its sign to 64 bits and
    // printed unsigned, 2^64 - 2 = 18446744073709551614. For "--port 1 --port 2" the first wins,
    // whereas d3d12 and init-forward win although they come second.
    const Case cases[] = {
        {"defaults", {}, "ini", "settings.ini", 0},
        {"--ini appends .ini", {"--ini", "mysettings"}, "ini", "mysettings.ini", 0},
        {"single dash is rewritten with a warning", {"-hold"}, "hold", "1", 1},
        {"a negative number is not an option", {"--port", "-5"}, "port", "-5", 0},
        {"a lone dash stays", {"-"}, "hold", "0", 0},
        {"-- ends the options", {"--", "--hold"}, "hold", "0", 0},
        {"single dash after -- is left alone", {"--", "-hold"}, "hold", "0", 0},
        {"an option before -- has no value across it", {"--ini", "--", "x"}, "ini", "settings.ini", 0},
        {"port default", {}, "port", "14030", 0},
        {"port 14x keeps the default", {"--port", "14x"}, "port", "14030", 0},
        {"port as last argument keeps the default", {"--port"}, "port", "14030", 0},
        {"port that overflows keeps the default", {"--port", "99999999999"}, "port", "14030", 0},
        {"empty port keeps the default", {"--port", ""}, "port", "14030", 0},
        {"port parsed", {"--port", "15000"}, "port", "15000", 0},
        {"first occurrence counts", {"--port", "1", "--port", "2"}, "port", "1", 0},
        {"real number", {"--wait-after-error", "0.5"}, "wait_after_error", "0.5", 0},
        {"wait-after-error default", {}, "wait_after_error", "2", 0},
        {"d3d12 wins", {"--use-d3d11", "--use-d3d12"}, "renderer", "--use-d3d12", 0},
        {"d3d11", {"--use-d3d11"}, "renderer", "--use-d3d11", 0},
        {"init-forward wins", {"--init-deferred", "--init-forward"}, "init_mode", "0", 0},
        {"init-deferred", {"--init-deferred"}, "init_mode", "1", 0},
        {"data-dir last is null", {"--data-dir"}, "data_dir", "(null)", 0},
        {"data-dir value", {"--data-dir", "d"}, "data_dir", "d", 0},
        {"bundle-dir alone leaves data_dir null", {"--bundle-dir", "b"}, "data_dir", "(null)", 0},
        {"url wins over directories", {"--data-url", "u", "--data-dir", "d"}, "data_dir", "(null)", 0},
        {"url", {"--data-url", "u"}, "data_url", "u", 0},
        {"apk assets give an empty bundle dir", {"--apk-assets"}, "bundle_dir", "", 0},
        {"plugin dirs in order", {"--plugin-dir", "a", "--plugin-dir", "b"}, "plugin_dirs", "a,b", 0},
        {"plugin dir without value", {"--plugin-dir", "a", "--plugin-dir"}, "plugin_dirs", "a", 0},
        {"hosts split with empty piece", {"--host", "a,,b"}, "hosts", "a,,b", 0},
        {"at most eight hosts", {"--host", "1,2,3,4,5,6,7,8,9"}, "hosts", "1,2,3,4,5,6,7,8", 0},
        {"host count", {"--host", "a,,b"}, "host_count", "3", 0},
        {"install-dir needs host and secret", {"--install-dir", "X"}, "data_dir", "(null)", 0},
        {"install-dir replaces the data dir",
         {"--host", "h", "--secret", "s", "--data-dir", "d", "--install-dir", "X"},
         "data_dir",
         "X",
         0},
        {"install-dir replaces the bundle dir",
         {"--host", "h", "--secret", "s", "--bundle-dir", "b", "--install-dir", "X"},
         "bundle_dir",
         "X",
         0},
        {"file server data dir prefers bundle dir", {"--data-dir", "d", "--bundle-dir", "b"}, "server_data_dir", "b", 0},
        {"rect", {"--rect", "1", "2", "3", "4"}, "rect", "1,2,3,4", 0},
        {"short rect keeps -1", {"--rect", "1", "2"}, "rect", "1,2,-1,-1", 0},
        {"rect stops at --", {"--rect", "1", "--", "3", "4"}, "rect", "1,-1,-1,-1", 0},
        {"rect default", {}, "rect", "-1,-1,-1,-1", 0},
        {"rect plain conversion", {"--rect", "7px", "x", "3", "4"}, "rect", "7,0,3,4", 0},
        {"parent window sign-extended", {"--window", "-2"}, "parent_window", "18446744073709551614", 0},
        {"no console", {"--no-console"}, "console", "0", 0},
        {"default window", {}, "default_window", "1", 0},
        {"editor ini", {"--editor-ini", "ed"}, "editor_ini", "ed.ini", 0},
        {"no editor ini", {}, "editor_ini", "(null)", 0},
        {"session id", {"--session-id", "42"}, "session_id", "42", 0},
        {"test hours win", {"--test-for-minutes", "--test-for-hours"}, "duration_unit", "2", 0},
        {"compile for default", {}, "compile_for", "win32", 0},
        {"serial compile", {"--serial-compile"}, "parallel", "0", 0},
        {"map source dir", {"--map-source-dir", "core", "/src"}, "maps", "core=/src/core", 0},
        {"editor dir from data dir", {"--data-dir", "p/data"}, "editor_dir", "p/editor", 0},
        {"bundle without bundle dir", {"--bundle"}, "compile_bundle_dir", "(null)", 0},
        {"bundle with bundle dir", {"--bundle", "--bundle-dir", "b"}, "compile_bundle_dir", "b", 0},
        {"value may start with two dashes", {"--only-test", "--x"}, "only_test", "--x", 0},
    };
    for (const Case &c : cases) {
        // Element 0 is the program path, so the row's own arguments start at index 1.
        std::vector<std::string> all = {"game"};
        all.insert(all.end(), c.arguments.begin(), c.arguments.end());
        Arguments arguments(all);
        // Has to exist before the parse to catch its lines. A new recorder for each row starts the
        // warning count at zero.
        LogRecorder log;
        ApplicationOptions options;
        parse_application_options(options, arguments.count(), arguments.data());
        const WindowOptions &w = options.window;
        std::string got;
        std::string field = c.field;
        // Puts commas between values, none at the end. The hosts "a", "" and "b" therefore join to
        // "a,,b", the same text as the input, which is why a separate host_count row shows that
        // the split gave three pieces.
        auto join = [](char **values, u32 n) {
            std::string joined;
            for (u32 i = 0; i < n; ++i)
                joined += (i ? "," : "") + std::string(values[i]);
            return joined;
        };
        // Maps the row's field name to a member of the options. The real number goes through
        // PrintToString because std::to_string would print 0.5 as "0.500000". An unknown name ends
        // in FAIL, which returns from the test, so the remaining rows would not run.
        if (field == "ini") got = text(options.core.ini);
        else if (field == "hold") got = std::to_string(options.hold);
        else if (field == "port") got = std::to_string(options.ports.port);
        else if (field == "wait_after_error") got = testing::PrintToString(options.ports.wait_after_error);
        else if (field == "renderer") got = text(options.core.renderer);
        else if (field == "init_mode") got = std::to_string(options.core.init_mode);
        else if (field == "data_dir") got = text(options.core.data_dir);
        else if (field == "bundle_dir") got = text(options.core.bundle_dir);
        else if (field == "data_url") got = text(options.core.data_url);
        else if (field == "plugin_dirs") got = join(options.core.plugin_dirs, options.core.plugin_dir_count);
        else if (field == "hosts") got = join(options.file_server.hosts, options.file_server.host_count);
        else if (field == "host_count") got = std::to_string(options.file_server.host_count);
        else if (field == "server_data_dir") got = text(options.file_server.data_dir);
        else if (field == "rect")
            got = std::to_string(w.rect_x) + "," + std::to_string(w.rect_y) + "," + std::to_string(w.rect_width) +
                  "," + std::to_string(w.rect_height);
        else if (field == "parent_window") got = std::to_string(w.parent_window);
        else if (field == "console") got = std::to_string(w.console);
        else if (field == "default_window") got = std::to_string(w.default_window);
        else if (field == "editor_ini") got = text(options.editor.editor_ini);
        else if (field == "session_id") got = std::to_string(options.editor.session_id);
        else if (field == "duration_unit") got = std::to_string(options.tests.duration_unit);
        else if (field == "only_test") got = text(options.tests.only_test);
        else if (field == "compile_for") got = text(options.compile.compile_for);
        else if (field == "parallel") got = std::to_string(options.compile.parallel);
        else if (field == "editor_dir") got = text(options.compile.editor_dir);
        else if (field == "compile_bundle_dir") got = text(options.compile.bundle_dir);
        else if (field == "maps") {
            // Each mapping prints as name=path. With "core" and "/src" the path already has the
            // name appended, giving "core=/src/core".
            for (u32 i = 0; i < options.compile.map_count; ++i)
                got += (i ? "," : "") + std::string(options.compile.map_names[i]) + "=" + options.compile.map_paths[i];
        } else
            FAIL() << "unknown field " << field;
        // Neither check stops the loop, so one run reports all the rows that differ, each by its
        // description.
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_EQ(log.warnings(), c.warnings) << c.what;
    }
}

// Covers the three ways an argument with one dash can go: "-hold" gains a dash, "-5" stays because
// it is a number, and "-x" stays because it follows "--".
TEST_F(ApplicationOptionsTest, TheSingleDashRuleRewritesTheArgumentArray)
{
    Arguments arguments({"game", "-hold", "-5", "--", "-x"});
    LogRecorder log;
    ApplicationOptions options;
    parse_application_options(options, arguments.count(), arguments.data());
    EXPECT_STREQ(arguments[1], "--hold");
    EXPECT_STREQ(arguments[2], "-5");
    EXPECT_STREQ(arguments[4], "-x");
    // Must stop the test on failure, since the next line reads lines[0]. One warning guarantees at
    // least one line; the comparison then also requires that the warning was logged first.
    ASSERT_EQ(log.warnings(), 1);
    EXPECT_EQ(log.lines[0], "W ApplicationOptions: Use double dash (`--`) for command line parameters");
}

// The single dashes make the parse log warnings about the very arguments around the secret, and
// the port value is not a number, so there is output in which it could show up. One secret option
// fills both the file server's and the asset server's field.
TEST_F(ApplicationOptionsTest, TheSecretNeverReachesTheLog)
{
    Arguments arguments({"game", "-secret", "hunter2-token", "--host", "h", "-port", "x"});
    LogRecorder log;
    ApplicationOptions options;
    parse_application_options(options, arguments.count(), arguments.data());
    EXPECT_STREQ(options.file_server.secret, "hunter2-token");
    EXPECT_STREQ(options.asset_server.secret, "hunter2-token");
    // Looks for the leading part of the secret only, so a line that cut the value short would fail
    // too.
    for (const std::string &line : log.lines)
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

// The line may stand anywhere in the log, so all are scanned, but it must match in full, including
// the "I " prefix that rules out a warning.
TEST_F(ApplicationOptionsTest, ThePreferredPortIsAnnounced)
{
    Arguments arguments({"game", "--port", "15001"});
    LogRecorder log;
    ApplicationOptions options;
    parse_application_options(options, arguments.count(), arguments.data());
    bool announced = false;
    for (const std::string &line : log.lines)
        announced |= line == "I ApplicationOptions: preferred port: 15001";
    EXPECT_TRUE(announced);
}

// Both places offer something: settings.ini beside the program would make that a bundle directory,
// and the working directory has a database. The latter wins, and the bundle directory stays null
// instead of being filled as well.
TEST_F(ApplicationOptionsTest, DiscoveryPrefersADatabaseInTheWorkingDirectory)
{
    test::TempDirectory program;
    program.write("settings.ini", "");
    m_working.write("exploded_database.db", "");
    Arguments arguments({program / "game"});
    ApplicationOptions options;
    parse_application_options(options, arguments.count(), arguments.data());
    EXPECT_EQ(text(options.core.data_dir), ".");
    EXPECT_EQ(text(options.core.bundle_dir), "(null)");
}

// Tries one marker file at a time, with a working directory that offers nothing. In the rows that
// find something, settings.ini yields a bundle directory and exploded_database.db a data
// directory, with the other field left null.
TEST_F(ApplicationOptionsTest, DiscoveryTable)
{
    struct Case {
        const char *what;
        const char *file;       // created below the program's directory
        std::string data_dir;   // relative to the program directory, "(null)" when none
        std::string bundle_dir;
    };
    const Case cases[] = {
        {"settings next to the program is a bundle directory", "settings.ini", "(null)", ""},
        {"a database next to the program is a data directory", "exploded_database.db", "", "(null)"},
        {"bundled folder", "bundled/settings.ini", "(null)", "/bundled"},
        {"data folder", "data/exploded_database.db", "/data", "(null)"},
        {"nothing", "other.txt", "(null)", "(null)"},
    };
    // A new program directory for each row keeps the marker of an earlier row from being
    // discovered.
    for (const Case &c : cases) {
        test::TempDirectory program;
        std::string file = c.file;
        // A marker in a subfolder needs the folder first: "bundled/settings.ini" is cut at the
        // slash to "bundled".
        if (file.find('/') != std::string::npos)
            program.make_directory(file.substr(0, file.find('/')));
        program.write(file, "");
        Arguments arguments({program / "game"});
        ApplicationOptions options;
        parse_application_options(options, arguments.count(), arguments.data());
        // Turns the table's relative form into a full path: "/data" is appended to the program
        // directory, "" means that directory itself, and "(null)" passes through unchanged.
        auto expect = [&](const std::string &wanted) { return wanted == "(null)" ? wanted : program.path() + wanted; };
        EXPECT_EQ(text(options.core.data_dir), expect(c.data_dir)) << c.what;
        EXPECT_EQ(text(options.core.bundle_dir), expect(c.bundle_dir)) << c.what;
    }
}

// The option has no value, so data_dir is null, yet its mere presence turns discovery off. Without
// it, the settings.ini beside the program would set bundle_dir, as the first row of DiscoveryTable
// shows.
TEST_F(ApplicationOptionsTest, ADirectoryOptionDropsTheDiscoveredDefault)
{
    test::TempDirectory program;
    program.write("settings.ini", "");
    Arguments arguments({program / "game", "--data-dir"});
    ApplicationOptions options;
    parse_application_options(options, arguments.count(), arguments.data());
    EXPECT_EQ(options.core.data_dir, nullptr);
    EXPECT_EQ(options.core.bundle_dir, nullptr);
}

} // namespace application_options_test
} // namespace ironfern
