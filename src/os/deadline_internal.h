// Absolute deadlines on the monotonic clock for the timed waits of this folder's primitives (their condition
// variables are created on CLOCK_MONOTONIC, so a change of the wall clock neither shortens nor stretches a wait).
// Internal to src/os/.
#pragma once

#include <cstdint>
#include <ctime>

namespace ironfern::os_detail {

inline timespec monotonic_deadline(std::uint32_t milliseconds)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += long(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    return deadline;
}

} // namespace ironfern::os_detail
