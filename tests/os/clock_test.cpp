/*
 * Checks the clock functions with a manual clock installed for a scope, where results are exact,
 * and with the system clock, where only lower bounds can be expected.
 */
#include "os/clock.h"

#include "support/manual_clock.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace clock_test {

TEST(Clock, AnInstalledClockServesEveryCallUntilItIsRemoved)
{
    {
        test::ScopedManualClock manual;
        EXPECT_EQ(&current_clock(), static_cast<Clock *>(&manual));
        const std::uint64_t start = performance_counter();
        sleep_milliseconds(250); // returns at once: the manual clock only moves
        // 250 ms make 250000 ticks, so the manual clock counts microseconds.
        EXPECT_EQ(performance_counter() - start, 250000u);
        EXPECT_DOUBLE_EQ(counter_seconds(start, performance_counter()), 0.25);
        EXPECT_EQ(counter_seconds(performance_counter(), start), 0.0); // never negative
        EXPECT_EQ(manual.sleeps(), 1u);
    }
    EXPECT_EQ(&current_clock(), &system_clock());
    EXPECT_EQ(performance_frequency(), 1000000000u);
}

TEST(Clock, TheSystemClockNeverRunsBackwardsAndSleepsAtLeastAsLongAsAsked)
{
    const std::uint64_t start = performance_counter();
    sleep_milliseconds(2);
    const std::uint64_t end = performance_counter();
    // The system clock counts nanoseconds, so 2 ms are 2000000 ticks; a sleep may last longer.
    EXPECT_GE(end - start, 2000000u);
}

} // namespace clock_test
} // namespace ironfern
