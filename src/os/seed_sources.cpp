/*
 * Gathers clock readings, kernel ids and random bytes for a seed; the two functions share no state
 * and need no order between them.
 */
#include "os/seed_sources.h"

#include <cerrno>
#include <ctime>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ironfern {

void read_seed_sources(SeedSources &out_sources)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    time_t seconds = now.tv_sec;
    gmtime_r(&seconds, &utc);
    // tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 become 2024 and 1;
    // 987654321 ns is cut to 987 ms.
    out_sources.time = {std::uint16_t(utc.tm_year + 1900), std::uint16_t(utc.tm_mon + 1),
                        std::uint16_t(utc.tm_wday),        std::uint16_t(utc.tm_mday),
                        std::uint16_t(utc.tm_hour),        std::uint16_t(utc.tm_min),
                        std::uint16_t(utc.tm_sec),         std::uint16_t(now.tv_nsec / 1000000)};
    out_sources.process_id = std::uint32_t(getpid());
    out_sources.thread_id = std::uint32_t(syscall(SYS_gettid));
    timespec counter{};
    clock_gettime(CLOCK_MONOTONIC, &counter);
    out_sources.counter = std::int64_t(counter.tv_sec) * 1000000000 + counter.tv_nsec;
}

bool read_system_random(void *out_bytes, std::uint64_t size)
{
    auto *bytes = static_cast<unsigned char *>(out_bytes);
    while (size) {
        // GRND_NONBLOCK turns a random pool that is not ready yet into false instead of a stall. A
        // short read only advances the pointer, and the loop asks for the rest.
        ssize_t got = getrandom(bytes, size, GRND_NONBLOCK);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += got;
        size -= std::uint64_t(got);
    }
    return true;
}

} // namespace ironfern
