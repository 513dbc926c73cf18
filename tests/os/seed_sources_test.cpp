/*
 * Takes two readings of the process, thread, clock and counter values and checks them against the
 * system's own answers, then checks that two random fills differ.
 */
#include "os/seed_sources.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ironfern {
namespace {

TEST(SeedSources, DescribeThisProcessAndNow)
{
    SeedSources first{};
    read_seed_sources(first);
    EXPECT_EQ(first.process_id, std::uint32_t(getpid()));
    EXPECT_EQ(first.thread_id, std::uint32_t(syscall(SYS_gettid)));
    EXPECT_GE(first.time.year, 2024);
    EXPECT_TRUE(first.time.month >= 1 && first.time.month <= 12);
    EXPECT_TRUE(first.time.day >= 1 && first.time.day <= 31);
    EXPECT_LE(first.time.day_of_week, 6);
    EXPECT_LE(first.time.millisecond, 999);
    SeedSources second{};
    read_seed_sources(second);
    // Strictly greater, so two readings in a row can be told apart.
    EXPECT_GT(second.counter, first.counter);
}

TEST(SeedSources, KernelRandomBytesDiffer)
{
    unsigned char a[64] = {};
    unsigned char b[64] = {};
    ASSERT_TRUE(read_system_random(a, sizeof a));
    ASSERT_TRUE(read_system_random(b, sizeof b));
    // Both buffers start as zeros, so a call that succeeded without writing would leave them
    // equal.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_TRUE(read_system_random(a, 0));
}

} // namespace
} // namespace ironfern
