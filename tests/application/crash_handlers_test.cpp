/*
 * Checks what a dying process leaves behind. A crash must leave a dump and a crash report that
 * names it, then end by its own signal; a fatal error must leave a report without a dump and exit
 * with code 1. These cases run in a child process through EXPECT_EXIT, so reports, handlers and
 * presenter set there do not reach the test process, which afterwards reads the files from the
 * temporary directory. The last test works in the test process itself and therefore puts back the
 * build id and the handlers.
 */
#include "application/crash_handlers.h"
#include "application/crash_report.h"
#include "application/fatal_error_box.h"
#include "application/system_report.h"
#include "platform/crash/crash_dump_writer.h"
#include "platform/crash/crash_signals.h"
#include "platform/crash/fatal_message_box.h"

#include "support/temp_directory.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ironfern::application_test {

// Provokes a real pure virtual call. While this constructor runs, the object's virtual table is
// still that of PureBase, where pure() has no body, so the override in PureDerived is not reached.
// The detour through call_pure keeps the call virtual; called directly in the constructor, pure()
// could be bound at compile time and fail to link.
struct PureBase {
    PureBase() { call_pure(this); }
    virtual ~PureBase() = default;
    virtual void pure() = 0;
    // Called from the constructor, when the object is still only a PureBase.
    static void call_pure(PureBase *self) { self->pure(); }
};
struct PureDerived : PureBase {
    void pure() override {}
};

// What the engine does at start-up before anything can crash: the system report, the crash report over it, the
// build id, the dump directory and the handlers.
void start_up_crash_handling(const test::TempDirectory &directory)
{
    create_system_report(false);
    // The system report must exist by now, because its text is handed over here as what follows
    // the crash message.
    create_crash_report((directory / "reports/crash.txt").c_str(), system_report_text());
    set_crash_dump_build_id(77);
    set_crash_dump_directory(directory.path().c_str());
    // Exit code 3 matches neither the expected signals nor the expected code 1, so a failed
    // installation cannot pass for the awaited death.
    if (!install_crash_handlers())
        std::_Exit(3);
}

std::string only_dump(const test::TempDirectory &directory)
{
    std::vector<std::string> dumps;
    for (const auto &entry : std::filesystem::directory_iterator(directory.path())) {
        if (entry.path().extension() == ".dmp")
            dumps.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(dumps.size(), 1u);
    // The count check above does not stop the test, so an empty result must not be indexed.
    return dumps.empty() ? std::string() : dumps[0];
}

TEST(CrashHandlersDeathTest, CrashLeavesDumpAndCrashReportThenDiesOfItsSignal)
{
    struct Case {
        const char *name;
        void (*crash)();
        int signal;
        const char *comment;
    };
    const Case cases[] = {
        // An invalid access carries no comment.
        {"segfault", [] { raise_access_violation(); }, SIGSEGV, ""},
        // A pure virtual call is labelled, then faults like an invalid access.
        {"pure call", [] { PureDerived object; }, SIGSEGV, "purecall"},
        // abort() is labelled "signal" and ends by SIGABRT.
        {"abort", [] { std::abort(); }, SIGABRT, "signal"},
    };
    for (const Case &c : cases) {
        // A new directory for each case, so that only_dump does not count the dumps of earlier
        // cases.
        test::TempDirectory directory;
        EXPECT_EXIT(
            {
                start_up_crash_handling(directory);
                c.crash();
            },
            ::testing::KilledBySignal(c.signal), "")
            << c.name;
        const std::string dump_name = only_dump(directory);
        const std::string dump = directory.read(dump_name);
        // The line feed after the comment makes the match exact: for the segfault the comment line
        // must be empty.
        EXPECT_NE(dump.find("build id: 77\ncomment: " + std::string(c.comment) + "\n"), std::string::npos)
            << c.name << "\n"
            << dump;
        const std::string report = directory.read("reports/crash.txt");
        const std::string head = "Crash: " + std::string(crash_signal_name(c.signal)) + " (signal " +
                                 std::to_string(c.signal) + ")\nDump: " + (directory / dump_name) + "\n--- CPU\n";
        // rfind from position 0 finds the text only at the very start, so the crash lines must
        // come before the system report.
        EXPECT_EQ(report.rfind(head, 0), 0u) << c.name << "\n" << report;
        EXPECT_NE(report.find("--- Network\n"), std::string::npos);
        // Compares everything up to the end of the file, so a report that is cut short or followed
        // by more text fails.
        EXPECT_EQ(report.substr(report.find("--- Input\n")), "--- Input\nNo input devices detected.\n");
    }
}

TEST(CrashHandlersDeathTest, FatalErrorExitsWithOneAndKeepsOnlyTheFirstMessage)
{
    test::TempDirectory directory;
    EXPECT_EXIT(
        {
            start_up_crash_handling(directory);
            write_crash_report("Corrupt game data in block: 1, size: 2.\n");
            write_crash_report("The second error.\n");
            fatal_error_box("Corrupt game data in block: %d, size: %d.", 1, 2);
        },
        ::testing::ExitedWithCode(1), "Fatal Error!: Corrupt game data in block: 1, size: 2\\.");
    const std::string report = directory.read("reports/crash.txt");
    EXPECT_EQ(report.rfind("Corrupt game data in block: 1, size: 2.\n--- CPU\n", 0), 0u) << report;
    EXPECT_EQ(report.find("second"), std::string::npos);
    EXPECT_EQ(report.find("Crash:"), std::string::npos) << "a fatal error is no crash";
    for (const auto &entry : std::filesystem::directory_iterator(directory.path()))
        EXPECT_NE(entry.path().extension(), ".dmp") << "no dump for a fatal error";
}

TEST(CrashHandlersDeathTest, FatalErrorBoxShowsTheWholeMessageThroughThePresenter)
{
    EXPECT_EXIT(
        {
            set_fatal_message_box_presenter(
                [](const char *caption, const char *message, void *) {
                    // The box must get every character, not a head and tail.
                    const std::string text = message;
                    // The message is 5000 x's and " tail", 5005 characters; the length and the
                    // last four together show that nothing was cut.
                    std::fprintf(stderr, "presented [%s] %zu %s\n", caption, text.size(),
                                 text.substr(text.size() - 4).c_str());
                },
                nullptr);
            const std::string trace(5000, 'x');
            fatal_error_box("%s tail", trace.c_str());
        },
        ::testing::ExitedWithCode(1), "presented \\[Fatal Error!\\] 5005 tail");
}

TEST(CrashHandlers, InstallAndRemoveSetTheBuildIdAndHandlers)
{
    EXPECT_EQ(crash_dump_build_id(), 0u);
    set_crash_dump_build_id(12);
    EXPECT_EQ(crash_dump_build_id(), 12u);
    set_crash_dump_build_id(0);
    struct sigaction before = {};
    sigaction(SIGABRT, nullptr, &before);
    ASSERT_TRUE(install_crash_handlers());
    struct sigaction during = {};
    sigaction(SIGABRT, nullptr, &during);
    // SA_SIGINFO marks a handler that also receives the details of the signal, so the flag shows
    // that SIGABRT is now handled that way.
    EXPECT_TRUE(during.sa_flags & SA_SIGINFO);
    remove_crash_handlers();
    struct sigaction after = {};
    sigaction(SIGABRT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

} // namespace ironfern::application_test
