#include "os/critical_section.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ironfern {

namespace critical_section_detail {

// Tells the core that this is a spin-wait, so the other hyper-thread runs and the loop does not flood the memory
// bus with requests for the lock's cache line.
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A per-thread identity that costs no system call: the address of a thread-local byte is distinct for every live
// thread and never 0.
inline uintptr_t current_thread_tag()
{
    static thread_local char tag;
    return reinterpret_cast<uintptr_t>(&tag);
}

inline void futex_wait(std::atomic<uint32_t> &word, uint32_t expected)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

inline void futex_wake_one(std::atomic<uint32_t> &word)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace critical_section_detail

CriticalSection::CriticalSection(unsigned spin_count) : m_spin_count(spin_count) {}

CriticalSection::~CriticalSection() = default;

void CriticalSection::enter()
{
    // The uncontended case, by far the most common: one atomic exchange on the lock's own cache line, no call
    // into the threads library or the kernel. It comes before the re-entry test: a free lock has no owner, and
    // reading the owner first would fetch the line shared, then again to write it, when another core had it.
    uint32_t expected = 0;
    if (!m_state.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        if (m_owner.load(std::memory_order_relaxed) == critical_section_detail::current_thread_tag()) {
            ++m_depth;
            return;
        }
        enter_contended();
    }
    m_owner.store(critical_section_detail::current_thread_tag(), std::memory_order_relaxed);
    m_depth = 1;
}

void CriticalSection::enter_contended()
{
    // The spin count is a budget of pause instructions: a lock held for a few instructions is caught without a sleep
    // in the kernel. The gap between looks at the lock doubles up to a cap, so waiters are not all re-reading its
    // line when the owner leaves. The cap is small: a pause can take 20 ns, and a gap of 256 left the lock free for
    // up to 5 us before a waiter looked again, longer than a whole queue of tagged-heap calls. A waiter that gets in
    // between two calls of one owner (a frame's end is several in a row) moves the lock and its tables to another
    // core, but that costs far less than the idle gaps did. No sched_yield: it is a system call, and on a busy
    // machine it hands the core to another process for a whole time slice.
    constexpr unsigned MAX_PAUSES_BETWEEN_LOOKS = 8;
    unsigned pauses = 1;
    for (unsigned spent = 0; spent < m_spin_count;) {
        uint32_t expected = 0;
        if (m_state.load(std::memory_order_relaxed) == 0 &&
            m_state.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        for (unsigned k = 0; k < pauses; ++k)
            critical_section_detail::cpu_relax();
        spent += pauses;
        if (pauses < MAX_PAUSES_BETWEEN_LOOKS)
            pauses *= 2;
    }
    // Mark the lock as having a sleeper before sleeping, so the owner's leave knows to wake someone. A thread
    // that gets in this way keeps the mark: it cannot know whether others still sleep, and a spare wake is cheap.
    while (m_state.exchange(2, std::memory_order_acquire) != 0)
        critical_section_detail::futex_wait(m_state, 2);
}

void CriticalSection::leave()
{
    if (--m_depth != 0)
        return;
    m_owner.store(0, std::memory_order_relaxed);
    if (m_state.exchange(0, std::memory_order_release) == 2)
        critical_section_detail::futex_wake_one(m_state);
}

bool CriticalSection::try_enter()
{
    uintptr_t self = critical_section_detail::current_thread_tag();
    uint32_t expected = 0;
    if (!m_state.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        if (m_owner.load(std::memory_order_relaxed) != self)
            return false;
        ++m_depth;
        return true;
    }
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
    return true;
}

} // namespace ironfern
