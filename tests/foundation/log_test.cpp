#include "foundation/log.h"

#include "foundation/id_string.h"
#include "foundation/temp_memory_pool.h"
#include "os/thread.h"
#include "support/test_allocator.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace ironfern {
namespace log_test {

// A text whose every stretch of a few characters is different, so a head or tail taken from the wrong place shows.
std::string numbered_text(u32 length)
{
    std::string s;
    s.reserve(length + 16);
    for (u32 i = 0; s.size() < length; ++i)
        s += std::to_string(i) + ",";
    s.resize(length);
    return s;
}

// The long-message rule written out independently of the formatter.
std::string expected_message(const std::string &text)
{
    if (text.size() < 2048)
        return text;
    if (text.size() >= 524288)
        return text.substr(0, 2047);
    return text.substr(0, 1008) + "\n\n[...]\n\n" + text.substr(text.size() - 1024);
}

// Scratch memory for the formatter's long path, as memory start-up would provide it.
class FormatMessage : public ::testing::Test {
protected:
    void SetUp() override { set_thread_temp_memory_sources(&m_pages, 64 * 1024, &m_pages); }
    void TearDown() override { destroy_thread_temp_memory_pools(); }
    test::TestAllocator m_pages;
};

TEST_F(FormatMessage, ShortTextsComeBackWholeLongOnesAsHeadAndTail)
{
    struct Case {
        u32 length;
    };
    const Case cases[] = {
        {0},      // empty
        {2047},   // the longest text a buffer holds
        {2048},   // the shortest text that is cut
        {4095},   // still fits the first scratch size
        {4096},   // needs the second
        {300000}, // deep into the growth
        {524287}, // the longest text scratch memory can measure out
        {524288}, // too long for scratch memory: plainly cut
        {600000}, // likewise
    };
    for (const Case &c : cases) {
        std::string text = numbered_text(c.length);
        std::string got = format_message("%s", text.c_str());
        EXPECT_EQ(got, expected_message(text)) << "length " << c.length;
        if (c.length >= 2048 && c.length < 524288) {
            EXPECT_EQ(got.size(), 2041u);
        }
    }
}

TEST_F(FormatMessage, LongTextIsCutWhenScratchMemoryIsRefused)
{
    std::string text = numbered_text(5000);
    m_pages.fail_nth(1);
    EXPECT_EQ(std::string(format_message("%s", text.c_str())), text.substr(0, 2047));
    EXPECT_EQ(std::string(format_message("%s", text.c_str())), expected_message(text));
}

TEST_F(FormatMessage, SeventeenthCallReusesTheFirstBuffer)
{
    std::vector<const char *> results;
    for (int i = 0; i < 17; ++i)
        results.push_back(format_message("message %d", i));
    for (int i = 1; i < 16; ++i)
        for (int j = 0; j < i; ++j)
            EXPECT_NE(results[i], results[j]) << i << " and " << j;
    EXPECT_EQ(results[16], results[0]);
    EXPECT_STREQ(results[0], "message 16");
    EXPECT_STREQ(results[15], "message 15"); // the 16 calls before it are all still intact
}

// Each thread logs messages built from its own number and id texts while the others do the same; the sink reads
// every text back as the threads' loggers hand it over. With buffers shared by all threads a text could be
// overwritten by another thread before the sink read it (ThreadSanitizer reports the race; the comparison sees
// the wrong text).
struct ThreadMessages {
    std::atomic<u32> wrong{0};
    std::atomic<u32> seen{0};
};

void check_thread_message(LogLevel, const char *, const char *text, void *user)
{
    auto &messages = *static_cast<ThreadMessages *>(user);
    unsigned thread = 0, call = 0;
    char id[32] = {};
    char expected[64];
    if (std::sscanf(text, "thread %u call %u %31s", &thread, &call, id) == 3) {
        const u64 value = u64(thread) << 32 | call;
        std::snprintf(expected, sizeof expected, "thread %u call %u %s", thread, call,
                      format_id64(IdString64::from_id(value)));
        if (std::strcmp(text, expected) != 0)
            messages.wrong.fetch_add(1, std::memory_order_relaxed);
    } else {
        messages.wrong.fetch_add(1, std::memory_order_relaxed);
    }
    messages.seen.fetch_add(1, std::memory_order_relaxed);
}

TEST(FormatMessageThreads, EachThreadsMessagesStayIntactWhileEightThreadsLog)
{
    constexpr u32 THREADS = 8;
    constexpr u32 CALLS = 2000;
    ThreadMessages messages;
    set_log_sink(check_thread_message, &messages);
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (u32 t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (u32 i = 0; i < CALLS; ++i)
                log_warning("ResourceManager", format_message("thread %u call %u %s", t, i,
                                                              format_id64(IdString64::from_id(u64(t) << 32 | i))));
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    set_log_sink(nullptr, nullptr);
    EXPECT_EQ(messages.seen.load(), THREADS * CALLS);
    EXPECT_EQ(messages.wrong.load(), 0u);
}

TEST(FormatMessageThreads, AThreadsRingIsItsOwn)
{
    // Sixteen texts of this thread stay intact however many messages another thread formats meanwhile.
    const char *mine[16];
    for (int i = 0; i < 16; ++i)
        mine[i] = format_message("mine %d", i);
    std::thread other([] {
        for (int i = 0; i < 100; ++i)
            format_message("other %d", i);
    });
    other.join();
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(std::string(mine[i]), "mine " + std::to_string(i));
    EXPECT_EQ(format_message("again"), mine[0]);
}

TEST(FormatMessageThreads, AThreadWithTheSmallestStackHasItsBuffersToo)
{
    // The buffers are thread-local storage, which Linux keeps on the thread's stack: the smallest stack a caller may
    // ask for must still start and format.
    struct Run {
        std::atomic<bool> formatted{false};
    } run;
    const StartedThread started = start_thread(
        [](void *argument) {
            static_cast<Run *>(argument)->formatted = std::string(format_message("small %d", 1)) == "small 1";
        },
        nullptr, &run, THREAD_PRIORITY_NORMAL, 1);
    ASSERT_NE(started.thread_id, 0u) << "error " << started.error;
    wait_thread(started.handle);
    EXPECT_TRUE(run.formatted.load());
}

TEST(FormatMessageWithoutMemory, LongTextIsCutBeforeMemoryStartUp)
{
    std::string text = numbered_text(3000);
    EXPECT_EQ(std::string(format_message("%s", text.c_str())), text.substr(0, 2047));
}

struct LogRecord {
    LogLevel level;
    std::string category;
    std::string text;
};

void record_message(LogLevel level, const char *category, const char *text, void *user)
{
    static_cast<std::vector<LogRecord> *>(user)->push_back({level, category, text});
}

class LogSinks : public ::testing::Test {
protected:
    void SetUp() override { set_log_sink(record_message, &m_records); }
    void TearDown() override
    {
        set_log_sink(nullptr, nullptr);
        set_log_silenced(false);
    }
    std::vector<LogRecord> m_records;
};

TEST_F(LogSinks, EachLevelReachesTheSinkWithItsCategoryUntilSilenced)
{
    log_info("Application", "starting");
    log_warning("ApplicationOptions", "Use double dash (`--`) for command line parameters");
    log_error("Save", "100% broken %s %n"); // a text with format characters is passed through untouched
    ASSERT_EQ(m_records.size(), 3u);
    EXPECT_EQ(m_records[0].level, LogLevel::Info);
    EXPECT_EQ(m_records[1].level, LogLevel::Warning);
    EXPECT_EQ(m_records[1].category, "ApplicationOptions");
    EXPECT_EQ(m_records[2].level, LogLevel::Error);
    EXPECT_EQ(m_records[2].text, "100% broken %s %n");

    set_log_silenced(true);
    log_error("Save", "lost on purpose");
    EXPECT_EQ(m_records.size(), 3u);
}

TEST(LogStreams, DefaultSinkConsoleAndStdStreamsWriteWhereExpected)
{
    ::testing::internal::CaptureStderr();
    log_error("ResourceManager", "missing \"unit\"");
    print_to_std_stream(2, "%s:%d\n", "stderr", 2);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[ResourceManager] error: missing \"unit\"\nstderr:2\n");

    ::testing::internal::CaptureStdout();
    console_print("console line", -1);
    print_to_std_stream(1, "%s\n", "stdout");
    set_log_silenced(true);
    console_print("silenced", -1);
    print_to_std_stream(1, "%s\n", "never silenced");
    set_log_silenced(false);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "console line\nstdout\nnever silenced\n");
}

void say_goodbye_at_exit()
{
    std::fputs("exit handlers ran\n", stderr);
}

TEST(FatalExit, EndsTheProcessWithCodeOneThroughExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(say_goodbye_at_exit);
            fatal_exit();
        },
        ::testing::ExitedWithCode(1), "exit handlers ran");
}

} // namespace log_test
} // namespace ironfern
