/*
 * Gathers values that vary between runs (UTC wall-clock time, process and thread ids, a monotonic
 * nanosecond count) and, separately, fills a buffer from the kernel's random source.
 */
#include "platform/os/seed_sources.h"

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
    out_sources.time = {u16(utc.tm_year + 1900), u16(utc.tm_mon + 1), u16(utc.tm_wday), u16(utc.tm_mday),
                        u16(utc.tm_hour),        u16(utc.tm_min),     u16(utc.tm_sec),  u16(now.tv_nsec / 1000000)};
    out_sources.process_id = u32(getpid());
    out_sources.thread_id = u32(syscall(SYS_gettid));
    timespec counter{};
    clock_gettime(CLOCK_MONOTONIC, &counter);
    out_sources.counter = i64(counter.tv_sec) * 1000000000 + counter.tv_nsec;
}

// getrandom may deliver fewer bytes than asked, so the rest is requested again. GRND_NONBLOCK
// makes it fail instead of wait while the kernel pool is uninitialised; false can leave the buffer
// partly filled.
bool read_system_random(void *out_bytes, u64 size)
{
    auto *bytes = static_cast<unsigned char *>(out_bytes);
    while (size) {
        ssize_t got = getrandom(bytes, size, GRND_NONBLOCK);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += got;
        size -= u64(got);
    }
    return true;
}

} // namespace ironfern
