// A clock for tests that only moves when told to: sleeps advance it at once by their length and are counted, so
// retries and time-outs run without real waits. Installed for the lifetime of the object (ScopedManualClock).
#pragma once

#include "os/clock.h"

#include <atomic>
#include <cstdint>

namespace ironfern::test {

class ManualClock : public Clock {
public:
    static constexpr std::uint64_t FREQUENCY = 1000000; // microseconds

    std::uint64_t counter() override { return m_now.load(); }
    std::uint64_t frequency() override { return FREQUENCY; }
    void sleep_milliseconds(std::uint32_t milliseconds) override
    {
        m_sleeps.fetch_add(1);
        m_slept_ms.fetch_add(milliseconds);
        advance_microseconds(std::uint64_t(milliseconds) * 1000);
    }

    void advance_microseconds(std::uint64_t us) { m_now.fetch_add(us); }
    std::uint32_t sleeps() const { return m_sleeps.load(); }
    std::uint64_t slept_milliseconds() const { return m_slept_ms.load(); }

private:
    std::atomic<std::uint64_t> m_now{1000000};
    std::atomic<std::uint32_t> m_sleeps{0};
    std::atomic<std::uint64_t> m_slept_ms{0};
};

class ScopedManualClock : public ManualClock {
public:
    ScopedManualClock() { set_clock(this); }
    ~ScopedManualClock() override { set_clock(nullptr); }
};

} // namespace ironfern::test
