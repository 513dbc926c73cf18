#include "os/host_name.h"

#include <cstring>
#include <unistd.h>

namespace ironfern {

std::uint32_t read_host_name(char *buffer, std::uint32_t capacity)
{
    if (!buffer || capacity == 0)
        return 0;
    std::memset(buffer, 0, capacity);
    // gethostname need not terminate a name it had to cut, so the last byte is kept for the terminator.
    if (capacity < 2 || gethostname(buffer, capacity - 1) != 0) {
        buffer[0] = 0;
        return 0;
    }
    buffer[capacity - 1] = 0;
    return std::uint32_t(std::strlen(buffer));
}

} // namespace ironfern
