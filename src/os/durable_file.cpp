#include "os/durable_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace ironfern {

int sync_descriptor(int descriptor)
{
    while (fsync(descriptor) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

int sync_directory_path(const char *path)
{
    int descriptor;
    do {
        descriptor = open(path && *path ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return errno;
    int error = sync_descriptor(descriptor);
    // Some file systems cannot sync a directory at all; they keep their entries in order by other means.
    if (error == EINVAL || error == EROFS)
        error = 0;
    close(descriptor);
    return error;
}

int link_path(const char *from, const char *to)
{
    return link(from, to) == 0 ? 0 : errno;
}

int replace_path(const char *from, const char *to)
{
    return std::rename(from, to) == 0 ? 0 : errno;
}

} // namespace ironfern
