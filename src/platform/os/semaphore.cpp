#include "platform/os/semaphore.h"

#include "platform/os/deadline_internal.h"

#include <cerrno>

// A mutex and a condition variable rather than a POSIX semaphore: a release of n must be checked against the
// maximum and applied as one step (sem_post adds one at a time and could stop half-way), and only as many
// threads as there are counts to take are woken.

namespace ironfern {

Semaphore::Semaphore(std::uint32_t initial_count, std::uint32_t maximum_count)
    : m_count(initial_count <= maximum_count ? initial_count : maximum_count), m_maximum_count(maximum_count)
{
    pthread_mutex_init(&m_mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_cond, &attr);
    pthread_condattr_destroy(&attr);
}

Semaphore::~Semaphore()
{
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
}

bool Semaphore::release(std::uint32_t count)
{
    pthread_mutex_lock(&m_mutex);
    if (count == 0 || count > m_maximum_count - m_count) {
        pthread_mutex_unlock(&m_mutex);
        return false;
    }
    m_count += count;
    if (m_waiters <= count) {
        pthread_cond_broadcast(&m_cond);
    } else {
        for (std::uint32_t i = 0; i < count; ++i)
            pthread_cond_signal(&m_cond);
    }
    pthread_mutex_unlock(&m_mutex);
    return true;
}

void Semaphore::wait()
{
    pthread_mutex_lock(&m_mutex);
    ++m_waiters;
    while (m_count == 0)
        pthread_cond_wait(&m_cond, &m_mutex);
    --m_waiters;
    --m_count;
    pthread_mutex_unlock(&m_mutex);
}

bool Semaphore::wait_timeout(std::uint32_t milliseconds)
{
    const timespec deadline = os_detail::monotonic_deadline(milliseconds);
    pthread_mutex_lock(&m_mutex);
    if (m_count == 0 && milliseconds > 0) {
        ++m_waiters;
        int rc = 0;
        while (m_count == 0 && rc != ETIMEDOUT)
            rc = pthread_cond_timedwait(&m_cond, &m_mutex, &deadline);
        --m_waiters;
    }
    const bool taken = m_count > 0;
    if (taken)
        --m_count;
    pthread_mutex_unlock(&m_mutex);
    return taken;
}

std::uint32_t Semaphore::count()
{
    pthread_mutex_lock(&m_mutex);
    const std::uint32_t count = m_count;
    pthread_mutex_unlock(&m_mutex);
    return count;
}

std::uint32_t Semaphore::waiting_threads()
{
    pthread_mutex_lock(&m_mutex);
    const std::uint32_t waiters = m_waiters;
    pthread_mutex_unlock(&m_mutex);
    return waiters;
}

} // namespace ironfern
