#include "os/process_barrier.h"

#include <atomic>

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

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
    return process_barrier_detail::registered();
}

void process_barrier()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (process_barrier_detail::registered())
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

} // namespace ironfern
