#include "os/process_info.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ironfern {

std::uint32_t current_process_id()
{
    return std::uint32_t(getpid());
}

std::uint64_t read_process_arguments(char *buffer, std::uint64_t capacity)
{
    const int descriptor = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return 0;
    // The file's size is unknown until read to its end: what does not fit is read into a scratch block and only
    // counted.
    std::uint64_t total = 0;
    char scratch[4096];
    for (;;) {
        char *into = scratch;
        std::uint64_t room = sizeof scratch;
        if (total < capacity) {
            into = buffer + total;
            room = capacity - total;
        }
        const ssize_t got = read(descriptor, into, room);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        total += std::uint64_t(got);
    }
    close(descriptor);
    return total;
}

} // namespace ironfern
