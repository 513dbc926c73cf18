#include "platform/os/critical_section.h"

#include <sched.h>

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

} // namespace critical_section_detail

CriticalSection::CriticalSection(unsigned spin_count) : m_spin_count(spin_count)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection()
{
    pthread_mutex_destroy(&m_mutex);
}

void CriticalSection::enter()
{
    // The spin count is a hint: a handful of quick retries catches the common case of a lock held for a few
    // instructions without paying for a sleep in the kernel.
    for (unsigned i = 0; i < m_spin_count; ++i) {
        if (pthread_mutex_trylock(&m_mutex) == 0)
            return;
        if ((i & 63) == 63)
            sched_yield();
        else
            critical_section_detail::cpu_relax();
    }
    pthread_mutex_lock(&m_mutex);
}

void CriticalSection::leave()
{
    pthread_mutex_unlock(&m_mutex);
}

bool CriticalSection::try_enter()
{
    return pthread_mutex_trylock(&m_mutex) == 0;
}

} // namespace ironfern
