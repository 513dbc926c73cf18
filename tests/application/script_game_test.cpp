/*
 * Runs small Lua boot scripts inside a complete Application without rendering and checks what they
 * print or how the process ends. A test writes settings and script through the fixture, builds the
 * application with make_default_game, initialises it, steps frames where it needs them and lets
 * destruction run the script's shutdown. Surviving runs are observed through a log sink that
 * collects printed lines. Failing runs happen in a child process, where a replacement message box
 * copies the crash report to standard error for the parent to match.
 */
#include "application/script_game.h"

#include "application/application.h"
#include "application/application_run.h"
#include "application/crash_report.h"
#include "application_fixture.h"
#include "foundation/log.h"
#include "platform/crash/fatal_message_box.h"
#include "support/manual_clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <lua.hpp>

namespace ironfern::application_test {
namespace {

// The lines scripts print (the "Lua" information messages), in order.
struct PrintedLines {
    // Keeps growing until the sink is removed, shutdown output included, so when a test reads it
    // decides what it sees.
    std::vector<std::string> lines;
    // The sink keeps this address. Declare the object before the application, so that it is
    // destroyed after it and the lines of shutdown still arrive.
    PrintedLines() { set_log_sink(&record, this); }
    ~PrintedLines() { set_log_sink(nullptr, nullptr); }
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        // Engine messages under other categories or levels are dropped, which lets the tests
        // compare line counts and whole sequences exactly.
        if (level == LogLevel::Info && std::string(category) == "Lua")
            static_cast<PrintedLines *>(user)->lines.push_back(text);
    }
};

// Nine significant digits tell any two single-precision values apart, and the test formats its own
// step with the same "%.9g", so equal texts mean equal steps. The second update quits with code 3,
// and render returns three values on purpose, to show whether they are left on the Lua stack.
const char RECORDING_SCRIPT[] = R"(
local updates = 0
function init() print("init") end
function update(dt)
    updates = updates + 1
    print(string.format("update %.9g", dt))
    if updates == 2 then ironfern.Application.quit(3) end
end
function render() print("render") return 1, 2, 3 end
function shutdown() print("shutdown") end
)";

TEST(ScriptGame, RunsTheBootScriptsFunctionsInTheirOrderWithTheGameStep)
{
    test::ScopedManualClock clock;
    ApplicationFixture f;
    f.write_script_game("boot_package = \"boot\"\nboot_script = \"boot\"\n", RECORDING_SCRIPT);
    PrintedLines printed;
    std::vector<std::string> steps;
    {
        Application app(f.options({"--no-rendering"}), make_default_game);
        app.initialise();
        ASSERT_TRUE(app.booted());
        // The cast is unchecked and holds only while make_default_game yields a ScriptGame for
        // these settings. The state is used inside this block, while the application lives.
        lua_State *state = static_cast<ScriptGame *>(app.game())->environment().state();
        EXPECT_EQ(lua_gettop(state), 0) << "init leaves the Lua stack empty";
        u32 frames = 0;
        // The bound of 10 ends the loop if quit has no effect. frames also counts the frame whose
        // update answered false: true after the first, false after the second, so it stops at 2.
        for (bool running = true; running && frames < 10; ++frames) {
            clock.advance_microseconds(20000);
            running = app.update();
            char text[64];
            // Read after update, so it is the step that the frame just run handed to the script.
            std::snprintf(text, sizeof text, "update %.9g", f64(app.game_step()));
            steps.push_back(text);
            // What render returns is dropped: nothing piles up on the stack from frame to frame.
            EXPECT_EQ(lua_gettop(state), 0);
        }
        EXPECT_EQ(frames, 2u) << "quit ends the run after the frame it was called in";
        EXPECT_EQ(app.exit_code(), 3);
    }
    // The second render comes after quit, because the frame in which quit is called is still
    // completed. "shutdown" is printed as the application is destroyed, so the comparison has to
    // stand after the block.
    std::vector<std::string> expected = {"init", steps[0], "render", steps[1], "render", "shutdown"};
    EXPECT_EQ(printed.lines, expected);
}

