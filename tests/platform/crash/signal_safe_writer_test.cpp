/*
 * Checks a buffered writer by pointing it at a real file and reading that file back. written_by
 * gives a callback a writer on a fresh file and returns what arrived, and the number and
 * long-output tests pass it lambdas without captures. The other tests open their own descriptors,
 * one of them invalid. Wherever a file is read back, the writer goes out of scope before its
 * descriptor is closed.
 */
#include "platform/crash/signal_safe_writer.h"

#include "support/temp_directory.h"

#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace ironfern::crash_test {

std::string written_by(void (*write)(SignalSafeWriter &out))
{
    test::TempDirectory directory;
    const std::string path = directory / "out.txt";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    {
        // Nothing here calls flush, so the tests rely on the writer's destructor to push out
        // buffered text while fd is still open.
        SignalSafeWriter out(fd);
        write(out);
    }
    close(fd);
    return directory.read("out.txt");
}

TEST(SignalSafeWriter, NumbersAreWrittenAsPrintfWould)
{
    struct Case {
        void (*write)(SignalSafeWriter &out);
        const char *expected;
    };
    const Case cases[] = {
        // Zero has one digit.
        {[](SignalSafeWriter &o) { o.decimal(0); }, "0"},
        {[](SignalSafeWriter &o) { o.decimal(UINT64_MAX); }, "18446744073709551615"},
        // The most negative value has no positive counterpart in i64.
        {[](SignalSafeWriter &o) { o.signed_decimal(INT64_MIN); }, "-9223372036854775808"},
        {[](SignalSafeWriter &o) { o.signed_decimal(-7); }, "-7"},
        // Hexadecimal keeps exactly the digits asked for.
        {[](SignalSafeWriter &o) { o.hex(0xdeadbeef, 8); }, "0xdeadbeef"},
        {[](SignalSafeWriter &o) { o.hex(0x1f); }, "0x000000000000001f"},
        {[](SignalSafeWriter &o) { o.hex(0x1234, 2); }, "0x34"},
        // Null text writes nothing.
        {[](SignalSafeWriter &o) { o.text(nullptr).text("a").text(""); }, "a"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(written_by(c.write), c.expected);
}

TEST(SignalSafeWriter, OutputLongerThanTheBufferArrivesWhole)
{
    const std::string text = written_by([](SignalSafeWriter &o) {
        for (int i = 0; i < 1000; ++i)
            o.decimal(u64(i % 10));
    });
    ASSERT_EQ(text.size(), 1000u);
    // The repeating digits give each position an expected value, so a chunk written out of order
    // shows up at its index even when the total length is right.
    for (size_t i = 0; i < text.size(); ++i)
        ASSERT_EQ(text[i], char('0' + i % 10)) << i;
}

TEST(SignalSafeWriter, WriteFailureIsRemembered)
{
    SignalSafeWriter out(-1);
    out.text("lost");
    // A text this short can sit in the buffer, so the flush forces the write to descriptor -1 that
    // has to fail.
    out.flush();
    EXPECT_TRUE(out.failed());
}

TEST(SignalSafeWriter, OutputFileCreatesMissingDirectoriesAndCopyCuts)
{
    test::TempDirectory directory;
    const std::string path = directory / "a/b/c/report.txt";
    int fd = open_output_file_signal_safe(path.c_str());
    ASSERT_GE(fd, 0);
    {
        SignalSafeWriter out(fd);
        out.text("hello");
    }
    close_file_signal_safe(fd);
    EXPECT_EQ(directory.read("a/b/c/report.txt"), "hello");
    EXPECT_EQ(open_output_file_signal_safe(""), -1);

    // Room for three characters and the terminator: "abcdef" is cut to "abc" and the result is 3,
    // the length without the terminator.
    char small[4];
    EXPECT_EQ(signal_safe_copy(small, sizeof small, "abcdef"), 3u);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(signal_safe_copy(small, sizeof small, nullptr), 0u);
    EXPECT_STREQ(small, "");
}

} // namespace ironfern::crash_test
