// Re-entrant mutual exclusion for short critical regions. The owning thread may enter again (it must leave as many
// times as it entered); any other thread spins for up to the spin count of failed attempts, then blocks.
// Every lock of the engine is one of these, created with spin count 4000. Not copyable, not movable: it is embedded
// in its owner and lives exactly as long.
#pragma once

#include <pthread.h>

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
    pthread_mutex_t m_mutex;
    unsigned m_spin_count;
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
