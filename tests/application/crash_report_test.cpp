/*
 * Checks the one crash report a process holds: it is created with a path and an extra text, takes
 * the first message written, and ignores later ones until it is destroyed and created again. The
 * tests read the resulting file back, also after eight threads wrote at once and after a write
 * that could not succeed. Since the report is global, a test that creates one destroys it at the
 * end.
 */
#include "application/crash_report.h"

#include "foundation/log.h"
#include "support/temp_directory.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ironfern::application_test {

// Collects "category: text" of every error logged while it lives.
class ErrorRecorder {
public:
    // The log sink is global and keeps a pointer to this object, so only one recorder can be in
    // use at a time, and the destructor must unset the sink.
    ErrorRecorder() { set_log_sink(&ErrorRecorder::record, this); }
    ~ErrorRecorder() { set_log_sink(nullptr, nullptr); }
    std::vector<std::string> errors()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }

private:
    // Static because the sink is a plain function; user brings the recorder back. The lock lets
    // messages come from several threads.
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        auto &self = *static_cast<ErrorRecorder *>(user);
        std::lock_guard<std::mutex> lock(self.m_mutex);
        if (level == LogLevel::Error)
            self.m_errors.push_back(std::string(category) + ": " + text);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_errors;
};

TEST(CrashReport, WithoutAPathThereIsNoReport)
{
    // The cast gives both elements the same type; a bare nullptr beside "" would leave the list's
    // type undeduced.
    for (const char *path : {static_cast<const char *>(nullptr), ""}) {
        create_crash_report(path, "extra");
        EXPECT_FALSE(has_crash_report());
        EXPECT_EQ(get_crash_report(), nullptr);
        write_crash_report("ignored");
    }
}

TEST(CrashReport, OnlyTheFirstMessageIsWrittenFollowedByTheExtraText)
{
    test::TempDirectory directory;
    const std::string path = directory / "missing/dirs/crash.txt";
    create_crash_report(path.c_str(), "--- CPU\nreport\n");
    ASSERT_TRUE(has_crash_report());
    EXPECT_STREQ(get_crash_report()->path(), path.c_str());
    EXPECT_FALSE(get_crash_report()->written());

    write_crash_report("Corrupt game data in block: 3, size: 10.\n");
    write_crash_report("second fatal error\n");
    EXPECT_TRUE(get_crash_report()->written());
    // The extra text follows without a separator: the line break between them is the message's
    // own.
    EXPECT_EQ(directory.read("missing/dirs/crash.txt"), "Corrupt game data in block: 3, size: 10.\n--- CPU\nreport\n");

    destroy_crash_report();
    EXPECT_FALSE(has_crash_report());
    EXPECT_EQ(get_crash_report(), nullptr);
    write_crash_report("after destroy");
    EXPECT_EQ(directory.read("missing/dirs/crash.txt"), "Corrupt game data in block: 3, size: 10.\n--- CPU\nreport\n");
}

TEST(CrashReport, SimultaneousFirstWritesLeaveOneWholeMessage)
{
    test::TempDirectory directory;
    const std::string path = directory / "crash.txt";
    // Long messages make an interleaving of two writers visible.
    std::vector<std::string> messages;
    for (char c = 'a'; c < 'a' + 8; ++c)
        messages.push_back(std::string(100000, c) + "\n");
    for (int round = 0; round < 5; ++round) {
        create_crash_report(path.c_str(), "EXTRA");
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (const std::string &message : messages) {
            threads.emplace_back([&] {
                ready.fetch_add(1);
                // Holds each thread until all eight have started, so that their writes compete for
                // being the first.
                while (ready.load() < int(messages.size())) {
                }
                write_crash_report(message.c_str());
            });
        }
        for (auto &t : threads)
            t.join();
        const std::string written = directory.read("crash.txt");
        bool one_of = false;
        // A whole result is 100,001 bytes of one message and the 5 of EXTRA; a mixture of two
        // writers equals none of the candidates.
        for (const std::string &message : messages)
            one_of |= written == message + "EXTRA";
        EXPECT_TRUE(one_of) << "round " << round << ": " << written.size() << " bytes";
        destroy_crash_report();
    }
}

TEST(CrashReport, UnwritableFileIsLoggedAndStillCountsAsTheWrite)
{
    test::TempDirectory directory;
    // A directory stands where the file should go, so opening it for writing fails.
    directory.make_directory("taken");
    ErrorRecorder recorder;
    create_crash_report((directory / "taken").c_str(), nullptr);
    EXPECT_STREQ(get_crash_report()->extra_text(), "");
    write_crash_report("message");
    EXPECT_TRUE(get_crash_report()->written());
    const std::vector<std::string> errors = recorder.errors();
    ASSERT_FALSE(errors.empty());
    // Only the start of the message is compared, which leaves open what follows the path.
    EXPECT_EQ(errors.back().rfind("CrashReport: Could not write the crash report \"" + (directory / "taken"), 0), 0u)
        << errors.back();
    destroy_crash_report();
}

} // namespace ironfern::application_test
