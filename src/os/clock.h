// The process's one clock: the performance counter and sleeps. Time-outs, retries and throttles read and wait
// through it, so a test can install a replacement (ManualClock in tests/support) and run them without real waits.
// The system clock counts nanoseconds on CLOCK_MONOTONIC and sleeps with clock_nanosleep.
// Every function may be called from any thread. set_clock is meant for tests: install a clock before the code
// under test starts and restore it after it has finished; the clock object must outlive its use.
// Nothing here fails: an interrupted sleep resumes until its time is up.
#pragma once

#include <cstdint>

namespace ironfern {

class Clock {
public:
    virtual ~Clock() = default;
    // Ticks of a monotonic counter, frequency() ticks per second.
    virtual std::uint64_t counter() = 0;
    virtual std::uint64_t frequency() = 0;
    virtual void sleep_milliseconds(std::uint32_t milliseconds) = 0;
};

// The real clock of the system.
Clock &system_clock();
// Makes clock the one every function below uses; nullptr restores the system clock.
void set_clock(Clock *clock);
Clock &current_clock();

std::uint64_t performance_counter();
std::uint64_t performance_frequency();
void sleep_milliseconds(std::uint32_t milliseconds);
// Seconds between two counter values of the current clock (0 when end is before start).
double counter_seconds(std::uint64_t start, std::uint64_t end);
// Seconds of CPU time the calling thread has used so far. Not the replaceable clock: for reports that tell a
// thread's own work from the time it waited or stood preempted.
double thread_cpu_seconds();

} // namespace ironfern
