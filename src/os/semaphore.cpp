#include "os/semaphore.h"

#include "os/deadline_internal.h"

#include <cerrno>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

// Built on a futex rather than a mutex and a condition variable: taking or adding counts is one atomic step and
// costs no system call while nobody sleeps, and a release of n is checked against the maximum and applied whole.

namespace ironfern {

namespace semaphore_detail {

constexpr std::uint64_t ONE_WAITER = std::uint64_t(1) << 32;
constexpr std::uint64_t COUNT_MASK = ONE_WAITER - 1;

// The count's half of the state word: the low 32 bits on a little-endian machine.
inline std::uint32_t *count_word(std::atomic<std::uint64_t> &state)
{
    static_assert(sizeof(std::atomic<std::uint64_t>) == sizeof(std::uint64_t));
    return reinterpret_cast<std::uint32_t *>(&state);
}

// Sleeps while the count is 0; an absolute monotonic deadline, or none. False only on time-out.
inline bool sleep_while_empty(std::atomic<std::uint64_t> &state, const timespec *deadline)
{
    const long rc = syscall(SYS_futex, count_word(state), FUTEX_WAIT_BITSET_PRIVATE, 0u, deadline, nullptr,
                            FUTEX_BITSET_MATCH_ANY);
    return !(rc == -1 && errno == ETIMEDOUT);
}

inline void wake(std::atomic<std::uint64_t> &state, std::uint32_t count)
{
    syscall(SYS_futex, count_word(state), FUTEX_WAKE_PRIVATE, count > INT_MAX ? INT_MAX : int(count), nullptr,
            nullptr, 0);
}

} // namespace semaphore_detail

Semaphore::Semaphore(std::uint32_t initial_count, std::uint32_t maximum_count)
    : m_state(initial_count <= maximum_count ? initial_count : maximum_count), m_maximum_count(maximum_count)
{
}

Semaphore::~Semaphore() = default;

bool Semaphore::release(std::uint32_t count)
{
    using namespace semaphore_detail;
    std::uint64_t state = m_state.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint32_t current = std::uint32_t(state & COUNT_MASK);
        if (count == 0 || count > m_maximum_count - current)
            return false;
        if (m_state.compare_exchange_weak(state, state + count, std::memory_order_seq_cst, std::memory_order_relaxed))
            break;
    }
    const std::uint32_t sleepers = std::uint32_t(state >> 32);
    if (sleepers > 0)
        wake(m_state, count < sleepers ? count : sleepers);
    return true;
}

bool Semaphore::try_take()
{
    std::uint64_t state = m_state.load(std::memory_order_relaxed);
    while ((state & semaphore_detail::COUNT_MASK) != 0)
        if (m_state.compare_exchange_weak(state, state - 1, std::memory_order_seq_cst, std::memory_order_relaxed))
            return true;
    return false;
}

void Semaphore::wait()
{
    using namespace semaphore_detail;
    if (try_take())
        return;
    // Registered as a sleeper before the count is looked at again, so a release either sees the sleeper and wakes
    // it, or comes first and is seen here; the kernel sleeps only while the count word is still 0.
    m_state.fetch_add(ONE_WAITER, std::memory_order_seq_cst);
    std::uint64_t state = m_state.load(std::memory_order_relaxed);
    for (;;) {
        if ((state & COUNT_MASK) != 0) {
            // Takes a count and leaves the sleepers in one step.
            if (m_state.compare_exchange_weak(state, state - ONE_WAITER - 1, std::memory_order_seq_cst,
                                              std::memory_order_relaxed))
                return;
            continue;
        }
        sleep_while_empty(m_state, nullptr);
        state = m_state.load(std::memory_order_relaxed);
    }
}

bool Semaphore::wait_timeout(std::uint32_t milliseconds)
{
    using namespace semaphore_detail;
    if (try_take())
        return true;
    if (milliseconds == 0)
        return false;
    const timespec deadline = os_detail::monotonic_deadline(milliseconds);
    m_state.fetch_add(ONE_WAITER, std::memory_order_seq_cst);
    std::uint64_t state = m_state.load(std::memory_order_relaxed);
    bool timed_out = false;
    for (;;) {
        if ((state & COUNT_MASK) != 0) {
            if (m_state.compare_exchange_weak(state, state - ONE_WAITER - 1, std::memory_order_seq_cst,
                                              std::memory_order_relaxed))
                return true;
            continue;
        }
        // One last look at the count after the time is up, as a fresh wait of 0 would take.
        if (timed_out)
            break;
        timed_out = !sleep_while_empty(m_state, &deadline);
        state = m_state.load(std::memory_order_relaxed);
    }
    m_state.fetch_sub(ONE_WAITER, std::memory_order_seq_cst);
    return false;
}

std::uint32_t Semaphore::count()
{
    return std::uint32_t(m_state.load(std::memory_order_acquire) & semaphore_detail::COUNT_MASK);
}

std::uint32_t Semaphore::waiting_threads()
{
    return std::uint32_t(m_state.load(std::memory_order_acquire) >> 32);
}

} // namespace ironfern
