/*
 * Checks the options that are answered before the application starts, by their printed text, exit
 * code and message boxes, and then the version strings and the conversion of argv. The fixture
 * swaps the fatal message box for a recorder that also releases the hold, so a held run can finish
 * unattended. The release flag is global and stays set, so it must be cleared before each run.
 */
#include "application/application_run.h"

#include "application/application.h"
#include "application/application_options.h"
#include "foundation/memory.h"
#include "platform/crash/fatal_message_box.h"
#include "support/manual_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ironfern::application_test {
namespace {

struct Box {
    std::string caption, message;
};

// Records each box; "closing" it lets the hold go on, as a developer who attached a debugger would.
void record_box(const char *caption, const char *message, void *user)
{
    static_cast<std::vector<Box> *>(user)->push_back({caption, message});
    hold_released = 1;
}

// The presenter keeps a pointer to the boxes member, so it is installed for the length of one test
// and removed before the fixture is destroyed.
class ImmediateOptionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hold_released = 0;
        set_fatal_message_box_presenter(record_box, &boxes);
    }
    void TearDown() override { set_fatal_message_box_presenter(nullptr, nullptr); }

    // Parses first and captures afterwards, so out_stdout holds just what run_immediate_options
    // prints. The arguments come by value because the program name is inserted in front.
    ImmediateResult run(std::vector<const char *> args, std::string &out_stdout)
    {
        args.insert(args.begin(), "ironfern");
        ApplicationOptions options;
        parse_application_options(options, u32(args.size()), const_cast<char **>(args.data()));
        ::testing::internal::CaptureStdout();
        ImmediateResult result = run_immediate_options(options);
        out_stdout = ::testing::internal::GetCapturedStdout();
        return result;
    }

    test::ScopedManualClock clock;
    std::vector<Box> boxes;
};

TEST_F(ImmediateOptionsTest, EachOptionAnswersWithItsTextAndCode)
{
    // An empty revision is printed as "Unknown", so the expected text follows whichever kind of
    // build runs the test.
    std::string revision = Application::source_revision()[0] ? Application::source_revision() : "Unknown";
    struct Case {
        std::vector<const char *> args;
        ImmediateResult result;
        std::string output;
        u32 boxes;
    };
    // The stop flag tells whether the program should end here. A hold alone shows its box and
    // still lets the application run, so it gives {false, 0} with one box.
    const Case cases[] = {
        // The version wins over everything and shows no box.
        {{"--version", "--hold", "--run-unit-tests"}, {true, 0}, "Version: " + revision + "\n", 0},
        // The hold box comes first, then the unit-test answer.
        {{"--hold", "--run-unit-tests"}, {true, -1}, "Engine not built with unit test support.\n", 1},
        {{"--run-unit-tests"}, {true, -1}, "Engine not built with unit test support.\n", 0},
        // Nothing immediate: the Application runs.
        {{"--hold"}, {false, 0}, "", 1},
        {{}, {false, 0}, "", 0},
    };
    for (const Case &c : cases) {
        // SetUp runs once for the test, not for each row, so boxes and the release flag are reset
        // here. A flag left at 1 would mean the next hold starts already released.
        boxes.clear();
        hold_released = 0;
        std::string output;
        ImmediateResult result = run(c.args, output);
        EXPECT_EQ(result.stop, c.result.stop) << output;
        EXPECT_EQ(result.exit_code, c.result.exit_code) << output;
        EXPECT_EQ(output, c.output);
        // Stops the test on a wrong count, because boxes[0] is read next.
        ASSERT_EQ(boxes.size(), c.boxes);
        if (c.boxes) {
            EXPECT_EQ(boxes[0].caption, "Waiting for Debugger");
            EXPECT_EQ(boxes[0].message,
                      "Attach to process " + std::to_string(getpid()) + " then click OK to escape hold");
        }
    }
}

TEST(ApplicationVersion, TheRevisionIsFortyHexadecimalDigitsOrNone)
{
    std::string revision = Application::source_revision();
    if (!revision.empty()) {
        EXPECT_EQ(revision.size(), 40u);
        EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with "Release (".
    EXPECT_EQ(std::string(Application::build_configuration()).rfind("Release (", 0), 0u);
}

// The terminator counts only when there is text: the empty argument has size 0, while the last has
// 1 + 2 + 1 + 2 = 6 bytes of UTF-8 plus the terminator, which makes 7.
TEST(CommandLineArguments, EveryArgumentBecomesOneString)
{
    const char *argv[] = {"/usr/bin/ironfern", "", "--data-dir", "d\xc3\xa9j\xc3\xa0"};
    Array<DynamicString> arguments(*default_allocator());
    command_line_arguments(4, const_cast<char **>(argv), arguments);
    ASSERT_EQ(arguments.size(), 4u);
    EXPECT_STREQ(arguments[0].c_str(), "/usr/bin/ironfern");
    EXPECT_EQ(arguments[1].size(), 0u) << "an empty argument is an empty string";
    EXPECT_STREQ(arguments[3].c_str(), "d\xc3\xa9j\xc3\xa0");
    EXPECT_EQ(arguments[3].size(), 7u) << "the size counts the terminator";
}

} // namespace
} // namespace ironfern::application_test
