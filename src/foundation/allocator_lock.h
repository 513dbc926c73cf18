// The optional lock of the allocator family: a critical section (spin count 4000) that an allocator owns whether or
// not it uses it, taken only when the allocator was built with locked = 1 (any other value means no locking, and
// the allocator must then be used by one thread at a time). Embedded in its allocator; not copyable.
//
//     ScopedAllocatorLock guard(m_lock); // enters only for a locked allocator, leaves at the end of the scope
#pragma once

#include "foundation/types.h"
#include "os/critical_section.h"

namespace ironfern {

class AllocatorLock {
public:
    explicit AllocatorLock(i32 locked) : m_locked(locked) {}

    bool is_locked() const { return m_locked == 1; }
    void enter()
    {
        if (m_locked == 1)
            m_cs.enter();
    }
    // Enters only when that needs no waiting (always, for an allocator built unlocked); true when entered.
    bool try_enter() { return m_locked != 1 || m_cs.try_enter(); }
    void leave()
    {
        if (m_locked == 1)
            m_cs.leave();
    }

private:
    i32 m_locked;
    CriticalSection m_cs;
};

class ScopedAllocatorLock {
public:
    explicit ScopedAllocatorLock(AllocatorLock &lock) : m_lock(lock) { m_lock.enter(); }
    ~ScopedAllocatorLock() { m_lock.leave(); }
    ScopedAllocatorLock(const ScopedAllocatorLock &) = delete;
    ScopedAllocatorLock &operator=(const ScopedAllocatorLock &) = delete;

private:
    AllocatorLock &m_lock;
};

} // namespace ironfern