// Application.settings answers the game's "script_data", with the platform's own merged over it member by member;
// a platform value that is not a table replaces it.
TEST(ScriptGame, SettingsAnswerTheScriptDataWithThePlatformsMergedOverIt)
{
    // settings is appended to the two boot lines; printed is the one line that init must produce
    // from it.
    struct Case {
        const char *settings, *printed;
    };
    // In the second case the platform's lives = 5 replaces 3, extra is added and greeting is kept,
    // giving three sorted pairs. In the third, the 7 displaces the whole table, so the script
    // prints its type and value, "number 7".
    const Case cases[] = {
        {"script_data = { greeting = \"hi\" lives = 3 }", "greeting=hi lives=3"},
        {"script_data = { greeting = \"hi\" lives = 3 }\nwin32 = { script_data = { lives = 5 extra = true } }",
         "extra=true greeting=hi lives=5"},
        {"script_data = { greeting = \"hi\" }\nwin32 = { script_data = 7 }", "number 7"},
        {"win32 = { script_data = { only = \"platform\" } }", "only=platform"},
        {"", "nil nil"},
    };
    for (const Case &c : cases) {
        ApplicationFixture f;
        // pairs visits keys in no fixed order, so the script sorts its "key=value" texts before
        // joining them; the expected lines are in that sorted order.
        f.write_script_game(std::string("boot_package = \"boot\"\nboot_script = \"boot\"\n") + c.settings, R"(
function init()
    local settings = ironfern.Application.settings()
    if type(settings) ~= "table" then print(type(settings) .. " " .. tostring(settings)) return end
    local keys = {}
    for k, v in pairs(settings) do keys[#keys + 1] = k .. "=" .. tostring(v) end
    table.sort(keys)
    print(table.concat(keys, " "))
end
function update() ironfern.Application.quit() end
function render() end
function shutdown() end
)");
        PrintedLines printed;
        Application app(f.options({"--no-rendering"}), make_default_game);
        app.initialise();
        ASSERT_TRUE(app.booted()) << c.settings;
        // Only init prints in this script, so exactly one line is due by now. The assertion also
        // guards the index below.
        ASSERT_EQ(printed.lines.size(), 1u) << c.settings;
        EXPECT_EQ(printed.lines[0], c.printed) << c.settings;
    }
}

TEST(ScriptGame, TheBootScriptFindsTheEngineModulesInTheNamespaceOnly)
{
    ApplicationFixture f;
    // The chain of "and" ends in true so that it prints "true" when all the modules exist, rather
    // than a table's address. The last two values show that vek names the same table as ironfern
    // and that Vector3 has not leaked into the globals.
    f.write_script_game("boot_package = \"boot\"\nboot_script = \"boot\"\n", R"(
function init()
    local e = ironfern
    print(tostring(e.Vector3.length(e.Vector3(3, 4, 0))), e.IdString64.to_hex(e.IdString64("unit")), e.Utf8.upper("straße"),
          tostring(e.Script and e.SaveSystem and e.PluginManager and e.Mod and e.ResourcePackage and true),
          tostring(e == vek), tostring(Vector3 == nil))
end
function update() end
function render() end
function shutdown() end
)");
    PrintedLines printed;
    {
        Application app(f.options({"--no-rendering"}), make_default_game);
        app.initialise();
        ASSERT_TRUE(app.booted());
    }
    ASSERT_FALSE(printed.lines.empty());
    // print joins its six arguments with tabs. The vector (3, 4, 0) has length 5, and upper leaves
    // the ß as it is instead of widening it to two letters.
    EXPECT_EQ(printed.lines[0], "5\te0a48d0be9a7453f\tSTRAßE\ttrue\ttrue\ttrue");
}

// In the child that dies: the crash report's text goes to standard error as the box is shown, so the death test
// can match what the file holds.
void print_crash_report(const char *, const char *message, void *)
{
    // Without a report nothing is written, and the death test then fails for want of matching
    // text.
    if (CrashReport *report = get_crash_report()) {
        // Reads the report back from disk, so the tests match what really reached the file by the
        // time the box is shown.
        std::ifstream in(report->path());
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The labels "crash report: " and "box: " are part of the patterns in the death tests, so
        // change them together.
        std::fprintf(stderr, "crash report: %s\nbox: %s\n", text.c_str(), message);
    }
}

TEST(ScriptGameDeathTest, AScriptErrorWritesTheCrashReportAndEndsWithCodeOne)
{
    // In this style the child starts the test program afresh and runs this test up to the death
    // statement, instead of carrying on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *script;
        const char *expected; // in the crash report, then the box's text
    };
    // The expected texts are regular expressions, hence the escaped brackets around the stack
    // level, and ".*" bridges the rest of the report up to the box's text.
    const Case cases[] = {
        // An error raised in init: the message with its place, then the stack.
        {"function init() error('boom in init') end\n",
         "crash report: boot.lua:1: boom in init\n  \\[1\\].*box: The application must exit immediately."},
        // A boot script that does not compile fails its require.
        {"function init( end\n", "crash report: .*boot.lua:1: .*box: The application must exit immediately."},
        // A boot script without init: the missing function is named.
        {"function update() end\n", "crash report: Function not found: `init`.*box: The application must exit"},
    };
    for (const Case &c : cases) {
        // Fixture, presenter and application are all made in the child. If initialise returned
        // normally, the statement would finish without an exit and the test would fail.
        EXPECT_EXIT(
            {
                ApplicationFixture f;
                std::string settings = "boot_package = \"boot\"\nboot_script = \"boot\"\nwin32 = { crash_report = \"" +
                                       f.directory.path() + "/crash.txt\" }\n";
                f.write_script_game(settings, c.script);
                set_fatal_message_box_presenter(&print_crash_report, nullptr);
                Application app(f.options({"--no-rendering"}), make_default_game);
                app.initialise();
            },
            ::testing::ExitedWithCode(1), c.expected)
            << c.script;
    }
}

