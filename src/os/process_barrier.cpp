#include "os/process_barrier.h"

#include <atomic>

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define IRONFERN_PROCESS_BARRIER_UNSEEN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define IRONFERN_PROCESS_BARRIER_UNSEEN 1
#endif
#endif

namespace ironfern {

namespace process_barrier_detail {

// The expedited command must be registered once per process before use.
bool registered()
{
    static const bool ok = syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    return ok;
}

} // namespace process_barrier_detail

bool process_barrier_available()
{
#if defined(IRONFERN_PROCESS_BARRIER_UNSEEN)
    // ThreadSanitizer models no barrier issued on another thread's behalf, so the hot paths it orders look like races
    // there: under it, callers keep to their locked paths, which it does check.
    return false;
#else
    return process_barrier_detail::registered();
#endif
}

void process_barrier()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (process_barrier_detail::registered())
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

} // namespace ironfern
