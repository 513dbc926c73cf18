// Re-entrant mutual exclusion for short critical regions. The owning thread may enter again (it must leave as many
// times as it entered); any other thread spins for up to the spin count of pause instructions, then blocks.
// Every lock of the engine is one of these, created with spin count 4000. Not copyable, not movable: it is embedded
// in its owner and lives exactly as long.
#pragma once

#include <atomic>
#include <cstdint>

namespace ironfern {

class CriticalSection {
public:
    static constexpr unsigned DEFAULT_SPIN_COUNT = 4000;

    explicit CriticalSection(unsigned spin_count = DEFAULT_SPIN_COUNT);
    ~CriticalSection();
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

    void enter();
    void leave();
    // Enters only when that needs no waiting; true when entered.
    bool try_enter();

private:
    void enter_contended();

    // 0 = free, 1 = held, 2 = held and a thread may be asleep on it (the word the kernel waits on).
    std::atomic<uint32_t> m_state{0};
    unsigned m_spin_count;
    // Only the owner ever finds its own tag here, so a relaxed read suffices for the re-entry test.
    std::atomic<uintptr_t> m_owner{0};
    // Touched only by the owner, under the lock.
    unsigned m_depth = 0;
};

// Holds a critical section for the lifetime of a scope.
class ScopedCriticalSection {
public:
    explicit ScopedCriticalSection(CriticalSection &cs) : m_cs(cs) { m_cs.enter(); }
    ~ScopedCriticalSection() { m_cs.leave(); }
    ScopedCriticalSection(const ScopedCriticalSection &) = delete;
    ScopedCriticalSection &operator=(const ScopedCriticalSection &) = delete;

private:
    CriticalSection &m_cs;
};

} // namespace ironfern