TEST(ScriptGameDeathTest, AMissingFunctionOrAFailingFinaliserEndsTheRunNamingTheFunction)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A finaliser that raises, reached by the engine's own collection step or its full collection at shutdown.
    const std::string failing_finaliser =
        "local function arm() local p = newproxy(true) getmetatable(p).__gc = function() error('boom in gc') end end\n";
    struct Case {
        std::string script;
        const char *expected; // in the crash report, then the box's text
    };
    // The first three scripts each lack one function, and the fourth has update as a number, whose
    // type the report must mention. Arming the finaliser in init leaves it to a collection during
    // the frames or at shutdown; arming it in shutdown leaves only the collection that follows.
    const Case cases[] = {
        {"function init() end function render() end function shutdown() end\n",
         "crash report: .*`update`.*box: The application must exit immediately."},
        {"function init() end function update() end function shutdown() end\n",
         "crash report: .*`render`.*box: The application must exit immediately."},
        {"function init() end function update() end function render() end\n",
         "crash report: .*`shutdown`.*box: The application must exit immediately."},
        {"update = 5 function init() end function render() end function shutdown() end\n",
         "crash report: .*`update`.*number.*box: The application must exit immediately."},
        {failing_finaliser + "function init() arm() end function update() end function render() end"
                             " function shutdown() end\n",
         "crash report: .*finaliser.*boot.lua:1: boom in gc\n.*boot.lua:1.*box: The application must exit"},
        {failing_finaliser + "function init() end function update() end function render() end"
                             " function shutdown() arm() end\n",
         "crash report: .*finaliser.*boot.lua:1: boom in gc\n.*boot.lua:1.*box: The application must exit"},
    };
    for (const Case &c : cases) {
        // The inner block destroys the application before std::exit(0), which would not run the
        // destructors of locals; the shutdown cases depend on that. A run that survives everything
        // exits with 0 and so fails the check for code 1.
        EXPECT_EXIT(
            {
                test::ScopedManualClock clock;
                ApplicationFixture f;
                std::string settings = "boot_package = \"boot\"\nboot_script = \"boot\"\nwin32 = { crash_report = \"" +
                                       f.directory.path() + "/crash.txt\" }\n";
                f.write_script_game(settings, c.script);
                set_fatal_message_box_presenter(&print_crash_report, nullptr);
                {
                    Application app(f.options({"--no-rendering"}), make_default_game);
                    app.initialise();
                    for (int frame = 0; frame < 3; ++frame) {
                        clock.advance_microseconds(20000);
                        // The answer is ignored: a script that is meant to fail here ends the
                        // process inside the call.
                        app.update();
                    }
                }
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), c.expected)
            << c.script;
    }
}

TEST(ScriptGameDeathTest, SettingsWithoutABootScriptEndTheRunNamingTheSetting)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The script has an init, so the absent setting is what must end the run. No presenter is
    // installed in this child, and the pattern is matched against what the engine itself writes to
    // standard error.
    EXPECT_EXIT(
        {
            ApplicationFixture f;
            f.write_script_game("boot_package = \"boot\"\n", "function init() end\n");
            Application app(f.options({"--no-rendering"}), make_default_game);
            app.initialise();
        },
        ::testing::ExitedWithCode(1), "\"boot_script\" is missing");
}

} // namespace
} // namespace ironfern::application_test
