/*
 * Checks what happens when a process dies: the signal handlers call a filter, the filter writes a
 * dump, and the process still ends by the signal that struck it. Crashes happen in the child
 * processes of GoogleTest's death tests, and the parent then reads the dump files they left
 * behind. The remaining tests run in the test process itself and check the installed dispositions
 * and the dump's path. Directory and comment are set before the handlers are installed, so they
 * are ready for the first fault.
 */
#include "platform/crash/crash_dump_writer.h"
#include "platform/crash/crash_signals.h"

#include "support/temp_directory.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ironfern::crash_test {

// The filter of these tests: the dump with a fixed build id, as the engine's own filter writes it.
void dump_filter(const CrashSignal &signal)
{
    // An arbitrary build id that the test looks for in the text of the dump.
    write_crash_dump(signal, 4242);
}

// The dumps a child left in directory.
std::vector<std::string> dumps_in(const test::TempDirectory &directory)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(directory.path()))
        names.push_back(entry.path().filename().string());
    return names;
}

// Runs in the child of a death test. If installing fails it leaves with code 3, which the parent
// cannot mistake for death by a signal.
void install_and(const std::string &directory, const char *comment, void (*crash)())
{
    set_crash_dump_directory(directory.c_str());
    set_crash_dump_comment(comment);
    if (!install_crash_signal_handlers(&dump_filter))
        std::_Exit(3);
    crash();
}

TEST(CrashSignalsDeathTest, FaultLeavesADumpAndEndsByTheSameSignal)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer handles fatal signals itself";
#endif
    struct Case {
        int signal;
        const char *name;
        void (*crash)();
    };
    const Case cases[] = {
        // A real invalid access: the frame walk starts in raise_access_violation.
        {SIGSEGV, "SIGSEGV", [] { raise_access_violation(); }},
        {SIGABRT, "SIGABRT", [] { std::abort(); }},
        {SIGBUS, "SIGBUS", [] { raise(SIGBUS); }},
        {SIGILL, "SIGILL", [] { raise(SIGILL); }},
        {SIGFPE, "SIGFPE", [] { raise(SIGFPE); }},
    };
    for (const Case &c : cases) {
        // A new directory for each signal, so that exactly one dump can be expected in it.
        test::TempDirectory directory;
        EXPECT_EXIT(install_and(directory.path(), "unit test", c.crash), ::testing::KilledBySignal(c.signal), "")
            << c.name;
        const std::vector<std::string> names = dumps_in(directory);
        ASSERT_EQ(names.size(), 1u) << c.name;
        EXPECT_EQ(names[0].rfind("crash_", 0), 0u) << names[0];
        EXPECT_EQ(names[0].substr(names[0].size() - 4), ".dmp") << names[0];
        const std::string dump = directory.read(names[0]);
        EXPECT_NE(dump.find("signal: " + std::to_string(c.signal) + " (" + c.name + ")\n"), std::string::npos)
            << dump;
        EXPECT_NE(dump.find("build id: 4242\n"), std::string::npos);
        EXPECT_NE(dump.find("comment: unit test\n"), std::string::npos);
        EXPECT_NE(dump.find("registers:\n  rip 0x"), std::string::npos) << dump;
        // At least the faulting frame and one caller, found through the frame pointers.
        const size_t stack = dump.find("stack:\n  #0 0x");
        ASSERT_NE(stack, std::string::npos) << dump;
        // The 7 skips the heading with its newline. The 24 skips the first frame's line: 7
        // characters up to 0x, 16 hex digits and a newline.
        EXPECT_EQ(dump.compare(stack + 7 + 24, 7, "  #1 0x"), 0) << dump;
        // Frames of code built without frame pointers (the C library) are found among the raw stack words.
        EXPECT_NE(dump.find("stack memory:\n  0x"), std::string::npos) << dump;
        // The test program itself is among the executable mappings.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        EXPECT_NE(dump.find("modules:\n"), std::string::npos);
        EXPECT_NE(dump.find(self), std::string::npos) << dump;
        // The closing line comes last, so its presence shows that the dump was written to its end.
        EXPECT_EQ(dump.substr(dump.size() - 4), "end\n");
    }
}

