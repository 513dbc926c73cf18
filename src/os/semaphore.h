// Counting semaphore for waking worker threads: release(n) adds n to the count, a wait takes one from it, blocking
// while it is 0. The count never exceeds the maximum given at creation (0x7fffffff unless chosen otherwise; an
// initial count above it is lowered to it); a release of 0, or one that would pass the maximum, fails and changes
// nothing. Any thread may release or wait; the owner destroys the semaphore once no thread waits on it any more.
// Time-outs are measured on the monotonic clock; a time-out of 0 only tries to take a count, with one atomic step
// and no system call, so callers may poll it in a short spin before they block.
#pragma once

#include <atomic>
#include <cstdint>

namespace ironfern {

class Semaphore {
public:
    static constexpr std::uint32_t DEFAULT_MAXIMUM_COUNT = 0x7fffffff;

    explicit Semaphore(std::uint32_t initial_count = 0, std::uint32_t maximum_count = DEFAULT_MAXIMUM_COUNT);
    ~Semaphore();
    Semaphore(const Semaphore &) = delete;
    Semaphore &operator=(const Semaphore &) = delete;

    // False, with the count unchanged, for 0 or when the count would pass the maximum.
    bool release(std::uint32_t count = 1);
    void wait();
    // True when a count was taken within the time-out.
    bool wait_timeout(std::uint32_t milliseconds);

    // Diagnostics, true when read and changing right after: the count, and the threads blocked in a wait.
    std::uint32_t count();
    std::uint32_t waiting_threads();

private:
    bool try_take();

    // The count in the low 32 bits (the word the kernel waits on), the threads blocked in a wait in the high 32:
    // one word, so a release adds its count and learns whether anyone sleeps in a single atomic step, and touches
    // nothing of the semaphore after the step that may let a waiter go on and destroy it (only the wake-up call,
    // which reads no memory of it).
    std::atomic<std::uint64_t> m_state;
    std::uint32_t m_maximum_count;
};

} // namespace ironfern
