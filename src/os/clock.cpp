/*
 * Sends counter reads and sleeps through one atomic pointer to the installed clock, with a static
 * monotonic clock as the fallback while it is null. The pointer is looked up anew on each call, so
 * a swap takes effect from the next one. Thread CPU time bypasses it.
 */
#include "os/clock.h"
#include "os/deadline_internal.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace ironfern {

namespace clock_detail {

class MonotonicClock final : public Clock {
public:
    std::uint64_t counter() override
    {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return std::uint64_t(now.tv_sec) * 1000000000ull + std::uint64_t(now.tv_nsec);
    }

    std::uint64_t frequency() override { return 1000000000ull; }

    void sleep_milliseconds(std::uint32_t milliseconds) override
    {
        // An absolute deadline, so a signal arriving mid-sleep does not restart the whole wait.
        timespec deadline = os_detail::monotonic_deadline(milliseconds);
        // clock_nanosleep returns its error code and leaves errno alone, so the result itself is
        // compared.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
    }
};

MonotonicClock g_monotonic_clock;
std::atomic<Clock *> g_installed_clock{nullptr};

} // namespace clock_detail

Clock &system_clock()
{
    return clock_detail::g_monotonic_clock;
}

void set_clock(Clock *clock)
{
    // Pairs with the acquire load in current_clock: a thread that sees the pointer also sees the
    // clock object's earlier initialisation.
    clock_detail::g_installed_clock.store(clock, std::memory_order_release);
}

Clock &current_clock()
{
    Clock *clock = clock_detail::g_installed_clock.load(std::memory_order_acquire);
    return clock ? *clock : clock_detail::g_monotonic_clock;
}

std::uint64_t performance_counter()
{
    return current_clock().counter();
}

std::uint64_t performance_frequency()
{
    return current_clock().frequency();
}

void sleep_milliseconds(std::uint32_t milliseconds)
{
    current_clock().sleep_milliseconds(milliseconds);
}

double counter_seconds(std::uint64_t start, std::uint64_t end)
{
    // The subtraction is unsigned, so a reversed pair would wrap to a huge time without this test.
    if (end <= start)
        return 0.0;
    return double(end - start) / double(performance_frequency());
}

double thread_cpu_seconds()
{
    timespec now;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0)
        return 0.0;
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

} // namespace ironfern
