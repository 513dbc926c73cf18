/*
 * Adds the ticks and CPU seconds of the outermost open scope to the given time.
 */
#include "render/caller_wait_time.h"

#include "os/clock.h"

namespace ironfern {

CallerWaitScope::CallerWaitScope(CallerWaitTime *time) : m_time(time)
{
    if (!m_time)
        return;
    if (m_time->depth++ != 0)
        return;
    m_start = performance_counter();
    m_cpu_start = thread_cpu_seconds();
}

CallerWaitScope::~CallerWaitScope()
{
    if (!m_time)
        return;
    // Only the scope that raised depth from 0 holds start readings, so scopes must close in
    // reverse order of opening.
    if (--m_time->depth != 0)
        return;
    m_time->ticks += performance_counter() - m_start;
    m_time->cpu_seconds += thread_cpu_seconds() - m_cpu_start;
}

} // namespace ironfern