// The filter faults again while the first fault is being handled. The process must then die by
// SIGSEGV instead of entering the filter over and over, and as this filter writes nothing, the
// directory stays empty.
TEST(CrashSignalsDeathTest, FaultInsideTheFilterEndsTheProcessWithoutLooping)
{
    test::TempDirectory directory;
    EXPECT_EXIT(
        {
            set_crash_dump_directory(directory.path().c_str());
            install_crash_signal_handlers([](const CrashSignal &) { raise_access_violation(); });
            raise_access_violation();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_TRUE(dumps_in(directory).empty());
}

TEST(CrashSignalsDeathTest, PureCallHandlerReplacesTheRuntimeMessage)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer handles fatal signals itself";
#endif
    struct Base {
        // While Base is being constructed the object is not yet a Derived, so the override is out
        // of reach. Calling through a pointer in another function makes it a virtual call that
        // ends in the pure entry.
        Base() { call_through(this); }
        virtual ~Base() = default;
        virtual void pure() = 0;
        static void call_through(Base *self) { self->pure(); }
    };
    struct Derived : Base {
        void pure() override {}
    };
    EXPECT_EXIT(
        {
            set_pure_call_handler([] {
                std::fputs("our pure call handler\n", stderr);
                // The handler ends the process itself, with a code the parent can tell from an
                // abort.
                std::_Exit(7);
            });
            Derived d;
        },
        ::testing::ExitedWithCode(7), "our pure call handler");
    // Without a handler the runtime's behaviour: a message and abort.
    EXPECT_EXIT(
        {
            set_pure_call_handler(nullptr);
            Derived d;
        },
        ::testing::KilledBySignal(SIGABRT), "pure virtual method called");
}

TEST(CrashSignals, RemovePutsBackThePreviousDispositions)
{
    struct sigaction before = {};
    // A null new action only reads the current disposition and changes nothing.
    sigaction(SIGSEGV, nullptr, &before);
    ASSERT_TRUE(install_crash_signal_handlers(&dump_filter));
    struct sigaction during = {};
    sigaction(SIGSEGV, nullptr, &during);
    EXPECT_NE(during.sa_sigaction, before.sa_sigaction);
    // A handler on its own stack can run even when the fault was an overflow of the normal one.
    EXPECT_TRUE(during.sa_flags & SA_ONSTACK);
    stack_t alternate = {};
    sigaltstack(nullptr, &alternate);
    EXPECT_FALSE(alternate.ss_flags & SS_DISABLE);
    EXPECT_GE(alternate.ss_size, 64u * 1024u);

    remove_crash_signal_handlers();
    struct sigaction after = {};
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
}

TEST(CrashSignals, DumpDirectoryTooLongIsRefusedAndNoDebuggerIsSeen)
{
    ASSERT_TRUE(set_crash_dump_directory("/tmp/dumps"));
    // As long as the whole path may be, which leaves no room for the file name.
    const std::string long_directory(CRASH_DUMP_PATH_CAPACITY, 'd');
    EXPECT_FALSE(set_crash_dump_directory(long_directory.c_str()));
    // The refused call must leave the earlier directory in force.
    EXPECT_EQ(std::string(crash_dump_path()), "/tmp/dumps/crash_" + std::to_string(getpid()) + ".dmp");
    // Null goes back to a bare file name, relative to the working directory.
    ASSERT_TRUE(set_crash_dump_directory(nullptr));
    EXPECT_EQ(std::string(crash_dump_path()), "crash_" + std::to_string(getpid()) + ".dmp");
    EXPECT_FALSE(debugger_attached_signal_safe());
}

} // namespace ironfern::crash_test
